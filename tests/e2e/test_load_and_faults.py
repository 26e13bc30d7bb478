"""corvane_cmd under load and against clients that misbehave: 20,000 keep-alive requests over 64
connections with byte-checked answers and a steady resident memory; slow clients that hold every
worker; clients that vanish in the middle of a request, a body or a download (plain and TLS); and
TLS clients that send garbage or stop in the middle of the handshake. Each misbehaving client may
cost at most the receive time-out, and the server must answer a normal client afterwards."""

import os
import socket
import ssl
import threading
import time
import unittest

from corvane_e2e import ProgramTestCase, RawConnection, client_context, set_keys

KIB = 1024
MIB = 1024 * KIB
SMALL = bytes((i * 7 + 3) % 251 for i in range(KIB))
LARGE = bytes(range(256)) * (MIB // 256)
HUGE_SIZE = 100 * MIB            # a sparse file of zeros
TIMEOUT_S = 3                    # receive_timeout of the tests that check it
GRACE_S = 1                      # the bound every check of it allows beyond the time-out
CLIENT_TIMEOUT_S = 30            # a client never waits longer for anything (a hung server)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def join_all(threads, seconds):
    """Joins every thread, all within one deadline; True when none is left running."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0, deadline - time.monotonic()))
    return not any(thread.is_alive() for thread in threads)


def client_hello():
    """The first flight of a real TLS client: its ClientHello record(s)."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert len(hello) > 100 and hello[0] == 0x16, hello[:8]
    return hello


def closed_by_peer(sock, limit_s):
    """Reads (and drops) what the peer sends until it closes the connection; True when that
    happened within limit_s seconds."""
    deadline = time.monotonic() + limit_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if sock.recv(65536) == b"":
                return True
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return True
        except socket.timeout:
            return False


class Client(RawConnection):
    """One keep-alive connection whose answers carry their bodies as bytes."""

    def __init__(self, port, tls=False, timeout=CLIENT_TIMEOUT_S):
        super().__init__(port, tls, timeout, text=False)

    def get(self, path, keep_alive=True):
        self.send(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: %s\r\n\r\n"
                   % (path, "keep-alive" if keep_alive else "close")).encode())
        return self.reply()


class FaultTestCase(ProgramTestCase):
    """A running server with a small file, a 1 MiB file and a 100 MiB sparse file."""

    def setUp(self):
        super().setUp()
        with open(self.folder.path("htdocs/small.bin"), "wb") as f:
            f.write(SMALL)
        with open(self.folder.path("htdocs/large.bin"), "wb") as f:
            f.write(LARGE)
        with open(self.folder.path("htdocs/huge.bin"), "wb") as f:
            f.truncate(HUGE_SIZE)

    def serve(self, tls=False, asan_options="", **speed):
        speed.setdefault("receive_timeout", TIMEOUT_S * 1000)
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        before = os.environ.get("ASAN_OPTIONS")
        if asan_options:
            os.environ["ASAN_OPTIONS"] = ":".join(filter(None, (before, asan_options)))
        try:
            self.process = self.folder.start()
        finally:
            if before is None:
                os.environ.pop("ASAN_OPTIONS", None)
            else:
                os.environ["ASAN_OPTIONS"] = before
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        if tls:
            # The first start creates the server's key pair: the first handshake waits for it.
            self.assert_served(tls=True, limit_s=CLIENT_TIMEOUT_S)

    def port(self, tls):
        return self.folder.https_port if tls else self.folder.http_port

    def connect(self, tls=False, timeout=CLIENT_TIMEOUT_S):
        client = Client(self.port(tls), tls, timeout)
        self.addCleanup(client.close)
        return client

    def raw(self, tls=False):
        """A plain TCP connection to the HTTP (tls False) or HTTPS port."""
        sock = socket.create_connection(("127.0.0.1", self.port(tls)), timeout=CLIENT_TIMEOUT_S)
        self.addCleanup(sock.close)
        return sock

    def assert_alive(self):
        self.assertIsNone(self.process.poll(), "the server ended:\n" + self.folder.status_log())

    def assert_served(self, tls=False, limit_s=TIMEOUT_S + GRACE_S, what=""):
        """A new client gets the small file, complete, within limit_s seconds."""
        began = time.monotonic()
        client = self.connect(tls, timeout=limit_s)
        reply = client.get("/small.bin", keep_alive=False)
        took = time.monotonic() - began
        client.close()
        self.assertEqual((reply.status, bytes(reply.body)), (200, SMALL), what)
        self.assertLessEqual(took, limit_s, what)
        self.assert_alive()


class Load(FaultTestCase):
    CONNECTIONS = 64
    FIRST = 1000

    def run_load(self, path, expected, total):
        """total keep-alive requests of path over CONNECTIONS connections; returns the resident
        memory (KiB) after the first FIRST requests and after all of them."""
        # Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB before it is
        # used again, which would grow the resident memory by design: the quarantine is off for
        # this run (other sanitizer checks stay on; without the sanitizer the option is unused).
        self.serve(threads=self.CONNECTIONS, keep_alive_max_requests=total,
                   keep_alive_timeout=CLIENT_TIMEOUT_S * 1000, content_encoding="off",
                   asan_options="quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
        pid = self.process.pid

        def shares(count):
            return [count // self.CONNECTIONS + (1 if i < count % self.CONNECTIONS else 0)
                    for i in range(self.CONNECTIONS)]

        first = shares(self.FIRST)
        rest = shares(total - self.FIRST)
        after_first = threading.Barrier(self.CONNECTIONS + 1, timeout=CLIENT_TIMEOUT_S * 4)
        errors = []
        answered = [0] * self.CONNECTIONS

        def worker(index):
            client = None
            try:
                client = Client(self.folder.http_port)
                for phase, count in enumerate((first[index], rest[index])):
                    if phase == 1:
                        after_first.wait()
                    for _ in range(count):
                        reply = client.get(path)
                        if reply.status != 200 or reply.body != expected:
                            raise AssertionError("status %d, %d bytes%s" % (
                                reply.status, len(reply.body),
                                "" if len(reply.body) != len(expected) else ", other bytes"))
                        if reply.headers.get("connection") != "keep-alive":
                            raise AssertionError("connection not kept: %r" % reply.headers)
                        answered[index] += 1
            except Exception as e:  # noqa: BLE001 - every failure of a client is reported
                errors.append("connection %d after %d answers: %r" % (index, answered[index], e))
                after_first.abort()
            finally:
                if client is not None:
                    client.close()

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(self.CONNECTIONS)]
        for thread in threads:
            thread.start()
        baseline = None
        try:
            after_first.wait()
            baseline = resident_kib(pid)
        except threading.BrokenBarrierError:
            pass
        self.assertTrue(join_all(threads, CLIENT_TIMEOUT_S * 8), "clients still running")
        self.assertEqual(errors, [])
        self.assertEqual(sum(answered), total)
        final = resident_kib(pid)
        self.assert_alive()
        return baseline, final

    def check_load(self, path, expected, total):
        baseline, final = self.run_load(path, expected, total)
        self.assertLessEqual(final, baseline * 1.10,
                             "resident memory grew from %d KiB after %d requests to %d KiB after %d"
                             % (baseline, self.FIRST, final, total))

    def test_small_file_20000_keep_alive_requests(self):
        self.check_load("/small.bin", SMALL, 20000)

    def test_large_file_20000_keep_alive_requests(self):
        self.check_load("/large.bin", LARGE, 20000)


class RequestsSentTogether(FaultTestCase):
    """Requests that reach the server together, over TLS as in the clear: every one is answered
    in turn, also when they arrive in one write, each in its own TLS record, cut across records,
    or behind a body the answer leaves unread."""

    GET = b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"
    WITH_BODY = (b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
                 b"Content-Length: 20000\r\n\r\n" + b"b" * 20000)

    def test_every_request_of_a_burst_is_answered(self):
        self.serve(tls=True)
        stream = self.GET * 10 + self.WITH_BODY + self.GET * 9
        bursts = {
            "one write": [stream],
            "a record each": [self.GET] * 20,
            "cut across records": [stream[i:i + 37] for i in range(0, len(stream), 37)],
        }
        for tls in (True, False):
            for name, writes in bursts.items():
                with self.subTest(tls=tls, burst=name):
                    client = self.connect(tls)
                    for piece in writes:
                        client.send(piece)
                    for i in range(20):
                        reply = client.reply()
                        self.assertEqual((reply.status, bytes(reply.body)), (200, SMALL),
                                         "answer %d" % i)
                    client.close()
        self.assert_alive()


class SlowClients(FaultTestCase):
    WORKERS = 4
    REQUEST = b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"s" * 60 + b"\r\n\r\n"

    def slow_client(self, tls, count, started, outcomes, index):
        """Sends the first count bytes of REQUEST one a second, then nothing; outcomes[index]
        becomes (seconds from the first byte until the server closed, what it sent)."""
        sock = socket.create_connection(("127.0.0.1", self.port(tls)), timeout=CLIENT_TIMEOUT_S)
        if tls:
            sock = client_context().wrap_socket(sock)
        with sock:
            answer = b""
            began = time.monotonic()
            try:
                sock.sendall(self.REQUEST[:1])
                started.wait()
                sent = 1
                while time.monotonic() - began < CLIENT_TIMEOUT_S:
                    sock.settimeout(1)
                    try:
                        chunk = sock.recv(4096)
                    except socket.timeout:
                        if sent < count:
                            sock.sendall(self.REQUEST[sent:sent + 1])
                            sent += 1
                        continue
                    if not chunk:
                        break
                    answer += chunk
            except threading.BrokenBarrierError:
                return
            except OSError:  # reset: closed as well
                pass
            outcomes[index] = (time.monotonic() - began, answer)

    def test_slow_headers_hold_every_worker_for_the_time_out_at_most(self):
        self.serve(tls=True, threads=self.WORKERS)
        # Plain and TLS; one of each keeps sending a byte a second, the other stops after three.
        clients = ((False, len(self.REQUEST)), (False, 3), (True, len(self.REQUEST)), (True, 3))
        outcomes = [None] * len(clients)
        started = threading.Barrier(len(clients) + 1, timeout=CLIENT_TIMEOUT_S)
        threads = [threading.Thread(target=self.slow_client, args=(tls, count, started, outcomes, i))
                   for i, (tls, count) in enumerate(clients)]
        for thread in threads:
            thread.start()
        started.wait()
        time.sleep(0.5)  # every worker now reads one of the slow headers
        self.assert_served(what="a normal client while every worker holds a slow one")
        self.assertTrue(join_all(threads, CLIENT_TIMEOUT_S + 5), "slow clients still running")
        for client, outcome in zip(clients, outcomes):
            self.assertIsNotNone(outcome, client)
            took, answer = outcome
            self.assertLessEqual(took, TIMEOUT_S + GRACE_S, client)
            if answer:
                self.assertRegex(answer, rb"^HTTP/1\.1 408 ", client)
        self.assert_alive()


class VanishingClients(FaultTestCase):
    def test_clients_that_close_mid_request_mid_body_and_mid_download(self):
        # One worker: every case must give it back before the next client can be served.
        self.serve(tls=True, threads=1)
        cases = (
            ("mid-request", b"GET /large.bin HTTP/1.1\r\nHost: loc", 0),
            # The answer comes first; then the worker reads the body to reach the next request.
            ("mid-body", b"POST /small.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive"
                         b"\r\nContent-Length: 500000\r\n\r\n" + b"b" * 30000, 0),
            ("mid-download 1 MiB", b"GET /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n", 64 * KIB),
            ("mid-download 100 MiB", b"GET /huge.bin HTTP/1.1\r\nHost: localhost\r\n\r\n",
             4 * MIB),
        )
        for tls in (False, True):
            for name, request, read_first in cases:
                for reset in (False, True):
                    what = "%s, %s, %s" % (name, "TLS" if tls else "plain",
                                           "reset" if reset else "closed")
                    client = self.connect(tls)
                    client.send(request)
                    got = 0
                    while got < read_first:
                        chunk = client.sock.recv(min(65536, read_first - got))
                        self.assertNotEqual(chunk, b"", what)
                        got += len(chunk)
                    if reset:
                        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    client.close()
                    self.assert_served(tls, what=what)

    def test_a_client_that_stops_reading_mid_download_holds_no_worker(self):
        # The client's connection stays open but nothing reads it any more (its machine went
        # away): once the buffers are full the server's writes block. They time out like reads,
        # and the one worker serves the next client. A write that still sends a little restarts
        # the wait, so the time this takes is bounded only by the client's own patience.
        self.serve(tls=True, threads=1)
        for tls in (False, True):
            client = self.connect(tls)
            client.send(b"GET /huge.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(client.sock.recv(4096).startswith(b"HTTP/1.1 200 "))
            self.assert_served(tls, limit_s=CLIENT_TIMEOUT_S, what="TLS" if tls else "plain")
            client.close()


class BadHandshakes(FaultTestCase):
    WORKERS = 2

    def test_garbage_and_stalled_handshakes_cost_at_most_the_time_out(self):
        self.serve(tls=True, threads=self.WORKERS)
        hello = client_hello()
        cases = (
            ("plain HTTP", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            ("garbage", bytes((i * 37 + 11) % 256 for i in range(600))),
            ("record header, then nothing", b"\x16\x03\x01\x40\x00"),
            ("half a ClientHello, then nothing", hello[:len(hello) // 2]),
        )
        for name, data in cases:
            # As many bad connections as there are workers.
            bad = [self.raw(tls=True) for _ in range(self.WORKERS)]
            began = time.monotonic()
            for sock in bad:
                sock.sendall(data)
            time.sleep(0.2)
            self.assert_served(tls=True, what=name)
            for index, sock in enumerate(bad):
                left = TIMEOUT_S + GRACE_S - (time.monotonic() - began)
                self.assertTrue(closed_by_peer(sock, left), "%s %d not closed" % (name, index))
                sock.close()

    def test_a_client_hello_sent_one_byte_a_second_is_dropped_at_the_time_out(self):
        self.serve(tls=True, threads=1)
        hello = client_hello()
        sock = self.raw(tls=True)
        began = time.monotonic()
        closed = False
        for byte in hello[:TIMEOUT_S + GRACE_S + 3]:
            try:
                sock.sendall(bytes([byte]))
            except (ConnectionResetError, BrokenPipeError):
                closed = True
                break
            if closed_by_peer(sock, 1):
                closed = True
                break
        took = time.monotonic() - began
        self.assertTrue(closed, "still open after %.1f s" % took)
        self.assertLessEqual(took, TIMEOUT_S + GRACE_S)
        self.assert_served(tls=True)


if __name__ == "__main__":
    unittest.main()
