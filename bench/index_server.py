#!/usr/bin/env python3
"""A registry stand-in for the memory bench, on 127.0.0.1: /v2/ answers
200, every manifest (GET or HEAD, any repository and tag) is one index of
linux/amd64 and linux/arm64 with its digest, anything else is 404. Each
answer goes out in one write, so that no answer waits on a delayed ACK;
asyncio serves the checker's connections at a few thousand answers a
second. usage: index_server.py PORTFILE (it writes its port there)."""

import asyncio
import hashlib
import json
import os
import sys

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
HEADERS = ("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.oci.image.index.v1+json\r\n"
           "Docker-Content-Digest: sha256:%s\r\nContent-Length: %d\r\n\r\n"
           % (hashlib.sha256(INDEX).hexdigest(), len(INDEX))).encode()
EMPTY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
MISSING = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            method, path = head.split(b" ", 2)[:2]
            if path == b"/v2/":
                answer = EMPTY
            elif b"/manifests/" in path:
                answer = HEADERS if method == b"HEAD" else HEADERS + INDEX
            else:
                answer = MISSING
            writer.write(answer)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(port))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    async with server:
        await server.serve_forever()


asyncio.run(main())
