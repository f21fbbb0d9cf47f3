#!/usr/bin/env python3
"""Rounds of many concurrent clients with a mixed load against a running tolvar-server on 127.0.0.1,
sampling the server's resident memory and thread count. Used by Benchmarks/http-load.

    Benchmarks/mixed-clients.py --port P --token T --pid PID [--clients 200] [--seconds 30] [--rounds 10]

Each client keeps one connection and, until its round ends, sends requests drawn at random: the
health check, library reads (album list, search with non-ASCII text, album detail, snapshot page,
capabilities), a signed library read with a fresh nonce, 64 KiB ranges of original files, artwork
variants, playback decisions, and live Opus or MP3 transcodes that it reads for 64 KiB and then drops
(the server ends the tool). After each round it prints one line:

    round N: R requests, E errors, peak RSS M MB, peak threads T

and at the end "last peak RSS M MB". Every address is 127.0.0.1.
"""

import argparse
import asyncio
import base64
import collections
import hashlib
import hmac
import json
import random
import sys
import time
import urllib.parse
import uuid

from process_status import status_of


class Connection:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def request(self, method, target, headers, body=b"", read_limit=None):
        """Returns (status, body bytes). With read_limit, stops after that many body bytes and drops
        the connection (a player that moved on)."""
        if self.writer is None:
            await self.open()
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for name, value in headers.items():
            head += f"{name}: {value}\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        self.writer.write(head.encode() + b"\r\n" + body)
        await self.writer.drain()
        status_line = await self.reader.readline()
        if not status_line:
            raise ConnectionError("closed")
        status = int(status_line.split()[1])
        length = None
        chunked = False
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "transfer-encoding" and "chunked" in value.lower():
                chunked = True
        data = b""
        if method == "HEAD":
            return status, data
        if chunked:
            while True:
                size = int((await self.reader.readline()).split(b";")[0], 16)
                if size == 0:
                    await self.reader.readline()
                    break
                data += await self.reader.readexactly(size)
                await self.reader.readexactly(2)
                if read_limit is not None and len(data) >= read_limit:
                    self.close()
                    break
        elif length:
            if read_limit is not None and length > read_limit:
                data = await self.reader.readexactly(read_limit)
                self.close()
            else:
                data = await self.reader.readexactly(length)
        return status, data


class Library:
    def __init__(self, albums, assets, artworks):
        self.albums, self.assets, self.artworks = albums, assets, artworks


async def load_library(port, token):
    connection = Connection(port)
    status, body = await connection.request(
        "GET", "/tolvar/v1/library/snapshot?limit=1000", {"Authorization": f"Bearer {token}"})
    connection.close()
    if status != 200:
        sys.exit(f"mixed-clients: snapshot answered {status}")
    page = json.loads(body)
    albums = [album["id"] for album in page.get("albums", [])]
    assets = sorted({track["playbackAssetID"] for track in page.get("tracks", []) if "playbackAssetID" in track})
    artworks = sorted({track["artworkID"] for track in page.get("tracks", []) if "artworkID" in track})
    if not assets:
        sys.exit("mixed-clients: the library has no tracks")
    return Library(albums, assets, artworks)


SEARCHES = ["søvn", "夜曲", "été", "blue", "über", "花", "river", "nacht"]


def signed_headers(token, key, path):
    stamp = str(int(time.time()))
    nonce = str(uuid.uuid4())
    raw = base64.urlsafe_b64decode(key + "=" * (-len(key) % 4))
    canonical = "\n".join(["GET", path, "", stamp, nonce]).encode()
    signature = base64.b64encode(hmac.new(raw, canonical, hashlib.sha256).digest()).decode()
    return {"Authorization": f"Bearer {token}", "X-Tolvar-Signature": signature,
            "X-Tolvar-Timestamp": stamp, "X-Tolvar-Nonce": nonce}


def next_request(rng, library, token, key):
    bearer = {"Authorization": f"Bearer {token}"}
    roll = rng.random()
    if roll < 0.10:
        return "GET", "/healthz", {}, None
    if roll < 0.35:
        choice = rng.randrange(5)
        if choice == 0:
            return "GET", f"/tolvar/v1/library/albums?limit={rng.choice([20, 100, 500])}", bearer, None
        if choice == 1:
            q = urllib.parse.quote(rng.choice(SEARCHES))
            return "GET", f"/tolvar/v1/library/search?q={q}&limit=50", bearer, None
        if choice == 2 and library.albums:
            return "GET", f"/tolvar/v1/library/albums/{rng.choice(library.albums)}", bearer, None
        if choice == 3:
            return "GET", "/tolvar/v1/library/snapshot?limit=200", bearer, None
        return "GET", "/tolvar/v1/capabilities", bearer, None
    if roll < 0.40 and key:
        path = "/tolvar/v1/library/status"
        return "GET", path, signed_headers(token, key, path), None
    if roll < 0.62:
        start = rng.randrange(0, 200000)
        headers = dict(bearer, Range=f"bytes={start}-{start + 65535}")
        return "GET", f"/tolvar/v1/audio/assets/{rng.choice(library.assets)}", headers, None
    if roll < 0.72 and library.artworks:
        variant = rng.choice([300, 800])
        return "GET", f"/tolvar/v1/artwork/{rng.choice(library.artworks)}?variant={variant}", bearer, None
    if roll < 0.82:
        headers = dict(bearer, **{"X-Tolvar-Web-Capabilities": "opus,mp3"})
        return "GET", f"/tolvar/v1/web/playback/{rng.choice(library.assets)}", headers, None
    output, bitrate = rng.choice([("opus", 96), ("opus", 160), ("mp3", 192), ("mp3", 128)])
    start = rng.choice([0, 0, 5, 12.5])
    target = (f"/tolvar/v1/web/audio/{rng.choice(library.assets)}?output={output}&bitrate={bitrate}"
              f"&stream=1&start={start}")
    return "GET", target, bearer, 65536


async def client(index, port, library, token, key, deadline, counts):
    rng = random.Random(index * 7919 + int(deadline))
    connection = Connection(port)
    while time.monotonic() < deadline:
        method, target, headers, limit = next_request(rng, library, token, key)
        try:
            status, _ = await asyncio.wait_for(
                connection.request(method, target, headers, read_limit=limit),
                timeout=max(1.0, deadline - time.monotonic() + 5))
            counts["requests"] += 1
            if status >= 500 or status in (401, 403):
                counts["errors"] += 1
                counts["kinds"][f"{status} {target.split('?')[0].rsplit('/', 1)[0]}"] += 1
        except (OSError, ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError) as error:
            counts["errors"] += 1
            counts["kinds"][f"{type(error).__name__} {target.split('?')[0].rsplit('/', 1)[0]}"] += 1
            connection.close()
    connection.close()


async def sample(pid, stop, peaks):
    while not stop.is_set():
        try:
            rss, threads = status_of(pid)
        except OSError:
            return
        peaks["rss"] = max(peaks["rss"], rss)
        peaks["threads"] = max(peaks["threads"], threads)
        try:
            await asyncio.wait_for(stop.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--signing-key", default="")
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=10)
    arguments = parser.parse_args()

    library = await load_library(arguments.port, arguments.token)
    rss, threads = status_of(arguments.pid)
    print(f"   before: RSS {rss // 1024} MB, {threads} threads; {len(library.assets)} assets", flush=True)
    last = 0
    for round_number in range(1, arguments.rounds + 1):
        counts = {"requests": 0, "errors": 0, "kinds": collections.Counter()}
        peaks = {"rss": 0, "threads": 0}
        stop = asyncio.Event()
        sampler = asyncio.create_task(sample(arguments.pid, stop, peaks))
        deadline = time.monotonic() + arguments.seconds
        await asyncio.gather(*(client(i, arguments.port, library, arguments.token, arguments.signing_key,
                                      deadline, counts) for i in range(arguments.clients)))
        stop.set()
        await sampler
        last = peaks["rss"]
        print(f"   round {round_number}: {counts['requests']} requests, {counts['errors']} errors, "
              f"peak RSS {peaks['rss'] // 1024} MB, peak threads {peaks['threads']}", flush=True)
        if counts["kinds"]:
            print("      errors: " + ", ".join(f"{kind} x{n}" for kind, n in counts["kinds"].most_common(4)),
                  flush=True)
    print(f"last peak RSS {last // 1024} MB")


if __name__ == "__main__":
    asyncio.run(main())
