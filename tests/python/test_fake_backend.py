"""The scripted back end that tests of the back-end client talk to, used
in-process: defaults, scripts, records, gzip, TLS, dropped and refused
connections."""

import gzip
import http.client
import json
import socket
import ssl
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_backend import refused_port  # noqa: E402




def test_serves_defaults_and_scripts_and_records_requests(backend):
    backend.reset()
    backend.script("/v1/config", [{"status": 500, "body": "boom"}])
    conn = http.client.HTTPConnection("127.0.0.1", backend.http_port, timeout=5)
    conn.request("GET", "/v1/config")
    first = conn.getresponse()
    assert (first.status, first.read()) == (500, b"boom")
    conn.request("GET", "/v1/config")  # the script is used up: the default answers
    second = conn.getresponse()
    assert (second.status, json.loads(second.read())) == (200, {})
    body = json.dumps({"qlist": [1]}).encode()
    conn.request("POST", "/v1/graph/query", gzip.compress(body), {"Content-Encoding": "gzip"})
    assert json.loads(conn.getresponse().read()) == {"edges": {}, "nmer_map": {}}
    records = backend.requests()
    assert [r["target"] for r in records] == ["/v1/config", "/v1/config", "/v1/graph/query"]
    assert len({r["connection"] for r in records}) == 1  # keep-alive
    assert records[2]["body_text"] == body
    assert ["Content-Encoding", "gzip"] in records[2]["headers"]


def test_https_twin_is_trusted_only_with_its_certificate(backend):
    backend.reset()
    trusted = ssl.create_default_context(cafile=backend.cert_file)
    for host in ("localhost", "127.0.0.1"):
        conn = http.client.HTTPSConnection(host, backend.https_port, context=trusted, timeout=5)
        conn.request("PUT", "/v1/storage/a/b", b"x")
        assert conn.getresponse().status == 200
    assert all(r["tls"] for r in backend.requests())
    conn = http.client.HTTPSConnection("localhost", backend.https_port, context=ssl.create_default_context(),
                                       timeout=5)
    with pytest.raises(ssl.SSLError):
        conn.request("GET", "/v1/config")


def test_drops_truncates_and_refuses(backend):
    backend.script("/v1/queue", [{"drop": True}, {"truncate": True, "body": "0123456789"}])
    conn = http.client.HTTPConnection("127.0.0.1", backend.http_port, timeout=5)
    conn.request("POST", "/v1/queue/S3eventQueue", b"{}")
    with pytest.raises(http.client.RemoteDisconnected):
        conn.getresponse()
    conn = http.client.HTTPConnection("127.0.0.1", backend.http_port, timeout=5)
    conn.request("POST", "/v1/queue/S3eventQueue", b"{}")
    with pytest.raises(http.client.IncompleteRead):
        conn.getresponse().read()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", refused_port()), timeout=5)
