#!/usr/bin/env python3
"""Runs the release .debs on the systems they are made for.

    tests/package/systems.py <dist folder> <amd64 fake CLI>

The amd64 package is installed with dpkg into root folders of Debian 12 and Debian 13 (made by
debootstrap, variant minbase, from the system's own Debian mirror) and started there with the
root's own libraries; Debian 13 (glibc 2.41) stands in for Ubuntu 24.04 (glibc 2.39), which came
after the same library renames. The arm64 package's program runs under qemu-aarch64-static with
Debian's arm64 cross glibc. Each gets the same smoke check: the banner, GET /status, and a
compile job with the fake Arduino CLI (an amd64 program, which the arm64 one starts natively).
Everything runs in a network and mount namespace of its own, so port 47210 is private to it.

The root folders are made once and kept in $TW_DEPS_CACHE/roots (default
~/.cache/tarnwick-deps/roots), beside the static libraries, so that a fresh clone does not fetch
them again; the checks run in throwaway copies. Where debootstrap cannot work (not root, no
debootstrap, qemu or unshare, Debian's archive out of reach with no root folder made yet), it
says why and exits 0 without checking; a failed check exits 1.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 47210
SYSTEMS = [("Debian 12", "bookworm", "debian-12-amd64"), ("Debian 13", "trixie", "debian-13-amd64")]
ARM64_GLIBC = "/usr/aarch64-linux-gnu"
SCENARIO = ('rule core list\n  out {"platforms":[{"id":"arduino:avr"}]}\n'
            "rule compile\n  out Sketch uses 924 bytes (2%) of program storage space.\n  exit 0\n")
COMPILE = json.dumps({"code": "void setup(){}\nvoid loop(){}\n", "fqbn": "arduino:avr:uno",
                      "upload": False})
with open(os.path.join(SRC, "CMakeLists.txt"), encoding="utf-8") as f:
    VERSION = re.search(r"project\(tarnwick VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read()).group(1)
failures = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "), flush=True)
    return cond


def skip(reason):
    print(f"package test on Debian 12, Debian 13 and arm64 skipped: {reason}", flush=True)
    sys.exit(0)


def cache_dir():
    base = os.environ.get("TW_DEPS_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tarnwick-deps")
    return os.path.join(base, "roots")


def system_mirror():
    """The Debian archive the system's own apt sources name, or None."""
    texts = []
    for name in ["/etc/apt/sources.list"] + sorted(
            os.path.join("/etc/apt/sources.list.d", n) for n in os.listdir("/etc/apt/sources.list.d")
            if n.endswith((".list", ".sources"))):
        if os.path.isfile(name):
            with open(name, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
    for text in texts:
        for stanza in re.split(r"\n\s*\n", text):
            # deb822: the URIs of a stanza whose suites are a release's own (not -security).
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            suites = re.search(r"^Suites:\s*(.+)$", stanza, re.M)
            if uris and suites and any("-" not in s for s in suites.group(1).split()):
                return uris.group(1).rstrip("/")
        for m in re.finditer(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+([a-z]+)\s", text, re.M):
            return m.group(1).rstrip("/")
    return None


def make_root(mirror, suite, path):
    """Makes the root folder at path once; True when it is there."""
    if os.path.isfile(os.path.join(path, "usr/bin/dpkg")):
        return True
    part = path + ".part"
    shutil.rmtree(part, ignore_errors=True)
    print(f"     making {path} with debootstrap ({suite}, minbase)", flush=True)
    made = subprocess.run(["debootstrap", "--variant=minbase", "--arch=amd64", suite, part, mirror],
                          capture_output=True, text=True)
    if made.returncode != 0:
        check(False, f"debootstrap {suite}", (made.stdout + made.stderr)[-3000:])
        return False
    os.rename(part, path)
    return True


def reachable(mirror, suite):
    try:
        with urllib.request.urlopen(f"{mirror}/dists/{suite}/Release", timeout=20) as r:
            return r.status == 200
    except OSError:
        return False


# ---- the smoke check, inside the namespaces ---------------------------------------------------

def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def http(method, path, body=b"", headers=""):
    req = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n{headers}"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.sendall(req)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in head.lower():
        body, rest = b"", rest
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size.split(b";")[0], 16)
            if n == 0:
                break
            body, rest = body + rest[:n], rest[n + 2:]
        rest = body
    return int(head.split()[1]), rest


def smoke(what, cmd, data_inside, data_outside, fake_cli, env_extra=None):
    """Installs the fake CLI into the data folder, starts cmd, and checks the banner, GET /status
    and a compile job; then stops it with an interrupt."""
    bindir = os.path.join(data_outside, "bin")
    os.makedirs(bindir)
    shutil.copy(fake_cli, os.path.join(bindir, "arduino-cli"))
    with open(os.path.join(bindir, "arduino-cli.scenario"), "w", encoding="utf-8") as f:
        f.write(SCENARIO)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
           "TARNWICK_DIR": data_inside, "TARNWICK_NO_BROWSER": "1", "TARNWICK_IDE_DIR": "none",
           "LANG": "C.UTF-8"}
    env.update(env_extra or {})
    out_path = os.path.join(os.path.dirname(data_outside), "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.STDOUT)
    output = lambda: open(out_path, "rb").read().decode("utf-8", "replace")
    try:
        end = time.time() + 90
        while not port_open() and proc.poll() is None and time.time() < end:
            time.sleep(0.1)
        if not check(port_open(), f"{what}: serves on 127.0.0.1:{PORT}", output()):
            return
        end = time.time() + 30
        while "Files are kept in:" not in output() and time.time() < end:
            time.sleep(0.1)
        check(f"  Tarnwick {VERSION} by Quorvale\n" in output() and
              f"  Files are kept in: {data_inside}\n" in output(),
              f"{what}: the banner shows {VERSION} and the data folder", output())
        status, body = http("GET", "/status")
        want = ('{"app":"tarnwick","busy":false,"cli":true,"os":"linux","version":"%s"}\n'
                % VERSION).encode()
        check(status == 200 and body == want, f"{what}: GET /status", f"{status} {body!r}")
        status, body = http("POST", "/flash", COMPILE.encode(),
                            f"Origin: http://127.0.0.1:{PORT}\r\nX-Tarnwick: 1\r\n"
                            "Content-Type: application/json\r\n")
        lines = body.decode("utf-8", "replace").splitlines()
        check(status == 200 and lines and
              lines[-1] == '{"ok":true,"t":"done","uploaded":false}' and
              '{"m":"Sketch uses 924 bytes (2%) of program storage space.","t":"log"}' in lines,
              f"{what}: a compile job with the fake CLI ends done", f"{status}\n{body!r}")
        log = os.path.join(bindir, "arduino-cli.log")
        calls = open(log, encoding="utf-8").read() if os.path.isfile(log) else ""
        check(re.search(r"(^|\t)compile(\t|$)", calls, re.M) is not None,
              f"{what}: the job ran the CLI's compile", calls)
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    check(proc.returncode == 0 and "Stopping Tarnwick" in output(),
          f"{what}: stops with status 0 on an interrupt", f"status {proc.returncode}\n{output()}")


def inside(dist, fake_cli, work, roots):
    """In the private namespaces: each Debian root, then the arm64 program."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    deb = os.path.join(dist, f"tarnwick_{VERSION}_amd64.deb")
    for name, _suite, folder in SYSTEMS:
        root = os.path.join(work, folder)
        print(f"     copying the {name} root", flush=True)
        subprocess.run(["cp", "-a", "--reflink=auto", os.path.join(roots, folder), root],
                       check=True)
        for sub, how in (("proc", ["-t", "proc", "proc"]), ("dev", ["--rbind", "/dev"])):
            subprocess.run(["mount", *how, os.path.join(root, sub)], check=True)
        shutil.copy(deb, os.path.join(root, "tmp", "tarnwick.deb"))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive"}
        inst = subprocess.run(["chroot", root, "dpkg", "-i", "/tmp/tarnwick.deb"], env=env,
                              capture_output=True, text=True)
        if not check(inst.returncode == 0, f"{name}: dpkg installs the amd64 package",
                     inst.stdout + inst.stderr):
            continue
        libc = subprocess.run(["chroot", root, "dpkg-query", "-W", "-f=${Version}", "libc6"],
                              capture_output=True, text=True).stdout
        print(f"     {name}: libc6 {libc}", flush=True)
        smoke(name, ["chroot", root, "/usr/bin/tarnwick"], "/tmp/smoke/data",
              os.path.join(root, "tmp/smoke/data"), fake_cli)

    arm = os.path.join(work, "arm64")
    extract = subprocess.run(["dpkg-deb", "-x", os.path.join(dist, f"tarnwick_{VERSION}_arm64.deb"),
                              arm], capture_output=True, text=True)
    if check(extract.returncode == 0, "the arm64 package extracts", extract.stderr):
        data = os.path.join(work, "arm64-run", "data")
        smoke("arm64 under qemu-user",
              ["qemu-aarch64-static", "-L", ARM64_GLIBC, os.path.join(arm, "usr/bin/tarnwick")],
              data, data, fake_cli)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--inside":
        inside(*sys.argv[2:])
        return 1 if failures else 0
    dist, fake_cli = (os.path.abspath(a) for a in sys.argv[1:3])
    if os.geteuid() != 0:
        skip("debootstrap, chroot and the namespaces need root")
    for tool in ("debootstrap", "unshare", "chroot", "qemu-aarch64-static", "ip"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/deps.sh package installs it)")
    if not os.path.isfile(os.path.join(ARM64_GLIBC, "lib/ld-linux-aarch64.so.1")):
        skip(f"the arm64 cross glibc is not in {ARM64_GLIBC} (scripts/deps.sh package)")
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip(f"no network and mount namespaces here ({probe.stderr.strip()})")
    roots = cache_dir()
    os.makedirs(roots, exist_ok=True)
    missing = [(n, s, f) for n, s, f in SYSTEMS
               if not os.path.isfile(os.path.join(roots, f, "usr/bin/dpkg"))]
    if missing:
        mirror = system_mirror()
        if mirror is None:
            skip("the system's apt sources name no Debian mirror to make the root folders from")
        for name, suite, folder in missing:
            if not reachable(mirror, suite):
                skip(f"Debian's archive ({suite}) cannot be reached to make the {name} root folder")
            if not make_root(mirror, suite, os.path.join(roots, folder)):
                return 1
    os.makedirs(os.path.join(SRC, "build"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarnwick-systems-", dir=os.path.join(SRC, "build"))
    try:
        code = subprocess.run(["unshare", "--net", "--mount", "--fork", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__), "--inside", dist,
                               fake_cli, work, roots]).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all system checks passed" if code == 0 else "system checks failed", flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
