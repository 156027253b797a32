#!/usr/bin/env python3
"""Smoke tests of the Windows build: tarnwick.exe and the Windows fake CLI under Wine.

    tests/windows/smoke.py <windows build folder>

Wine runs with a throwaway prefix and TMPDIR inside the build folder (made once, kept for the
next run). Runs that start tarnwick.exe take the same machine-wide lock on port 47210 as the
Linux end-to-end tests. Exit status 0 when every check passed.
"""
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1])
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 47210
WINE = shutil.which("wine") or "wine"
PREFIX = os.path.join(BUILD, "wine")
TMP = os.path.join(BUILD, "wine-tmp")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", TMPDIR=TMP,
           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", TARNWICK_NO_BROWSER="1")
for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "DISPLAY", "WAYLAND_DISPLAY"):
    ENV.pop(k, None)
# The product version is the CMake project's; the banner and GET /status must show it.
with open(os.path.join(SRC, "CMakeLists.txt"), encoding="utf-8") as _f:
    VERSION = re.search(r"project\(tarnwick VERSION ([0-9.]+)", _f.read()).group(1)
failures = []
started = []  # every App, so that a failing run leaves no program behind


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     "), flush=True)


def winpath(unix):
    """The Windows name of a Linux path (Wine maps Z: to /)."""
    return "Z:" + unix.replace("/", "\\")


def unixpath(win):
    """The Linux name of a path inside the Wine prefix's C: drive."""
    assert win[1:3] == ":\\", win
    return os.path.join(PREFIX, "drive_c", *win[3:].split("\\"))


def port_open():
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def http(method, path, headers=None, body=b"", timeout=30):
    """One request over a fresh socket; returns (status, headers text, body bytes)."""
    head = f"{method} {path} HTTP/1.1\r\nConnection: close\r\n"
    hdrs = {"Host": f"127.0.0.1:{PORT}"}
    hdrs.update(headers or {})
    for k, v in hdrs.items():
        if v is not None:
            head += f"{k}: {v}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    text = "\n".join(lines[1:])
    if "transfer-encoding: chunked" in text.lower():
        out = b""
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            n = int(size, 16)
            if n == 0:
                break
            out += rest[:n]
            rest = rest[n + 2:]
        rest = out
    return status, text, rest


class App:
    """tarnwick.exe under Wine, output captured."""

    def __init__(self, env=None, prefix=()):
        e = dict(ENV)
        e.update(env or {})
        self.out_path = os.path.join(TMP, "tarnwick-out.txt")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([*prefix, WINE, os.path.join(BUILD, "tarnwick.exe")], env=e,
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT)
        started.append(self)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, seconds=60):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.1)
        return False

    def wait_serving(self, seconds=60):
        end = time.time() + seconds
        while time.time() < end:
            if port_open():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        """Interrupt, as Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT); returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()
        finally:
            self.out.close()


def banner(data_dir):
    rule = "=" * 46
    return (f"{rule}\n  Tarnwick {VERSION} by Quorvale\n{rule}\n  Running at http://127.0.0.1:47210\n"
            f"  Keep this window open while you flash boards.\n  Files are kept in: {data_dir}\n\n")


def config_text(data, data_dir):
    return ("board_manager:\n  additional_urls:\n"
            "    - https://espressif.github.io/arduino-esp32/package_esp32_index.json\n"
            f"directories:\n  data: \"{data}\"\n  downloads: \"{data_dir}/downloads\"\n"
            f"  user: \"{data_dir}/Arduino\"\nlibrary:\n  enable_unsafe_install: false\n")


def wine_processes(name):
    """Linux pids of Wine processes running the named Windows program."""
    out = subprocess.run(["pgrep", "-f", name], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def test_default_start(local):
    """Default data folder under LocalAppData, configuration files, status, guard, stop."""
    data_dir = local + "\\Tarnwick"
    shutil.rmtree(unixpath(data_dir), ignore_errors=True)
    app = App()
    served = app.wait_serving()
    check(served, "tarnwick.exe serves on 127.0.0.1:47210", app.output())
    time.sleep(0.3)
    check(app.output() == banner(data_dir), "banner names the data folder under LocalAppData",
          repr(app.output()))
    fwd = data_dir.replace("\\", "/")
    ide = local + "\\Arduino15"
    try:
        with open(os.path.join(unixpath(data_dir), "arduino-cli.yaml"), encoding="utf-8") as f:
            got = f.read()
        check(got == config_text(fwd + "/arduino15", fwd),
              "arduino-cli.yaml has the folders with forward slashes", got)
    except OSError as e:
        check(False, "arduino-cli.yaml exists", str(e))
    check(os.path.isdir(os.path.join(unixpath(data_dir), "bin")), "the bin folder exists")
    if served:
        st, _, body = http("GET", "/status")
        check(st == 200 and body == ('{"app":"tarnwick","busy":false,"cli":false,"os":"windows",'
                                    f'"version":"{VERSION}"}}\n').encode(),
              "GET /status reports os windows", f"{st} {body!r}")
        st, _, body = http("GET", "/status", {"Host": "evil.example:47210"})
        check(st == 403 and body == b"bad host\n", "the guard refuses a foreign Host", f"{st} {body!r}")
        st, _, body = http("GET", "/status", {"Origin": "https://evil.example"})
        check(st == 403 and body == b"origin not allowed\n", "the guard refuses a foreign Origin",
              f"{st} {body!r}")
        st, _, body = http("POST", "/flash", {"Content-Type": "text/plain"}, b"{}")
        check(st == 403 and body == b"missing origin or header\n",
              "the guard refuses a simple POST without its header", f"{st} {body!r}")
        st, hdrs, _ = http("GET", "/status", {"Origin": "https://designer.quorvale.com"})
        check(st == 200 and "Access-Control-Allow-Origin: https://designer.quorvale.com" in hdrs,
              "the guard lets the designer's origin in", f"{st} {hdrs}")
        # The host checks that apply on Windows, in their order; the designer just came by.
        st, hdrs, body = http("GET", "/doctor")
        try:
            checks = json.loads(body)["checks"]
            ids = [c["id"] for c in checks]
            designer = checks[-1]
        except (ValueError, KeyError, IndexError, TypeError):
            ids, designer = [], {}
        usb = [i for i in ids if i == "usb-serial"]
        check(st == 200 and "Content-Type: application/json" in hdrs and len(usb) >= 1
              and ids == usb + ["ports-in-use", "designer"] and designer.get("state") == "ok",
              "GET /doctor answers the Windows checks", f"{st} {body!r}")
    before = app.output()
    code = app.stop()
    check(code == 0, "an interrupt (CTRL_C_EVENT) ends it with status 0", f"status {code}")
    check(app.output() == before + "  Stopping Tarnwick\u2026\n", "it says it is stopping",
          repr(app.output()[len(before):]))


def test_busy_port(data_dir):
    with socket.socket() as s:
        # (The earlier run's connections may sit in TIME_WAIT.)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", PORT))
        s.listen()
        app = App({"TARNWICK_DIR": data_dir})
        app.proc.stdin.write(b"\n")
        app.proc.stdin.flush()
        try:
            code = app.proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        out = app.output()
        app.stop()
    check(code == 0 and out == "Tarnwick is already running (or port 47210 is busy). You can close this window.\n"
          "Press Enter to close.\n",
          "a busy port is reported and Enter ends the program", f"status {code} {out!r}")


def install_fake(unix_dir, scenario):
    bin_dir = os.path.join(unix_dir, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "fake_arduino_cli.exe"), os.path.join(bin_dir, "arduino-cli.exe"))
    with open(os.path.join(bin_dir, "arduino-cli.scenario"), "w") as f:
        f.write(scenario)
    for name in ("arduino-cli.log", "arduino-cli.log.count"):
        try:
            os.remove(os.path.join(bin_dir, name))
        except FileNotFoundError:
            pass
    return bin_dir


def flash(req, timeout=120, path="/flash"):
    st, _, body = http("POST", path, {"Content-Type": "application/json", "X-Tarnwick": "1",
                                        "Origin": "https://designer.quorvale.com"},
                       json.dumps(req).encode(), timeout)
    try:
        events = [json.loads(l) for l in body.decode().splitlines() if l.strip()]
    except ValueError:
        events = [{"unreadable": body.decode("utf-8", "replace")}]
    return st, events


SKETCH = "void setup() {}\nvoid loop() {}\n"


def test_jobs(unix_dir, ide_unix):
    """Jobs against the fake CLI in a data folder whose name has a space, an apostrophe and
    non-ASCII letters: every file the program looks for there must be found by its real name."""
    data_dir = winpath(unix_dir)
    board_list = ('[{"port":{"address":"COM3","label":"COM3","protocol":"serial","protocol_label":"Serial Port (USB)",'
                  '"properties":{"pid":"0xEA60","vid":"0x10C4"}},"matching_boards":[{"name":"ESP32 Dev Module","fqbn":"esp32:esp32:esp32"}]}]')
    scenario = ("rule board list\n  out " + board_list + "\n"
                "rule compile\n  out Sketch uses 1234 bytes\n  exit 0\n"
                "rule upload\n  out Writing at 0x00010000... (100 %)\n  exit 0\n"
                "rule core install\n  try 1\n  err Error: checksum mismatch\n  exit 1\n")
    bin_dir = install_fake(unix_dir, scenario)
    # A broken download that the first core install reports; the retry starts without it.
    downloads = os.path.join(unix_dir, "downloads", "packages")
    os.makedirs(downloads, exist_ok=True)
    with open(os.path.join(downloads, "esp32-3.0.7.zip"), "wb") as f:
        f.write(b"PK broken")
    # The library index is there already, and the IDE's data folder holds arduino:avr.
    os.makedirs(os.path.join(unix_dir, "arduino15"), exist_ok=True)
    with open(os.path.join(unix_dir, "arduino15", "library_index.json"), "w") as f:
        f.write("{}\n")
    ide_core = os.path.join(ide_unix, "packages", "arduino", "hardware", "avr", "1.8.6")
    os.makedirs(ide_core, exist_ok=True)
    with open(os.path.join(ide_core, "platform.txt"), "w") as f:
        f.write("name=Arduino AVR Boards\n")
    # A download would fail at once: nothing listens on the discard port.
    app = App({"TARNWICK_DIR": data_dir, "TARNWICK_IDE_DIR": winpath(ide_unix),
               "TARNWICK_CLI_HOST": "127.0.0.1:9"})
    if not app.wait_serving():
        check(False, "tarnwick.exe serves with a fake CLI", app.output())
        app.stop()
        return
    st, _, body = http("GET", "/status")
    check(st == 200 and b'"cli":true' in body, "GET /status finds the installed CLI", f"{st} {body!r}")
    st, _, body = http("GET", "/ports", {"X-Tarnwick": "1"})
    check(st == 200 and b'"COM3"' in body and b'"ok":true' in body, "GET /ports lists the fake's COM3",
          f"{st} {body!r}")
    check("Downloading Arduino CLI" not in app.output() and
          not os.path.exists(os.path.join(bin_dir, "cli-download")),
          "GET /ports runs the installed CLI without downloading it", app.output())
    sketches = os.path.join(unix_dir, "sketches")
    st, events = flash({"code": SKETCH, "fqbn": "esp32:esp32:esp32", "port": "", "upload": False})
    last = events[-1] if events else {}
    check(st == 200 and last.get("t") == "done" and last.get("ok") is True and last.get("uploaded") is False,
          "a compile-only job succeeds", f"{st} {events}")
    check(not os.path.exists(os.path.join(unix_dir, "downloads")),
          "a broken board package download is deleted before the retry", str(events))
    st, events = flash({"code": SKETCH, "fqbn": "esp32:esp32:esp32", "port": "COM3", "upload": True})
    last = events[-1] if events else {}
    check(st == 200 and last.get("ok") is True and last.get("uploaded") is True,
          "a compile-and-upload job succeeds", f"{st} {events}")
    left = os.listdir(sketches) if os.path.isdir(sketches) else []
    check(left == [], "each job removes its sketch folder", str(left))
    # One job for two boards: one compile, an uploader per port on threads of its own.
    st, events = flash({"code": SKETCH, "fqbn": "esp32:esp32:esp32", "ports": ["COM3", "COM4"]},
                       path="/flash-many")
    ends = sorted((e.get("port"), e.get("ok")) for e in events if e.get("t") == "port")
    last = events[-1] if events else {}
    check(st == 200 and ends == [("COM3", True), ("COM4", True)] and
          last.get("ok") is True and last.get("uploaded") is True,
          "a job for two boards uploads to both", f"{st} {events}")
    st, events = flash({"code": SKETCH, "fqbn": "arduino:avr:uno", "port": "", "upload": False,
                        "libraries": ["Servo"]})
    last = events[-1] if events else {}
    check(st == 200 and last.get("ok") is True and
          any("Arduino IDE already installed" in e.get("m", "") for e in events),
          "a job finds the board package in the IDE's data folder", f"{st} {events}")
    calls = []
    if os.path.exists(os.path.join(bin_dir, "arduino-cli.log")):
        with open(os.path.join(bin_dir, "arduino-cli.log"), encoding="utf-8", errors="replace") as f:
            calls = [l.split("\t") for l in f.read().splitlines() if not l.startswith("#")]
    commands = [c[2:] if c[:1] == ["--config-file"] else c for c in calls]
    check(any(c[:1] == ["compile"] for c in commands) and any(c[:1] == ["upload"] for c in commands),
          "the fake CLI was called to compile and to upload", str(calls))
    check(any("--config-file" in c and any(a.endswith("\\arduino-cli.yaml") for a in c) for c in calls),
          "the CLI gets the configuration file by its Windows path", str(calls[:2]))
    own, ide = data_dir + "\\arduino-cli.yaml", data_dir + "\\arduino-cli-ide.yaml"
    check(["--config-file", own, "board", "list", "--format", "json"] in calls,
          "the CLI gets the configuration file's name unchanged", str(calls))
    check(any(c[:1] == ["compile"] and c[-1].startswith(data_dir + "\\sketches\\tw_")
              for c in commands),
          "the compile gets the sketch in the data folder by its Windows name", str(commands))
    check(any(c[:3] == ["--config-file", ide, "compile"] for c in calls),
          "the compile of a board package from the IDE uses the IDE's configuration", str(calls))
    check(["lib", "install", "Servo"] in commands and ["lib", "update-index"] not in commands,
          "the library index in the data folder is not fetched again", str(commands))

    # A job whose compile starts a grandchild and hangs: when the client goes away, the whole
    # tree ends.
    with open(os.path.join(bin_dir, "arduino-cli.scenario"), "w") as f:
        f.write("rule compile\n  out compiling\n  spawn 120\n  hang\n")
    before = set(wine_processes("arduino-cli.exe"))
    body = json.dumps({"code": SKETCH, "fqbn": "esp32:esp32:esp32", "port": "", "upload": False}).encode()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.sendall((f"POST /flash HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
               f"Origin: https://designer.quorvale.com\r\nX-Tarnwick: 1\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    got = b""
    end = time.time() + 60
    while b"compiling" not in got and time.time() < end:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    end = time.time() + 30
    while len(set(wine_processes("arduino-cli.exe")) - before) < 2 and time.time() < end:
        time.sleep(0.2)
    running = set(wine_processes("arduino-cli.exe")) - before
    check(b"compiling" in got and len(running) >= 2, "the hanging compile and its grandchild run",
          f"{got[-300:]!r} {running}")
    s.close()
    end = time.time() + 30
    while set(wine_processes("arduino-cli.exe")) & running and time.time() < end:
        time.sleep(0.2)
    left = set(wine_processes("arduino-cli.exe")) & running
    check(not left, "the client's disconnect kills the CLI's whole process tree", str(left))
    st, _, body = http("GET", "/status")
    check(st == 200 and b'"busy":false' in body, "the program is free for the next job", f"{st} {body!r}")
    code = app.stop()
    check(code == 0, "stops cleanly after the jobs", f"status {code}")


# Wine's certificate store takes its roots from the system bundle at a fixed path and has no
# setting for another one, so the installer check runs tarnwick.exe in a mount namespace of its
# own where that path shows the system bundle plus the test CA. Nothing outside that one process
# sees the change.
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_test_ca(work):
    """A test CA and a server certificate for 127.0.0.1 signed by it; returns (cert, key, bundle).

    RSA keys, and the address as a DNS name besides the IP address entry: Wine's TLS policy
    check compares the host name with the DNS names only."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    j = lambda name: os.path.join(work, name)
    with open(j("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:127.0.0.1,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=Tarnwick smoke test CA", "-keyout", j("ca.key"), "-out", j("ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            j("server.key"), "-out", j("server.csr"))
    openssl("x509", "-req", "-in", j("server.csr"), "-CA", j("ca.pem"), "-CAkey", j("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", j("ext.cnf"), "-out", j("server.pem"))
    with open(j("bundle.crt"), "wb") as out:
        for name in (SYSTEM_BUNDLE, j("ca.pem")):
            with open(name, "rb") as f:
                out.write(f.read().rstrip(b"\n") + b"\n")
    return j("server.pem"), j("server.key"), j("bundle.crt")


def namespace_prefix(bundle):
    """The command prefix that runs a program with bundle shown at the system bundle's path, or
    None with the reason when this machine allows no private mount namespace."""
    prefix = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
              bundle, SYSTEM_BUNDLE]
    probe = subprocess.run(prefix + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return None, probe.stderr.strip()
    return prefix, ""


def write_zip(path, entries):
    """A zip archive of (name, bytes or None for a folder) in order, deflated."""
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)


def test_installer(unix_dir):
    """First run: GET /ports downloads Windows_64bit.zip over HTTPS, unpacks arduino-cli.exe and
    lists the ports through it; each way the download can fail is reported and leaves nothing."""
    os.makedirs(unix_dir)
    cert, key, bundle = make_test_ca(unix_dir)
    prefix, why = namespace_prefix(bundle)
    if prefix is None:
        check(False, "a private mount namespace for the test CA is available", why)
        return
    with open(os.path.join(BUILD, "fake_arduino_cli.exe"), "rb") as f:
        fake = f.read()
    good = os.path.join(unix_dir, "good.zip")
    write_zip(good, [("arduino-cli_1.2.3_Windows_64bit/", None),
                     ("arduino-cli_1.2.3_Windows_64bit/LICENSE.txt", b"license text\n"),
                     ("arduino-cli_1.2.3_Windows_64bit/arduino-cli.exe", fake)])
    empty = os.path.join(unix_dir, "without-cli.zip")
    write_zip(empty, [("README.md", b"no program here\n")])
    routes = os.path.join(unix_dir, "routes.json")
    asset = "/arduino-cli/arduino-cli_latest_Windows_64bit.zip"

    log = os.path.join(unix_dir, "requests.log")
    server = subprocess.Popen([sys.executable, os.path.join(SRC, "tests", "fakes", "https_server.py"),
                               cert, key, routes, log], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        ready = server.stdout.readline().split()
        if len(ready) < 2:
            check(False, "the local HTTPS server starts", " ".join(ready))
            return
        host = f"127.0.0.1:{ready[1]}"
        # The installer writes, unpacks and removes its files by their real names too.
        data = os.path.join(unix_dir, "Jo's D\u00e4t\u00e4 data")
        bin_dir = os.path.join(data, "bin")
        os.makedirs(bin_dir)
        # The fake reads its scenario beside itself, so it can be there before the program is.
        with open(os.path.join(bin_dir, "arduino-cli.scenario"), "w") as f:
            f.write("rule board list\n  out []\n")
        app = App({"TARNWICK_DIR": winpath(data), "TARNWICK_CLI_HOST": host}, prefix)
        if not app.wait_serving():
            check(False, "tarnwick.exe serves for the installer check", app.output())
            app.stop()
            return
        installed = os.path.join(bin_dir, "arduino-cli.exe")
        # Each failure leaves nothing installed, so the next GET /ports downloads again.
        download_failed = "Could not download Arduino CLI. Check your internet. ("
        failures_table = [
            ({"file": empty}, "Could not unpack Arduino CLI: arduino-cli.exe not found in the download",
             "an archive without arduino-cli.exe"),
            ({"status": 404}, download_failed + "HTTP 404)", "a missing download"),
            ({"redirects": 10, "file": good}, download_failed + "stopped after 10 redirects)",
             "a tenth redirect"),
            ({"location": "http://127.0.0.1:9/cli.zip"},
             download_failed + "refused a redirect that leaves HTTPS)", "a redirect to plain HTTP"),
        ]
        for action, error, what in failures_table:
            with open(routes, "w") as f:
                json.dump({asset: action}, f)
            st, _, body = http("GET", "/ports", {"X-Tarnwick": "1"}, timeout=120)
            want = json.dumps({"error": error, "ok": False}, separators=(",", ":")).encode() + b"\n"
            check(st == 200 and body == want, f"{what} is reported", f"{st} {body!r}")
            left = sorted(os.listdir(bin_dir))
            check(left == ["arduino-cli.scenario"], f"{what} leaves no program and no archive", str(left))

        with open(routes, "w") as f:
            json.dump({asset: {"redirects": 9, "file": good}}, f)
        st, _, body = http("GET", "/ports", {"X-Tarnwick": "1"}, timeout=120)
        check(st == 200 and body == b'{"ok":true,"ports":[]}\n',
              "GET /ports installs the CLI over HTTPS after nine redirects and lists through it",
              f"{st} {body!r}\n{app.output()}")
        left = sorted(os.listdir(bin_dir))
        same = os.path.isfile(installed) and open(installed, "rb").read() == fake
        check(same, "arduino-cli.exe is the archive's program, byte for byte", str(left))
        check("cli-download" not in left, "the downloaded archive is removed", str(left))
        check(f"  Downloading Arduino CLI from https://{host}{asset}\n" in app.output(),
              "the console names the download", app.output())
        st, _, body = http("GET", "/ports", {"X-Tarnwick": "1"}, timeout=120)
        check(st == 200 and body == b'{"ok":true,"ports":[]}\n' and
              app.output().count("Downloading Arduino CLI") == 5,
              "the next GET /ports uses the installed CLI", f"{st} {body!r}\n{app.output()}")
        app.stop()
        requests = []
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                requests = [l.split()[1] for l in f.read().splitlines() if l.startswith("GET ")]
        # without-cli, 404, ten for the tenth redirect, the plain-HTTP redirect, ten for the install
        check(len(requests) == 23 and all(r.split("?")[0] == asset for r in requests),
              "the requests went to the Windows asset, none to plain HTTP", str(requests))
    finally:
        server.stdin.close()
        server.kill()
        server.wait()


def resident_kib(pids):
    """The largest resident set among the given Linux processes, in KiB."""
    most = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            pass
    return most


def test_stalled_reader(unix_dir):
    """A client that stops reading holds the compiler back: its output waits in the pipe, not in
    the program's memory."""
    install_fake(unix_dir, "rule core list\n  out {\"platforms\":[{\"id\":\"arduino:avr\"}]}\n"
                           "rule compile\n  out flooding\n  flood 80000000\n")
    app = App({"TARNWICK_DIR": winpath(unix_dir), "TARNWICK_IDE_DIR": "none"})
    try:
        served = app.wait_serving()
        check(served, "stalled reader: serving", app.output())
        if not served:
            return
        pids = wine_processes("tarnwick.exe")
        before = resident_kib(pids)
        body = json.dumps({"code": SKETCH, "fqbn": "arduino:avr:uno", "upload": False}).encode()
        with socket.create_connection(("127.0.0.1", PORT), timeout=20) as c:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            c.sendall(b"POST /flash HTTP/1.1\r\nHost: 127.0.0.1:47210\r\n"
                      b"Origin: https://designer.quorvale.com\r\nX-Tarnwick: 1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: " +
                      str(len(body)).encode() + b"\r\n\r\n" + body)
            head = c.recv(4096)
            check(head.startswith(b"HTTP/1.1 200"), "stalled reader: the job starts", repr(head[:200]))
            # About 1.3 GB of output if it were all read; the client reads nothing more.
            time.sleep(4)
            grown = resident_kib(pids) - before
            check(grown < 48 * 1024, "stalled reader: the program's memory stays bounded",
                  f"resident set grew by {grown} KiB from {before} KiB")
    finally:
        app.stop()


def test_monitor(data_dir):
    """A serial monitor on COM5, which Wine's Ports key maps to a pseudo-terminal as the board."""
    master, slave = os.openpty()
    pts = os.ttyname(slave)
    os.close(slave)
    ports_key = r"HKLM\Software\Wine\Ports"
    subprocess.run([WINE, "reg", "add", ports_key, "/v", "COM5", "/t", "REG_SZ", "/d", pts, "/f"],
                   env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    # Wine makes its COM devices from the key when it starts.
    subprocess.run(["wineserver", "-k"], env=ENV, check=False)
    subprocess.run(["wineserver", "-w"], env=ENV, check=False)
    app = App({"TARNWICK_DIR": data_dir})
    try:
        check(app.wait_serving(), "monitor: serving", app.output())
        check(os.path.realpath(os.path.join(PREFIX, "dosdevices", "com5")) == pts,
              "monitor: Wine maps COM5 to the pseudo-terminal")
        with socket.create_connection(("127.0.0.1", PORT), timeout=20) as c:
            c.sendall(f"GET /monitor?port=COM5&baud=74880 HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                      "X-Tarnwick: 1\r\nConnection: close\r\n\r\n".encode())
            got = b""

            def wait_for(data, seconds=20):
                nonlocal got
                end = time.time() + seconds
                while data not in got and time.time() < end:
                    c.settimeout(max(0.1, end - time.time()))
                    try:
                        chunk = c.recv(65536)
                    except socket.timeout:
                        break
                    if not chunk:
                        break
                    got += chunk
                return data in got

            check(wait_for(b'{"baud":74880,"port":"COM5","t":"open"}\n'), "monitor: the open event",
                  got.decode("latin-1"))
            os.write(master, "Hello from Tarnwick\r\npartial \xc3".encode("latin-1") + b"\xa9")
            # Each event is a chunk of its own here: the two are looked for apart.
            check(wait_for(b'{"m":"Hello from Tarnwick","t":"serial"}\n') and
                  wait_for(b'{"m":"partial \xc3\xa9","t":"serial"}\n'),
                  "monitor: a line and a partial line from the board", got.decode("latin-1"))
            body = json.dumps({"port": "COM5", "data": "ping\r\n"}).encode()
            status, _, answer = http("POST", "/monitor", {
                "Origin": f"http://127.0.0.1:{PORT}", "X-Tarnwick": "1",
                "Content-Type": "application/json"}, body)
            check(status == 200 and answer == b'{"ok":true}\n', "monitor: POST answered",
                  f"{status} {answer!r}")
            os.set_blocking(master, False)
            sent = b""
            end = time.time() + 10
            while len(sent) < 6 and time.time() < end:
                try:
                    sent += os.read(master, 64)
                except BlockingIOError:
                    time.sleep(0.05)
            check(sent == b"ping\r\n", "monitor: the board received the exact bytes", repr(sent))
    finally:
        check(app.stop() == 0, "monitor: stops with status 0", app.output())
        os.close(master)
        subprocess.run([WINE, "reg", "delete", ports_key, "/v", "COM5", "/f"], env=ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def main():
    os.makedirs(TMP, exist_ok=True)
    if not os.path.isdir(os.path.join(PREFIX, "drive_c")):
        subprocess.run([WINE, "wineboot", "-i"], env=ENV, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wineserver", "-w"], env=ENV, check=False)
    # Start the Wine server now, so that its start-up does not count against the first test.
    subprocess.Popen(["wineserver", "-p", "30"], env=ENV).wait()
    # Wine's helper processes inherit a pipe and keep it open: outputs go through files.
    answer = os.path.join(TMP, "localappdata.txt")
    with open(answer, "wb") as f:
        subprocess.run([WINE, "cmd", "/c", "echo %LOCALAPPDATA%"], env=ENV, stdout=f,
                       stderr=subprocess.DEVNULL, check=False)
    with open(answer, "rb") as f:
        local = f.read().decode().strip()

    lock = open("/tmp/tarnwick-port-47210.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    end = time.time() + 60
    while port_open() and time.time() < end:
        time.sleep(0.1)
    try:
        test_default_start(local)
        work = os.path.join(TMP, "smoke")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        test_busy_port(winpath(os.path.join(work, "busy")))
        test_jobs(os.path.join(work, "Jo's D\u00e4t\u00e4 dir"), os.path.join(work, "\u00c5se's IDE"))
        test_installer(os.path.join(work, "installer"))
        test_monitor(winpath(os.path.join(work, "monitor")))
        test_stalled_reader(os.path.join(work, "stalled"))
    finally:
        for app in started:
            if app.proc.poll() is None:
                app.proc.kill()
                app.proc.wait()
        # Whatever Wine still runs for this prefix (a CLI tree left by a failed check) ends too.
        subprocess.run(["wineserver", "-k"], env=ENV, check=False)
        fcntl.flock(lock, fcntl.LOCK_UN)
    if failures:
        print(f"{len(failures)} Windows smoke check(s) failed", flush=True)
        return 1
    print("all Windows smoke checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
