#!/usr/bin/env python3
"""Covers a user sees after scans and rescans, end to end against the real server.

    cover_rescan_scenario.py SERVER REPOSITORY WORK

Generates a library with Scripts/make-test-library (its two-disc album keeps one cover.jpg beside
"Disc 1" and "Disc 2"; one album starts without a cover) and serves it on 127.0.0.1 with a free port.
Checks that the two-disc album shows the cover of its folder; then, with audio being played, renames
one album's cover.jpg to folder.jpg and gives the album without one a cover, rescans (the cover work
is deferred for playback), stops the server and serves the database again (no playback now): an
unchanged rescan must do the deferred cover work. Every cover is checked by the bytes the artwork
endpoint serves. Exit status 0 when every check holds; the first failed check is printed. Every
request goes to 127.0.0.1, in loops bounded in count and time.
"""

import http.client
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_api_scenario import Client, Server, check, wait_until  # noqa: E402


def raw_get(port, token, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path, headers={"Authorization": f"Bearer {token}"})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def album_folder(music, suffix):
    return next(root for root, _, _ in os.walk(music) if root.endswith(suffix))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def main():
    server_binary, repository, work = sys.argv[1:4]
    music = os.path.join(work, "Music")
    subprocess.run([sys.executable, os.path.join(repository, "Scripts", "make-test-library"), music,
                    "--albums", "4", "--tracks", "2", "--seconds", "1"], check=True, stdout=subprocess.DEVNULL)
    # Albums 2 (MP3), 3 (WAV) and 4 (AIFF, two discs) carry no embedded picture: their covers can only
    # come from image files. Album 3 starts without one.
    second, third, fourth = (album_folder(music, f" {n} ({kind})") for n, kind in
                             ((2, "mp3"), (3, "wav"), (4, "aiff")))
    check(os.path.isdir(os.path.join(fourth, "Disc 1")) and os.path.isdir(os.path.join(fourth, "Disc 2")),
          "the fourth album has two disc folders")
    spare_cover = os.path.join(work, "cover.jpg")
    shutil.move(os.path.join(third, "cover.jpg"), spare_cover)

    database = os.path.join(work, "data", "library.sqlite")
    os.makedirs(os.path.dirname(database))
    admin_output = subprocess.run([server_binary, "--create-admin", database], check=True, capture_output=True,
                                  text=True).stdout
    token = re.search(r"^token=(\S+)$", admin_output, re.M).group(1)

    def serve():
        server = Server(server_binary, database, [music], work)
        return server, Client(server.port, token)

    def albums_by_folder(admin):
        bootstrap = admin.get("/tolvar/v1/library/bootstrap")
        titles = {album["title"]: album for album in bootstrap["albums"]}
        found = {}
        for folder in (second, third, fourth):
            suffix = re.search(r" (\d+) \(", os.path.basename(folder)).group(1)
            found[folder] = next(album for title, album in titles.items() if title.endswith(" " + suffix))
        return found

    def cover_bytes(server, admin, folder):
        album = albums_by_folder(admin)[folder]
        if not album.get("artworkID"):
            return None
        status, body = raw_get(server.port, token, f"/tolvar/v1/artwork/{album['artworkID']}")
        check(status == 200, f"artwork of {os.path.basename(folder)}: {status}")
        return body

    def rescan(admin):
        last = admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]["id"]
        admin.send("POST", "/tolvar/v1/admin/library/rescan", expect=202)
        latest = wait_until("the rescan", lambda: (lambda r: r if r["id"] != last and r["status"] != "running"
                                                   else None)(admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]))
        check(latest["status"] == "completed", f"rescan: {latest}")

    server, admin = serve()
    try:
        wait_until("the first scan", lambda: (lambda s: s["lastScanStatus"] == "completed"
                                              and s["scanStatus"] == "idle")(admin.get("/tolvar/v1/library/status")))
        # The two-disc album shows the cover that lies beside its disc folders.
        check(cover_bytes(server, admin, fourth) == read(os.path.join(fourth, "cover.jpg")),
              "the two-disc album shows its folder's cover")
        check(cover_bytes(server, admin, second) == read(os.path.join(second, "cover.jpg")), "second album cover")
        check(cover_bytes(server, admin, third) is None, "the third album starts without a cover")
        print("two-disc album: cover of its folder")

        # Music plays; meanwhile one cover is renamed and another album gets one.
        track = admin.get(f"/tolvar/v1/library/albums/{albums_by_folder(admin)[second]['id']}")["tracks"][0]
        status, audio = raw_get(server.port, token, f"/tolvar/v1/audio/assets/{track['playbackAssetID']}")
        check(status == 200 and audio, f"audio: {status}")
        check(admin.get("/tolvar/v1/admin/diagnostics")["server"]["playbackActive"], "playback counts as active")
        os.rename(os.path.join(second, "cover.jpg"), os.path.join(second, "folder.jpg"))
        shutil.copy(spare_cover, os.path.join(third, "cover.jpg"))
        rescan(admin)
        check(any("post-scan artwork work deferred for active playback" in line for line in server.lines),
              "the cover work was deferred for playback")
        print("rescan while playing: cover work deferred")
    finally:
        server.stop()

    # Served again: nothing plays any more, and the files are as the last rescan saw them.
    server, admin = serve()
    try:
        check(not admin.get("/tolvar/v1/admin/diagnostics")["server"]["playbackActive"], "no playback")
        rescan(admin)
        check(cover_bytes(server, admin, second) == read(os.path.join(second, "folder.jpg")),
              "the renamed cover is shown")
        check(cover_bytes(server, admin, third) == read(os.path.join(third, "cover.jpg")), "the added cover is shown")
        check(cover_bytes(server, admin, fourth) == read(os.path.join(fourth, "cover.jpg")),
              "the two-disc album keeps its cover")
        print("unchanged rescan without playback: deferred cover work done")
    finally:
        server.stop()
    print("cover rescan scenario: all checks passed")


if __name__ == "__main__":
    main()
