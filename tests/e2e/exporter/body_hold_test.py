#!/usr/bin/env python3
"""The exporter against one local user who holds connections with requests announcing a body.

Eight connections from 127.0.0.1 each send a whole request header that announces a body (a
huge Content-Length, or chunked), then send none of it, and open again 0.1 s after they are
closed. The
test checks, on real sockets, with no web configuration and with one requiring credentials
(the attacker has none), that
  - scrapes from 127.0.0.1 itself keep being answered meanwhile;
  - each such request gets 413 on its header and its connection is closed (or it is closed
    unanswered, to make room for a scrape).
    body_hold_test.py <exporter>
Every process it starts is ended; the run takes about 30 s.
"""
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time

from exporter_harness import fail, failures, require_tools, scrape, start_exporter

HOLDERS = 8
ROUNDS = 6
# What a holder sends: a header announcing a body that never comes.
REQUESTS = [
    b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
    b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
]


class Holders:
    """HOLDERS connections from 127.0.0.1, each reopened with the next request soon after it closed."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.opened = 0
        self.answers = {}  # request index -> status lines received
        self.reopen_at = []
        for _ in range(HOLDERS):
            self.open_one()

    def open_one(self):
        kind = self.opened % len(REQUESTS)
        self.opened += 1
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.bind(("127.0.0.1", 0))
        connection.connect(("127.0.0.1", self.port))
        connection.sendall(REQUESTS[kind])
        connection.setblocking(False)
        self.selector.register(connection, selectors.EVENT_READ, [kind, b""])

    def serve(self, seconds):
        """Reads what the exporter sends and reopens closed connections for `seconds`."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            due = [at for at in self.reopen_at if at <= time.monotonic()]
            self.reopen_at = [at for at in self.reopen_at if at > time.monotonic()]
            for _ in due:
                self.open_one()
            for key, _ in self.selector.select(0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if data:
                    key.data[1] += data
                    continue
                kind, received = key.data
                self.answers.setdefault(kind, []).append(received.split(b"\r\n", 1)[0].decode(errors="replace"))
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.reopen_at.append(time.monotonic() + 0.1)

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def run(exporter, work, name, extra, credentials):
    process, port = start_exporter(exporter, os.path.join(work, name + ".log"), extra)
    holders = None
    try:
        status, _ = scrape(port, credentials=credentials)
        if status != "200":
            fail(f"{name}: a scrape before the holders came: HTTP {status}")
        holders = Holders(port)
        holders.serve(1)
        scrapes = []
        for _ in range(ROUNDS):
            scrapes.append(scrape(port, credentials=credentials))
            holders.serve(2)
        for status, took in scrapes:
            if status != "200":
                fail(f"{name}: a scrape from 127.0.0.1 while {HOLDERS} requests announced bodies: "
                     f"HTTP {status} after {took:.1f} s")
        for kind, request in enumerate(REQUESTS):
            lines = holders.answers.get(kind, [])
            wrong = [line for line in lines if line and not line.startswith("HTTP/1.1 413")]
            if not any(lines) or wrong:
                fail(f"{name}: {request.splitlines()[0:4]} was answered {wrong or 'never'}, not 413 and closed")
        refused = sum(line.startswith("HTTP/1.1 413") for lines in holders.answers.values() for line in lines)
        print(f"{name}: {len(scrapes)} scrapes, the slowest {max(t for _, t in scrapes):.2f} s; "
              f"{holders.opened} requests announcing a body, {refused} of them "
              f"refused with 413")
    finally:
        if holders:
            holders.close()
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
        if failures:
            print(f"--- exporter log ({name})\n" + open(os.path.join(work, name + ".log")).read(), file=sys.stderr)


def main():
    exporter = sys.argv[1]
    require_tools("curl", "htpasswd")
    work = tempfile.mkdtemp(prefix="tessary-body-hold.")
    try:
        run(exporter, work, "open", (), None)
        hashed = subprocess.run(["htpasswd", "-nbBC", "10", "prometheus", "scrape secret"], capture_output=True,
                                text=True, check=True).stdout.strip().split(":", 1)[1]
        config = os.path.join(work, "web.yml")
        with open(config, "w") as file:
            file.write(f"basic_auth_users:\n  prometheus: '{hashed}'\n")
        run(exporter, work, "credentials", ("--web.config.file", config), "prometheus:scrape secret")
    finally:
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
