#!/usr/bin/env python3
"""Three sentaur hosts behind HAProxy, restarted one after another while
clients stream through it: no request may fail or get a wrong verdict.

Each host runs the staged program from its own copy of the stage, in its own
network namespace with its own address on a bridge; HAProxy runs with the
shipped configuration, only the server addresses changed. Sixteen clients
send 64 KiB clean content and the antivirus test file, half over the clamd
protocol (INSTREAM), half over HTTP (POST /scan), through HAProxy, while each
host in turn gets SIGTERM, is waited for and started again.

The whole test runs inside a private network and mount namespace of its own,
so nothing of the machine's network is touched.

Usage: fleet_test.py STAGE_DIR SOURCE_DIR
With FLEET_KEEP set, the work folder (HAProxy's log among it) is kept.
Exits 0 when it passes, 77 (skipped) where namespaces, ip or haproxy are
missing, 1 on a failure.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOSTS = 3
CLIENTS = 16
ADDRESS = "10.77.0.{}"
BALANCER = ADDRESS.format(1)
TEST_FILE = bytes.fromhex(
    "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d41"
    "4e544956495255532d544553542d46494c452124482b482a")
CLEAN = bytes(range(256)) * 256  # 64 KiB
DEADLINE = 60  # seconds for anything the test waits for


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def fail(reason):
    print("FAIL: " + reason, file=sys.stderr)
    sys.exit(1)


def run(*command):
    subprocess.run(command, check=True)


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def exchange(address, port, request, timeout=30):
    """Sends request and reads until the peer closes; None on any failure."""
    try:
        with socket.create_connection((address, port), timeout=timeout) as connection:
            connection.sendall(request)
            received = b""
            while True:
                piece = connection.recv(65536)
                if not piece:
                    return received
                received += piece
    except OSError:
        return None


def instream(content):
    body = b""
    for at in range(0, len(content), 16384):
        piece = content[at:at + 16384]
        body += struct.pack(">I", len(piece)) + piece
    return b"zINSTREAM\0" + body + struct.pack(">I", 0)


def post_scan(content):
    return (b"POST /scan HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n"
            b"Content-Length: " + str(len(content)).encode() + b"\r\n\r\n" + content)


def health(address):
    reply = exchange(address, 8080, b"GET /health HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n\r\n", 5)
    return reply is not None and reply.startswith(b"HTTP/1.1 200 ")


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = []

    def add(self, good, what):
        with self.lock:
            if good:
                self.ok += 1
            else:
                self.failed.append(what)


def client(number, stop, counts):
    clamd = number % 2 == 0
    turn = 0
    while not stop.is_set():
        infected = turn % 4 == 0
        turn += 1
        content = TEST_FILE if infected else CLEAN
        if clamd:
            reply = exchange(BALANCER, 3310, instream(content))
            expected = b"stream: Standard-Test-File FOUND\0" if infected else b"stream: OK\0"
            counts.add(reply == expected, "clamd: %r" % (reply,))
        else:
            reply = exchange(BALANCER, 8080, post_scan(content))
            expected = b'"result":"infected"' if infected else b'"result":"clean"'
            good = reply is not None and reply.startswith(b"HTTP/1.1 200 ") and expected in reply
            counts.add(good, "HTTP: %r" % (reply[:200] if reply else reply,))


class Host:
    def __init__(self, work, stage, index):
        self.index = index
        self.address = ADDRESS.format(10 + index)
        self.namespace = "fleet%d" % index
        self.base = os.path.join(work, "host%d" % index)
        self.process = None
        shutil.copytree(stage, self.base)
        with open(os.path.join(self.base, "conf", "sentaur.json"), "w") as config:
            config.write(
                '{"srv_config": {"serve_requests": true, "threads": 2,'
                ' "clam_iface": "%s", "clam_port": 3310, "iface": "%s", "port": 8080,'
                ' "agent_port": 3311, "lame_duck_ms": 3000, "tmp_path": "%s",'
                ' "log": {"global": {"path": "log", "log_to_output": false}},'
                ' "autoupdate": {"enabled": false}}, "init_config": {}}'
                % (self.address, self.address, os.path.join(self.base, "tmp")))
        run("ip", "netns", "add", self.namespace)
        run("ip", "link", "add", "veth%d" % index, "type", "veth", "peer", "name", "eth0", "netns", self.namespace)
        run("ip", "link", "set", "veth%d" % index, "master", "fleetbr", "up")
        run("ip", "-n", self.namespace, "addr", "add", self.address + "/24", "dev", "eth0")
        run("ip", "-n", self.namespace, "link", "set", "eth0", "up")
        run("ip", "-n", self.namespace, "link", "set", "lo", "up")

    def start(self):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, os.path.join(self.base, "bin", "sentaur"), "-run"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: health(self.address), "host %d to serve" % self.index)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            fail("host %d did not end after SIGTERM" % self.index)
        if status != 0:
            fail("host %d ended with status %d" % (self.index, status))


class Balancer:
    def __init__(self, work, source):
        with open(os.path.join(source, "packaging", "haproxy", "sentaur.cfg")) as shipped:
            text = shipped.read()
        # Only the addresses change; a stats socket lets the test see what
        # HAProxy thinks of each host.
        text = re.sub(r"192\.0\.2\.1(\d)", lambda m: ADDRESS.format(10 + int(m.group(1))), text)
        self.socket = os.path.join(work, "haproxy.sock")
        text = text.replace("global\n", "global\n    stats socket %s mode 600 level admin\n" % self.socket, 1)
        self.config = os.path.join(work, "haproxy.cfg")
        with open(self.config, "w") as config:
            config.write(text)
        self.log = os.path.join(work, "haproxy.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["haproxy", "-db", "-f", self.config], stdout=log,
                                            stderr=subprocess.STDOUT)

    def command(self, text):
        try:
            with socket.socket(socket.AF_UNIX) as admin:
                admin.connect(self.socket)
                admin.sendall(text.encode() + b"\n")
                received = b""
                while True:
                    piece = admin.recv(65536)
                    if not piece:
                        return received.decode()
                    received += piece
        except OSError:
            return ""

    def all_up(self):
        # "show servers state": field 6 is the operational state (2:
        # running), field 7 the administrative one (0: ready, not drained).
        states = [fields for fields in (line.split() for line in self.command("show servers state").splitlines())
                  if len(fields) > 6 and fields[0].isdigit()]
        return len(states) == 2 * HOSTS and all(fields[5] == "2" and fields[6] == "0" for fields in states)

    def stop(self):
        self.process.terminate()
        self.process.wait(DEADLINE)


def main():
    if len(sys.argv) != 3:
        fail("usage: fleet_test.py STAGE_DIR SOURCE_DIR")
    stage, source = sys.argv[1], sys.argv[2]
    if os.environ.get("FLEET_INSIDE") != "1":
        for program in ("unshare", "ip", "haproxy"):
            if shutil.which(program) is None:
                skip(program + " is not installed")
        if subprocess.run(["unshare", "-n", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            skip("network and mount namespaces cannot be made here")
        environment = dict(os.environ, FLEET_INSIDE="1")
        sys.exit(subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable] + sys.argv,
                                env=environment).returncode)

    # Inside the private namespaces: named network namespaces live in a
    # /run/netns of our own.
    os.makedirs("/run/netns", exist_ok=True)
    run("mount", "-t", "tmpfs", "fleet", "/run/netns")
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "fleetbr", "type", "bridge")
    run("ip", "addr", "add", BALANCER + "/24", "dev", "fleetbr")
    run("ip", "link", "set", "fleetbr", "up")

    work = tempfile.mkdtemp(prefix="fleet")
    hosts = []
    balancer = None
    try:
        hosts = [Host(work, stage, index) for index in range(1, HOSTS + 1)]
        for host in hosts:
            host.start()
        balancer = Balancer(work, source)
        wait_for(balancer.all_up, "HAProxy to see every host up")

        counts = Counts()
        stop = threading.Event()
        clients = [threading.Thread(target=client, args=(number, stop, counts)) for number in range(CLIENTS)]
        for thread in clients:
            thread.start()
        wait_for(lambda: counts.ok >= 100 or counts.failed, "the clients' first replies")
        for host in hosts:
            host.stop()
            host.start()
            wait_for(balancer.all_up, "HAProxy to see host %d up again" % host.index)
        stop.set()
        for thread in clients:
            thread.join()

        print("rolling restart of %d hosts: %d replies right, %d failed or wrong"
              % (HOSTS, counts.ok, len(counts.failed)))
        if counts.failed:
            with open(balancer.log) as log:
                lines = log.read().splitlines()
            print("HAProxy's last log lines:\n" + "\n".join(lines[-40:]))
            fail("%d failed or wrong replies, the first: %s" % (len(counts.failed), counts.failed[0]))
    finally:
        if balancer is not None:
            balancer.stop()
        for host in hosts:
            if host.process is not None and host.process.poll() is None:
                host.process.kill()
                host.process.wait()
        if os.environ.get("FLEET_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept " + work)


if __name__ == "__main__":
    main()
