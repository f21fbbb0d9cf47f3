#!/usr/bin/env python3
"""Plays the server child for what the real one will not do: odd output, a refusing health check.

Environment: STANDIN_DIR (a folder for its records and gates), STANDIN_PORT (health port),
STANDIN_STATUS (health status, default 200), STANDIN_EARLY (lines printed at once),
STANDIN_EXIT (exit with this status after the early lines). It prints the listener and pairing-code
lines once STANDIN_DIR/ready exists, and answers a health check once STANDIN_DIR/answer exists.
"""
import http.server
import os
import signal
import sys
import threading
import time

folder = os.environ["STANDIN_DIR"]


def record(name, text):
    with open(os.path.join(folder, name), "a") as f:
        f.write(text + "\n")


# The handler comes before the first record: a test that has seen "args" may stop the child at once,
# and a SIGTERM that found Python's default action would end it without the "term" record.
signal.signal(signal.SIGTERM, lambda *_: (record("term", "TERM"), os._exit(0)))
record("args", "\x1f".join(sys.argv[1:]))
record("version", os.environ.get("TOLVAR_SERVER_VERSION", ""))
language = os.environ.get("AppleLanguages")
record("languages", "-" if language is None else "=" + language)

sys.stdout.write(os.environ.get("STANDIN_EARLY", "").replace("\\n", "\n"))
sys.stdout.flush()
if "STANDIN_EXIT" in os.environ:
    sys.exit(int(os.environ["STANDIN_EXIT"]))


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(folder, "answer")) and time.time() < deadline:
            time.sleep(0.02)
        self.send_response(int(os.environ.get("STANDIN_STATUS", "200")))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["STANDIN_PORT"])), Health)
threading.Thread(target=server.serve_forever, daemon=True).start()
deadline = time.time() + 120
while not os.path.exists(os.path.join(folder, "ready")) and time.time() < deadline:
    time.sleep(0.02)
print("2026-12-16T10:00:00Z [SYSTEM] Tolvar Server listening on port 45331", flush=True)
print("2026-12-16T10:00:00Z [SYSTEM] Pairing code: 012345 (valid for 10 minutes; shown only on this local console)",
      flush=True)
while time.time() < deadline:
    time.sleep(0.05)
