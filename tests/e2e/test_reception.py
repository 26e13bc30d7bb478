"""corvane_cmd keeps serving while many connections wait: idle connections, slowloris headers,
slow readers and a TLS handshake sent a byte a second hold no worker a normal client needs;
5,000 keep-alive connections are served at once; and the connection limits of cfg/speed.txt
answer as documented."""

import os
import resource
import socket
import ssl
import stat
import threading
import time
import unittest

from corvane_e2e import NormalClientProbe, client_context, wait_until
from test_load_and_faults import (CLIENT_TIMEOUT_S, LARGE, SMALL, Client, FaultTestCase,
                                  client_hello, closed_by_peer, join_all)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class ReceptionTestCase(FaultTestCase):
    def open_idle(self, count, tls=False):
        """count connections that send nothing."""
        sockets = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", self.port(tls)), timeout=CLIENT_TIMEOUT_S)
            sockets.append(sock)
        self.addCleanup(lambda: [s.close() for s in sockets])
        return sockets

    def slow_reader(self, path, receive_buffer=4096, segment_size=None):
        """A connection that asks for path and reads nothing yet. segment_size: the largest
        segment it takes (TCP_MAXSEG), as a client across the internet announces 1460 bytes;
        None: loopback's 64 KiB, with which the system gives the server's side megabytes of send
        buffer at once."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if segment_size is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment_size)
        sock.settimeout(CLIENT_TIMEOUT_S)
        sock.connect(("127.0.0.1", self.port(False)))
        self.addCleanup(sock.close)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
        return sock

    def read_at_50_kib_a_second(self, reader, seconds=18):
        """Reads reader at 50 KiB a second for at most seconds: whether the server closed it, and
        the bytes received."""
        began = time.monotonic()
        received = 0
        while time.monotonic() - began < seconds:
            try:
                data = reader.recv(5 * 1024)
            except (ConnectionResetError, socket.timeout):
                return True, received
            if not data:
                return True, received
            received += len(data)
            time.sleep(0.1)
        return False, received

    def ask_twice_on_each(self, clients, seconds):
        """Every client asks for the small file twice, ten threads at once, all within seconds;
        the failures (checked to be none) and the server alive."""
        failures = []

        def run(part):
            for _ in range(2):
                for client in part:
                    try:
                        reply = client.get("/small.bin")
                        if (reply.status, bytes(reply.body)) != (200, SMALL):
                            failures.append(reply.status)
                    except Exception as e:  # noqa: BLE001 - every failure is reported
                        failures.append(repr(e))

        threads = [threading.Thread(target=run, args=(clients[i::10],)) for i in range(10)]
        for thread in threads:
            thread.start()
        self.assertTrue(join_all(threads, seconds), "clients still waiting")
        self.assertEqual(failures[:5], [])
        self.assert_alive()

    def normal_get(self, tls=False):
        """Seconds a new client takes for the small file (checked complete)."""
        began = time.monotonic()
        client = Client(self.port(tls), tls, timeout=CLIENT_TIMEOUT_S)
        try:
            reply = client.get("/small.bin", keep_alive=False)
        finally:
            client.close()
        self.assertEqual((reply.status, bytes(reply.body)), (200, SMALL))
        return time.monotonic() - began


class WaitingClients(ReceptionTestCase):
    def test_idle_slowloris_and_slow_readers_leave_normal_clients_served(self):
        raise_descriptor_limit(4096)
        self.serve(threads=48, receive_timeout=40000, keep_alive_timeout=40000,
                   max_connections_per_address=0)
        normal = NormalClientProbe(self.normal_get)
        idle = self.open_idle(1000)
        slowloris = self.open_idle(200)
        for sock in slowloris:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
        readers = [self.slow_reader("/large.bin") for _ in range(32)]
        stop = threading.Event()

        def drip():
            # Every slowloris connection sends one more header byte a second.
            while not stop.wait(1):
                for sock in slowloris:
                    try:
                        sock.send(b"X")
                    except OSError:
                        pass

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            normal.every_second(self, 10)
        finally:
            stop.set()
            dripper.join(5)
        self.assert_alive()
        # The waiting connections are still open: none was dropped to make room.
        for sock in idle[:10] + readers[:3]:
            sock.settimeout(0)
            try:
                self.assertNotEqual(sock.recv(1, socket.MSG_PEEK), b"")
            except BlockingIOError:
                pass

    def test_five_thousand_keep_alive_connections_are_all_answered(self):
        raise_descriptor_limit(12000)
        # Opening 5,000 connections takes a while on a busy machine: the first ones must not
        # time out (408) while the last are still being opened.
        self.serve(max_connections_per_address=0, keep_alive_max_requests=100,
                   receive_timeout=180000, keep_alive_timeout=180000)
        clients = []
        for _ in range(5000):
            clients.append(Client(self.port(False), timeout=CLIENT_TIMEOUT_S))
        self.addCleanup(lambda: [c.close() for c in clients])
        self.ask_twice_on_each(clients, 200)

    def test_a_handshake_sent_a_byte_a_second_delays_nobody(self):
        self.serve(tls=True, receive_timeout=30000)
        normal = NormalClientProbe(lambda: self.normal_get(tls=True))
        hello = client_hello()
        slow = self.raw(tls=True)
        began = time.monotonic()
        for i in range(6):
            slow.sendall(hello[i:i + 1])
            normal.check(self, "after byte %d" % i)
            time.sleep(max(0, (i + 1) - (time.monotonic() - began)))
        self.assert_alive()


class Limits(ReceptionTestCase):
    def test_connections_of_one_address_without_a_request_are_limited(self):
        # The limit applies while more than half of max_connections are open: two workers and
        # five connections of one address are more than six. One event loop takes the
        # connections in the order they come, so the sixth is the one over the limit.
        self.serve(max_connections_per_address=5, threads=2, max_connections=12, event_loops=1)
        self.open_idle(4)
        client = self.connect()
        extra = self.raw()
        self.assertTrue(closed_by_peer(extra, 5), "a sixth waiting connection was kept")
        # A connection that sent its request no longer counts: a new one is served.
        self.assertEqual(client.get("/small.bin").status, 200)
        self.normal_get()

    def test_open_connections_are_limited(self):
        # Workers count as open connections: two threads leave room for three waiting ones. One
        # event loop takes the connections in the order they come.
        self.serve(threads=2, max_connections=5, max_connections_per_address=0, event_loops=1)
        self.open_idle(3)
        self.assertTrue(closed_by_peer(self.raw(), 5), "a connection over the limit was kept")

    def test_a_full_queue_answers_503(self):
        # Workers answer only what can block, such as CGI programs: this one holds the only
        # worker until the test lets it go.
        flag = self.folder.path("release")
        started = self.folder.path("started")
        self.folder.write("cfg/cgi.txt", ".sh;$\n")
        self.folder.write("htdocs/hold.sh", "#!/bin/sh\ntouch %s\n"
                          "while [ ! -e %s ]; do sleep 0.05; done\n"
                          "printf 'Content-Type: text/plain\\r\\nContent-Length: 8\\r\\n\\r\\n"
                          "released'\n"
                          % (started, flag))
        script = self.folder.path("htdocs/hold.sh")
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        self.serve(threads=1, max_queued_requests=1, receive_timeout=20000)
        holder = self.connect()
        holder.send(b"GET /hold.sh HTTP/1.1\r\nHost: localhost\r\n\r\n")
        wait_until(lambda: os.path.exists(started), CLIENT_TIMEOUT_S, "the holder never ran")
        # Of two more requests for it one waits in the queue and the other is refused at once.
        statuses = []
        refused = threading.Event()

        def ask():
            reply = self.connect().get("/hold.sh")
            statuses.append(reply.status)
            if reply.status == 503:
                self.assertEqual(reply.header("Retry-After"), "1")
                refused.set()
            else:
                self.assertEqual(bytes(reply.body), b"released")

        askers = [threading.Thread(target=ask) for _ in range(2)]
        for asker in askers:
            asker.start()
        self.assertTrue(refused.wait(CLIENT_TIMEOUT_S), "nobody was refused")
        # Static files need no worker: they are served while the pool is busy.
        self.normal_get()
        with open(flag, "w"):
            pass
        self.assertEqual(bytes(holder.reply().body), b"released")
        self.assertTrue(join_all(askers, CLIENT_TIMEOUT_S))
        self.assertEqual(sorted(statuses), [200, 503])

    def test_a_client_reading_below_the_minimum_rate_is_closed(self):
        self.serve(receive_timeout=2000, min_send_rate=500 * 1024)
        # A client across the internet: while it reads slowly, the server's send buffer stays
        # small, so most of the file waits in the server.
        reader = self.slow_reader("/large.bin", segment_size=1460)
        # 50 KiB a second: the 1 MiB answer would take 20 seconds; the server gives up after
        # one receive time-out, and what it had sent drains in a few seconds.
        closed, received = self.read_at_50_kib_a_second(reader)
        self.assertTrue(closed, "a reader at 50 KiB/s was kept")
        self.assertLess(received, len(LARGE) // 2)
        self.normal_get()


if __name__ == "__main__":
    unittest.main()
