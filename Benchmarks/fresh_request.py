"""The fresh request the benchmark scripts' probes send beside their load."""

import socket


def answered(port, source, request, timeout):
    """Whether a new connection from `source` to the server on 127.0.0.1:`port` gets a whole reply
    beginning "HTTP/1.1 200" to `request` (which asks the server to close); `timeout` bounds each step."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            return reply.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
