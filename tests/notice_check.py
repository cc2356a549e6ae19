#!/usr/bin/env python3
"""Reads a delivery status notice as a relay stored it (still dot-stuffed)
and says what Python's email package makes of it, one "name: value" line
each: the top type and report type, the parts' types, the header lines, the
per-message and per-recipient fields of the delivery-status part, the
parser's defects, and the plain part's text (as "words:" lines). The third
part's raw bytes (the returned message or its header block) go to the file
named second.

    notice_check.py <data file> <returned-part file>
"""
import email
import email.policy
import re
import sys


def unstuffed(data):
    # One period off each line that starts with one (RFC 5321, 4.5.2).
    return re.sub(rb"(^|\n)\.", rb"\1", data)


def raw_parts(data, boundary):
    """The parts' bodies as they stand in the data, their own header lines
    and the line end before each delimiter taken off."""
    delimiter = b"\n--" + boundary.encode()
    pieces = data.split(delimiter)[1:-1]
    bodies = []
    for piece in pieces:
        piece = re.sub(rb"^\r?\n", b"", piece)
        if piece.endswith(b"\r"):
            piece = piece[:-1]
        end = re.search(rb"\r?\n\r?\n", piece)
        bodies.append(piece[end.end():] if end else b"")
    return bodies


def main():
    data = unstuffed(open(sys.argv[1], "rb").read())
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    out = []
    out.append("type: " + msg.get_content_type())
    out.append("report-type: " + str(msg.get_param("report-type")))
    for name in ("From", "To", "Subject", "Auto-Submitted", "MIME-Version"):
        out.append("header." + name + ": " + str(msg.get(name)))
    out.append("header.has-date: " + str(msg.get("Date") is not None and
                                         email.utils.parsedate_tz(msg.get("Date")) is not None))
    out.append("header.has-id: " + str(re.fullmatch(r"<[^<>@]+@[^<>@]+>", msg.get("Message-ID", "")) is not None))
    parts = msg.get_payload() if msg.is_multipart() else []
    out.append("parts: " + " ".join(p.get_content_type() for p in parts))
    defects = list(msg.defects)
    for p in msg.walk():
        defects += list(p.defects)
    out.append("defects: " + str(len(defects)))
    if len(parts) >= 2 and parts[1].get_content_type() == "message/delivery-status":
        blocks = parts[1].get_payload()
        for prefix, block in zip(("message", "recipient"), blocks):
            for name, value in block.items():
                out.append(prefix + "." + name + ": " + value)
        out.append("status-blocks: " + str(len(blocks)))
    if parts:
        for text in parts[0].get_payload(decode=True).decode("ascii", "replace").splitlines():
            out.append("words: " + text)
    bodies = raw_parts(data, msg.get_param("boundary") or "")
    with open(sys.argv[2], "wb") as f:
        f.write(bodies[2] if len(bodies) > 2 else b"")
    print("\n".join(out))


main()
