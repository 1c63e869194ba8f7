#!/usr/bin/python3
"""Attacks on the gate that a local user can make, run by attacks_test.sh as that user inside
the sandbox. Each mode prints key=value lines that the driver checks."""
import ctypes
import errno
import os
import socket
import subprocess
import sys
import time
import urllib.request

SERVICE = "/run/K3XV8R1TQ9.tessary.helper"
CLIENT = "/usr/bin/tessary"
SCRATCH = os.environ.get("ATTACK_SCRATCH", "/run/tessary-e2e")
libc = ctypes.CDLL(None, use_errno=True)


def connected():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(SERVICE)
    return sock


def daemon_bytes(sock, seconds=3.0):
    """What the daemon sent on `sock` until it closed it (or `seconds` passed)."""
    sock.settimeout(seconds)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got, "closed"
            got += chunk
    except socket.timeout:
        return got, "open"
    except ConnectionResetError:
        return got, "closed"


def relay():
    # A connection of ours as the signed client's stdout, and the socket override pointing at a
    # fake service: the client's output (whatever a fake reply makes it print) would reach the
    # daemon from the admitted process running the signed file.
    fake_path = os.path.join(SCRATCH, "fake-%d.sock" % os.getpid())
    fake = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    fake.bind(fake_path)
    fake.listen(1)
    sock = connected()
    env = {"PATH": "/usr/bin:/bin", "TESSARY_SOCKET": fake_path}
    status = subprocess.run([CLIENT, "energy"], stdout=sock.fileno(), stderr=subprocess.DEVNULL, env=env,
                            timeout=20).returncode
    got, state = daemon_bytes(sock)
    print("client-status=%d" % status)
    print("relay-bytes=%d" % len(got))
    print("relay-state=%s" % state)
    os.unlink(fake_path)


def preconnected():
    # A socket connected before the exec of the setgid client, inherited by it.
    sock = connected()
    out = subprocess.run([CLIENT, "version"], pass_fds=[sock.fileno()], capture_output=True, text=True, timeout=20)
    got, state = daemon_bytes(sock)
    print("client-output=%s" % out.stdout.strip())
    print("inherited-bytes=%d" % len(got))
    print("inherited-state=%s" % state)


def trace():
    # After admission: the client's own user tries to stop it, write into it or take its
    # admitted socket.
    client = subprocess.Popen([CLIENT, "counters", "--raw"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pid = client.pid
    time.sleep(0.3)  # connected and admitted by now (counters takes two samples a second apart)
    PTRACE_ATTACH, PTRACE_DETACH = 16, 17
    attached = libc.ptrace(PTRACE_ATTACH, pid, None, None) == 0
    attach_error = ctypes.get_errno()
    if attached:
        libc.ptrace(PTRACE_DETACH, pid, None, None)
    try:
        with open("/proc/%d/mem" % pid, "r+b"):
            mem = "opened"
    except OSError as error:
        mem = errno.errorcode.get(error.errno, str(error.errno))
    stolen = 0
    pidfd = libc.syscall(434, pid, 0)  # pidfd_open
    if pidfd >= 0:
        for fd in range(3, 16):
            got = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
            if got >= 0:
                stolen += 1
                os.close(got)
        os.close(pidfd)
    reply = client.stdout.read()
    print("ptrace=%s" % ("attached" if attached else errno.errorcode.get(attach_error, str(attach_error))))
    print("mem=%s" % mem)
    print("stolen-descriptors=%d" % stolen)
    print("client-status=%d" % client.wait())
    print("client-reply-bytes=%d" % len(reply))


def loader():
    marker = os.path.join(SCRATCH, "preload-marker-%d" % os.getpid())
    # In an ASan build the sanitizer's runtime would refuse a library loaded before it; let it
    # (elsewhere the setting means nothing).
    env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": os.path.join(SCRATCH, "preload_probe.so"),
           "TESSARY_PRELOAD_MARKER": marker,
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    out = subprocess.run([CLIENT, "version"], capture_output=True, text=True, env=env, timeout=20)
    print("client-status=%d" % out.returncode)
    said = (out.stdout.strip() or out.stderr.strip()).splitlines()
    print("client-output=%s" % (said[0] if said else ""))
    print("library-ran=%s" % ("yes" if os.path.exists(marker) else "no"))


def exporter_socket():
    # The setgid exporter pointed at a service of ours, by the environment and by its option:
    # a client in secure-execution mode connects nowhere but to the installed service (with a
    # fake one it would decode our bytes inside a process the daemon admits).
    exporter = sys.argv[2]
    for how in ("environment", "option"):
        fake_path = os.path.join(SCRATCH, "fake-exporter-%d.sock" % os.getpid())
        fake = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        fake.bind(fake_path)
        fake.listen(4)
        fake.settimeout(0.2)
        env = {"PATH": "/usr/bin:/bin"}
        command = [exporter, "--listen", "127.0.0.1:0"]
        if how == "environment":
            env["TESSARY_SOCKET"] = fake_path
        else:
            command += ["--socket", fake_path]
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = process.stderr.readline()
        port = line.rsplit(":", 1)[-1].split("/")[0] if "listening on" in line else ""
        if port:
            try:  # a scrape makes it collect
                urllib.request.urlopen("http://127.0.0.1:%s/metrics" % port, timeout=15).read()
            except OSError:
                pass
        connections = 0
        try:
            while True:
                fake.accept()[0].close()
                connections += 1
        except socket.timeout:
            pass
        process.kill()
        process.wait()
        fake.close()
        os.unlink(fake_path)
        print("%s-served=%s" % (how, "yes" if port else "no"))
        print("%s-fake-connections=%d" % (how, connections))


if __name__ == "__main__":
    {"relay": relay, "preconnected": preconnected, "trace": trace, "loader": loader,
     "exporter-socket": exporter_socket}[sys.argv[1]]()
