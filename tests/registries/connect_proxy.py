#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), for the test of
HTTPS_PROXY: it writes the port it listens on to PORTFILE and each CONNECT
target to PORTFILE.log, and relays bytes both ways until either side ends.

usage: connect_proxy.py PORTFILE
"""

import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        with open(sys.argv[1] + ".log", "a") as log:
            log.write("CONNECT %s\n" % self.path)
        host, _, port = self.path.rpartition(":")
        if host != "127.0.0.1":
            self.send_error(403)
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        other = threading.Thread(target=relay, args=(upstream, self.connection), daemon=True)
        other.start()
        relay(self.connection, upstream)
        other.join(10)

    def do_GET(self):
        with open(sys.argv[1] + ".log", "a") as log:
            log.write("GET %s\n" % self.path)
        self.send_error(403)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
