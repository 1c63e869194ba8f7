#!/usr/bin/env python3
"""A log reader that has stopped reading, for the fault tests. The sandbox starts it beside the
daemon, before the daemon, and ends it with the sandbox:

  stuck_log.py journal   binds /run/systemd/journal/socket, a datagram socket like the
                         journal's, so that the daemon logs there, and fills its receive queue
  stream                 makes the FIFO /run/tessary-sandbox/daemon.stream, which the sandbox
                         gives the daemon as its standard output and error, and fills it

It then reads nothing until it is killed. /run/tessary-sandbox/beside.ready says the sink is
full, so the daemon meets a stuck log from its first line on.
"""
import errno
import os
import signal
import socket
import sys

STATE = "/run/tessary-sandbox"


def fill_journal():
    path = "/run/systemd/journal/socket"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind(path)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.setblocking(False)
    try:
        while True:
            filler.sendto(b"MESSAGE=filler\n", path)
    except BlockingIOError:
        pass
    return journal, filler


def fill_stream():
    path = os.path.join(STATE, "daemon.stream")
    os.mkfifo(path, 0o600)
    # Open for reading and writing: a reader that never reads, and no wait for a writer.
    stream = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        while True:
            os.write(stream, b"x" * 4096)
    except OSError as error:
        if error.errno != errno.EAGAIN:
            raise
    return stream


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else ""
    if kind == "journal":
        held = fill_journal()
    elif kind == "stream":
        held = fill_stream()
    else:
        sys.exit("usage: stuck_log.py journal|stream")
    with open(os.path.join(STATE, "beside.ready"), "w") as ready:
        ready.write(kind + "\n")
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
