"""The FTP server's command table spoken to by Python's ftplib, plain and with TLS on the control
and data connections, and by a raw control connection that checks every reply byte for byte."""

import datetime
import ftplib
import io
import os
import socket
import ssl
import time
import unittest

from corvane_e2e import free_port
from corvane_ftp import FtpTestCase, PASSWORD, USER, tls_context
from test_tls_listeners import PRODUCT, certificate_der, openssl

GREETING = (b"220-Welcome to Corvane with FTP V2.0\r\n"
            b"220 You will be disconnected after 15 minutes of inactivity.\r\n")
FEATURES = (b"211-Extensions supported:\r\n MLSD\r\n REST STREAM\r\n UTF8\r\n AUTH TLS\r\n"
            b" PROT\r\n PBSZ\r\n SIZE\r\n MDTM\r\n211 End.\r\n")


class ReplyTextTest(FtpTestCase):

    def test_replies_before_and_after_login(self):
        closed = free_port()
        control = self.raw()
        self.assertEqual(control.reply(), GREETING)
        table = [
            ("SYST", b"215 Windows_NT\r\n"),
            ("syst", b"215 Windows_NT\r\n"),
            ("FEAT", FEATURES),
            ("PWD", b'257 "/" is your current location\r\n'),
            ("TYPE A", b"200 Type set to A\r\n"),
            ("PROT C", b'200 Data protection level set to "private"\r\n'),
            ("PBSZ 0", b"200 PBSZ=0\r\n"),
            ("AUTH tls", b"502 Command not implemented\r\n"),
            ("OPTS UTF8 ON", b"200 OK, UTF-8 enabled\r\n"),
            ("opts utf8 off", b"200 OK, UTF-8 disabled\r\n"),
            ("OPTS UTF8", b"502 Command not implemented\r\n"),
            # Below the login gate, unknown commands included.
            ("CWD /", b"530 Login authentication failed\r\n"),
            ("NOOP", b"530 Login authentication failed\r\n"),
            ("RETR x", b"530 Login authentication failed\r\n"),
            ("USER %s" % USER, b"331 User alice OK. Password required\r\n"),
            ("PASS %s" % PASSWORD, b"230 OK. Current directory is /\r\n"),
            ("NOOP", b"502 Command not implemented\r\n"),
            ("REST 100", b"350 Restarting at 100. Send STORE or RETRIEVE\r\n"),
            ("REST x", b"550 Invalid file position\r\n"),
            ("REST -5", b"550 Invalid file position\r\n"),
            ("MKD sub", b'257 "sub" : The directory was successfully created\r\n'),
            ("MKD sub", b"550 Directory still exist\r\n"),
            ("CWD sub", b"250 OK. Current directory is /sub\r\n"),
            ("CWD deeper", b"550 Can't change directory to /sub/deeper: Not a directory\r\n"),
            ("CDUP", b"250 OK. Current directory is /\r\n"),
            ("CDUP", b"250 OK. Current directory is /\r\n"),
            # The current directory never climbs above the home folder.
            ("CWD ..", b"250 OK. Current directory is /\r\n"),
            ("PWD", b'257 "/" is your current location\r\n'),
            ("CWD sub/../sub/.", b"250 OK. Current directory is /sub\r\n"),
            ("CWD /sub", b"250 OK. Current directory is /sub\r\n"),
            ("CWD /", b"250 OK. Current directory is /\r\n"),
            ("RNFR nothing", b"550 Sorry, but that file doesn't exist\r\n"),
            ("RNTO x", b"550 Could not rename nothing to x\r\n"),
            ("DELE sub", b"550 Sorry, but that file doesn't exist\r\n"),
            ("RMD missing", b"550 Sorry, but that directory doesn't exist\r\n"),
            ("SIZE missing", b"550 Sorry, but that file doesn't exist\r\n"),
            ("SIZE sub", b"550 Sorry, but that file doesn't exist\r\n"),
            ("MDTM sub", b"550 Sorry, but that file doesn't exist\r\n"),
            ("RETR missing", b"550 Sorry, but that file doesn't exist\r\n"),
            # Without a data connection a transfer is refused before any 150.
            ("LIST", b"510 No data connection: send PASV, EPSV or PORT first\r\n"),
            ("RETR missing", b"550 Sorry, but that file doesn't exist\r\n"),
            ("STOR new.bin", b"510 No data connection: send PASV, EPSV or PORT first\r\n"),
            # A restart offset past the end of the file is refused: no file of holes.
            ("REST 5", b"350 Restarting at 5. Send STORE or RETRIEVE\r\n"),
            ("STOR new.bin", b"550 Invalid file position\r\n"),
            ("RMD sub", b"250 The directory was successfully removed\r\n"),
            ("PORT 10,1,2,3,4,5", b"510 Data channel IP address differs from control channel\r\n"),
            ("PORT 127,0,0,1,0,21", b"510 Data channel port 21 refused\r\n"),
            # Nothing listens on that port: the command fails, the session goes on.
            ("PORT 127,0,0,1,%d,%d" % (closed // 256, closed % 256),
             b"501 Cannot connect to 127.0.0.1:%d\r\n" % closed),
            ("PWD", b'257 "/" is your current location\r\n'),
            ("QUIT", b"221 Bye\r\n"),
        ]
        for command, expected in table:
            with self.subTest(command=command):
                control.sock.sendall(command.encode() + b"\r\n")
                got = control.reply()
                if expected.count(b"\r\n") > 1 and not expected.startswith(b"211"):
                    got += control.reply()
                self.assertEqual(got, expected)
        self.assertTrue(control.closed_by_server())

    def test_failed_login_is_delayed_and_ends_an_earlier_login(self):
        control = self.raw()
        control.reply()
        control.command("USER %s" % USER)
        self.assertTrue(control.command("PASS %s" % PASSWORD).startswith(b"230 "))
        started = time.monotonic()
        self.assertEqual(control.command("PASS wrong"), b"530 Login authentication failed\r\n")
        self.assertGreaterEqual(time.monotonic() - started, 0.8)
        self.assertEqual(control.command("CWD /"), b"530 Login authentication failed\r\n")
        # A user with an empty hash can never log in.
        with open(self.folder.path("cfg/ftpuser.txt"), "a") as f:
            f.write("nohash;;%s\n" % self.home)
        fresh = self.raw()
        fresh.reply()
        fresh.command("USER nohash")
        self.assertEqual(fresh.command("PASS "), b"530 Login authentication failed\r\n")


class FtplibTest(FtpTestCase):

    def every_command(self, client, tls):
        content = os.urandom(300000)
        self.assertEqual(client.pwd(), "/")
        self.assertEqual(client.sendcmd("SYST"), "215 Windows_NT")
        self.assertEqual(client.sendcmd("TYPE I"), "200 Type set to I")
        self.assertIn("AUTH TLS", client.sendcmd("FEAT"))
        self.assertEqual(client.sendcmd("OPTS UTF8 ON"), "200 OK, UTF-8 enabled")
        self.assertEqual(client.mkd("dir one"), "dir one")
        client.cwd("dir one")
        self.assertEqual(client.pwd(), "/dir one")
        self.assertTrue(client.storbinary("STOR data.bin", io.BytesIO(content))
                        .startswith("226 Transfer completed (300000 bytes)"))
        self.assertTrue(client.storbinary("APPE data.bin", io.BytesIO(b"tail"))
                        .startswith("226 Transfer completed (4 bytes)"))
        content += b"tail"
        self.assertEqual(client.size("data.bin"), len(content))
        stamp = os.stat(os.path.join(self.home, "dir one", "data.bin")).st_mtime
        self.assertEqual(client.sendcmd("MDTM data.bin"), "213 " + datetime.datetime.fromtimestamp(
            int(stamp), datetime.timezone.utc).strftime("%Y%m%d%H%M%S"))
        got = bytearray()
        client.retrbinary("RETR data.bin", got.extend)
        self.assertEqual(bytes(got), content)
        got = bytearray()
        client.retrbinary("RETR data.bin", got.extend, rest=1000)
        self.assertEqual(bytes(got), content[1000:])
        # REST then STOR overwrites from there on and keeps the length.
        client.sendcmd("REST 5")
        client.storbinary("STOR data.bin", io.BytesIO(b"XYZ"))
        content = content[:5] + b"XYZ" + content[8:]
        self.assertEqual(self.read_home("dir one/data.bin"), content)

        lines = []
        client.retrlines("LIST", lines.append)
        self.assertIn("-rw-r--r-- 1 root root %13d " % len(content), lines[-1])
        self.assertTrue(lines[-1].endswith(" data.bin"))
        facts = dict(client.mlsd())
        self.assertEqual(facts["data.bin"]["type"], "file")
        self.assertEqual(facts["data.bin"]["size"], str(len(content)))
        self.assertEqual(facts["."]["type"], "cdir")
        self.assertEqual(facts[".."]["type"], "pdir")
        # A listing of another folder than the current one, with an "ls" option in front.
        lines = []
        client.retrlines("LIST -la /", lines.append)
        self.assertTrue(any(line.endswith(" dir one") and line.startswith("d") for line in lines),
                        lines)

        client.storbinary("STOR other.bin", io.BytesIO(b"other"))
        with self.assertRaisesRegex(ftplib.error_perm,
                                    "^550 Could not rename data.bin to other.bin$"):
            client.rename("data.bin", "other.bin")
        self.assertEqual(self.read_home("dir one/other.bin"), b"other")
        self.assertTrue(client.rename("data.bin", "moved.bin")
                        .startswith("250 File successfully renamed or moved"))
        with self.assertRaisesRegex(ftplib.error_perm, "^550 Could not remove directroy /dir one$"):
            client.rmd("/dir one")
        self.assertEqual(client.delete("moved.bin"), "250 Deleted moved.bin")
        client.delete("other.bin")
        self.assertEqual(client.sendcmd("CDUP"), "250 OK. Current directory is /")
        client.rmd("dir one")
        self.assertEqual(os.listdir(self.home), [])

        # Active mode: the server connects to the client.
        client.storbinary("STOR active.bin", io.BytesIO(b"over PORT"))
        client.set_pasv(False)
        got = bytearray()
        client.retrbinary("RETR active.bin", got.extend)
        self.assertEqual(bytes(got), b"over PORT")
        client.set_pasv(True)
        # Extended passive mode on an IPv4 control connection.
        self.assertEqual(self.epsv_retrieve(client, "active.bin", tls), b"over PORT")
        self.assertEqual(client.quit(), "221 Bye")

    def epsv_retrieve(self, client, name, tls):
        reply = client.sendcmd("EPSV")
        self.assertRegex(reply, r"^229 Entering Extended Passive Mode\(\|\|\|\d+\|\)$")
        port = int(reply.split("|")[3])
        data = socket.create_connection(("127.0.0.1", port), timeout=20)
        client.sendcmd("RETR " + name)
        if tls:
            # The server starts its side of the handshake once it has the transfer.
            data = client.context.wrap_socket(data)
        got = b""
        while True:
            chunk = data.recv(65536)
            if not chunk:
                break
            got += chunk
        data.close()
        self.assertEqual(client.voidresp(), "226 Transfer completed")
        return got

    def read_home(self, name):
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def test_every_command_plain(self):
        self.every_command(self.ftp(), False)

    def test_every_command_tls_with_protected_data(self):
        self.every_command(self.ftp(tls=True), True)

    def test_second_pasv_and_data_from_another_address(self):
        client = self.ftp()
        first = client.makepasv()
        second = client.makepasv()
        client.storbinary("STOR f.txt", io.BytesIO(b"x"))
        self.assertNotEqual(first, None)
        self.assertNotEqual(second, None)
        # A data connection from another loopback address than the control connection's.
        host, port = client.makepasv()
        data = socket.socket()
        self.addCleanup(data.close)
        data.bind(("127.0.0.2", 0))
        data.connect((host, port))
        with self.assertRaisesRegex(ftplib.error_perm, "510 Data channel IP address differs"):
            client.sendcmd("RETR f.txt")
            client.voidresp()


class OldOwnCertificateTest(FtpTestCase):
    """The server's own pair, made before certificates carried subjectAltName."""

    def configure(self, **extra):
        super().configure(**extra)
        os.makedirs(self.folder.path("cfg/ssl/key"), exist_ok=True)
        result = openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-subj", "/C=CA/O=%s/CN=127.0.0.1" % PRODUCT, "-days", "2",
                         "-keyout", self.folder.path("cfg/ssl/key/ftp_server.key"),
                         "-out", self.folder.path("cfg/ssl/ftp_server.crt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.old = certificate_der(self.folder.path("cfg/ssl/ftp_server.crt"))

    def test_is_made_anew_with_alt_names_and_served(self):
        client = self.ftp(tls=True)
        served = client.sock.getpeercert(binary_form=True)
        path = self.folder.path("cfg/ssl/ftp_server.crt")
        self.assertEqual(served, certificate_der(path))
        self.assertNotEqual(served, self.old)
        names = openssl("x509", "-in", path, "-noout", "-ext", "subjectAltName").stdout.decode()
        self.assertIn("IP Address:127.0.0.1", names)
        subject = openssl("x509", "-in", path, "-noout", "-subject").stdout.decode()
        self.assertIn("CN = 127.0.0.1", subject)
        self.assertIn("Self signed SSL certificate cfg/ssl/ftp_server.crt has no subjectAltName: "
                      "made anew", self.folder.status_log())


class FixedPassivePortTest(FtpTestCase):
    workers = 1

    def configure(self):
        self.passive = free_port()
        super().configure(pasvPortFrom=self.passive)

    def test_worker_listens_on_its_passive_port_every_time(self):
        client = self.ftp()
        for _ in range(2):
            reply = client.sendcmd("PASV")
            high, low = (int(n) for n in reply.rstrip(")").split(",")[-2:])
            self.assertTrue(reply.startswith("227 Entering Passive Mode (127,0,0,1,"), reply)
            self.assertEqual(high * 256 + low, self.passive)
        self.assertEqual(client.sendcmd("EPSV"),
                         "229 Entering Extended Passive Mode(|||%d|)" % self.passive)


if __name__ == "__main__":
    unittest.main()
