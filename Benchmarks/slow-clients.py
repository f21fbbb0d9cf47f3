#!/usr/bin/env python3
"""Slow clients against a running tolvar-server on 127.0.0.1, and a fresh client beside them. Used by
Benchmarks/http-load.

    Benchmarks/slow-clients.py --port P --pid PID [--connections 8192] [--seconds 75]

Half of the connections come from 127.0.0.1, half from 127.0.0.2. Each sends the head of a
"POST /tolvar/v1/pair" declaring a 16,000-byte body and its first byte, then one more byte every
10 to 20 s; every connection the server closes is opened again at once. Once all of them are open, a
fresh client from 127.0.0.3 sends "GET /healthz" on a new connection every 50 ms until the end. A
fresh request counts as refused when the connection closes without a reply or no reply comes within
2 s. Prints one line:

    fresh: N requests, R refused, p50 A ms, p99 B ms, max C ms; slow connections opened O; peak RSS M MB
"""

import argparse
import errno
import multiprocessing
import random
import selectors
import socket
import time

from fresh_request import answered

HEAD = b"POST /tolvar/v1/pair HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 16000\r\n\r\n{"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fresh_client(port, until, results):
    """Runs in a process of its own, so the slow clients' loop never delays its clock."""
    latencies, refused = [], 0
    request = b"GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    while time.monotonic() < until:
        start = time.monotonic()
        if answered(port, "127.0.0.3", request, 2.0):
            latencies.append((time.monotonic() - start) * 1000.0)
        else:
            refused += 1
        time.sleep(max(0.0, 0.05 - (time.monotonic() - start)))
    results.put((latencies, refused))


class SlowClients:
    def __init__(self, port, connections):
        self.port = port
        self.wanted = {"127.0.0.1": connections // 2, "127.0.0.2": connections - connections // 2}
        self.open = {address: 0 for address in self.wanted}
        self.selector = selectors.DefaultSelector()
        self.drips = {}  # socket -> next drip time
        self.opened = 0

    def top_up(self, at_most):
        for address, wanted in self.wanted.items():
            while self.open[address] < wanted and at_most > 0:
                at_most -= 1
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((address, 0))
                try:
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    continue
                self.open[address] += 1
                self.opened += 1
                self.selector.register(s, selectors.EVENT_WRITE, (address, False))

    def close(self, s, address):
        self.selector.unregister(s)
        self.drips.pop(s, None)
        s.close()
        self.open[address] -= 1

    def step(self, timeout):
        for key, events in self.selector.select(timeout):
            s, (address, started) = key.fileobj, key.data
            if not started:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    self.close(s, address)
                    continue
                try:
                    s.send(HEAD)
                except OSError:
                    self.close(s, address)
                    continue
                self.selector.modify(s, selectors.EVENT_READ, (address, True))
                self.drips[s] = time.monotonic() + random.uniform(10.0, 20.0)
                continue
            # The server has closed it (or answered, which ends it as well).
            try:
                s.recv(65536)
            except OSError:
                pass
            self.close(s, address)
        now = time.monotonic()
        for s, due in list(self.drips.items()):
            if due <= now:
                try:
                    s.send(b" ")
                except OSError as failure:
                    if failure.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                        continue  # the read side notices the close
                self.drips[s] = now + random.uniform(10.0, 20.0)

    def all_open(self):
        return all(self.open[a] >= w for a, w in self.wanted.items()) and len(self.drips) >= sum(self.wanted.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--connections", type=int, default=8192)
    parser.add_argument("--seconds", type=float, default=75.0)
    args = parser.parse_args()

    slow = SlowClients(args.port, args.connections)
    peak_rss = rss_kb(args.pid)
    fill_until = time.monotonic() + 60.0
    while not slow.all_open() and time.monotonic() < fill_until:
        slow.top_up(256)
        slow.step(0.01)
    end = time.monotonic() + args.seconds
    results = multiprocessing.Queue()
    prober = multiprocessing.Process(target=fresh_client, args=(args.port, end, results))
    prober.start()
    next_sample = 0.0
    while time.monotonic() < end:
        slow.top_up(256)
        slow.step(0.01)
        if time.monotonic() >= next_sample:
            peak_rss = max(peak_rss, rss_kb(args.pid))
            next_sample = time.monotonic() + 0.5
    latencies, refused = results.get(timeout=30)
    prober.join()
    latencies.sort()

    def quantile(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")

    print(f"fresh: {len(latencies) + refused} requests, {refused} refused, p50 {quantile(0.5):.1f} ms, "
          f"p99 {quantile(0.99):.1f} ms, max {latencies[-1] if latencies else float('nan'):.1f} ms; "
          f"slow connections opened {slow.opened}; peak RSS {peak_rss // 1024} MB")


if __name__ == "__main__":
    main()
