"""corvane_cmd against clients that hold connections on purpose: 100 clients that read a large
file at 2 KB/s, 100 that pipeline requests and read nothing, and 80 that send a script's request
body a byte at a time cost connections, never the workers, so a normal client from another
address is answered every second within a second (on a busy machine: within a bound relative to
its answers before the attack, NormalClientProbe). Clients that read nothing of a 1 MiB PHP or
CGI answer hold neither a worker nor a PHP process: the answer waits in a temporary file, pages
are still answered to a normal client within a bound taken from the same run, and a client
reading such an answer below min_send_rate is closed. Slow readers of 16 MiB PHP and CGI answers
from one or several addresses keep the spool within its budget and cannot hold the PHP pool or
the workers. 1,000 keep-alive connections from one address
are all served. Chunked request bodies (curl -T -) reach WebDAV, a CGI program and PHP decoded,
with their length; the framing defences and the body limit answer 400, 501 and 413; a TLS
handshake sent to the plain port is answered 400 at once."""

import os
import select
import shutil
import socket
import ssl
import stat
import subprocess
import threading
import time
import unittest

from corvane_e2e import (CURL, NormalClientProbe, client_context, install_php_pages, parse,
                         recv_all, wait_until)
from test_load_and_faults import (CLIENT_TIMEOUT_S, LARGE, SMALL, Client, client_hello,
                                  closed_by_peer)
from test_reception import ReceptionTestCase, raise_descriptor_limit

PHP_CGI = shutil.which("php-cgi")
AT_ONCE_S = 1.0          # an answer "at once" comes within this
PROBES = 8               # seconds of probing by the normal client
NORMAL_SOURCE = "127.0.0.2"  # the normal client's own address

# A CGI program that answers its CONTENT_LENGTH and the body it read.
ECHO_SH = ("#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
           "printf '%s:' \"$CONTENT_LENGTH\"\ncat\n")
# A PHP page of 1 MiB: 16,384 numbered lines of 64 bytes, so order and completeness show.
BIG_PHP = '<?php for ($i = 0; $i < 16384; $i++) printf("%063d\\n", $i);\n'
BIG_ANSWER = b"".join(b"%063d\n" % i for i in range(16384))
BIG_SH = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nseq -f '%063g' 0 16383\n"
PHP_PAGE = b"GET /query.php?a=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
ECHO_PHP = ("<?php header('Content-Type: application/octet-stream');\n"
            "echo $_SERVER['CONTENT_LENGTH'] ?? '', ':', file_get_contents('php://input');\n")


def read_to_close(sock):
    """The status and body of the one answer on sock, read until the server closes it (a chunked
    body decoded)."""
    head, _, body = recv_all(sock).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    if b"\r\ntransfer-encoding: chunked" not in head.lower():
        return status, body
    decoded = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return status, decoded
        decoded += body[:size]
        body = body[size + 2:]


class Connected(Client):
    """A Client on a socket connected already."""

    def __init__(self, sock):
        self.sock = sock
        self.text = False
        self.pending = b""


class SlowClientCase(ReceptionTestCase):

    def program(self, name, text):
        self.folder.write(name, text)
        path = self.folder.path(name)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def normal_request(self, request, expected_status, expected_body):
        """Seconds a new client from NORMAL_SOURCE takes for request (its answer checked and
        framed by Content-Length)."""
        began = time.monotonic()
        client = Connected(socket.create_connection(("127.0.0.1", self.folder.http_port),
                                                    timeout=CLIENT_TIMEOUT_S,
                                                    source_address=(NORMAL_SOURCE, 0)))
        try:
            client.send(request)
            reply = client.reply()
        finally:
            client.close()
        self.assertEqual(reply.status, expected_status)
        if expected_body is not None:
            self.assertEqual(bytes(reply.body), expected_body)
        return time.monotonic() - began

    def normal_client(self, request=b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\n"
                                    b"Connection: close\r\n\r\n", status=200, body=SMALL):
        """The normal client of request, with its baseline taken now (before the attack)."""
        return NormalClientProbe(lambda: self.normal_request(request, status, body))

    def probe(self, normal):
        """The normal client asks once a second for PROBES seconds; each answer comes within
        its bound."""
        normal.every_second(self, PROBES)
        self.assert_alive()

    def busy_workers(self):
        for line in self.folder.read("log/current_status.log").splitlines():
            if line.startswith("threads_working = "):
                return int(line.split("=")[1])
        return -1

    def status_rewritten(self):
        """Waits until the status file is written anew (every ten seconds)."""
        path = self.folder.path("log/current_status.log")
        before = os.stat(path).st_mtime_ns
        wait_until(lambda: os.stat(path).st_mtime_ns != before, 15, "status file not rewritten")


class HeldConnections(SlowClientCase):

    def test_clients_reading_a_large_file_at_2_kb_a_second_hold_no_worker(self):
        raise_descriptor_limit(4096)
        self.serve(tls=True, threads=4, receive_timeout=30000)
        normal = self.normal_client()
        readers = []
        for i in range(100):
            # Every fifth one over TLS.
            tls = i % 5 == 0
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(CLIENT_TIMEOUT_S)
            sock.connect(("127.0.0.1", self.port(tls)))
            if tls:
                sock = client_context().wrap_socket(sock)
            sock.sendall(b"GET /large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            sock.settimeout(0)
            readers.append(sock)
        self.addCleanup(lambda: [s.close() for s in readers])
        received = [0] * len(readers)
        stop = threading.Event()

        def read_slowly():
            # 200 bytes per client every tenth of a second: 2 KB/s each.
            while not stop.wait(0.1):
                for i, sock in enumerate(readers):
                    try:
                        received[i] += len(sock.recv(200))
                    except (BlockingIOError, ssl.SSLWantReadError):
                        pass

        reader = threading.Thread(target=read_slowly)
        reader.start()
        try:
            self.probe(normal)
            self.status_rewritten()
            self.assertEqual(self.busy_workers(), 0, "a worker holds a slow reader")
        finally:
            stop.set()
            reader.join(5)
        # Every reader got its answer as fast as it read, and none was dropped.
        self.assertGreater(min(received), 8000)
        for sock in readers[:10]:
            try:
                self.assertNotEqual(sock.recv(200), b"")
            except (BlockingIOError, ssl.SSLWantReadError):
                pass

    def test_clients_that_pipeline_requests_and_read_nothing_hold_no_worker(self):
        raise_descriptor_limit(4096)
        self.serve(threads=4, keep_alive_max_requests=1000, keep_alive_timeout=30000,
                   receive_timeout=30000)
        normal = self.normal_client()
        request = b"GET /large.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"
        pipeliners = []
        for _ in range(100):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(CLIENT_TIMEOUT_S)
            sock.connect(("127.0.0.1", self.folder.http_port))
            # Three answers of 1 MiB each: far more than the buffers on the way hold.
            sock.sendall(request * 3)
            pipeliners.append(sock)
        self.addCleanup(lambda: [s.close() for s in pipeliners])
        self.probe(normal)
        # The answers waited for their reader and come in order.
        client = Connected(pipeliners[0])
        for _ in range(3):
            reply = client.reply()
            self.assertEqual(reply.status, 200)
            self.assertTrue(bytes(reply.body) == LARGE)

    @unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
    def test_slow_uploads_to_php_hold_no_worker(self):
        raise_descriptor_limit(4096)
        install_php_pages(self.folder, "PHPFCGI")
        self.folder.write("htdocs/echo.php", ECHO_PHP)
        self.serve(threads=4, receive_timeout=20000, keep_alive_timeout=20000)
        page = b"GET /query.php?a=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        # The pool's first PHP process starts with the first request.
        self.normal_request(page, 200, None)
        normal = self.normal_client(page, 200, None)
        body = b"0123456789"
        uploaders = []
        for _ in range(80):
            sock = socket.create_connection(("127.0.0.1", self.folder.http_port),
                                            timeout=CLIENT_TIMEOUT_S)
            sock.sendall(b"POST /echo.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body))
            uploaders.append([sock, 0])
        self.addCleanup(lambda: [u[0].close() for u in uploaders])
        stop = threading.Event()

        def drip():
            # One more body byte from every uploader every five seconds.
            while not stop.wait(5):
                for uploader in uploaders:
                    if uploader[1] < len(body) - 1:
                        uploader[0].sendall(body[uploader[1]:uploader[1] + 1])
                        uploader[1] += 1

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            # The normal client's page needs a worker itself.
            self.probe(normal)
        finally:
            stop.set()
            dripper.join(5)
        # The uploads complete and reach the script whole.
        for uploader in uploaders[:10]:
            uploader[0].sendall(body[uploader[1]:])
            answer = b""
            while True:
                chunk = uploader[0].recv(65536)
                if not chunk:
                    break
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:40])
            self.assertTrue(answer.endswith(b"\r\n\r\n10:" + body), answer[-40:])

    def answers_wait_without_workers(self, big, page, readers_count, **speed):
        """readers_count clients ask for the 1 MiB answer of big and read nothing of it; once
        each has the start of its answer, a normal client asks for page once a second, answered
        each time within a bound taken from its time before (the first request, which may start a
        process, not counted); then no
        worker is busy, and a reader that starts now gets its whole answer, in order."""
        raise_descriptor_limit(4096)
        self.serve(receive_timeout=60000, keep_alive_timeout=60000, **speed)
        self.normal_request(page, 200, None)
        normal = self.normal_client(page, 200, None)
        readers = []
        for _ in range(readers_count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(CLIENT_TIMEOUT_S)
            sock.connect(("127.0.0.1", self.folder.http_port))
            sock.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                         % big)
            readers.append(sock)
        self.addCleanup(lambda: [s.close() for s in readers])
        # Every script ran (and every process of a pool started): each reader has bytes waiting.
        for sock in readers:
            ready, _, _ = select.select([sock], [], [], CLIENT_TIMEOUT_S)
            self.assertEqual(ready, [sock], "a script never answered")
        normal.every_second(self, PROBES)
        self.status_rewritten()
        self.assertEqual(self.busy_workers(), 0, "a worker holds a client that reads nothing")
        self.assert_alive()
        status, body = read_to_close(readers[0])
        self.assertEqual(status, 200)
        self.assertTrue(body == BIG_ANSWER, "%d bytes" % len(body))

    @unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
    def test_clients_that_read_nothing_of_a_php_answer_hold_no_worker_or_process(self):
        # More clients than PHP processes, as many as workers.
        processes = 3
        install_php_pages(self.folder, "PHPFCGI")
        self.folder.write("htdocs/big.php", BIG_PHP)
        self.answers_wait_without_workers(b"/big.php", PHP_PAGE, processes + 5,
                                          threads=processes + 5, fcgi_processes=processes)

    def test_clients_that_read_nothing_of_a_cgi_answer_hold_no_worker(self):
        self.folder.write("cfg/cgi.txt", ".sh;$\n")
        self.program("htdocs/big.sh", BIG_SH)
        self.program("htdocs/echo.sh", ECHO_SH)
        page = b"GET /echo.sh HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        self.answers_wait_without_workers(b"/big.sh", page, 6, threads=6)

    @unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
    def test_a_client_reading_a_php_answer_below_the_minimum_rate_is_closed(self):
        install_php_pages(self.folder, "PHPFCGI")
        # 4 MiB, almost all of it waiting in the temporary file.
        self.folder.write("htdocs/big.php", BIG_PHP.replace("16384", "65536"))
        self.serve(receive_timeout=2000, min_send_rate=500 * 1024)
        reader = self.slow_reader("/big.php")
        # 50 KiB a second: the answer would take 80 seconds; the server gives up after one
        # receive time-out and resets the connection, so the megabytes the system took for this
        # loopback client (its send buffer grows to them at once) are dropped, not drained.
        closed, received = self.read_at_50_kib_a_second(reader)
        self.assertTrue(closed, "a reader at 50 KiB/s was kept")
        self.assertLess(received, 1 << 20)
        self.normal_request(PHP_PAGE, 200, None)

    def test_a_thousand_keep_alive_connections_from_one_address_are_all_served(self):
        raise_descriptor_limit(4096)
        # Shipped limits: the per-address limit applies only under pressure, which a thousand
        # connections of ten thousand are not.
        self.serve(keep_alive_timeout=120000, receive_timeout=120000)
        clients = [Client(self.folder.http_port, timeout=CLIENT_TIMEOUT_S) for _ in range(1000)]
        self.addCleanup(lambda: [c.close() for c in clients])
        self.ask_twice_on_each(clients, 120)


# A PHP page of 16 MiB: 262,144 numbered lines of 64 bytes.
HUGE_LINES = 262144
HUGE_PHP = BIG_PHP.replace("16384", str(HUGE_LINES))
HUGE_SH = BIG_SH.replace("16383", str(HUGE_LINES - 1))
MIB = 1024 * 1024


def spooled_bytes(pid, folder):
    """Bytes of the files process pid holds open in folder (its answers' spool files)."""
    total = 0
    fds = "/proc/%d/fd" % pid
    for name in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, name)).startswith(folder + "/"):
                total += os.stat(os.path.join(fds, name)).st_size
        except OSError:
            pass  # closed meanwhile
    return total


class SpoolBudget(SlowClientCase):
    """Slow readers of large PHP (or CGI) answers from one or more addresses, with the spool in a
    folder of its own and a small budget: the spool stays within its bound, the PHP pool (or the
    workers) keeps answering another address, a 5 MB upload lands and a client that reads at a
    normal rate gets a large answer whole."""

    TOTAL = 16 * MIB
    PER_ADDRESS = 6 * MIB
    PROCESSES = 2

    def serve_with_spool(self):
        if PHP_CGI is None:
            self.skipTest("php-cgi is not installed")
        install_php_pages(self.folder, "PHPFCGI")
        self.folder.write("htdocs/huge.php", HUGE_PHP)
        self.folder.write("htdocs/echo.php", ECHO_PHP)
        self.folder.write("cfg/cgi.txt", self.folder.read("cfg/cgi.txt") + ".sh;$\n")
        self.program("htdocs/huge.sh", HUGE_SH)
        self.program("htdocs/echo.sh", ECHO_SH)
        spool = self.folder.path("spool")
        os.mkdir(spool)
        before = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = spool
        try:
            self.serve(threads=4, fcgi_processes=self.PROCESSES, max_spool=self.TOTAL,
                       max_spool_per_address=self.PER_ADDRESS, receive_timeout=60000,
                       keep_alive_timeout=60000, fcgi_gateway_timeout=30000)
        finally:
            if before is None:
                os.environ.pop("TMPDIR", None)
            else:
                os.environ["TMPDIR"] = before
        return spool

    def readers(self, count, addresses, script):
        """count connections from addresses 127.0.0.10 onwards (round robin over addresses)
        that ask for the 16 MiB answer of script (".php" or ".sh") and read 2 KB a second each,
        above min_send_rate; the largest spool seen (sampled every tenth of a second until
        self.sampling is cleared) is in self.most_spooled."""
        sockets = []
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(CLIENT_TIMEOUT_S)
            sock.bind(("127.0.0.%d" % (10 + i % addresses), 0))
            sock.connect(("127.0.0.1", self.folder.http_port))
            sock.sendall(b"GET /huge%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                         % script)
            sock.settimeout(0)
            sockets.append(sock)
        self.addCleanup(lambda: [s.close() for s in sockets])
        self.reader_sockets = sockets
        self.most_spooled = 0
        self.sampling = True
        stop = threading.Event()

        def read_slowly():
            while not stop.wait(0.1):
                if self.sampling:
                    self.most_spooled = max(self.most_spooled,
                                            spooled_bytes(self.process.pid, self.spool))
                for sock in sockets:
                    try:
                        sock.recv(200)
                    except (BlockingIOError, OSError):
                        pass

        reader = threading.Thread(target=read_slowly)
        reader.start()

        def end():
            stop.set()
            reader.join(5)

        self.addCleanup(end)
        return end

    def upload_lands(self, script):
        body = os.urandom(5 * 1000 * 1000)
        sock = socket.create_connection(("127.0.0.1", self.folder.http_port),
                                        timeout=CLIENT_TIMEOUT_S, source_address=(NORMAL_SOURCE, 0))
        self.addCleanup(sock.close)
        sock.sendall(b"POST /echo%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n" % (script, len(body)) + body)
        status, answer = read_to_close(sock)
        self.assertEqual(status, 200)
        self.assertTrue(answer == b"%d:" % len(body) + body, "upload cut: %d bytes" % len(answer))

    def check_spool(self, readers_count, addresses, bound, script=b".php"):
        self.spool = self.serve_with_spool()
        page = b"GET /echo%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % script
        self.normal_request(page, 200, None)
        normal = self.normal_client(page, 200, None)
        end_readers = self.readers(readers_count, addresses, script)
        # Every reader's script ran (it has bytes waiting, or was closed for waiting too long),
        # and a process is free again for another address (not timed: the pool was busy making
        # the answers).
        for sock in self.reader_sockets:
            ready, _, _ = select.select([sock], [], [], CLIENT_TIMEOUT_S)
            self.assertEqual(ready, [sock], "a script never answered")
        self.normal_request(page, 200, None)
        # The slow readers hold their parts of the spool while the pool keeps answering.
        normal.every_second(self, PROBES)
        # The readers' spool (the upload's body below waits in the same folder, outside it).
        self.sampling = False
        self.assertGreater(self.most_spooled, 0, "nothing was spooled")
        self.assertLessEqual(self.most_spooled, bound)
        self.upload_lands(script)
        # A client that reads at a normal rate gets the whole large answer meanwhile.
        sock = socket.create_connection(("127.0.0.1", self.folder.http_port),
                                        timeout=CLIENT_TIMEOUT_S, source_address=(NORMAL_SOURCE, 0))
        self.addCleanup(sock.close)
        sock.sendall(b"GET /huge%s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                     % script)
        status, body = read_to_close(sock)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 64 * HUGE_LINES)
        self.assertTrue(body[-64:] == b"%063d\n" % (HUGE_LINES - 1))
        end_readers()
        self.assert_alive()

    def test_readers_from_one_address_take_its_part_of_the_spool(self):
        self.check_spool(4, 1, self.PER_ADDRESS)

    def test_readers_from_several_addresses_take_the_spool_up_to_its_total(self):
        self.check_spool(6, 3, self.TOTAL)

    def test_readers_of_a_cgi_program_from_one_address_take_its_part_of_the_spool(self):
        self.check_spool(6, 1, self.PER_ADDRESS, b".sh")


class ChunkedBodies(SlowClientCase):

    def setUp(self):
        super().setUp()
        if CURL is None:
            self.skipTest("curl is not installed")
        self.folder.write("cfg/cgi.txt", ".sh;$\n")
        self.program("htdocs/echo.sh", ECHO_SH)

    def curl_upload(self, url, data, *args):
        """curl -T - (a chunked upload of data from standard input): (status, body)."""
        result = subprocess.run([CURL, "-s", "-S", "--max-time", "30", "-T", "-", "-o", "-",
                                 "-w", "\n%{http_code}"] + list(args) + [url],
                                input=data, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        body, _, status = result.stdout.rpartition(b"\n")
        return int(status), body

    def test_chunked_uploads_reach_webdav_and_scripts_decoded(self):
        home = self.folder.path("users/bob")
        os.makedirs(home)
        self.folder.write("cfg/ftpuser.txt", "bob;%s;%s\n" % (self.hash_of("bob-pw"), home))
        self.serve()
        base = "http://127.0.0.1:%d" % self.folder.http_port
        for size in (0, 1000, 300000):
            data = os.urandom(size)
            with self.subTest(size=size):
                status, _ = self.curl_upload(base + "/webdav-users/bob/up.bin", data,
                                             "-u", "bob:bob-pw")
                self.assertEqual(status, 201)
                with open(os.path.join(home, "up.bin"), "rb") as f:
                    self.assertTrue(f.read() == data)
                # The program reads the decoded body and its length.
                status, body = self.curl_upload(base + "/echo.sh", data, "-X", "POST")
                self.assertEqual(status, 200)
                self.assertTrue(body == b"%d:" % size + data, body[:40])

    @unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
    def test_a_chunked_upload_reaches_php_decoded(self):
        install_php_pages(self.folder, "PHPFCGI")
        self.folder.write("htdocs/echo.php", ECHO_PHP)
        self.serve(threads=4)
        data = os.urandom(200000)
        status, body = self.curl_upload("http://127.0.0.1:%d/echo.php" % self.folder.http_port,
                                        data, "-X", "POST")
        self.assertEqual(status, 200)
        self.assertTrue(body == b"%d:" % len(data) + data, body[:40])

    def test_framing_defences_and_the_body_limit(self):
        self.serve(max_request_body=1000)
        cases = (
            ("Content-Length with Transfer-Encoding",
             b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400),
            ("a coding before chunked",
             b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n"
             b"\r\n5\r\nhello\r\n0\r\n\r\n", 501),
            ("a chunked body past the limit",
             b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
             + (b"1f4\r\n" + b"x" * 500 + b"\r\n") * 3 + b"0\r\n\r\n", 413),
            ("a Content-Length past the limit",
             b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\n\r\n"
             + b"y" * 1001, 413),
            ("a broken chunked body",
             b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhelloXY\r\n0\r\n\r\n", 400),
        )
        for name, request, status in cases:
            with self.subTest(case=name):
                client = self.connect()
                client.send(request)
                reply = client.reply()
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.header("Connection"), "close")
                self.assertTrue(closed_by_peer(client.sock, 5))
                self.assert_served(what="after " + name)
        # A body within the limit is served.
        client = self.connect()
        client.send(b"POST /echo.sh HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n")
        answer = b""
        while True:
            chunk = client.sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        reply = parse(answer)
        self.assertEqual((reply.status, reply.complete), (200, True), answer[:40])
        self.assertTrue(reply.body.endswith(b"3:abc"), reply.body[-20:])

    def test_a_tls_handshake_on_the_plain_port_is_answered_400_at_once(self):
        self.serve(receive_timeout=30000)
        began = time.monotonic()
        sock = self.raw()
        sock.sendall(client_hello())
        sock.settimeout(AT_ONCE_S)
        answer = sock.recv(65536)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:40])
        self.assertTrue(closed_by_peer(sock, AT_ONCE_S))
        self.assertLess(time.monotonic() - began, AT_ONCE_S)


if __name__ == "__main__":
    unittest.main()
