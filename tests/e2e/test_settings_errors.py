"""Settings a new user gets wrong, each answered by one line that names the file (and its line or
key) and what is wrong: values that keep the server from starting end it with exit code 1 and
their line in log/error.log; folders and list lines that cannot work are told once in
log/status.log while the server runs on."""

import os
import shutil
import unittest

from corvane_e2e import ProgramFolder, log_lines, message_of, set_keys

HANDLER = ("Warning: cfg/cgi.txt line %d: the handler %s is none of PHPFCGI, PHPBuildIn, "
           "FCGI <address> or $, and %s is no program that can be run: its files answer 500")


class SettingsErrors(unittest.TestCase):
    """Each case runs one short server (--auto-finish=1) in its own folder, all at once."""

    # (what the case does to its folder, options, exit code, log, the lines the user reads);
    # "{dir}" stands for the program folder. A line must be there exactly once.
    CASES = [
        ({"init": {"httpPort": "70000"}}, [], 1, "log/error.log",
         ["cfg/init.txt: httpPort=70000 is not a port: a port is a number from 1 to 65535"]),
        ({"init": {"httpsPort": "-443"}}, [], 1, "log/error.log",
         ["cfg/init.txt: httpsPort=-443 is not a port: a port is a number from 1 to 65535"]),
        ({"remove": "cfg"}, [], 1, "log/error.log",
         ["The folder cfg is missing in {dir}: it holds the settings (init.txt, ftp.txt, ...); "
          "the build copies it there from dist/cfg of the source tree"]),
        ({"init": {"docPath": "missing"}}, [], 0, "log/status.log",
         ["Warning: the document root {dir}/missing (docPath in cfg/init.txt, or --docpath) "
          "does not exist: every request to the default host answers 404 until it is made"]),
        ({}, ["--docpath=/nonexistent/site"], 0, "log/status.log",
         ["Warning: the document root /nonexistent/site (docPath in cfg/init.txt, or "
          "--docpath) does not exist: every request to the default host answers 404 until it "
          "is made"]),
        ({"files": {"cfg/vhost.txt": "# hosts\nshop = shop.test ; sites/shop\n"}}, [], 0,
         "log/status.log",
         ["Warning: cfg/vhost.txt line 2: the document root sites/shop of shop does not exist: "
          "its requests answer 404 until it is made"]),
        ({"files": {"cfg/cgi.txt": ".php;PHPFCGI\n.py /usr/bin/python3\n.x;PHPCGI\n"}}, [], 0,
         "log/status.log",
         ["Warning: cfg/cgi.txt line 2: .py /usr/bin/python3 has no \";\" between the "
          "extensions and the handler; the line is skipped",
          HANDLER % (3, "PHPCGI", "PHPCGI")]),
        ({"files": {"cfg/ftpuser.txt":
                    "# users\nalice\nbob;$6$salt$hash\ncarol;$6$salt$hash;/tmp\n"}},
         [], 0, "log/status.log",
         ["Warning: cfg/ftpuser.txt line 2 is not name;hash;home folder (the folder may be "
          "empty); the line is skipped",
          "Warning: cfg/ftpuser.txt line 3 is not name;hash;home folder (the folder may be "
          "empty); the line is skipped"]),
    ]

    @staticmethod
    def prepare(folder, change):
        if "init" in change:
            folder.write("cfg/init.txt", set_keys(folder.read("cfg/init.txt"), **change["init"]))
        for name, content in change.get("files", {}).items():
            folder.write(name, content)
        if "remove" in change:
            shutil.rmtree(folder.path(change["remove"]))

    def test_each_mistake_is_told_in_one_line_that_says_what_and_where(self):
        folders = []
        self.addCleanup(lambda: [folder.close() for folder in folders])
        for change, args, _, _, _ in self.CASES:
            folder = ProgramFolder()
            folders.append(folder)
            self.prepare(folder, change)
            folder.process = folder.start("--auto-finish=1", *args)
        for folder, (change, args, code, log, lines) in zip(folders, self.CASES):
            with self.subTest(change=change, args=args):
                self.assertEqual(folder.wait_for_exit(folder.process, timeout=60), code,
                                 folder.output(folder.process))
                messages = [message_of(l) for l in log_lines(folder.read(log))]
                for line in lines:
                    line = line.replace("{dir}", folder.dir)
                    self.assertEqual(messages.count(line), 1, (line, messages))
                if code != 0:
                    # The failure is the one error line: nothing else is blamed for it.
                    self.assertEqual(len(messages), len(lines), messages)
                else:
                    # Nothing the user got right is blamed, and the server ran.
                    warnings = [m for m in messages if m.startswith("Warning:")]
                    self.assertEqual(len(warnings), len(lines), warnings)
                    self.assertFalse(folder.exists("log/error.log"), folder.read("log/error.log"))

    def test_help_ends_with_a_line_end(self):
        folder = ProgramFolder()
        self.addCleanup(folder.close)
        code, out, _ = folder.run("--help")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith(b"Note: Default configuration in cfg/ directory is "
                                     b"used.\r\n"), out[-60:])


if __name__ == "__main__":
    unittest.main()
