"""Every text leaves by one door that knows the module's secrets: generated
secrets, in shapes of their own (quotes, backslashes, blanks, non-ASCII,
percent signs), are handed in through every entry (the API key, environment
settings, the deployment document, call arguments and headers, bodies) and
the run goes through configure, stream_process at DEBUG and every posting
function, blocking and awaited, against a back end that accepts, fails or
quotes the request back (raw, JSON-escaped, percent-encoded, in part, or the
key alone).

The oracle is written apart from the module: each secret carries a tag no
other text holds, and Python's own writers (json.dumps, urllib.parse.quote,
repr) make the forms that must not appear in any record, exception text or
stderr. The back end must have received every value exactly; and texts
named here as no secret stay readable."""

import base64
import json
import re

from hypothesis import HealthCheck, given, settings, strategies as st

from test_known_secrets import all_forms
from test_secret_forms_property import WRITERS
from test_secret_texts import capture_env
from text_capture import run_captured

ODD = ['"', "\\", "'", " ", "%", "\u00e9", "\u20ac", "\U0001f511", "&", "="]


@st.composite
def secret(draw, tag: str, odd=tuple(ODD)) -> str:
    """A tag no other text holds, then letters and odd characters."""
    letters = st.sampled_from(list("ABCDEFGHJKMNPQRSTUVWXYZ23456789") + list(odd))
    tail = "".join(draw(st.lists(letters, min_size=2, max_size=8)))
    return f"{tag}{draw(st.integers(1000, 99999))}{tail}"


# Where a secret may stand in a URL or header without changing the request's
# shape: no delimiters of user information, and visible ASCII in headers.
URL_SAFE = ("-", ".", "_", "~", "!", "$", "*", "(", ")")
HEADER_SAFE = ('"', "\\", "'", "%", "&", "=", "-", "!")

REPLIES = {
    "accept": None,
    "fail": {"status": 500, "body": "down"},
    "raw": {"status": 422, "quote": "rejected: {body}"},
    "json": {"status": 422, "quote": '{{"error": "rejected", "request": {body_json}}}'},
    "ascii": {"status": 422, "quote": '{{"error": "rejected", "request": {body_ascii}}}'},
    "percent": {"status": 400, "quote": "rejected {body_percent}"},
    "tail": {"status": 422, "quote": "rejected ...{body_tail}"},
    "key": {"status": 403, "quote": "key {key} is not allowed"},
    # Known secrets quoted through a drawn chain of writers (JSON, percent,
    # entities, repr), as a peer that read them writes them.
    "written": {"status": 422},
}

# A DSN's password as a settings document may write it: as libpq reads a
# keyword DSN, blanks, quotes and backslashes escaped, or in quotes.
DSN_SPELLINGS = {
    "plain": lambda pw: "password=" + re.sub(r"([\\' ])", r"\\\1", pw),
    "blanks": lambda pw: "password = " + re.sub(r"([\\' ])", r"\\\1", pw),
    "quoted": lambda pw: "password='" + pw.replace("\\", "\\\\").replace("'", "\\'") + "'",
}
STORAGE_TOO = ("raw", "percent", "key", "written")


@settings(max_examples=16, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=secret("SK", HEADER_SAFE), endpoint_pw=secret("SE", URL_SAFE), database_pw=secret("SP"),
       client_secret=secret("SC"), dsn_pw=secret("SD", URL_SAFE + ("'", " ", "\\")), bearer=secret("SB", HEADER_SAFE),
       cookie=secret("SO"), stored=secret("SS"), basic_user=secret("SU", HEADER_SAFE),
       basic_pw=secret("SW", HEADER_SAFE + (":",)), reply=st.sampled_from(sorted(REPLIES)),
       chain=st.lists(st.sampled_from(sorted(WRITERS)), min_size=1, max_size=3),
       dsn_spelling=st.sampled_from(sorted(DSN_SPELLINGS)))
def test_no_generated_secret_leaves_by_any_text(backend, tmp_path_factory, key, endpoint_pw, database_pw,
                                                client_secret, dsn_pw, bearer, cookie, stored, basic_user, basic_pw,
                                                reply, chain, dsn_spelling):
    tmp_path = tmp_path_factory.mktemp("door")
    backend.reset()
    dsn = f"host=h user=u {DSN_SPELLINGS[dsn_spelling](dsn_pw)} dbname=x"
    backend.script("/v1/config", [{"body": {"client_secret": client_secret, "dsn": dsn}}])
    secrets = [key, endpoint_pw, database_pw, client_secret, dsn_pw, bearer, cookie, basic_user, basic_pw]

    def written(text):
        for name in chain:
            text = WRITERS[name](text)
        return text

    # A peer quotes what it received (the queue the call's headers) and the
    # settings it knows.
    settings_known = [key, endpoint_pw, database_pw, client_secret, dsn_pw]
    quoted = {"/v1/queue": secrets, "/v1/opensearch": settings_known, "/v1/storage": settings_known}
    if REPLIES[reply] is not None:
        # Storage fails in some runs only, so that events are posted in others.
        routes = ("/v1/queue", "/v1/opensearch") + (("/v1/storage",) if reply in STORAGE_TOO else ())
        for route in routes:
            scripted = dict(REPLIES[reply], repeat=True)
            if reply == "written":
                scripted["body"] = "rejected: " + "; ".join(written(s) for s in quoted[route])
            backend.script(route, [scripted])
    basic = "Basic " + base64.b64encode(f"{basic_user}:{basic_pw}".encode()).decode()
    meta = {"request_headers": {"Authorization": f"Bearer {bearer}", "Cookie": f"sid={cookie}",
                                "Proxy-Authorization": basic, "Accept": "text/plain"}}
    # The body quotes the key (known: masked even where DEBUG lines show body
    # values) and a value of its own that only an echo of it may quote.
    body = json.dumps({"note": "Order ships on Tuesday", "echo": key, "payload": stored}).encode()
    capture = run_captured(f"""
import asyncio, dodidod_wrap as d
def awaited(make):
    async def in_loop():
        return await make()
    return asyncio.run(in_loop())
configured = attempt(lambda: d.configure(api_key={key!r}, tazel_host={backend.url!r}, max_retries=0))
r = d.stream_process({body!r}, mime_type="application/json")
meta = {meta!r}
ex = ("API-1", "/v1/items", r, r, b"q", {body!r})
calls = [
    lambda: d.post_event(*ex, metadata=meta),
    lambda: awaited(lambda: d.apost_event(*ex, metadata=meta)),
    lambda: d.post_normalized_event(*ex, metadata=meta),
    lambda: awaited(lambda: d.apost_ws_message("API-1", "/ws", ">", "t", r, {body!r}, metadata=meta)),
    lambda: d.post_redaction_event("API-1", "/p", "request", bytes(32), {body!r}, 1, metadata=meta),
    lambda: d.post_object("reports/x.json", "alice", data={body!r}),
    lambda: awaited(lambda: d.apost_object("reports/y.json", "alice", data={body!r})),
    lambda: d.emit_api_discovery("svc", "/v1/items", "GET", "https", "s", "t"),
]
done({{"configured": configured, "posted": [attempt(c)[0] for c in calls]}})
""", env=capture_env(tmp_path, COORDINATOR_OPENSEARCH_ENDPOINT=f"admin:{endpoint_pw}@opensearch.internal:9200",
                     VYR_POSTGRES_PASSWORD=database_pw), cwd=tmp_path)

    capture.assert_clean(passwords=all_forms(secrets) + [written(s) for s in secrets], denied=all_forms([stored]))

    # The back end received every value exactly.
    assert capture.result["configured"] == ["ok", True]
    requests = backend.requests()
    assert requests and all(dict(r["headers"]).get("Authorization") == f"Bearer {key}" for r in requests)
    events = [e for e in (json.loads(r["body_text"]) for r in requests if r["target"] == "/v1/queue/APIshdwQueue")
              if e.get("C.REQ", {}).get("path") == "/v1/items"]
    assert (reply in STORAGE_TOO or events) and all(e["C.REQ"]["headers"]["Cookie"] == f"sid={cookie}" for e in events)
    assert all(e["C.REQ"]["headers"]["Authorization"] == f"Bearer {bearer}" for e in events)
    assert all(e["C.REQ"]["headers"]["Proxy-Authorization"] == basic for e in events)
    stored_bodies = [r["body_text"] for r in requests if r["target"].startswith("/v1/storage/alice/")]
    assert stored_bodies and all(b == body for b in stored_bodies)

    # Named texts that hold no secret stay readable.
    assert "Tazel API configuration initialized successfully." in capture.messages(level="INFO")
    dumps = capture.messages(">>>> SQS EVENT POST full JSON: ")
    assert (reply in STORAGE_TOO or dumps) and all('"Accept": "text/plain"' in m for m in dumps)
    assert any("Order ships on Tuesday" in m for m in capture.messages(level="DEBUG"))
    if reply == "accept":
        assert "ok" in capture.result["posted"]
    else:
        assert any(m.startswith("Server error for ") for m in capture.messages(level="ERROR"))
