"""Helpers for the end-to-end tests of the FTP server: a program folder with FTP switched on at a
free loopback port, a user of cfg/ftpuser.txt, and clients for it (Python's ftplib, a raw control
connection that sees the replies byte for byte, and the command-line clients)."""

import ftplib
import hashlib
import os
import shutil
import socket
import ssl
import subprocess

from corvane_e2e import ProgramTestCase, free_port, set_keys

USER = "alice"
PASSWORD = "s3cret pass"
CLIENT_TIMEOUT = 30
CURL = shutil.which("curl")
GREETING_START = b"220-Welcome to Corvane with FTP V2.0\r\n"


def tls_context():
    """A client context that accepts the server's self-signed certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def stream_hash(chunks):
    digest = hashlib.sha256()
    for chunk in chunks:
        digest.update(chunk)
    return digest.hexdigest()


class RawControl:
    """A control connection that returns each reply as the bytes the server sent."""

    def __init__(self, port, timeout=CLIENT_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""

    def close(self):
        self.sock.close()

    def reply(self):
        """One whole reply (a multi-line reply up to its last line), CR LF kept."""
        data = b""
        while True:
            line = self.line()
            data += line
            code = data[:3]
            if line[:3] == code and line[3:4] == b" ":
                return data

    def line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed; unread %r" % self.pending)
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\r\n")
        assert b"\n" not in line, "bare LF in %r" % line
        return line + b"\r\n"

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def closed_by_server(self):
        try:
            return self.pending == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class FtpTestCase(ProgramTestCase):
    """A test with corvane_cmd serving FTP on self.ftp_port from the folder htdocs, with the user
    USER (home folder ftphome) in cfg/ftpuser.txt."""

    workers = 10
    anonymous = False

    def setUp(self):
        super().setUp()
        self.ftp_port = free_port()
        self.home = self.folder.path("ftphome")
        os.makedirs(self.home)
        self.docs = self.folder.path("htdocs")
        self.folder.write("cfg/ftpuser.txt", "%s;%s;%s\n" % (USER, self.hash_of(PASSWORD),
                                                            self.home))
        self.configure()
        self.process = self.folder.start()
        self.folder.wait_for_log("Listening on [127.0.0.1]:%d " % self.ftp_port, timeout=20)

    def configure(self, **extra):
        keys = dict(enableFTPServer="true", ftpHost="127.0.0.1", ftpPort=self.ftp_port,
                    docPath="htdocs", allowAnonymous="true" if self.anonymous else "false",
                    parallelRequests=self.workers, pasvPortFrom=0)
        keys.update(extra)
        settings = set_keys(self.folder.read("cfg/ftp.txt"), **keys)
        self.folder.write("cfg/ftp.txt", settings)

    def ftp(self, tls=False, login=True):
        """A logged-in ftplib client (FTP_TLS with protected data when tls is set)."""
        client = ftplib.FTP_TLS(context=tls_context()) if tls else ftplib.FTP()
        client.connect("127.0.0.1", self.ftp_port, timeout=CLIENT_TIMEOUT)
        self.addCleanup(client.close)
        if tls:
            client.auth()
            client.prot_p()
        if login:
            client.login(USER, PASSWORD)
        return client

    def raw(self):
        control = RawControl(self.ftp_port)
        self.addCleanup(control.close)
        return control

    def url(self, path="/", user=USER, password=PASSWORD):
        return "ftp://%s:%s@127.0.0.1:%d%s" % (user, password.replace(" ", "%20"), self.ftp_port,
                                               path)

    def run_client(self, args, timeout=120, input=None):
        """Runs a command-line client; fails the test when it fails."""
        if shutil.which(args[0]) is None:
            self.skipTest("%s is not installed" % args[0])
        result = subprocess.run(args, capture_output=True, timeout=timeout, input=input,
                                stdin=None if input is not None else subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, "%s failed:\n%s\n%s" % (
            args[0], result.stdout.decode(errors="replace")[-3000:],
            result.stderr.decode(errors="replace")[-3000:]))
        return result.stdout
