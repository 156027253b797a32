"""What the package checks share: the source tree, the project's version, the service port, and
the one way a check is reported and counted."""
import os
import re
import socket

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 47210
with open(os.path.join(SRC, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(tarnwick VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read()).group(1)
# The checks that failed, in order; a script's exit status follows from it.
failures = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "), flush=True)
    return cond


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0
