#!/usr/bin/env python3
"""Clients that never read their replies, against a running tolvar-server on 127.0.0.1, and fresh
probes beside them. Used by Benchmarks/http-load.

    Benchmarks/never-reading-clients.py --port P --pid PID --token T --mode attack|pages
                                        [--connections 3000] [--seconds 30] [--asset ID]

--mode attack: --connections from each of 127.0.0.1, 127.0.0.2 and 127.0.0.3, each with a 1 KiB
receive buffer, send 16 pipelined "GET /web/app.js" and read nothing; every connection the server
drops is opened again at once. Fresh probes come from 127.0.0.4, every 100 ms, in turn "GET /healthz"
and a paired "GET /tolvar/v1/library/status".

--mode pages: one paired client opens --connections from 127.0.0.1, each with a 1 KiB receive buffer,
sending four pipelined snapshot pages of 1000 tracks and reading nothing; nothing is reopened. Fresh
paired requests ("GET /tolvar/v1/library/status") come from 127.0.0.2 every 100 ms.

With --asset (the playback asset of a long audio file), paired players beside them, each from an
address of its own (127.0.0.5 to 127.0.0.8), ask the file ("Range: bytes=0-") and read it at 20, 100
and 500 KB/s; the fourth reads at 500 KB/s for 5 s, then pauses as a browser does once it has enough
(50 s, or 10 s less than --seconds when that is shorter), then reads on.

The probes and players start once the connections are open (or 30 s have passed) and run for
--seconds. A probe is answered when its whole reply arrives; it counts as in time within 1 s. The
server's resident memory is sampled throughout. Prints one line:

    probes N, answered within 1 s W (P %), unanswered U, p50 A ms, p99 B ms, max C ms; connections
    opened O; RSS idle I MB, peak M MB

and with --asset a second one, how long each player kept its connection ("kept" when it lasted the
run, "cut" when the server ended it):

    players: 20 KB/s kept 30.0 s, 100 KB/s kept 30.0 s, 500 KB/s kept 30.0 s, pausing kept 30.0 s; cut 0
"""

import argparse
import multiprocessing
import select
import socket
import time

from fresh_request import answered
from process_status import status_of


def probe(port, token, source, until, paired_only, results):
    """Runs in a process of its own, so the clients' loop never delays its clock."""
    latencies, unanswered = [], 0
    paths = ["/tolvar/v1/library/status"] if paired_only else ["/healthz", "/tolvar/v1/library/status"]
    count = 0
    while time.monotonic() < until:
        path = paths[count % len(paths)]
        count += 1
        request = (f"GET {path} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {token}\r\n"
                   "Connection: close\r\n\r\n").encode()
        start = time.monotonic()
        if answered(port, source, request, 3.0):
            latencies.append((time.monotonic() - start) * 1000.0)
        else:
            unanswered += 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    results.put((latencies, unanswered))


PLAYERS = [("20 KB/s", "127.0.0.5", 20_000, 0), ("100 KB/s", "127.0.0.6", 100_000, 0),
           ("500 KB/s", "127.0.0.7", 500_000, 0), ("pausing", "127.0.0.8", 500_000, 1)]


def player(port, token, asset, source, rate, pauses, until, results):
    """Reads the asset at `rate` bytes a second, in a tenth of that every 100 ms; runs in a process of
    its own. Puts (seconds the connection lasted, whether the server ended it)."""
    start = time.monotonic()
    pause_at = start + 5.0 if pauses else None
    pause = min(50.0, until - start - 10.0)
    cut = False
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(1.0)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall((f"GET /tolvar/v1/audio/assets/{asset} HTTP/1.1\r\nHost: bench\r\n"
                       f"Authorization: Bearer {token}\r\nRange: bytes=0-\r\n\r\n").encode())
            step = max(1, rate // 10)
            next_read = time.monotonic()
            while time.monotonic() < until:
                if pause_at is not None and time.monotonic() >= pause_at and pause > 0:
                    # Reads nothing meanwhile, but notices at once when the server ends the connection.
                    watch = select.poll()
                    watch.register(s, select.POLLRDHUP)
                    resume = time.monotonic() + pause
                    while time.monotonic() < resume and not watch.poll(100):
                        pass
                    if time.monotonic() < resume:
                        cut = True
                        break
                    pause_at = None
                    next_read = time.monotonic()
                try:
                    data = s.recv(step)
                except socket.timeout:
                    continue
                if not data:
                    cut = True
                    break
                next_read += 0.1
                time.sleep(max(0.0, next_read - time.monotonic()))
    except OSError:
        cut = True
    results.put((time.monotonic() - start, cut))


class Hoarders:
    """Connections that send their requests and never read; epoll only tells when the server ends one."""

    def __init__(self, port, addresses, per_address, request, reopen):
        self.port = port
        self.request = request
        self.reopen = reopen
        self.wanted = {address: per_address for address in addresses}
        self.open = {address: 0 for address in addresses}
        self.sockets = {}  # fd -> (socket, address, sent)
        self.poller = select.epoll()
        self.opened = 0

    def top_up(self, at_most):
        for address, wanted in self.wanted.items():
            while self.open[address] < wanted and at_most > 0:
                at_most -= 1
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # Set before connecting, so that the window the server sees stays small.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.setblocking(False)
                try:
                    s.bind((address, 0))
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                self.open[address] += 1
                self.opened += 1
                self.sockets[s.fileno()] = (s, address, False)
                self.poller.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)

    def drop(self, fd):
        s, address, _ = self.sockets.pop(fd)
        self.poller.unregister(fd)
        s.close()
        if self.reopen:
            self.open[address] -= 1

    def step(self, timeout):
        for fd, events in self.poller.poll(timeout):
            if fd not in self.sockets:
                continue
            s, address, sent = self.sockets[fd]
            if events & (select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP):
                self.drop(fd)
                continue
            if not sent and events & select.EPOLLOUT:
                try:
                    s.send(self.request)
                except OSError:
                    self.drop(fd)
                    continue
                self.sockets[fd] = (s, address, True)
                # From now on only the end of the connection is of interest.
                self.poller.modify(fd, select.EPOLLRDHUP)

    def all_open(self):
        """Every connection opened once and each open one has sent its requests."""
        return self.opened >= sum(self.wanted.values()) and all(done for _, _, done in self.sockets.values())

    def close(self):
        for s, _, _ in self.sockets.values():
            s.close()
        self.poller.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--mode", choices=("attack", "pages"), required=True)
    parser.add_argument("--connections", type=int, default=3000)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--asset")
    args = parser.parse_args()

    if args.mode == "attack":
        request = b"GET /web/app.js HTTP/1.1\r\nHost: bench\r\n\r\n" * 16
        clients = Hoarders(args.port, ["127.0.0.1", "127.0.0.2", "127.0.0.3"], args.connections, request, True)
        source = "127.0.0.4"
    else:
        request = (f"GET /tolvar/v1/library/snapshot?limit=1000 HTTP/1.1\r\nHost: bench\r\n"
                   f"Authorization: Bearer {args.token}\r\n\r\n").encode() * 4
        clients = Hoarders(args.port, ["127.0.0.1"], args.connections, request, False)
        source = "127.0.0.2"

    idle_rss, _ = status_of(args.pid)
    peak_rss = idle_rss
    next_sample = 0.0

    def sample():
        nonlocal peak_rss, next_sample
        if time.monotonic() >= next_sample:
            peak_rss = max(peak_rss, status_of(args.pid)[0])
            next_sample = time.monotonic() + 0.2

    fill_until = time.monotonic() + 30.0
    while not clients.all_open() and time.monotonic() < fill_until:
        clients.top_up(256)
        clients.step(0.01)
        sample()
    end = time.monotonic() + args.seconds
    results = multiprocessing.Queue()
    prober = multiprocessing.Process(target=probe, args=(args.port, args.token, source, end,
                                                         args.mode == "pages", results))
    prober.start()
    players = []
    for name, address, rate, pauses in (PLAYERS if args.asset else []):
        queue = multiprocessing.Queue()
        process = multiprocessing.Process(target=player, args=(args.port, args.token, args.asset, address,
                                                               rate, pauses, end, queue))
        process.start()
        players.append((name, process, queue))
    while time.monotonic() < end:
        clients.top_up(256)
        clients.step(0.01)
        sample()
    latencies, unanswered = results.get(timeout=60)
    prober.join()
    kept = []
    for name, process, queue in players:
        seconds, cut = queue.get(timeout=60)
        process.join()
        kept.append((name, seconds, cut))
    clients.close()
    latencies.sort()
    probes = len(latencies) + unanswered
    in_time = sum(1 for latency in latencies if latency <= 1000.0)

    def quantile(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")

    print(f"probes {probes}, answered within 1 s {in_time} ({100.0 * in_time / max(1, probes):.1f} %), "
          f"unanswered {unanswered}, p50 {quantile(0.5):.1f} ms, p99 {quantile(0.99):.1f} ms, "
          f"max {latencies[-1] if latencies else float('nan'):.1f} ms; connections opened {clients.opened}; "
          f"RSS idle {idle_rss // 1024} MB, peak {peak_rss // 1024} MB")
    if kept:
        print("players: " + ", ".join(f"{name} {'cut after' if cut else 'kept'} {seconds:.1f} s"
                                      for name, seconds, cut in kept)
              + f"; cut {sum(1 for _, _, cut in kept if cut)}")


if __name__ == "__main__":
    main()
