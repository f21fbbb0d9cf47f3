#!/usr/bin/env python3
"""Rescans a user can trust, end to end against the real server.

    rescan_safety_scenario.py SERVER REPOSITORY WORK

Generates a library with Scripts/make-test-library (a two-disc album and the cue sheets' sub-folder
among it) plus an empty and a random-bytes ".flac", serves it on 127.0.0.1 with a free port, and checks
what a user sees: the first run at 100 percent, one diagnostic per file the probe could not read, the
two-disc album in disc order, overlapping roots refused with nothing stored, a cover copied beside an
album picked up by the next rescan, and the root unplugged during a rescan (while the files are read,
and after the last read) failing the run with every identifier kept. A stand-in probe placed before the
real one unplugs the root (renames it away) when armed. Exit status 0 when every check holds; the
first failed check is printed. Every request goes to 127.0.0.1, in loops bounded in count and time.
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_api_scenario import Client, Server, check, wait_until  # noqa: E402

IDENTITIES = ("SELECT a.id, a.relative_path, t.id FROM assets a JOIN logical_tracks t "
              "ON t.asset_id = a.id ORDER BY a.relative_path, t.id")
ALBUMS = "SELECT id, title FROM albums ORDER BY id"


def stand_in_probe(tools, real_probe, armed, work, root, away):
    # Armed with "read": the first probe unplugs the root before it reads. Armed with "after N": the
    # N-th probe unplugs it once it has its reply, the others given a moment to finish.
    script = f"""#!/bin/sh
if [ -f '{armed}' ]; then
  read mode count < '{armed}'
  if [ "$mode" = read ]; then
    mkdir '{work}/unplugged.lock' 2>/dev/null && mv '{root}' '{away}'
  else
    echo >> '{work}/probe-calls'
    out=$('{real_probe}' "$@"); status=$?
    if [ $(wc -l < '{work}/probe-calls') -ge "$count" ] && mkdir '{work}/unplugged.lock' 2>/dev/null; then
      sleep 1; mv '{root}' '{away}'
    fi
    printf '%s\\n' "$out"; exit $status
  fi
fi
exec '{real_probe}' "$@"
"""
    os.makedirs(tools)
    path = os.path.join(tools, "ffprobe")
    with open(path, "w") as file:
        file.write(script)
    os.chmod(path, 0o755)
    ffmpeg = os.path.join(os.path.dirname(real_probe), "ffmpeg")
    if os.path.exists(ffmpeg):
        os.symlink(ffmpeg, os.path.join(tools, "ffmpeg"))


def identities(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        return connection.execute(IDENTITIES).fetchall(), connection.execute(ALBUMS).fetchall()


def main():
    server_binary, repository, work = sys.argv[1:4]
    music = os.path.join(work, "Music")
    away = os.path.join(work, "Unplugged")
    subprocess.run([sys.executable, os.path.join(repository, "Scripts", "make-test-library"), music,
                    "--albums", "4", "--tracks", "2", "--seconds", "1"], check=True, stdout=subprocess.DEVNULL)
    odd = os.path.join(music, "Odd Cases")
    os.makedirs(odd)
    open(os.path.join(odd, "empty.flac"), "wb").close()
    with open(os.path.join(odd, "random.flac"), "wb") as file:
        file.write(os.urandom(4096))
    # The second album (MP3, no embedded picture) starts without a cover.
    second_album = next(root for root, _, _ in os.walk(music) if root.endswith(" 2 (mp3)"))
    cover = os.path.join(second_album, "cover.jpg")
    os.rename(cover, os.path.join(work, "cover.jpg"))

    tools_path = os.environ.get("TOLVAR_MEDIA_TOOLS_PATH")
    real_probe = os.path.join(tools_path, "ffprobe") if tools_path else shutil.which("ffprobe")
    tools, armed = os.path.join(work, "tools"), os.path.join(work, "armed")
    stand_in_probe(tools, real_probe, armed, work, music, away)
    os.environ["TOLVAR_MEDIA_TOOLS_PATH"] = tools

    database = os.path.join(work, "data", "library.sqlite")
    os.makedirs(os.path.dirname(database))
    admin_output = subprocess.run([server_binary, "--create-admin", database], check=True, capture_output=True,
                                  text=True).stdout
    token = re.search(r"^token=(\S+)$", admin_output, re.M).group(1)
    server = Server(server_binary, database, [music], work)
    try:
        admin = Client(server.port, token)

        def status():
            return admin.get("/tolvar/v1/library/status")

        def rescan(expect_status):
            last = admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]["id"]
            admin.send("POST", "/tolvar/v1/admin/library/rescan", expect=202)
            wait_until("the rescan", lambda: (lambda r: r["id"] != last and r["status"] != "running")(
                admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]))
            latest = admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]
            check(latest["status"] == expect_status, f"rescan: {latest}")
            return latest

        # The start-up scan ends at 100 percent, and names the files the probe could not read.
        first = wait_until("the first scan", lambda: (lambda s: s if s["lastScanStatus"] == "completed"
                                                      and s["scanStatus"] == "idle" else None)(status()))
        check(first["scanProgressPercent"] == 100, f"progress of a completed run: {first}")
        run = admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]
        for name in ("empty.flac", "random.flac"):
            line = f"Could not read audio file during scan: Odd Cases/{name}"
            check(run["diagnostics"].count(line) == 1, f"diagnostic for {name}: {run['diagnostics']}")
        print("first run:", first["scanProgressPercent"], "percent;", [d for d in run["diagnostics"]
                                                                        if "Could not read" in d])

        # The two-disc album plays disc by disc.
        bootstrap = admin.get("/tolvar/v1/library/bootstrap")
        albums = {album["title"]: album for album in bootstrap["albums"]}
        two_discs = next(album for title, album in albums.items() if title.endswith(" 4"))
        tracks = admin.get(f"/tolvar/v1/library/albums/{two_discs['id']}")["tracks"]
        order = [(track["discNumber"], track["trackNumber"]) for track in tracks]
        check(order == [(1, 1), (1, 2), (2, 1), (2, 2)], f"two-disc album order: {order}")
        print("two-disc album:", order)

        # Overlapping roots are refused and nothing is stored.
        for path in (os.path.join(music, "Cue Sheets"), work):
            refused = admin.send("POST", "/tolvar/v1/admin/library/roots", {"path": path}, expect=409)
            print("409:", refused)
            check("rootOverlaps" in str(refused), f"overlap reply: {refused}")
        roots = admin.get("/tolvar/v1/admin/library/roots")["roots"]
        check([root["path"] for root in roots] == [music], f"roots after refusals: {roots}")

        # A cover copied beside an album is picked up by the next rescan.
        second_title = next(title for title in albums if title.endswith(" 2"))
        check(albums[second_title].get("artworkID") is None, "the second album starts without a cover")
        shutil.copy(os.path.join(work, "cover.jpg"), cover)
        rescan("completed")
        album = admin.get(f"/tolvar/v1/library/albums/{albums[second_title]['id']}")["album"]
        check(album.get("artworkID"), f"the added cover: {album}")

        # The root unplugged during a rescan: the run fails and nothing is lost.
        audio = sorted(os.path.join(root, name) for root, _, names in os.walk(music) for name in names
                       if os.path.splitext(name)[1] in (".flac", ".mp3", ".wav", ".aiff", ".m4a"))
        before = identities(database)
        for mode in ("read", "after"):
            for path in audio[1:]:
                stat = os.stat(path)
                os.utime(path, (stat.st_atime, stat.st_mtime + 5))
            for leftover in ("probe-calls", "unplugged.lock"):
                shutil.rmtree(os.path.join(work, leftover), ignore_errors=True)
                if os.path.exists(os.path.join(work, leftover)):
                    os.remove(os.path.join(work, leftover))
            with open(armed, "w") as file:
                file.write(f"{mode} {len(audio) - 1}\n")
            failed = rescan("failed")
            check(os.path.isdir(away), f"{mode}: the stand-in never unplugged the root")
            check(failed["diagnostics"] == [f"Music root is unreadable: {music}"], f"{mode}: {failed}")
            check(identities(database) == before, f"{mode}: identifiers changed")
            os.remove(armed)
            os.rename(away, music)
            rescan("completed")
            check(identities(database) == before, f"{mode}: identifiers changed after the root came back")
            print(f"unplugged ({mode}):", failed["status"], failed["diagnostics"])
    finally:
        server.stop()
    print("rescan safety scenario: all checks passed")


if __name__ == "__main__":
    main()
