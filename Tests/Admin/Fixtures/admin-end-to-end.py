#!/usr/bin/env python3
"""Runs the real TolvarServerAdmin on an X display (run it under xvfb-run) with a private HOME and a
login entry, and checks that it starts and ends the real server child.

    admin-end-to-end.py ADMIN_BINARY SERVER_BINARY ARTIFACT_DIR

Exits 0 on success; prints what failed otherwise. Everything it starts is ended, bounded in time.
"""
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

admin, server, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(artifacts, exist_ok=True)
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAILED:", text, flush=True)


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return None


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def command_line(pid):
    """The program's arguments once it runs the server: a child read between its fork and its exec
    (or in the midst of the exec, when the kernel shows nothing) is waited for."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().rstrip(b"\0").split(b"\0")
    except OSError:
        return None
    return argv if os.path.basename(argv[0].decode(errors="replace")) == "tolvar-server" else None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def health():
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 45331, timeout=2)
        connection.request("GET", "/healthz")
        response = connection.getresponse()
        return response.status, response.read()
    except OSError:
        return None


top = tempfile.mkdtemp(prefix="tolvar-admin-e2e-")
home = os.path.join(top, "home")
config = os.path.join(home, "config")
data = os.path.join(home, "data")
music = os.path.join(top, "Music")
os.makedirs(music)
os.makedirs(os.path.join(config, "autostart"))
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, LANG="C.UTF-8")
env.pop("TOLVAR_SERVER_VERSION", None)
database = os.path.join(data, "Tolvar Server", "library.sqlite")
ffmpeg = shutil.which("ffmpeg", path="/usr/bin:/bin") or "ffmpeg"
subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.3",
                "-metadata", "title=Song", os.path.join(music, "song.flac")], check=True, timeout=60)
subprocess.run([server, "--scan", music, "--database", database], check=True, timeout=120, env=env,
               stdout=subprocess.DEVNULL)
with open(os.path.join(config, "autostart", "app.tolvar.TolvarServerAdmin.desktop"), "w") as f:
    f.write("[Desktop Entry]\nType=Application\nName=Tolvar Server\nExec=" + admin + "\n")

app = subprocess.Popen([admin], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
child = None
try:
    child = wait_for(lambda: (children(app.pid) or [None])[0], 20)
    check(child is not None, "the app started no child")
    argv = wait_for(lambda: command_line(child), 20) if child else None
    check(argv is not None, f"the child {child} never ran tolvar-server")
    if argv:
        check([a.decode() for a in argv[1:]] == ["--serve", database, "--root", music], f"child argv {argv}")
        with open(f"/proc/{child}/environ", "rb") as f:
            environment = f.read().split(b"\0")
        check(b"TOLVAR_SERVER_VERSION=0.1.0" in environment, "TOLVAR_SERVER_VERSION not passed")
    answer = wait_for(lambda: (lambda h: h if h and h[0] == 200 else None)(health()), 30)
    check(answer is not None, "no 200 from /healthz")
    if answer:
        check(json.loads(answer[1]).get("serverVersion") == "0.1.0", f"health body {answer[1]!r}")

    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tolvar Server$"],
                            capture_output=True, text=True, timeout=30).stdout.split()
    check(bool(window), "no window found")
    if window:
        subprocess.run(["xdotool", "windowsize", "--sync", window[0], "1060", "720"], timeout=10)
        time.sleep(0.5)
        digests = []
        for index, name in enumerate(["overview", "library", "connections", "devices", "settings"]):
            subprocess.run(["xdotool", "mousemove", "--window", window[0], "100", str(114 + 41 * index),
                            "click", "1"], timeout=10)
            shot = os.path.join(artifacts, f"e2e-{index + 1}-{name}.png")

            # A busy machine may draw the section late: shots are taken until one differs from the
            # sections before it (or the wait ends, and the check below says so).
            def drawn():
                subprocess.run(["import", "-window", window[0], shot], timeout=30, check=True)
                with open(shot, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                return digest if digest not in digests else None

            digests.append(wait_for(drawn, 20) or digests[-1])
        check(len(set(digests)) == 5, "the five sections did not all look different")

    # Killed outright, the app cannot stop its child itself: the child must end anyway.
    app.kill()
    app.wait(timeout=10)
    if child:
        check(wait_for(lambda: not alive(child), 15), "the child outlived the app")
finally:
    if app.poll() is None:
        app.kill()
        app.wait(timeout=10)
    if child and alive(child):
        os.kill(child, signal.SIGKILL)
    shutil.rmtree(top, ignore_errors=True)

sys.exit(1 if failures else 0)
