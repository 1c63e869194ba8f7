"""What the exporter's socket-level tests share: failures counted, the tools they need, an
exporter started on a free loopback port with no service behind it, and a scrape by curl
from a given address."""
import re
import subprocess
import sys
import time

failures = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    failures.append(message)


def require_tools(*tools):
    """Ends the test as skipped (77) when a tool it runs is not installed."""
    for tool in tools:
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"SKIP: {tool} is not installed (scripts/install-deps)", file=sys.stderr)
            sys.exit(77)


def start_exporter(exporter, log_path, extra=()):
    """The exporter process and its port, once it says it listens; the test ends if it does not."""
    log = open(log_path, "w")
    process = subprocess.Popen([exporter, "--listen", "127.0.0.1:0", "--socket", "/nonexistent/tessary.sock",
                                *extra], stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log_path) as text:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/metrics", text.read())
        if found:
            return process, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.1)
    process.kill()
    sys.exit("FAIL: the exporter did not start: " + open(log_path).read())


def scrape(port, source="127.0.0.1", credentials=None):
    """A scrape by curl, bound to `source`: (HTTP status, seconds taken)."""
    began = time.monotonic()
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "8",
                             "--interface", source, *(["-u", credentials] if credentials else []),
                             f"http://127.0.0.1:{port}/metrics"], capture_output=True, text=True)
    return result.stdout.strip() or "none", time.monotonic() - began
