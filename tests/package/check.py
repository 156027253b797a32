#!/usr/bin/env python3
"""Checks the release packages that scripts/release.sh made.

    tests/package/check.py <dist folder> <windows build folder>

Each .deb (amd64 and arm64): its files, modes and control fields, a Depends and a program that
need nothing but glibc, no maintainer scripts, lintian without errors or warnings; then the amd64
program, extracted into a throwaway folder, is started with a fresh data folder (the arm64 one
runs under qemu-user in tests/package/systems.py). SHA256SUMS: sha256sum -c accepts it and it
names every package. The
zip: its entries, Windows line ends in its texts, the version in the program's manifest and
version resource; then its tarnwick.exe, unpacked likewise, is started under Wine (the prefix
of the windows stage, in the Windows build folder). Both must print the CMake project's version
in their banner and report it at GET /status. Runs that start a program take the machine-wide
lock on port 47210 that the other tests take. Exit status 0 when every check passed.
"""
import fcntl
import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

from package_checks import PORT, VERSION, check, failures, port_open

DIST = os.path.abspath(sys.argv[1])
WINBUILD = os.path.abspath(sys.argv[2])
DEBS = {arch: os.path.join(DIST, f"tarnwick_{VERSION}_{arch}.deb") for arch in ("amd64", "arm64")}
ZIP = os.path.join(DIST, f"Tarnwick-{VERSION}-win64.zip")


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def get_status():
    req = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        s.sendall(req.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def start_and_stop(cmd, env, data_dir, out_path, os_name, what):
    """Starts a packaged program, checks its banner (which shows data_dir) and GET /status, and
    stops it with an interrupt; its output goes to out_path."""
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        end = time.time() + 90
        while not port_open() and proc.poll() is None and time.time() < end:
            time.sleep(0.1)
        serving = port_open()
        output = lambda: open(out_path, "rb").read().decode("utf-8", "replace")
        check(serving, f"{what} serves on 127.0.0.1:{PORT}", output())
        if serving:
            end = time.time() + 30
            while "Files are kept in:" not in output() and time.time() < end:
                time.sleep(0.1)
            check(f"  Tarnwick {VERSION} by Quorvale\n" in output() and
                  f"  Files are kept in: {data_dir}\n" in output(),
                  f"{what} prints version {VERSION} and the fresh data folder", output())
            status, body = get_status()
            want = ('{"app":"tarnwick","busy":false,"cli":false,"os":"%s","version":"%s"}\n'
                    % (os_name, VERSION)).encode()
            check(status == 200 and body == want, f"{what}: GET /status reports {VERSION}",
                  f"{status} {body!r}")
        proc.send_signal(signal.SIGINT)
        code = proc.wait(30)
        check(code == 0 and "Stopping Tarnwick" in output(),
              f"{what} stops with status 0 on an interrupt", f"status {code}\n{output()}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def deb_files(deb):
    """(mode, owner, path) of every entry of the .deb's data, directories left out."""
    listing = run("dpkg-deb", "-c", deb)
    entries = []
    for line in listing.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        if not mode.startswith("d"):
            entries.append((mode, owner, path.removeprefix(".")))
    return entries


def check_hardening(program):
    """The packaged program is built as Debian hardens its packages, stack protector included."""
    # Debian 12's C start-up files carry no IBT/SHSTK property, so no program linked with them
    # gets the note hardening-check looks for; the control-flow protection is checked below.
    hc = run("hardening-check", "--nocfprotection", program)
    check(hc.returncode == 0,
          "hardening-check: PIE, stack protector, fortified functions, RELRO, immediate binding",
          hc.stdout + hc.stderr)
    asm = run("objdump", "-d", "--no-show-raw-insn", program).stdout
    # -fcf-protection starts each function with endbr64: thousands of them, where a program
    # built without it has the C start-up files' handful.
    endbr = asm.count("endbr64")
    check(endbr > 100, "control-flow protection: the functions begin with endbr64",
          f"{endbr} endbr64 instructions")
    # -fstack-clash-protection probes each page of a large frame as it grows the stack.
    probes = re.findall(r"sub\s+\$0x1000,%rsp\n[^\n]*orq\s+\$0x0,\(%rsp\)", asm)
    check(probes, "stack clash protection: large frames are probed page by page",
          "no sub $0x1000,%rsp / orq $0x0,(%rsp) pair found")


def check_deb(work, arch):
    deb = DEBS[arch]
    if not check(os.path.isfile(deb), f"{os.path.basename(deb)} exists", os.listdir(DIST)):
        return
    doc = "/usr/share/doc/tarnwick"
    want = {
        "/usr/bin/tarnwick": "-rwxr-xr-x",
        "/usr/share/applications/tarnwick.desktop": "-rw-r--r--",
        "/usr/share/icons/hicolor/32x32/apps/tarnwick.png": "-rw-r--r--",
        "/usr/share/man/man1/tarnwick.1.gz": "-rw-r--r--",
        f"{doc}/README.md": "-rw-r--r--",
        f"{doc}/docs/tarnwick-page.png": "-rw-r--r--",
        f"{doc}/copyright": "-rw-r--r--",
        f"{doc}/changelog.gz": "-rw-r--r--",
        f"{doc}/THIRD-PARTY": "-rw-r--r--",
        "/usr/share/lintian/overrides/tarnwick": "-rw-r--r--",
    }
    files = deb_files(deb)
    got = {path: mode for mode, _owner, path in files}
    check(got == want, "the .deb holds exactly the program, desktop entry, icon, manual and docs",
          "\n".join(f"{m} {p}" for p, m in sorted(got.items())))
    check(all(owner == "root/root" for _m, owner, _p in files), "every file belongs to root",
          files)

    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Description"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    check(fields["Package"] == "tarnwick" and fields["Version"] == VERSION and
          fields["Architecture"] == arch, f"control: tarnwick {VERSION} {arch}", fields)
    # Every library but glibc is linked in, so that the package installs wherever glibc is new
    # enough, whatever the other library packages are called there.
    depends = re.fullmatch(r"libc6 \(>= 2\.([0-9]+)\)", fields["Depends"])
    check(depends is not None and int(depends.group(1)) <= 36,
          "Depends is libc6 alone, at most 2.36", fields["Depends"])
    check("\n" in fields["Description"] and fields["Section"] == "electronics",
          "control: a summary, a long description and the section", fields)
    summary = fields["Description"].split("\n")[0]
    check(summary == "compiles and uploads Arduino sketches for the Quorvale web designer",
          "the summary names the Quorvale web designer", summary)
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True).stdout
    members = subprocess.run(["tar", "-t"], input=control,
                             capture_output=True).stdout.decode().split()
    check(sorted(m.removeprefix("./") for m in members if m not in ("./", ".")) ==
          ["control", "md5sums"], "no maintainer scripts: the control part is control and md5sums",
          members)

    lint = run("lintian", "--pedantic", "--display-info", deb)
    print("     lintian:\n       " + ("\n       ".join(lint.stdout.splitlines()) or "(no tags)"))
    errors = [l for l in lint.stdout.splitlines() if l.startswith(("E:", "W:"))]
    check(lint.returncode == 0 and not errors, "lintian reports no errors or warnings",
          lint.stderr)

    root = os.path.join(work, f"deb-{arch}")
    extract = run("dpkg-deb", "-x", deb, root)
    if not check(extract.returncode == 0, "the .deb extracts", extract.stderr):
        return
    # The control-flow and stack clash checks read x86-64 code.
    if arch == "amd64":
        check_hardening(os.path.join(root, "usr/bin/tarnwick"))
    with open(os.path.join(root, "usr/share/applications/tarnwick.desktop"), encoding="utf-8") as f:
        desktop = f.read().splitlines()
    check(all(l in desktop for l in ("Exec=tarnwick", "Terminal=true", "Icon=tarnwick")),
          "the desktop entry runs tarnwick in a terminal with the icon", desktop)
    with gzip.open(os.path.join(root, doc.lstrip("/"), "changelog.gz"), "rt") as f:
        top = f.readline()
    check(top.startswith(f"tarnwick ({VERSION}) "), "the changelog's top entry is this version", top)
    with open(os.path.join(root, doc.lstrip("/"), "copyright"), encoding="utf-8") as f:
        copyright_text = f.read()
    check("License: Expat\n" in copyright_text and "Permission is hereby granted" in copyright_text,
          "the copyright file carries the MIT licence", copyright_text[:300])
    with gzip.open(os.path.join(root, "usr/share/man/man1/tarnwick.1.gz"), "rt") as f:
        man = f.read()
    check(f'"Tarnwick {VERSION}"' in man, "the manual page names this version", man[:200])
    check(all(part in man for part in ("\\-\\-help", "\\-\\-version", "https://designer.")),
          "the manual page names --help, --version and the designer's address", man[:600])
    # Every link of the installed README to a file leads to one the package installs.
    with open(os.path.join(root, doc.lstrip("/"), "README.md"), encoding="utf-8") as f:
        readme = f.read()
    targets = [t for t in re.findall(r"\]\(([^)\s]+)\)", readme)
               if not t.startswith(("http://", "https://", "#"))]
    missing = [t for t in targets
               if not os.path.isfile(os.path.join(root, doc.lstrip("/"), t.split("#")[0]))]
    check(targets and not missing, "the installed README's links lead to files the package holds",
          f"links {targets}, missing {missing}")
    program = os.path.join(root, "usr/bin/tarnwick")
    dynamic = run("readelf", "-d", program).stdout
    needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic))
    check(needed and all(n == "libc.so.6" or n.startswith("ld-linux") for n in needed),
          "the program needs no shared library but glibc's", needed)
    with open(os.path.join(root, doc.lstrip("/"), "THIRD-PARTY"), encoding="utf-8") as f:
        notices = f.read()
    check(all(f"==== {p} ====" in notices for p in ("re2", "libarchive", "zlib", "openssl", "curl")),
          "THIRD-PARTY carries the licences of the libraries linked in", notices[:300])
    if arch != "amd64":
        return

    data = os.path.join(work, "deb-run", "data")
    os.makedirs(os.path.dirname(data))
    env = dict(os.environ, TARNWICK_DIR=data, TARNWICK_NO_BROWSER="1", TARNWICK_IDE_DIR="none")
    start_and_stop([os.path.join(root, "usr/bin/tarnwick")], env, data,
                   os.path.join(work, "deb-run", "out.txt"), "linux",
                   "the .deb's /usr/bin/tarnwick")


def check_zip(work):
    if not check(os.path.isfile(ZIP), f"{os.path.basename(ZIP)} exists", os.listdir(DIST)):
        return
    top = f"Tarnwick-{VERSION}-win64/"
    with zipfile.ZipFile(ZIP) as z:
        names = sorted(n for n in z.namelist() if n != top)
        check(names == [top + n for n in ("LICENSE.txt", "README.txt", "THIRD-PARTY.txt",
                                          "tarnwick.exe")],
              f"the zip holds tarnwick.exe, README.txt, LICENSE.txt and THIRD-PARTY.txt in {top}",
              names)
        for name in ("README.txt", "LICENSE.txt", "THIRD-PARTY.txt"):
            text = z.read(top + name) if top + name in names else b""
            check(text.count(b"\n") > 10 and text.count(b"\n") == text.count(b"\r\n"),
                  f"{name} has Windows line ends throughout", text[:200])
        readme = z.read(top + "README.txt").decode() if top + "README.txt" in names else ""
        check(f"Tarnwick {VERSION} for Windows" in readme and "tarnwick.exe" in readme and
              top.rstrip("/") in readme and "https://designer." in readme,
              "README.txt names this version, its folder, tarnwick.exe and the designer",
              readme[:200])
        z.extractall(os.path.join(work, "zip"))
    exe_path = os.path.join(work, "zip", top, "tarnwick.exe")
    exe = open(exe_path, "rb").read() if os.path.isfile(exe_path) else b""
    check(re.search(rb'<assemblyIdentity [^>]*version="' + re.escape(VERSION.encode()) + rb'\.0"',
                    exe) is not None, f"tarnwick.exe's manifest carries {VERSION}.0")
    u16 = lambda s: s.encode("utf-16-le")
    check(re.search(re.escape(u16("ProductVersion")) + rb"(\x00\x00)+" + re.escape(u16(VERSION)) +
                    rb"\x00\x00", exe) is not None,
          f"tarnwick.exe's version resource says {VERSION}")
    # The stack protector's runtime (mingw-w64's libssp, linked in) and its message.
    check(b"stack smashing detected" in exe, "tarnwick.exe is built with the stack protector")

    prefix = os.path.join(WINBUILD, "wine")
    tmp = os.path.join(work, "wine-tmp")
    os.makedirs(tmp)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", TMPDIR=tmp,
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", TARNWICK_NO_BROWSER="1",
               TARNWICK_IDE_DIR="none")
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        subprocess.run(["wine", "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
    data = os.path.join(work, "zip-run", "data")
    os.makedirs(os.path.dirname(data))
    env["TARNWICK_DIR"] = "Z:" + data.replace("/", "\\")
    try:
        start_and_stop(["wine", exe_path], env, env["TARNWICK_DIR"],
                       os.path.join(work, "zip-run", "out.txt"), "windows",
                       "the zip's tarnwick.exe under Wine")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False)


def check_sums():
    """SHA256SUMS names every package once, and sha256sum -c accepts it."""
    sums = os.path.join(DIST, "SHA256SUMS")
    if not check(os.path.isfile(sums), "SHA256SUMS exists", os.listdir(DIST)):
        return
    with open(sums, encoding="utf-8") as f:
        names = sorted(line.split(None, 1)[1].strip() for line in f if line.strip())
    want = sorted([os.path.basename(d) for d in DEBS.values()] + [os.path.basename(ZIP)])
    check(names == want, "SHA256SUMS names both .debs and the zip", names)
    verify = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=DIST,
                            capture_output=True, text=True)
    check(verify.returncode == 0, "sha256sum -c SHA256SUMS passes", verify.stdout + verify.stderr)


def main():
    work = tempfile.mkdtemp(prefix="tarnwick-package-")
    lock = open("/tmp/tarnwick-port-47210.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        end = time.time() + 60
        while port_open() and time.time() < end:
            time.sleep(0.1)
        for arch in DEBS:
            check_deb(work, arch)
        check_zip(work)
        check_sums()
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} package check(s) failed", flush=True)
        return 1
    print("all package checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
