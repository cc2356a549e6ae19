#!/usr/bin/python3
"""A relay for the interop tests: Debian's aiosmtpd on 127.0.0.1 and 127.0.0.2.

usage: aiosmtpd_relay.py PORT DIR REFUSED_RCPT REFUSED_SENDER
           [starttls|tls CERT KEY PASSWORD USER...]

Refuses REFUSED_RCPT at "rcpt to" and REFUSED_SENDER's message after its data
(aiosmtpd has no hook for the "data" command itself); stores every other
message's data, dot-unstuffed but otherwise as it came over the wire (line
ends included), into the Maildir DIR/primary or DIR/secondary after the
address that took it. Names are never looked up. Ends on SIGTERM.

With starttls (STARTTLS required before anything else) or tls (TLS from the
first byte), it shows CERT and requires AUTH as one of the USERs with
PASSWORD: PLAIN and LOGIN on 127.0.0.1, only LOGIN on 127.0.0.2. Each stored
message then begins with a Received line that says how it came in:
"(session TLS PLAIN user)".
"""

import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def over_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


def authenticator(users):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and over_tls(server)
              and users.get(auth_data.login) == auth_data.password)
        if ok:
            session.larkpost_auth = "%s %s" % (mechanism, auth_data.login.decode())
        return AuthResult(success=ok, handled=False)
    return check


class Store:
    def __init__(self, root, listener, refused_rcpt, refused_sender, traced):
        self.listener = listener
        self.traced = traced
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
            if self.traced:
                f.write(("Received: by %s.invalid (session %s %s)\r\n" % (
                    self.listener, "TLS" if over_tls(server) else "clear",
                    getattr(session, "larkpost_auth", "- -"))).encode())
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(self.dir, "new", name))
        return "250 2.0.0 Ok: stored"


async def main():
    port, root, refused_rcpt, refused_sender = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) > 5 else None
    context = None
    options = {}
    if mode:
        cert, key, password = sys.argv[6:9]
        users = {u.encode(): password.encode() for u in sys.argv[9:]}
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        # aiosmtpd knows only STARTTLS as TLS: for TLS from the first byte
        # the authenticator itself checks that the connection has it.
        options = dict(auth_required=True, auth_require_tls=mode == "starttls",
                       authenticator=authenticator(users))
        if mode == "starttls":
            options.update(tls_context=context, require_starttls=True)
    loop = asyncio.get_running_loop()
    servers = []
    for addr, listener in (("127.0.0.1", "primary"), ("127.0.0.2", "secondary")):
        store = Store(root, listener, refused_rcpt, refused_sender, bool(mode))
        exclude = ["PLAIN"] if mode and listener == "secondary" else []
        servers.append(await loop.create_server(
            lambda store=store, listener=listener, exclude=exclude: SMTP(
                store, hostname=listener + ".invalid", decode_data=False,
                auth_exclude_mechanism=exclude, **options),
            host=addr, port=int(port), ssl=context if mode == "tls" else None))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    print("aiosmtpd listening on port", port, flush=True)
    await done.wait()
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
