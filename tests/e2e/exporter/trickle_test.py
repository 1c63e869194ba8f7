#!/usr/bin/env python3
"""The exporter's connection slots against one local user who tries to hold them all.

Forty connections from 127.0.0.1 each send a header byte every 2 s and never finish it. The
test checks, on real sockets, that
  - scrapes keep being answered meanwhile, from 127.0.0.2 and from 127.0.0.1 itself;
  - every trickling connection is closed by the exporter within the header deadline (10 s)
    of its start, however many bytes it sent, and at most 8 of them are held at once;
  - an exporter whose descriptor limit leaves no room to serve stops at start with the
    reason, instead of spinning on a listener it cannot accept from.
    trickle_test.py <exporter>
Every process it starts is ended; the run takes about 25 s.
"""
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

from exporter_harness import fail, failures, require_tools, scrape, start_exporter

HEADER_DEADLINE = 10.0
PER_ADDRESS = 8
TRICKLERS = 40


def descriptor_limit_is_refused(exporter, work):
    """With 6 descriptors the exporter must stop at once with the reason, not spin."""
    log_path = os.path.join(work, "nofile.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(["prlimit", "--nofile=6:6", exporter, "--listen", "127.0.0.1:0",
                                    "--socket", "/nonexistent/tessary.sock"], stderr=log)
    try:
        status = process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        fail("with a descriptor limit of 6 the exporter kept running")
        return
    message = open(log_path).read()
    if status != 1 or "descriptor limit is 6" not in message or "ulimit -n" not in message:
        fail(f"with a descriptor limit of 6: status {status}, message {message!r}")


def main():
    exporter = sys.argv[1]
    require_tools("curl", "prlimit")
    work = tempfile.mkdtemp(prefix="tessary-trickle.")
    descriptor_limit_is_refused(exporter, work)

    process, port = start_exporter(exporter, os.path.join(work, "exporter.log"))
    tricklers = []  # [socket, opened at, closed at or None]
    try:
        status, _ = scrape(port, "127.0.0.1")
        if status != "200":
            fail(f"a scrape before the tricklers came: HTTP {status}")
        for _ in range(TRICKLERS):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            connection.bind(("127.0.0.1", 0))
            connection.connect(("127.0.0.1", port))
            connection.setblocking(False)
            tricklers.append([connection, time.monotonic(), None])
        header = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
        sent = 0
        scrapes = []
        most_held = 0
        began = time.monotonic()
        next_byte = began
        next_scrape = began + 1
        while time.monotonic() - began < HEADER_DEADLINE + 6:
            now = time.monotonic()
            if now >= next_byte:  # one more header byte on every open trickler
                for entry in tricklers:
                    if entry[2] is None:
                        try:
                            entry[0].send(header[sent % len(header):sent % len(header) + 1])
                        except OSError:
                            entry[2] = now
                sent += 1
                next_byte = now + 2
            open_ones = [entry for entry in tricklers if entry[2] is None]
            readable, _, _ = select.select([entry[0] for entry in open_ones], [], [], 0.2)
            for entry in open_ones:
                if entry[0] in readable:
                    try:
                        data = entry[0].recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        entry[2] = time.monotonic()
            held = sum(1 for entry in tricklers if entry[2] is None)
            if now - began > 1:
                most_held = max(most_held, held)
            if now >= next_scrape:
                for source in ("127.0.0.2", "127.0.0.1"):
                    status, took = scrape(port, source)
                    scrapes.append((source, status, took))
                next_scrape = time.monotonic() + 3
        for source, status, took in scrapes:
            if status != "200":
                fail(f"a scrape from {source} while 40 connections trickled: HTTP {status} after {took:.1f} s")
        if len(scrapes) < 6:
            fail(f"only {len(scrapes)} scrapes were tried")
        if most_held > PER_ADDRESS:
            fail(f"{most_held} trickling connections from one address were held at once (at most {PER_ADDRESS})")
        late = [entry[2] - entry[1] if entry[2] else None for entry in tricklers]
        if any(wait is None or wait > HEADER_DEADLINE + 2 for wait in late):
            fail("trickling connections held past the header deadline: " +
                 ", ".join("open" if wait is None else f"{wait:.1f} s" for wait in late
                           if wait is None or wait > HEADER_DEADLINE + 2))
        longest = max(wait for wait in late if wait is not None) if any(late) else 0
        print(f"trickle: {len(scrapes)} scrapes, the slowest {max(t for _, _, t in scrapes):.2f} s; "
              f"at most {most_held} tricklers held; the last closed {longest:.1f} s after connecting, "
              f"{sent} bytes sent to each")
    finally:
        for entry in tricklers:
            entry[0].close()
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        if failures:
            print("--- exporter log\n" + open(os.path.join(work, "exporter.log")).read(), file=sys.stderr)
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
