"""corvane_cmd running: the stop and restart files, auto-finish, signals (SIGTERM stops the server
as the stop file does), the status file, a failed start and the folders it guards."""

import os
import re
import signal
import time
import unittest

from corvane_e2e import ProgramTestCase, TIME, log_lines

STOPPED = "Corvane with PHP 5.4.3 stopped"


class MarkerFiles(ProgramTestCase):
    def started(self, *args):
        process = self.folder.start(*args)
        # The run removes a "stop" file left from before just after it logs the document path:
        # a stop file is only written once the listeners are up.
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        return process

    def test_a_stop_file_stops_the_server_and_stays(self):
        process = self.started()
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process, timeout=10), 0)
        messages = self.manager_messages()
        self.assertEqual(messages[-2:], ["Stop signal received", STOPPED])
        self.assertTrue(self.folder.exists("stop"))

    def test_a_leftover_stop_file_is_removed_at_the_start(self):
        self.folder.write("stop", "")
        process = self.started("--auto-finish=2")
        self.assertEqual(self.folder.wait_for_exit(process), 0)
        self.assertFalse(self.folder.exists("stop"))
        self.assertNotIn("Stop signal received", self.messages())
        self.assertIn("Auto finish after 2 seconds", self.messages())

    def test_a_leftover_restart_file_is_removed_and_a_later_one_restarts(self):
        self.folder.write("restart", "")
        process = self.started()
        began = time.monotonic()
        while self.folder.exists("restart"):
            self.assertLess(time.monotonic() - began, 30, "leftover restart file not removed")
            time.sleep(0.05)
        # Removed after the fourth one-second wait, not honoured.
        self.assertGreater(time.monotonic() - began, 3)
        self.assertNotIn("Restart signal received", self.messages())
        self.folder.write("restart", "")
        self.folder.wait_for_log("Corvane with PHP 5.4.3 V2.0 starting ...", count=2, timeout=5)
        messages = self.manager_messages()
        at = messages.index("Restart signal received")
        self.assertEqual(messages[at + 1:at + 3], [STOPPED, "Corvane with PHP 5.4.3 V2.0 starting ..."])
        # The new run reads the configuration again and takes the file away at its fourth wait.
        self.folder.wait_for_log("Document path: ", count=2)
        deadline = time.monotonic() + 30
        while self.folder.exists("restart"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        time.sleep(1.5)
        self.assertEqual(self.messages().count("Restart signal received"), 1)
        self.folder.write("stop", "")
        self.assertEqual(self.folder.wait_for_exit(process), 0)


class AutoFinishAndSignals(ProgramTestCase):
    def test_auto_finish_waits_out_its_seconds_even_after_a_stop_file(self):
        # Long enough that a slow start on a busy machine still sees the stop file first.
        began = time.monotonic()
        process = self.folder.start("--auto-finish=8")
        # Written once the run has removed a leftover stop file (just after "Document path").
        self.folder.wait_for_log("Start HTTP-Server: ")
        self.folder.write("stop", "")
        self.folder.wait_for_log(STOPPED)
        self.assertEqual(self.folder.wait_for_exit(process), 0)
        self.assertGreaterEqual(time.monotonic() - began, 8)
        # The stop file stops the server while the main thread waits out its seconds: which of
        # the two lines comes last depends on the machine's load.
        messages = self.manager_messages()
        self.assertIn("Auto finish after 8 seconds", messages)
        self.assertLess(messages.index("Stop signal received"), messages.index(STOPPED))

    def test_auto_finish_from_the_configuration_file(self):
        self.folder.write("cfg/init.txt", self.folder.read("cfg/init.txt") + "autoFinish=1\n")
        process = self.folder.start()
        self.assertEqual(self.folder.wait_for_exit(process), 0)
        self.assertEqual(self.manager_messages()[-2:], ["Auto finish after 1 seconds", STOPPED])

    def test_termination_signals_end_the_program(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.folder.remove("log/status.log")
                process = self.folder.start()
                self.folder.wait_for_log("Document path: ")
                process.send_signal(sig)
                # The signal's default action ends the process, as the console's own handling would.
                self.assertEqual(self.folder.wait_for_exit(process, timeout=5), -sig)

    def test_sigterm_stops_the_server_as_the_stop_file_does(self):
        # What service managers and containers send: the listeners close, the workers end and
        # the log says so, as after a "stop" file.
        process = self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.folder.wait_for_exit(process, timeout=30), 0)
        messages = self.messages()
        self.assertEqual(messages[-1], STOPPED)
        self.assertIn("Stop signal received", messages)
        self.assertEqual(len([m for m in messages if m.startswith("HTTP-Server stopped: ")]), 2)
        self.assertEqual(self.folder.output(process), self.folder.status_log())
        self.assertFalse(self.folder.exists("stop"))

    def test_sigterm_ends_a_run_that_waits_out_its_seconds(self):
        process = self.folder.start("--auto-finish=600")
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.folder.wait_for_exit(process, timeout=30), 0)
        self.assertEqual(self.manager_messages()[-2:], ["Stop signal received", STOPPED])
        self.assertNotIn("Auto finish", self.folder.status_log())


class StatusFile(ProgramTestCase):
    def test_status_lines_order_and_line_ends(self):
        self.folder.write("cfg/dns.txt", "enableDNSServer=true\ndnsServerIP=127.0.0.53\n")
        self.folder.write("cfg/speed.txt", "threads=7\n")
        process = self.folder.start("--auto-finish=1")
        self.assertEqual(self.folder.wait_for_exit(process), 0)
        text = self.folder.read("log/current_status.log")
        lines = log_lines(text)
        patterns = [
            r"status_date = " + TIME[:-2],
            r"server_software = Corvane with PHP 5\.4\.3 V2\.0 \(PHPBuildIn\) \(SSL\) \(FTP\) "
            r"\(\.htaccess\) \(DNS\)",
            r"http_host\(1\) = 127\.0\.0\.1:[0-9]+",
            r"https_host\(1\) = 127\.0\.0\.1:[0-9]+",
            r"dns_server_ip = 127\.0\.0\.53",
            r"process_id = %d" % process.pid,
            r"process_memory = [1-9][0-9]*",
            r"running_since = " + TIME[:-2],
            r"running_since_sec = [0-9]+",
            r"threads_total = 7",
            r"threads_working = 0",
            r"fcgi_processes = 0",
        ]
        self.assertEqual(len(lines), len(patterns), text)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, r"\A" + pattern + r"\Z")
        self.assertNotIn("\n", text.replace("\r\n", ""))


class FailedStart(ProgramTestCase):
    def test_a_port_outside_the_tcp_range_fails_with_exit_code_one(self):
        self.folder.write("cfg/init.txt", self.folder.read("cfg/init.txt") + "httpPort=70000\n")
        code, out, _ = self.folder.run()
        self.assertEqual(code, 1)
        line = "cfg/init.txt: httpPort=70000 is not a port: a port is a number from 1 to 65535"
        self.assertIn(line + "\r\n", out.decode())
        self.assertEqual(self.messages("log/error.log"), [line])

    def test_missing_ftp_settings_end_the_run_with_errors(self):
        self.folder.remove("cfg/ftp.txt")
        code, _, _ = self.folder.run()
        self.assertEqual(code, 1)
        self.assertEqual(self.messages("log/error.log"), ["File not found: cfg/ftp.txt"])
        self.assertEqual(self.messages()[-2:], [STOPPED, "Finished with errors. See log/error.log"])
        # The status file is still written at the shutdown.
        self.assertIn("\r\nthreads_working = 0\r\n", self.folder.read("log/current_status.log"))

    def test_every_start_guards_the_configuration_key_and_log_folders(self):
        for name in ("cfg/forbidden", "log/forbidden"):
            self.folder.remove(name)
        os.makedirs(self.folder.path("cfg/ssl/key"))
        code, _, _ = self.folder.run("--auto-finish=1")
        self.assertEqual(code, 0)
        for name in ("cfg/forbidden", "cfg/ssl/key/forbidden", "log/forbidden"):
            self.assertTrue(self.folder.exists(name), name)


if __name__ == "__main__":
    unittest.main()
