#!/usr/bin/env python3
"""The peer: Python's smtplib doing the daemon's job.

It claims the batch, connects both relays (primary, then secondary), reads
each record, reads the body file, routes the message as the daemon does (a
recipient holding one of the primary routes goes to the primary relay, any
other to the secondary), sends it with smtplib.SMTP.sendmail (standard
framing: the body's line feeds become CR LF, as smtplib expects of bytes),
deletes the body file, and at the end deletes the batch and says quit to
both. It prints the same route lines. A refused recipient (smtplib resets
the transaction itself) is reported on stderr as the daemon reports it,
"PATH: refused by ADDRESS: REPLY", and its body file is deleted. Against
a standard-framing build ("standard") it adds the daemon's Date: and
Message-ID: lines after Subject:, as the sink then expects: the id's hash is
SipHash-2-4 under the site's KEY (32 hex digits), computed here in Python.

usage: smtplib_client.py HOME PRIMARY SECONDARY PORT DOMAIN ROUTE;ROUTE;... standard|dialect KEY
"""
import fcntl
import os
import smtplib
import struct
import sys
import time

RECORD = 216


def field(rec, start, width):
    return rec[start:start + width].split(b"\0", 1)[0]


MASK = (1 << 64) - 1


def _rotate(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash24(key, data):
    """SipHash-2-4 of data under the 16-byte key, as util/message_id.cpp has it."""
    k0, k1 = struct.unpack("<QQ", key)
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & MASK
            v[1] = _rotate(v[1], 13) ^ v[0]
            v[0] = _rotate(v[0], 32)
            v[2] = (v[2] + v[3]) & MASK
            v[3] = _rotate(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & MASK
            v[3] = _rotate(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & MASK
            v[1] = _rotate(v[1], 17) ^ v[2]
            v[2] = _rotate(v[2], 32)

    whole = len(data) - len(data) % 8
    words = list(struct.unpack_from("<%dQ" % (whole // 8), data))
    words.append(int.from_bytes(data[whole:], "little") | (len(data) & 0xFF) << 56)
    for m in words:
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    v[2] ^= 0xFF
    rounds(4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def date_and_id(rec, path, body_fd, domain, key):
    """The daemon's Date: and Message-ID: lines: the record's time stamp when
    it is after 0 and not ahead of now, else the body file's last change; the
    id that time and SipHash-2-4 of it (8 bytes, little-endian) and the
    path."""
    stamp = struct.unpack_from("<i", rec, 116)[0]
    when = stamp if 0 < stamp <= time.time() else os.fstat(body_fd).st_mtime_ns // 1000000000
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when))
    digest = siphash24(key, struct.pack("<q", when) + path)
    return (b"Date: " + date.encode() + b"\nMessage-ID: <%d.%016x@" % (when, digest)
            + domain.encode() + b">\n")


def main():
    home, primary, secondary, port, domain, routes, framing, key = sys.argv[1:9]
    key = bytes.fromhex(key)
    port = int(port)
    routes = [r.encode() for r in routes.split(";") if r]
    os.chdir(home)
    index, batch = "out/.DIR", "out/.DIR.sending"
    if not os.access(batch, os.R_OK | os.W_OK):
        os.link(index, batch)
        os.unlink(index)
    relays = []
    for address, label in ((primary, "primary"), (secondary, "secondary")):
        smtp = smtplib.SMTP(address, port, local_hostname=domain)
        smtp.ehlo_or_helo_if_needed()
        relays.append((smtp, address, label))
    tail = b".bbs@" + domain.encode()
    with open(batch, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        while True:
            rec = f.read(RECORD)
            if len(rec) < RECORD:
                break
            path = field(rec, 0, 33)
            subject = field(rec, 33, 80).replace(b"\r", b" ").replace(b"\n", b" ")
            sender = field(rec, 120, 13)
            rcpt = field(rec, 157, 50)
            try:
                with open(path, "rb") as body_file:
                    body = body_file.read()
                    extra = (date_and_id(rec, path, body_file.fileno(), domain, key)
                             if framing == "standard" else b"")
            except OSError as e:
                print(f"{path.decode()}: {e.strerror}", file=sys.stderr)
                continue
            smtp, address, label = relays[0 if any(r in rcpt for r in routes) else 1]
            sender_address = sender + tail
            print(f"relay server: {label}, to {rcpt.decode()}")
            message = (b"From: " + sender_address + b"\nTo: " + rcpt + b"\nSubject: " + subject
                       + b"\n" + extra + b"\n" + body)
            try:
                smtp.sendmail(sender_address.decode(), [rcpt.decode()],
                              message.replace(b"\n", b"\r\n"))
            except smtplib.SMTPRecipientsRefused as e:
                code, text = next(iter(e.recipients.values()))
                print(f"{path.decode()}: refused by {address}: {code} {text.decode()}",
                      file=sys.stderr)
            os.unlink(path)
        fcntl.flock(f, fcntl.LOCK_UN)
    os.unlink(batch)
    for smtp, _, _ in reversed(relays):
        smtp.quit()


if __name__ == "__main__":
    main()
