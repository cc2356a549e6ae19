#!/usr/bin/env python3
"""A small recording SMTP relay for the larkpost demo.

Speaks the bare-LF dialect larkpost uses: one reply per command line, each
ending in "\n"; after "data" the message runs until a line holding a single
"." (the "\n.\n" end-of-data mark), and one leading period is removed from
every other line that starts with one. Every message it accepts is appended
to the log file as it was received; what it refuses or drops is logged too.

    demo_relay.py ADDRESS PORT NAME LOGFILE [--refuse RCPT] [--defer RCPT] [--drop RCPT]

At "rcpt to" it answers RCPT of --refuse with a 550, RCPT of --defer with a
451 (try again later), and closes the connection without a word at RCPT of
--drop. Each option may be given more than once. It writes LOGFILE.ready
once it listens, and serves until it gets SIGTERM.
"""
import argparse
import signal
import socketserver
import sys


class Relay(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\n").encode())
        self.wfile.flush()

    def handle(self):
        self.reply("220 %s ESMTP demo relay" % self.server.name)
        sender, rcpts = None, []
        while True:
            line = self.rfile.readline()
            if not line:
                return
            cmd = line.decode("latin-1").rstrip("\r\n")
            verb = cmd.split(" ", 1)[0].split(":", 1)[0].lower()
            if verb in ("helo", "ehlo"):
                self.reply("250 %s" % self.server.name)
            elif verb == "mail":
                sender, rcpts = cmd.split(":", 1)[1].strip(), []
                self.reply("250 sender ok")
            elif verb == "rcpt":
                rcpt = cmd.split(":", 1)[1].strip()
                if rcpt in self.server.drop:
                    self.server.note("closed the connection at rcpt to %s" % rcpt)
                    return
                if rcpt in self.server.refuse:
                    self.server.note("refused rcpt to %s" % rcpt)
                    self.reply("550 5.1.1 %s: no such user here" % rcpt)
                elif rcpt in self.server.defer:
                    self.server.note("deferred rcpt to %s" % rcpt)
                    self.reply("451 4.7.1 %s: greylisted, try again later" % rcpt)
                else:
                    rcpts.append(rcpt)
                    self.reply("250 recipient ok")
            elif verb == "data":
                if not rcpts:
                    self.reply("503 5.5.1 no valid recipients")
                    continue
                self.reply("354 end data with <LF>.<LF>")
                body = self.read_data()
                if body is None:
                    return
                self.server.record(sender, rcpts, body)
                self.reply("250 queued as %d" % self.server.count)
                sender, rcpts = None, []
            elif verb == "rset":
                sender, rcpts = None, []
                self.reply("250 reset")
            elif verb == "quit":
                self.reply("221 bye")
                return
            else:
                self.reply("500 unknown command")

    def read_data(self):
        lines = []
        while True:
            line = self.rfile.readline()
            if not line:
                return None
            text = line.decode("latin-1").rstrip("\r\n")
            if text == ".":
                return "\n".join(lines) + "\n"
            lines.append(text[1:] if text.startswith(".") else text)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, args):
        super().__init__((args.address, args.port), Relay)
        self.name, self.log, self.count = args.name, args.log, 0
        self.refuse, self.defer, self.drop = set(args.refuse), set(args.defer), set(args.drop)

    def note(self, what):
        with open(self.log, "a", encoding="latin-1") as f:
            f.write("--- %s\n" % what)

    def record(self, sender, rcpts, body):
        self.count += 1
        with open(self.log, "a", encoding="latin-1") as f:
            f.write("--- message %d: mail from %s, rcpt to %s\n%s"
                    % (self.count, sender, ", ".join(rcpts), body))


def main():
    p = argparse.ArgumentParser(description="recording relay for the larkpost demo")
    p.add_argument("address")
    p.add_argument("port", type=int)
    p.add_argument("name")
    p.add_argument("log")
    for option in ("refuse", "defer", "drop"):
        p.add_argument("--" + option, action="append", default=[], metavar="RCPT")
    args = p.parse_args()
    server = Server(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    open(args.log, "a").close()
    open(args.log + ".ready", "w").close()
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
