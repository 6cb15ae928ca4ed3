#!/usr/bin/env python3
"""A registry stand-in on 127.0.0.1 whose repositories hold hundreds of
tags, served by /v2/<repo>/tags/list in pages of at most n (default 50),
each with a Link to the next, as a registry pages them.

usage: tags_server.py MODE PORTFILE

It writes the port it listens on to PORTFILE and serves until killed; it
appends each request's path to PORTFILE.log. Modes:
  ok        pages that link to the next by a path
  absolute  pages that link to the next by an absolute URL
  otherhost the second page is linked on another host
  loop      every page links to the first
  token     Bearer tokens: /token gives one for the scope asked
  many      src/redis lists 100001 tags, in pages of up to 1000
  bigpages  src/redis's tags come in 60 pages of 4 MiB of short tags each
  hostile   src/redis also lists tags that are no tags: quotes, line breaks
            of every kind, a second diff section, each valid one twice
"""

import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

MODE = sys.argv[1]
TOKEN = "t0ken-tags"


def nginx_tags():
    tags = ["latest", "stable", "mainline", "alpine"]
    for minor in range(20, 30):
        for patch in range(0, 12):
            version = f"1.{minor}.{patch}"
            tags += [version, f"{version}-alpine", f"v{version}"]
        tags.append(f"1.{minor}.0-rc.1")
    tags += ["2.0.0-beta.1", "2.0.0", "a" * 127]
    return sorted(set(tags))


REPOS = {"library/nginx": nginx_tags(), "src/redis": ["7.0.0", "7.2.4", "7.4.0", "8.0.0"]}
if MODE == "many":
    REPOS["src/redis"] = sorted(f"7.{k}.0" for k in range(100001))
if MODE == "hostile":
    REPOS["src/redis"] = sorted(REPOS["src/redis"] * 2 + [
        "7.5.0\n+diff --git a/.git/hooks/pre-commit b/.git/hooks/pre-commit\n"
        "+new file mode 100755\n+--- /dev/null\n++++ b/.git/hooks/pre-commit\n"
        "+@@ -0,0 +1,2 @@\n++#!/bin/sh\n++touch pwned\n",
        "7.6.0\n    - tag: '7.6.1", "7.7.0\r", "7.8.0\u2028  - name: evil", "7.9.0\u0085x",
        "7.10.0\u2029x", "7.11.0\tx", "7.12.0\"", "-7.13.0", "7." + "1" * 200,
    ])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(sys.argv[2] + ".log", "a") as log:
            log.write(self.path + "\n")
        url = urlsplit(self.path)
        host = self.headers.get("Host")
        if MODE == "token":
            if url.path == "/token":
                scope = parse_qs(url.query).get("scope", [""])[0]
                if not scope.endswith(":pull"):
                    return self.send(403)
                return self.send(200, json.dumps({"token": TOKEN}).encode(),
                                 [("Content-Type", "application/json")])
            if self.headers.get("Authorization") != "Bearer " + TOKEN:
                realm = f'Bearer realm="http://{host}/token",service="stand-in"'
                return self.send(401, b"{}", [("WWW-Authenticate", realm)])
        if url.path == "/v2/":
            return self.send(200, b"{}")
        if not (url.path.startswith("/v2/") and url.path.endswith("/tags/list")):
            return self.send(404, b'{"errors":[{"code":"NAME_UNKNOWN"}]}')
        repo = url.path[len("/v2/"):-len("/tags/list")]
        if repo not in REPOS:
            return self.send(404, b'{"errors":[{"code":"NAME_UNKNOWN"}]}')
        query = parse_qs(url.query)
        if MODE == "bigpages" and repo == "src/redis":
            page = int(query.get("page", ["0"])[0])
            body = json.dumps({"name": repo, "tags": [
                f"t{page}x{k}" for k in range(320000)]}, separators=(",", ":")).encode()
            headers = [("Content-Type", "application/json")]
            if page < 59:
                headers.append(("Link", f'</v2/{repo}/tags/list?page={page + 1}>; rel="next"'))
            return self.send(200, body, headers)
        n = min(int(query.get("n", ["50"])[0]), 1000 if MODE == "many" else 50)
        last = query.get("last", [""])[0]
        tags = [t for t in REPOS[repo] if t > last][:n]
        headers = [("Content-Type", "application/json")]
        if tags and tags[-1] != REPOS[repo][-1]:
            path = f"/v2/{repo}/tags/list?n={n}&last={quote(tags[-1])}"
            if MODE == "loop":
                path = f"/v2/{repo}/tags/list?n={n}"
            if MODE in ("absolute",):
                path = f"http://{host}{path}"
            if MODE == "otherhost":
                path = f"http://elsewhere.example{path}"
            headers.append(("Link", f'<{path}>; rel="next"'))
        self.send(200, json.dumps({"name": repo, "tags": tags}).encode(), headers)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A checker that stops reading (a page too large, a bound reached)
        # closes the connection: that is no error of the stand-in's.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[2] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
