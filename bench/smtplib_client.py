#!/usr/bin/env python3
"""The peer: Python's smtplib doing the daemon's job over one connection.

It claims the batch, reads each record, reads the body file, sends the
message with smtplib.SMTP.sendmail (standard framing: the body's line feeds
become CR LF, as smtplib expects of bytes), deletes the body file, and at the
end deletes the batch and says quit. It prints the same route lines.

usage: smtplib_client.py HOME RELAY PORT DOMAIN
"""
import fcntl
import os
import smtplib
import sys

RECORD = 216


def field(rec, start, width):
    return rec[start:start + width].split(b"\0", 1)[0]


def main():
    home, relay, port, domain = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    os.chdir(home)
    index, batch = "out/.DIR", "out/.DIR.sending"
    if not os.access(batch, os.R_OK | os.W_OK):
        os.link(index, batch)
        os.unlink(index)
    smtp = smtplib.SMTP(relay, port, local_hostname=domain)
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
            sender_address = sender + tail
            print(f"relay server: primary, to {rcpt.decode()}")
            message = (b"From: " + sender_address + b"\nTo: " + rcpt + b"\nSubject: " + subject
                       + b"\n\n" + body)
            smtp.sendmail(sender_address.decode(), [rcpt.decode()],
                          message.replace(b"\n", b"\r\n"))
            os.unlink(path)
        fcntl.flock(f, fcntl.LOCK_UN)
    os.unlink(batch)
    smtp.quit()


if __name__ == "__main__":
    main()
