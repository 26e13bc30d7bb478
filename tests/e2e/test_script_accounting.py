"""corvane_cmd accounting for the FastCGI scripts its event loops run: one "Execute:" line per
request, also when the loop hands the request to a worker (the first request that starts a pool
process, a folder with Header lines, an outside server named by host name); the status file's
threads_working counts the scripts the loops run; a script's body that the loop refuses (507,
413) is answered and logged with its request line."""

import os
import re
import shutil
import subprocess
import threading
import unittest

from corvane_e2e import (ProgramTestCase, end_process_group, fetch, free_port, set_keys,
                         wait_until)
from test_fastcgi import wait_for_port

HELLO = "<?php echo 'hello ', basename($_SERVER['SCRIPT_NAME']);"


class ScriptCase(ProgramTestCase):

    def serve(self, handlers, env=None, init=None, **speed):
        """corvane_cmd at log level 2 (its console shows the "Execute:" lines)."""
        self.folder.write("cfg/cgi.txt", handlers)
        speed.setdefault("threads", "2")
        speed.setdefault("fcgi_gateway_timeout", "20000")
        speed.setdefault("htaccess_support", "true")
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"), **speed))
        if init:
            self.folder.write("cfg/init.txt", set_keys(self.folder.read("cfg/init.txt"), **init))
        # The pool's sockets inside the test's folder, so a killed server leaves nothing in /tmp.
        environment = dict(os.environ, TMPDIR=self.folder.root)
        environment.update(env or {})
        self.process = self.folder.start("--loglevel=2", env=environment)
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        self.base = "http://127.0.0.1:%d" % self.folder.http_port

    def console(self):
        return self.folder.output(self.process)

    def wait_for_scripts(self, count):
        """Waits until count scripts have ended (each logs its execution time)."""
        wait_until(lambda: self.console().count("Script execution time = ") >= count, 30,
                   "fewer than %d scripts ended" % count)

    def executed(self, script):
        """The gateways of the console's "Execute:" lines that name script."""
        lines = []
        for line in self.console().splitlines():
            found = re.search(r"Execute: (\S+) (\(.*\))$", line.rstrip())
            if found and found.group(1).endswith("/" + script):
                lines.append(found.group(2))
        return lines

    def start_outside_server(self):
        """php-cgi as an outside FastCGI server on a free port of 127.0.0.1: its port."""
        php_cgi = shutil.which("php-cgi")
        if php_cgi is None:
            self.skipTest("php-cgi is not installed (tools/install-deps installs it)")
        port = free_port()
        peer = subprocess.Popen([php_cgi, "-b", "127.0.0.1:%d" % port],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(end_process_group, peer)
        wait_for_port(port, peer)
        return port

    def status_value(self, key):
        for line in self.folder.read("log/current_status.log").splitlines():
            if line.startswith(key + " = "):
                return int(line.split(" = ")[1])
        return None


class ExecuteLines(ScriptCase):

    def test_each_pool_request_logs_one_execute_line_wherever_it_runs(self):
        self.folder.write("htdocs/first.php", HELLO)
        self.folder.write("htdocs/again.php", HELLO)
        self.folder.write("htdocs/headers/.htaccess", "Header set X-Folder yes\n")
        self.folder.write("htdocs/headers/hdr.php", HELLO)
        self.serve(".php;PHPFCGI\n", fcgi_processes="1")
        # The first request starts the pool's process; a folder with Header lines goes to a
        # worker; the request between them stays on the loop.
        self.assertEqual(fetch(self.base + "/first.php")[::2], (200, b"hello first.php"))
        self.assertEqual(fetch(self.base + "/again.php")[::2], (200, b"hello again.php"))
        status, headers, body = fetch(self.base + "/headers/hdr.php")
        self.assertEqual((status, body), (200, b"hello hdr.php"))
        self.assertIn(("x-folder", "yes"), headers)
        self.wait_for_scripts(3)
        for script in ("first.php", "again.php", "hdr.php"):
            with self.subTest(script=script):
                lines = self.executed(script)
                self.assertEqual(len(lines), 1, self.console())
                self.assertEqual(lines[0], "(PHPFCGI)")
        self.assertEqual(self.console().count("Execute: "), 3, self.console())

    def test_an_outside_server_named_by_host_name_logs_one_execute_line(self):
        port = self.start_outside_server()
        self.folder.write("htdocs/named.php", HELLO)
        self.serve(".php;FCGI localhost:%d\n" % port)
        for n in range(2):
            status, _, body = fetch(self.base + "/named.php?n=%d" % n)
            self.assertEqual((status, body), (200, b"hello named.php"))
        self.wait_for_scripts(2)
        lines = self.executed("named.php")
        self.assertEqual(len(lines), 2, self.console())
        self.assertEqual(lines, ["(FCGI localhost:%d)" % port] * 2)


class StatusFile(ScriptCase):

    def test_threads_working_counts_the_scripts_the_loops_run(self):
        flag = os.path.join(self.folder.root, "flag")
        self.folder.write("htdocs/quick.php", "<?php usleep(200000); echo 'quick';")
        self.folder.write("htdocs/wait.php",
                          "<?php echo \"started\\n\"; flush();\n"
                          "for ($i = 0; $i < 2000 && !file_exists($_GET['flag']); $i++)"
                          " usleep(25000);\necho 'done';\n")
        # Two workers: three scripts at once are more than the workers could count.
        self.serve(".php;PHPFCGI\n", threads="2", fcgi_processes="3")
        results = []

        def ask(path):
            results.append(fetch(self.base + path))

        # Three processes are started first, so the waiting scripts run on the loops.
        warm = [threading.Thread(target=ask, args=("/quick.php",)) for _ in range(3)]
        for t in warm:
            t.start()
        for t in warm:
            t.join(60)
        self.assertEqual([r[::2] for r in results], [(200, b"quick")] * 3)
        results.clear()
        waiting = [threading.Thread(target=ask, args=("/wait.php?flag=" + flag,))
                   for _ in range(3)]
        for t in waiting:
            t.start()
        try:
            # The status file is written every ten seconds.
            wait_until(lambda: self.status_value("threads_working") == 3, 30,
                       "threads_working never showed the three scripts: %r"
                       % self.folder.read("log/current_status.log"))
        finally:
            with open(flag, "w"):
                pass
            for t in waiting:
                t.join(60)
        self.assertEqual([r[::2] for r in results], [(200, b"started\ndone")] * 3)
        # At the stop the status file is written once more: nothing is counted any more.
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(self.process, timeout=30), 0)
        self.assertEqual(self.status_value("threads_working"), 0)


class RefusedBodies(ScriptCase):

    def test_a_script_body_the_loop_refuses_is_logged_with_its_request(self):
        port = self.start_outside_server()
        self.folder.write("htdocs/upload.php", "<?php echo strlen(file_get_contents('php://input'));")
        log = os.path.join(self.folder.root, "access.log")
        # No folder takes the spooled body (TMPDIR names /proc): bodies above what the loop
        # keeps in memory cannot be stored.
        self.serve(".php;FCGI 127.0.0.1:%d\n" % port, env={"TMPDIR": "/proc"},
                   init={"enableLog": "true", "logFile": log}, max_request_body="300000")
        self.assertEqual(fetch(self.base + "/upload.php?small", "--data-binary", "x" * 1000)[::2],
                         (200, b"1000"))
        cases = [("/upload.php?stored", 200000, 507), ("/upload.php?large", 400000, 413)]
        for target, size, status in cases:
            with self.subTest(target=target):
                body = os.path.join(self.folder.root, "body")
                with open(body, "wb") as f:
                    f.write(b"y" * size)
                self.assertEqual(fetch(self.base + target, "--data-binary", "@" + body)[0],
                                 status)

        def read_log():
            try:
                with open(log, "rb") as f:
                    return f.read().decode("utf-8", "replace")
            except FileNotFoundError:
                return ""
        # Each loop writes its gathered lines when it is idle: wait for every line.
        for target, _, status in cases:
            marker = '"POST %s HTTP/1.1" %d ' % (target, status)
            wait_until(lambda: marker in read_log(), 15, "no line %s in %r" % (marker, read_log()))
        self.assertNotRegex(read_log(), re.compile(r'\] "" '))


if __name__ == "__main__":
    unittest.main()
