#!/usr/bin/env python3
"""A two-disc album whose files carry no disc tag, end to end against the real server.

    disc_folders_scenario.py SERVER REPOSITORY WORK

Generates a library with Scripts/make-test-library whose eighth album is WAV in "Disc 1" and "Disc 2"
folders (WAV keeps no disc tag), serves it on 127.0.0.1 with a free port and checks that the album's
detail lists disc 1 before disc 2, with their disc numbers. Then makes the database what an earlier
version stored (every disc 0, the tag cache of version 10), serves it again and checks that one rescan
gives the numbers back with every identifier kept. Exit status 0 when every check holds; the first
failed check is printed. Every request goes to 127.0.0.1, in loops bounded in count and time.
"""

import os
import re
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_api_scenario import Client, Server, check, wait_until  # noqa: E402

IDENTITIES = ("SELECT a.id, a.relative_path, t.id FROM assets a JOIN logical_tracks t "
              "ON t.asset_id = a.id ORDER BY a.relative_path, t.id")


def main():
    server_binary, repository, work = sys.argv[1:4]
    music = os.path.join(work, "Music")
    subprocess.run([sys.executable, os.path.join(repository, "Scripts", "make-test-library"), music,
                    "--albums", "8", "--tracks", "2", "--seconds", "1"], check=True, stdout=subprocess.DEVNULL)
    check(any(root.endswith(" 8 (wav)") for root, _, _ in os.walk(music)), "the eighth album is WAV")
    database = os.path.join(work, "data", "library.sqlite")
    os.makedirs(os.path.dirname(database))
    admin_output = subprocess.run([server_binary, "--create-admin", database], check=True, capture_output=True,
                                  text=True).stdout
    token = re.search(r"^token=(\S+)$", admin_output, re.M).group(1)

    def serve_and_check(rescan):
        server = Server(server_binary, database, [music], work)
        try:
            admin = Client(server.port, token)

            def latest_run():
                return admin.get("/tolvar/v1/admin/diagnostics")["scanRuns"][0]

            first = wait_until("the first scan", lambda: (lambda s: s if s["lastScanStatus"] == "completed"
                                                          and s["scanStatus"] == "idle" else None)(
                admin.get("/tolvar/v1/library/status")))
            check(first["scanProgressPercent"] == 100, f"first scan: {first}")
            if rescan:
                last = latest_run()["id"]
                admin.send("POST", "/tolvar/v1/admin/library/rescan", expect=202)
                wait_until("the rescan", lambda: (lambda r: r["id"] != last and r["status"] != "running")(
                    latest_run()))
                check(latest_run()["status"] == "completed", f"rescan: {latest_run()}")
            albums = admin.get("/tolvar/v1/library/bootstrap")["albums"]
            wav = next(album for album in albums if album["title"].endswith(" 8"))
            detail = admin.get(f"/tolvar/v1/library/albums/{wav['id']}")
            order = [(track["discNumber"], track["trackNumber"]) for track in detail["tracks"]]
            check(order == [(1, 1), (1, 2), (2, 1), (2, 2)], f"two-disc WAV album order: {order}")
            check(detail["album"]["discCount"] == 2, f"disc count: {detail['album']}")
            print("two-disc WAV album:", order)
        finally:
            server.stop()

    serve_and_check(rescan=False)
    with sqlite3.connect(database) as connection:
        before = connection.execute(IDENTITIES).fetchall()
        connection.execute("UPDATE logical_tracks SET disc_number = 0 WHERE asset_id IN "
                           "(SELECT id FROM assets WHERE relative_path LIKE '%(wav)/Disc _/%')")
        connection.execute("UPDATE albums SET disc_count = 0 WHERE title LIKE '% 8'")
        connection.execute("UPDATE library_state SET metadata_cache_version = 10")
    serve_and_check(rescan=True)
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as connection:
        check(connection.execute(IDENTITIES).fetchall() == before, "identifiers changed by the rescan")
    print("disc folders scenario: all checks passed")


if __name__ == "__main__":
    main()
