"""The posting functions through the module against the scripted back end.
Each scenario configures the client, so it runs in a fresh interpreter with a
scrubbed environment (HOSTNAME set, the connect guard kept when the run has
one)."""

import hashlib
import json
import os
import re
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from conftest import INTERRUPTER, PEAK, RECORDER, run_ok, scrubbed_env


KEY = "key-0123456789abcdef"
# The default configuration's pieces of a body's storage path.
PREFIX = "gss\u22ca\u22c9vyr-mvp-master/ATAP/"
ACCEPTED = {"body": {"status": "success", "response": {"MessageId": "m-1"}}}
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")

# Results are made before configure, so their runs ask the back end nothing.
PRELUDE = RECORDER + INTERRUPTER + PEAK + """
import asyncio, io, json, os, sys, threading, dodidod_wrap as d
watch("dodidod")
req = d.stream_process(b'{"q": "request body text"}')
rsp = d.stream_process(b'{"a": "response body text"}')
def configure(url):
    assert d.configure(api_key=%r, tazel_host=url, max_retries=0) is True
def outcome(call):
    try:
        return ["ok", call()]
    except BaseException as error:
        return [type(error).__name__, str(error)]
def show(result):
    print(json.dumps({"result": result, "records": records}))
""" % KEY




def scenario_env(tmp_path):
    extra = {"HOME": str(tmp_path), "HOSTNAME": "test-host"}
    for name in ("LD_PRELOAD", "DODIDOD_CONNECT_LOG"):
        if name in os.environ:
            extra[name] = os.environ[name]
    return scrubbed_env(**extra)


def run_scenario(backend, tmp_path, body: str) -> dict:
    out = run_ok(PRELUDE + f"URL = {backend.url!r}\n" + body, env=scenario_env(tmp_path), cwd=tmp_path)
    return json.loads(out.strip().splitlines()[-1])


def posted(backend) -> list[dict]:
    """The requests after configure, bodies decoded."""
    out = []
    for record in backend.requests():
        if record["target"] == "/v1/config" or record["target"].startswith("/__control"):
            continue
        body = record["body_text"]
        headers = {k.lower(): v for k, v in record["headers"]}
        out.append({"method": record["method"], "target": record["target"], "headers": headers,
                    "body": body})
    return out


def sha_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def storage_target(digest_hex: str) -> str:
    from urllib.parse import quote
    return "/v1/storage/" + quote(PREFIX, safe="/") + digest_hex + ".pbdy"


@pytest.fixture
def fresh(backend, tmp_path):
    backend.reset()
    return tmp_path


def test_post_event_uploads_both_bodies_then_posts_the_document_and_logs_no_secret(fresh, backend):
    backend.script("/v1/queue", [ACCEPTED])
    out = run_scenario(backend, fresh, """
configure(URL)
meta = {"method": "POST", "status_code": 201, "latency_ms": 12,
        "request_headers": {"Authorization": "Bearer tok-SECRET-1", "Cookie": "sid=COOKIE-SECRET-2"}}
show(outcome(lambda: d.post_event("API-9", "/v1/items", req, rsp, b"raw-request", b"", api_host="svc:8443",
                                  from_host="client", request_content_type="application/json", metadata=meta)))
""")
    assert out["result"] == ["ok", True]
    requests = posted(backend)
    assert [(r["method"], r["target"]) for r in requests] == [
        ("PUT", storage_target(sha_hex(b'{"q": "request body text"}'))),
        ("PUT", storage_target(sha_hex(b'{"a": "response body text"}'))),
        ("POST", "/v1/queue/APIshdwQueue"),
    ]
    assert requests[0]["headers"]["content-type"] == "application/json"
    assert requests[0]["body"] == b"raw-request"
    assert requests[1]["headers"]["content-type"] == "application/octet-stream"
    assert requests[1]["body"] == b""
    document = json.loads(requests[2]["body"])
    assert document["R.ID"] == "API-9"
    assert document["R.TIME"] == document["event.time"] and TIME.match(document["R.TIME"])
    assert abs(datetime.fromisoformat(document["R.TIME"]) - datetime.now(timezone.utc)) < timedelta(minutes=5)
    assert document["C.REQ"]["sha256"] == sha_hex(b'{"q": "request body text"}')
    assert document["C.REQ"]["body"] == PREFIX + sha_hex(b'{"q": "request body text"}') + ".pbdy"
    assert document["C.REQ"]["headers"] == {"Authorization": "Bearer tok-SECRET-1", "Cookie": "sid=COOKIE-SECRET-2",
                                            "content-length": str(len(b'{"q": "request body text"}')),
                                            "content-type": "application/json"}
    assert document["event.latency"] == 12.0 and document["C.RSP"]["code"] == 201
    # Documents go out compact, members in byte order.
    assert requests[2]["body"].decode() == json.dumps(document, separators=(",", ":"), sort_keys=True,
                                                      ensure_ascii=False)
    messages = [m for _, _, m in out["records"]]
    assert 'Message sent to API event queue: MessageId: "m-1"' in messages
    assert any(m.startswith(">>>> SQS EVENT POST full JSON: ") for m in messages)
    for secret in ("tok-SECRET-1", "COOKIE-SECRET-2", KEY):
        assert not [m for m in messages if secret in m], secret


@pytest.mark.parametrize("queue, text", [
    ([{"status": 500, "body": "down", "repeat": True}], "Error posting event: API error: "),
    ([{"body": {"status": "Success"}}], 'Error posting event: API event queue post failed: Object {"status": String("Success")}'),
    ([{"body": {"MessageId": "x"}}], 'Error posting event: API event queue post failed: Object {"MessageId": String("x")}'),
    ([{"body": ["success"]}], 'Error posting event: API event queue post failed: Array [String("success")]'),
])
def test_post_event_queue_failures(fresh, backend, queue, text):
    backend.script("/v1/queue", queue)
    out = run_scenario(backend, fresh, """
configure(URL)
show(outcome(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r")))
""")
    assert out["result"][0] == "RuntimeError" and out["result"][1].startswith(text), out["result"]


def test_an_upload_answered_500_stops_the_call(fresh, backend):
    backend.script("/v1/storage", [{"status": 500, "body": "nope"}])
    out = run_scenario(backend, fresh, """
configure(URL)
show(outcome(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r")))
""")
    assert out["result"][1].startswith("Error posting event: Failed to upload request body to storage: ")
    assert [r["method"] for r in posted(backend)] == ["PUT"]


def test_accepted_reply_without_response_logs_unknown(fresh, backend):
    backend.script("/v1/queue", [{"body": {"status": "success"}}, {"body": {"status": "success"}}])
    out = run_scenario(backend, fresh, """
configure(URL)
show([outcome(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r")),
      outcome(lambda: d.post_redaction_event("API-9", "/p", "request", bytes(32), b"x", 1, obo=("u", "a")))])
""")
    assert out["result"] == [["ok", True], ["ok", True]]
    info = [m for _, level, m in out["records"] if level == "INFO" and "MessageId" in m]
    assert info == ["Message sent to API event queue: MessageId: Unknown"]
    record = json.loads(posted(backend)[-1]["body"])
    when = record.pop("event.time")
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$", when)
    assert abs(datetime.fromisoformat(when) - datetime.now(timezone.utc)) < timedelta(minutes=5)
    assert record == {
        "R.ID": "API-9-P", "api.host.name": "test-host", "api.host.type": "", "api.id": "API-9", "api.name": "REDACT",
        "api.path": "/p", "api.query": "", "api.scheme": "", "audit.edge_ids": [], "audit.otel_span_id": "",
        "audit.otel_trace_id": "", "audit.redacted_edge_ids": [], "audit.redaction_direction": "request",
        "audit.redaction_policy": "nmer_based", "audit.was_redacted": False, "data.base64": False,
        "data.body": PREFIX + "00" * 32 + ".pbdy", "data.bytes": 1, "data.mime_type": "application/octet-stream",
        "data.sha256": "00" * 32, "event.code": 200, "event.direction": ">", "event.headers": {"req": {}, "rsp": {}},
        "event.id": "API-9-P", "event.latency": 0.0, "event.method.name": "REDACT",
        "event.source.name": "tazel:process_api:etl", "event.source.version": "1.0", "event.time_max": when,
        "event.time_min": when, "obo.api.id": "a", "obo.user.name": "u", "user.from.host.ip": "test-host",
        "user.from.host.name": "test-host", "user.name": "", "user.session": "", "user.ua": "",
    }


def test_awaitables_in_a_loop_concurrently_and_blocking_calls_from_threads(fresh, backend):
    backend.script("/v1/queue", [dict(ACCEPTED, repeat=True)])
    out = run_scenario(backend, fresh, """
configure(URL)
async def main():
    first = d.apost_event("API-a", "/p", req, rsp, b"q", b"r")
    kind = type(first).__name__
    results = await asyncio.gather(first, *[d.apost_event(f"API-{i}", "/p", req, rsp, b"q", b"r") for i in range(49)])
    ws = await d.apost_ws_message("API-w", "/ws", ">", "t", req, b"m")
    others = await asyncio.gather(d.apost_normalized_event("API-ne", "/p", req, rsp, b"q", b"r"),
                                  d.apost_object("o.bin", "eve", data=b"x"),
                                  d.emit_api_discovery("h", "/a", "GET", "https", "s", "t"))
    return [kind, results.count(True), ws, others]
in_loop = asyncio.run(main())
no_loop = d.apost_normalized_ws_message("API-n", "/ws", "<", "t", rsp, b"m")
done = []
def worker(i):
    done.append(d.post_normalized_event(f"API-t{i}", "/p", req, rsp, b"q", b"r"))
threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
show([in_loop, no_loop, done.count(True)])
""")
    assert out["result"] == [["Future", 50, True, [True, True, '{"result":"created"}']], True, 8]
    requests = posted(backend)
    api_events = [json.loads(r["body"])["R.ID"] for r in requests if r["target"] == "/v1/queue/APIshdwQueue"]
    assert sorted(api_events) == sorted(["API-a", "API-w"] + [f"API-{i}" for i in range(49)])
    s3 = [json.loads(r["body"]) for r in requests if r["target"] == "/v1/queue/S3eventQueue"]
    normalized = [record["event.id"] for record in s3 if "object.name" not in record]
    assert sorted(normalized) == sorted(["API-n", "API-ne-P", "API-ne-G"] +
                                        [f"API-t{i}-{s}" for i in range(8) for s in "PG"])
    assert [record["object.name"] for record in s3 if "object.name" in record] == ["eve/o.bin"]
    # Without api_host the host is HOSTNAME.
    ws_document = next(json.loads(r["body"]) for r in requests
                       if r["target"] == "/v1/queue/APIshdwQueue" and b'"API-w"' in r["body"])
    assert ws_document["C.REQ"]["host"] == "test-host"


SMALL_LIMIT = 1 << 20
TOO_LONG = (f"HTTP request error: the reply body is longer than {SMALL_LIMIT} bytes, the most read for this "
            "request")


@pytest.mark.parametrize("route, stream, call, text", [
    ("/v1/queue", {"head": '{"status": "success", "x": "', "fill": "a", "count": 64 << 20, "tail": '"}'},
     'd.post_event("API-9", "/p", req, rsp, b"q", b"r")', "Error posting event: API error: " + TOO_LONG),
    ("/v1/queue", {"fill": "down ", "chunked": True}, 'd.post_event("API-9", "/p", req, rsp, b"q", b"r")',
     "Error posting event: API error: " + TOO_LONG),
    ("/v1/storage", {"head": "{}", "fill": " ", "count": 512 << 20}, 'd.post_object("a.bin", "eve", data=b"x")',
     "Error posting object: Failed to upload to storage: " + TOO_LONG),
], ids=["64 MiB queue string", "endless queue error", "512 MiB storage reply"])
def test_hostile_replies_end_with_a_short_error_in_bounded_memory(fresh, backend, route, stream, call, text):
    # The first call warms the process up; the second meets the reply.
    if route == "/v1/queue":
        backend.script(route, [ACCEPTED, {"stream": stream}])
    else:
        backend.script("/v1/queue", [dict(ACCEPTED, repeat=True)])
        backend.script(route, [{"body": {"status": "stored"}}, {"stream": stream}])
    out = run_scenario(backend, fresh, f"""
configure(URL)
assert {call}
show(peak_growth(lambda: {call}))
""")
    outcome, grown = out["result"]
    assert outcome == ["RuntimeError", text, len(text)]
    assert grown < 2 * SMALL_LIMIT, grown
    assert all(len(m) < 2000 for _, _, m in out["records"])


def test_a_refused_queue_reply_is_shown_as_a_preview(fresh, backend):
    backend.script("/v1/queue", [{"body": {"status": "busy", "detail": "b" * 900_000}}])
    out = run_scenario(backend, fresh, """
configure(URL)
show(outcome(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r")))
""")
    kind, text = out["result"]
    assert kind == "RuntimeError"
    assert text.startswith('Error posting event: API event queue post failed: Object {"detail": String("bbb')
    assert re.search(r"bbb\.\.\. \(truncated from 900\d{3} bytes\)$", text), text[-100:]
    assert len(text) < 1100
    assert all(len(m) < 2000 for _, _, m in out["records"])


def test_a_queue_post_reset_after_it_was_read_is_an_error_not_a_second_post(fresh, backend):
    backend.script("/v1/queue", [{"reset": True}])
    out = run_scenario(backend, fresh, """
configure(URL)
show(outcome(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r")))
""")
    assert out["result"] == ["RuntimeError", "Error posting event: API error: HTTP request error: the connection was "
                                             "closed after the request was sent; it is not sent again"]
    assert [(r["method"], r["target"]) for r in posted(backend)] == [
        ("PUT", storage_target(sha_hex(b'{"q": "request body text"}'))),
        ("PUT", storage_target(sha_hex(b'{"a": "response body text"}'))),
        ("POST", "/v1/queue/APIshdwQueue"),
    ]


def test_ctrl_c_during_an_upload_ends_the_call_and_posts_nothing_more(fresh, backend):
    backend.script("/v1/storage", [{"delay": 5}])
    out = run_scenario(backend, fresh, """
configure(URL)
result = interrupted(lambda: d.post_event("API-9", "/p", req, rsp, b"q", b"r"))
time.sleep(0.3)
show(result)
""")
    kind, seconds = out["result"]
    assert kind == "KeyboardInterrupt" and seconds < 1.0
    assert [r["method"] for r in posted(backend)] == ["PUT"]


def test_blocking_calls_release_the_interpreter_lock(tmp_path):
    # The back end runs on threads of the calling interpreter: the call can
    # only finish when the lock is released while its body runs.
    support = str(Path(__file__).resolve().parents[1] / "support")
    out = run_ok(PRELUDE + f"""
sys.path.insert(0, {support!r})
from fake_backend import FakeBackend
with FakeBackend() as server:
    server.script("/v1/queue", [{{"body": {{"status": "success"}}, "repeat": True}}])
    configure(server.url)
    show([d.post_event("API-1", "/p", req, rsp, b"q", b"r"),
          d.emit_api_discovery("h", "/a", "GET", "https", "s", "t")])
""", env=scenario_env(tmp_path), cwd=tmp_path, timeout=60)
    result = json.loads(out.strip().splitlines()[-1])["result"]
    assert result == [True, '{"result":"created"}']


def test_objects(fresh, backend, tmp_path):
    backend.script("/v1/queue", [{"body": {"status": "success"}, "repeat": True}])
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sparse = tmp_path / "sparse"
    with open(sparse, "wb") as handle:
        handle.truncate(1073741825)
    text_file = tmp_path / "t.txt"
    text_file.write_text("hello")
    out = run_scenario(backend, fresh, f"""
configure(URL)
show([
    outcome(lambda: d.post_object("docs/a.pdf", "/alice/", data=b"%PDF-1.4", from_host="")),
    outcome(lambda: d.post_object("b.bin", "bob", data=io.BytesIO(b"bytes-io"))),
    outcome(lambda: d.post_object("c.bin", "bob", data=open({str(text_file)!r}))),
    outcome(lambda: d.post_object("d.bin", "bob", copy_from={str(fifo)!r})),
    outcome(lambda: d.post_object("e.bin", "bob", copy_from={str(sparse)!r})),
    outcome(lambda: d.post_object("f.bin", "bob", copy_from={str(tmp_path / 'missing')!r})),
    outcome(lambda: d.post_object("g.bin", "..", data=b"x")),
    outcome(lambda: d.post_object("a b%41\u22ca\u22c9.txt", "carol", data=b"x")),
    outcome(lambda: d.post_object("h.txt", "dave", copy_from={str(text_file)!r})),
    outcome(lambda: d.post_object("i.bin", "frank", data=type("R", (), {{"read": lambda self: [104, 105]}})())),
])
""")
    r = out["result"]
    assert r[0] == ["ok", True] and r[1] == ["ok", True]
    assert r[2][0] == "TypeError"
    assert r[3] == ["RuntimeError", "Error posting object: IO error: not a regular file"]
    assert r[4] == ["RuntimeError", "Error posting object: IO error: file larger than 1073741824 bytes"]
    assert r[5] == ["RuntimeError", "Error posting object: Local file not found: No such file or directory (os error 2)"]
    assert r[6][1].startswith("Error posting object: Invalid object path: ")
    assert r[7] == ["ok", True] and r[8] == ["ok", True] and r[9] == ["ok", True]
    requests = posted(backend)
    uploads = [(r["target"], r["body"]) for r in requests if r["method"] == "PUT"]
    assert uploads == [("/v1/storage/alice/docs/a.pdf", b"%PDF-1.4"), ("/v1/storage/bob/b.bin", b"bytes-io"),
                       ("/v1/storage/carol/a%20b%2541%E2%8B%8A%E2%8B%89.txt", b"x"),
                       ("/v1/storage/dave/h.txt", b"hello"), ("/v1/storage/frank/i.bin", b"hi")]
    events = [json.loads(r["body"]) for r in requests if r["method"] == "POST"]
    assert [e["object.name"] for e in events] == ["alice/docs/a.pdf", "bob/b.bin", "carol/a b%41\u22ca\u22c9.txt",
                                                  "dave/h.txt", "frank/i.bin"]
    assert events[0]["sourceIPAddress"] == "" and events[0]["object.id"] == "/alice/docs/a.pdf"
    assert events[0]["object.mime_type"] == "application/pdf"


def test_api_discovery_urls_document_and_reply(fresh, backend):
    backend.script("/v1/opensearch", [{"body": {"result": "created", "_version": 1}, "repeat": True}])
    out = run_scenario(backend, fresh, """
configure(URL)
args = ("svc:8080", "/shop/users/%7Bid%7D", "GET", "https", "tap", "2025-01-01T00:00:00+00:00")
show([outcome(lambda: d.emit_api_discovery(*args)),
      outcome(lambda: d.emit_api_discovery(*args, index_name="a/b")),
      outcome(lambda: d.emit_api_discovery(*args, index_name="a?b")),
      outcome(lambda: d.emit_api_discovery(*args, index_name="..")),
      outcome(lambda: d.emit_api_discovery(*args, index_name="")),
      d.generate_api_id(d.build_api_name("svc:8080", "/shop/users/%7Bid%7D"))])
""")
    *results, api_id = out["result"]
    assert results[0] == ["ok", '{"_version":1,"result":"created"}']
    assert results[3] == ["RuntimeError", 'Error posting API discovery: Invalid index name: ".."']
    assert results[4] == ["RuntimeError", 'Error posting API discovery: Invalid index name: ""']
    requests = posted(backend)
    assert [r["target"] for r in requests] == [f"/v1/opensearch/vyr_api_map/_doc/{api_id}",
                                               f"/v1/opensearch/a%2Fb/_doc/{api_id}",
                                               f"/v1/opensearch/a%3Fb/_doc/{api_id}"]
    document = json.loads(requests[0]["body"])
    user_agent = document.pop("RecordModifiedBy")
    assert user_agent.startswith("VYR.dodidod/0.1.0 (") and user_agent.endswith("; test-host)")
    assert document == {
        "R.ID": api_id, "R.TIME": "2025-01-01T00:00:00+00:00", "api.host.name": "svc:8080", "api.id": api_id,
        "api.name": "svc:8080/shop/users", "api.path.0": "shop", "api.path.1": "users", "api.scheme": "https",
        "api.time.last_called": "2025-01-01T00:00:00+00:00", "event.method.name": ["GET"],
        "event.source.name": ["tap"],
    }
