"""A scripted stand-in for the back end, on 127.0.0.1 only (standard library).

One HTTP/1.1 keep-alive server and an HTTPS twin whose self-signed
certificate (SAN IP 127.0.0.1, DNS localhost and backend.names.test) ``openssl`` makes at start-up.
Every request is recorded: method, target, headers in order, raw body, the
body gunzipped when it came with ``Content-Encoding: gzip``, the number of the
connection it came on and whether that was TLS.

Replies are scripted per route (the longest matching path prefix); a route's
queue of scripted replies is used up in order, then the route's default
answers. A reply is a dict with any of:

    status     HTTP status (200)
    body       str, bytes, or any other value sent as its JSON text ({})
    headers    [[name, value], ...] added to the reply
    delay      seconds to wait before answering
    truncate   declare the whole body's length, send half of it, close
    drop       close the connection without any reply
    reset      read the request, then reset the connection without a reply
    stream     {"head": str, "fill": str, "count": n, "tail": str, "chunked": bool}:
               a body made while it is sent: head, fill count times, tail;
               chunked, or with its whole length declared; without a count
               (chunked only) the fill never ends
    echo       "json" or "text": the body quotes the request, as validation
               errors do; json: {"request": {"method", "url", "headers"
               (as [name, value] pairs)}, "detail": [{"msg", "input": the
               request body, parsed when it is JSON}]}; text: the request
               line, the header lines and the body
    quote      a text made from the request, as replies that quote a part of
               it do: str.format fields {key} (the bearer key), {body} (the
               request body), {body_json} and {body_ascii} (the body as
               json.dumps writes it, without and with ensure_ascii),
               {body_percent} (urllib.parse.quote with nothing safe),
               {body_tail} (the body's second half) and {target} (the
               request's target)
    repeat     stay at the head of the route's queue instead of being used up
    graph      {"nmer": ["edge id", ...]}: answer a graph query for the asked
               nmers only, with the data of their edges from graph_edges
    graph_edges {"edge id": data}

Defaults, the replies of a back end that accepts everything: /v1/config {}
(an empty deployment configuration), /v1/graph/query {"edges": {},
"nmer_map": {}} (no nmer is known), /v1/storage/... {"status": "stored"},
/v1/queue/... {"status": "success", "response": {"MessageId":
"fake-message-id"}}, /v1/opensearch/... {"result": "created"}; anything else
404.

StallingPeer is a bare peer for thousands of connections at once: it
accepts and never answers, or resets each connection once a request arrived,
or begins a reply it never completes.

In-process use (pytest)::

    with FakeBackend() as backend:
        backend.script("/v1/config", [{"status": 500, "body": "boom"}])
        ... backend.url, backend.tls_url, backend.cert_file ...
        backend.requests()

As a command (C++ tests): ``python3 fake_backend.py`` prints one JSON line
{"http_port", "https_port", "cert_file", "refused_port"} and serves until its
standard input closes. The control routes, on both servers:

    POST /__control/script    {"route": "/v1/config", "replies": [...]}
    POST /__control/reset     forget requests and scripts
    GET  /__control/requests  the records as JSON (body_base64, body_text)
"""

from __future__ import annotations

import base64
import gzip
import http.server
import json
import os
import selectors
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/__control/"

DEFAULT_ROUTES = {
    "/v1/config": {"status": 200, "body": {}},
    "/v1/graph/query": {"status": 200, "body": {"edges": {}, "nmer_map": {}}},
    "/v1/storage": {"status": 200, "body": {"status": "stored"}},
    "/v1/queue": {"status": 200, "body": {"status": "success", "response": {"MessageId": "fake-message-id"}}},
    "/v1/opensearch": {"status": 200, "body": {"result": "created"}},
}


def refused_port() -> int:
    """A port on 127.0.0.1 that was bound and closed: connecting is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def make_certificate(directory: str) -> tuple[str, str]:
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:backend.names.test,DNS:*.names.test"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def _reply_bytes(body) -> bytes:
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


def _graph_answer(reply: dict, request_body: bytes) -> dict:
    asked = json.loads(request_body or b"{}").get("qlist", [])
    nmer_map, edges = {}, {}
    for nmer in asked:
        ids = reply["graph"].get(str(nmer))
        if ids:
            nmer_map[str(nmer)] = {"edge": ids}
            for edge in ids:
                edges[edge] = reply.get("graph_edges", {}).get(edge, {})
    return {"edges": edges, "nmer_map": nmer_map}


def _send_stream(handler, status: int, stream: dict) -> None:
    """Writes a body as it is made, so a huge or endless one costs no memory."""
    head, tail = stream.get("head", "").encode(), stream.get("tail", "").encode()
    fill, count = stream.get("fill", "x").encode(), stream.get("count")
    chunked = bool(stream.get("chunked")) or count is None
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(head) + len(fill) * count + len(tail)))
    handler.end_headers()
    write = handler.wfile.write

    def piece(data: bytes) -> None:
        if data:
            write(b"%x\r\n%b\r\n" % (len(data), data) if chunked else data)

    per_block = max(1, (1 << 20) // max(1, len(fill)))
    block = fill * per_block
    piece(head)
    left = count
    while left is None or left > 0:
        take = per_block if left is None else min(per_block, left)
        piece(block if take == per_block else fill * take)
        if left is not None:
            left -= take
    piece(tail)
    if chunked:
        write(b"0\r\n\r\n")


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.records: list[dict] = []
        self.scripts: dict[str, list[dict]] = {}
        self.connections = 0
        self.resets: set[int] = set()

    def next_connection(self) -> int:
        with self.lock:
            self.connections += 1
            return self.connections

    def reply_for(self, path: str) -> dict:
        with self.lock:
            routes = sorted((r for r in self.scripts if path.startswith(r) and self.scripts[r]),
                            key=len, reverse=True)
            if routes:
                queue = self.scripts[routes[0]]
                return queue[0] if queue[0].get("repeat") else queue.pop(0)
        for route in sorted(DEFAULT_ROUTES, key=len, reverse=True):
            if path.startswith(route):
                return DEFAULT_ROUTES[route]
        return {"status": 404, "body": {"error": "not found"}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeBackend/1"
    # A reply leaves in one write, without waiting on the client's delayed ACK.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def setup(self):
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()
        self.connection_number = self.server.state.next_connection()

    def log_message(self, *args):  # quiet
        pass

    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, payload: bytes, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)

    def _control(self, body: bytes):
        state = self.server.state
        path = self.path[len(CONTROL_PREFIX):]
        if path == "script" and self.command == "POST":
            order = json.loads(body)
            with state.lock:
                state.scripts.setdefault(order["route"], []).extend(order["replies"])
            return self._send(200, b"{}")
        if path == "reset" and self.command == "POST":
            with state.lock:
                state.records.clear()
                state.scripts.clear()
            return self._send(200, b"{}")
        if path == "requests" and self.command == "GET":
            with state.lock:
                records = [dict(r) for r in state.records]
            for r in records:
                raw = r.pop("body")
                r["body_base64"] = base64.b64encode(raw).decode()
                r["body_text"] = r["body_text"].decode("utf-8", "replace")
            return self._send(200, json.dumps(records).encode())
        return self._send(404, b"{}")

    def _handle(self):
        body = self._read_body()
        if self.path.startswith(CONTROL_PREFIX):
            return self._control(body)
        text = body
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                text = gzip.decompress(body)
            except (OSError, EOFError):
                text = b""
        state = self.server.state
        with state.lock:
            state.records.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
                "body_text": text,
                "connection": self.connection_number,
                "tls": self.server.tls_context is not None,
            })
        reply = state.reply_for(self.path.split("?", 1)[0])
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("drop"):
            self.close_connection = True
            return
        if reply.get("reset"):
            # Linger 0: the close sends a reset, not an orderly end.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            with state.lock:
                state.resets.add(self.connection.fileno())
            self.close_connection = True
            return
        if "stream" in reply:
            self.close_connection = True
            return _send_stream(self, int(reply.get("status", 200)), reply["stream"])
        if "graph" in reply:
            reply = dict(reply, body=_graph_answer(reply, text))
        if "echo" in reply:
            reply = dict(reply, body=self._echo(reply["echo"], text))
        if "quote" in reply:
            reply = dict(reply, body=self._quote(reply["quote"], text))
        payload = _reply_bytes(reply.get("body", {}))
        if reply.get("truncate"):
            self.send_response(int(reply.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.close_connection = True
            return
        self._send(int(reply.get("status", 200)), payload, reply.get("headers", ()))

    def _echo(self, form: str, text: bytes):
        headers = [[k, v] for k, v in self.headers.items()]
        if form == "text":
            lines = [f"{self.command} {self.path} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers]
            return "\r\n".join(lines).encode() + b"\r\n\r\n" + text
        try:
            given = json.loads(text)
        except ValueError:
            given = text.decode("utf-8", "replace")
        return {"request": {"method": self.command, "url": f"http://{self.headers.get('Host')}{self.path}",
                            "headers": headers},
                "detail": [{"type": "value_error", "loc": ["body"], "msg": "rejected", "input": given}]}

    def _quote(self, template: str, text: bytes) -> str:
        body = text.decode("utf-8", "replace")
        key = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
        return template.format(key=key, body=body, body_json=json.dumps(body, ensure_ascii=False),
                               body_ascii=json.dumps(body), body_percent=urllib.parse.quote(body, safe=""),
                               body_tail=body[len(body) // 2:], target=self.path)

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of clients may connect at once (stalled-reply tests).
    request_queue_size = 1024

    def __init__(self, state: _State, tls_context):
        self.state = state
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), _Handler)

    def handle_error(self, request, client_address):  # a client that gave up
        pass

    def shutdown_request(self, request):
        with self.state.lock:
            reset = request.fileno() in self.state.resets
            self.state.resets.discard(request.fileno())
        if reset:
            request.close()  # no orderly shutdown first: the peer sees the reset
        else:
            super().shutdown_request(request)


class FakeBackend:
    """The HTTP server and its HTTPS twin, sharing scripts and records."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="fake-backend-")
        self.cert_file, key_file = make_certificate(self._dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_file, key_file)
        self._state = _State()
        self._servers = [_Server(self._state, None), _Server(self._state, context)]
        self._threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in self._servers]
        for t in self._threads:
            t.start()
        self.http_port = self._servers[0].server_address[1]
        self.https_port = self._servers[1].server_address[1]
        self.url = f"http://127.0.0.1:{self.http_port}"
        self.tls_url = f"https://localhost:{self.https_port}"

    def script(self, route: str, replies: list[dict]) -> None:
        with self._state.lock:
            self._state.scripts.setdefault(route, []).extend(replies)

    def reset(self) -> None:
        with self._state.lock:
            self._state.records.clear()
            self._state.scripts.clear()

    def requests(self) -> list[dict]:
        with self._state.lock:
            return [dict(r) for r in self._state.records]

    def close(self) -> None:
        for s in self._servers:
            s.shutdown()
            s.server_close()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class StallingPeer:
    """A bare peer on 127.0.0.1 for thousands of connections at once, one
    selector thread: "stall" accepts and reads every connection and never
    answers; "reset" resets each connection once a request's head arrived.
    Once a request's head arrived, the others write the start of a reply and
    no more: "status-line" its status line alone, then stalls; "continue"
    an interim 100 Continue, then closes; "stalled-body" a whole head
    declaring 100 bytes of body and 5 of them, then stalls. Counts the
    connections it accepted and those still open."""

    PARTIAL = {"status-line": b"HTTP/1.1 200 OK\r\n",
               "continue": b"HTTP/1.1 100 Continue\r\n\r\n",
               "stalled-body": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                               b"{\"a\":"}

    def __init__(self, mode: str = "stall"):
        assert mode in ("stall", "reset") or mode in self.PARTIAL
        self.mode = mode
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(65535)
        self._listener.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._lock = threading.Lock()
        self.accepted = 0
        self._open = 0
        self._stop = False
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def open_connections(self) -> int:
        with self._lock:
            return self._open

    def _drop(self, conn, reset: bool) -> None:
        self._selector.unregister(conn)
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        with self._lock:
            self._open -= 1

    def _run(self) -> None:
        while not self._stop:
            for key, _ in self._selector.select(0.05):
                if key.fileobj is self._listener:
                    while True:
                        try:
                            conn, _ = self._listener.accept()
                        except (BlockingIOError, OSError):
                            break
                        conn.setblocking(False)
                        self._selector.register(conn, selectors.EVENT_READ, bytearray())
                        with self._lock:
                            self.accepted += 1
                            self._open += 1
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._drop(key.fileobj, False)
                elif self.mode != "stall" and key.data is not None:
                    key.data.extend(data)
                    if b"\r\n\r\n" not in key.data:
                        continue
                    if self.mode == "reset":
                        self._drop(key.fileobj, True)
                        continue
                    # Written once; what follows on the connection is read and dropped.
                    self._selector.modify(key.fileobj, selectors.EVENT_READ, None)
                    try:
                        key.fileobj.sendall(self.PARTIAL[self.mode])
                    except OSError:
                        pass
                    if self.mode == "continue":
                        self._drop(key.fileobj, False)

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        for key in list(self._selector.get_map().values()):
            key.fileobj.close()
        self._selector.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main() -> int:
    backend = FakeBackend()
    print(json.dumps({"http_port": backend.http_port, "https_port": backend.https_port,
                      "cert_file": backend.cert_file, "refused_port": refused_port()}), flush=True)
    try:
        sys.stdin.read()  # serve until the test closes our input
    finally:
        backend.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
