"""The scheduler of cfg/crontab.txt in a running corvane_cmd: the event entries at start-up,
restart and stop, URL jobs (redirect chains, chunked bodies, saved bodies, HTTPS to the server
itself) and command jobs, against a small HTTP server of the test on loopback."""

import collections
import http.server
import os
import threading
import time
import unittest

from corvane_e2e import ProgramTestCase


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers the test's paths and counts every request by path."""

    protocol_version = "HTTP/1.1"
    hits = collections.Counter()
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name == "Transfer-Encoding" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with Recorder.lock:
            Recorder.hits[self.path] += 1
        parts = self.path.strip("/").split("/")
        port = self.server.server_address[1]
        if parts[0] == "hit":
            self.send(200, parts[1].encode())
        elif parts[0] == "redirect":
            # /redirect/<status>/<n>: n more redirects of that status, then the target.
            status, left = int(parts[1]), int(parts[2])
            target = ("/redirect/%d/%d" % (status, left - 1)) if left > 0 else "/hit/landed"
            self.send(status, b"moved", [("Location", "http://127.0.0.1:%d%s" % (port, target))])
        elif parts[0] == "loop":
            self.send(301, b"loop body %d" % Recorder.hits[self.path],
                      [("Location", "http://127.0.0.1:%d/loop" % port)])
        elif parts[0] == "relative":
            self.send(302, b"", [("Location", "/hit/never")])
        elif parts[0] == "chunked":
            self.send(200, b"4\r\nWiki\r\n6\r\npedia\x00\r\n0\r\n\r\n",
                      [("Transfer-Encoding", "chunked")])
        else:
            self.send(404, b"no")


class Scheduler(ProgramTestCase):
    def setUp(self):
        super().setUp()
        Recorder.hits.clear()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        os.makedirs(self.folder.path("out"), exist_ok=True)

    def crontab(self, *lines):
        self.folder.write("cfg/crontab.txt", "".join(line + "\n" for line in lines))

    # The jobs of one moment run one after the other (a redirect loop and a request to the
    # server itself among them), which a busy machine stretches.
    def wait_for_hits(self, path, count, timeout=60):
        deadline = time.monotonic() + timeout
        while Recorder.hits[path] < count:
            self.assertLess(time.monotonic(), deadline,
                            "%s asked %d times, wanted %d" % (path, Recorder.hits[path], count))
            time.sleep(0.05)

    def test_event_entries_run_at_startup_restart_and_stop(self):
        b = self.base
        self.crontab("# the server's own events",
                     "@startup * * * * %s/hit/startup" % b,
                     "@start * * * * %s/hit/start" % b,
                     "@stop * * * * %s/hit/stop" % b,
                     "@shutdown * * * * %s/hit/shutdown" % b,
                     "@start * * * 9 %s/hit/never-on-day-9" % b,
                     "1 2 3 4",
                     "*/0 * * * * exec true")
        # A restart file present early in a run is a leftover: it is removed after the fourth
        # second, and only a later one restarts the server.
        self.folder.write("restart", "")
        process = self.folder.start()
        self.wait_for_hits("/hit/startup", 1)
        self.wait_for_hits("/hit/start", 1)
        deadline = time.monotonic() + 15
        while self.folder.exists("restart"):
            self.assertLess(time.monotonic(), deadline, "leftover restart file not removed")
            time.sleep(0.05)
        self.folder.write("restart", "")
        self.wait_for_hits("/hit/stop", 1, timeout=15)
        self.wait_for_hits("/hit/start", 2)
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process, timeout=20), 0)
        self.assertEqual(Recorder.hits["/hit/startup"], 1)
        self.assertEqual(Recorder.hits["/hit/start"], 2)
        self.assertEqual(Recorder.hits["/hit/stop"], 2)
        self.assertEqual(Recorder.hits["/hit/shutdown"], 1)
        self.assertNotIn("/hit/never-on-day-9", Recorder.hits)
        errors = self.folder.read("log/error.log")
        self.assertIn("Invalid crontab: 1 2 3 4", errors)
        self.assertIn("Invalid crontab: */0 * * * * exec true", errors)
        self.assertIn("Cronjob executed: %s/hit/startup " % b, self.folder.status_log())

    def test_url_jobs_follow_redirects_decode_chunks_and_save_bodies(self):
        b = self.base
        self.crontab("@start * * * * %s/redirect/301/2 out/moved.txt" % b,
                     "@start * * * * %s/redirect/307/3 out/temporary.txt" % b,
                     "@start * * * * %s/loop out/loop.txt" % b,
                     "@start * * * * %s/chunked out/chunked.bin" % b,
                     "@start * * * * %s/relative out/relative.txt" % b,
                     "@start * * * * https://127.0.0.1:%d/ out/self.html" % self.folder.https_port,
                     "@start * * * * %s/hit/nosave" % b,
                     "@start * * * * %s/hit/done" % b)
        self.folder.write("out/relative.txt", "old")
        process = self.folder.start()
        self.wait_for_hits("/hit/done", 1)
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process, timeout=20), 0)

        self.assertEqual(self.folder.read("out/moved.txt"), "landed")
        self.assertEqual(self.folder.read("out/temporary.txt"), "landed")
        self.assertEqual(Recorder.hits["/hit/landed"], 2)
        # A job makes five requests at most; the fifth response is saved.
        self.assertEqual(Recorder.hits["/loop"], 5)
        self.assertEqual(self.folder.read("out/loop.txt"), "loop body 5")
        with open(self.folder.path("out/chunked.bin"), "rb") as f:
            self.assertEqual(f.read(), b"Wikipedia\x00")
        # A relative Location has no host: the job fails and the old file stays.
        self.assertEqual(self.folder.read("out/relative.txt"), "old")
        self.assertNotIn("/hit/never", Recorder.hits)
        self.assertIn("URL has no host", self.folder.read("log/error.log"))
        # HTTPS to the server itself (its own self-made certificate on loopback).
        self.assertEqual(self.folder.read("out/self.html"), self.folder.read("htdocs/index.html"))
        self.assertIn("Cronjob executed: %s/hit/nosave \r\n" % b, self.folder.status_log())

    def test_a_failing_job_names_its_line_and_stop_jobs_still_reach_the_server(self):
        b = self.base
        self.crontab("# a feed into a folder nobody made yet",
                     "@start * * * * %s/hit/feed feeds/hello.txt" % b,
                     "@stop * * * * http://127.0.0.1:%d/index.html out/at-stop.html"
                     % self.folder.http_port,
                     "@start * * * * %s/hit/done" % b)
        process = self.folder.start()
        self.wait_for_hits("/hit/done", 1)
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process, timeout=20), 0)
        # One error line: the job's line and text, the missing folder and where relative paths
        # start; the job of the stop found the server still answering.
        self.assertEqual(self.messages("log/error.log"), [
            "Cronjob failed: cfg/crontab.txt line 2: @start * * * * %s/hit/feed feeds/hello.txt: "
            "Cannot write file feeds/hello.txt: the folder feeds does not exist in %s (relative "
            "paths start from the program folder)" % (b, self.folder.dir)])
        self.assertEqual(Recorder.hits["/hit/feed"], 1)
        self.assertEqual(self.folder.read("out/at-stop.html"),
                         self.folder.read("htdocs/index.html"))

    def test_command_jobs_run_without_a_shell_and_are_ended_at_the_stop(self):
        self.crontab('@start * * * * exec /bin/sh -c "printf ran > out/ran.txt"',
                     "@start * * * * exec /bin/sh -c 'head -c 1048576 /dev/zero'",
                     '@start * * * * exec /bin/sh -c "echo $$ > out/pid.txt; exec sleep 600"')
        self.folder.write("cfg/speed.txt", self.folder.read("cfg/speed.txt")
                          .replace("cronjob_timeout=3600000", "cronjob_timeout=60000"))
        process = self.folder.start()
        deadline = time.monotonic() + 20
        while not self.folder.read("out/pid.txt").strip():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        pid = int(self.folder.read("out/pid.txt"))
        self.assertEqual(self.folder.read("out/ran.txt"), "ran")
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process, timeout=20), 0)
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        # The 1 MiB job did not hang on a full pipe.
        self.assertIn("Cronjob executed: /bin/sh -c 'head -c 1048576 /dev/zero'",
                      self.folder.status_log())


if __name__ == "__main__":
    unittest.main()
