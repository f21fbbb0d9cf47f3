#!/usr/bin/env python3
"""Plays the owner's HTTPS reverse proxy in front of the server: answers every GET over TLS.

Arguments: certificate chain file, key file, control file. It listens on 127.0.0.1 (an ephemeral
port, printed first) and prints "GET <path>" per request. Each answer reads the control file,
"<status> <delay seconds>" (200 0 when it is missing). It ends by itself after two minutes.
"""
import http.server
import os
import ssl
import sys
import time

certificate, key, control = sys.argv[1], sys.argv[2], sys.argv[3]


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        status, delay = 200, 0.0
        if os.path.exists(control):
            words = open(control).read().split()
            status, delay = int(words[0]), float(words[1])
        time.sleep(delay)
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Health)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 0.2
print(server.server_address[1], flush=True)
deadline = time.time() + 120
while time.time() < deadline:
    server.handle_request()
