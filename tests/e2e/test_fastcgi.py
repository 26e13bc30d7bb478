"""corvane_cmd running scripts through FastCGI: PHP through its own pool of php-cgi processes
("PHPFCGI") and outside FastCGI servers ("FCGI <address>"): Debian's php-fpm over TCP and
fcgiwrap running a shell CGI program over TCP and a Unix-domain socket. The pool's processes end
with the server, also when the server is killed."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from corvane_e2e import (PhpPageChecks, ProgramTestCase, end_process_group, fetch, free_port,
                         header_values, install_php_pages, set_keys, wait_until)


def pool_processes(server_pid, slots=False):
    """{pid: command line} of the processes whose command line names a socket of the server's
    pool; with slots, only those the server started itself, one a slot (each forks its PHP
    worker)."""
    marker = "CorvanePipe_%d_" % server_pid
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")[:-1]
            with open("/proc/%s/stat" % name) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if any(marker in arg for arg in args) and (not slots or parent == server_pid):
            found[int(name)] = args
    return found


def wait_for_port(port, process, timeout=20):
    def accepts():
        if process.poll() is not None:
            raise AssertionError("the FastCGI server ended with %s" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(accepts, timeout, "port %d not listening" % port)


class FastCgiCase(ProgramTestCase, PhpPageChecks):

    def start_server(self):
        """corvane_cmd with its temporary folder (the pool's sockets) inside the test's folder,
        so a server killed by a test or by the clean-up leaves nothing behind in /tmp."""
        return self.folder.start(env=dict(os.environ, TMPDIR=self.folder.root))

    def serve(self, handler, **speed):
        install_php_pages(self.folder, handler)
        speed.setdefault("threads", "4")
        speed.setdefault("fcgi_gateway_timeout", "20000")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        self.process = self.start_server()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port

    def request_until(self, target, marker):
        """A connection that asked for target (the connection to close after it) and has read
        until marker arrived: (socket, what was read)."""
        s = socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=30)
        self.addCleanup(s.close)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                   % target).encode())
        data = b""
        while marker not in data:
            chunk = s.recv(65536)
            self.assertTrue(chunk, "the connection ended before %r: %r" % (marker, data))
            data += chunk
        return s, data

    @staticmethod
    def read_to_end(s, data):
        """data and the rest of what s brings until the peer closes."""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk

    def start_peer(self, args):
        """An outside FastCGI server in a process group of its own, ended with every process
        it started (fcgiwrap's children outlive fcgiwrap otherwise)."""
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(end_process_group, process)
        return process


class PhpPoolTest(FastCgiCase):

    def test_php_pages_through_the_pool(self):
        self.serve("PHPFCGI")
        self.check_php_pages(self.base)

    def test_output_reaches_the_client_while_the_script_runs(self):
        self.serve("PHPFCGI")
        self.folder.write("htdocs/progressive.php",
                          "<?php echo \"first\\n\"; flush();\n"
                          "for ($i = 0; $i < 400 && !file_exists($_GET['flag']); $i++) usleep(25000);\n"
                          "echo file_exists($_GET['flag']) ? \"second\\n\" : \"too late\\n\";\n")
        flag = os.path.join(self.folder.root, "flag")
        s, data = self.request_until("/progressive.php?flag=" + flag, b"first")
        # The script waits for this file: its first piece came while it still ran.
        with open(flag, "w"):
            pass
        self.assertIn(b"second", self.read_to_end(s, data))

    def test_status_file_counts_processes_and_stop_ends_them(self):
        self.serve("PHPFCGI", fcgi_processes="3")
        # Three requests at once need three slots.
        results = []
        threads = [threading.Thread(target=lambda: results.append(fetch(self.base + "/loop.php")[0]))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [500, 500, 500])
        processes = pool_processes(self.process.pid, slots=True)
        self.assertEqual(len(processes), 3, processes)
        wait_until(lambda: "fcgi_processes = 3\r\n" in self.folder.read("log/current_status.log"),
                   10, "status file without fcgi_processes = 3")
        # The sockets live in a private folder of this run.
        socket_path = next(iter(processes.values()))[-1]
        folder = os.path.dirname(socket_path)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.stat(socket_path).st_mode))

        self.folder.write("stop", "")
        self.folder.wait_for_exit(self.process, timeout=30)
        self.assertEqual(pool_processes(self.process.pid), {})
        self.assertFalse(os.path.exists(folder))

    def test_each_host_runs_php_with_its_own_php_ini(self):
        install_php_pages(self.folder, "PHPFCGI")
        self.folder.write("cfg/php.ini", self.folder.read("cfg/php.ini") + "memory_limit=96M\n")
        self.folder.write("htdocs/ini.php", "<?php echo ini_get('memory_limit');")
        htdocs = self.folder.path("htdocs")
        self.folder.write("cfg/vhost.txt",
                          "second = second.test ; %s\nown = own.test ; %s\n" % (htdocs, htdocs))
        self.folder.write("cfg/vhost/second/php.ini", "memory_limit=48M\n")
        own_ini = os.path.join(self.folder.root, "own php.ini")
        with open(own_ini, "w") as f:
            f.write("memory_limit=24M\n")
        # A handler that names its own php.ini keeps it; "./php-cgi.exe" stands for php-cgi.
        self.folder.write("cfg/vhost/own/cgi.txt", '.php;PHPFCGI ./php-cgi.exe -c "%s"\n' % own_ini)
        self.process = self.start_server()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        base = "http://127.0.0.1:%d" % self.folder.http_port
        for host, limit in (("127.0.0.1", b"96M"), ("second.test", b"48M"), ("own.test", b"24M")):
            with self.subTest(host=host):
                status, _, body = fetch(base + "/ini.php", "-H", "Host: " + host)
                self.assertEqual((status, body), (200, limit))
        # One slot each: the sockets are shared names, taken by the first command line.
        commands = sorted(" ".join(args)
                          for args in pool_processes(self.process.pid, slots=True).values())
        self.assertEqual(len(commands), 3, commands)
        self.assertTrue(all(c.startswith("php-cgi -c ") for c in commands), commands)

    def test_php_errors_go_to_the_log_folder_unless_php_ini_names_a_file(self):
        install_php_pages(self.folder, "PHPFCGI")
        htdocs = self.folder.path("htdocs")
        self.folder.write("cfg/vhost.txt", "own = own.test ; %s\n" % htdocs)
        own_log = os.path.join(self.folder.root, "own errors.log")
        self.folder.write("cfg/vhost/own/php.ini",
                          self.folder.read("cfg/php.ini") + 'error_log="%s"\n' % own_log)
        self.process = self.start_server()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        base = "http://127.0.0.1:%d" % self.folder.http_port
        server_log = self.folder.path("log/php_error.log")
        for mark, host, path in (("server", "127.0.0.1", server_log), ("own", "own.test", own_log)):
            with self.subTest(host=host):
                self.check_error_log(base, path, mark, host=host)
        # The host whose php.ini names a file keeps its lines out of the server's.
        self.assertNotIn("note own", self.folder.read("log/php_error.log"))

    def test_server_ended_by_a_signal_takes_its_processes_along(self):
        install_php_pages(self.folder, "PHPFCGI")
        for run, sig in enumerate((signal.SIGTERM, signal.SIGKILL), start=1):
            with self.subTest(signal=sig.name):
                process = self.start_server()
                self.folder.wait_for_log("Listening on ", count=2 * run, timeout=20)
                base = "http://127.0.0.1:%d" % self.folder.http_port
                self.assertEqual(fetch(base + "/created.php")[0], 201)
                self.assertEqual(len(pool_processes(process.pid, slots=True)), 1)
                pool = pool_processes(process.pid)
                socket_folder = os.path.dirname(next(iter(pool.values()))[-1])
                process.send_signal(sig)
                self.folder.wait_for_exit(process, timeout=30)

                def gone():
                    for pid in pool:
                        try:
                            with open("/proc/%d/stat" % pid) as f:
                                if ") Z" not in f.read():
                                    return False
                        except OSError:
                            pass
                    return True
                wait_until(gone, 10, "pool processes outlived the server")
                if sig == signal.SIGTERM:
                    self.assertFalse(os.path.exists(socket_folder))


class OutsideFastCgiTest(FastCgiCase):

    def test_php_fpm_over_tcp(self):
        fpm = shutil.which("php-fpm8.2") or shutil.which("php-fpm")
        if fpm is None:
            self.skipTest("php-fpm is not installed (tools/install-deps installs it)")
        port = free_port()
        root = self.folder.root
        as_root = os.geteuid() == 0
        conf = os.path.join(root, "fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\nerror_log = %s/fpm.log\ndaemonize = no\npid = %s/fpm.pid\n"
                    "[www]\nlisten = 127.0.0.1:%d\npm = static\npm.max_children = 2\n%s"
                    % (root, root, port, "user = root\ngroup = root\n" if as_root else ""))
        self.serve("FCGI 127.0.0.1:%d" % port)
        args = [fpm, "-F", "-y", conf, "-c", self.folder.path("cfg/php.ini")]
        peer = self.start_peer(args + (["-R"] if as_root else []))
        wait_for_port(port, peer)
        self.check_php_pages(self.base)

    def test_fcgiwrap_runs_a_shell_program(self):
        fcgiwrap = shutil.which("fcgiwrap") or (
            "/usr/sbin/fcgiwrap" if os.path.exists("/usr/sbin/fcgiwrap") else None)
        if fcgiwrap is None:
            self.skipTest("fcgiwrap is not installed (tools/install-deps installs it)")
        self.folder.write("htdocs/env.sh",
                          "#!/bin/sh\n"
                          "printf 'Content-Type: text/plain\\r\\nX-Gateway: %s\\r\\n\\r\\n' "
                          "\"$GATEWAY_INTERFACE\"\n"
                          "printf 'query=%s method=%s body=' \"$QUERY_STRING\" \"$REQUEST_METHOD\"\n"
                          "cat\n")
        self.folder.write("htdocs/gone.sh", "#!/bin/sh\nprintf 'Status: 404 Not Found\\r\\n\\r\\n'\n")
        for name in ("env.sh", "gone.sh"):
            os.chmod(self.folder.path("htdocs/" + name), 0o755)
        port = free_port()
        unix_path = os.path.join(self.folder.root, "fcgiwrap.sock")
        tcp = self.start_peer([fcgiwrap, "-c", "2", "-s", "tcp:127.0.0.1:%d" % port])
        local = self.start_peer([fcgiwrap, "-c", "2", "-s", "unix:" + unix_path])
        wait_for_port(port, tcp)
        wait_until(lambda: os.path.exists(unix_path), 20, "fcgiwrap's socket did not appear")
        self.folder.write("cfg/vhost.txt", "unix = unix.test ; %s\n" % self.folder.path("htdocs"))
        self.folder.write("cfg/vhost/unix/cgi.txt", ".sh;FCGI %s\n" % unix_path)
        self.folder.write("cfg/cgi.txt", ".sh;FCGI 127.0.0.1:%d\n" % port)
        self.process = self.start_server()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        base = "http://127.0.0.1:%d" % self.folder.http_port
        for host in ("127.0.0.1", "unix.test"):
            with self.subTest(host=host):
                status, headers, body = fetch(base + "/env.sh?x=1", "-H", "Host: " + host,
                                              "--data-binary", "posted bytes")
                self.assertEqual(status, 200)
                self.assertEqual(header_values(headers, "x-gateway"), ["CGI/1.1"])
                self.assertEqual(body, b"query=x=1 method=POST body=posted bytes")
                # A chunked body reaches the program decoded.
                status, _, body = fetch(base + "/env.sh?x=2", "-H", "Host: " + host,
                                        "-H", "Transfer-Encoding: chunked",
                                        "--data-binary", "chunked bytes")
                self.assertEqual((status, body), (200, b"query=x=2 method=POST body=chunked bytes"))
                status, _, _ = fetch(base + "/gone.sh", "-H", "Host: " + host)
                self.assertEqual(status, 404)


def read_answers(sock, count, timeout=30):
    """Reads count HTTP answers (framed by Content-Length or chunked) from sock; [(status,
    body)]."""
    sock.settimeout(timeout)
    data = b""
    answers = []

    def more():
        nonlocal data
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the connection ended after %d answers: %r" % (len(answers), data))
        data += chunk

    while len(answers) < count:
        while b"\r\n\r\n" not in data:
            more()
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        body = b""
        if "content-length" in fields:
            length = int(fields["content-length"])
            while len(data) < length:
                more()
            body, data = data[:length], data[length:]
        elif fields.get("transfer-encoding") == "chunked":
            while True:
                while b"\r\n" not in data:
                    more()
                size_line, _, data = data.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                while len(data) < size + 2:
                    more()
                body += data[:size]
                data = data[size + 2:]
                if size == 0:
                    break
        answers.append((int(lines[0].split(" ")[1]), body))
    return answers


class LoopExchangeTest(FastCgiCase):
    """The event loop speaks FastCGI to the pool itself: a busy pool queues requests, a process
    that dies or a client that leaves mid-answer costs nothing else, pipelined requests keep
    their own state, and a process keeps serving over its kept connection."""

    def page(self, name, text):
        self.folder.write("htdocs/" + name, text)

    def test_more_requests_than_processes_are_all_answered(self):
        self.serve("PHPFCGI", fcgi_processes="2", threads="2")
        self.page("slow.php", "<?php usleep(150000); echo 'n=' . $_GET['n'];")
        results = {}

        def ask(n):
            status, _, body = fetch(self.base + "/slow.php?n=%d" % n)
            results[n] = (status, body)

        threads = [threading.Thread(target=ask, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, {n: (200, b"n=%d" % n) for n in range(12)})
        self.assertLessEqual(len(pool_processes(self.process.pid, slots=True)), 2)

    def test_busy_pool_answers_504_after_the_gateway_time_out(self):
        self.serve("PHPFCGI", fcgi_processes="1", fcgi_gateway_timeout="2000")
        flag = os.path.join(self.folder.root, "flag")
        self.page("wait.php", "<?php echo \"started\\n\"; flush();"
                              " for ($i = 0; $i < 800 && !file_exists($_GET['flag']); $i++)"
                              " { echo '.'; flush(); usleep(25000); } echo 'done';")
        self.page("hello.php", "<?php echo 'hello';")
        s, data = self.request_until("/wait.php?flag=" + flag, b"started")
        # The one process is busy with the first request.
        try:
            status, _, body = fetch(self.base + "/hello.php")
            self.assertEqual(status, 504)
            self.assertIn(b"Max. 2 Seconds", body)
        finally:
            with open(flag, "w"):
                pass
        self.assertIn(b"done", self.read_to_end(s, data))
        self.assertEqual(fetch(self.base + "/hello.php")[::2], (200, b"hello"))

    def test_a_process_that_dies_mid_answer_costs_only_its_request(self):
        self.serve("PHPFCGI", fcgi_processes="1")
        self.page("die.php", "<?php echo 'part'; flush(); posix_kill(getmypid(), 9); echo 'never';")
        self.page("hello.php", "<?php echo 'hello';")
        # The answer was cut: 502 when its header had not gone out yet, else a chunked body
        # without its last chunk, which curl reports as a failed transfer.
        try:
            status = fetch(self.base + "/die.php")[0]
        except AssertionError as error:
            self.assertIn("curl: (18)", str(error))
        else:
            self.assertEqual(status, 502)
        for _ in range(3):
            self.assertEqual(fetch(self.base + "/hello.php")[::2], (200, b"hello"))

    def test_pipelined_requests_each_get_their_own_answer(self):
        self.serve("PHPFCGI")
        self.page("who.php", "<?php echo 'x=' . $_GET['x'] . ' ' . $_SERVER['REQUEST_METHOD'];")
        self.page("plain.txt", "static text")
        request = ("GET /who.php?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                   "GET /plain.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                   "POST /who.php?x=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                   "Connection: keep-alive\r\n\r\nbody"
                   "GET /who.php?x=4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=30) as s:
            s.sendall(request.encode())
            answers = read_answers(s, 4)
        self.assertEqual(answers, [(200, b"x=1 GET"), (200, b"static text"), (200, b"x=3 POST"),
                                   (200, b"x=4 GET")])

    def test_scripts_waiting_for_their_bodies_keep_their_own_state_on_a_shared_loop(self):
        # One loop answers everything: while each script request waits for the rest of its
        # body, the loop answers other requests through other folders' .htaccess rules.
        self.serve("PHPFCGI", event_loops="1", fcgi_processes="3")
        echo = ("<?php echo $_GET['n'], '|', $_SERVER['WHO'] ?? '', '|', $_SERVER['SCRIPT_NAME'], '|',"
                " file_get_contents('php://input');")
        for k in range(4):
            self.page("d%d/.htaccess" % k, "RewriteEngine On\nRewriteRule ^ - [E=WHO:folder%d]\n" % k)
            self.page("d%d/echo.php" % k, echo)
        self.page("plain.txt", "static text")
        waiting = []
        for k in range(4):
            s = socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=30)
            self.addCleanup(s.close)
            s.sendall(("POST /d%d/echo.php?n=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: 10\r\nConnection: close\r\n\r\nbody%d-"
                       % (k, k, k)).encode())
            waiting.append(s)
        # Other requests through the same folders are answered meanwhile.
        for k in (3, 1, 0, 2):
            status, _, body = fetch(self.base + "/d%d/echo.php?n=x%d" % (k, k))
            self.assertEqual((status, body), (200, b"x%d|folder%d|/d%d/echo.php|" % (k, k, k)))
        self.assertEqual(fetch(self.base + "/plain.txt")[::2], (200, b"static text"))
        for k in reversed(range(4)):
            waiting[k].sendall(b"end%d" % k)
        for k, s in enumerate(waiting):
            [(status, body)] = read_answers(s, 1)
            self.assertEqual((status, body),
                             (200, b"%d|folder%d|/d%d/echo.php|body%d-end%d" % (k, k, k, k, k)))

    def test_a_process_serves_on_over_its_kept_connection(self):
        self.serve("PHPFCGI", fcgi_processes="1")
        self.page("pid.php", "<?php echo getmypid();")
        pids = set()
        with socket.create_connection(("127.0.0.1", self.folder.http_port), timeout=30) as s:
            for _ in range(20):
                s.sendall(b"GET /pid.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Connection: keep-alive\r\n\r\n")
                [(status, body)] = read_answers(s, 1)
                self.assertEqual(status, 200)
                pids.add(body)
        # Every exchange ended cleanly: the process was never replaced.
        self.assertEqual(len(pids), 1, pids)

    def test_a_client_that_leaves_mid_answer_leaves_the_process_serving(self):
        self.serve("PHPFCGI", fcgi_processes="1")
        self.page("long.php", "<?php echo 'pid=', getmypid(), '!'; flush(); usleep(300000);"
                              " echo str_repeat('x', 300000);")
        self.page("pid.php", "<?php echo getmypid();")
        s, data = self.request_until("/long.php", b"!")
        s.close()
        first_pid = re.search(rb"pid=(\d+)!", data).group(1)
        # The rest of the answer was read and dropped; the same process answers next.
        status, _, pid = fetch(self.base + "/pid.php")
        self.assertEqual(status, 200)
        self.assertEqual(pid, first_pid)


    def test_stop_during_an_exchange_ends_the_server_and_its_processes(self):
        self.serve("PHPFCGI", fcgi_processes="1")
        self.page("hang.php", "<?php echo \"started\\n\"; flush(); sleep(60); echo 'late';")
        s, data = self.request_until("/hang.php", b"started")
        self.folder.write("stop", "")
        self.folder.wait_for_exit(self.process, timeout=30)
        # The connection ended with the server, without the script's last words.
        self.assertNotIn(b"late", self.read_to_end(s, data))
        wait_until(lambda: pool_processes(self.process.pid) == {}, 10, "pool processes left")

    def test_a_responder_that_refuses_the_connection_answers_500(self):
        port = free_port()  # nobody listens there
        self.serve("FCGI 127.0.0.1:%d" % port)
        self.page("page.php", "<?php echo 'never';")
        for _ in range(2):
            status, _, body = fetch(self.base + "/page.php")
            self.assertEqual(status, 500)
            self.assertNotIn(b"127.0.0.1", body)
        message = "FCGI connection via TCP/IP failed: 127.0.0.1:%d" % port
        wait_until(lambda: message in self.folder.read("log/error.log"), 10,
                   "no connection failure logged")


if __name__ == "__main__":
    unittest.main()
