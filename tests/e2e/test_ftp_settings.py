"""cfg/ftp.txt as a new user meets it: values the program cannot use are told, naming the file,
the key and what is used instead, and an FTP port another program holds ends the start with the
reason and the setting to change."""

import socket
import unittest

from corvane_e2e import ProgramTestCase, free_port, set_keys


class FtpSettingsTest(ProgramTestCase):

    def configure_ftp(self, **keys):
        settings = dict(enableFTPServer="true", ftpHost="127.0.0.1", pasvPortFrom=0)
        settings.update(keys)
        self.folder.write("cfg/ftp.txt", set_keys(self.folder.read("cfg/ftp.txt"), **settings))

    def test_unusable_values_are_told_with_what_is_used_instead(self):
        port = free_port()
        self.configure_ftp(enableFTPServer="maybe", ftpPort="notaport", parallelRequests="many",
                           loginTimeout="0", parallelLoginsPerIP="five")
        code, out, _ = self.folder.run("--auto-finish=1")
        self.assertEqual(code, 0, out)
        messages = self.messages()
        for line in ("Warning: cfg/ftp.txt: enableFTPServer=maybe is not true or false; "
                     "using false",
                     "Warning: cfg/ftp.txt: ftpPort=notaport is not a number; using 21",
                     "Warning: cfg/ftp.txt: parallelRequests=many is not a number; using 10",
                     "Warning: cfg/ftp.txt: loginTimeout=0 is below 1; using 60",
                     "Warning: cfg/ftp.txt: parallelLoginsPerIP=five is not a number; using 5"):
            self.assertEqual(messages.count(line), 1, (line, messages))
        # The switch that is no switch leaves the FTP server off.
        self.assertFalse(any(m.startswith("Start FTP-Server") for m in messages), messages)
        # The shipped file, switched on at a free port, is told nothing.
        self.folder.write("log/status.log", "")
        self.configure_ftp(enableFTPServer="true", ftpPort=port, parallelRequests="20",
                           loginTimeout="60", parallelLoginsPerIP="5")
        code, out, _ = self.folder.run("--auto-finish=1")
        self.assertEqual(code, 0, out)
        messages = self.messages()
        self.assertEqual([m for m in messages if m.startswith("Warning:")], [])
        self.assertIn("Start FTP-Server: Host=127.0.0.1, Port=%d" % port, messages)

    def test_a_port_in_use_says_so_and_what_to_do(self):
        port = free_port()
        self.configure_ftp(ftpPort=port)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", port))
            taken.listen()
            code, out, _ = self.folder.run()
        self.assertEqual(code, 1)
        line = ("Cannot bind to 127.0.0.1:%d: the address is already in use (another program, "
                "or another Corvane, listens there): stop it, or choose another port with "
                "ftpPort in cfg/ftp.txt" % port)
        self.assertEqual(self.messages("log/error.log"), [line])
        self.assertIn(line + "\r\n", out.decode())


if __name__ == "__main__":
    unittest.main()
