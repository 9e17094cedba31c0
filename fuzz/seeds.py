#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: fuzz/corpus/<target>/.

Run it again after changing a seed here; the files it writes are committed.
Each seed is small and shaped like what the kit meets in the field.
"""

import json
import os
import plistlib
import shutil
import base64
import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

EOT, ACK, NAK, SYN, ETB, CAN = 0x04, 0x06, 0x15, 0x16, 0x17, 0x18


def crc16(data: bytes) -> int:
    """CRC-16, polynomial 0x1021, initial value 0 (the pinpad link's)."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(text, crc_fix=0) -> bytes:
    body = (text.encode() if isinstance(text, str) else text) + bytes([ETB])
    crc = crc16(body) ^ crc_fix
    return bytes([SYN]) + body + bytes([crc >> 8, crc & 0xFF])


def digits(value, width):
    return str(value).zfill(width)


def chars(text):
    return len(text)  # Python counts characters, as the message lengths do


def json_message(code, value):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False,
                                                             separators=(",", ":"))
    return code + digits(chars(text), 6) + text


def fps_message(fnc_input, result):
    text = json.dumps(result, ensure_ascii=False, separators=(",", ":"))
    return ("FPS0000000" + digits(chars(fnc_input), 3) + fnc_input + digits(chars(text), 6) + text)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def pinpad_answers():
    t = "PinpadAnswerFuzz"
    write(t, "ack-frame", bytes([ACK]) + frame("OPN000"))
    write(t, "frame-only", frame("OPN000"))
    write(t, "frame-with-data", bytes([ACK]) + frame("GCR000003abc"))
    write(t, "notification", bytes([ACK]) + frame("NTM000005hello"))
    write(t, "pin-error", bytes([ACK]) + frame("GDU042"))
    write(t, "utf8-text", bytes([ACK]) + frame("DSP000016TRANSAÇÃO OK"))
    write(t, "binary-body", bytes([ACK]) + frame(b"GOC000004\x00\xff\x80\x17"))
    write(t, "nak", bytes([NAK]))
    write(t, "can", bytes([CAN]))
    write(t, "acks-then-frame", bytes([ACK] * 3) + frame("OPN000"))
    write(t, "acks-only", bytes([ACK] * 12))
    write(t, "zeros-in-body", bytes([ACK, SYN]) + b"OP\x00\x00N000" +
          frame("OPN000")[-3:])
    write(t, "wrong-crc-then-good", bytes([ACK]) + frame("OPN000", 0x0101) + frame("OPN000"))
    write(t, "wrong-crc-rounds", bytes([ACK]) + frame("OPN000", 1) * 4)
    write(t, "cut-frame", bytes([ACK, SYN]) + b"OPN00")
    write(t, "etb-without-crc", bytes([ACK, SYN]) + b"OPN000" + bytes([ETB]))
    write(t, "garbage", b"\x01\x02hello\xff")
    write(t, "syn-zeros", bytes([SYN]) + bytes(64))
    # A CAN's acknowledgement that came after the input was cleared.
    write(t, "eot-then-answer", bytes([EOT, ACK]) + frame("OPN000"))
    # The polled card read's answer, which the command holds for the poll.
    write(t, "polled-answer-first", bytes([ACK]) + frame("GCR000003abc") + frame("OPN000"))
    # Found by the fuzzer: frames of another code with wrong CRCs among
    # ACKs, each of which once got NAK rounds of its own.
    write(t, "dropped-frames-nak-rounds-1", bytes.fromhex(
        "06164453503030304b1736060606060606060616445350304b30360617300606"
        "0606060606060616064459173005060606060606061644e85320164f44064f20"
        "065350303030303006503030304b1736060606060606060616445350304b3036"
        "06173006060606060606060616064459173005060606060606061644e8532016"
        "4f44064f2006535030303030300606063017765f16"))
    write(t, "dropped-frames-nak-rounds-2", bytes.fromhex(
        "161617775e164453503030304b1736060606060606060616445350304b303606"
        "173006060606060606060616064459173005060606060606061644e85320164f"
        "44064f2006535030303030300606063017765f16"))


def server_sessions():
    t = "MessageDispatchFuzz"
    card, void, pix, pix_return = b"\x00", b"\x01", b"\x02", b"\x03"
    approved = {"id": "tx-1", "status": "succeeded",
                "receipts": {"sales_receipt_cardholder": "VIA CLIENTE",
                             "sales_receipt_merchant": "VIA LOJA"}}
    declined = {"error": {"message": "Saldo insuficiente", "status_code": 402}}

    def session(operation, *messages):
        return operation + b"\n".join(m if isinstance(m, bytes) else m.encode()
                                      for m in messages)

    def pinpad(answer):
        """The pinpad's answer to the kit's next command."""
        return b"\xff" + (answer if isinstance(answer, bytes) else answer.encode())

    write(t, "card-sale", session(
        card, "OPN", "DSA016   INSIRA O CARTAO008", "GCR0001234567890", "GPN00012",
        "GOC000123", fps_message("0123456789ABCDEF", approved), "END"))
    write(t, "card-sale-approved", session(
        card, "OPN", pinpad("GCR000003abc"), "GCR0001234567890",
        pinpad("FNC0000000123456789ABCDEF"), fps_message("0123456789ABCDEF", approved), "END"))
    write(t, "card-read-notifications", session(
        card, pinpad("NTM000005hello"), "GCR0001234", pinpad("GPN042"), "GPN00012",
        pinpad("GDU042"), "GDU"))
    write(t, "pinpad-garbage-answers", session(
        card, pinpad(b"\x00\xff\x80"), "TLI", pinpad(""), "GOC000123", pinpad("NTM"), "CHP"))
    write(t, "card-declined", session(
        card, "OPN", "GCR0001234", json_message("FPF", declined), "END"))
    write(t, "card-reverted", session(
        card, fps_message("", {"id": "tx-2"}), "END"))
    write(t, "card-confirmation-error", session(
        card, json_message("FPF", {"confirmation_error": True,
                                   "error": {"message": "Erro"}}), "END"))
    write(t, "card-data-requests", session(card, "ECL", "ECC", "ECE", "CSR", "CPA"))
    write(t, "display-texts", session(
        card, "DSA005HELLO009", "DSB003ABC001XYZ", "DSA003ÇÃO004", "DSB002ÇÃ035ÃÇ",
        "DSAXYZHELLO009"))
    write(t, "pinpad-commands", session(
        card, "TLI", "TLR", "TLR", "CKE", "CHP", "GKY", "GEN", "RMC032   RETIRE O CARTAO",
        "DSP016PROCESSANDO...   "))
    write(t, "card-void", session(
        void, "OPN", "GCR0001234", json_message("VTS", {"pix_link": "x"}), "END"))
    write(t, "card-void-failed", session(void, json_message("VTF", declined), "END"))
    write(t, "pix-charge", session(
        pix, "QRC000", "QRC0100000020101021226", json_message("CPS", {"id": "pix-1"}), "END"))
    write(t, "pix-failed", session(pix, "QRCXYZ", json_message("CPF", {}), "END"))
    write(t, "pix-return", session(pix_return, json_message("VTS", {}), "END"))
    write(t, "pix-return-failed", session(pix_return, json_message("VTF", declined)))
    write(t, "lengths-past-the-end", session(
        card, "DSA999HELLO", "FPS0000000999", "VTS999999{}", "QRC-01A"))


def json_texts():
    t = "JsonTextFuzz"
    write(t, "fps-result", json.dumps({"id": "tx-1", "amount": 1050, "installments": 1,
                                       "receipts": {"sales_receipt_cardholder": "VIA\nCLIENTE"}}))
    write(t, "error", '{"error":{"message":"Saldo insuficiente","status_code":402}}')
    write(t, "array", '[1,-2,3.5e10,-0.0,true,false,null,"x",[],{}]')
    write(t, "escapes", '{"a":"\\u00e7\\u00e3o \\ud83d\\ude00 \\"q\\" \\\\ \\/ \\b\\f\\n\\r\\t"}')
    write(t, "utf8", '{"texto":"TRANSAÇÃO APROVADA","emoji":"😀"}')
    write(t, "numbers", '[18446744073709551615,-9223372036854775808,1e308,4.9e-324,0.1]')
    write(t, "nested", "[" * 60 + "]" * 60)
    write(t, "pix-list", json.dumps([{"id": "p1", "value": 10.5, "payer": {"name": "A"}},
                                     {"id": "p2", "value": 0}]))
    write(t, "whitespace", ' \t\n{ "a" : [ 1 , 2 ] }\r\n')


def store_files():
    t = "KeyValueStoreFuzz"
    record = {"status": 0, "d": "0123456789ABCDEF", "tid": "tx-1", "mid": "m1",
              "sellerId": "s1", "action": "confirm"}
    full = {"marketplace_id": "m1", "seller_id": "s1",
            "transaction_pending_confirm_revert": record, "timer_can_execute_key": True}
    write(t, "defaults", json.dumps(full, indent=2) + "\n")
    write(t, "compact", json.dumps(full, separators=(",", ":")))
    write(t, "empty-object", "{}\n")
    write(t, "values", json.dumps({"int": -5, "big": 18446744073709551615, "real": 2.5,
                                   "list": [1, "a", None, False], "text": "ação"}, indent=2))
    write(t, "not-an-object", "[1,2,3]\n")
    write(t, "torn", json.dumps(full, indent=2)[:40])


def info_plists():
    t = "InfoPlistFuzz"
    info = {
        "CFBundleIdentifier": "com.example.merchant",
        "CFBundleShortVersionString": "1.2.3",
        "CFBundleVersion": "45",
        "UISupportedExternalAccessoryProtocols": ["com.acme.pinpad", "com.acme.pinpad2"],
        "LSRequiresIPhoneOS": True,
        "MinimumVersion": 12,
        "Ratio": 0.75,
    }
    typed = dict(info)
    typed["Icon"] = b"\x89PNG\r\n\x1a\n"
    typed["Built"] = datetime.datetime(2026, 1, 1, 12, 0, 0)
    typed["Negative"] = -1
    typed["Nested"] = {"a": [{"b": [1, 2]}], "empty": {}}
    write(t, "info-xml", plistlib.dumps(info, fmt=plistlib.FMT_XML))
    write(t, "info-binary", plistlib.dumps(info, fmt=plistlib.FMT_BINARY))
    write(t, "typed-xml", plistlib.dumps(typed, fmt=plistlib.FMT_XML))
    write(t, "typed-binary", plistlib.dumps(typed, fmt=plistlib.FMT_BINARY))
    write(t, "array-binary", plistlib.dumps(["a", 1, True], fmt=plistlib.FMT_BINARY))
    write(t, "uid-binary", plistlib.dumps({"u": plistlib.UID(7)}, fmt=plistlib.FMT_BINARY))
    write(t, "minimal-xml", '<plist version="1.0"><dict><key>CFBundleShortVersionString</key>'
          "<string>2.0</string></dict></plist>")


def signature_texts():
    t = "SignatureTextFuzz"
    write(t, "tap", "v03MP1AL1|ChQKFA==")
    write(t, "curve", "v03MP1AC3MP1AL1|AAAEAAgADAQMBAwE")
    write(t, "all-kinds", "v03MP1AL1AQ2AC3CP0|AQIDBAUGBwgJCgsMDQ4=")
    write(t, "plus-and-slash", "v03MP1|+/8=")
    write(t, "empty-path", "v03|")
    write(t, "odd-bytes", "v03MP1|AAAA")
    write(t, "short-group", "v03MP1AL|ChQKFA==")
    write(t, "no-separator", "v03MP1AL1ChQKFA==")
    write(t, "extra-groups", "v03MP1|ChQ=|rest|more")
    stroke = bytes(v for i in range(40) for v in (20 + i * 5, 90 - (i * 7) % 60))
    write(t, "stroke", "v03" + "MP1" + "AL1" * 39 + "|" + base64.b64encode(stroke).decode())


# --- Inputs of the targets that read them through FuzzedDataProvider --------
# FuzzedDataProvider takes integers from the end of the input (the first
# taken is the last byte; a wider one takes its most significant byte
# first) and bytes and texts from the front. Fdp writes inputs that make
# the choices given, in the order the target makes them.

class Fdp:
    def __init__(self):
        self.front = bytearray()
        self.back = []

    def int(self, value, lo, hi, size=4):
        span = hi - lo
        assert 0 <= value - lo <= span
        n, offset = 0, 0
        while offset < size * 8 and (span >> offset) > 0:
            n += 1
            offset += 8
        result = value - lo
        self.back.extend((result >> (8 * (n - 1 - i))) & 0xFF for i in range(n))

    def bool(self, value):
        self.int(1 if value else 0, 0, 255, 1)

    def bytes(self, data):
        self.front += data

    def text(self, text):
        """A ConsumeRandomLengthString: the text, then a backslash and
        another byte to end it."""
        self.front += text.encode().replace(b"\\", b"\\\\") + b"\\\x01"

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


# The lists of fuzz/DBusBuilder.cpp, in their order.
DBUS_INTERFACES = ["org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.GattService1",
                   "org.bluez.GattCharacteristic1", "org.bluez.GattDescriptor1",
                   "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable"]
DBUS_UUIDS = ["49535343-FE7D-4AE5-8FA9-9FAFD205E455", "49535343-8841-43f4-a8d4-ecbe34729bb3",
              "49535343-1e4d-4bd9-ba61-23c647249616", "0000180a-0000-1000-8000-00805f9b34fb",
              "FFE0", "0000FFE1", "not-a-uuid", ""]
DBUS_FLAGS = ["read", "write", "write-without-response", "notify", "indicate", "reliable-write",
              "broadcast", "authenticated-signed-writes", "extended-properties",
              "writable-auxiliaries"]
PINPAD = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"
DBUS_PATHS = ["/", "/org", "/org/bluez", "/org/bluez/hci0", "/org/bluez/hci1", PINPAD,
              "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_03",
              PINPAD + "/service0010", PINPAD + "/service0010/char0011",
              PINPAD + "/service0010/char0013", PINPAD + "/service0010/char0011/desc0015",
              "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010/char0011"]
# Each interface's properties as the builder's std::map orders them, with
# their usual types.
DBUS_PROPERTIES = {
    "org.bluez.Adapter1": {"Powered": "b", "Address": "s", "Discovering": "b", "Name": "s"},
    "org.bluez.Device1": {"Adapter": "o", "Name": "s", "Alias": "s", "Address": "s",
                          "UUIDs": "as", "RSSI": "n", "TxPower": "n", "Connected": "b",
                          "ServicesResolved": "b", "Paired": "b", "ManufacturerData": "a{qv}",
                          "ServiceData": "a{sv}"},
    "org.bluez.GattService1": {"Device": "o", "UUID": "s", "Primary": "b"},
    "org.bluez.GattCharacteristic1": {"Service": "o", "UUID": "s", "Flags": "as", "MTU": "q",
                                      "Value": "ay", "Notifying": "b"},
    "org.bluez.GattDescriptor1": {"Characteristic": "o", "UUID": "s", "Value": "ay"},
}


class DBusBuild:
    """The choices of fuzz/DBusBuilder.cpp that make the values given."""

    def __init__(self, fdp):
        self.f = fdp

    def count(self, n):
        if n < 6 or 224 <= n < 248:
            self.f.int(n, 0, 255, 1)
        else:
            self.f.int(248, 0, 255, 1)
            self.f.int(n, 1000, 70000, 8)

    def pick(self, items, item):
        self.f.int(items.index(item), 0, len(items) - 1, 8)

    def path(self, path):
        self.pick(DBUS_PATHS, path)
        self.f.int(1, 0, 3)  # no segment added

    def text(self, text):
        if text in DBUS_UUIDS:
            self.f.bool(True)
            self.f.int(0, 0, 3)
            self.pick(DBUS_UUIDS, text)
        else:
            self.f.bool(False)
            self.f.text(text)

    def value(self, signature, value):
        """A value of a basic type, or "ay", "as"."""
        if signature == "b":
            self.f.bool(value)
        elif signature == "n":
            self.f.int(value, -32768, 32767, 2)
        elif signature == "q":
            self.f.int(value, 0, 65535, 2)
        elif signature == "s":
            self.text(value)
        elif signature == "o":
            self.path(value)
        elif signature == "ay":
            self.count(len(value))
            self.f.bytes(value)
        else:
            raise ValueError(signature)

    def properties(self, interface, entries):
        """entries: (name, value) with the name's usual type; the value None
        gives a variant of any type (the input's rest chooses it)."""
        known = sorted(DBUS_PROPERTIES.get(interface, {}))
        self.count(len(entries))
        for name, value in entries:
            self.f.int(1, 0, 7)
            self.f.int(known.index(name), 0, len(known) - 1, 8)
            if value is None:
                self.f.int(0, 0, 3)
                continue
            self.f.int(1, 0, 3)
            signature = DBUS_PROPERTIES[interface][name]
            if name == "UUID":
                self.f.bool(True)
                self.pick(DBUS_UUIDS, value)
            elif name in ("UUIDs", "Flags"):
                self.count(len(value))
                for v in value:
                    self.f.bool(True)
                    self.pick(DBUS_FLAGS if name == "Flags" else DBUS_UUIDS, v)
            elif name == "Adapter":
                self.f.bool(True)  # /org/bluez/hci0
            else:
                self.value(signature, value)

    def interfaces(self, items):
        self.count(len(items))
        for interface, entries in items:
            self.f.int(1, 0, 7)
            self.pick(DBUS_INTERFACES, interface)
            self.properties(interface, entries)

    def interface_names(self, names):
        self.count(len(names))
        for name in names:
            self.f.int(1, 0, 7)
            self.pick(DBUS_INTERFACES, name)

    def objects(self, objects):
        self.count(len(objects))
        for path, items in objects:
            self.path(path)
            self.interfaces(items)


DEVICE2 = [("org.bluez.Device1", [("Adapter", True), ("Name", "ABC-5678"), ("RSSI", -60),
                                  ("UUIDs", ["49535343-FE7D-4AE5-8FA9-9FAFD205E455"]),
                                  ("TxPower", 4)])]
CHARACTERISTIC = [("org.bluez.GattCharacteristic1",
                   [("UUID", "49535343-8841-43f4-a8d4-ecbe34729bb3"),
                    ("Flags", ["write", "notify"]), ("MTU", 247), ("Value", b"\x06\x15")])]


def dbus_messages():
    t = "DBusMessageFuzz"

    def message(name, shape, body, error=None):
        f = Fdp()
        b = DBusBuild(f)
        f.int(0 if error else 1, 0, 5)
        b.path("/org/bluez/hci0")
        f.bool(True)  # PropertiesChanged
        f.int(shape, 0, 7)
        body(b)
        if shape < 7:
            f.int(1, 0, 3)  # no value of another type
        if error:
            f.int(error, 0, 4)
            b.text("Not paired")
        write(t, name, f.data())

    message("interfaces-added", 0,
            lambda b: (b.path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02"), b.interfaces(DEVICE2)))
    message("interfaces-removed", 1,
            lambda b: (b.path(PINPAD), b.interface_names(["org.bluez.Device1",
                                                          "org.bluez.GattService1"])))

    def changed(b):
        b.f.bool(True)
        b.f.int(3, 0, 4, 8)  # org.bluez.GattCharacteristic1
        b.properties("org.bluez.GattCharacteristic1", [("Value", b"\x06OPN"),
                                                       ("Notifying", True)])
        b.interface_names(["org.bluez.Device1"])
    message("properties-changed", 2, changed)
    message("managed-objects", 3,
            lambda b: b.objects([("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", DEVICE2),
                                 (PINPAD + "/service0010/char0011", CHARACTERISTIC)]))
    message("name-owner-changed", 4,
            lambda b: (b.value("s", "org.bluez"), b.value("s", ":1.4"), b.value("s", "")))
    message("read-value", 5, lambda b: b.value("ay", b"\x06\x16OP"))
    message("read-error", 5, lambda b: b.value("ay", b""), error=1)
    message("empty", 7, lambda b: None)
    # Values of any types: the builder's choices from these bytes.
    for i, seed in enumerate([b"\x0e\x0e\x0f\x10\x05\x03\x02\x01" * 4,
                              bytes(range(256)), bytes(range(255, -1, -3))]):
        write(t, "any-%d" % i, bytes([6]) + seed)


def bluez_central():
    t = "BluezCentralFuzz"

    class Session:
        def __init__(self):
            self.f = Fdp()
            self.b = DBusBuild(self.f)
            self.f.bool(True)   # scan for every device
            self.f.bool(False)  # without duplicates

        def op(self, k):
            self.f.int(k, 0, 9)

        def request(self, kind, handle=None, extra=()):
            """kind: connect 0, cancel 1, services 2, characteristics 3,
            descriptors 4, read 5, read descriptor 6, write 7, notify 8,
            write length 9, scan 10; handle: 0 service, 1 char0011, 2
            char0013, 3 desc0015."""
            self.op(7)
            self.f.bool(True)  # the pinpad
            if handle is None:
                self.f.bool(False)
                self.b.path("/org/bluez")
            else:
                self.f.bool(True)
                self.f.int(handle, 0, 3, 8)
            self.f.int(kind, 0, 10)
            for e in extra:
                e(self.f)

        def sync(self):
            self.op(6)

        def error(self, name, text):
            self.op(5)
            self.f.bool(True)
            self.f.int(name, 0, 13, 8)
            self.f.bool(True)
            self.f.int(text, 0, 7, 8)

        def value(self, data):
            self.op(5)
            self.f.bool(False)
            self.f.bool(True)
            self.b.value("ay", data)

        def added(self, path, items):
            self.op(0)
            self.b.path(path)
            self.b.interfaces(items)

        def removed(self, path, names):
            self.op(1)
            self.b.path(path)
            self.b.interface_names(names)

        def changed(self, interface, entries, invalidated, path):
            self.op(2)
            self.f.int(DBUS_INTERFACES.index(interface), 0, 6, 8)
            self.b.properties(interface, entries)
            self.b.interface_names([])
            for _ in invalidated:
                raise ValueError("invalidated names are not written here")
            self.b.path(path)

        def resync(self, objects):
            self.op(4)
            self.f.int(2, 0, 3)
            self.b.objects(objects)
            self.f.bool(True)
            self.f.bool(True)

        def save(self, name):
            write(t, name, self.f.data())

    nulls = lambda f: f.bool(True)  # noqa: E731

    def write_value(size, response):
        def encode(f):
            f.int(size, 0, 600)
            f.bytes(bytes((i * 7) & 0xFF for i in range(size)))
            f.bool(response)
        return encode

    s = Session()
    s.request(0)
    s.sync()
    s.request(2, extra=[nulls])
    s.sync()
    s.request(3, 0)
    s.request(4, 1)
    s.value(b"\x06")
    s.request(5, 2)
    s.sync()
    s.request(8, 2, [lambda f: f.bool(True)])
    s.sync()
    s.changed("org.bluez.GattCharacteristic1", [("Value", b"\x16OP")], [],
              PINPAD + "/service0010/char0013")
    s.request(7, 1, [write_value(40, False)])
    s.sync()
    s.request(7, 1, [write_value(600, True)])
    s.sync()
    s.request(6, 3)
    s.request(9, 1, [lambda f: f.bool(False)])
    s.sync()
    s.changed("org.bluez.Device1", [("Connected", False)], [], PINPAD)
    s.sync()
    s.save("pinpad-session")

    s = Session()
    s.error(0, 4)
    s.request(0)
    s.sync()
    s.error(10, 7)
    s.request(0)
    s.sync()
    s.request(1)
    s.sync()
    s.save("connect-errors")

    s = Session()
    s.request(0)
    s.sync()
    s.error(1, 5)
    s.request(5, 2)
    s.error(0, 0)
    s.request(7, 1, [write_value(3, True)])
    s.error(0, 1)
    s.request(8, 2, [lambda f: f.bool(True)])
    s.error(11, 7)
    s.request(6, 3)
    s.sync()
    s.save("attribute-errors")

    s = Session()
    s.added("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", DEVICE2)
    s.sync()
    s.changed("org.bluez.Device1", [("RSSI", -40), ("Name", "ABC-0000")], [],
              "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02")
    s.removed("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", ["org.bluez.Device1"])
    s.sync()
    s.save("device-comes-and-goes")

    s = Session()
    s.changed("org.bluez.Adapter1", [("Powered", False)], [], "/org/bluez/hci0")
    s.sync()
    s.changed("org.bluez.Adapter1", [("Powered", True)], [], "/org/bluez/hci0")
    s.sync()
    s.removed("/org/bluez/hci0", ["org.bluez.Adapter1"])
    s.sync()
    s.save("adapter-off-and-gone")

    s = Session()
    s.resync([("/org/bluez/hci0", [("org.bluez.Adapter1", [("Powered", True)])]),
              ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", DEVICE2),
              ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010/char0011", CHARACTERISTIC)])
    s.sync()
    s.save("bluez-restarts")


def rest_answers():
    t = "RestAnswerFuzz"
    # First byte: how each request ends (bits 0-1 the query, 2-3 the
    # receipt: 0 answered, 2 failed, 3 timed out); second: the status.
    receipt = {"original_receipt": {"sales_receipt_cardholder": "VIA CLIENTE@@TOTAL R$ 10,50@",
                                    "sales_receipt_merchant": "VIA LOJA"},
               "id": "r1"}
    bodies = {
        "receipt": json.dumps(receipt),
        "receipt-utf8": json.dumps(receipt, ensure_ascii=False).replace("CLIENTE", "CLIENTÉ"),
        "receipt-not-all-texts": json.dumps({"original_receipt": {
            "sales_receipt_cardholder": "A@B", "copies": 2}}),
        "receipt-missing": json.dumps({"original_receipt": {"sales_receipt_merchant": "X"}}),
        "transactions": json.dumps({"items": [{"id": "t1", "amount": 1050}], "has_more": False}),
        "array": "[1,2,3]",
        "scalar": "42",
        "empty": "",
        "not-json": "<html>502 Bad Gateway</html>",
        "trailing": '{"a":1} {"b":2}',
        "deep-64": "{\"a\":" * 63 + "[]" + "}" * 63,
        "deep-65": "{\"a\":" * 64 + "[]" + "}" * 64,
        "not-utf8": b'{"original_receipt":{"sales_receipt_cardholder":"\xff@"}}',
        "duplicate-keys": '{"original_receipt":{"sales_receipt_cardholder":"A"},'
                          '"original_receipt":{"sales_receipt_cardholder":"B@"}}',
    }
    endings = [(0x00, 0), (0x00, 10), (0x02, 4), (0x0B, 1), (0x0E, 13)]
    for i, (name, body) in enumerate(bodies.items()):
        flags, status = endings[i % len(endings)]
        data = body if isinstance(body, bytes) else body.encode()
        write(t, name, bytes([flags, status]) + data)


def urls():
    t = "UrlFuzz"
    for i, url in enumerate([
            "https://api.example.com/v1/marketplaces/m%201/receipts/r%2F1/emails",
            "https://api.example.com/v1/marketplaces/m1/transactions?sort=time-descending&limit=20",
            "wss://tavo.example.com/ios/",
            "HTTPS://Pay.Example:00443/x#fragment",
            "https://127.0.0.1:8443",
            "https://[::1]:9000/a?b",
            "https://[fe80::1%25eth0]/",
            "https://user@host/",
            "https://host:0/",
            "https://host:65536/",
            "https://host:/?",
            "https:///path",
            "https://ho st/",
            "https://host/a b",
            "http://host/",
            "%41%4a%zz%4",
            "a b+c&d=é",
            "%00%25%2F%2f",
    ]):
        write(t, "url-%02d" % i, url)


def base64_texts():
    t = "Base64Fuzz"
    for name, text in [("empty", ""), ("one", "Zg=="), ("two", "Zm8="), ("three", "Zm9v"),
                       ("all-kinds", "+/8AAP7/"), ("unused-bits", "Zh=="),
                       ("unused-bits-two", "Zm9="), ("no-padding", "Zg"),
                       ("padding-inside", "Zg==Zg=="), ("blank", "Zm9v YmFy"),
                       ("line-break", "Zm9v\nYmFy"), ("url-alphabet", "-_8="),
                       ("three-pads", "Z==="), ("signature", "AAAEAAgADAQMBAwE")]:
        write(t, name, text)
    write(t, "bytes", bytes(range(256)))


def bluetooth_uuids():
    t = "BluetoothUUIDFuzz"
    for name, text in [("short", "FFE0"), ("short-lower", "ffe0"), ("medium", "0000FFE0"),
                       ("full", "49535343-FE7D-4AE5-8FA9-9FAFD205E455"),
                       ("full-lower-on-base", "0000180a-0000-1000-8000-00805f9b34fb"),
                       ("full-32-on-base", "12345678-0000-1000-8000-00805F9B34FB"),
                       ("no-hyphens", "49535343FE7D4AE58FA99FAFD205E455"),
                       ("hyphen-misplaced", "4953534-3FE7D-4AE5-8FA9-9FAFD205E455"),
                       ("not-hex", "GGGG"), ("braces", "{49535343-FE7D-4AE5-8FA9-9FAFD205E455}"),
                       ("plus-sign", "+FE0")]:
        write(t, name, text)
    write(t, "bytes-on-base", bytes([0, 0, 0xFF, 0xE0]) + bytes.fromhex("00001000800000805F9B34FB"))
    write(t, "bytes-any", bytes(range(16)))


def udev_values():
    t = "UdevValueFuzz"
    for name, text in [("vendor", "ACME\\x20Corp"), ("upper-digits", "ACME\\x2CInc\\x2E"),
                       ("backslash", "a\\x5cb"), ("cut-escape", "abc\\x4"),
                       ("not-hex", "\\xZZ\\x"), ("plain", "Ingenico"),
                       ("utf8", "Pagamentos\\x20S\\xc3\\xa3o\\x20Paulo"), ("nul", "A\\x00B")]:
        write(t, name, text)
    write(t, "bytes", bytes(range(256)))


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    pinpad_answers()
    server_sessions()
    json_texts()
    store_files()
    info_plists()
    signature_texts()
    dbus_messages()
    bluez_central()
    rest_answers()
    urls()
    base64_texts()
    bluetooth_uuids()
    udev_values()


if __name__ == "__main__":
    main()
