#!/usr/bin/env python3
"""Runs the release .debs on the systems they are made for.

    tests/package/systems.py <dist folder> <amd64 fake CLI>

The amd64 package is installed with dpkg into root folders of Debian 12 and Debian 13 (made by
debootstrap, variant minbase, from the system's own Debian mirror) and started there with the
root's own libraries; Debian 13 (glibc 2.41) stands in for Ubuntu 24.04 (glibc 2.39), which came
after the same library renames. The arm64 package's program runs under qemu-aarch64-static with
Debian's arm64 cross glibc. Each gets the same smoke check: the banner and GET /status; the
first GET /ports, which installs the Arduino CLI over HTTPS from tests/fakes/https_server.py
(through its CONNECT proxy, after redirects, gzip-encoded: the static libcurl's features), and a
compile job with the CLI it installed, the fake Arduino CLI (an amd64 program, which the arm64
one starts natively). In the Debian roots the server is checked against the system's store: a
minbase root has none, so the first GET /ports must fail with the sentence that says so, and
the next one, with the test CA in /etc/ssl/certs/ca-certificates.crt, succeeds; the arm64
program is given the test CA through SSL_CERT_FILE. Everything runs in a network and mount
namespace of its own, so port 47210 and the test server are private to it.

The root folders are made once and kept in $TW_DEPS_CACHE/roots (default
~/.cache/tarnwick-deps/roots), beside the static libraries, so that a fresh clone does not fetch
them again; the checks run in throwaway copies. Where debootstrap cannot work (not root, no
debootstrap, qemu or unshare, Debian's archive out of reach with no root folder made yet), it
says why and exits 0 without checking; a failed check exits 1.
"""
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

from package_checks import PORT, SRC, VERSION, check, failures, port_open

SYSTEMS = [("Debian 12", "bookworm", "debian-12-amd64"), ("Debian 13", "trixie", "debian-13-amd64")]
ARM64_GLIBC = "/usr/aarch64-linux-gnu"
SCENARIO = ('rule core list\n  out {"platforms":[{"id":"arduino:avr"}]}\n'
            'rule board list\n  out {"detected_ports": []}\n'
            "rule compile\n  out Sketch uses 924 bytes (2%) of program storage space.\n  exit 0\n")
STORES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"]
ASSETS = {"amd64": "Linux_64bit.tar.gz", "arm64": "Linux_ARM64.tar.gz"}
COMPILE = json.dumps({"code": "void setup(){}\nvoid loop(){}\n", "fqbn": "arduino:avr:uno",
                      "upload": False})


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


class Server:
    """tests/fakes/https_server.py with a CA and a certificate for 127.0.0.1 made here, serving
    the fake CLI in a tar.gz at each architecture's asset path."""

    def __init__(self, work, fake_cli):
        self.dir = os.path.join(work, "server")
        os.makedirs(self.dir)
        d = lambda name: os.path.join(self.dir, name)
        with open(d("ext.cnf"), "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        for cmd in (
                ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=Package Test CA", "-keyout", d("ca.key"),
                 "-out", d("ca.pem")],
                ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=127.0.0.1", "-keyout", d("server.key"), "-out", d("server.csr")],
                ["x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", d("ext.cnf"), "-out",
                 d("server.pem")]):
            subprocess.run(["openssl", *cmd], check=True, capture_output=True)
        self.ca = d("ca.pem")
        with tarfile.open(d("cli.tar.gz"), "w:gz") as tar:
            info = tarfile.TarInfo("arduino-cli_1.1.1/arduino-cli")
            data = open(fake_cli, "rb").read()
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
        routes = {f"/arduino-cli/arduino-cli_latest_{a}": {"file": d("cli.tar.gz"), "redirects": 2,
                                                          "gzip": True} for a in ASSETS.values()}
        with open(d("routes.json"), "w", encoding="utf-8") as f:
            json.dump(routes, f)
        self.log = d("requests.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SRC, "tests/fakes/https_server.py"), d("server.pem"),
             d("server.key"), d("routes.json"), self.log], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        ready = re.fullmatch(r"PORT (\d+) PROXY (\d+) READY", self.proc.stdout.readline().strip())
        self.port, self.proxy = ready.group(1), ready.group(2)

    def requests(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def smoke(what, cmd, data_inside, data_outside, server, arch, store=None, env_extra=None):
    """Starts cmd with an empty data folder, checks the banner and GET /status, lets the first
    GET /ports install the CLI from server (with store, the program's certificate store seen from
    outside: missing first, then the test CA), runs a compile job, and stops it with an
    interrupt."""
    bindir = os.path.join(data_outside, "bin")
    os.makedirs(bindir)
    # The scenario waits beside the place where the CLI will be installed.
    with open(os.path.join(bindir, "arduino-cli.scenario"), "w", encoding="utf-8") as f:
        f.write(SCENARIO)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
           "TARNWICK_DIR": data_inside, "TARNWICK_NO_BROWSER": "1", "TARNWICK_IDE_DIR": "none",
           "LANG": "C.UTF-8", "TARNWICK_CLI_HOST": f"127.0.0.1:{server.port}",
           "https_proxy": f"http://127.0.0.1:{server.proxy}"}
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
        want = ('{"app":"tarnwick","busy":false,"cli":false,"os":"linux","version":"%s"}\n'
                % VERSION).encode()
        check(status == 200 and body == want, f"{what}: GET /status", f"{status} {body!r}")
        if store:
            before = len(server.requests())
            _status, body = http("GET", "/ports")
            sentence = ("Could not download Arduino CLI: no certificate store found (looked in "
                        + ", ".join(STORES) + ").")
            check(json.loads(body or b"{}") == {"ok": False, "error": sentence} and
                  len(server.requests()) == before,
                  f"{what}: without a certificate store GET /ports says so and asks nothing", body)
            os.makedirs(os.path.dirname(store), exist_ok=True)
            shutil.copy(server.ca, store)
        before = len(server.requests())
        _status, body = http("GET", "/ports")
        check(json.loads(body or b"{}") == {"ok": True, "ports": []},
              f"{what}: the first GET /ports installs the CLI over HTTPS and lists", body)
        asset = f"/arduino-cli/arduino-cli_latest_{ASSETS[arch]}"
        got = server.requests()[before:]
        check(len(got) == 4 and got[0].startswith(f"CONNECT 127.0.0.1:{server.port}") and
              all(r.startswith(f"GET {asset}") and "accept-encoding=gzip" in r for r in got[1:]),
              f"{what}: it fetched {ASSETS[arch]} through the proxy, after the redirects", got)
        status, body = http("POST", "/flash", COMPILE.encode(),
                            f"Origin: http://127.0.0.1:{PORT}\r\nX-Tarnwick: 1\r\n"
                            "Content-Type: application/json\r\n")
        lines = body.decode("utf-8", "replace").splitlines()
        check(status == 200 and lines and
              lines[-1] == '{"ok":true,"t":"done","uploaded":false}' and
              '{"m":"Sketch uses 924 bytes (2%) of program storage space.","t":"log"}' in lines,
              f"{what}: a compile job with the fake CLI ends done", f"{status}\n{body!r}")
        status, body = http("GET", "/status")
        check(b'"cli":true' in body, f"{what}: GET /status finds the installed CLI", body)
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
    server = Server(work, fake_cli)
    try:
        run_systems(dist, work, roots, server)
    finally:
        server.stop()


def run_systems(dist, work, roots, server):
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
        # A minbase root has no ca-certificates; whatever is at the Debian place goes.
        store = os.path.join(root, STORES[0].lstrip("/"))
        if os.path.lexists(store):
            os.remove(store)
        smoke(name, ["chroot", root, "/usr/bin/tarnwick"], "/tmp/smoke/data",
              os.path.join(root, "tmp/smoke/data"), server, "amd64", store)

    arm = os.path.join(work, "arm64")
    extract = subprocess.run(["dpkg-deb", "-x", os.path.join(dist, f"tarnwick_{VERSION}_arm64.deb"),
                              arm], capture_output=True, text=True)
    if check(extract.returncode == 0, "the arm64 package extracts", extract.stderr):
        data = os.path.join(work, "arm64-run", "data")
        smoke("arm64 under qemu-user",
              ["qemu-aarch64-static", "-L", ARM64_GLIBC, os.path.join(arm, "usr/bin/tarnwick")],
              data, data, server, "arm64", env_extra={"SSL_CERT_FILE": server.ca})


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
        # The roots' /proc and /dev were mounted in the private namespace only and went with it;
        # should one still be seen here, the copy stays rather than deleting through it.
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            held = [line.split()[4] for line in f if line.split()[4].startswith(work + "/")]
        if held:
            print(f"     {work} kept: mounts still under it: {held}", flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("all system checks passed" if code == 0 else "system checks failed", flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
