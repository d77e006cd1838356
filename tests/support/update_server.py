#!/usr/bin/env python3
"""A local HTTPS update server for tests, on 127.0.0.1 with a certificate of the test's own CA.

Usage: update_server.py ROOT CERT KEY [--throttle-ms N]
Prints the port it listens on, then serves until terminated:
  GET /updates/<target>/<arch>/<version>?channel=<c>   ROOT/manifest-<c>.json (200), else 204
  GET /files/<name>     ROOT/files/<name> with Content-Length
  GET /chunked/<name>   the same in chunked transfer coding (no Content-Length)
  GET /slow/<name>      with Content-Length, 64 KiB pieces with a pause between them
  GET /status/<code>    an empty reply with that status
Every request line is appended to ROOT/requests.log.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
THROTTLE = float(sys.argv[5]) / 1000.0 if len(sys.argv) > 5 and sys.argv[4] == "--throttle-ms" else 0.03
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if "Transfer-Encoding" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        if parts[0] == "updates" and len(parts) == 4:
            channel = query.get("channel", [""])[0]
            path = os.path.join(ROOT, "manifest-%s.json" % channel)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.reply(200, f.read(), {"Content-Type": "application/json"})
            else:
                self.reply(204)
            return
        if parts[0] == "status" and len(parts) == 2:
            self.reply(int(parts[1]))
            return
        if parts[0] in ("files", "chunked", "slow") and len(parts) == 2:
            path = os.path.join(ROOT, "files", os.path.basename(parts[1]))
            if not os.path.isfile(path):
                self.reply(404, b"not found")
                return
            with open(path, "rb") as f:
                data = f.read()
            if parts[0] == "files":
                self.reply(200, data, {"Content-Type": "application/octet-stream"})
            elif parts[0] == "chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 16384):
                    piece = data[i:i + 16384]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for i in range(0, len(data), 65536):
                    self.wfile.write(data[i:i + 65536])
                    self.wfile.flush()
                    time.sleep(THROTTLE)
            return
        self.reply(404, b"not found")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
