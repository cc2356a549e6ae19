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
"PATH: refused by ADDRESS: REPLY", and its body file is deleted.

usage: smtplib_client.py HOME PRIMARY SECONDARY PORT DOMAIN ROUTE;ROUTE;...
"""
import fcntl
import os
import smtplib
import sys

RECORD = 216


def field(rec, start, width):
    return rec[start:start + width].split(b"\0", 1)[0]


def main():
    home, primary, secondary, port, domain, routes = sys.argv[1:7]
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
            except OSError as e:
                print(f"{path.decode()}: {e.strerror}", file=sys.stderr)
                continue
            smtp, address, label = relays[0 if any(r in rcpt for r in routes) else 1]
            sender_address = sender + tail
            print(f"relay server: {label}, to {rcpt.decode()}")
            message = (b"From: " + sender_address + b"\nTo: " + rcpt + b"\nSubject: " + subject
                       + b"\n\n" + body)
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
