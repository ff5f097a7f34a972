"""OBO fails closed. With the database stopped, frozen past its deadline or
answering errors, the graph still decides, with the caller's identity: the
results are those of a healthy run. With the graph answering 500, timing out
or without a key to ask it, every nmer stays redacted. Each scenario runs in a
fresh interpreter, once with Python logging at WARNING and once at DEBUG, and
both give the same results."""

import json
import re
import subprocess

import pytest

import pg_harness
from conftest import SUPPORT, run_ok
from test_obo_pipeline import KEY, admin_query, clear_chunks, deny_every, obo_env, text_body
from text_capture import Capture

LEVELS = ("WARNING", "DEBUG")
MARKER = re.compile(rb" ?!-REDACTED [0-9]+B DODIDOD\.IO-! ?")
BLOCK = 1000
# Every wait on a frozen database ends this soon.
MAX_WAIT_MS = "500"

SCENARIO = """
import json, logging, sys
sys.path.insert(0, {support!r})
import pg_harness
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
root = logging.getLogger()
root.setLevel(logging.{level})
root.addHandler(Keep())
import dodidod_wrap
info = {info!r}
assert dodidod_wrap.configure({key!r}, {url!r}, max_retries=0, timeout_secs=1)
{after_configure}
out = {{}}
try:
    for name, (path, mime, direction) in {inputs!r}.items():
        body = open(path, "rb").read()
        r = dodidod_wrap.stream_process(iter([body[i:i + {block}] for i in range(0, len(body), {block})]),
                                        mime_type=mime, api_user={user!r}, api_id="api-1", direction=direction,
                                        obo_user={user!r}, obo_api="api-1")
        out[name] = [r.redacted_content.hex(), sorted(r.obo.get("obo.redact.nmers", []))]
    chunk_dict = {{int(k): bytes.fromhex(v) for k, v in {chunk_dict!r}.items()}}
    chunk = b" ".join(chunk_dict.values())
    for fn in ("request_obo", "response_obo"):
        before = len(records)
        extra = dict(obo_user={user!r}, obo_api="api-1") if fn == "response_obo" else {{}}
        d = getattr(dodidod_wrap, fn)(chunk, chunk_dict, api_user={user!r}, api_id="api-1", **extra)
        undecided = [m for _, level, m in records[before:] if level == "WARNING" and "could not decide" in m]
        out[fn] = [d["obo.user.name"], sorted(d["obo.redact.nmers"]), undecided]
finally:
    {cleanup}
print(json.dumps({{"out": out, "records": records}}))
"""


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """Two bodies on disk, the chunks an OBO-off run makes of them, and a
    chunk map for the direct calls."""
    folder = tmp_path_factory.mktemp("fail-closed")
    text = text_body(2500, 41)
    doc = json.dumps({"note": text_body(900, 42).decode(), "items": [text_body(700, 43).decode()],
                      "nested": {"deep": text_body(600, 44).decode()}, "count": 7}).encode()
    inputs = {}
    chunks = {}
    # The runs' index files go to ./.dodidod: keep them in the folder.
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(folder)
        for name, body, mime, direction in (("text request", text, "text/plain", "request"),
                                            ("text response", text, "text/plain", "response"),
                                            ("json request", doc, "application/json", "request")):
            path = folder / (name.replace(" ", "-") + ".bin")
            path.write_bytes(body)
            inputs[name] = (str(path), mime, direction)
            chunks[name] = clear_chunks(iter([body[i:i + BLOCK] for i in range(0, len(body), BLOCK)]), mime)
    picked = [(n, c) for n, c in chunks["text request"].items() if len(c) >= 16][:6]
    assert len(picked) == 6
    return {"inputs": inputs, "chunks": chunks, "chunk_dict": {str(n): c.hex() for n, c in picked},
            "nmers": sorted(n for n, _ in picked)}


def ensure_running(info: dict) -> None:
    """The server as the module found it: running and not frozen."""
    try:
        pg_harness.resume_server(info)
    except OSError:
        pass  # not running: no pid file
    try:
        pg_harness.pg_ctl(info, "status")
    except subprocess.CalledProcessError:
        pg_harness.start_server(info)


def run_scenario(backend, database, tmp_path, material, level, *, user="alice", key=KEY, after_configure="",
                 cleanup="pass", **extra):
    script = SCENARIO.format(support=str(SUPPORT), level=level, info=database, key=key, url=backend.url,
                             after_configure=after_configure, inputs=material["inputs"], block=BLOCK, user=user,
                             chunk_dict=material["chunk_dict"], cleanup=cleanup)
    settings = dict(CQF_ENABLE_MORVA="false", DODIDOD_OBO_MAX_WAIT_MS=MAX_WAIT_MS)
    settings.update(extra)
    try:
        done = run_ok(script, env=obo_env(database, tmp_path, **settings), cwd=tmp_path, timeout=300)
    finally:
        ensure_running(database)
    return json.loads(done.strip().splitlines()[-1])


def deny_all(backend, material) -> None:
    deny_every(backend, {n for c in material["chunks"].values() for n in c} | set(material["nmers"]))


def check_nothing_in_clear(result: dict, material, database) -> None:
    """No chunk of any body in clear in its redacted content, and none in any
    record that is not there to show body values; no database password."""
    for name, (content_hex, nmers) in ((k, v) for k, v in result["out"].items() if k in material["inputs"]):
        content = bytes.fromhex(content_hex)
        assert nmers, name
        for chunk in material["chunks"][name].values():
            assert chunk not in content, name
        if name.startswith("text"):
            assert len(MARKER.sub(b"", content)) <= 64, name
    denied = [chunk for chunks in material["chunks"].values() for chunk in chunks.values()]
    Capture(records=result["records"]).assert_clean(passwords=[database["login_password"]], denied=denied)


@pytest.fixture(scope="module")
def healthy(backend, database, tmp_path_factory, material):
    """A run against a healthy database and a graph that denies every nmer."""
    deny_all(backend, material)
    results = [run_scenario(backend, database, tmp_path_factory.mktemp("healthy"), material, level)
               for level in LEVELS]
    assert results[0]["out"] == results[1]["out"]
    check_nothing_in_clear(results[0], material, database)
    return results[0]["out"]


DATABASE_FAILURES = {
    "stopped": dict(after_configure="pg_harness.stop_server(info)"),
    "frozen": dict(after_configure="pg_harness.pause_server(info)", cleanup="pg_harness.resume_server(info)"),
    "erring": dict(user="mallory"),
    "stopped before configure": dict(),
}


@pytest.mark.parametrize("failure", DATABASE_FAILURES)
def test_a_database_failure_leaves_the_decision_to_the_graph(backend, database, tmp_path, material, healthy,
                                                             failure):
    settings = DATABASE_FAILURES[failure]
    user = settings.get("user", "alice")
    if failure == "erring":
        admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode) VALUES "
                              "('request_obo', 'mallory', 'raise'), ('response_obo', 'mallory', 'raise') "
                              "ON CONFLICT DO NOTHING")
    deny_all(backend, material)
    for level in LEVELS:
        if failure == "stopped before configure":
            pg_harness.stop_server(database)
        result = run_scenario(backend, database, tmp_path, material, level, **settings)
        out = result["out"]
        check_nothing_in_clear(result, material, database)
        # The graph decided as for a healthy database that found no row.
        for name in material["inputs"]:
            assert out[name] == healthy[name], (level, name)
        for fn in ("request_obo", "response_obo"):
            assert out[fn] == [user, material["nmers"], []], (level, fn)
        errors = [m for name, lv, m in result["records"] if lv == "ERROR" and name == "dodidod.obo_processor"]
        assert errors, level
    if failure == "erring":
        calls = admin_query(database, "SELECT count(*) FROM obo_test.calls WHERE api_user = 'mallory' "
                                      "AND fn IN ('request_obo', 'response_obo')")
        assert calls == ["0"]  # a failed call rolls its log row back: every decision's query raised


NOT_AN_OBJECT = "Failed to lookup nmer data: Invalid response format: not a JSON object"
GRAPH_FAILURES = {
    "answering 500": dict(replies=[{"status": 500, "body": "graph down", "repeat": True}],
                          cause="Server returned error 500"),
    "timing out": dict(replies=[{"delay": 2.5, "repeat": True}], cause="Failed to lookup nmer data: "),
    "without a key": dict(replies=[], key=None, cause="no back-end client is configured for the graph lookup"),
    # Replies of another shape than the graph's say nothing of any nmer.
    "answering null": dict(replies=[{"body": "null", "repeat": True}], cause=NOT_AN_OBJECT),
    "answering an array": dict(replies=[{"body": [{"edges": {}, "nmer_map": {}}], "repeat": True}],
                               cause=NOT_AN_OBJECT),
    "answering a string": dict(replies=[{"body": '"edges"', "repeat": True}], cause=NOT_AN_OBJECT),
    "answering without edges": dict(replies=[{"body": {"nmer_map": {}}, "repeat": True}],
                                    cause="Failed to lookup nmer data: Missing edges in response"),
    "naming nmers otherwise": dict(
        replies=[{"body": {"edges": {"e1": {}}, "nmer_map": {"first": {"edge": ["e1"]}}}, "repeat": True}],
        cause="Failed to lookup nmer data: Invalid nmer name in nmer_map"),
}


@pytest.mark.parametrize("failure", GRAPH_FAILURES)
def test_a_graph_that_cannot_decide_redacts_every_nmer(backend, database, tmp_path, material, failure):
    settings = GRAPH_FAILURES[failure]
    for level in LEVELS:
        backend.reset()
        backend.script("/v1/graph/query", settings["replies"])
        result = run_scenario(backend, database, tmp_path, material, level, key=settings.get("key", KEY))
        check_nothing_in_clear(result, material, database)
        for fn in ("request_obo", "response_obo"):
            user, nmers, undecided = result["out"][fn]
            assert (user, nmers) == ("alice", material["nmers"]), (level, fn)
            # One warning for the call, naming the cause, not one per nmer.
            assert len(undecided) == 1, (level, fn, undecided)
            assert settings["cause"] in undecided[0] and "redacting all 6 nmers" in undecided[0], undecided
        asked = [r for r in backend.requests() if r["target"].startswith("/v1/graph/query")]
        assert bool(asked) == (failure != "without a key"), level


def test_a_graph_reply_with_no_edges_knows_nothing(backend, database, tmp_path, material):
    # Empty "edges" (even without "nmer_map") is the graph's own answer:
    # nothing is redacted.
    backend.reset()
    backend.script("/v1/graph/query", [{"body": {"edges": {}}, "repeat": True}])
    result = run_scenario(backend, database, tmp_path, material, "WARNING")
    for name in material["inputs"]:
        content_hex, nmers = result["out"][name]
        assert nmers == [] and MARKER.search(bytes.fromhex(content_hex)) is None, name
    for fn in ("request_obo", "response_obo"):
        assert result["out"][fn] == ["alice", [], []], fn
