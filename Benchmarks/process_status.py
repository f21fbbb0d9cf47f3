"""What the benchmark scripts read of the server process: resident memory and threads."""


def status_of(pid):
    """(VmRSS in KiB, thread count) of a running process, from /proc."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads
