#!/usr/bin/python3
"""A relay for the interop tests: Debian's aiosmtpd on 127.0.0.1 and 127.0.0.2.

usage: aiosmtpd_relay.py PORT DIR REFUSED_RCPT REFUSED_SENDER

Refuses REFUSED_RCPT at "rcpt to" and REFUSED_SENDER's message after its data
(aiosmtpd has no hook for the "data" command itself); stores every other
message's data, dot-unstuffed but otherwise as it came over the wire (line
ends included), into the Maildir DIR/primary or DIR/secondary after the
address that took it. Names are never looked up. Ends on SIGTERM.
"""

import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, root, listener, refused_rcpt, refused_sender):
        self.dir = os.path.join(root, listener)
        self.refused_rcpt = refused_rcpt.lower()
        self.refused_sender = refused_sender.lower()
        self.count = 0
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() == self.refused_rcpt:
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if (envelope.mail_from or "").lower() == self.refused_sender:
            return "554 5.7.1 sender refused at data"
        self.count += 1
        name = "%d.%d.aiosmtpd" % (os.getpid(), self.count)
        tmp = os.path.join(self.dir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(self.dir, "new", name))
        return "250 2.0.0 Ok: stored"


async def main():
    port, root, refused_rcpt, refused_sender = sys.argv[1:5]
    loop = asyncio.get_running_loop()
    servers = []
    for addr, listener in (("127.0.0.1", "primary"), ("127.0.0.2", "secondary")):
        store = Store(root, listener, refused_rcpt, refused_sender)
        servers.append(await loop.create_server(
            lambda store=store, listener=listener: SMTP(
                store, hostname=listener + ".invalid", decode_data=False),
            host=addr, port=int(port)))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    print("aiosmtpd listening on port", port, flush=True)
    await done.wait()
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
