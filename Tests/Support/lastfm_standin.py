#!/usr/bin/env python3
"""A stand-in for the Last.fm API 2.0 on 127.0.0.1, answering in the service's own format.

Usage: lastfm_standin.py STATE_FOLDER API_KEY SECRET
Prints "PORT <n>" once listening. Every call is checked (form encoding and order, api_key, format,
api_sig) and appended to STATE_FOLDER/requests.jsonl. Replies come from STATE_FOLDER/replies.json (a
list of {"status": n, "body": json} or {"status": n, "raw": text}, taken from the front, each with an
optional "delay" in seconds before the answer; one with only a delay answers the default) or else a
successful default for the method. GET /api/auth/ serves a small approval page.
"""

import hashlib
import json
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

STATE, API_KEY, SECRET = sys.argv[1], sys.argv[2], sys.argv[3]
UNRESERVED = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~")


def encode(text):
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in text.encode("utf-8"))


def signature(params):
    text = "".join(k + params[k] for k in sorted(params) if k not in ("format", "callback", "api_sig"))
    return hashlib.md5((text + SECRET).encode("utf-8")).hexdigest()


def next_reply():
    path = os.path.join(STATE, "replies.json")
    try:
        with open(path) as f:
            queue = json.load(f)
    except (OSError, ValueError):
        return None
    if not queue:
        return None
    first = queue.pop(0)
    with open(path + ".tmp", "w") as f:
        json.dump(queue, f)
    os.replace(path + ".tmp", path)
    return first


def default_reply(params):
    method = params.get("method")
    if method == "auth.getToken":
        return {"token": "standin-request-token"}
    if method == "auth.getSession":
        return {"session": {"subscriber": 0, "name": "Listener", "key": "standin-session-key"}}
    if method == "track.updateNowPlaying":
        return {"nowplaying": {"artist": {"corrected": "0", "#text": params.get("artist", "")},
                               "ignoredMessage": {"code": "0", "#text": ""}}}
    if method == "track.scrobble":
        count = len([k for k in params if k.startswith("artist[")])
        items = [{"artist": {"corrected": "0", "#text": params["artist[%d]" % i]},
                  "track": {"corrected": "0", "#text": params["track[%d]" % i]},
                  "timestamp": params["timestamp[%d]" % i],
                  "ignoredMessage": {"code": "0", "#text": ""}} for i in range(count)]
        return {"scrobbles": {"scrobble": items[0] if count == 1 else items,
                              "@attr": {"accepted": str(count), "ignored": "0"}}}
    return {"error": 3, "message": "Invalid Method - No method with that name in this package"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/api/auth/"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            page = "<!doctype html><title>Approve</title><p id=approved>Approved %s</p>" % (
                query.get("token", [""])[0])
            self.answer(200, page, "text/html; charset=utf-8")
        else:
            self.answer(404, "{}")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("ascii")
        problems = []
        if self.path != "/2.0/":
            problems.append("path")
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            problems.append("content type")
        pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True, strict_parsing=bool(raw))
        params = dict(pairs)
        names = [name for name, _ in pairs]
        if names != sorted(names, key=lambda n: n.encode("utf-8")):
            problems.append("order")
        if "&".join(encode(k) + "=" + encode(v) for k, v in pairs) != raw:
            problems.append("encoding")
        if params.get("api_key") != API_KEY or params.get("format") != "json":
            problems.append("api_key or format")
        if params.get("api_sig") != signature(params):
            problems.append("api_sig")
        with open(os.path.join(STATE, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"params": params, "problems": problems}) + "\n")
        if problems:
            self.answer(403, json.dumps({"error": 13, "message": "Invalid method signature supplied"}))
            return
        scripted = next_reply()
        if scripted is not None and scripted.get("delay"):
            time.sleep(scripted["delay"])
        if scripted is None or ("body" not in scripted and "raw" not in scripted):
            self.answer(200, json.dumps(default_reply(params)))
        elif "raw" in scripted:
            self.answer(scripted.get("status", 200), scripted["raw"])
        else:
            self.answer(scripted.get("status", 200), json.dumps(scripted["body"]))


server = HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
