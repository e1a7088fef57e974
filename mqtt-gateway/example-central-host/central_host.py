#!/usr/bin/python3
"""An example central host for rovan-dorvik-mqtt: answers the terminals'
requests of one site (or of every site) through the broker as the
demonstration restaurant does, books each request once whatever the number of
times it arrives, and voids what it booked when the gateway says a request
expired.

The gateway publishes a request again, with the same id, until the broker has
it; a broker delivers a QoS 1 message again after a reconnect. So the id is
the key: a request seen before gets the answer it got then, and nothing is
booked twice. The booked ids live in a SQLite file (--state) so that a restart
of this host remembers them.
"""
import argparse
import heapq
import json
import re
import signal
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

LARGEST_PAYLOAD = 256 * 1024
LONGEST_ID = 64
NO_ANSWER_CODES = ("KJ  ", "DX  ")  # a time query and a short message: the programs await no answer
SITE_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,64}$")


def say(text):
    print(text, flush=True)


# ---------------------------------------------------------------------------
# The demonstration restaurant's answers (the same screens for the same codes
# as the demonstration host). Request lines are cut at fixed widths counted in
# the programs' CP936 bytes, so fields are taken from the CP936 form.

DEMO_WAITER_CODE = "0001"
DEMO_PASSWORD = "1234"


def cp936(text):
    return text.encode("gbk", errors="replace")


def field(line_cp936, at, width):
    """A fixed-width field of a request line (CP936 bytes), blanks trimmed."""
    text = line_cp936[at:at + width].strip(b" ")
    # A field cut through a double-byte character keeps a '?' for the half.
    return text.decode("gbk", errors="replace").replace("\ufffd", "?")


def table(number):
    """A table number without its leading zeros."""
    return number.lstrip("0") or "0"


def dish_name(code):
    return {"00001": "宫保鸡丁", "00002": "麻婆豆腐", "00003": "清蒸鲈鱼"}.get(code, "菜品" + code)


def leading_int(text):
    """The number a text starts with, as C's atoi reads it (0 when none)."""
    match = re.match(r"\s*([+-]?\d+)", text)
    return int(match.group(1)) if match else 0


def answer_lines(request_lines, layout):
    """The screen lines after line 1 for a request (its lines as UTF-8);
    layout "rovan" or "dorvik": the two programs cut order lines differently."""
    if not request_lines:
        return []
    request = [cp936(line) for line in request_lines]
    code = request[0][:4].decode("gbk", errors="replace")
    data = request[1] if len(request) > 1 else b""
    if code == "KT  ":
        # KT: table (4), guests (2), waiter (5)
        return ["开台成功", "台号: " + table(field(data, 0, 4)), "人数: " + field(data, 5, 2)]
    if code == "DC  ":
        answer = ["点菜成功 %d 道" % (len(request) - 1)]
        for line in request[1:]:
            if layout == "rovan":
                # table (7), dish (5), quantity (4), remark (12), ...
                answer.append(dish_name(field(line, 8, 5)) + " x%d" % leading_int(field(line, 14, 4)))
            else:
                # table (12), dish (6), unit (4), name (24), quantity (6), ...
                answer.append(dish_name(field(line, 14, 5)) + " x%d" % leading_int(field(line, 50, 6)))
        answer.append("请稍候,厨房已收到")
        return answer
    if code == "ZDCX":
        return ["台号: " + table(field(data, 0, 12)), "消费金额: 114.00", "谢谢惠顾"]
    if code == "DL  ":
        # DL: terminal (10), waiter code (4), password (8)
        accepted = field(data, 11, 4) == DEMO_WAITER_CODE and field(data, 16, 8) == DEMO_PASSWORD
        return ["1 张三" if accepted else "0"]
    if code == "XGMM":
        return ["1"]
    return ["已收到 " + code]


# ---------------------------------------------------------------------------
# The ledger: what this host booked, by request id, kept on disk.

class Ledger:
    def __init__(self, path):
        # Only the network thread uses the connection once it runs.
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute(
            """CREATE TABLE IF NOT EXISTS exchanges(
                 id TEXT PRIMARY KEY,
                 topic TEXT NOT NULL,
                 code TEXT NOT NULL,
                 answer TEXT,              -- JSON list of the lines sent; NULL: not answered
                 booked INTEGER NOT NULL,  -- 1: something was booked for this request
                 received TEXT NOT NULL,
                 voided TEXT)              -- when the gateway said it expired, and why""")

    def find(self, request_id):
        row = self.db.execute("SELECT answer, booked, voided FROM exchanges WHERE id = ?", (request_id,)).fetchone()
        if row is None:
            return None
        return {"answer": None if row[0] is None else json.loads(row[0]), "booked": bool(row[1]), "voided": row[2]}

    def book(self, request_id, topic, code, answer):
        """Records the request (and its answer, None when it gets none)
        before anything is published for it."""
        self.db.execute(
            "INSERT INTO exchanges(id, topic, code, answer, booked, received) VALUES (?, ?, ?, ?, ?, ?)",
            (request_id, topic, code, None if answer is None else json.dumps(answer, ensure_ascii=False),
             1 if answer is not None else 0, now_text()))

    def void(self, request_id, topic, reason):
        """True when something booked is voided now; an id not seen yet is
        kept as voided so that its request, should it still arrive, books
        nothing."""
        row = self.find(request_id)
        voided = "%s %s" % (now_text(), reason)
        if row is None:
            self.db.execute("INSERT INTO exchanges(id, topic, code, answer, booked, received, voided) "
                            "VALUES (?, ?, '', NULL, 0, ?, ?)", (request_id, topic, now_text(), voided))
            return False
        if row["voided"]:
            return False
        self.db.execute("UPDATE exchanges SET voided = ? WHERE id = ?", (voided, request_id))
        return row["booked"]


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


# ---------------------------------------------------------------------------
# Checking what comes from the broker.

class BadPayload(Exception):
    pass


def parse_json_object(payload):
    if len(payload) > LARGEST_PAYLOAD:
        raise BadPayload("%d bytes, over %d" % (len(payload), LARGEST_PAYLOAD))
    try:
        value = json.loads(payload.decode("utf-8"))
    except UnicodeDecodeError:
        raise BadPayload("not UTF-8")
    except ValueError:
        raise BadPayload("no JSON")
    if not isinstance(value, dict):
        raise BadPayload("no JSON object")
    request_id = value.get("id")
    if not isinstance(request_id, str) or not 1 <= len(request_id) <= LONGEST_ID:
        raise BadPayload("no id (a text of 1 to %d characters)" % LONGEST_ID)
    return value


def parse_request(payload, where):
    request = parse_json_object(payload)
    lines = request.get("lines")
    if not isinstance(lines, list) or not lines or not all(isinstance(line, str) for line in lines):
        raise BadPayload("the request %s has no lines (a list of texts)" % request["id"])
    for name in ("program", "line", "terminal"):
        if request.get(name) != where[name]:
            raise BadPayload("the request %s says %s %r, its topic %r" % (request["id"], name, request.get(name), where[name]))
    code = request.get("code")
    if not isinstance(code, str) or len(code) != 4:
        raise BadPayload("the request %s has no code (four characters)" % request["id"])
    return request


def terminal_topic(topic):
    """<prefix>/<site>/<program>/<line>/<terminal>/<kind>: the prefix may
    hold slashes of its own, so the parts are taken from the end."""
    parts = topic.split("/")
    if len(parts) < 6:
        return None
    return {"site": parts[-5], "program": parts[-4], "line": parts[-3], "terminal": parts[-2], "kind": parts[-1]}


# ---------------------------------------------------------------------------
# The host.

class CentralHost:
    def __init__(self, options, ledger):
        self.options = options
        self.ledger = ledger
        self.new_requests = 0
        self.pending = []  # (due, sequence, topic, payload, text): answers held back by --slow
        self.sequence = 0
        self.lock = threading.Lock()
        self.client = None
        self.unacknowledged = []  # publications the broker has not acknowledged yet

    # Runs on paho's network thread: the message is acknowledged to the
    # broker only after this returns, so a request is booked on disk before
    # the broker forgets it.
    def on_message(self, client, userdata, message):
        try:
            parts = message.topic.split("/")
            where = terminal_topic(message.topic)
            if len(parts) >= 2 and parts[-2] == "gateway":
                self.on_gateway(message)
            elif where and where["kind"] == "request":
                self.on_request(message.topic, where, message.payload)
            elif where and where["kind"] == "expired":
                self.on_expired(message.topic, message.payload)
            else:
                say("ignored %s: not a terminal's request or expiry" % message.topic)
        except BadPayload as bad:
            say("bad payload on %s: %s" % (message.topic, bad))
        except sqlite3.Error as error:
            # Nothing was answered: the request expires, and its expiry voids
            # nothing, since nothing was booked.
            say("the ledger refused %s: %s" % (message.topic, error))
        except Exception as error:  # a fault here must not end paho's thread, and with it this host
            say("could not handle %s: %r" % (message.topic, error))

    def on_gateway(self, message):
        topic = message.topic
        base = topic[:topic.rfind("/gateway/")] if "/gateway/" in topic else topic
        try:
            value = json.loads(message.payload.decode("utf-8")) if message.payload else {}
        except (UnicodeDecodeError, ValueError):
            value = None
        if topic.endswith("/gateway/state") and isinstance(value, dict):
            say("gateway %s: %s%s" % (base, value.get("state"), " since " + value["since"] if value.get("since") else ""))
        elif topic.endswith("/gateway/errors") and isinstance(value, dict):
            say("gateway %s error: %s (topic %s%s)" % (base, value.get("reason"), value.get("topic"),
                                                       ", id " + str(value["id"]) if value.get("id") else ""))
        elif message.payload:
            say("gateway %s: %s" % (topic, message.payload[:200].decode("utf-8", errors="replace")))

    def on_request(self, topic, where, payload):
        request = parse_request(payload, where)
        request_id, code, lines = request["id"], request["code"], request["lines"]
        exchange = "request %s %s %s %s %s: %s" % (request_id, where["program"], where["line"], where["terminal"],
                                                   code, " | ".join(lines[1:]))
        awaits = request.get("awaits_answer", code not in NO_ANSWER_CODES)
        if awaits is False:
            say(exchange + " (awaits no answer)")
            return
        seen = self.ledger.find(request_id)
        if seen is not None:
            if seen["voided"]:
                say(exchange + " -> expired already: no answer")
            elif seen["answer"] is None:
                say(exchange + " -> dropped before: no answer")
            else:
                self.answer(topic, request_id, seen["answer"], exchange, "again: nothing booked")
            return
        self.new_requests += 1
        if self.options.drop_every and self.new_requests % self.options.drop_every == 0:
            self.ledger.book(request_id, topic, code, None)
            say(exchange + " -> dropped (--drop-every %d: no answer)" % self.options.drop_every)
            return
        answer = answer_lines(lines, where["program"])
        self.ledger.book(request_id, topic, code, answer)
        self.answer(topic, request_id, answer, exchange, "booked")

    def answer(self, request_topic, request_id, lines, exchange, note):
        topic = request_topic[:-len("request")] + "answer"
        payload = json.dumps({"id": request_id, "lines": lines}, ensure_ascii=False).encode("utf-8")
        text = "%s -> answer: %s [%s]" % (exchange, " | ".join(lines), note)
        if self.options.slow > 0:
            with self.lock:
                self.sequence += 1
                heapq.heappush(self.pending, (time.monotonic() + self.options.slow / 1000.0, self.sequence,
                                              topic, payload, text))
            return
        self.publish(topic, payload, text)

    def publish(self, topic, payload, text):
        # paho keeps a QoS 1 publication made while the broker is away and
        # sends it after the reconnect.
        info = self.client.publish(topic, payload, qos=1)
        with self.lock:
            self.unacknowledged = [i for i in self.unacknowledged if not i.is_published()] + [info]
        say(text)

    def publish_due(self, everything=False):
        while True:
            with self.lock:
                if not self.pending or (not everything and self.pending[0][0] > time.monotonic()):
                    return
                _, _, topic, payload, text = heapq.heappop(self.pending)
            self.publish(topic, payload, text)

    def on_expired(self, topic, payload):
        expired = parse_json_object(payload)
        request_id = expired["id"]
        reason = expired.get("reason") if isinstance(expired.get("reason"), str) else "?"
        if self.ledger.void(request_id, topic, reason):
            say("expired %s (%s): voided what was booked for it" % (request_id, reason))
        else:
            say("expired %s (%s): nothing booked to void" % (request_id, reason))


# ---------------------------------------------------------------------------
# Command line and connection.

def parse_options(argv):
    parser = argparse.ArgumentParser(
        prog="rovan-dorvik-central-host",
        description="Example central host for rovan-dorvik-mqtt: answers the terminals' requests as the "
                    "demonstration restaurant does, books each request id once, voids on expiry.")
    parser.add_argument("--broker", required=True, help="mqtt://host[:port] or mqtts://host[:port]")
    parser.add_argument("--site", required=True, help="the site to serve, or + for every site")
    parser.add_argument("--prefix", default="rovan-dorvik", help="topic prefix (default rovan-dorvik)")
    parser.add_argument("--state", default=":memory:", help="SQLite file of the booked ids (default: in memory)")
    parser.add_argument("--client-id", help="MQTT client id (default rovan-dorvik-central-<site>); "
                                            "stable, so the broker keeps this host's session")
    parser.add_argument("--share", metavar="GROUP", help="take requests and expiries through the shared "
                                                          "subscription $share/GROUP/... (several central hosts)")
    parser.add_argument("--mqtt-version", choices=("5", "3.1.1"), default="5")
    parser.add_argument("--user", help="user name at the broker")
    parser.add_argument("--password-file", help="file whose first line is the broker password")
    parser.add_argument("--ca-file", help="CA certificates for mqtts (default: the system's)")
    parser.add_argument("--cert-file", help="client certificate for mqtts")
    parser.add_argument("--key-file", help="client key for mqtts")
    parser.add_argument("--slow", type=int, default=0, metavar="MS", help="hold each answer back MS milliseconds")
    parser.add_argument("--drop-every", type=int, default=0, metavar="N", help="answer every Nth new request not at all")
    options = parser.parse_args(argv)

    url = urllib.parse.urlsplit(options.broker)
    if url.scheme not in ("mqtt", "mqtts") or not url.hostname:
        parser.error("--broker must be mqtt://host[:port] or mqtts://host[:port], not %s" % options.broker)
    try:
        options.port = url.port or (8883 if url.scheme == "mqtts" else 1883)
    except ValueError:
        parser.error("--broker %s has no valid port" % options.broker)
    options.host, options.tls = url.hostname, url.scheme == "mqtts"
    if options.site != "+" and not SITE_PATTERN.match(options.site):
        parser.error("--site must be 1 to 64 letters, digits, - or _, or + for every site")
    if not options.prefix or any(c in options.prefix for c in "+#") or options.prefix.startswith("/"):
        parser.error("--prefix must be a topic without wildcards")
    if options.slow < 0 or options.drop_every < 0:
        parser.error("--slow and --drop-every take numbers of 0 or more")
    if (options.cert_file is None) != (options.key_file is None):
        parser.error("--cert-file and --key-file go together")
    options.password = None
    if options.password_file:
        try:
            with open(options.password_file, encoding="utf-8") as file:
                options.password = file.readline().rstrip("\r\n")
        except OSError as error:
            parser.error("cannot read --password-file: %s" % error.strerror)
    if options.client_id is None:
        options.client_id = "rovan-dorvik-central-" + ("all" if options.site == "+" else options.site)
    return options


def subscriptions(options):
    base = options.prefix + "/" + options.site
    shared = "$share/%s/" % options.share if options.share else ""
    return [shared + base + "/+/+/+/request", shared + base + "/+/+/+/expired", base + "/gateway/#"]


def make_client(options, host):
    if options.mqtt_version == "5":
        client = mqtt.Client(client_id=options.client_id, protocol=mqtt.MQTTv5)
    else:
        # A persistent session: requests published while this host is away wait for it.
        client = mqtt.Client(client_id=options.client_id, clean_session=False, protocol=mqtt.MQTTv311)
    if options.user:
        client.username_pw_set(options.user, options.password)
    if options.tls:
        client.tls_set(ca_certs=options.ca_file, certfile=options.cert_file, keyfile=options.key_file,
                       tls_version=ssl.PROTOCOL_TLS_CLIENT)
    client.reconnect_delay_set(min_delay=1, max_delay=30)
    topics = subscriptions(options)

    def on_connect(client, userdata, flags, rc, properties=None):
        if rc != 0:
            say("the broker refused the connection: %s" % (rc if options.mqtt_version == "5" else mqtt.connack_string(rc)))
            return
        unreachable.clear()
        say("connected to %s:%d (session %s)" % (options.host, options.port,
                                                 "kept" if flags.get("session present") else "new"))
        # Subscriptions are made again on every connection, in case the broker lost the session.
        client.subscribe([(topic, 1) for topic in topics])

    unreachable = threading.Event()  # said once per episode, not once per attempt

    def on_connect_fail(client, userdata):
        if not unreachable.is_set():
            unreachable.set()
            say("cannot reach the broker at %s:%d: trying again, 1 s to 30 s apart" % (options.host, options.port))

    def on_subscribe(client, userdata, mid, granted, properties=None):
        say("subscribed to " + ", ".join(topics))

    def on_disconnect(client, userdata, rc, properties=None):
        if rc != 0:
            say("disconnected from the broker (%s): connecting again" % rc)

    client.on_connect = on_connect
    client.on_connect_fail = on_connect_fail
    client.on_subscribe = on_subscribe
    client.on_disconnect = on_disconnect
    client.on_message = host.on_message
    return client


def main(argv):
    options = parse_options(argv)
    try:
        ledger = Ledger(options.state)
    except sqlite3.Error as error:
        say("cannot open the ledger %s: %s" % (options.state, error))
        return 1
    if options.state == ":memory:":
        say("no --state file: booked ids are forgotten when this host stops")
    host = CentralHost(options, ledger)
    client = make_client(options, host)
    host.client = client

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    properties = None
    if options.mqtt_version == "5":
        properties = Properties(PacketTypes.CONNECT)
        properties.SessionExpiryInterval = 24 * 3600  # the session outlives a restart of this host
    say("central host %s serving %s/%s at %s" % (options.client_id, options.prefix, options.site, options.broker))
    if options.mqtt_version == "5":
        client.connect_async(options.host, options.port, keepalive=30, clean_start=False, properties=properties)
    else:
        client.connect_async(options.host, options.port, keepalive=30)
    client.loop_start()  # connects, and connects again after a loss, on paho's thread
    while not stop.is_set():
        host.publish_due()
        stop.wait(0.02 if options.slow > 0 else 0.2)

    # A clean stop: answers still held back are published rather than lost,
    # and the broker gets a moment to acknowledge them.
    host.publish_due(everything=True)
    deadline = time.monotonic() + 2
    while client.is_connected() and time.monotonic() < deadline:
        with host.lock:
            if all(info.is_published() for info in host.unacknowledged):
                break
        time.sleep(0.02)
    client.disconnect()
    client.loop_stop()
    ledger.db.close()
    say("central host stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
