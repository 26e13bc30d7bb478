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
    """Four sessions may wait for their login, one per address once half of them wait. When all
    four wait, a newcomer displaces the oldest session of the busiest address, but only one that
    has waited longer than a person's pause (half the login time here); a younger one is never
    pushed out and the newcomer is refused instead."""
    workers = 6

    def configure(self):
        super().configure(parallelLogins=4, parallelLoginsPerIP=1, loginTimeout=10)

    def connect_from(self, source):
        control = raw_from(self.ftp_port, source)
        self.addCleanup(control.close)
        return control

    def refused(self, control):
        return (control.line() == b"421 Too many connections\r\n"
                and control.closed_by_server())

    def test_sessions_that_never_log_in_leave_the_rest_to_the_users(self):
        users = [self.ftp(), self.ftp()]
        # Below half of the bound one address gets more than its one (a client's parallel
        # connections); from half on it is refused.
        burst = [self.connect_from("127.0.0.2") for _ in range(2)]
        for control in burst:
            self.assertTrue(control.reply().startswith(GREETING_START))
        self.assertTrue(self.refused(self.connect_from("127.0.0.2")))
        others = [self.connect_from(source) for source in ("127.0.0.3", "127.0.0.4")]
        for control in others:
            self.assertTrue(control.reply().startswith(GREETING_START))
            control.command("USER intruder")
        # Full, and every waiting session younger than the pause: a newcomer is refused.
        self.assertTrue(self.refused(self.connect_from("127.0.0.5")))
        # Past the pause, a newcomer takes the place of the busiest address's oldest session.
        newcomers = []

        def admitted():
            control = self.connect_from("127.0.0.5")
            first = control.line()
            if first == b"421 Too many connections\r\n":
                return False
            self.assertEqual(first, GREETING_START)
            newcomers.append(control)
            return True
        wait_until(admitted, 20, "no newcomer got in")
        self.assertEqual(burst[0].line(), b"421 Too many connections\r\n")
        self.assertTrue(burst[0].closed_by_server())
        for control in [burst[1]] + others:
            self.assertEqual(control.command("PWD"), b'257 "/" is your current location\r\n')
        # The users' sessions keep working, and a login frees its place.
        for client in users:
            self.assertEqual(client.pwd(), "/")
        others[0].command("USER " + USER)
        self.assertTrue(others[0].command("PASS " + PASSWORD).startswith(b"230 "))
        late = self.connect_from("127.0.0.6")
        self.assertTrue(late.reply().startswith(GREETING_START))
        late.command("USER " + USER)
        self.assertTrue(late.command("PASS " + PASSWORD).startswith(b"230 "))


class StuckLoginTest(FtpTestCase):
    """A client that sends commands before its login and reads none of the replies holds no
    worker: both workers serve the users who log in meanwhile."""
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
        user = self.ftp()
        self.assertEqual(user.pwd(), "/")
        late = self.raw()
        self.assertTrue(late.reply().startswith(GREETING_START))
        late.command("USER " + USER)
        self.assertTrue(late.command("PASS " + PASSWORD).startswith(b"230 "))
        self.assertEqual(user.pwd(), "/")


class DataBeforeLoginTest(FtpTestCase):
    """A session that asks for a data connection before its login needs a worker; at most half
    of them serve such sessions, so the rest stay for users who log in."""
    workers = 2

    def test_half_of_the_workers_at_most_serve_sessions_before_their_login(self):
        first = self.raw()
        first.reply()
        self.assertTrue(first.command("PASV").startswith(b"227 Entering Passive Mode ("))
        second = self.raw()
        self.assertTrue(second.reply().startswith(GREETING_START))
        self.assertEqual(second.command("PASV"), b"421 Too many connections\r\n")
        self.assertTrue(second.closed_by_server())
        # The other worker is a user's.
        user = self.ftp()
        self.assertEqual(user.pwd(), "/")
        # The first session goes on in its worker and may still log in there.
        first.command("USER " + USER)
        self.assertTrue(first.command("PASS " + PASSWORD).startswith(b"230 "))
        self.assertEqual(first.command("PWD"), b'257 "/" is your current location\r\n')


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
