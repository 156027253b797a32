#!/usr/bin/env python3
"""A pseudo-terminal as the board behind a serial port, for the browser tests.

Prints {"port": NAME} once, NAME being a /dev link to the slave that the port pattern accepts
(removed at the end). Then reads commands from stdin, one JSON object a line: {"write": TEXT}
writes TEXT's UTF-8 bytes to whoever has the port open. On stdout it reports, one JSON object
a line, {"read": TEXT} for the bytes the program sent and {"open": true|false} whenever the
program opens or closes the port. Ends, removing the link, when stdin closes.
"""
import json
import os
import select
import sys

master, slave = os.openpty()
slave_name = os.ttyname(slave)
os.close(slave)
# A slave that was opened and closed once shows the hang-up until someone opens it again.
os.close(os.open(slave_name, os.O_RDWR | os.O_NOCTTY))
os.set_blocking(master, False)
link = "/dev/ttyTWx%d" % os.getpid()
try:
    os.unlink(link)
except FileNotFoundError:
    pass
os.symlink(slave_name, link)


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


try:
    say({"port": link})
    was_open = False
    poller = select.poll()
    poller.register(sys.stdin.fileno(), select.POLLIN)
    while True:
        # The hang-up flag on the master tells whether the slave is open.
        p = select.poll()
        p.register(master, select.POLLIN)
        events = dict(p.poll(0))
        is_open = not (events.get(master, 0) & select.POLLHUP)
        if is_open != was_open:
            say({"open": is_open})
            was_open = is_open
        if events.get(master, 0) & select.POLLIN:
            try:
                data = os.read(master, 65536)
                if data:
                    say({"read": data.decode("utf-8", "replace")})
            except (BlockingIOError, OSError):
                pass
        for fd, ev in poller.poll(10):
            line = sys.stdin.readline()
            if not line:
                raise SystemExit(0)
            cmd = json.loads(line)
            if "write" in cmd:
                os.write(master, cmd["write"].encode("utf-8"))
finally:
    os.unlink(link)
