#!/usr/bin/env python3
"""A loopback stand-in for the benchmarks of waiting and memory: the tunnel
service's login answer and report endpoints, optionally late, with any
number of nodes, optionally padded to a large answer; nodes that accept
connections or never answer; and a public-address echo service.

    slow_service.py [--delay S] [--nodes N] [--node-mode open|silent]
                    [--answer-bytes B] [--echo-port P] [--echo-delay S]
                    [--tls-echo-ports P,Q --cert PEM --key PEM]

The TLS echo services present a self-signed certificate: the program
refuses it, as it must, but only after loading its trusted roots and
shaking hands, which is what a page view with a real echo service costs.

Prints the API port on the first line once everything listens. Everything
listens on 127.0.0.1 only. Ends on SIGTERM or SIGINT.
"""
import argparse
import json
import signal
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from threading import Thread


def node_listeners(count, mode):
    """Listening sockets for the nodes. A silent node's accept queue is
    filled by one connection that is never accepted (backlog 0), so the
    kernel drops every later handshake and a connect hangs."""
    keep = []
    ports = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        if mode == "silent":
            s.listen(0)
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(s.getsockname())
            keep.append(filler)
        else:
            s.listen(64)
        keep.append(s)
        ports.append(s.getsockname()[1])
    return keep, ports


def answer(nodes, pad_to):
    servers = [{"addr": n, "domain": "example.test", "line_id": 3, "link_port": int(n.rsplit(":", 1)[1]),
                "pool_type": "vip", "primary": i == 0, "remark": "华东 节点", "server_id": i,
                "server_ip": "127.0.0.1"} for i, n in enumerate(nodes)]
    doc = {"status": 1, "msg": "ok", "ad": "<p>公告 <a href=\"https://example.test/\">link</a></p>",
           "client_id": 15, "count": len(nodes), "mode": "smart", "refresh_interval": 60,
           "verify_key": "bench-vkey", "primary": nodes[0] if nodes else "", "servers": servers,
           "clients": [{"Id": 15 + i, "Remark": "客户端", "ExpireTime": "2030-01-01 00:00:00",
                        "HostHost": "http://h.example.test", "Https": "https://h.example.test",
                        "IsConnect": True} for i in range(20)]}
    body = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()
    if pad_to > len(body):
        # More node entries with the same shape; their addresses are never
        # dialled by a page view.
        extra = []
        entry = ('{"addr":"pad%d.example.test:8024","domain":"example.test","line_id":3,"link_port":8024,'
                 '"pool_type":"vip","primary":false,"remark":"华东 \\u8282\\u70b9","server_id":%d,'
                 '"server_ip":"203.0.113.%d"}')
        size = len(body)
        i = 0
        while True:  # as close to pad_to as whole entries allow, never beyond
            e = entry % (i, i, i % 250)
            if size + len(e.encode()) + 1 > pad_to:
                break
            extra.append(e)
            size += len(e.encode()) + 1
            i += 1
        text = body.decode()
        cut = text.index('"servers":[') + len('"servers":[')
        joined = ",".join(extra) + ("," if servers else "")
        body = (text[:cut] + joined + text[cut:]).encode()
    return body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay", type=float, default=0)
    ap.add_argument("--nodes", type=int, default=2)
    ap.add_argument("--node-mode", choices=["open", "silent"], default="open")
    ap.add_argument("--answer-bytes", type=int, default=0)
    ap.add_argument("--echo-port", type=int, default=-1)
    ap.add_argument("--echo-delay", type=float, default=0)
    ap.add_argument("--tls-echo-ports", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    args = ap.parse_args()

    keep, ports = node_listeners(args.nodes, args.node_mode)
    body = answer(["127.0.0.1:%d" % p for p in ports], args.answer_bytes)
    ack = b'{"status":1,"msg":"ok"}'

    class API(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, data, delay):
            if delay:
                time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/api/smartdnsclientservers"):
                self.reply(body, args.delay)
            else:
                self.reply(ack, args.delay)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            self.reply(ack, args.delay)

    class Echo(API):
        def do_GET(self):
            self.reply(b"203.0.113.7\n", args.echo_delay)

    servers = [ThreadingHTTPServer(("127.0.0.1", 0), API)]
    if args.echo_port >= 0:
        servers.append(ThreadingHTTPServer(("127.0.0.1", args.echo_port), Echo))
    for port in [int(p) for p in args.tls_echo_ports.split(",") if p]:
        tls = ThreadingHTTPServer(("127.0.0.1", port), Echo)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for s in servers:
        s.daemon_threads = True
        Thread(target=s.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    print(servers[0].server_address[1], flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    del keep


if __name__ == "__main__":
    main()
