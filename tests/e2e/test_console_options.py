"""corvane_cmd's command line: informational options, option precedence, the configuration
defaults and limits as the running program reports them, the errors a new user meets (words
refused with the usage, a port in use, settings that cannot be used, the listening line), log
routing and the relaunch."""

import os
import re
import socket
import time
import unittest

from corvane_e2e import ProgramFolder, ProgramTestCase, TIME, log_lines, message_of, set_keys

BANNER = "Corvane with PHP 5.4.3 V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)"

USAGE = (
    "Usage: corvane_cmd\r\n\r\n--version\r\n--hide-window\r\n--http-host=<host>\r\n"
    "--http-port=<port>\r\n--https-host=<host>\r\n--https-port=<port>\r\n"
    "--no-https|Disable HTTPS\r\n--docpath=<document path>\r\n"
    "--cfg-file-vhost=<own cfg/vhost.txt>\r\n--with-dns-server\r\n--loglevel=<0..3>\r\n"
    "--new-cvadmin-password\r\n--open-url=<url>\r\n--auto-finish=<finishcode>\r\n\r\n"
    "<finishcode>: 0=run infinite, x=x seconds, -x=x requests\r\n\r\n"
    "<loglevel>: 0=only errors, 1=default, 2=notice, 3=http headers\r\n\r\n"
    "Example:\r\nStart webserver on port 81, open url, finish after 1 request.\r\n"
    "corvane_cmd --http-port=81 --open-url=http://localhost:81/index.php --auto-finish=-1"
    "\r\n\r\nNote: Default configuration in cfg/ directory is used.")


class InformationalOptions(ProgramTestCase):
    def test_version_and_help_texts_byte_for_byte(self):
        code, out, _ = self.folder.run("--version", "--http-port=81", "--help")
        self.assertEqual(code, 0)
        self.assertRegex(out.decode(), r"\A" + re.escape(BANNER) +
                         r"\r\nBuild Date: [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} "
                         r"[0-9]{2}:[0-9]{2}:[0-9]{2}\r\n\Z")
        code, out, _ = self.folder.run("--http-port=81", "--help", "--version")
        self.assertEqual(code, 0)
        self.assertEqual(out.decode(), USAGE + "\r\n")
        # Neither starts the server.
        self.assertFalse(self.folder.exists("log/status.log"))

    def test_a_missing_virtual_host_file_is_an_error_before_anything_starts(self):
        code, out, err = self.folder.run("--cfg-file-vhost=cfg/nothere.txt")
        self.assertEqual(code, 1)
        self.assertEqual(out, b"")
        self.assertRegex(err.decode(), r"\AError: ZuException: cfg/nothere.txt not found "
                                       r"\(id=-1, syserr=[0-9A-F]{8}h\)\r?\n\Z")
        self.assertFalse(self.folder.exists("log/status.log"))


class ConfigurationAsRun(unittest.TestCase):
    """Each case runs one short server (--auto-finish=1) in its own folder, all at once."""

    def run_cases(self, cases):
        folders = []
        try:
            for files, args in cases:
                folder = ProgramFolder()
                folders.append(folder)
                for name, content in files.items():
                    if content is None:
                        folder.remove(name)
                    elif name == "cfg/init.txt":  # added to the folder's own: later keys win
                        folder.write(name, folder.read(name) + content)
                    else:
                        folder.write(name, content)
                folder.process = folder.start("--auto-finish=1", *args)
            for folder in folders:
                self.assertEqual(folder.wait_for_exit(folder.process), 0,
                                 folder.output(folder.process))
            return [(folder.read("log/current_status.log"), folder.status_log(), folder.dir)
                    for folder in folders]
        finally:
            for folder in folders:
                folder.close()

    def test_defaults_and_limits_of_the_worker_count(self):
        cases = [
            ({"cfg/speed.txt": "threads=0\n"}, 1),
            ({"cfg/speed.txt": "threads=300\n"}, 256),
            ({"cfg/speed.txt": "threads=-5\n"}, 15),
            ({"cfg/speed.txt": "keep_alive=true\n"}, 15),     # key missing
            ({"cfg/speed.txt": None}, 15),                    # file missing
            ({"cfg/speed.txt": "keep_alive=true\n", "cfg/init.txt": "threads=8\n"}, 8),
        ]
        results = self.run_cases([(files, []) for files, _ in cases])
        for (files, expected), (status, _, _) in zip(cases, results):
            self.assertIn("\r\nthreads_total = %d\r\n" % expected, status, files)

    def test_dns_address_defaults_to_the_http_hosts(self):
        (status, _, _), = self.run_cases([(
            {"cfg/init.txt": "httpHost=127.0.0.1, 127.0.0.2\nnoHTTPS=true\n",
             "cfg/dns.txt": "enableDNSServer=true\n"}, [])])
        self.assertIn("\r\ndns_server_ip = 127.0.0.1, 127.0.0.2\r\nprocess_id = ", status)

    def test_options_win_over_the_files_are_trimmed_and_the_last_counts(self):
        results = self.run_cases([
            ({}, []),
            ({}, ["--docpath= other ", "--port= 1234 "]),
            ({}, ["--docpath=first", "--docpath=/srv/last"]),
            ({"cfg/init.txt": "docPath=\n"}, []),
        ])
        paths = [re.search(r"Document path: (.*)\r\n", log).group(1) for _, log, _ in results]
        self.assertEqual(paths[0], os.path.join(results[0][2], "htdocs"))
        self.assertEqual(paths[1], os.path.join(results[1][2], "other"))
        self.assertEqual(paths[2], "/srv/last")
        # Without docPath the program folder's document folder is the document root (never the
        # program folder itself, which holds the programs and the settings).
        self.assertEqual(paths[3], os.path.join(results[3][2], "htdocs"))


class NewUsersErrors(ProgramTestCase):
    """What a new user meets first, each in one clear line: where, what, what to do."""

    def test_the_command_line_is_refused_with_the_word_and_the_usage(self):
        cases = (
            (["--http-port=abc"], "Invalid value --http-port=abc: the port is a number from 1 "
                                  "to 65535"),
            (["--https-port=70000"], "Invalid value --https-port=70000: the port is a number "
                                     "from 1 to 65535"),
            (["--loglevel=debug"], "Invalid value --loglevel=debug: the log level is 0, 1, 2 "
                                   "or 3"),
            (["--frobnicate"], "Unknown option --frobnicate"),
            (["--docpath=www", "htdocs"], "Unknown option htdocs"),
            (["--hide-window=yes"], "Option --hide-window takes no value"),
        )
        for args, line in cases:
            with self.subTest(args=args):
                code, out, err = self.folder.run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), line + "\r\n\r\n" + USAGE + "\r\n")
                self.assertFalse(self.folder.exists("log/status.log"))

    def test_the_dns_switch_given_a_value_is_ignored_with_a_warning(self):
        # Any log format is a format: no warning for a negative one.
        self.folder.write("cfg/init.txt", set_keys(self.folder.read("cfg/init.txt"),
                                                   logFormat="-1"))
        code, out, err = self.folder.run("--auto-finish=1", "--with-dns-server=yes")
        self.assertEqual(code, 0, out)
        self.assertEqual(err, b"")
        messages = self.messages()
        line = "Warning: --with-dns-server=yes: the option takes no value; the word is ignored"
        self.assertEqual(messages.count(line), 1, messages)
        self.assertFalse([m for m in messages if "DNS-Server" in m or "logFormat" in m], messages)
        self.assertEqual(self.manager_messages()[-1], "Corvane with PHP 5.4.3 stopped")

    def test_a_port_in_use_says_so_and_what_to_do(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.folder.http_port))
            taken.listen()
            code, out, _ = self.folder.run()
        self.assertEqual(code, 1)
        line = ("Cannot bind to 127.0.0.1:%d: the address is already in use (another program, "
                "or another Corvane, listens there): stop it, or choose another port with "
                "httpPort in cfg/init.txt or --http-port=<port>" % self.folder.http_port)
        self.assertEqual(self.messages("log/error.log"), [line])
        self.assertIn(line + "\r\n", out.decode())
        self.assertEqual(self.messages()[-1], "Finished with errors. See log/error.log")

    def test_unusable_settings_are_told_once_each_and_the_listening_line_shows_the_way(self):
        self.folder.write("cfg/speed.txt", set_keys(self.folder.read("cfg/speed.txt"),
                                                     threads="-5", keep_alive="1",
                                                     max_connections_per_address="many"))
        self.folder.write("cfg/vhost.txt", "# comment\nlost line\n")
        code, out, _ = self.folder.run("--auto-finish=2")
        self.assertEqual(code, 0, out)
        messages = self.messages()
        for line in ("Warning: cfg/speed.txt: threads=-5 is below 1; using 15",
                     "Warning: cfg/speed.txt: keep_alive=1 is not true or false; using false",
                     "Warning: cfg/speed.txt: max_connections_per_address=many is not a number; "
                     "using 256",
                     "Virtual host line without domain skipped: lost line"):
            self.assertEqual(messages.count(line), 1, (line, messages))
        self.assertIn("\r\nthreads_total = 15\r\n", self.folder.read("log/current_status.log"))
        for scheme, port in (("http", self.folder.http_port), ("https", self.folder.https_port)):
            self.assertRegex("\n".join(messages), r"(?m)^Listening on \[127\.0\.0\.1\]:%d \S+: "
                             r"%s://127\.0\.0\.1:%d/ \(logs in %s/log/\)$"
                             % (port, scheme, port, re.escape(self.folder.dir)))


class LogRouting(ProgramTestCase):
    def test_log_level_zero_prints_only_errors_but_files_get_their_levels(self):
        self.folder.remove("cfg/ftp.txt")  # makes the start fail with an error line
        process = self.folder.start("--loglevel=0")
        self.assertEqual(self.folder.wait_for_exit(process), 1)
        out = self.folder.output(process)
        self.assertEqual([message_of(l) for l in log_lines(out)],
                         ["File not found: cfg/ftp.txt",
                          "Finished with errors. See log/error.log"])
        self.assertEqual(self.messages("log/error.log"), ["File not found: cfg/ftp.txt"])
        status = self.messages()
        self.assertEqual(status[0], "Corvane with PHP 5.4.3 V2.0 starting ...")
        self.assertEqual(status[-2:], ["Corvane with PHP 5.4.3 stopped",
                                       "Finished with errors. See log/error.log"])
        self.assertNotIn("File not found: cfg/ftp.txt", status)

    def test_default_level_prints_status_lines_as_the_files_hold_them(self):
        process = self.folder.start("--auto-finish=1")
        self.assertEqual(self.folder.wait_for_exit(process), 0)
        out = self.folder.output(process)
        self.assertEqual(out, self.folder.status_log())
        self.assertEqual(self.manager_messages()[-2:], ["Auto finish after 1 seconds",
                                                "Corvane with PHP 5.4.3 stopped"])
        self.assertFalse(self.folder.exists("log/error.log"))


class Relaunch(ProgramTestCase):
    def test_hide_window_starts_a_detached_copy_with_the_given_options(self):
        code, out, _ = self.folder.run("--hide-window", "--auto-finish=2", "--docpath=my docs",
                                       "--loglevel=2")
        self.assertEqual(code, 0)
        text = out.decode()
        match = re.fullmatch(r"Start corvane_cmd\.exe in background and hide window\.\r\n"
                             r"(.*)\r\nProcess ([0-9]+) was created\.\r\n", text)
        self.assertIsNotNone(match, text)
        self.assertEqual(match.group(1),
                         self.folder.path("corvane_cmd") + '   --docpath="my docs"     '
                         "--auto-finish=2 --cfg-file-vhost=cfg/vhost.txt --loglevel=2")
        pid = int(match.group(2))
        # The copy runs in a session of its own and finishes by itself.
        try:
            self.assertEqual(os.getsid(pid), pid)
        except ProcessLookupError:
            pass  # already gone: the log below still proves it ran
        log = self.folder.wait_for_log("Corvane with PHP 5.4.3 stopped", timeout=15)
        self.assertIn("Document path: " + self.folder.path("my docs"), log)
        self.assertIn("Auto finish after 2 seconds", log)
        self.assertNotIn("--hide-window", log)


if __name__ == "__main__":
    unittest.main()
