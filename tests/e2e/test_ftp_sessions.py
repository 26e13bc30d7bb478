"""FTP sessions at their limits: anonymous sessions that may only read, paths that try to leave
the home folder, broken uploads, a 1 GiB download with a restart offset, many parallel sessions,
more sessions than workers, and a user file that cannot be read."""

import ftplib
import hashlib
import io
import os
import socket
import struct
import threading
import time
import unittest

from corvane_e2e import wait_until
from corvane_ftp import (FtpTestCase, GREETING_START, PASSWORD, USER, RawControl, stream_hash)


def passive_port(reply):
    high, low = (int(n) for n in reply.split("(")[1].rstrip(").\r\n").split(",")[-2:])
    return high * 256 + low


class AnonymousTest(FtpTestCase):
    anonymous = True

    def test_anonymous_sessions_read_but_never_write(self):
        with open(os.path.join(self.docs, "page.html"), "w") as f:
            f.write("<p>public</p>")
        client = self.ftp(login=False)
        self.assertEqual(client.login("anonymous", "guest@"),
                         "230 OK. Current directory is /")
        got = bytearray()
        client.retrbinary("RETR page.html", got.extend)
        self.assertEqual(bytes(got), b"<p>public</p>")
        self.assertIn("page.html", [name for name, _ in client.mlsd()])
        refused = [
            lambda: client.storbinary("STOR shell.php", io.BytesIO(b"<?php system($_GET[1]);")),
            lambda: client.storbinary("APPE page.html", io.BytesIO(b"x")),
            lambda: client.delete("page.html"),
            lambda: client.mkd("new"),
            lambda: client.rmd("cvadmin"),
            lambda: client.sendcmd("RNFR page.html"),
            lambda: client.sendcmd("RNTO other.html"),
        ]
        for attempt in refused:
            with self.assertRaisesRegex(ftplib.error_perm, r"^550 Permission denied\.$"):
                attempt()
        self.assertEqual(sorted(os.listdir(self.docs)), ["index.html", "page.html"])
        with open(os.path.join(self.docs, "page.html")) as f:
            self.assertEqual(f.read(), "<p>public</p>")
        # A known user still needs the right password, anonymous sessions or not, and any other
        # name than the anonymous ones answers the same: the replies tell no user names.
        for name in (USER, "nobody"):
            with self.subTest(name=name):
                other = self.ftp(login=False)
                with self.assertRaisesRegex(ftplib.error_perm, "^530 Login authentication failed$"):
                    other.login(name, "wrong")
        self.assertEqual(self.ftp(login=False).login("ftp", ""), "230 OK. Current directory is /")


class PathTest(FtpTestCase):

    def test_paths_stay_in_the_home_folder(self):
        outside = self.folder.path("cfg")
        os.makedirs(os.path.join(self.home, "sub"))
        with open(os.path.join(self.home, "sub", "in.txt"), "w") as f:
            f.write("inside")
        os.symlink(outside, os.path.join(self.home, "cfglink"))
        os.symlink("/nonexistent-target-of-a-dangling-link", os.path.join(self.home, "dangling"))
        os.symlink(os.path.join(self.home, "sub"), os.path.join(self.home, "sublink"))
        client = self.ftp()
        # ".." climbs at most to the home folder.
        for path in ("../../..", "/../..", "sub/../../..", "..\\..\\.."):
            with self.subTest(path=path):
                client.cwd(path)
                self.assertEqual(sorted(name for name, _ in client.mlsd()
                                        if name not in (".", "..")),
                                 ["cfglink", "dangling", "sub", "sublink"])
                client.cwd("/")
        # Climbing out through a name, a symbolic link or a NUL byte reaches nothing outside.
        for name in ("../cfg/ftpuser.txt", "/../../cfg/ftpuser.txt", "cfglink/ftpuser.txt",
                     "sub/../../cfg/ftp.txt"):
            with self.subTest(name=name):
                with self.assertRaises(ftplib.error_perm):
                    client.retrbinary("RETR " + name, lambda _: None)
                with self.assertRaises(ftplib.error_perm):
                    client.size(name)
        with self.assertRaisesRegex(ftplib.error_perm, r"^550 Can't change directory"):
            client.cwd("cfglink")
        with self.assertRaisesRegex(ftplib.error_perm, r"^550 Permission denied\.$"):
            client.storbinary("STOR cfglink/evil.txt", io.BytesIO(b"x"))
        with self.assertRaisesRegex(ftplib.error_perm, r"^550 Permission denied\.$"):
            client.storbinary("STOR dangling", io.BytesIO(b"x"))
        with self.assertRaisesRegex(ftplib.error_perm, r"^550 Permission denied\.$"):
            client.retrlines("LIST cfglink", lambda _: None)
        self.assertFalse(os.path.exists(os.path.join(outside, "evil.txt")))
        self.assertFalse(os.path.exists("/nonexistent-target-of-a-dangling-link"))
        # Links that stay inside work like the folder they name.
        got = bytearray()
        client.retrbinary("RETR sublink/in.txt", got.extend)
        self.assertEqual(bytes(got), b"inside")
        control = self.raw()
        control.reply()
        control.command("USER " + USER)
        control.command("PASS " + PASSWORD)
        for line, expected in ((b"SIZE sub/in\x00.txt",
                                b"501 Syntax error in parameters or arguments\r\n"),
                               (b"SIZE \xff\xfe", b"550 Invalid UTF8 characters\r\n"),
                               (b"MKD bad\x01name", b"550 Invalid UTF8 characters\r\n"),
                               (b"RMD /", b"550 Could not remove directroy /\r\n")):
            with self.subTest(line=line):
                control.sock.sendall(line + b"\r\n")
                self.assertEqual(control.reply(), expected)
        self.assertTrue(os.path.isdir(self.home))
        # An over-long line ends the session with its reason.
        control.sock.sendall(b"SIZE " + b"a" * 9000 + b"\r\n")
        self.assertEqual(control.reply(), b"501 Line too long (more than 8192 bytes).\r\n")
        self.assertTrue(control.closed_by_server())


class TransferTest(FtpTestCase):

    def pasv_data(self, client):
        return socket.create_connection(("127.0.0.1", passive_port(client.sendcmd("PASV"))),
                                        timeout=30)

    def test_broken_upload_keeps_the_old_file(self):
        old = b"old content " * 1000
        with open(os.path.join(self.home, "site.php"), "wb") as f:
            f.write(old)
        client = self.ftp()
        for command in ("STOR site.php", "APPE site.php"):
            with self.subTest(command=command):
                data = self.pasv_data(client)
                client.sendcmd(command)
                data.sendall(b"new half " * 5000)
                # A reset instead of an orderly close: the upload did not end well.
                data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                data.close()
                with self.assertRaisesRegex(ftplib.error_perm, "^550 "):
                    client.voidresp()
                with open(os.path.join(self.home, "site.php"), "rb") as f:
                    kept = f.read()
                if command.startswith("STOR"):
                    self.assertEqual(kept, old)
                else:
                    # APPE keeps what arrived after the old content.
                    self.assertTrue(kept.startswith(old))
                self.assertEqual(os.listdir(self.home), ["site.php"])
        # A complete upload replaces the file and keeps its permission bits.
        os.chmod(os.path.join(self.home, "site.php"), 0o640)
        client.storbinary("STOR site.php", io.BytesIO(b"complete"))
        with open(os.path.join(self.home, "site.php"), "rb") as f:
            self.assertEqual(f.read(), b"complete")
        self.assertEqual(os.stat(os.path.join(self.home, "site.php")).st_mode & 0o777, 0o640)
        self.assertEqual(os.listdir(self.home), ["site.php"])

    def test_sparse_gigabyte_download_with_restart(self):
        size = 1 << 30
        path = os.path.join(self.home, "big.img")
        with open(path, "wb") as f:
            f.truncate(size)
            for offset in (0, 12345, size // 2, size - 16):
                f.seek(offset)
                f.write(b"mark%d" % offset)

        def local_chunks(start):
            with open(path, "rb") as f:
                f.seek(start)
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        return
                    yield chunk

        def download(client, rest):
            data = self.pasv_data(client)
            if rest:
                client.sendcmd("REST %d" % rest)
            reply = client.sendcmd("RETR big.img")
            self.assertEqual(reply, "150 Opening data connection (%d bytes)" % (size - rest))

            def chunks():
                while True:
                    chunk = data.recv(1 << 20)
                    if not chunk:
                        return
                    yield chunk
            digest = stream_hash(chunks())
            data.close()
            self.assertEqual(client.voidresp(), "226 Transfer completed")
            return digest

        client = self.ftp()
        self.assertEqual(client.size("big.img"), size)
        self.assertEqual(download(client, 0), stream_hash(local_chunks(0)))
        rest = size - 1000000 - 3
        self.assertEqual(download(client, rest), stream_hash(local_chunks(rest)))


class ParallelTest(FtpTestCase):
    workers = 24

    def configure(self):
        # All twenty connect at once from one address, before any has logged in.
        super().configure(parallelLogins=20, parallelLoginsPerIP=20)

    def test_twenty_parallel_sessions(self):
        errors = []

        def session(number):
            client = ftplib.FTP()
            try:
                client.connect("127.0.0.1", self.ftp_port, timeout=60)
                client.login(USER, PASSWORD)
                content = hashlib.sha256(b"%d" % number).digest() * (2000 + number)
                name = "s%02d.bin" % number
                client.storbinary("STOR " + name, io.BytesIO(content))
                got = bytearray()
                client.retrbinary("RETR " + name, got.extend)
                if bytes(got) != content:
                    errors.append("session %d got other bytes" % number)
                client.quit()
            except Exception as e:  # reported below with the session's number
                errors.append("session %d: %r" % (number, e))
            finally:
                client.close()

        threads = [threading.Thread(target=session, args=(n,)) for n in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(len(os.listdir(self.home)), 20)


class PoolLimitTest(FtpTestCase):
    workers = 2

    def configure(self):
        # Both sessions may wait for their login: the pool is the limit here.
        super().configure(parallelLogins=2)

    def test_more_sessions_than_workers(self):
        sessions = [self.raw() for _ in range(2)]
        for control in sessions:
            self.assertTrue(control.reply().startswith(GREETING_START))
            # Logged in, a session never gives way to a newcomer.
            control.command("USER " + USER)
            self.assertTrue(control.command("PASS " + PASSWORD).startswith(b"230 "))
        third = self.raw()
        self.assertEqual(third.line(), b"421 Too many connections\r\n")
        self.assertTrue(third.closed_by_server())
        sessions[0].command("QUIT")

        def served():
            control = RawControl(self.ftp_port)
            try:
                return control.reply().startswith(GREETING_START)
            finally:
                control.close()
        wait_until(served, 15, "no free worker after QUIT")

    def test_unreadable_user_file_ends_only_that_session(self):
        users = self.folder.path("cfg/ftpuser.txt")
        saved = users + ".saved"
        os.rename(users, saved)
        # A file that exists but whose every read fails.
        os.symlink("/proc/self/mem", users)
        for _ in range(3):
            control = self.raw()
            self.assertEqual(control.line(),
                             b"421 Service not available, closing control connection.\r\n")
            self.assertTrue(control.closed_by_server())
        os.remove(users)
        os.rename(saved, users)
        # Every worker is still in the pool. A worker goes back just after its 421 went out, so a
        # session may briefly still be refused with "421 Too many connections".
        clients = []

        def one_more_session():
            try:
                clients.append(self.ftp())
            except ftplib.error_temp:
                return False
            return len(clients) == self.workers
        wait_until(one_more_session, 15, "no session for every worker")
        self.assertEqual([c.pwd() for c in clients], ["/"] * self.workers)


def raw_from(port, source):
    """A raw control connection from the loopback address source."""
    control = RawControl.__new__(RawControl)
    control.sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                            source_address=(source, 0))
    control.pending = b""
    return control


class LoginBoundTest(FtpTestCase):
    """Six sessions: at most three of them (half) before their login. While there is room an
    address may open more than its two; once the three wait, a newcomer from an address that
    has two waiting is refused, and any other displaces the one that waits longest from the
    address with the most waiting sessions."""
    workers = 6

    def configure(self):
        super().configure(parallelLoginsPerIP=2)

    def connect_from(self, source):
        control = raw_from(self.ftp_port, source)
        self.addCleanup(control.close)
        return control

    def refused(self, control):
        return (control.line() == b"421 Too many connections\r\n"
                and control.closed_by_server())

    def test_sessions_that_never_log_in_leave_the_rest_to_the_users(self):
        users = [self.ftp(), self.ftp()]
        # While there is room, one address gets more than its two (a client's parallel
        # connections): three wait for their login, the bound of all.
        burst = [self.connect_from("127.0.0.2") for _ in range(3)]
        for control in burst:
            self.assertTrue(control.reply().startswith(GREETING_START))
        # Full: another from 127.0.0.2 is refused; one from elsewhere displaces its oldest.
        self.assertTrue(self.refused(self.connect_from("127.0.0.2")))
        other = self.connect_from("127.0.0.3")
        self.assertTrue(other.reply().startswith(GREETING_START))
        self.assertTrue(self.refused(burst[0]))
        first = burst[1:]
        # Three wait again: the next one displaces the older remaining session of 127.0.0.2,
        # which hears why and is closed; the other one stays.
        newcomer = self.connect_from("127.0.0.4")
        self.assertTrue(newcomer.reply().startswith(GREETING_START))
        self.assertTrue(self.refused(first[0]))
        self.assertEqual(first[1].command("PWD"), b'257 "/" is your current location\r\n')
        # The users' sessions keep working.
        for client in users:
            self.assertEqual(client.pwd(), "/")
        # A login frees its place for the next client.
        other.command("USER " + USER)
        self.assertTrue(other.command("PASS " + PASSWORD).startswith(b"230 "))
        late = self.connect_from("127.0.0.4")
        self.assertTrue(late.reply().startswith(GREETING_START))
        late.command("USER " + USER)
        self.assertTrue(late.command("PASS " + PASSWORD).startswith(b"230 "))
        self.assertEqual(other.command("PWD"), b'257 "/" is your current location\r\n')
        # No one gave way for it.
        for control in (first[1], newcomer):
            self.assertEqual(control.command("PWD"), b'257 "/" is your current location\r\n')


class StuckLoginTest(FtpTestCase):
    """A client that sends commands before its login and reads none of the replies holds its
    worker in a write; displaced, it cannot keep that worker from the next client."""
    workers = 2

    def test_a_session_stuck_in_a_write_gives_its_worker_up(self):
        stuck = socket.create_connection(("127.0.0.1", self.ftp_port), timeout=30)
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.setblocking(False)
        # Commands until neither side takes more: the server then waits in the write of a reply.
        last_progress = time.monotonic()
        while time.monotonic() - last_progress < 2:
            try:
                stuck.send(b"PWD\r\n" * 1000)
                last_progress = time.monotonic()
            except BlockingIOError:
                time.sleep(0.05)
        # The stuck session fills the bound of one; this user displaces it and takes the other
        # worker.
        user = self.ftp()
        self.assertEqual(user.pwd(), "/")
        # Both workers are held now: the next client gets the stuck session's worker.
        late = self.raw()
        self.assertTrue(late.reply().startswith(GREETING_START))
        late.command("USER " + USER)
        self.assertTrue(late.command("PASS " + PASSWORD).startswith(b"230 "))
        self.assertEqual(user.pwd(), "/")


class IdleFloodTestCase(FtpTestCase):
    """Connections from ATTACKERS (one per entry) that never send a command, reconnecting as soon
    as they are closed, fill the bound of sessions before their login (five of the ten workers)
    over and over; start_attackers starts them, and they all end with the test."""

    ATTACKERS = ()

    def setUp(self):
        super().setUp()
        self.stopping = threading.Event()
        self.greeted = 0
        self.displaced = 0
        self.displaced_sources = set()
        self.lock = threading.Lock()
        self.open_controls = set()

    def attack(self, source):
        """Connects from source, never logs in, and connects again once closed."""
        while not self.stopping.is_set():
            try:
                control = raw_from(self.ftp_port, source)
            except OSError:
                continue
            with self.lock:
                self.open_controls.add(control)
            try:
                if self.stopping.is_set():
                    break
                first = control.line()
                with self.lock:
                    self.greeted += first.startswith(b"220-")
                if first.startswith(b"220-"):
                    control.reply()
                    # Waits until the server closes the session (a newcomer displaced it).
                    last = control.line()
                    with self.lock:
                        if last == b"421 Too many connections\r\n":
                            self.displaced += 1
                            self.displaced_sources.add(source)
            except (OSError, EOFError):
                pass
            finally:
                with self.lock:
                    self.open_controls.discard(control)
                control.close()

    def start_attackers(self):
        """Starts the attackers and waits until they displace each other; returns a function
        that ends them all (also called at the end of the test)."""
        threads = [threading.Thread(target=self.attack, args=(source,), daemon=True)
                   for source in self.ATTACKERS]
        for thread in threads:
            thread.start()

        def stop_attackers():
            self.stopping.set()
            # The sessions that still wait are ended from this side.
            with self.lock:
                for control in self.open_controls:
                    try:
                        control.sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            for thread in threads:
                thread.join(30)
            self.assertFalse(any(thread.is_alive() for thread in threads))
        self.addCleanup(stop_attackers)
        # The bound is full and the attackers displace each other, as a user arriving later
        # finds it: every attacking address has lost a session before its login, but those
        # whose first session still holds a place in the bound (half of the workers).
        addresses = len(set(self.ATTACKERS))
        wait_until(lambda: self.displaced >= 20 and
                   len(self.displaced_sources) >= addresses - self.workers // 2, 30,
                   "the attackers never filled the bound")
        return stop_attackers

    def wait_for_more_displaced(self, before):
        """The attackers went on meanwhile."""
        wait_until(lambda: self.displaced > before, 30, "the attack stopped")


class LoginFloodTest(IdleFloodTestCase):
    """Ten connections that never log in, five from each of two addresses; users still log in at
    once."""

    ATTACKERS = ("127.0.0.2",) * 5 + ("127.0.0.3",) * 5
    LOGINS = 5

    def test_users_log_in_at_once_while_idle_connections_keep_coming(self):
        stop_attackers = self.start_attackers()
        for attempt in range(self.LOGINS):
            before = self.displaced
            client = self.ftp()
            self.assertEqual(client.pwd(), "/", "login %d" % attempt)
            client.quit()
            client.close()
            self.wait_for_more_displaced(before)
        stop_attackers()


class ManyAddressFloodTest(IdleFloodTestCase):
    """Forty connections that never send a command, one from each of forty addresses: each
    newcomer displaces a silent one, never the user who has sent USER and waits for the answer
    to PASS, so every login succeeds at the first try."""

    ATTACKERS = tuple("127.0.0.%d" % host for host in range(10, 50))
    LOGINS = 6

    def test_a_user_logs_in_and_lists_a_folder_among_idle_connections_from_many_addresses(self):
        os.makedirs(os.path.join(self.home, "reports"))
        for name in ("may.txt", "june.txt"):
            with open(os.path.join(self.home, "reports", name), "w") as file:
                file.write(name)
        stop_attackers = self.start_attackers()
        for attempt in range(self.LOGINS):
            before = self.displaced
            client = self.ftp()
            lines = []
            client.retrlines("LIST reports", lines.append)
            self.assertEqual(sorted(line.split()[-1] for line in lines),
                             [".", "..", "june.txt", "may.txt"], "login %d" % attempt)
            client.quit()
            client.close()
            self.wait_for_more_displaced(before)
        stop_attackers()


class LoginTimeoutTest(FtpTestCase):

    # Long enough for the session that logs in to do so on a busy machine, short enough for the
    # others to be seen ending.
    def configure(self):
        super().configure(loginTimeout=3)

    def test_a_session_that_does_not_log_in_in_time_is_closed(self):
        user = self.raw()
        self.assertTrue(user.reply().startswith(GREETING_START))
        user.command("USER " + USER)
        self.assertTrue(user.command("PASS " + PASSWORD).startswith(b"230 "))
        silent = self.raw()
        silent.reply()
        self.assertEqual(silent.line(), b"421 Login time-out: closing control connection.\r\n")
        self.assertTrue(silent.closed_by_server())
        # Commands without a login do not keep a session alive either.
        busy = self.raw()
        busy.reply()
        replies = []

        def timed_out():
            busy.sock.sendall(b"PWD\r\n")
            replies.append(busy.line())
            return replies[-1].startswith(b"421 ")
        wait_until(timed_out, 20, "no login time-out: %r" % replies[-3:])
        self.assertEqual(replies[-1], b"421 Login time-out: closing control connection.\r\n")
        # The session that logged in stayed, past the login time of both others.
        self.assertEqual(user.command("PWD"), b'257 "/" is your current location\r\n')


class KilledUploadTest(FtpTestCase):

    def test_a_start_removes_the_temporary_file_of_a_killed_upload(self):
        with open(os.path.join(self.home, "page.html"), "wb") as f:
            f.write(b"old page")
        # A file that only looks like a temporary one stays.
        decoy = os.path.join(self.home, ".page.html.upload-1-0")
        with open(decoy, "wb") as f:
            f.write(b"a user's file")
        client = self.ftp()
        data = socket.create_connection(("127.0.0.1", passive_port(client.sendcmd("PASV"))),
                                        timeout=30)
        self.addCleanup(data.close)
        client.sendcmd("STOR page.html")
        data.sendall(b"new half " * 10000)

        def temporaries():
            return [name for name in os.listdir(self.home)
                    if name.startswith(".page.html.upload-") and name != ".page.html.upload-1-0"]
        wait_until(lambda: temporaries() and os.path.getsize(
            os.path.join(self.home, temporaries()[0])) > 0, 20, "no temporary upload file")
        self.process.kill()
        self.process.wait(timeout=30)
        left = temporaries()
        self.assertEqual(len(left), 1)
        self.process = self.folder.start()
        self.folder.wait_for_log("Listening on [127.0.0.1]:%d " % self.ftp_port, timeout=20,
                                 count=2)
        wait_until(lambda: not temporaries(), 20, "the temporary file %s stayed" % left)
        with open(os.path.join(self.home, "page.html"), "rb") as f:
            self.assertEqual(f.read(), b"old page")
        with open(decoy, "rb") as f:
            self.assertEqual(f.read(), b"a user's file")
        self.assertEqual(self.ftp().size("page.html"), 8)


class StopTest(FtpTestCase):

    def test_stop_ends_open_sessions(self):
        idle = self.ftp()
        waiting = self.ftp(tls=True)
        waiting.sendcmd("PASV")
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(self.process, timeout=20), 0)
        self.assertIn("FTP-Server stopped: Host=127.0.0.1, Port=%d" % self.ftp_port,
                      self.folder.status_log())
        for client in (idle, waiting):
            with self.assertRaises((EOFError, OSError, ftplib.Error)):
                client.pwd()

if __name__ == "__main__":
    unittest.main()
