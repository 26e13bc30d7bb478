"""corvane_cmd's listeners and HTTPS side, spoken to with the openssl command-line program: the
self-signed default pair of the first start, certificates chosen by server name, protocol
versions, encrypted keys with and without a terminal, listener lists, restarts and the
round-robin connection numbers of the log."""

import datetime
import fcntl
import os
import pty
import re
import select
import shutil
import socket
import ssl
import subprocess
import termios
import time
import unittest

from corvane_e2e import (ProgramTestCase, ProgramFolder, client_context, free_port, log_lines,
                         message_of)

OPENSSL = shutil.which("openssl")
CLIENT_TIMEOUT = 20  # a first handshake may wait for the server's key generation
PRODUCT = "Corvane with PHP 5.4.3"
FAILED_HANDSHAKE = r"(Cannot accept SSL connection|Client cannot open SSL connection)"

# System-wide TLS settings that would allow TLS 1.0 and 1.1 to any program that does not set its
# own lowest version, and switch TLS 1.3 off so that a test can see they are in force.
WEAK_OPENSSL_CONF = """openssl_conf = openssl_init

[openssl_init]
ssl_conf = ssl_module

[ssl_module]
system_default = weak_tls

[weak_tls]
MinProtocol = TLSv1
MaxProtocol = TLSv1.2
CipherString = DEFAULT@SECLEVEL=0
"""


def openssl(*args, env=None):
    return subprocess.run([OPENSSL] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=CLIENT_TIMEOUT, env=env)


def handshake(port, server_name=None, host="127.0.0.1", options=(), env=None):
    """Runs a TLS handshake with openssl s_client; returns (completed process, DER certificate
    of the server or None)."""
    name = ["-servername", server_name] if server_name is not None else ["-noservername"]
    address = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
    result = openssl("s_client", "-connect", address, *name, *options, env=env)
    return result, served_certificate(result.stdout)


def served_certificate(client_output):
    """The DER form of the server certificate that openssl s_client shows, or None."""
    match = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                      client_output.decode("ascii", "replace"), re.S)
    return ssl.PEM_cert_to_DER_cert(match.group(0)) if match else None


def certificate_der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def make_pair(certificate, key, common_name, pass_phrase=None):
    """A self-signed pair made by openssl; an EC key unless a pass-phrase asks for an encrypted
    RSA key."""
    os.makedirs(os.path.dirname(certificate), exist_ok=True)
    os.makedirs(os.path.dirname(key), exist_ok=True)
    if pass_phrase is None:
        key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    else:
        key_options = ["-newkey", "rsa:2048", "-passout", "pass:" + pass_phrase]
    result = openssl("req", "-x509", *key_options, "-subj", "/CN=" + common_name, "-days", "2",
                     "-keyout", key, "-out", certificate)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())


def is_prime(n):
    return n > 1 and all(n % d for d in range(2, int(n ** 0.5) + 1))


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def connects(host, port):
    try:
        with socket.create_connection((host, port), timeout=5):
            return True
    except OSError:
        return False


def served_until_closed(port, use_tls):
    """A connection that the server closes first, which leaves the server's port in TIME_WAIT:
    when the server does not close it by itself, an HTTP/1.0 request is read to its end."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    if use_tls:
        raw = client_context().wrap_socket(raw)
    with raw:
        raw.settimeout(2)
        try:
            if raw.recv(4096) == b"":
                return
        except socket.timeout:
            pass
        raw.settimeout(10)
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
        while raw.recv(4096):
            pass
        if use_tls:
            # The close_notify ends the TLS stream before the server's FIN may have come: the
            # connection is closed here only after it, so that the server has closed first.
            with socket.socket(fileno=os.dup(raw.fileno())) as plain:
                plain.settimeout(10)
                while plain.recv(4096):
                    pass


def in_time_wait(port, timeout=10):
    """Whether a TCP connection of the local port comes to wait in TIME_WAIT. The client's FIN
    may still be on its way when the client has closed, so the table is read until the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "06":
                    return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


class TlsTestCase(ProgramTestCase):
    """Runs corvane_cmd in a session of its own without a controlling terminal, so that no
    pass-phrase question can ever reach the terminal of whoever runs the tests."""

    def setUp(self):
        if OPENSSL is None:
            self.skipTest("the openssl command-line program is not installed")
        super().setUp()

    def launch(self, *args, folder=None, env=None, preexec_fn=None):
        folder = folder or self.folder
        folder.outputs += 1
        output_file = os.path.join(folder.root, "stdout%d.txt" % folder.outputs)
        with open(output_file, "wb") as out:
            process = subprocess.Popen([folder.path("corvane_cmd")] + list(args), cwd=folder.root,
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=env,
                                       start_new_session=preexec_fn is None,
                                       preexec_fn=preexec_fn)
        process.output_file = output_file
        folder.processes.append(process)
        return process

    def started(self, *args, folder=None, listeners=2, **kwargs):
        """Starts the program and waits until this run logged its listeners as listening."""
        folder = folder or self.folder
        before = folder.status_log().count("Listening on [")
        process = self.launch(*args, folder=folder, **kwargs)
        folder.wait_for_log("Listening on [", count=before + listeners, timeout=15)
        return process

    def stopped(self, process, folder=None):
        folder = folder or self.folder
        folder.write("stop", "")
        self.assertEqual(folder.wait_for_exit(process, timeout=15), 0)
        self.assertNotIn("Finished with errors", folder.status_log())

    def wait_for_output(self, process, pattern, count=1, timeout=15):
        """Waits until the program's console output holds count matches of pattern."""
        deadline = time.monotonic() + timeout
        while True:
            matches = re.findall(pattern, ProgramFolder.output(process))
            if len(matches) >= count:
                return matches
            if time.monotonic() > deadline:
                raise AssertionError("%r not shown %d time(s); output:\n%s"
                                     % (pattern, count, ProgramFolder.output(process)))
            time.sleep(0.05)

    def set_hosts(self, http_host, https_host, http_port=None, https_port=None, folder=None):
        folder = folder or self.folder
        folder.write("cfg/init.txt",
                     "httpHost=%s\nhttpPort=%d\nhttpsHost=%s\nhttpsPort=%d\ndocPath=htdocs\n"
                     % (http_host, http_port or folder.http_port, https_host,
                        https_port or folder.https_port))

    def status_entries(self, prefix):
        lines = log_lines(self.folder.read("log/current_status.log"))
        return [line for line in lines if line.startswith(prefix)]

    def assert_served(self, port, server_name, certificate, **kwargs):
        result, served = handshake(port, server_name, **kwargs)
        self.assertIsNotNone(served, "no certificate for %r: %s" % (server_name, result.stderr))
        self.assertEqual(served, certificate_der(self.folder.path(certificate)),
                         "%r was not served %s" % (server_name, certificate))

    def assert_refused(self, port, server_name=None, **kwargs):
        result, served = handshake(port, server_name, **kwargs)
        self.assertNotEqual(result.returncode, 0)
        self.assertIsNone(served)
        return result


class DefaultCertificate(TlsTestCase):
    def certificate_text(self, folder=None):
        folder = folder or self.folder
        return openssl("x509", "-in", folder.path("cfg/ssl/default.crt"), "-text",
                       "-noout").stdout.decode()

    def serial(self, folder):
        out = openssl("x509", "-in", folder.path("cfg/ssl/default.crt"), "-noout",
                      "-serial").stdout.decode()
        return int(re.fullmatch(r"serial=([0-9A-F]+)\s*", out).group(1), 16)

    def test_first_start_creates_the_pair_and_a_second_start_keeps_it(self):
        self.assertFalse(self.folder.exists("cfg/ssl"))
        process = self.started("--loglevel=2")
        began = datetime.datetime.now(datetime.timezone.utc)
        self.assert_served(self.folder.https_port, None, "cfg/ssl/default.crt")
        self.wait_for_output(process, re.escape(
            "(127.0.0.1:%d) Create new self signed SSL certificate: cfg/ssl/default.crt"
            % self.folder.https_port))

        text = self.certificate_text()
        subject = "C = CA, O = %s, CN = 127.0.0.1" % PRODUCT
        self.assertIn("Subject: " + subject + "\n", text)
        self.assertIn("Issuer: " + subject + "\n", text)
        self.assertIn("Public-Key: (2048 bit)", text)
        self.assertEqual(text.count("Signature Algorithm: sha256WithRSAEncryption"), 2, text)
        exponent = int(re.search(r"Exponent: ([0-9]+) \(0x", text).group(1))
        self.assertEqual(exponent.bit_length(), 16)
        self.assertTrue(is_prime(exponent) and is_prime((exponent - 1) // 2),
                        "%d is no safe prime" % exponent)
        dates = [datetime.datetime.strptime(re.search(label + r" *: (.+ GMT)", text).group(1),
                                            "%b %d %H:%M:%S %Y GMT")
                 .replace(tzinfo=datetime.timezone.utc) for label in ("Not Before", "Not After")]
        self.assertEqual(dates[1] - dates[0], datetime.timedelta(days=3650))
        self.assertLess(abs(dates[0] - began), datetime.timedelta(minutes=2))

        key = self.folder.path("cfg/ssl/key/default.key")
        # Stored without a pass-phrase, and of the certificate's pair.
        public = openssl("pkey", "-in", key, "-passin", "pass:", "-pubout")
        self.assertEqual(public.returncode, 0, public.stderr)
        self.assertEqual(public.stdout, openssl("x509", "-in", self.folder.path(
            "cfg/ssl/default.crt"), "-noout", "-pubkey").stdout)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.folder.path("cfg/ssl/key")).st_mode & 0o777, 0o700)
        self.assertEqual(os.path.getsize(self.folder.path("cfg/ssl/key/forbidden")), 0)
        # No temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.folder.path("cfg/ssl"))), ["default.crt", "key"])
        self.assertEqual(sorted(os.listdir(self.folder.path("cfg/ssl/key"))),
                         ["default.key", "forbidden"])
        self.stopped(process)

        pair = [read_bytes(self.folder.path(name))
                for name in ("cfg/ssl/default.crt", "cfg/ssl/key/default.key")]
        process = self.started("--loglevel=2")
        self.assert_served(self.folder.https_port, None, "cfg/ssl/default.crt")
        self.stopped(process)
        self.assertEqual([read_bytes(self.folder.path(name))
                          for name in ("cfg/ssl/default.crt", "cfg/ssl/key/default.key")], pair)
        self.assertNotIn("Create new self signed", ProgramFolder.output(process))

    def test_each_created_certificate_names_its_listener_host_and_has_its_own_serial(self):
        other = ProgramFolder()
        self.addCleanup(other.close)
        self.set_hosts("127.0.0.1", "localhost", folder=other)
        serials = []
        for folder in (self.folder, other):
            process = self.started(folder=folder)
            result, served = handshake(folder.https_port)
            self.assertIsNotNone(served, result.stderr)
            self.stopped(process, folder=folder)
            serials.append(self.serial(folder))
        self.assertIn("CN = 127.0.0.1\n", self.certificate_text())
        self.assertIn("CN = localhost\n", self.certificate_text(other))
        # Browsers check the subjectAltName entries: an address for an address, a name for a
        # name. Trusting the certificate is then all it takes to verify it.
        for folder, entry, check in ((self.folder, "IP Address:127.0.0.1", "-verify_ip"),
                                     (other, "DNS:localhost", "-verify_hostname")):
            names = openssl("x509", "-in", folder.path("cfg/ssl/default.crt"), "-noout", "-ext",
                            "subjectAltName").stdout.decode()
            self.assertEqual(names.split("\n")[1].strip(), entry, names)
            process = self.started(folder=folder)
            result, served = handshake(folder.https_port, options=(
                "-CAfile", folder.path("cfg/ssl/default.crt"), check, entry.split(":", 1)[1],
                "-verify_return_error"))
            self.assertIsNotNone(served, result.stderr)
            self.assertIn(b"Verification: OK", result.stdout)
            self.stopped(process, folder=folder)
        self.assertNotEqual(serials[0], serials[1])
        for serial in serials:
            # A random 128-bit number: far above the small counters of hand-made certificates.
            self.assertLessEqual(serial.bit_length(), 128)
            self.assertGreater(serial.bit_length(), 96, hex(serial))


    def test_an_own_certificate_without_alt_names_is_made_anew_and_a_users_is_kept(self):
        # One made before the certificates carried subjectAltName, and the user's own for
        # another name.
        old = ["-subj", "/C=CA/O=%s/CN=127.0.0.1" % PRODUCT]
        os.makedirs(self.folder.path("cfg/ssl/key"))
        result = openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", *old, "-days", "2",
                         "-keyout", self.folder.path("cfg/ssl/key/default.key"),
                         "-out", self.folder.path("cfg/ssl/default.crt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        make_pair(self.folder.path("cfg/ssl/site.test.crt"),
                  self.folder.path("cfg/ssl/key/site.test.key"), "site.test")
        before = [read_bytes(self.folder.path("cfg/ssl/%s.crt" % name))
                  for name in ("default", "site.test")]
        process = self.started()
        self.assert_served(self.folder.https_port, None, "cfg/ssl/default.crt")
        self.assert_served(self.folder.https_port, "site.test", "cfg/ssl/site.test.crt")
        self.stopped(process)
        self.assertNotEqual(read_bytes(self.folder.path("cfg/ssl/default.crt")), before[0])
        self.assertEqual(read_bytes(self.folder.path("cfg/ssl/site.test.crt")), before[1])
        text = self.certificate_text()
        self.assertIn("Subject: C = CA, O = %s, CN = 127.0.0.1\n" % PRODUCT, text)
        self.assertIn("IP Address:127.0.0.1", text)
        self.assertIn("Self signed SSL certificate cfg/ssl/default.crt has no subjectAltName: "
                      "made anew", self.folder.status_log())


class ServerNames(TlsTestCase):
    def setUp(self):
        super().setUp()
        for name in ("site.test", "www.twin.test", "shop", "localhost"):
            make_pair(self.folder.path("cfg/ssl/%s.crt" % name),
                      self.folder.path("cfg/ssl/key/%s.key" % name), name)
        # What "../x" would name if it reached the file names unchecked.
        make_pair(self.folder.path("cfg/x.crt"), self.folder.path("cfg/ssl/x.key"), "trap")
        self.folder.write("cfg/vhost.txt",
                          "# example = unknown.test ; htdocs\n"
                          "\n"
                          "\tshop = shop.example, .shop.example ; htdocs\n")

    def test_certificates_by_server_name(self):
        process = self.started()
        port = self.folder.https_port
        cases = [
            (None, "default"),
            ("site.test", "site.test"),
            ("SITE.Test", "site.test"),
            ("www.site.test", "site.test"),
            ("twin.test", "www.twin.test"),
            ("shop.example", "shop"),
            ("a.shop.example", "shop"),  # one label below a domain with a leading dot
            ("b.a.shop.example", "default"),
            ("unknown.test", "default"),
            ("../x", "default"),
        ]
        for name, pair in cases:
            with self.subTest(server_name=name):
                self.assert_served(port, name, "cfg/ssl/%s.crt" % pair)
        self.stopped(process)
        # Names without a pair of their own created nothing.
        self.assertEqual(sorted(os.listdir(self.folder.path("cfg/ssl"))),
                         ["default.crt", "key", "localhost.crt", "shop.crt", "site.test.crt",
                          "www.twin.test.crt", "x.key"])

    def test_the_pair_of_the_listener_host_is_its_default(self):
        self.set_hosts("127.0.0.1", "localhost")
        process = self.started()
        self.assert_served(self.folder.https_port, None, "cfg/ssl/localhost.crt")
        self.stopped(process)
        self.assertFalse(self.folder.exists("cfg/ssl/default.crt"))
        self.assertFalse(self.folder.exists("cfg/ssl/key/default.key"))


class ProtocolVersions(TlsTestCase):
    def test_tls_1_1_is_refused_even_where_the_system_allows_it(self):
        self.folder.write("weak.cnf", WEAK_OPENSSL_CONF)
        env = dict(os.environ, OPENSSL_CONF=self.folder.path("weak.cnf"))
        process = self.started(env=env)
        port = self.folder.https_port
        self.assert_served(port, None, "cfg/ssl/default.crt", options=["-tls1_2"], env=env)
        # The weakened settings are in force: they switch TLS 1.3 off.
        self.assert_refused(port, options=["-tls1_3"], env=env)
        for version in ("-tls1_1", "-tls1"):
            with self.subTest(version=version):
                result = self.assert_refused(port, options=[version, "-cipher",
                                                            "DEFAULT@SECLEVEL=0"], env=env)
                self.assertIn(b"alert protocol version", result.stderr)
        self.stopped(process)


class Terminal:
    """What the program writes to its terminal."""

    def __init__(self, master):
        self.master = master
        self.output = b""
        self.seen = 0

    def read_until(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.output[self.seen:]:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("%r not shown; terminal: %r" % (text, self.output))
            ready, _, _ = select.select([self.master], [], [], min(remaining, 0.2))
            if ready:
                self.output += os.read(self.master, 4096)
        self.seen = self.output.index(text, self.seen) + len(text)


class EncryptedKey(TlsTestCase):
    KEY = "cfg/ssl/key/default.key"
    PROMPT = b"Please insert password for SSL key cfg/ssl/key/default.key: "

    def setUp(self):
        super().setUp()
        make_pair(self.folder.path("cfg/ssl/default.crt"), self.folder.path(self.KEY), "locked",
                  pass_phrase="secret")

    def test_without_a_terminal_the_key_fails_and_the_server_runs_on(self):
        pair = [read_bytes(self.folder.path(name)) for name in ("cfg/ssl/default.crt", self.KEY)]
        process = self.started("--loglevel=2")
        port = self.folder.https_port
        error = "(127.0.0.1:%d) SSLException: Cannot read private key. %s" % (port, self.KEY)
        deadline = time.monotonic() + 15
        while error not in self.folder.read("log/error.log"):
            self.assertLess(time.monotonic(), deadline, self.folder.read("log/error.log"))
            time.sleep(0.05)
        for name in (None, "unknown.test"):
            with self.subTest(server_name=name):
                self.assert_refused(port, name)
        self.assertTrue(connects("127.0.0.1", self.folder.http_port))
        self.assertIsNone(process.poll())
        self.stopped(process)
        self.assertIn("HTTP-Server stopped: Host=127.0.0.1, Port=%d" % port,
                      [message_of(line) for line in log_lines(self.folder.status_log())])
        # The pair is neither replaced nor touched.
        self.assertEqual([read_bytes(self.folder.path(name))
                          for name in ("cfg/ssl/default.crt", self.KEY)], pair)
        self.assertNotIn("Please insert password", ProgramFolder.output(process))

    def test_a_pass_phrase_typed_on_the_terminal_unlocks_the_key(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        # Kept open here too: the terminal stays readable while the program has it closed.
        self.addCleanup(os.close, slave)
        slave_name = os.ttyname(slave)

        def with_terminal():
            os.setsid()
            fd = os.open(slave_name, os.O_RDWR)
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)

        process = self.started("--loglevel=2", preexec_fn=with_terminal)
        shown = Terminal(master)
        # A wrong pass-phrase at the start: the default certificate fails.
        shown.read_until(self.PROMPT)
        os.write(master, b"wrong\n")
        self.wait_for_output(process, re.escape(
            "Password for private SSL key is wrong: " + self.KEY))
        # The key is asked for again by the next load, here for a server name on a handshake.
        client = subprocess.Popen([OPENSSL, "s_client", "-connect",
                                   "127.0.0.1:%d" % self.folder.https_port, "-servername",
                                   "unknown.test"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: client.poll() is None and (client.kill(), client.communicate()))
        shown.read_until(self.PROMPT)
        os.write(master, b"secret\n")
        out, err = client.communicate(timeout=CLIENT_TIMEOUT)
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(served_certificate(out),
                         certificate_der(self.folder.path("cfg/ssl/default.crt")))
        self.assertNotIn(b"secret", shown.output)
        self.assertNotIn(b"wrong", shown.output)
        self.stopped(process)


class ListenerLists(TlsTestCase):
    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback address")
    def test_ipv4_and_ipv6_loopback(self):
        v6_port = free_port(hosts=("127.0.0.1", "::1"))
        https_port = free_port(hosts=("127.0.0.1", "::1"))
        self.set_hosts("127.0.0.1, [::1]:%d" % v6_port, "::1", https_port=https_port)
        process = self.started(listeners=3)
        log = self.folder.status_log()
        self.assertIn("Listening on [::1]:%d " % v6_port, log)
        self.assertIn("Listening on [::1]:%d " % https_port, log)
        self.assertTrue(connects("::1", v6_port))
        self.assertFalse(connects("127.0.0.1", v6_port))  # IPv6 only
        self.assertTrue(connects("127.0.0.1", self.folder.http_port))
        self.assert_served(https_port, None, "cfg/ssl/default.crt", host="::1")
        self.stopped(process)
        self.assertEqual(self.status_entries("http"),
                         ["http_host(1) = 127.0.0.1:%d" % self.folder.http_port,
                          "http_host(2) = ::1:%d" % v6_port,
                          "https_host(1) = ::1:%d" % https_port])

    def test_all_listens_on_every_address_and_hides_the_same_address(self):
        self.set_hosts("all, 127.0.0.1, localhost", "127.0.0.1")
        process = self.started()
        self.assertTrue(connects("127.0.0.1", self.folder.http_port))
        self.stopped(process)
        self.assertEqual(self.status_entries("http_host"),
                         ["http_host(1) = all:%d" % self.folder.http_port])

    def test_duplicates_are_skipped_and_at_most_five_listeners_per_kind(self):
        second_https_port = free_port()
        self.set_hosts("127.0.0.1, localhost, 127.0.0.1:%d" % self.folder.http_port,
                       "localhost,127.0.0.1, 127.0.0.1:%d" % second_https_port)
        process = self.started("--loglevel=2", listeners=3)
        # Both HTTPS listeners look for the default pair at once; one creates it, both serve it.
        for port in (self.folder.https_port, second_https_port):
            self.assert_served(port, None, "cfg/ssl/default.crt")
        self.stopped(process)
        self.assertEqual(ProgramFolder.output(process).count("Create new self signed"), 1)
        self.assertEqual(self.status_entries("http"),
                         ["http_host(1) = 127.0.0.1:%d" % self.folder.http_port,
                          "https_host(1) = localhost:%d" % self.folder.https_port,
                          "https_host(2) = 127.0.0.1:%d" % second_https_port])

        ports = [free_port() for _ in range(7)]
        hosts = ",".join("127.0.0.1:%d" % port for port in ports)
        # Equal lists: the HTTPS listeners take httpsPort, so all seven are one.
        self.set_hosts(hosts, hosts)
        process = self.started(listeners=6)
        self.assertEqual([connects("127.0.0.1", port) for port in ports], [True] * 5 + [False] * 2)
        self.assert_served(self.folder.https_port, None, "cfg/ssl/default.crt")
        self.stopped(process)
        self.assertEqual(self.status_entries("http"),
                         ["http_host(%d) = 127.0.0.1:%d" % (i + 1, port)
                          for i, port in enumerate(ports[:5])]
                         + ["https_host(1) = 127.0.0.1:%d" % self.folder.https_port])
        stops = [m for m in self.messages() if m.startswith("HTTP-Server stopped")]
        self.assertEqual(len(stops), 3 + 6)


class Restart(TlsTestCase):
    def test_a_restart_rebinds_at_once_and_reloads_the_certificates(self):
        site = ("cfg/ssl/site.test.crt", "cfg/ssl/key/site.test.key")
        make_pair(*[self.folder.path(name) for name in site], "first")
        process = self.started()
        listening = time.monotonic()
        port = self.folder.https_port
        self.assert_served(port, "site.test", site[0])
        first = certificate_der(self.folder.path(site[0]))
        # Connections that the server closed first leave its ports in TIME_WAIT.
        served_until_closed(port, True)
        served_until_closed(self.folder.http_port, False)
        self.assertTrue(in_time_wait(port) and in_time_wait(self.folder.http_port))

        make_pair(*[self.folder.path(name) for name in site], "second")
        # Loaded contexts serve until the restart.
        self.assertEqual(handshake(port, "site.test")[1], first)

        # A "restart" file is honoured from the fifth one-second wait of a run on; one that came
        # earlier is taken away as a leftover and written again.
        time.sleep(max(0.0, listening + 5 - time.monotonic()))
        deadline = time.monotonic() + 10
        while "Restart signal received" not in self.folder.status_log():
            self.assertLess(time.monotonic(), deadline, "restart not honoured")
            if not self.folder.exists("restart"):
                self.folder.write("restart", "")
            time.sleep(0.05)
        self.folder.wait_for_log("Listening on [", count=4, timeout=10)
        self.assert_served(port, "site.test", site[0])
        self.assertNotEqual(certificate_der(self.folder.path(site[0])), first)
        self.assertTrue(connects("127.0.0.1", self.folder.http_port))
        self.assertEqual(self.folder.read("log/error.log"), "")
        self.assertIsNone(process.poll())
        self.stopped(process)


class ConnectionNumbers(TlsTestCase):
    def test_consecutive_connections_go_to_consecutive_workers(self):
        self.folder.write("cfg/speed.txt", "threads=3\n")
        process = self.started("--loglevel=2")
        port = self.folder.https_port
        # A failed handshake is logged with the prefix of its connection.
        numbers = []
        for count in range(1, 6):
            with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT) as s:
                try:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    while s.recv(4096):
                        pass
                except ConnectionError:
                    pass
            matches = self.wait_for_output(
                process, r"\(127\.0\.0\.1 / 127\.0\.0\.1:%d #([0-9]+)\) [^\r\n]*%s"
                % (port, FAILED_HANDSHAKE), count=count)
            numbers.append(int(matches[count - 1][0]))
        self.assertEqual(numbers, [1, 2, 3, 1, 2])
        self.stopped(process)


if __name__ == "__main__":
    unittest.main()
