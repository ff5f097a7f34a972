"""The module knows the secrets it holds and every text leaves through one
door that removes them: the API key quoted alone in a reply, a stored body a
storage error echoes, a host with user information in libpq's texts, values
a reply quotes through another JSON writer's escapes, endpoint settings with
credentials, a DSN in the deployment document. Each scenario captures every
record (DEBUG included), exception text and stderr (text_capture.py), and
checks that the back end still received every value exactly."""

import base64
import json
import re
import urllib.parse

import pytest

from test_secret_texts import capture_env
from text_capture import run_captured

API_KEY = "k-0123456789abcdefXYZ"


def json_forms(text: str) -> set[str]:
    return {json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1]}


def encoded_forms(secret: str) -> list[str]:
    """The forms a text may quote a secret in, made by Python's own writers;
    JSON-escaped twice too, as a reply quoting a JSON request as a JSON
    string holds it."""
    once = json_forms(secret)
    return sorted({secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret), repr(secret)[1:-1],
                   repr(secret.encode())[2:-1]} | once | {twice for form in once for twice in json_forms(form)})


def all_forms(secrets) -> list[str]:
    return [form for secret in secrets for form in encoded_forms(secret)]


def every_text(capture) -> list[str]:
    return [text for _, _, text in capture.texts()]


@pytest.fixture
def fresh(backend, tmp_path):
    backend.reset()
    return tmp_path


def test_the_api_key_quoted_alone_in_an_error_reply_shows_as_stars(backend, fresh):
    backend.script("/v1/config", [{"status": 403, "quote": "key {key} revoked", "repeat": True}])
    backend.script("/v1/queue", [{"status": 403, "quote": '{{"detail": "API key {key} is not allowed to post to '
                                                          'this queue"}}', "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
r = d.stream_process(b"body")
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=1))
posted = attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r"))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms([API_KEY]))
    assert capture.result["posted"][0] == "RuntimeError"
    # The texts stay readable around the key.
    # (The blank before the key goes too: the request sent it as "Bearer <key>".)
    assert any(re.search(r"Server returned error 403: key ?\*\*\*\* revoked", text) for text in every_text(capture))
    assert any("is not allowed to post to this queue" in text for _, text, _ in capture.exceptions)
    assert all(dict(r["headers"])["Authorization"] == f"Bearer {API_KEY}" for r in backend.requests())


# Each body with the values it holds.
STORED = {
    "text": (b"Patient SS1-ssn-123-45-6789 login pass:SS1pw-77", ["SS1-ssn-123-45-6789", "SS1pw-77"]),
    "form": (b"password=SS2pw-9071&client_secret=SS2cs-9072", ["SS2pw-9071", "SS2cs-9072"]),
    "json": (b'{"pin": "SS3pin-7781", "note": "SS3note-x"}', ["SS3pin-7781", "SS3note-x"]),
}


@pytest.mark.parametrize("kind", sorted(STORED))
def test_a_storage_error_that_echoes_the_stored_body_quotes_none_of_it(backend, fresh, kind):
    data, values = STORED[kind]
    backend.script("/v1/storage", [{"status": 500, "quote": "could not store object: {body}", "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
posted = attempt(lambda: d.post_object("reports/x.csv", "alice", data={data!r}))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms(values))
    assert capture.result["posted"][0] == "RuntimeError"
    assert any(m.startswith("Server error for storage object ") and m.endswith("could not store object: ****")
               for m in capture.messages(level="ERROR"))
    stored = [r for r in backend.requests() if r["target"].startswith("/v1/storage/")]
    assert stored and all(r["body_text"] == data for r in stored)


def test_a_storage_error_that_echoes_the_request_target_quotes_none_of_it(backend, fresh):
    # The echo check reads the request's URL as sent, not as handed over.
    backend.script("/v1/storage", [{"status": 500, "quote": "no such bucket: {target}", "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
posted = attempt(lambda: d.post_object("reports/SS4-target.csv", "alice", data=b"some stored words"))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh), cwd=fresh)
    stored = [r for r in backend.requests() if r["target"].startswith("/v1/storage/")]
    assert stored
    assert capture.result["posted"][0] == "RuntimeError"
    assert any(m.startswith("Server error for storage object ") and m.endswith("no such bucket: ****")
               for m in capture.messages(level="ERROR"))
    # The module's own DEBUG lines name the target; the quoted reply does not.
    assert not any(stored[0]["target"] in m for m in capture.messages(level="ERROR"))
    assert not any(stored[0]["target"] in text for _, text, _ in capture.exceptions)


def test_a_database_host_with_user_information_never_shows_its_password(backend, fresh):
    password = "SE1a-pw"
    host = f"admin:{password}@127.0.0.1"
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
run = attempt(lambda: len(d.stream_process(b'{{"a": "some words to look up"}}', mime_type="application/json")
                          .nmer_to_edges))
done({{"configured": configured, "run": run}})
""", env=capture_env(fresh, ENABLE_OBO="true", VYR_POSTGRES_HOST=host, VYR_POSTGRES_PORT="1",
                     CQF_ENABLE_MORVA="false"), cwd=fresh)
    capture.assert_clean(passwords=all_forms([password]))
    assert capture.result["configured"] == ["ok", True]
    # The host is still named, without its user information.
    assert any("****@127.0.0.1" in m for m in capture.messages("  postgres_host: "))


# Values holding a quote, a backslash and a non-ASCII letter (user
# information of a host, a cookie, a query value, a key header): a reply that
# quotes the posted document through json.dumps escapes them once more.
ODD_VALUES = {name: f'{name}"q\\x-\u00e9t\u00e9-4711' for name in ("SV5H", "SV5C", "SV5Q", "SV5K")}


@pytest.mark.parametrize("reply", [
    {"status": 422, "quote": '{{"error": "rejected", "request": {body_json}}}'},
    {"status": 422, "quote": '{{"error": "rejected", "request": {body_ascii}}}'},
    {"status": 400, "quote": "rejected: {body_percent}"},
    {"status": 422, "quote": '{{"error": "rejected", "tail": {body_tail!r}}}'},
    {"status": 200, "quote": '{{"status": "failed", "doc": {body_json}}}'},
], ids=["json", "json-ascii", "percent", "tail", "refusal"])
def test_a_reply_that_quotes_the_request_through_other_escapes_shows_no_secret(backend, fresh, reply):
    backend.script("/v1/queue", [dict(reply, repeat=True)])
    host = f"admin:{ODD_VALUES['SV5H']}@h.example"
    meta = {"request_cookies": {"sid": ODD_VALUES["SV5C"]}, "query": f"page=1&token={ODD_VALUES['SV5Q']}",
            "request_headers": {"X-Api-Key": ODD_VALUES["SV5K"]}}
    capture = run_captured(f"""
import asyncio, dodidod_wrap as d
r = d.stream_process(b"body")
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
args = ("API-1", "/v1/items", r, r, b"q", b"r")
async def awaited():
    return await d.apost_event(*args, api_host={host!r}, metadata={meta!r})
posted = [attempt(lambda: d.post_event(*args, api_host={host!r}, metadata={meta!r})),
          attempt(lambda: asyncio.run(awaited()))]
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms(list(ODD_VALUES.values()) + [API_KEY]))
    assert [p[0] for p in capture.result["posted"]] == ["RuntimeError", "RuntimeError"]
    sent = [json.loads(r["body_text"]) for r in backend.requests() if r["target"] == "/v1/queue/APIshdwQueue"]
    assert len(sent) == 2
    for document in sent:
        assert document["C.REQ"]["host"] == host
        assert document["C.REQ"]["cookies"] == {"sid": ODD_VALUES["SV5C"]}
        assert document["C.REQ"]["headers"]["X-Api-Key"] == ODD_VALUES["SV5K"]


ENDPOINT_SECRETS = {
    "COORDINATOR_OPENSEARCH_ENDPOINT": ("admin:SH1a-pw@opensearch.internal:9200", "SH1a-pw"),
    "GRAPH_ANALYZER_NEO4J_URI": ("neo4j://neo4j:SH1d-pw@graph.internal:7687", "SH1d-pw"),
    "TAZEL_API_STORAGE_ENDPOINT": ("/v1/storage?sig=SH1c-sig", "SH1c-sig"),
    "METADATA_ENRICHMENT_API_ENDPOINT": ("enrich.example/v1?api_key=SH1b-key", "SH1b-key"),
}


def test_endpoint_and_uri_settings_show_no_credentials(backend, fresh):
    settings = {name: value for name, (value, _) in ENDPOINT_SECRETS.items()}
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
done({{"configured": configured}})
""", env=capture_env(fresh, **settings), cwd=fresh)
    capture.assert_clean(passwords=all_forms([secret for _, secret in ENDPOINT_SECRETS.values()]))
    overrides = capture.messages("Env override: ")
    assert any(m.startswith("Env override: COORDINATOR_OPENSEARCH_ENDPOINT = ") for m in overrides), overrides

    deployment_file = f"{fresh}/deploy.json?X-Amz-Signature=SD8a-sig"
    internal = run_captured("""
import dodidod_wrap as d
done({"configured": attempt(lambda: d.configure())})
""", env=capture_env(fresh, VYR_CONFIG_FILE=deployment_file, VYR_DEPLOYMENT_ID="dep-1"), cwd=fresh)
    internal.assert_clean(passwords=all_forms(["SD8a-sig"]))
    assert any(m.startswith("Failed to read deployment configuration file: Failed to read config file '")
               for m in internal.messages(level="WARNING"))


@pytest.mark.parametrize("reply", [
    {"body": {"dsn": "host=h user=u password=SD10b-pw dbname=x"}},
    {"body": "not json: host=h user=u password=SD10b-pw dbname=x"},
    {"body": {"dsn": "host=h password='SD10b-pw' dbname=x"}},
], ids=["document", "not-json", "quoted"])
def test_a_keyword_dsn_in_the_deployment_document_shows_no_password(backend, fresh, reply):
    backend.script("/v1/config", [reply])
    capture = run_captured(f"""
import dodidod_wrap as d
done({{"configured": attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r},
                                                max_retries=0))}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms(["SD10b-pw"]))
    assert capture.result["configured"] == ["ok", True]
    # A document shows with its keywords masked; a reply that is none shows
    # its length alone.
    shown = "password=" if isinstance(reply["body"], dict) else "bytes, not shown"
    assert any(m.startswith("Response body from ") and shown in m for m in capture.messages(level="DEBUG"))


CONFIG_PASSWORD = "SC1-pw-4711"

# Replies of /v1/config that are not a JSON object, each holding the
# deployment's database password.
NOT_AN_OBJECT = {
    "toml": f'[postgres]\nhost = "db.internal"\npassword = "{CONFIG_PASSWORD}"\n',
    "ini": f"[postgres]\nhost=db.internal\npassword={CONFIG_PASSWORD}\n",
    "xml": f"<config><postgres><password>{CONFIG_PASSWORD}</password></postgres></config>",
    "single-quoted": f"{{'Dependencies': {{'secretKey': '{CONFIG_PASSWORD}'}}}}",
    "unquoted": f'{{"Dependencies": {{"secretKey": {CONFIG_PASSWORD}}}}}',
    "cut short": f'{{"Dependencies": {{"secretKey": "{CONFIG_PASSWORD[:9]}',
    "array": json.dumps([{"note": f"db password is {CONFIG_PASSWORD}"}]),
}


@pytest.mark.parametrize("form", sorted(NOT_AN_OBJECT))
def test_a_config_reply_that_is_not_a_json_object_is_never_quoted(backend, fresh, form):
    body = NOT_AN_OBJECT[form]
    backend.script("/v1/config", [{"body": body}])
    capture = run_captured(f"""
import dodidod_wrap as d
done({{"configured": attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r},
                                                max_retries=0))}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms([CONFIG_PASSWORD, CONFIG_PASSWORD[:9]]))
    assert capture.result["configured"] == ["ok", True]
    # Only its length, and where reading it failed, is shown.
    withheld = f"{len(body.encode())} bytes, not shown (the configuration reply carries credentials)"
    assert capture.messages("Response body from ", level="DEBUG") == [
        f"Response body from /v1/config (first 500 chars): {withheld}"]
    if form == "array":
        return
    assert f"Response body: {withheld}" in capture.messages(level="ERROR")
    parse_errors = capture.messages("Failed to parse response from ", level="ERROR")
    assert parse_errors and all(" at line " in m or "nesting" in m for m in parse_errors)
    assert any(m.startswith("Failed to retrieve existing API configuration: JSON serialization error: ")
               and m.endswith(f"Response: {withheld}. Falling back to default configuration.")
               for m in capture.messages(level="WARNING"))


# A database host given as a keyword DSN, as libpq reads it: escapes inside
# and outside quotes, blanks around "=". The tail after each escape is what
# must not show.
DSN_HOSTS = {
    "escaped quote": ("host=127.0.0.1 password='SD2a\\'SD2tail-a x' dbname=x", "SD2tail-a"),
    "escaped blank": ("host=127.0.0.1 password=SD2b\\ SD2tail-b dbname=x", "SD2tail-b"),
    "blanks around =": ("host=127.0.0.1 password = SD2tail-c dbname=x", "SD2tail-c"),
}


@pytest.mark.parametrize("form", sorted(DSN_HOSTS))
def test_a_keyword_dsn_read_as_libpq_reads_it_shows_no_password(backend, fresh, form):
    host, tail = DSN_HOSTS[form]
    capture = run_captured(f"""
import dodidod_wrap as d
done({{"configured": attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r},
                                                max_retries=0))}})
""", env=capture_env(fresh, ENABLE_OBO="true", VYR_POSTGRES_HOST=host, VYR_POSTGRES_PORT="1",
                     CQF_ENABLE_MORVA="false"), cwd=fresh)
    capture.assert_clean(passwords=all_forms([tail]))
    assert capture.result["configured"] == ["ok", True]
    assert any(m.startswith("Failed to initialize OBO processor: ") for m in capture.messages(level="ERROR"))


def test_the_user_and_password_of_a_basic_authorization_header_are_the_calls_secrets(backend, fresh):
    # The caller's header carries them base64-encoded; a peer's reply may
    # quote them decoded.
    user, password = "SB3-alice", "SB3-pw-4711"
    basic = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    backend.script("/v1/queue", [{"status": 422, "body": f"login {user} with password {password} refused",
                                  "repeat": True}])
    meta = {"request_headers": {"Authorization": basic}}
    capture = run_captured(f"""
import dodidod_wrap as d
r = d.stream_process(b"body")
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
posted = attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r", metadata={meta!r}))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh), cwd=fresh)
    capture.assert_clean(passwords=all_forms([user, password, basic.split()[1]]))
    assert capture.result["posted"][0] == "RuntimeError"
    assert any(m.endswith("login **** with password **** refused") for m in capture.messages(level="ERROR"))
    sent = [json.loads(r["body_text"]) for r in backend.requests() if r["target"] == "/v1/queue/APIshdwQueue"]
    assert sent and all(d["C.REQ"]["headers"]["Authorization"] == basic for d in sent)


@pytest.mark.parametrize("given", ["environment", "override"])
def test_the_database_user_shows_and_its_password_never_does(backend, fresh, database, given):
    # A bare user name is no secret: the server's refusal names the login
    # that failed, and the module's own lines name the user; the password
    # shows in none of them.
    user, password = "SU2-role-nobody", "SU2-pw-4711"
    settings = dict(ENABLE_OBO="true", VYR_POSTGRES_HOST=database["host"], VYR_POSTGRES_PORT=str(database["port"]),
                    VYR_POSTGRES_PASSWORD=password, VYR_POSTGRES_DATABASE=database["database"],
                    CQF_ENABLE_MORVA="false")
    override = None
    if given == "environment":
        settings["VYR_POSTGRES_USER"] = user
    else:
        override = {"Dependencies.postgres-db.useTarget": "T", "Dependencies.postgres-db.targets.T.accessKey": user}
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0,
                                         config_override={override!r}))
run = attempt(lambda: len(d.stream_process(b'{{"a": "some words to look up"}}', mime_type="application/json")
                          .fingerprints))
done({{"configured": configured, "run": run}})
""", env=capture_env(fresh, **settings), cwd=fresh)
    capture.assert_clean(passwords=all_forms([password]))
    assert capture.result["configured"] == ["ok", True]
    # The server was asked for this user, and its refusal names it.
    assert any(m.startswith("Failed to initialize OBO processor: ") and f'for user "{user}"' in m
               for m in capture.messages(level="ERROR"))
    if given == "environment":
        assert f"Env override: VYR_POSTGRES_USER = '{user}' (target: 'obo.postgres_user', default: " \
               'String("postgres"))' in capture.messages("Env override: VYR_POSTGRES_USER")


def test_the_identifiers_separator_is_no_secret(backend, fresh):
    # Named like a credential ("token"), it is the separator of the storage
    # paths: shown in its override line and in every text that holds it.
    separator = "~sep~"
    capture = run_captured(f"""
import dodidod_wrap as d
r = d.stream_process(b"body")
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0,
                                         config_override={{"GLOBAL": {{"token": "~doc~"}}}}))
posted = attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r"))
done({{"configured": configured, "posted": posted}})
""", env=capture_env(fresh, GLOBAL_TOKEN=separator), cwd=fresh)
    assert capture.result["posted"] == ["ok", True]
    assert f"Env override: GLOBAL_TOKEN = '{separator}' (target: 'global.token', default: String(\"\u22ca\u22c9\"))" \
        in capture.messages("Env override: GLOBAL_TOKEN")
    paths = capture.messages("post_event request_storage_path: ")
    assert paths and all(m.startswith(f"post_event request_storage_path: gss{separator}vyr-mvp-master/") for m in paths)
    stored = [r["target"] for r in backend.requests() if r["target"].startswith("/v1/storage/")]
    assert stored and all(separator in urllib.parse.unquote(t) for t in stored)
    # The document's separator is no secret either, though the environment's wins.
    assert not any("****" in m and "storage_path" in m for m in capture.messages(level="DEBUG"))


GRAPH_TEXT = "".join(f"graphword{i * 7919 % 700} " for i in range(900)).encode()


@pytest.mark.parametrize("quote", [
    '{{"edges": {{}}, "nmer_map": {{}}, "query": {body}}}',
    '{{"edges": {{}}, "nmer_map": {{}}, "query": {body_json}}}',
    '{{"edges": {{}}, "nmer_map": {{}}, "tail": "{body_tail}", "key": "{key}"}}',
], ids=["raw", "json-string", "tail-and-key"])
def test_a_graph_reply_that_quotes_its_query_shows_none_of_it(backend, fresh, quote):
    backend.script("/v1/graph/query", [{"quote": quote, "repeat": True}])
    capture = run_captured(f"""
import dodidod_wrap as d
configured = attempt(lambda: d.configure(api_key={API_KEY!r}, tazel_host={backend.url!r}, max_retries=0))
run = attempt(lambda: d.stream_process({GRAPH_TEXT!r}, mime_type="text/plain").nmer_to_edges)
done({{"configured": configured, "run": run}})
""", env=capture_env(fresh, CQF_ENABLE_MORVA="true"), cwd=fresh)
    assert capture.result["run"] == ["ok", {}]
    queries = [r["body_text"].decode() for r in backend.requests() if r["target"] == "/v1/graph/query"]
    assert len(queries) == 1
    sent = queries[0] + API_KEY
    shown = capture.messages("Full API response: ", level="DEBUG")
    assert len(shown) == 1
    # Read raw and with the JSON escapes of a quoted string undone.
    for text in (shown[0], shown[0].replace('\\"', '"').replace("\\\\", "\\")):
        echoed = {sent[i:i + 8] for i in range(len(sent) - 7) if sent[i:i + 8] in text}
        assert not echoed, (sorted(echoed)[:5], text[:300])
    # What the reply says of its own stays readable.
    assert '"edges":{}' in shown[0] and '"nmer_map":{}' in shown[0]
