#!/usr/bin/env python3
"""A database the server cannot write, end to end against the real server.

    read_only_database_scenario.py SERVER WORK

Serves a database, kills the server (its log files stay), makes the database and its folder read-only
and serves it again: the start-up says so on the console and in the system log, and a rescan request and
a pairing are refused with an error that says so. As root the server runs as an unprivileged user, for
whom folder modes count. Every request goes to 127.0.0.1, in loops bounded in count and time.
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_api_scenario import Client, check, free_port  # noqa: E402

NOBODY = 65534


def main():
    server_binary, work = sys.argv[1:3]
    data = os.path.join(work, "data")
    os.makedirs(data)
    database = os.path.join(data, "library.sqlite")
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        os.chown(work, NOBODY, NOBODY)
        os.chown(data, NOBODY, NOBODY)
    output = subprocess.run(prefix + [server_binary, "--create-admin", database], check=True, capture_output=True,
                            text=True).stdout
    token = re.search(r"^token=(\S+)$", output, re.M).group(1)

    def serve(log):
        port = free_port()
        with open(log, "w") as console:
            process = subprocess.Popen(prefix + [server_binary, "--serve", database, "--bind", "127.0.0.1",
                                                 "--port", str(port)], stdout=console, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None:
            with open(log) as console:
                if "listening on port" in console.read():
                    return process, port
            time.sleep(0.1)
        process.kill()
        process.wait()
        raise AssertionError(f"the server did not start: {open(log).read()[-500:]}")

    # A server killed outright leaves its write-ahead log beside the database.
    first, _ = serve(os.path.join(work, "first.txt"))
    first.kill()
    first.wait()
    # Nothing can be written: not the folder (log index, backups) and not the file (a device, a run).
    os.chmod(database, 0o400)
    os.chmod(data, 0o500)
    try:
        second, port = serve(os.path.join(work, "second.txt"))
        try:
            expected = f"The library database is read-only: {database} (the file and its folder must be writable)"
            console = open(os.path.join(work, "second.txt")).read()
            check(f"[SYSTEM] {expected}" in console, f"no read-only line on the console: {console[-800:]}")
            system_log = open(os.path.join(data, "logs", "system.log")).read()
            check(expected in system_log, "no read-only line in the system log")
            refused = Client(port, token).send("POST", "/tolvar/v1/admin/library/rescan", expect=503)
            check(refused["code"] == "databaseReadOnly" and refused["message"] == expected, f"rescan: {refused}")
            # A device cannot be stored either: pairing says why instead of failing unexplained.
            code = re.search(r"Pairing code: (\d{6})", console).group(1)
            pairing = Client(port).send("POST", "/tolvar/v1/pair", expect=503,
                                        body={"code": code, "clientID": "6F9619FF-8B86-4011-B42D-00C04FC964FF",
                                              "clientLabel": "Phone"})
            check(pairing["code"] == "databaseReadOnly" and pairing["message"] == expected, f"pairing: {pairing}")
            print("console:", expected)
            print("rescan:", refused)
            print("pairing:", pairing)
        finally:
            second.terminate()
            second.wait(15)
    finally:
        os.chmod(data, 0o700)
        os.chmod(database, 0o600)
    print("read-only database scenario: all checks passed")


if __name__ == "__main__":
    main()
