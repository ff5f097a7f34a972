"""No denied content and no credential in any text the module shows: every
log record at every level and every exception text is captured (see
text_capture.py) while the module is configured with a password in its host
URL, posts events with cookies and a token in the query, meets a back end
that refuses, and redacts through OBO with the graph denying every nmer."""

import json
import os
from pathlib import Path

import dodidod_wrap
import pytest

from conftest import scrubbed_env
from fake_backend import refused_port
from test_obo_pipeline import KEY, deny_every
from text_capture import Capture, run_captured

PASSWORD = "PASS-w0rd-7Q"
ACCEPTED = {"body": {"status": "success", "response": {"MessageId": "m-1"}}}
COOKIE_SECRETS = ["COOKIE-sid-4711", "COOKIE-theme-0815", "COOKIE-hdr-99"]
QUERY_SECRET = "QUERYTOKEN-5150"


def with_password(url: str) -> str:
    return url.replace("http://", f"http://admin:{PASSWORD}@", 1)


def capture_env(tmp_path: Path, **extra: str) -> dict:
    settings = {"HOME": str(tmp_path), "HOSTNAME": "test-host", "VYR_LOCAL_DATA_DIR": str(tmp_path / "data")}
    for name in ("LD_PRELOAD", "DODIDOD_CONNECT_LOG"):
        if name in os.environ:
            settings[name] = os.environ[name]
    settings.update(extra)
    return scrubbed_env(**settings)


# Results are made before configure, so their runs ask the back end nothing.
POSTING = f"""
import json, dodidod_wrap as d
req = d.stream_process(b'{{"q": "request body text"}}')
rsp = d.stream_process(b'{{"a": "response body text"}}')
KEY = {KEY!r}
def post(metadata=None):
    return attempt(lambda: d.post_event("API-1", "/v1/items", req, rsp, b"raw-request", b"raw-response",
                                        api_host="svc", from_host="client", metadata=metadata))
"""


@pytest.fixture
def fresh(backend, tmp_path):
    backend.reset()
    return tmp_path


def scenario_host_password(backend, tmp_path) -> Capture:
    """A password in tazel_host, with the back end answering, then refusing
    (500 replies), then unreachable; and one in VYR_TAZEL_HOST."""
    backend.reset()
    backend.script("/v1/queue", [ACCEPTED, {"status": 500, "body": "queue down"}])
    backend.script("/v1/storage", [{}, {}, {}, {}, {"status": 503, "body": "storage down"}])
    dead = f"http://127.0.0.1:{refused_port()}"
    first = run_captured(POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={with_password(backend.url)!r}, max_retries=0))
outcomes = [post(), post(), post()]
outcomes.append(attempt(lambda: d.emit_api_discovery("svc", "/v1/items", "GET", "http", "src", "2024-01-01T00:00:00Z")))
done({{"configured": configured, "outcomes": outcomes}})
""", env=capture_env(tmp_path), cwd=tmp_path)
    unreachable = run_captured(POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={with_password(dead)!r}, max_retries=0))
outcomes = [post(),
            attempt(lambda: d.emit_api_discovery("svc", "/v1/items", "GET", "http", "src", "2024-01-01T00:00:00Z"))]
done({{"configured": configured, "outcomes": outcomes}})
""", env=capture_env(tmp_path), cwd=tmp_path)
    from_env = run_captured(POSTING + """
configured = attempt(lambda: d.configure(max_retries=0))
done({"configured": configured, "outcomes": [post()]})
""", env=capture_env(tmp_path, VYR_API_KEY=KEY, VYR_TAZEL_HOST=with_password(dead)), cwd=tmp_path)
    return Capture.merged([first, unreachable, from_env])


def test_a_password_in_the_host_url_shows_as_stars_in_every_text(backend, tmp_path):
    capture = scenario_host_password(backend, tmp_path)
    capture.assert_clean(passwords=[PASSWORD])
    first, unreachable, from_env = capture.result
    assert first["configured"] == ["ok", True]
    assert [o[0] for o in first["outcomes"]] == ["ok", "RuntimeError", "RuntimeError", "ok"], first
    assert unreachable["configured"] == ["ok", True]
    shown = "http://****@127.0.0.1:"
    assert any(m.startswith("Constructed URL: " + shown) for m in capture.messages())
    # The texts that named the URL name it with the user information masked.
    discovery = unreachable["outcomes"][1]
    assert discovery[0] == "RuntimeError" and "Check if " + shown in discovery[1], discovery
    assert any("Check if " + shown in text for _, text, _ in capture.exceptions)
    assert [o[0] for o in from_env["outcomes"]] == ["RuntimeError"]
    # The back end still receives the credentials (in the URL's place).
    assert backend.requests()


def scenario_cookies_and_query(backend, tmp_path) -> Capture:
    backend.reset()
    backend.script("/v1/queue", [dict(ACCEPTED, repeat=True)])
    metadata = {"method": "GET", "query": f"token={QUERY_SECRET}&page=2",
                "request_cookies": {"sid": COOKIE_SECRETS[0]},
                "response_cookies": f"theme={COOKIE_SECRETS[1]}",
                "request_headers": {"Cookie": f"sid={COOKIE_SECRETS[2]}", "Accept": "*/*"}}
    return run_captured(POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={backend.url!r}, max_retries=0))
meta = {metadata!r}
others = [attempt(lambda: d.post_normalized_event("API-1", "/v1/items?token={QUERY_SECRET}", req, rsp, b"q", b"r",
                                                  metadata=meta)),
          attempt(lambda: d.post_ws_message("API-1", "/ws", ">", "t", req, b"m", metadata=meta)),
          attempt(lambda: d.post_normalized_ws_message("API-1", "/ws", "<", "t", rsp, b"m", metadata=meta))]
done({{"configured": configured, "outcome": post(meta), "others": others}})
""", env=capture_env(tmp_path), cwd=tmp_path)


def test_cookie_and_query_values_are_masked_in_the_event_dump(backend, tmp_path):
    capture = scenario_cookies_and_query(backend, tmp_path)
    assert capture.result["outcome"] == ["ok", True]
    assert [o[0] for o in capture.result["others"]] == ["ok", "ok", "ok"], capture.result["others"]
    capture.assert_clean(passwords=COOKIE_SECRETS + [QUERY_SECRET])
    dumps = capture.messages(">>>> SQS EVENT POST full JSON: ", level="DEBUG")
    assert len(dumps) == 1
    document = json.loads(dumps[0].split(": ", 1)[1])
    assert document["C.REQ"]["cookies"] == {"sid": "****"}
    assert document["C.RSP"]["cookies"] == "****"
    assert document["C.REQ"]["query"] == document["R.QUERY"] == "token=****&page=****"
    assert document["C.REQ"]["headers"]["Cookie"] == "****"
    assert document["C.REQ"]["headers"]["Accept"] == "*/*"
    # The document itself carries what the caller gave.
    posted = [r for r in backend.requests() if r["target"] == "/v1/queue/APIshdwQueue"]
    sent = json.loads(posted[-1]["body_text"])  # post_event's, the last
    assert sent["C.REQ"]["cookies"] == {"sid": COOKIE_SECRETS[0]}
    assert sent["R.QUERY"] == f"token={QUERY_SECRET}&page=2"


def scenario_refused_queue(backend, tmp_path) -> Capture:
    backend.reset()
    backend.script("/v1/queue", [{"body": {"status": "error", "tokens_used": 5, "accepted": False,
                                           "detail": {"session_token": "REPLYTOKEN-31"}}}])
    return run_captured(POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={backend.url!r}, max_retries=0))
done({{"configured": configured, "outcome": post()}})
""", env=capture_env(tmp_path), cwd=tmp_path)


def test_a_refusal_text_masks_secret_texts_and_shows_numbers(backend, tmp_path):
    capture = scenario_refused_queue(backend, tmp_path)
    capture.assert_clean(passwords=["REPLYTOKEN-31"])
    kind, text = capture.result["outcome"]
    assert kind == "RuntimeError"
    assert text == ('Error posting event: API event queue post failed: Object {"accepted": Bool(false), '
                    '"detail": Object {"session_token": String("****")}, "status": String("error"), '
                    '"tokens_used": Number(5)}')


# ---- hosts and paths of observed traffic -----------------------------------

HOST_PASSWORD = "HOSTPASS-6502"
HOST_USER = "HOSTUSER-8086"
SIGNATURE = "SIGVALUE-2600"
# Hosts as callers pass them, without a scheme; and a path with a query.
OBSERVED_HOSTS = [f"admin:{HOST_PASSWORD}@h.example", f"{HOST_USER}@h.example:8443"]
API_PATH = f"/v1/items?sig={SIGNATURE}"
OBJECT_PATH = f"reports/x.csv?sig={SIGNATURE}"
FAILING = {"status": 500, "body": "down", "repeat": True}
# How the back end answers in each run: accepting, refusing the queues (and
# the search index), refusing storage (and the search index).
BACKEND_RUNS = {"accepting": {"/v1/queue": [dict(ACCEPTED, repeat=True)]},
                "queue failing": {"/v1/queue": [FAILING], "/v1/opensearch": [FAILING]},
                "storage failing": {"/v1/storage": [FAILING], "/v1/opensearch": [FAILING]}}

OBSERVED_CALLS = POSTING + f"""
import asyncio
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host=URL, max_retries=0))
def awaited(make):
    async def in_loop():
        return await make()
    return lambda: asyncio.run(in_loop())
calls = {{}}
for n, host in enumerate({OBSERVED_HOSTS!r}):
    ex = ("API-1", {API_PATH!r}, req, rsp, b"q", b"r")
    ws = ("API-1", {API_PATH!r}, ">", "2024-01-01T00:00:00Z", req, b"m")
    hosts = dict(api_host=host, from_host=host)
    obj = ({OBJECT_PATH!r}, "alice")
    obj_kw = dict(data=b"a,b\\n", from_host=host, bucket_host=host)
    table = {{
        "post_event": lambda: d.post_event(*ex, **hosts),
        "apost_event": awaited(lambda: d.apost_event(*ex, **hosts)),
        "post_normalized_event": lambda: d.post_normalized_event(*ex, **hosts),
        "apost_normalized_event": awaited(lambda: d.apost_normalized_event(*ex, **hosts)),
        "post_ws_message": lambda: d.post_ws_message(*ws, **hosts),
        "apost_ws_message": awaited(lambda: d.apost_ws_message(*ws, **hosts)),
        "post_normalized_ws_message": lambda: d.post_normalized_ws_message(*ws, **hosts),
        "apost_normalized_ws_message": awaited(lambda: d.apost_normalized_ws_message(*ws, **hosts)),
        "post_redaction_event": lambda: d.post_redaction_event("API-1", {API_PATH!r}, "request", bytes(32), b"x",
                                                               1, **hosts),
        "post_object": lambda: d.post_object(*obj, **obj_kw),
        "apost_object": awaited(lambda: d.apost_object(*obj, **obj_kw)),
        "emit_api_discovery": lambda: d.emit_api_discovery(host, {API_PATH!r}, "GET", "https", "src",
                                                           "2024-01-01T00:00:00Z"),
    }}
    for name, call in table.items():
        calls[f"{{name}} {{n}}"] = attempt(call)[0]
unsafe = attempt(lambda: d.post_object("../" + {OBJECT_PATH!r}, "alice", data=b"x"))
done({{"configured": configured, "calls": calls, "unsafe": unsafe}})
"""


def scenario_observed_hosts_and_paths(backend, tmp_path) -> tuple[Capture, dict]:
    """Every posting function that takes a host or an output path, at DEBUG,
    once per way the back end answers; returns the capture and, per run, the
    requests the back end received."""
    return run_per_backend(backend, tmp_path, BACKEND_RUNS, f"URL = {backend.url!r}\n" + OBSERVED_CALLS)


def run_per_backend(backend, tmp_path, runs: dict, script: str) -> tuple[Capture, dict]:
    """The script once per way the back end answers (route: replies); the
    merged capture and, per run, the requests the back end received."""
    captures, received = [], {}
    for run, scripts in runs.items():
        backend.reset()
        for route, replies in scripts.items():
            backend.script(route, replies)
        captures.append(run_captured(script, env=capture_env(tmp_path), cwd=tmp_path))
        received[run] = backend.requests()
    return Capture.merged(captures), received


def assert_outcomes(capture: Capture, runs: dict, unsafe_shown: str):
    """Per run of run_per_backend: configure succeeded, every call succeeded
    where the back end accepts and raised RuntimeError elsewhere, and the
    unsafe object path was refused, shown as `unsafe_shown`."""
    for run, result in zip(runs, capture.result):
        assert result["configured"] == ["ok", True], run
        expected = "ok" if run == "accepting" else "RuntimeError"
        assert set(result["calls"].values()) == {expected}, (run, result["calls"])
        assert result["unsafe"] == ["RuntimeError", f"Error posting object: Invalid object path: {unsafe_shown}"], (
            run, result["unsafe"])


def test_user_information_and_query_values_of_observed_hosts_and_paths_are_masked_in_texts(backend, tmp_path):
    capture, received = scenario_observed_hosts_and_paths(backend, tmp_path)
    assert_outcomes(capture, BACKEND_RUNS, '"/alice/../reports/x.csv?sig=****"')
    capture.assert_clean(passwords=[HOST_PASSWORD, HOST_USER, SIGNATURE])
    assert capture.messages(level="ERROR") and capture.exceptions

    # The texts still name what they named, with the secrets as stars.
    dumps = [json.loads(m.split(": ", 1)[1]) for m in capture.messages(">>>> SQS EVENT POST full JSON: ")]
    assert {(d["api.host.name"], d["R.API"], d["C.REQ"]["host"]) for d in dumps} == {
        ("****@h.example", "****@h.example/v1/items?sig=****", "****@h.example"),
        ("****@h.example:8443", "****@h.example:8443/v1/items?sig=****", "****@h.example:8443")}
    objects = [json.loads(m.split(": ", 1)[1]) for m in capture.messages(">>>> SQS OBJECT POST full JSON: ")]
    assert objects and {(o["api.path"], o["object.id"], o["object.name"]) for o in objects} == {
        ("/alice/reports/x.csv?sig=****", "/alice/reports/x.csv?sig=****", "alice/reports/x.csv?sig=****")}
    assert "SQS message sent for alice/reports/x.csv?sig=****" in capture.messages(level="INFO")
    assert any(m.endswith(" name=****@h.example:8443/v1/items?sig=**** index=vyr_api_map")
               for m in capture.messages("Posting API discovery: "))

    # The back end receives the values as the documents are built.
    sent = [json.loads(r["body_text"]) for run in received.values() for r in run
            if r["target"].startswith("/v1/queue/")]
    assert {s["api.host.name"] for s in sent} == set(OBSERVED_HOSTS)
    assert {s["api.path"] for s in sent} >= {API_PATH, "/alice/" + OBJECT_PATH}
    stored = {r["target"] for run in received.values() for r in run if r["target"].startswith("/v1/storage/")}
    assert f"/v1/storage/alice/reports/x.csv%3Fsig={SIGNATURE}" in stored


# ---- OBO: the graph denies every nmer ---------------------------------------

def obo_env(database: dict, tmp_path: Path, **extra: str) -> dict:
    return capture_env(tmp_path, ENABLE_OBO="true", VYR_POSTGRES_HOST=database["host"],
                       VYR_POSTGRES_PORT=str(database["port"]), VYR_POSTGRES_USER=database["login_user"],
                       VYR_POSTGRES_PASSWORD=database["login_password"], VYR_POSTGRES_DATABASE=database["database"],
                       CQF_ENABLE_MORVA="false", **extra)


def words(size: int, seed: int) -> str:
    import random
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    return " ".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(size // 6))[:size]


LITERAL = b"true-secret-literal"
OBO_BODIES = {
    "text/plain": words(6000, 11).encode(),
    "application/json": json.dumps({"note": words(2500, 12), "card": "Card 4111-1111-1111-1111 " + words(200, 13),
                                    "n": 123456789012345678901234567890, "flag": True}).encode(),
    # An invalid literal among the values.
    "application/json; broken": b'{"a": "' + words(400, 14).encode() + b'", "b": ' + LITERAL + b'}',
}


def clear_chunks() -> dict:
    """The chunks of OBO-off runs of the bodies (this process has no
    configure, so its runs never redact)."""
    out = {}
    for mime, body in OBO_BODIES.items():
        out.update(dict(dodidod_wrap.stream_process(body, mime_type=mime.split(";")[0]).fingerprints))
    return out


def scenario_obo_denying(backend, database, tmp_path, strategy: str) -> tuple[Capture, dict]:
    chunks = clear_chunks()
    deny_every(backend, chunks)
    bodies = {mime: body.hex() for mime, body in OBO_BODIES.items()}
    capture = run_captured(f"""
import json, dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={with_password(backend.url)!r}, max_retries=0))
out = {{}}
for mime, body in {bodies!r}.items():
    body = bytes.fromhex(body)
    r = attempt(lambda: d.stream_process(iter([body[i:i + 100] for i in range(0, len(body), 100)]),
                                         mime_type=mime.split(";")[0], api_user="alice", api_id="api-1",
                                         obo_user="alice", obo_api="api-1"))
    out[mime] = [r[0], r[1].redacted_content.hex() if r[0] == "ok" else r[1]]
chunk = {OBO_BODIES["text/plain"][:300]!r}
nmers = {{n: c for n, c in d.stream_process(chunk).fingerprints.items()}}
out["request_obo"] = attempt(lambda: d.request_obo(chunk, nmers, api_user="alice", api_id="api-1"))
out["response_obo"] = attempt(lambda: d.response_obo(chunk, nmers, api_user="alice", api_id="api-1"))
for key in ("request_obo", "response_obo"):
    if out[key][0] == "ok":
        out[key][1] = len(out[key][1].get("obo.redact.nmers", []))
done({{"configured": configured, "out": out}})
""", env=obo_env(database, tmp_path, VYR_REDACTION_STRATEGY=strategy), cwd=tmp_path)
    return capture, chunks


@pytest.mark.parametrize("strategy", ["by_nmers", "by_values", "by_keys[(note)]"])
def test_obo_denying_every_nmer_quotes_no_denied_content(backend, database, tmp_path, in_tmp_cwd, strategy):
    capture, chunks = scenario_obo_denying(backend, database, tmp_path, strategy)
    assert capture.result["configured"] == ["ok", True]
    out = capture.result["out"]
    for mime in OBO_BODIES:
        assert out[mime][0] == "ok", out[mime]
    assert out["request_obo"][0] == "ok" and out["request_obo"][1] > 0
    assert out["response_obo"][0] == "ok"
    capture.assert_clean(passwords=[PASSWORD, database["login_password"]], denied=list(chunks.values()))
    # The scanner's warning about the invalid literal shows only its length.
    assert f"Invalid literal encountered: [{len(LITERAL)} bytes]" in capture.messages(level="WARNING")


# ---- JSON strings holding JSON, and a body the path rewrite cannot read ----

def nested_body(levels: int, seed: int) -> bytes:
    """{"payload": "<JSON text>"} whose innermost value sits `levels` JSON
    strings deep, beside plain values at every level."""
    inner = {"deep": words(150, seed), "plain": words(60, seed + 1)}
    for level in range(levels - 1):
        inner = {"more": json.dumps(inner), "side": words(40, seed + 2 + level)}
    return json.dumps({"payload": json.dumps({"more": inner}), "top": words(80, seed + 9)}).encode()


NESTED_BODIES = {f"nested {levels}": nested_body(levels, 20 + levels) for levels in (1, 2, 3)}
# A raw line feed inside a long value: the scanner takes the value, the
# rewrite's reader refuses the document, and its warning names why.
NESTED_BODIES["unreadable"] = (b'{"note": "' + words(2290, 31).encode() + b'\n' + words(40, 32).encode()
                               + b'", "n": 1}')


@pytest.mark.parametrize("strategy", ["by_nmers", "by_values", "by_keys[(payload)]"])
def test_nested_json_and_unreadable_bodies_quote_no_denied_content(backend, database, tmp_path, in_tmp_cwd,
                                                                   strategy):
    chunks = {}
    for body in NESTED_BODIES.values():
        chunks.update(dict(dodidod_wrap.stream_process(body, mime_type="application/json").fingerprints))
    deny_every(backend, chunks)
    bodies = {name: body.hex() for name, body in NESTED_BODIES.items()}
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={with_password(backend.url)!r}, max_retries=0))
out = {{}}
for name, body in {bodies!r}.items():
    r = attempt(lambda: d.stream_process(bytes.fromhex(body), mime_type="application/json", api_user="alice",
                                         api_id="api-1", obo_user="alice", obo_api="api-1"))
    out[name] = [r[0], r[1].redacted_content.hex() if r[0] == "ok" else r[1]]
done({{"configured": configured, "out": out}})
""", env=obo_env(database, tmp_path, VYR_REDACTION_STRATEGY=strategy), cwd=tmp_path)
    assert capture.result["configured"] == ["ok", True]
    for name, (kind, content) in capture.result["out"].items():
        assert kind == "ok", (name, content)
    capture.assert_clean(passwords=[PASSWORD, database["login_password"]], denied=list(chunks.values()))
    # The warning of the refused document names the value by kind and size.
    refused = [m for m in capture.messages("Path-based redaction failed: ", level="WARNING")]
    size = len(NESTED_BODIES["unreadable"]) - len(b'{"note": "') - len(b'", "n": 1}')
    assert any(f"String [{size} bytes]" in m for m in refused), refused


# ---- OBO failing closed, with credentials in the host URL -------------------

def test_a_graph_that_cannot_decide_names_its_cause_without_the_password(backend, database, tmp_path, in_tmp_cwd):
    """The database stops after configure and the graph's host refuses
    connections: every nmer stays redacted, and the warnings that name the
    cause name the host with its user information masked."""
    from test_obo_fail_closed import ensure_running

    body = OBO_BODIES["text/plain"]
    chunks = dict(dodidod_wrap.stream_process(body).fingerprints)
    dead = with_password(f"http://127.0.0.1:{refused_port()}")
    try:
        capture = run_captured(f"""
import sys
sys.path.insert(0, {str(Path(__file__).resolve().parents[1] / "support")!r})
import pg_harness, dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={dead!r}, max_retries=0, timeout_secs=1))
pg_harness.stop_server({database!r})
body = {body!r}
r = attempt(lambda: d.stream_process(body, api_user="alice", api_id="api-1", obo_user="alice", obo_api="api-1"))
chunk = body[:300]
nmers = dict(d.stream_process(chunk).fingerprints)
decided = attempt(lambda: d.request_obo(chunk, nmers, api_user="alice", api_id="api-1"))
done({{"configured": configured, "run": [r[0], r[1].redacted_content.hex() if r[0] == "ok" else r[1]],
       "decided": [decided[0], sorted(decided[1]["obo.redact.nmers"]) if decided[0] == "ok" else decided[1]],
       "nmers": sorted(nmers)}})
""", env=obo_env(database, tmp_path, DODIDOD_OBO_MAX_WAIT_MS="500"), cwd=tmp_path)
    finally:
        ensure_running(database)
    result = capture.result
    assert result["configured"] == ["ok", True]
    assert result["run"][0] == "ok" and result["decided"] == ["ok", result["nmers"]], result
    content = bytes.fromhex(result["run"][1])
    assert not any(chunk in content for chunk in chunks.values())
    capture.assert_clean(passwords=[PASSWORD, database["login_password"]], denied=list(chunks.values()))
    undecided = capture.messages(level="WARNING")
    assert any("could not decide" in m and "http://****@127.0.0.1:" in m for m in undecided), undecided


# ---- forms a caller may hand a secret over in ------------------------------

# Passwords with a raw delimiter, as a caller types them; both halves are
# secrets of their own.
RAW_HOSTS = {"#": "bob:HASHL-11#HASHR-12@h.example", "/": "bob:SLASHL-21/SLASHR-22@h.example",
             "?": "bob:QUESTL-31?QUESTR-32@h.example", " ": "bob:SPACEL-41 SPACER-42@h.example:8443"}
RAW_SECRETS = ["HASHL-11", "HASHR-12", "SLASHL-21", "SLASHR-22", "QUESTL-31", "QUESTR-32", "SPACEL-41", "SPACER-42"]
PAIR_SECRETS = {"auth": "PAIRAUTH-1010", "cookie": "PAIRCOOKIE-2020", "proxy": "PAIRPROXY-3030",
                "set": "PAIRSET-4040", "ws": "PAIRWS-5050"}
CONFIG_HOST = "bob:CFGL-61#CFGR-62@bad host"
FILE_SIGNATURE = "FILESIG-7070"
OBJECT_PASSWORD = "OBJPASS-8080"
SCHEME_RELATIVE = f"//objuser:{OBJECT_PASSWORD}@files.example/a.csv"
FORM_SECRETS = (RAW_SECRETS + list(PAIR_SECRETS.values()) + ["CFGL-61", "CFGR-62", FILE_SIGNATURE, OBJECT_PASSWORD])
# Headers as a list of name/value pairs, the form ASGI servers hand over.
PAIR_HEADERS = [["Authorization", f"Bearer {PAIR_SECRETS['auth']}"], ["Cookie", f"sid={PAIR_SECRETS['cookie']}"],
                ["Proxy-Authorization", f"Basic {PAIR_SECRETS['proxy']}"], ["Accept", "*/*"]]
FORMS_METADATA = {"method": "POST", "request_headers": PAIR_HEADERS,
                  "response_headers": [["Set-Cookie", f"s={PAIR_SECRETS['set']}"]]}
# Back ends: accepting, failing, and two whose error replies quote the
# request (its headers, its target and the document), as JSON and as text.
QUOTING_JSON = {"status": 422, "echo": "json", "repeat": True}
QUOTING_TEXT = {"status": 400, "echo": "text", "repeat": True}
FORMS_RUNS = {"accepting": {"/v1/queue": [dict(ACCEPTED, repeat=True)]},
              "failing": {"/v1/queue": [FAILING], "/v1/opensearch": [FAILING], "/v1/storage": [FAILING]},
              "queue quoting": {"/v1/queue": [QUOTING_JSON], "/v1/opensearch": [QUOTING_TEXT]},
              "storage quoting": {"/v1/storage": [QUOTING_TEXT], "/v1/opensearch": [QUOTING_JSON]}}

FORMS_CALLS = POSTING + f"""
import asyncio
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host=[{CONFIG_HOST!r}, URL], max_retries=0))
def awaited(make):
    async def in_loop():
        return await make()
    return lambda: asyncio.run(in_loop())
meta = {FORMS_METADATA!r}
# The WebSocket upgrade headers as an ASGI server gives them: bytes in tuples.
ws_meta = {{"upgrade_headers": [(b"authorization", b"Bearer {PAIR_SECRETS['ws']}"),
                                (b"cookie", b"sid={PAIR_SECRETS['cookie']}")]}}
calls = {{}}
for form, host in {RAW_HOSTS!r}.items():
    ex = ("API-1", "/v1/items", req, rsp, b"q", b"r")
    ws = ("API-1", "/ws", ">", "2024-01-01T00:00:00Z", req, b"m")
    hosts = dict(api_host=host, from_host=host)
    obj = ({SCHEME_RELATIVE!r}, "alice")
    obj_kw = dict(copy_from=FILE, from_host=host, bucket_host=host)
    table = {{
        "post_event": lambda: d.post_event(*ex, **hosts, metadata=meta),
        "apost_event": awaited(lambda: d.apost_event(*ex, **hosts, metadata=meta)),
        "post_normalized_event": lambda: d.post_normalized_event(*ex, **hosts, metadata=meta),
        "apost_normalized_event": awaited(lambda: d.apost_normalized_event(*ex, **hosts, metadata=meta)),
        "post_ws_message": lambda: d.post_ws_message(*ws, **hosts, metadata=ws_meta),
        "apost_ws_message": awaited(lambda: d.apost_ws_message(*ws, **hosts, metadata=ws_meta)),
        "post_normalized_ws_message": lambda: d.post_normalized_ws_message(*ws, **hosts, metadata=ws_meta),
        "apost_normalized_ws_message": awaited(lambda: d.apost_normalized_ws_message(*ws, **hosts,
                                                                                    metadata=ws_meta)),
        "post_redaction_event": lambda: d.post_redaction_event("API-1", "/v1/items", "request", bytes(32), b"x", 1,
                                                               **hosts, metadata=meta),
        "post_object": lambda: d.post_object(*obj, **obj_kw),
        "apost_object": awaited(lambda: d.apost_object(*obj, **obj_kw)),
        "emit_api_discovery": lambda: d.emit_api_discovery(host, "/v1/items", "GET", "https", "src",
                                                           "2024-01-01T00:00:00Z"),
    }}
    for name, call in table.items():
        calls[f"{{name}} {{form!r}}"] = attempt(call)[0]
unsafe = attempt(lambda: d.post_object("//objuser:{OBJECT_PASSWORD}@files.example/../a.csv", "alice", data=b"x"))
done({{"configured": configured, "calls": calls, "unsafe": unsafe}})
"""


def scenario_forms(backend, tmp_path) -> tuple[Capture, dict]:
    local = tmp_path / f"x.csv?X-Amz-Signature={FILE_SIGNATURE}"
    local.write_bytes(b"a,b\n1,2\n")
    return run_per_backend(backend, tmp_path, FORMS_RUNS,
                           f"URL = {backend.url!r}\nFILE = {str(local)!r}\n" + FORMS_CALLS)


def test_no_secret_shows_in_any_text_whatever_form_the_caller_gives_it(backend, tmp_path):
    capture, received = scenario_forms(backend, tmp_path)
    assert_outcomes(capture, FORMS_RUNS, '"/alice/****@files.example/../a.csv"')
    capture.assert_clean(passwords=FORM_SECRETS + [KEY])
    # The texts were there to be checked: every kind of line that showed a form.
    assert any(m.startswith("Skipping invalid host '****@bad host'") for m in capture.messages(level="WARNING"))
    assert any("hosts=[\"****@bad host\", " in m for m in capture.messages("Called with "))
    assert any(m.endswith("/x.csv?X-Amz-Signature=****' read successfully.") for m in capture.messages("Local file"))
    assert "SQS message sent for alice/****@files.example/a.csv" in capture.messages(level="INFO")
    quoted = [m for m in capture.messages(level="ERROR") if m.startswith("Server error for ")]
    # Quoted as JSON and as text, the request's own key included: what the
    # reply echoes of the request is cut from it.
    assert any('["Authorization", "****"]' in m and '"input": ****' in m for m in quoted), quoted
    assert any("\r\nAuthorization: ****\r\n" in m for m in quoted), quoted
    assert any("Server returned error 422: " in text for _, text, _ in capture.exceptions)
    assert any("Server returned error 400: " in text for _, text, _ in capture.exceptions)
    dumps = [json.loads(m.split(": ", 1)[1]) for m in capture.messages(">>>> SQS EVENT POST full JSON: ")]
    assert dumps and all(d["C.REQ"]["headers"][:3] == [["Authorization", "****"], ["Cookie", "****"],
                                                       ["Proxy-Authorization", "****"]] for d in dumps)
    assert {d["api.host.name"] for d in dumps} == {"****@h.example", "****@h.example:8443"}

    # The back end receives every value as the documents carry it.
    sent = [json.loads(r["body_text"]) for r in received["accepting"] if r["target"].startswith("/v1/queue/")]
    events = [s for s in sent if "C.REQ" in s]
    assert {s["api.host.name"] for s in events} == set(RAW_HOSTS.values())
    assert any(s["C.REQ"]["headers"] == PAIR_HEADERS for s in events), [s["C.REQ"]["headers"] for s in events]
    assert any(s["C.REQ"]["headers"] == [["authorization", f"Bearer {PAIR_SECRETS['ws']}"],
                                         ["cookie", f"sid={PAIR_SECRETS['cookie']}"]] for s in events)
    assert any(s.get("event.headers", {}).get("req") == PAIR_HEADERS for s in sent)
    objects = [s for s in sent if s.get("eventName") == "PutObject"]
    assert objects and {o["object.id"] for o in objects} == {"/alice/" + SCHEME_RELATIVE.lstrip("/")}
    assert {o["requestParameters"]["Host"] for o in objects} == set(RAW_HOSTS.values())
    uploads = [r for r in received["accepting"] if r["target"].startswith("/v1/storage/alice/")]
    assert uploads and all(r["body"] == b"a,b\n1,2\n" for r in uploads)


# ---- locators in any form, and every credential name ------------------------

def test_a_scheme_in_any_letter_case_is_that_scheme_and_its_user_information_stays_hidden(backend, tmp_path):
    """tazel_host with an upper- or mixed-case scheme reaches the back end
    (plain HTTP to this machine, and HTTPS to the TLS twin) and no text shows
    its password."""
    hosts = {"plain": backend.url.replace("http://", "HTTP://u:SCHEMEPW-1a@", 1),
             "tls": backend.tls_url.replace("https://", "Https://u:SCHEMEPW-1b@", 1)}
    captures, received = [], {}
    for name, host in hosts.items():
        backend.reset()
        captures.append(run_captured(POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={host!r}, max_retries=1))
done({{"configured": configured, "outcome": post()}})
""", env=capture_env(tmp_path, SSL_CERT_FILE=backend.cert_file), cwd=tmp_path))
        received[name] = backend.requests()
    capture = Capture.merged(captures)
    capture.assert_clean(passwords=["SCHEMEPW-1a", "SCHEMEPW-1b", KEY])
    for result in capture.result:
        assert result == {"configured": ["ok", True], "outcome": ["ok", True]}, result
    for name, requests in received.items():
        targets = [r["target"] for r in requests]
        assert "/v1/config" in targets and "/v1/queue/APIshdwQueue" in targets, (name, targets)
        assert all(r["tls"] == (name == "tls") for r in requests), name
    assert any(m.startswith("Constructed URL: http://****@127.0.0.1:") for m in capture.messages())


def test_an_endpoint_with_a_query_shows_its_values_as_stars(backend, tmp_path):
    """The config endpoint carries a token in its query: the second configure
    asks it, and the back end refuses."""
    backend.reset()
    backend.script("/v1/config", [{}, {"status": 500, "body": "config store down"}])
    capture = run_captured(POSTING + f"""
first = attempt(lambda: d.configure(api_key=KEY, tazel_host={backend.url!r}, max_retries=1))
second = attempt(lambda: d.configure(max_retries=1))
done({{"first": first, "second": second}})
""", env=capture_env(tmp_path, VYR_TAZEL_HOST=backend.url, TAZEL_API_CONFIG_ENDPOINT="/v1/config?token=ENDPOINTTOKEN-2a"),
                           cwd=tmp_path)
    assert capture.result == {"first": ["ok", True], "second": ["ok", True]}
    capture.assert_clean(passwords=["ENDPOINTTOKEN-2a"])
    assert "Extracted path from full URL: /v1/config?token=****" in capture.messages(level="DEBUG")
    assert ("Server error for /v1/config?token=**** (status 500 Internal Server Error): config store down"
            in capture.messages(level="ERROR"))
    # The back end is asked with the token as configured.
    assert "/v1/config?token=ENDPOINTTOKEN-2a" in [r["target"] for r in backend.requests()]


def test_settings_that_are_endpoints_uris_or_files_show_no_credentials(tmp_path):
    """Override lines of endpoint, URI and file settings written without a
    scheme, and the warning about a deployment file named with a query (an
    internal deployment: the back end's own endpoint rows are not read)."""
    settings = {"COORDINATOR_OPENSEARCH_ENDPOINT": "admin:SETTINGPW-3a@opensearch.internal:9200",
                "GRAPH_ANALYZER_NEO4J_URI": "neo4j:SETTINGPW-3b@graph.internal:7687",
                "METADATA_ENRICHMENT_API_ENDPOINT": "enrich.example/v1?api_key=SETTINGKEY-3d",
                "VYR_CONFIG_FILE": str(tmp_path / "deploy.json?X-Amz-Signature=SETTINGSIG-3e"),
                "VYR_DEPLOYMENT_ID": "d-1"}
    capture = run_captured("""
first = attempt(lambda: __import__("dodidod_wrap").configure())
second = attempt(lambda: __import__("dodidod_wrap").configure())
done({"first": first, "second": second})
""", env=capture_env(tmp_path, **settings), cwd=tmp_path)
    assert capture.result == {"first": ["ok", True], "second": ["ok", True]}
    capture.assert_clean(passwords=["SETTINGPW-3a", "SETTINGPW-3b", "SETTINGKEY-3d", "SETTINGSIG-3e"])
    overrides = capture.messages("Env override: ")
    for shown in ["COORDINATOR_OPENSEARCH_ENDPOINT = '****@opensearch.internal:9200'",
                  "GRAPH_ANALYZER_NEO4J_URI = '****@graph.internal:7687'",
                  "METADATA_ENRICHMENT_API_ENDPOINT = 'enrich.example/v1?api_key=****'",
                  f"VYR_CONFIG_FILE = '{tmp_path}/deploy.json?X-Amz-Signature=****'"]:
        assert any(m.startswith("Env override: " + shown) for m in overrides), (shown, overrides)
    assert any(f"Failed to read config file '{tmp_path}/deploy.json?X-Amz-Signature=****': " in m
               for m in capture.messages(level="WARNING")), capture.messages(level="WARNING")


# Header and member names that carry credentials, as callers spell them.
CREDENTIAL_NAMES = ["X-Authorization", "X-Forwarded-Authorization", "Authentication", "X-Auth", "DPoP", "api_keys",
                    "X-API-KEYS", "apiKeyValue", "private_key_pem", "passphrase", "pwd", "pass", "jwt", "sig",
                    "X-Amz-Signature", "user_session", "X-Session-Id", "sessionid"]
CREDENTIAL_VALUES = {name: f"CREDVALUE-{n:02d}-Q" for n, name in enumerate(CREDENTIAL_NAMES)}
MATRIX_PATH = "reports/x.csv;jsessionid=MATRIXSID-4a"
ENCODED_PATH = "reports/x.csv%3FX-Amz-Signature=ENCODEDSIG-4b"
API_MATRIX_PATH = "/v1/items;jsessionid=MATRIXSID-4c"
NAME_RUNS = {"accepting": {"/v1/queue": [dict(ACCEPTED, repeat=True)]},
             "queue quoting": {"/v1/queue": [QUOTING_JSON]}}


def test_every_credential_name_and_locator_form_is_hidden_and_the_back_end_gets_every_value(backend, tmp_path):
    local = tmp_path / "x.csv"
    local.write_bytes(b"a,b\n")
    capture, received = run_per_backend(backend, tmp_path, NAME_RUNS, POSTING + f"""
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host={backend.url!r}, max_retries=0))
meta = {{"request_headers": {CREDENTIAL_VALUES!r}, "response_headers": [[n, v] for n, v in
                                                                      {CREDENTIAL_VALUES!r}.items()]}}
calls = {{"post_event": attempt(lambda: d.post_event("API-1", {API_MATRIX_PATH!r}, req, rsp, b"q", b"r",
                                                    metadata=meta))[0],
          "matrix": attempt(lambda: d.post_object({MATRIX_PATH!r}, "alice", data=b"a,b"))[0],
          "encoded": attempt(lambda: d.post_object({ENCODED_PATH!r}, "alice", copy_from={str(local)!r}))[0]}}
done({{"configured": configured, "calls": calls}})
""")
    secrets = list(CREDENTIAL_VALUES.values()) + ["MATRIXSID-4a", "ENCODEDSIG-4b", "MATRIXSID-4c"]
    capture.assert_clean(passwords=secrets + [KEY])
    accepting, quoting = capture.result
    assert accepting == {"configured": ["ok", True], "calls": {"post_event": "ok", "matrix": "ok", "encoded": "ok"}}
    assert quoting["calls"] == {"post_event": "RuntimeError", "matrix": "RuntimeError", "encoded": "RuntimeError"}
    infos = capture.messages(level="INFO")
    assert "SQS message sent for alice/reports/x.csv;jsessionid=****" in infos
    assert "SQS message sent for alice/reports/x.csv%3FX-Amz-Signature=****" in infos
    dumps = [json.loads(m.split(": ", 1)[1]) for m in capture.messages(">>>> SQS EVENT POST full JSON: ")]
    assert dumps
    for d in dumps:
        # The headers the document adds stay readable.
        assert {n: d["C.REQ"]["headers"][n] for n in CREDENTIAL_NAMES} == {n: "****" for n in CREDENTIAL_NAMES}
        assert d["C.REQ"]["headers"]["content-type"] == "application/octet-stream"
    assert {d["api.path"] for d in dumps} == {"/v1/items;jsessionid=****"}

    # The back end received every value exactly.
    sent = [json.loads(r["body_text"]) for r in received["accepting"] if r["target"].startswith("/v1/queue/")]
    events = [s for s in sent if "C.REQ" in s]
    assert [{n: e["C.REQ"]["headers"][n] for n in CREDENTIAL_NAMES} for e in events] == [CREDENTIAL_VALUES]
    assert events[0]["api.path"] == API_MATRIX_PATH
    objects = {s["object.id"] for s in sent if s.get("eventName") == "PutObject"}
    assert objects == {"/alice/" + MATRIX_PATH, "/alice/" + ENCODED_PATH}


def test_stream_process_at_debug_shows_no_value_under_a_credential_name(tmp_path):
    # Long enough to be kept (64 bytes), so the listing of kept values shows them too.
    pad = "-" + "p" * 64
    body = json.dumps({"user": {"password": "BODYSECRET-5a" + pad, "api_key": "BODYSECRET-5b" + pad,
                                "client_secret": "BODYSECRET-5c" + pad},
                       "Authorization": "Bearer BODYSECRET-5d" + pad, "note": "plain text"}).encode()
    capture = run_captured(f"""
import dodidod_wrap as d
r = d.stream_process({body!r}, mime_type="application/json")
done(r.json)
""", env=capture_env(tmp_path), cwd=tmp_path)
    capture.assert_clean(passwords=["BODYSECRET-5a", "BODYSECRET-5b", "BODYSECRET-5c", "BODYSECRET-5d"])
    # The result keeps every value.
    assert capture.result["user.password"] == "BODYSECRET-5a" + pad and capture.result["Authorization"] == (
        "Bearer BODYSECRET-5d" + pad), capture.result
    assert "String value parsed at path user.api_key: ****" in capture.messages(level="DEBUG")
    assert "String value parsed at path note: plain text" in capture.messages(level="DEBUG")
    assert any(m.startswith('  Value 0: {"Authorization":"****"') for m in capture.messages(level="DEBUG")), \
        capture.messages("  Value 0")
