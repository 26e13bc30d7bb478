"""FTP floods of connections that never log in: a person who pauses before USER and before PASS
still logs in, with ftplib over plain FTP and over explicit TLS, while connections that send USER
at once keep coming at a given rate from a fixed set of loopback addresses or from a fresh
address each time. Every flood is bounded in count and time, targets the server on loopback only
and is closed at the end of its case. TLS handshakes that stall hold up nobody either."""

import ftplib
import os
import socket
import threading
import time

from corvane_e2e import wait_until
from corvane_ftp import (CLIENT_TIMEOUT, FtpTestCase, GREETING_START, PASSWORD, USER,
                         RawControl, tls_context)

# The longest a flood runs; every case ends it much sooner.
FLOOD_SECONDS = 60


def flood_address(index, fresh, addresses):
    """The loopback source address of the flood's connection number index."""
    if not fresh:
        return "127.0.0.%d" % (10 + index % addresses)
    return "127.%d.%d.%d" % (1 + index // 62500 % 250, index // 250 % 250, 1 + index % 250)


class Flood:
    """rate connections a second to port, each sending USER at once and then nothing, held open
    until stop(): from `addresses` fixed loopback addresses in turn, or from a fresh one each
    time. At most rate * FLOOD_SECONDS connections."""

    def __init__(self, port, rate, fresh, addresses=40):
        self.port = port
        self.rate = rate
        self.fresh = fresh
        self.addresses = addresses
        self.opened = 0
        self.sockets = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        start = time.monotonic()
        for index in range(self.rate * FLOOD_SECONDS):
            if self.stopping.is_set():
                return
            try:
                sock = socket.create_connection(
                    ("127.0.0.1", self.port), timeout=5,
                    source_address=(flood_address(index, self.fresh, self.addresses), 0))
                sock.sendall(b"USER intruder\r\n")
                self.sockets.append(sock)
            except OSError:
                pass  # refused or closed by the server: the flood goes on
            self.opened += 1
            # Paced at rate connections a second.
            self.stopping.wait(max(0.0, start + (index + 1) / self.rate - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        assert not self.thread.is_alive()
        for sock in self.sockets:
            sock.close()


class FloodTestCase(FtpTestCase):

    def flood(self, rate, fresh):
        flood = Flood(self.ftp_port, rate, fresh).start()
        self.addCleanup(flood.stop)
        return flood

    def client(self, tls):
        client = ftplib.FTP_TLS(context=tls_context()) if tls else ftplib.FTP()
        client.connect("127.0.0.1", self.ftp_port, timeout=CLIENT_TIMEOUT)
        self.addCleanup(client.close)
        if tls:
            client.auth()
        return client

    def log_in_slowly(self, client, before_user, before_pass, tls):
        """A person's login: the pauses are the case itself (reading the greeting, typing the
        password), not a wait for the server."""
        time.sleep(before_user)
        self.assertEqual(client.sendcmd("USER " + USER), "331 User %s OK. Password required" % USER)
        time.sleep(before_pass)
        self.assertEqual(client.sendcmd("PASS " + PASSWORD), "230 OK. Current directory is /")
        if tls:
            client.prot_p()
        with open(os.path.join(self.home, "report.txt"), "w") as f:
            f.write("figures")
        self.assertIn("report.txt", [name for name, _ in client.mlsd()])
        client.quit()


class PausingUserTest(FloodTestCase):
    """Connections that wait for their login hold no session worker, so however many of them a
    flood opens, a user who takes his time gets in."""

    # (pause before USER, pause before PASS, flood rate a second, fresh addresses, TLS)
    CASES = [
        (0, 0, 40, False, False),
        (2, 0, 40, False, True),
        (0, 3, 5, True, False),
        (2, 3, 5, True, True),
        (2, 3, 40, True, False),
    ]

    def test_a_user_who_pauses_logs_in_during_a_flood(self):
        for before_user, before_pass, rate, fresh, tls in self.CASES:
            with self.subTest(before_user=before_user, before_pass=before_pass, rate=rate,
                              fresh=fresh, tls=tls):
                flood = self.flood(rate, fresh)
                # The user arrives once the flood has run a while.
                wait_until(lambda: flood.opened >= rate * 2, 30, "the flood did not start")
                self.log_in_slowly(self.client(tls), before_user, before_pass, tls)
                self.assertTrue(flood.thread.is_alive(), "the flood ended before the login")
                flood.stop()


class FullBoundTest(FloodTestCase):
    """A flood that fills the bound of sessions before their login never displaces a session
    younger than a person's pause: the user who is already there logs in, newcomers are refused
    while the bound is full."""

    BOUND = 30

    def configure(self):
        super().configure(parallelLogins=self.BOUND)

    def test_a_flood_that_fills_the_bound_does_not_push_out_a_waiting_user(self):
        user = self.client(tls=True)
        flood = self.flood(40, fresh=True)
        wait_until(lambda: flood.opened >= 2 * self.BOUND, 30, "the flood did not start")
        late = socket.create_connection(("127.0.0.1", self.ftp_port), timeout=CLIENT_TIMEOUT,
                                        source_address=("127.0.0.99", 0))
        self.addCleanup(late.close)
        self.assertEqual(late.recv(100), b"421 Too many connections\r\n")
        self.log_in_slowly(user, 0, 3, tls=True)
        self.assertTrue(flood.thread.is_alive(), "the flood ended before the login")
        flood.stop()
        # Once the flood's connections are gone, newcomers are greeted again.

        def greeted():
            with socket.create_connection(("127.0.0.1", self.ftp_port),
                                          timeout=CLIENT_TIMEOUT) as sock:
                return sock.recv(100).startswith(GREETING_START)
        wait_until(greeted, 30, "no greeting after the flood")


class StalledHandshakeTest(FloodTestCase):
    """TLS handshakes run on the reception without waiting: clients that switch to TLS and then
    send half a handshake, or none, hold up nobody else's login."""

    def test_handshakes_that_stall_hold_up_nobody(self):
        stalled = []
        for number in range(20):
            control = RawControl(self.ftp_port)
            self.addCleanup(control.close)
            self.assertTrue(control.reply().startswith(GREETING_START))
            self.assertEqual(control.command("AUTH TLS"), b"234 AUTH TLS OK.\r\n")
            if number % 2:
                # The first bytes of a ClientHello record, and no more.
                control.sock.sendall(b"\x16\x03\x01\x02\x00\x01")
            stalled.append(control)
        for tls in (True, False):
            with self.subTest(tls=tls):
                self.log_in_slowly(self.client(tls), 0, 0, tls)


if __name__ == "__main__":
    import unittest
    unittest.main()
