"""Every secret a call or a setting carries is known to the door, whatever
text quotes it: the credentials of every posting function (Basic user and
password, Bearer and Proxy-Authorization tokens, cookie values, user
information of the hosts it is given), the user of the back end's host, the
password of a DSN in any database setting, credential members inside lists
of the configuration reply, HAR pairs in a body, and secrets spelled with
HTML's named entities. And nothing is masked that names no credential.

The secrets are short on purpose: a run of 8 bytes that a reply echoes from
its request is cut from it anyway (the echo rule), so these show what the
known secrets alone hide. A back end that knows them (a proxy in between)
quotes them back in its refusals."""

import base64
import html
import json
import re
import urllib.parse

from test_obo_pipeline import KEY
from test_secret_texts import capture_env, run_per_backend
from text_capture import run_captured

BASIC_USER, BASIC_PASSWORD = "Bu7Qk", "Bp8Wz"
BEARER = "Tk9/Qz"
PROXY_TOKEN = "Px4Vn"
COOKIES = ["Ck4Wx", "Ck6Yb"]
HOST_USER, HOST_PASSWORD = "Hu3Zr", "Hp6Lm"
BUCKET_USER, BUCKET_PASSWORD = "Ou2Fd", "Op5Gs"
DISCOVERY_USER, DISCOVERY_PASSWORD = "Du1Jc", "Dp7Kt"
BACKEND_USER, BACKEND_PASSWORD = "Bk2Ue", "Bk5Pw"
EVENT_SECRETS = [BASIC_USER, BASIC_PASSWORD, BEARER, PROXY_TOKEN, *COOKIES, HOST_USER, HOST_PASSWORD, BACKEND_USER,
                 BACKEND_PASSWORD]
CALL_SECRETS = [BASIC_USER, BASIC_PASSWORD, BEARER, PROXY_TOKEN, *COOKIES, HOST_USER, HOST_PASSWORD,
                BUCKET_USER, BUCKET_PASSWORD, DISCOVERY_USER, DISCOVERY_PASSWORD, BACKEND_USER, BACKEND_PASSWORD]


def forms(secret: str) -> list[str]:
    """A secret as the texts the door reads may spell it."""
    once = urllib.parse.quote(secret, safe="")
    return sorted({secret, once, urllib.parse.quote(once, safe=""), json.dumps(secret)[1:-1],
                   html.escape(secret), repr(secret)[1:-1]})


def every_form(secrets) -> list[str]:
    return [form for secret in secrets for form in forms(secret)]


def quoting(secrets) -> str:
    """A refusal that names every secret, raw and percent-encoded twice."""
    return "denied: " + " ".join(f"{s} {urllib.parse.quote(urllib.parse.quote(s, safe=''), safe='')}"
                                  for s in secrets)


METADATA = {"method": "POST",
            "request_headers": {"Authorization": "Basic " + base64.b64encode(
                f"{BASIC_USER}:{BASIC_PASSWORD}".encode()).decode(),
                                "Proxy-Authorization": f"Bearer {PROXY_TOKEN}",
                                "Cookie": f"sid={COOKIES[0]}; theme={COOKIES[1]}", "Accept": "*/*"},
            "response_headers": {"Set-Cookie": f"s={COOKIES[0]}; Path=/"},
            "upgrade_headers": [["authorization", f"Bearer {BEARER}"], ["cookie", f"sid={COOKIES[1]}"]]}

CALLS = """
import asyncio, dodidod_wrap as d
req = d.stream_process(b'{"q": "request body text"}')
rsp = d.stream_process(b'{"a": "response body text"}')
configured = attempt(lambda: d.configure(api_key=KEY, tazel_host=URL, max_retries=0))
def awaited(make):
    async def in_loop():
        return await make()
    return lambda: asyncio.run(in_loop())
calls = {}
for meta in METAS:
    ex = ("API-1", "/v1/items", req, rsp, b"q", b"r")
    ws = ("API-1", "/ws", ">", "2024-01-01T00:00:00Z", req, b"m")
    hosts = dict(api_host=HOST, from_host="client")
    obj = ("reports/x.csv", "alice")
    obj_kw = dict(data=b"a,b\\n", bucket_host=BUCKET_HOST)
    table = {
        "post_event": lambda: d.post_event(*ex, **hosts, metadata=meta),
        "apost_event": awaited(lambda: d.apost_event(*ex, **hosts, metadata=meta)),
        "post_normalized_event": lambda: d.post_normalized_event(*ex, **hosts, metadata=meta),
        "apost_normalized_event": awaited(lambda: d.apost_normalized_event(*ex, **hosts, metadata=meta)),
        "post_ws_message": lambda: d.post_ws_message(*ws, **hosts, metadata=meta),
        "apost_ws_message": awaited(lambda: d.apost_ws_message(*ws, **hosts, metadata=meta)),
        "post_normalized_ws_message": lambda: d.post_normalized_ws_message(*ws, **hosts, metadata=meta),
        "apost_normalized_ws_message": awaited(lambda: d.apost_normalized_ws_message(*ws, **hosts, metadata=meta)),
        "post_redaction_event": lambda: d.post_redaction_event("API-1", "/v1/items", "request", bytes(32), b"x", 1,
                                                               **hosts, metadata=meta),
        "post_object": lambda: d.post_object(*obj, **obj_kw),
        "apost_object": awaited(lambda: d.apost_object(*obj, **obj_kw)),
        "emit_api_discovery": lambda: d.emit_api_discovery(DISCOVERY_HOST, "/v1/items", "GET", "https", "src",
                                                           "2024-01-01T00:00:00Z"),
    }
    for name, call in table.items():
        calls[f"{name} {len(calls)}"] = attempt(call)[0]
done({"configured": configured, "calls": calls})
"""


def calls_script(backend) -> str:
    url = backend.url.replace("http://", f"http://{BACKEND_USER}:{BACKEND_PASSWORD}@", 1)
    return (f"KEY = {KEY!r}\nURL = {url!r}\nMETAS = {[METADATA]!r}\n"
            f"HOST = {f'{HOST_USER}:{HOST_PASSWORD}@h.example'!r}\n"
            f"BUCKET_HOST = {f'{BUCKET_USER}:{BUCKET_PASSWORD}@files.example'!r}\n"
            f"DISCOVERY_HOST = {f'{DISCOVERY_USER}:{DISCOVERY_PASSWORD}@api.example'!r}\n" + CALLS)


def test_every_posting_function_knows_the_credentials_its_call_carries(backend, tmp_path):
    """The back end refuses every post with a text, or a JSON refusal, that
    names every credential of the calls and of its own host: none shows in
    any record or exception, whatever function posted."""
    # Each route quotes the credentials of the calls it serves: the event
    # posts' bodies and documents, the objects' uploads, the discoveries.
    own = {"/v1/queue": EVENT_SECRETS, "/v1/storage": EVENT_SECRETS,
           "/v1/storage/alice": [BUCKET_USER, BUCKET_PASSWORD, BACKEND_USER, BACKEND_PASSWORD],
           "/v1/opensearch": [DISCOVERY_USER, DISCOVERY_PASSWORD, BACKEND_USER, BACKEND_PASSWORD]}

    def text(route):
        return [{"status": 500, "body": quoting(own[route]), "repeat": True}]

    def refusal(route, status=500):
        return [{"status": status, "body": {"status": "error", "detail": quoting(own[route]), "user": BACKEND_USER},
                 "repeat": True}]

    # The event bodies are stored, or refused; so are the objects.
    runs = {"text": {r: text(r) for r in ("/v1/queue", "/v1/storage/alice", "/v1/opensearch")},
            "json": {"/v1/queue": refusal("/v1/queue", 200), "/v1/storage/alice": refusal("/v1/storage/alice"),
                     "/v1/opensearch": refusal("/v1/opensearch")},
            "storage": {"/v1/storage": text("/v1/storage"), "/v1/storage/alice": refusal("/v1/storage/alice"),
                        "/v1/opensearch": text("/v1/opensearch")}}
    capture, received = run_per_backend(backend, tmp_path, runs, calls_script(backend))
    for run, result in zip(runs, capture.result):
        assert result["configured"] == ["ok", True], run
        assert set(result["calls"].values()) == {"RuntimeError"}, (run, result["calls"])
    capture.assert_clean(passwords=every_form(CALL_SECRETS))
    # The refusals were there to be shown, secrets as stars.
    assert any("denied: ****" in shown for _, shown, _ in capture.exceptions)
    assert any("denied: ****" in m for m in capture.messages(level="ERROR"))
    assert any("denied: ****" in m for m in capture.messages(level="DEBUG"))
    # What is posted carries the credentials as the caller gave them.
    sent = [r for run in received.values() for r in run if r["target"].startswith("/v1/queue/APIshdwQueue")]
    assert any(f"Bearer {PROXY_TOKEN}" in json.loads(r["body_text"])["C.REQ"]["headers"]["Proxy-Authorization"]
               for r in sent)


DSN_PASSWORD = "Lf4@Tq8"
DATABASE_PASSWORD = "Db p@wQ7"


def test_a_dsn_in_any_database_setting_is_read_by_its_grammar(backend, tmp_path):
    """A keyword DSN whose password holds "@" in the host setting, and one in
    the database setting: the listing of the configuration, the override
    lines and libpq's own error show neither password nor a piece of it."""
    backend.reset()
    env = capture_env(tmp_path, ENABLE_OBO="true", CQF_ENABLE_MORVA="false", DODIDOD_OBO_MAX_WAIT_MS="500",
                      VYR_POSTGRES_HOST=f"host=127.0.0.1 password={DSN_PASSWORD} connect_timeout=1",
                      VYR_POSTGRES_PORT="1", VYR_POSTGRES_USER="obo",
                      VYR_POSTGRES_DATABASE=f"dbname=obo password='{DATABASE_PASSWORD}'")
    capture = run_captured(f"""
import dodidod_wrap as d
done({{"configured": attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={backend.url!r}, max_retries=0))}})
""", env=env, cwd=tmp_path)
    assert capture.result["configured"] == ["ok", True]
    pieces = [DSN_PASSWORD, *DSN_PASSWORD.split("@"), DATABASE_PASSWORD, *DATABASE_PASSWORD.split("@")]
    capture.assert_clean(passwords=every_form(pieces))
    listing = capture.messages("  postgres_host: ")
    assert set(listing) == {'  postgres_host: Some("host=127.0.0.1 password=**** connect_timeout=1")'}, listing
    listing = capture.messages("  postgres_database: ")
    assert set(listing) == {'  postgres_database: Some("dbname=obo password=\'****\'")'}, listing


CONFIG_SECRET = "Cs7Vq"
LOOK_ALIKES = {"token_type": "bearer", "keyboard_layout": "dvorak", "secretary": "Ann Lee",
               "passwordPolicy": "strict", "tokenizer": "wordpiece", "monkey": "banana", "keyspace": "mainspace",
               "token_endpoint": "/oauth/token", "secret_rotation": "weekly", "api_key_header": "X-Api-Key",
               "authorization_mode": "implicit"}
SENTENCE = "token type: bearer, flow: implicit, layout dvorak, rotated weekly by Ann Lee (wordpiece, mainspace)"
KEYWORDS = "monkey=banana tokens=12 password_min_length=8 said: key: value (end)"


def test_configuration_members_are_secrets_by_their_names_read_as_words_in_lists_too(backend, tmp_path):
    """The configuration reply holds a credential member inside a list, and
    members whose names merely hold a credential word: the first is known,
    the others stay readable, as does a peer's text that reads like them."""
    backend.reset()
    backend.script("/v1/config", [{"body": {"svc": {"clients": [{"id": "c-1", "secret": CONFIG_SECRET},
                                                                 {"id": "c-2", "scope": "read"}]},
                                            "auth": LOOK_ALIKES}, "repeat": True}])
    backend.script("/v1/queue", [{"status": 500, "body": f"{CONFIG_SECRET}: {SENTENCE}; {KEYWORDS}", "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={backend.url!r}, max_retries=0))
r = d.stream_process(b"Order 1 ships on Tuesday.")
posted = attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r"))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(tmp_path), cwd=tmp_path)
    assert capture.result["configured"] == ["ok", True]
    kind, text = capture.result["posted"]
    assert kind == "RuntimeError"
    capture.assert_clean(passwords=every_form([CONFIG_SECRET]))
    # Nothing else was masked, and the masker kept the rest of the sentence.
    assert f"****: {SENTENCE}; monkey=banana tokens=12 password_min_length=8 said: key: **** (end)" in text, text


def test_a_json_refusal_with_look_alike_members_stays_readable(backend, tmp_path):
    backend.reset()
    backend.script("/v1/queue", [{"body": {"token_type": "bearer", "expires_in": 3600, "password_min_length": 8,
                                           "access_token": "At3Qx"}}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={backend.url!r}, max_retries=0))
r = d.stream_process(b"Order 1 ships on Tuesday.")
done({{"posted": attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r"))}})
""", env=capture_env(tmp_path), cwd=tmp_path)
    capture.assert_clean(passwords=["At3Qx"])
    assert capture.result["posted"] == [
        "RuntimeError", 'Error posting event: API event queue post failed: Object {"access_token": String("****"), '
        '"expires_in": Number(3600), "password_min_length": Number(8), "token_type": String("bearer")}']


HAR_SECRETS = ["HarBearer-7Q", "HarCookie-8W", "HarKey-9Z", "HarNested-6P"]
# Long enough (64 bytes) to be kept, so the listing of kept values shows them too.
PAD = "-" + "p" * 64


def test_har_pairs_in_a_body_show_no_value_in_either_order(tmp_path):
    body = json.dumps({"log": {"entries": [{"request": {"headers": [
        {"value": f"Bearer {HAR_SECRETS[0]}{PAD}", "name": "Authorization"},
        {"name": "Cookie", "value": f"sid={HAR_SECRETS[1]}{PAD}"},
        {"value": HAR_SECRETS[2] + PAD, "comment": "first", "name": "X-Api-Key"},
        {"value": {"nested": "x"}, "name": "Accept"},
        {"value": "text/html-and-more", "name": "Accept"},
    ]}}]}, "text": json.dumps([{"value": HAR_SECRETS[3] + PAD, "name": "Proxy-Authorization"}])}).encode()
    capture = run_captured(f"""
import dodidod_wrap as d
r = d.stream_process({body!r}, mime_type="application/json")
done(r.json)
""", env=capture_env(tmp_path), cwd=tmp_path)
    capture.assert_clean(passwords=HAR_SECRETS)
    # Values of other names are shown; the result keeps every value.
    assert any(m.endswith(": text/html-and-more") for m in capture.messages("String value parsed at path "))
    assert capture.result["log.entries.0.request.headers.0.value"] == f"Bearer {HAR_SECRETS[0]}{PAD}"


ENTITY_KEY = "Ke!#$@\u00e9-9Q7"


def test_a_secret_spelled_with_htmls_named_entities_is_hidden(backend, tmp_path):
    spelled = "Ke&excl;&num;&dollar;&commat;&eacute;-9Q7"
    assert html.unescape(spelled) == ENTITY_KEY
    backend.reset()
    backend.script("/v1/queue", [{"status": 500, "body": f"bad key {spelled} refused", "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={ENTITY_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
r = d.stream_process(b"Order 1 ships on Tuesday.")
done({{"posted": attempt(lambda: d.post_normalized_event("API-1", "/v1/items", r, r, b"q", b"r"))}})
""", env=capture_env(tmp_path), cwd=tmp_path)
    kind, text = capture.result["posted"]
    # (The blank before it may go too: the request sent the key as "Bearer <key>".)
    assert kind == "RuntimeError" and re.search(r"bad key ?\*\*\*\* refused", text), text
    capture.assert_clean(passwords=[spelled, ENTITY_KEY])
