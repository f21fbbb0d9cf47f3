#!/usr/bin/env python3
"""A new user's first session with the library API, end to end.

    library_api_scenario.py SERVER REPOSITORY WORK

Generates a small library (cue albums included) with Scripts/make-test-library, starts the real server
on 127.0.0.1 with a free port, takes an administration token from "--create-admin" and a music token
from pairing, and walks through bootstrap, snapshot pages, details and search; then changes one file's
year and another's title with ffmpeg, rescans, and follows the change feed; then the scan schedule, a
second folder and diagnostics. Exit status 0 when every check holds; the first failed check is printed.
Every request goes to 127.0.0.1, in loops bounded in count and time.
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, server, database, roots, home):
        self.port = free_port()
        arguments = [server, "--serve", database, "--bind", "127.0.0.1", "--port", str(self.port)]
        for root in roots:
            arguments += ["--root", root]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        env=dict(os.environ, HOME=home))
        self.lines = []
        self.listening = threading.Event()
        self.code = None

        def drain():
            for line in self.process.stdout:
                self.lines.append(line.rstrip("\n"))
                if "Tolvar Server listening on port" in line:
                    self.listening.set()
                found = re.search(r"Pairing code: (\d{6})", line)
                if found:
                    self.code = found.group(1)
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        deadline = time.monotonic() + 60
        while not self.listening.wait(0.1) and time.monotonic() < deadline and self.process.poll() is None:
            pass
        if not self.listening.is_set():
            reader.join(2)
            self.stop()
            raise AssertionError(f"the server did not start: {self.lines[-10:]}")

    def pairing_code(self):
        for _ in range(100):
            if self.code:
                return self.code
            time.sleep(0.1)
        raise AssertionError("no pairing code on the console")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Client:
    def __init__(self, port, token=None):
        self.port = port
        self.token = token

    def send(self, method, path, body=None, expect=200):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": f"Bearer {self.token}"} if self.token else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        raw = response.read()
        connection.close()
        check(response.status == expect, f"{method} {path}: {response.status}, expected {expect}: {raw[:300]!r}")
        check(response.getheader("X-Tolvar-API-Version") == "1", f"{path}: no API version header")
        payload = json.loads(raw) if raw else None
        if isinstance(payload, dict):
            check(next(iter(payload)) == "requestID", f"{path}: requestID is not the first member")
            check(payload["requestID"] == response.getheader("X-Request-ID"), f"{path}: request IDs differ")
        return payload

    def get(self, path, expect=200):
        return self.send("GET", path, expect=expect)


def wait_until(what, predicate, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    raise AssertionError(f"timed out waiting for {what}")


def ffmpeg_retag(path, scratch, **tags):
    # Written outside the library, so that no scan ever sees a half-written file.
    temporary = os.path.join(scratch, "retag" + os.path.splitext(path)[1])
    arguments = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0", "-c", "copy"]
    for key, value in tags.items():
        arguments += ["-metadata", f"{key}={value}"]
    subprocess.run(arguments + [temporary], check=True)
    os.replace(temporary, path)


def main():
    server_binary, repository, work = sys.argv[1:4]
    music = os.path.join(work, "Music")
    subprocess.run([sys.executable, os.path.join(repository, "Scripts", "make-test-library"), music,
                    "--albums", "3", "--tracks", "2", "--seconds", "1"], check=True, stdout=subprocess.DEVNULL)
    database = os.path.join(work, "data", "library.sqlite")
    os.makedirs(os.path.dirname(database))
    admin_output = subprocess.run([server_binary, "--create-admin", database], check=True, capture_output=True,
                                  text=True).stdout
    admin_token = re.search(r"^token=(\S+)$", admin_output, re.M).group(1)

    server = Server(server_binary, database, [music], work)
    try:
        admin = Client(server.port, admin_token)
        # Pairing as a phone would.
        paired = Client(server.port).send("POST", "/tolvar/v1/pair",
                                          {"code": server.pairing_code(), "clientID": str(uuid.uuid4()).upper(),
                                           "clientLabel": "Phone"}, expect=201)
        music_client = Client(server.port, paired["token"])
        Client(server.port).get("/tolvar/v1/library/bootstrap", expect=401)

        # The start-up scan of the new root.
        status = wait_until("the first scan", lambda: (lambda s: s if s["lastScanStatus"] == "completed"
                                                       and s["scanStatus"] == "idle" else None)(
            music_client.get("/tolvar/v1/library/status")))
        check(status["logicalTrackCount"] == 6 + 9, f"tracks: {status}")
        check(status["libraryState"] == "ready", f"state: {status}")

        bootstrap = music_client.get("/tolvar/v1/library/bootstrap")
        check(bootstrap["trackCount"] == status["logicalTrackCount"], "bootstrap track count")
        check(bootstrap["albumCount"] == status["albumCount"] == len(bootstrap["albums"]), "bootstrap albums")

        # Every snapshot page at a small limit.
        seen, assets, cursor, pages, sync_cursor = {}, {}, None, 0, None
        while True:
            query = "limit=4" + (f"&pageCursor={urllib.parse.quote(cursor)}" if cursor else "")
            page = music_client.get(f"/tolvar/v1/library/snapshot?{query}")
            pages += 1
            sync_cursor = page["syncCursor"]
            page_assets = {asset["id"]: asset for asset in page["assets"]}
            assets.update(page_assets)
            for track in page["tracks"]:
                check(track["id"] not in seen, f"track {track['title']} repeated")
                check(track["playbackAssetID"] in page_assets, f"asset of {track['title']} missing from its page")
                seen[track["id"]] = track
                if track["isVirtual"]:
                    check(page_assets[track["playbackAssetID"]]["cueBacked"] is True,
                          f"cue asset of {track['title']} not cueBacked")
            cursor = page.get("nextPageCursor")
            if not cursor or pages > 20:
                break
        check(len(seen) == status["logicalTrackCount"], f"{len(seen)} tracks synced")
        check(len(assets) == status["assetCount"], f"{len(assets)} assets synced")
        check(sum(1 for track in seen.values() if track["isVirtual"]) == 9, "nine cue tracks")

        # Details.
        album = bootstrap["albums"][0]
        detail = music_client.get(f"/tolvar/v1/library/albums/{album['id']}")
        check(detail["album"]["id"] == album["id"] and detail["tracks"], "album detail")
        artist = bootstrap["artists"][0]
        check(music_client.get(f"/tolvar/v1/library/artists/{artist['id']}")["artist"]["name"] == artist["name"],
              "artist detail")
        music_client.get(f"/tolvar/v1/library/albums/{uuid.uuid4()}", expect=404)

        # Search folds accents and expands an exact artist into their albums.
        results = music_client.get("/tolvar/v1/library/search?q=edith%20piaf")["results"]
        check(any(r["document"]["entityType"] == "artist" and r["document"]["title"] == "Édith Piaf"
                  for r in results), f"search: {results[:2]}")
        check(any(r["document"]["entityType"] == "album" and r["document"]["title"] == "Concert à l'Olympia"
                  for r in results), "search: the artist's album")

        # One file's year and another's title change; a rescan follows.
        first_album = next(path for path in (os.path.join(root, name) for root, _, names in os.walk(music)
                                             for name in names) if path.endswith(".flac") and "(flac)" in path)
        folder = os.path.dirname(first_album)
        year_file, title_file = (os.path.join(folder, name) for name in sorted(os.listdir(folder))
                                 if name.endswith(".flac"))
        by_title = {track["title"]: track for track in seen.values()}
        year_track = by_title["Été 1"]
        title_track = by_title["夜曲 2"]
        ffmpeg_retag(year_file, work, date="1999")
        ffmpeg_retag(title_file, work, title="Renamed Song")
        revision = music_client.get("/tolvar/v1/library/status")["serverRevision"]
        queued = admin.send("POST", "/tolvar/v1/admin/library/rescan", expect=202)
        check(queued["status"] == "queued", f"rescan: {queued}")
        wait_until("the rescan", lambda: (lambda s: s["serverRevision"] > revision and s["scanStatus"] == "idle")(
            music_client.get("/tolvar/v1/library/status")))

        feed = music_client.get(f"/tolvar/v1/library/changes?cursor={urllib.parse.quote(sync_cursor)}")
        changes = [(c["entityType"], c["entityID"], c["operation"]) for c in feed["changes"]]
        check(("track", year_track["id"], "upsert") in changes, f"no upsert of the re-dated track: {changes}")
        check(("track", title_track["id"], "delete") in changes, f"no delete of the renamed track: {changes}")
        upserts = [c[1] for c in changes if c[0] == "track" and c[2] == "upsert" and c[1] != year_track["id"]]
        check(len(upserts) == 1, f"one new track expected: {changes}")
        after = music_client.get(f"/tolvar/v1/library/changes?cursor={urllib.parse.quote(feed['nextCursor'])}")
        check(after["changes"] == [] and "nextCursor" not in after, "the next page is empty")
        renamed = music_client.get(f"/tolvar/v1/library/tracks/{upserts[0]}")["track"]
        check(renamed["title"] == "Renamed Song", f"track detail: {renamed}")

        # The daily scan time.
        check(admin.send("PUT", "/tolvar/v1/admin/library/scan-schedule", {"hour": 4, "minute": 30})["hour"] == 4,
              "schedule put")
        check(admin.get("/tolvar/v1/admin/library/scan-schedule")["minute"] == 30, "schedule get")
        admin.send("PUT", "/tolvar/v1/admin/library/scan-schedule", {"hour": 24, "minute": 0}, expect=422)

        # A second folder.
        second = os.path.join(work, "More Music")
        os.makedirs(second)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                        "title=Second Folder Song", "-metadata", "artist=Nora", "-metadata", "album=Elsewhere",
                        "-c:a", "flac", os.path.join(second, "01.flac")], check=True)
        added = admin.send("POST", "/tolvar/v1/admin/library/roots", {"path": second + "/sub/.."}, expect=201)
        check(added["path"] == second and added["status"] == "scanQueued", f"roots: {added}")
        wait_until("the second folder's scan", lambda: music_client.get(
            "/tolvar/v1/library/search?q=second%20folder%20song")["results"])
        roots = admin.get("/tolvar/v1/admin/library/roots")["roots"]
        check(sorted(root["path"] for root in roots) == sorted([music, second]), f"roots: {roots}")

        # Diagnostics, and what a music token may not do.
        diagnostics = admin.get("/tolvar/v1/admin/diagnostics")
        check(len(diagnostics["roots"]) == 2 and diagnostics["scanRuns"], "diagnostics")
        check("Pairing code" not in json.dumps(diagnostics["logs"]), "the pairing code leaked into diagnostics")
        music_client.get("/tolvar/v1/admin/diagnostics", expect=403)
        music_client.send("POST", "/tolvar/v1/admin/library/rescan", expect=403)
    finally:
        server.stop()
    print("library API scenario: all checks passed")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
