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

ACK, NAK, SYN, ETB, CAN = 0x06, 0x15, 0x16, 0x17, 0x18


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


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    pinpad_answers()
    server_sessions()
    json_texts()
    store_files()
    info_plists()
    signature_texts()


if __name__ == "__main__":
    main()
