"""corvane_cmd --with-dns-server answering real clients (dig, kdig) from cfg/dnsrecord.txt and
forwarding other names to a fake upstream name server.

Port 53 is fixed, so the whole script runs in a network namespace of its own (root and
unshare(CLONE_NEWNET) needed, else it is skipped): the server listens on 127.0.0.1:53, the fake
upstream on 127.0.0.2:53, and nothing can reach any other network.
"""

import ctypes
import os
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from corvane_e2e import ProgramFolder, set_keys, wait_until

try:
    import dnslib
except ImportError:  # the Debian package, when tests run under another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import dnslib
    except ImportError:
        dnslib = None

SERVER = "127.0.0.1"
UPSTREAM = "127.0.0.2"
CLONE_NEWNET = 0x40000000

RECORDS = """; records of the test zone
$ORIGIN example.test.
$TTL 300
web            IN A     10.0.0.1
web            IN A     10.0.0.2
web       60   IN AAAA  2001:db8::1
mail           IN MX    10 smtp
smtp           IN A     10.0.0.25
info           IN TXT   "hello" " world"
alias          IN CNAME web
outside   120  IN CNAME www.elsewhere.test.
7.0.0.10.in-addr.arpa. IN PTR web
*.wild         IN A     10.0.0.99
"""

# (client, name, type, expected answers as the client prints them with +short, sorted)
LOCAL_ANSWERS = [
    ("web.example.test", "A", ["10.0.0.1", "10.0.0.2"]),
    ("WEB.Example.Test", "A", ["10.0.0.1", "10.0.0.2"]),
    ("web.example.test", "AAAA", ["2001:db8::1"]),
    ("mail.example.test", "MX", ["10 smtp.example.test."]),
    ("info.example.test", "TXT", ['"hello world"']),
    ("alias.example.test", "CNAME", ["web.example.test."]),
    ("7.0.0.10.in-addr.arpa", "PTR", ["web.example.test."]),
    ("any.thing.wild.example.test", "A", ["10.0.0.99"]),
]


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the DNS tests need root for a network namespace and port 53")
    for tool in ("dig", "kdig", "ip"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (tools/install-deps)" % tool)
    if dnslib is None:
        raise unittest.SkipTest("python3-dnslib is not installed (tools/install-deps)")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("cannot create a network namespace: %s"
                                % os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class FakeUpstream:
    """A name server on 127.0.0.2:53, over UDP and TCP, that answers every A question with
    192.0.2.<n> (TTL 60; n is the length of the name, 100 more when a label holds a dot), every
    other question with NXDOMAIN, keeps silent for names that start with "silent.", and answers
    names that start with "big." with 60 addresses (more than a UDP answer may take). For names
    that start with "spoof." it first sends forged answers over UDP: one with a wrong ID from its
    own port, one with the right ID from another port. It counts the questions it got."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((UPSTREAM, 53))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((UPSTREAM, 0))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((UPSTREAM, 53))
        self.listener.listen(16)
        self.questions = []
        self.lock = threading.Lock()
        for target in (self.serve, self.serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def close(self):
        self.sock.close()
        self.other.close()
        self.listener.close()

    def count(self, name, qtype="A", transport=None):
        with self.lock:
            return sum(1 for (n, t, via) in self.questions
                       if n == name and t == qtype and transport in (None, via))

    def reply_to(self, data, transport):
        """The answer to a query (None: keep silent)."""
        request = dnslib.DNSRecord.parse(data)
        labels = request.q.qname.label
        name = str(request.q.qname).rstrip(".").lower()
        qtype = dnslib.QTYPE[request.q.qtype]
        with self.lock:
            self.questions.append((name, qtype, transport))
        if name.startswith("silent."):
            return None
        reply = request.reply()
        if qtype == "A":
            count = 60 if name.startswith("big.") else 1
            number = len(name) + (100 if any(b"." in label for label in labels) else 0)
            for i in range(count):
                address = "192.0.2.%d" % number if count == 1 else "198.51.100.%d" % (i + 1)
                reply.add_answer(dnslib.RR(request.q.qname, dnslib.QTYPE.A,
                                           rdata=dnslib.A(address), ttl=60))
        else:
            reply.header.rcode = dnslib.RCODE.NXDOMAIN
        return reply

    def serve(self):
        while True:
            try:
                data, client = self.sock.recvfrom(4096)
            except OSError:
                return
            reply = self.reply_to(data, "udp")
            if reply is None:
                continue
            request_id = reply.header.id
            if str(reply.q.qname).lower().startswith("spoof."):
                forged = dnslib.DNSRecord.parse(reply.pack())
                forged.rr[0].rdata = dnslib.A("203.0.113.66")
                forged.header.id = (request_id + 1) & 0xFFFF
                self.sock.sendto(forged.pack(), client)
                forged.header.id = request_id
                self.other.sendto(forged.pack(), client)
            self.sock.sendto(reply.pack(), client)

    def serve_tcp(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_connection, args=(connection,), daemon=True).start()

    def serve_connection(self, connection):
        with connection:
            while True:
                prefix = read_exactly(connection, 2)
                if prefix is None:
                    return
                data = read_exactly(connection, struct.unpack(">H", prefix)[0])
                if data is None:
                    return
                reply = self.reply_to(data, "tcp")
                if reply is not None:
                    packed = reply.pack()
                    connection.sendall(struct.pack(">H", len(packed)) + packed)


def read_exactly(connection, size):
    """size bytes from a stream socket, or None when it closes first."""
    data = b""
    while len(data) < size:
        try:
            chunk = connection.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


class TcpFlood:
    """count TCP connections to the server from addresses 127.0.1.1 onwards (count / addresses
    from each), each keeping one question for a name made from pattern in flight: a new question
    as soon as the last one is answered, a new connection as soon as the server closes one."""

    def __init__(self, count, addresses, pattern):
        self.slots = [("127.0.1.%d" % (1 + i % addresses)) for i in range(count)]
        self.pattern = pattern
        self.selector = selectors.DefaultSelector()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.lock = threading.Lock()
        self.asked = 0
        self.sockets = {}     # socket -> [slot, "connecting" or "waiting", bytes read]

    def start(self):
        for slot in range(len(self.slots)):
            self.connect(slot)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join(10)
        for sock in list(self.sockets):
            self.selector.unregister(sock)
            sock.close()
        self.selector.close()

    def waiting(self):
        with self.lock:
            return sum(1 for state in self.sockets.values() if state[1] == "waiting")

    def connect(self, slot):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((self.slots[slot], 0))
        sock.connect_ex((SERVER, 53))
        with self.lock:
            self.sockets[sock] = [slot, "connecting", b""]
        self.selector.register(sock, selectors.EVENT_WRITE)

    def ask(self, sock):
        self.asked += 1
        packed = dnslib.DNSRecord.question(self.pattern % self.asked).pack()
        try:
            sock.send(struct.pack(">H", len(packed)) + packed)
        except OSError:
            return False
        with self.lock:
            self.sockets[sock][1] = "waiting"
            self.sockets[sock][2] = b""
        return True

    def replace(self, sock):
        with self.lock:
            slot = self.sockets.pop(sock)[0]
        self.selector.unregister(sock)
        sock.close()
        self.connect(slot)

    def run(self):
        while not self.stopped.is_set():
            for key, _ in self.selector.select(0.1):
                sock = key.fileobj
                state = self.sockets[sock]
                if state[1] == "connecting":
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0 or not self.ask(sock):
                        self.replace(sock)
                    else:
                        self.selector.modify(sock, selectors.EVENT_READ)
                    continue
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.replace(sock)
                    continue
                state[2] += data
                # Each answer (SERVFAIL after the upstream's time) asks the next question.
                while len(state[2]) >= 2 and len(state[2]) >= 2 + struct.unpack(">H", state[2][:2])[0]:
                    state[2] = state[2][2 + struct.unpack(">H", state[2][:2])[0]:]
                    if not self.ask(sock):
                        self.replace(sock)
                        break


def query(client, name, qtype="A", extra=()):
    """(status, sorted +short lines) of one question asked with dig or kdig."""
    if client == "dig":
        command = ["dig", "@" + SERVER, "+tries=1", "+time=5", "+nocookie", name, qtype]
    else:
        command = ["kdig", "@" + SERVER, "+retry=0", "+time=5", name, qtype]
    command += list(extra)
    result = subprocess.run(command, capture_output=True, timeout=30)
    text = result.stdout.decode("utf-8", "replace")
    status = re.search(r"status: ([A-Z]+)", text)
    answers = []
    section = re.search(r";; ANSWER SECTION:\n(.*?)(\n\n|\Z)", text, re.S)
    if section:
        for line in section.group(1).splitlines():
            fields = line.split(None, 4)
            if len(fields) == 5 and not line.startswith(";"):
                answers.append(fields[4])
    return (status.group(1) if status else text), sorted(answers)


def answer_flags(name, qtype="A"):
    """The header flags dig prints for the response (+ignore: a truncated one as it came)."""
    result = subprocess.run(["dig", "@" + SERVER, "+tries=1", "+time=5", "+ignore", name, qtype],
                            capture_output=True, timeout=30)
    match = re.search(r";; flags: ([a-z ]*);", result.stdout.decode())
    return match.group(1).split() if match else None


class DnsServer:
    """corvane_cmd with the DNS server in a fresh program folder."""

    def __init__(self, records=RECORDS, forward_to=UPSTREAM, cache="true"):
        self.folder = ProgramFolder()
        self.folder.write("cfg/dns.txt", set_keys(
            self.folder.read("cfg/dns.txt"), dnsServerIP=SERVER, dnsForwardTo=forward_to,
            dnsPublicResolver="false", enableDNSCache=cache, dnsServerThreads="3",
            defaultTTL="3600"))
        if records is not None:
            self.folder.write("cfg/dnsrecord.txt", records)
        self.process = self.folder.start("--with-dns-server")
        self.folder.wait_for_log("Start DNS-Server: Host=127.0.0.1, Port=53")
        deadline = time.monotonic() + 20
        while query("dig", "ready.check.invalid", "TXT")[0] not in ("NOERROR", "NXDOMAIN", "SERVFAIL"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("the DNS server did not answer; log:\n" + self.folder.status_log())

    def stop(self):
        self.folder.write("stop", "")
        try:
            self.folder.wait_for_exit(self.process, timeout=30)
        finally:
            self.folder.close()


class AnswersAndForwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = FakeUpstream()
        cls.server = DnsServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.upstream.close()

    def test_every_record_type_of_the_file_with_dig_and_kdig(self):
        for client in ("dig", "kdig"):
            for name, qtype, expected in LOCAL_ANSWERS:
                with self.subTest(client=client, name=name, type=qtype):
                    self.assertEqual(query(client, name, qtype), ("NOERROR", expected))
        self.assertEqual(self.upstream.count("web.example.test"), 0)

    def test_an_alias_asked_for_addresses_gets_its_cname_and_the_targets_records(self):
        # (client, name, type, extra, status, sorted answers)
        cases = [
            ("dig", "alias.example.test", "A", (), "NOERROR", ["10.0.0.1", "10.0.0.2", "web.example.test."]),
            ("kdig", "alias.example.test", "A", (), "NOERROR", ["10.0.0.1", "10.0.0.2", "web.example.test."]),
            ("dig", "alias.example.test", "AAAA", (), "NOERROR", ["2001:db8::1", "web.example.test."]),
            ("dig", "alias.example.test", "CNAME", (), "NOERROR", ["web.example.test."]),
            # A target outside the records is asked upstream; its answer follows the CNAME, the
            # second time from the cache.
            ("dig", "outside.example.test", "A", (), "NOERROR", ["192.0.2.18", "www.elsewhere.test."]),
            ("kdig", "outside.example.test", "A", ("+tcp",), "NOERROR", ["192.0.2.18", "www.elsewhere.test."]),
            ("dig", "outside.example.test", "AAAA", (), "NXDOMAIN", ["www.elsewhere.test."]),
        ]
        for client, name, qtype, extra, status, answers in cases:
            with self.subTest(client=client, name=name, type=qtype, extra=extra):
                self.assertEqual(query(client, name, qtype, extra), (status, answers))
        self.assertEqual(self.upstream.count("alias.example.test"), 0)
        self.assertEqual(self.upstream.count("web.example.test"), 0)
        self.assertEqual(self.upstream.count("www.elsewhere.test"), 1)
        self.assertEqual(self.upstream.count("www.elsewhere.test", "AAAA"), 1)
        # The TTLs are the records' own.
        text = subprocess.run(["dig", "@" + SERVER, "+tries=1", "+time=5", "+noall", "+answer",
                               "alias.example.test", "A"], capture_output=True, timeout=30).stdout.decode()
        self.assertEqual(sorted(line.split()[1] for line in text.splitlines() if line.strip()),
                         ["300", "300", "300"])

    def test_the_machine_answers_for_its_own_address(self):
        status, names = query("dig", "1.0.0.127.in-addr.arpa", "PTR")
        self.assertEqual(status, "NOERROR")
        self.assertEqual(len(names), 1)
        self.assertTrue(names[0].startswith(socket.gethostname().split(".")[0] + "."), names)
        self.assertEqual(query("kdig", names[0], "A"), ("NOERROR", ["127.0.0.1"]))

    def test_local_answers_claim_neither_authority_nor_authenticated_data(self):
        # dig asks with AD set by default.
        self.assertEqual(answer_flags("web.example.test"), ["qr", "rd"])

    def test_other_names_are_forwarded_and_address_answers_cached_by_type(self):
        self.assertEqual(query("dig", "www.forward.test"), ("NOERROR", ["192.0.2.16"]))
        self.assertEqual(query("kdig", "www.forward.test"), ("NOERROR", ["192.0.2.16"]))
        self.assertEqual(self.upstream.count("www.forward.test"), 1)
        # The AAAA question is not answered from the cached A answer.
        self.assertEqual(query("dig", "www.forward.test", "AAAA")[0], "NXDOMAIN")
        self.assertEqual(self.upstream.count("www.forward.test", "AAAA"), 1)
        self.assertEqual(query("dig", "nothing.forward.test", "MX")[0], "NXDOMAIN")

    def test_a_silent_upstream_gives_servfail(self):
        began = time.monotonic()
        self.assertEqual(query("dig", "silent.forward.test"), ("SERVFAIL", []))
        self.assertLess(time.monotonic() - began, 4.5)
        self.assertEqual(query("kdig", "silent.other.test")[0], "SERVFAIL")

    def test_forwarded_questions_hold_no_worker(self):
        """200 questions a second for names of a silent upstream, beside local questions: every
        local one is answered, and every silent one gets SERVFAIL when its time is up."""
        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(flood.close)
        flood.settimeout(0.2)
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(local.close)
        local.settimeout(2)
        servfail = []
        done = threading.Event()

        def count_answers():
            while not done.is_set():
                try:
                    data = flood.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if dnslib.DNSRecord.parse(data).header.rcode == dnslib.RCODE.SERVFAIL:
                    servfail.append(data)
        reader = threading.Thread(target=count_answers)
        reader.start()
        self.addCleanup(reader.join, 10)
        self.addCleanup(done.set)
        sent = 0
        answered = []
        began = time.monotonic()
        for step in range(150):   # 3 seconds in steps of 20 ms, 4 silent questions a step
            for _ in range(4):
                sent += 1
                flood.sendto(dnslib.DNSRecord.question("silent.n%d.test" % sent).pack(),
                             (SERVER, 53))
            if step % 10 == 0:
                question = dnslib.DNSRecord.question("web.example.test")
                local.sendto(question.pack(), (SERVER, 53))
                reply = dnslib.DNSRecord.parse(local.recv(4096))
                self.assertEqual(reply.header.id, question.header.id)
                answered.append(sorted(str(r.rdata) for r in reply.rr))
            # The pace of the flood: the next step starts 20 ms after this one did.
            time.sleep(max(0.0, began + (step + 1) * 0.02 - time.monotonic()))
        self.assertEqual(answered, [["10.0.0.1", "10.0.0.2"]] * 15)
        wait_until(lambda: len(servfail) >= sent, 20,
                   "%d of %d silent questions got SERVFAIL" % (len(servfail), sent))

    def test_tcp_answers_forwarded_questions_whole(self):
        self.assertEqual(query("dig", "www.tcp.test", extra=("+tcp",)), ("NOERROR", ["192.0.2.12"]))
        self.assertEqual(self.upstream.count("www.tcp.test", transport="tcp"), 1)
        # 60 addresses do not fit a UDP answer: it comes cut, and dig asks again over TCP.
        self.assertIn("tc", answer_flags("big.first.test"))
        for client, name in (("dig", "big.second.test"), ("kdig", "big.third.test")):
            with self.subTest(client=client):
                status, answers = query(client, name, extra=("+tcp",) if client == "kdig" else ())
                self.assertEqual(status, "NOERROR")
                self.assertEqual(len(answers), 60)
        # dig's retry over TCP was answered whole from the cached UDP answer; kdig's question
        # went upstream over TCP.
        self.assertEqual(self.upstream.count("big.second.test"), 1)
        self.assertEqual(self.upstream.count("big.third.test", transport="tcp"), 1)

    def test_several_queries_on_one_tcp_connection(self):
        connection = socket.create_connection((SERVER, 53), timeout=10)
        self.addCleanup(connection.close)
        questions = [dnslib.DNSRecord.question(name) for name in
                     ("web.example.test", "www.pipelined.test", "mail.example.test")]
        questions[2].q.qtype = dnslib.QTYPE.MX
        connection.sendall(b"".join(struct.pack(">H", len(q.pack())) + q.pack() for q in questions))
        replies = {}
        for _ in questions:
            size = struct.unpack(">H", read_exactly(connection, 2))[0]
            reply = dnslib.DNSRecord.parse(read_exactly(connection, size))
            replies[reply.header.id] = sorted(str(r.rdata) for r in reply.rr)
        self.assertEqual(replies, {questions[0].header.id: ["10.0.0.1", "10.0.0.2"],
                                   questions[1].header.id: ["192.0.2.18"],
                                   questions[2].header.id: ["10 smtp.example.test."]})

    def test_trickling_tcp_connections_from_one_address_keep_no_one_else_out(self):
        """64 connections from 127.0.0.2, each sending a query one byte every 5 s: a TCP question
        from 127.0.0.1 is still answered, every second, within a bound set by how long it took
        before them; at most 8 of the 64 are held."""
        question = dnslib.DNSRecord.question("web.example.test")
        packed = question.pack()
        framed = struct.pack(">H", len(packed)) + packed

        def ask():
            """Seconds one TCP question from 127.0.0.1 took to be answered."""
            began = time.monotonic()
            with socket.create_connection((SERVER, 53), timeout=10,
                                          source_address=(SERVER, 0)) as connection:
                connection.sendall(framed)
                prefix = read_exactly(connection, 2)
                self.assertIsNotNone(prefix, "closed without an answer")
                reply = dnslib.DNSRecord.parse(
                    read_exactly(connection, struct.unpack(">H", prefix)[0]))
            self.assertEqual(reply.header.id, question.header.id)
            self.assertEqual(sorted(str(r.rdata) for r in reply.rr), ["10.0.0.1", "10.0.0.2"])
            return time.monotonic() - began

        bound = 1.0 + 20 * max(ask() for _ in range(3))
        trickling = []
        for _ in range(64):
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(connection.close)
            connection.bind((UPSTREAM, 0))
            connection.connect((SERVER, 53))
            trickling.append(connection)
        stop = threading.Event()

        def trickle():
            for position in range(len(framed)):
                for connection in trickling:
                    try:
                        connection.send(framed[position:position + 1])
                    except OSError:
                        pass  # closed by the server
                if stop.wait(5):
                    return
        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(trickler.join, 10)
        self.addCleanup(stop.set)
        began = time.monotonic()
        for second in range(5):
            self.assertLess(ask(), bound, "question %d" % second)
            time.sleep(max(0.0, began + second + 1 - time.monotonic()))

        def held(connection):
            # Readable means closed: no message of these is ever whole, so nothing is answered.
            try:
                return connection.recv(1, socket.MSG_DONTWAIT) != b""
            except BlockingIOError:
                return True
            except OSError:
                return False
        self.assertLessEqual(sum(1 for c in trickling if held(c)), 8)

    def test_tcp_connections_waiting_for_a_silent_upstream_keep_no_one_else_out(self):
        """200 TCP connections from 50 addresses (4 each), each keeping a question for a silent
        upstream in flight and coming back at once when closed: every TCP question for a local
        name from another address is answered, each within a bound set by how long it took
        before them."""
        question = dnslib.DNSRecord.question("web.example.test")
        packed = question.pack()
        framed = struct.pack(">H", len(packed)) + packed
        flood = TcpFlood(200, 50, "silent.flood%d.test")
        self.addCleanup(flood.stop)

        def ask():
            """Seconds one TCP question from 127.0.2.1 took to be answered, or None when the
            connection was refused or closed without an answer."""
            began = time.monotonic()
            try:
                with socket.create_connection((SERVER, 53), timeout=10,
                                              source_address=("127.0.2.1", 0)) as connection:
                    connection.sendall(framed)
                    prefix = read_exactly(connection, 2)
                    if prefix is None:
                        return None
                    reply = dnslib.DNSRecord.parse(
                        read_exactly(connection, struct.unpack(">H", prefix)[0]))
            except OSError:
                return None
            self.assertEqual(reply.header.id, question.header.id)
            self.assertEqual(sorted(str(r.rdata) for r in reply.rr), ["10.0.0.1", "10.0.0.2"])
            return time.monotonic() - began

        bound = 3.0 + 20 * max(ask() for _ in range(3))
        flood.start()
        # The flood holds every connection the server keeps, each with its question waiting.
        wait_until(lambda: flood.waiting() >= 64, 30,
                   "the flood holds %d waiting connections" % flood.waiting())
        took = []
        asked = flood.asked
        began = time.monotonic()
        for probe in range(18):
            took.append(ask())
            time.sleep(max(0.0, began + (probe + 1) * 0.5 - time.monotonic()))
        answered = [t for t in took if t is not None]
        self.assertEqual(len(answered), len(took), "answered %d of %d: %s" % (len(answered), len(took), took))
        self.assertLess(max(answered), bound, took)
        # The flood went on the whole time: each of its connections asked again and again.
        self.assertGreater(flood.asked - asked, 2 * 200)

    def test_a_label_with_a_dot_is_another_name_than_two_labels(self):
        # Asked in turn and again: each is answered and kept in the cache under its own labels.
        for client in ("dig", "kdig", "dig"):
            with self.subTest(client=client):
                self.assertEqual(query(client, "good.test"), ("NOERROR", ["192.0.2.9"]))
                self.assertEqual(query(client, "good\\.test"), ("NOERROR", ["192.0.2.109"]))
        self.assertEqual(self.upstream.count("good.test"), 2)

    def test_forged_upstream_answers_are_ignored(self):
        self.assertEqual(query("dig", "spoof.forward.test"), ("NOERROR", ["192.0.2.18"]))

    def test_hostile_datagrams_get_no_answer_and_the_server_goes_on(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.settimeout(0.5)
        good = dnslib.DNSRecord.question("web.example.test").pack()
        response = bytearray(good)
        response[2] |= 0x80
        hostile = [b"", b"\x00" * 5, bytes(response), good[:-3],
                   good[:12] + b"\xc0\x0c" + good[-4:], good[:4] + b"\x00\x04" + good[6:],
                   good[:10] + b"\x00\x30" + good[12:]]
        for datagram in hostile:
            sock.sendto(datagram, (SERVER, 53))
        with self.assertRaises(socket.timeout):
            sock.recvfrom(4096)
        self.assertEqual(query("dig", "web.example.test"), ("NOERROR", ["10.0.0.1", "10.0.0.2"]))


class ServerWithoutForwarding(unittest.TestCase):
    def test_unknown_names_get_nxdomain_and_a_large_answer_is_truncated(self):
        many = "$ORIGIN example.test.\n" + "".join(
            "many IN A 10.1.0.%d\n" % i for i in range(1, 61))
        server = DnsServer(records=many, forward_to="false")
        try:
            for client in ("dig", "kdig"):
                self.assertEqual(query(client, "nothing.example.test"), ("NXDOMAIN", []))
            flags = answer_flags("many.example.test")
            self.assertIn("tc", flags)
            self.assertNotIn("aa", flags)
            # The whole answer over TCP: asked directly, or by dig after the cut UDP answer.
            many = ["10.1.0.%d" % i for i in range(1, 61)]
            for client, extra in (("dig", ()), ("dig", ("+tcp",)), ("kdig", ("+tcp",))):
                with self.subTest(client=client, extra=extra):
                    status, answers = query(client, "many.example.test", extra=extra)
                    self.assertEqual(status, "NOERROR")
                    self.assertEqual(sorted(answers), sorted(many))
            raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(raw.close)
            raw.settimeout(5)
            raw.sendto(dnslib.DNSRecord.question("many.example.test").pack(), (SERVER, 53))
            data, _ = raw.recvfrom(4096)
            self.assertLessEqual(len(data), 512)
            reply = dnslib.DNSRecord.parse(data)
            self.assertEqual([str(r.rdata) for r in reply.rr],
                             ["10.1.0.%d" % i for i in range(1, len(reply.rr) + 1)])
            self.assertGreater(len(reply.rr), 20)
        finally:
            server.stop()


class Reload(unittest.TestCase):
    def test_a_changed_record_file_is_picked_up_and_a_broken_one_reported_once(self):
        server = DnsServer(records="$ORIGIN example.test.\nweb IN A 10.0.0.1\n", forward_to="false")
        try:
            folder = server.folder
            # A broken edit: reported once, the old records keep answering.
            folder.write("cfg/dnsrecord.txt", "$ORIGIN example.test.\nweb IN A\n")
            deadline = time.monotonic() + 60
            while "cfg/dnsrecord.txt (Line 2): Wrong DNS record format" not in folder.read("log/error.log"):
                self.assertLess(time.monotonic(), deadline, folder.read("log/error.log"))
                self.assertEqual(query("dig", "web.example.test"), ("NOERROR", ["10.0.0.1"]))
                time.sleep(0.5)
            folder.write("cfg/dnsrecord.txt", "$ORIGIN example.test.\nweb IN A 10.0.0.77\n")
            while query("kdig", "web.example.test") != ("NOERROR", ["10.0.0.77"]):
                self.assertLess(time.monotonic(), deadline + 30, folder.status_log())
                time.sleep(0.5)
            self.assertEqual(folder.read("log/error.log").count("Wrong DNS record format"), 1)
        finally:
            server.stop()

    def test_a_bind_failure_names_the_privilege_it_needs(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        folder = ProgramFolder()
        self.addCleanup(folder.close)
        folder.write("cfg/dns.txt", "dnsServerIP=127.0.0.1\ndnsForwardTo=false\n")
        subprocess.run(["chmod", "-R", "a+rwX", folder.root], check=True)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 folder.path("corvane_cmd"), "--with-dns-server"],
                                cwd=folder.root, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1)
        log = folder.read("log/error.log")
        self.assertIn("Cannot bind to 127.0.0.1:53", log)
        self.assertIn("CAP_NET_BIND_SERVICE", log)


if __name__ == "__main__":
    unittest.main()
