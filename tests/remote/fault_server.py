#!/usr/bin/env python3
"""A registry stand-in on 127.0.0.1 that answers in one chosen way, for the
checker's bad cases and its login flows.

usage: fault_server.py MODE PORTFILE

It writes the port it listens on to PORTFILE and serves until killed. Every
mode serves /v2/ and manifests at /v2/<repo>/manifests/<ref>; what differs
is how. Modes:
  ok          an index of linux/amd64 and linux/arm64 for every tag
  noreal      /v2/ asks for a Bearer token without naming a realm
  token       Bearer flow: /token gives a token for user:secret only, or
              (POST, an OAuth2 refresh grant) for the identity token
  basic       Basic authentication with user:secret
  once429     the first manifest request gets 429 with Retry-After: 1
  always429   every manifest request gets 429 with Retry-After: 1
  error500    manifests answer 500
  slow        a manifest body that trickles a byte a second
  huge        a manifest body of 64 MiB
  badjson     a manifest body that is not JSON
  redirhost   manifests redirect to another host
  redirhttp   manifests redirect to http:// on a host that is not loopback
  reset       the connection is reset before any answer
  content     src/app:1.0 an index; mirror/app:1.0's HEAD names the digest
              sha256:0...0, whose GET is src/app:1.0's index (another
              digest); src/app:2.0 an index whose amd64 entry's "digest"
              climbs out of the repository, mirror/app:2.0 one that differs
  realm       a Bearer challenge with the realm $REALM ("{port}" its port);
              the token for user:secret, at any path
  redirect    manifests redirect to $LOCATION ("{port}" the port)
  moved       Basic authentication with user:secret; manifests redirect to
              the same path under /moved on this host, which answers
              without a login (as a blob store that signs its URLs does)
  echo        Basic authentication; manifests answer 404 with the
              Authorization header's credential as the error code
  silent      /v2/ answers; manifests never do
  wide        an index of $PLATFORMS distinct platforms (os "l", arch "pN")
  expiring    the Bearer flow of "token", but until the first expiry each
              token serves one manifest request (the next gets 401 with the
              challenge again); every token given after that serves any
              number
  norenew     as expiring, but every token request after the first expiry
              is refused (403 DENIED)
  ratelimit   as ok, each manifest answer with RateLimit-Limit "100;w=21600"
              and RateLimit-Remaining "$REMAINING;w=21600"
  norepo      as ok for src/..., but no repository under mirror/: its
              manifests 404 MANIFEST_UNKNOWN, its tag list 404 NAME_UNKNOWN
  config      src/app:1.0 and 2.0 single linux/amd64 images, whose config
              blob is the same; 2.0's manifest names another digest for it

Every request's method, path and whether it had an Authorization header
go to PORTFILE.log, one a line.
"""

import base64
import os
import hashlib
import json
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

MODE = sys.argv[1]
USER, SECRET, TOKEN = "user", "s3cret-pass", "t0ken-abc"
REFRESH = "r3fresh-tok"
INDEX = json.dumps({
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.index.v1+json",
    "manifests": [
        {"mediaType": "application/vnd.oci.image.manifest.v1+json",
         "digest": "sha256:" + "a" * 64, "size": 100,
         "platform": {"os": "linux", "architecture": "amd64"}},
        {"mediaType": "application/vnd.oci.image.manifest.v1+json",
         "digest": "sha256:" + "b" * 64, "size": 100,
         "platform": {"os": "linux", "architecture": "arm64", "variant": "v8"}},
    ],
}).encode()
state = {"manifests": 0, "lock": threading.Lock(), "tokens": 0, "uses": {}}
BEARER = ("token", "realm", "expiring", "norenew")
ZERO = "sha256:" + "0" * 64
TRAVERSAL = "sha256:../../../other/thing/manifests/9.9"


def index(entries):
    return json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "digest": d, "size": 100,
                       "platform": {"os": "linux", "architecture": a}}
                      for d, a in entries],
    }).encode()


CLIMBING = index([(TRAVERSAL, "amd64"), ("sha256:" + "b" * 64, "arm64")])
OTHER = index([("sha256:" + "d" * 64, "amd64"), ("sha256:" + "e" * 64, "arm64")])


def wide():
    count = int(os.environ.get("PLATFORMS", "0"))
    entries = ",".join('{"digest":"sha256:%064x","platform":{"os":"l","architecture":"p%d"}}'
                       % (i, i) for i in range(count))
    return ('{"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[%s]}'
            % entries).encode()


WIDE = wide() if MODE == "wide" else b""


def digest(body):
    return "sha256:" + hashlib.sha256(body).hexdigest()


CONFIG = json.dumps({"os": "linux", "architecture": "amd64", "rootfs": {}}).encode()


def image(config_digest):
    return json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": config_digest, "size": len(CONFIG)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": "sha256:" + "c" * 64, "size": 1}],
    }).encode()


IMAGES = {"1.0": image(digest(CONFIG)), "2.0": image(digest(b"another config"))}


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
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code):
        body = json.dumps({"errors": [{"code": code, "message": code.lower()}]}).encode()
        self.send(status, body, [("Content-Type", "application/json")])

    def note(self):
        with state["lock"], open(sys.argv[2] + ".log", "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path,
                                      "auth" if "Authorization" in self.headers else "-"))

    def authorized(self):
        got = self.headers.get("Authorization", "")
        if MODE in ("expiring", "norenew"):
            if not got.startswith("Bearer tok-"):
                return False
            name = got[len("Bearer "):]
            with state["lock"]:
                issued = int(name[4:]) if name[4:].isdigit() else 0
                if issued < 1 or issued > state["tokens"]:
                    return False
                if state.get("expired") or "/manifests/" not in self.path:
                    return True
                # Before the first expiry, each token serves one manifest
                # request; every token given after it serves any number.
                uses = state["uses"].get(name, 0)
                state["uses"][name] = uses + 1
                if uses >= 1:
                    state["expired"] = True
                    return False
                return True
        if MODE in ("token", "realm"):
            return got == "Bearer " + TOKEN
        if MODE in ("basic", "echo", "moved"):
            return got == "Basic " + base64.b64encode(f"{USER}:{SECRET}".encode()).decode()
        return True

    def challenge(self):
        port = self.server.server_address[1]
        if MODE in ("token", "expiring", "norenew"):
            return f'Bearer realm="http://127.0.0.1:{port}/token",service="fault"'
        if MODE == "noreal":
            return 'Bearer service="fault"'
        if MODE == "realm":
            return 'Bearer realm="%s",service="fault"' % os.environ["REALM"].replace(
                "{port}", str(port))
        return 'Basic realm="fault"'

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        form = parse_qs(self.rfile.read(length).decode())
        if (self.path != "/token" or form.get("grant_type") != ["refresh_token"]
                or form.get("refresh_token") != [REFRESH]
                or form.get("scope") != ["repository:src/app:pull"]):
            return self.error(401, "UNAUTHORIZED")
        self.send(200, json.dumps({"access_token": TOKEN}).encode(),
                  [("Content-Type", "application/json")])

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.note()
        path = self.path
        if MODE == "realm" and not path.startswith("/v2/"):
            path = "/token"
        if path.startswith("/token"):
            want = "Basic " + base64.b64encode(f"{USER}:{SECRET}".encode()).decode()
            if self.headers.get("Authorization", "") != want:
                return self.error(401, "UNAUTHORIZED")
            if MODE in ("expiring", "norenew"):
                with state["lock"]:
                    if MODE == "norenew" and state.get("expired"):
                        return self.error(403, "DENIED")
                    state["tokens"] += 1
                    name = "tok-%d" % state["tokens"]
                return self.send(200, json.dumps({"token": name, "expires_in": 60}).encode(),
                                 [("Content-Type", "application/json")])
            return self.send(200, json.dumps({"token": TOKEN}).encode(),
                             [("Content-Type", "application/json")])
        if MODE == "moved" and path.startswith("/moved/"):
            return self.send(200, INDEX, [("Content-Type", "application/vnd.oci.image.index.v1+json"),
                                          ("Docker-Content-Digest", digest(INDEX))])
        if (MODE in BEARER + ("basic", "noreal", "echo", "moved") and not self.authorized()
                or MODE == "noreal"):
            body = json.dumps({"errors": [{"code": "UNAUTHORIZED"}]}).encode()
            return self.send(401, body, [("WWW-Authenticate", self.challenge())])
        if path == "/v2/":
            return self.send(200, b"{}", [("Content-Type", "application/json")])
        if MODE == "norepo" and path.startswith("/v2/mirror/"):
            if "/tags/list" in path:
                return self.error(404, "NAME_UNKNOWN")
            return self.error(404, "MANIFEST_UNKNOWN")
        if MODE == "config" and "/blobs/" in path:
            return self.send(200, CONFIG, [("Content-Type", "application/octet-stream")])
        if "/manifests/" not in path:
            return self.error(404, "NOT_FOUND")
        if MODE == "config":
            body = IMAGES.get(path.rsplit("/", 1)[-1])
            if body is None:
                return self.error(404, "MANIFEST_UNKNOWN")
            return self.send(200, body, [
                ("Content-Type", "application/vnd.oci.image.manifest.v1+json"),
                ("Docker-Content-Digest", digest(body))])
        with state["lock"]:
            state["manifests"] += 1
            count = state["manifests"]
        if path.endswith("/manifests/missing"):
            return self.error(404, "MANIFEST_UNKNOWN")
        if MODE == "echo":
            return self.error(404, self.headers["Authorization"].split(" ")[-1])
        if MODE == "silent":
            time.sleep(600)
            return
        if MODE == "moved":
            port = self.server.server_address[1]
            return self.send(307, b"", [("Location", f"http://127.0.0.1:{port}/moved{path}")])
        if MODE == "redirect":
            where = os.environ["LOCATION"].replace("{port}", str(self.server.server_address[1]))
            return self.send(307, b"", [("Location", where)])
        if MODE == "wide":
            return self.send(200, WIDE, [("Content-Type", "application/vnd.oci.image.index.v1+json"),
                                         ("Docker-Content-Digest", digest(WIDE))])
        if MODE == "content":
            kind = [("Content-Type", "application/vnd.oci.image.index.v1+json")]
            if path == "/v2/mirror/app/manifests/1.0":
                return self.send(200, INDEX, kind + [("Docker-Content-Digest", ZERO)])
            if path.startswith("/v2/src/app/manifests/2.0"):
                return self.send(200, CLIMBING, kind + [("Docker-Content-Digest", digest(CLIMBING))])
            if path.startswith("/v2/mirror/app/manifests/2.0") or path.endswith(digest(OTHER)):
                return self.send(200, OTHER, kind + [("Docker-Content-Digest", digest(OTHER))])
            if "/manifests/sha256:" in path and ZERO not in path:
                return self.error(404, "MANIFEST_UNKNOWN")
        if MODE == "always429" or (MODE == "once429" and count == 1):
            return self.send(429, b"", [("Retry-After", os.environ.get("RETRY_AFTER", "1"))])
        if MODE == "error500":
            return self.error(500, "INTERNAL")
        if MODE == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            self.wfile.close()
            self.rfile.close()
            self.connection.close()
            return
        if MODE == "redirhost":
            port = self.server.server_address[1]
            return self.send(307, b"", [("Location", f"https://127.0.0.2:{port}{path}")])
        if MODE == "redirhttp":
            return self.send(307, b"", [("Location", "http://registry.invalid" + path)])
        ctype = [("Content-Type", "application/vnd.oci.image.index.v1+json"),
                 ("Docker-Content-Digest", digest(INDEX))]
        if MODE == "badjson":
            return self.send(200, b'{"manifests": [', [ctype[0]])
        if MODE == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(INDEX)))
            self.end_headers()
            try:
                for byte in INDEX:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            return
        if MODE == "huge":
            size = 64 << 20
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            return
        if MODE == "ratelimit":
            remaining = os.environ.get("REMAINING", "100")
            return self.send(200, INDEX, ctype + [("RateLimit-Limit", "100;w=21600"),
                                                  ("RateLimit-Remaining", remaining + ";w=21600")])
        self.send(200, INDEX, ctype)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[2] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
