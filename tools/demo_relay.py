#!/usr/bin/env python3
"""A small recording SMTP relay for the larkpost demo.

Speaks the bare-LF dialect larkpost uses: one reply per command line, each
ending in "\n"; after "data" the message runs until a line holding a single
"." (the "\n.\n" end-of-data mark), and one leading period is removed from
every other line that starts with one. Every message it accepts is appended
to the log file as it was received.

    demo_relay.py ADDRESS PORT NAME LOGFILE

It writes LOGFILE.ready once it listens, and serves until it gets SIGTERM.
"""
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
                rcpts.append(cmd.split(":", 1)[1].strip())
                self.reply("250 recipient ok")
            elif verb == "data":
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

    def __init__(self, address, port, name, log):
        super().__init__((address, port), Relay)
        self.name, self.log, self.count = name, log, 0

    def record(self, sender, rcpts, body):
        self.count += 1
        with open(self.log, "a", encoding="latin-1") as f:
            f.write("--- message %d: mail from %s, rcpt to %s\n%s"
                    % (self.count, sender, ", ".join(rcpts), body))


def main():
    address, port, name, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    server = Server(address, port, name, log)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    open(log, "a").close()
    open(log + ".ready", "w").close()
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
