#!/usr/bin/env python3
"""Readers that never read, against a running tolvar-server on 127.0.0.1. Used by Benchmarks/http-load.

    Benchmarks/slow-readers.py --port P --pid PID [--addresses 8] [--per-address 1000] [--seconds 20]
                               [--after 10]

Opens --per-address connections from each of 127.0.0.1 ... 127.0.0.<addresses>, each with a 1 KiB
receive buffer, and sends on each four pipelined "GET /web/app.js"; then reads nothing for --seconds,
closes them all and waits --after seconds. The server's resident memory and thread count are sampled
from /proc throughout. Prints one line:

    connections C; RSS idle I MB, peak P MB, after A MB; threads idle i, peak p, after a
"""

import argparse
import socket
import time

from process_status import status_of

REQUEST = b"GET /web/app.js HTTP/1.1\r\nHost: bench\r\n\r\n" * 4


class Peak:
    def __init__(self, pid):
        self.pid = pid
        self.rss, self.threads = status_of(pid)

    def sample(self):
        rss, threads = status_of(self.pid)
        self.rss = max(self.rss, rss)
        self.threads = max(self.threads, threads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--addresses", type=int, default=8)
    parser.add_argument("--per-address", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--after", type=float, default=10.0)
    args = parser.parse_args()
    if not 1 <= args.addresses <= 254:
        parser.error("--addresses must be 1 to 254")

    idle_rss, idle_threads = status_of(args.pid)
    peak = Peak(args.pid)
    held = []
    for index in range(args.addresses * args.per_address):
        address = f"127.0.0.{index % args.addresses + 1}"
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Set before connecting, so that the window the server sees stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.bind((address, 0))
        s.settimeout(5.0)
        try:
            s.connect(("127.0.0.1", args.port))
            s.sendall(REQUEST)
        except OSError:
            s.close()
            continue
        held.append(s)
        if index % 200 == 0:
            peak.sample()
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        peak.sample()
        time.sleep(0.2)
    for s in held:
        s.close()
    end = time.monotonic() + args.after
    while time.monotonic() < end:
        peak.sample()
        time.sleep(0.2)
    after_rss, after_threads = status_of(args.pid)
    print(f"connections {len(held)}; RSS idle {idle_rss // 1024} MB, peak {peak.rss // 1024} MB, "
          f"after {after_rss // 1024} MB; threads idle {idle_threads}, peak {peak.threads}, "
          f"after {after_threads}")


if __name__ == "__main__":
    main()
