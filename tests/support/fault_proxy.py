#!/usr/bin/env python3
"""A fault-injecting HTTP proxy for the end-to-end tests: agents upload through it to a gateway.

Usage: fault_proxy.py LISTEN_PORT CONTROL_PORT UPSTREAM_PORT LIFETIME_S

Every request to LISTEN_PORT is handled as the current mode says, set with GET
http://127.0.0.1:CONTROL_PORT/mode?m=MODE:
  forward  pass it to 127.0.0.1:UPSTREAM_PORT and its answer back (the default)
  503      answer 503 without passing it on
  hold     read it, then answer nothing until the client gives up
  reset    read it, then reset the connection
  lose     pass it on, then reset the connection instead of answering: the gateway took it,
           the agent never hears
GET /seen on CONTROL_PORT returns one JSON object per request handled: the mode, the upstream's
status (0 when not passed on), the identity headers, and from the gzip JSON body the node, `when`,
`duration` and each interface's received bytes. Listens on 127.0.0.1 only and ends by itself after
LIFETIME_S.
"""

import gzip
import http.client
import http.server
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse

LISTEN, CONTROL, UPSTREAM, LIFETIME = (int(a) for a in sys.argv[1:5])
state = {"mode": "forward"}
seen = []
lock = threading.Lock()


def summary(body):
    try:
        doc = json.loads(gzip.decompress(body))
        p = doc.get("payload", {})
        rx = {i["name"]: i.get("rx", 0) for i in (p.get("network") or {}).get("interface_list") or []}
        return {"node": doc.get("node"), "when": p.get("when"), "duration": p.get("duration"),
                "rx": rx}
    except (OSError, ValueError, AttributeError, TypeError):
        return {}


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            mode = state["mode"]
        record = {"mode": mode, "status": 0, "run": self.headers.get("Sorvane-Run"),
                  "seq": self.headers.get("Sorvane-Sequence"), "date": self.headers.get("Date")}
        record.update(summary(body))
        if mode == "503":
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "hold":
            time.sleep(8)
            self.close_connection = True
        elif mode == "reset":
            self.reset()
        else:
            try:
                up = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=10)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "host"}
                up.request("POST", self.path, body=body, headers=headers)
                answer = up.getresponse()
                reply = answer.read()
                record["status"] = answer.status
                up.close()
            except OSError:
                record["status"] = 0
                self.reset()
                reply = None
            if reply is not None and mode == "lose":
                self.reset()
            elif reply is not None:
                self.send_response(answer.status)
                for k, v in answer.getheaders():
                    if k.lower() in ("content-type", "retry-after"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
        with lock:
            seen.append(record)


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/mode":
            with lock:
                state["mode"] = urllib.parse.parse_qs(url.query).get("m", ["forward"])[0]
            out = b"ok\n"
        else:
            with lock:
                out = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def serve(port, handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


serve(LISTEN, Proxy)
serve(CONTROL, Control)
print("ready", flush=True)
time.sleep(LIFETIME)
