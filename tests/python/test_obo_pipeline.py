"""OBO with `configure` pointing at the private PostgreSQL cluster and the
scripted back end: the three functions, live redaction in stream_process
and many concurrent runs. Each scenario runs in a fresh interpreter."""

import json
import os
import subprocess
from pathlib import Path

import dodidod_wrap
import pytest

from conftest import INTERRUPTER, run_ok, scrubbed_env


KEY = "key-0123456789abcdef"




def admin_query(info: dict, sql: str) -> list[str]:
    env = dict(os.environ, PGPASSWORD=info["admin_password"])
    cmd = [os.path.join(info["bindir"], "psql"), "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
           "-p", str(info["port"]), "-U", info["admin_user"], "-d", info["database"], "-c", sql]
    return subprocess.run(cmd, text=True, check=True, env=env, capture_output=True).stdout.splitlines()


def obo_env(database: dict, tmp_path: Path, **extra: str) -> dict:
    settings = dict(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"), ENABLE_OBO="true",
                    VYR_POSTGRES_HOST=database["host"], VYR_POSTGRES_PORT=str(database["port"]),
                    VYR_POSTGRES_USER=database["login_user"], VYR_POSTGRES_PASSWORD=database["login_password"],
                    VYR_POSTGRES_DATABASE=database["database"])
    settings.update(extra)
    return scrubbed_env(**settings)


def run_configured(script: str, backend, database, tmp_path: Path, **extra: str):
    prelude = f"""
import asyncio, json, dodidod_wrap
assert dodidod_wrap.configure({KEY!r}, {backend.url!r}, max_retries=0)
"""
    out = run_ok(prelude + script, env=obo_env(database, tmp_path, **extra), cwd=tmp_path, timeout=300)
    return json.loads(out.strip().splitlines()[-1])


def test_the_three_functions_blocking_and_awaited(backend, database, tmp_path):
    backend.reset()
    out = run_configured("""
async def awaited():
    return [await dodidod_wrap.request_obo(b"abc", {}), await dodidod_wrap.response_obo(b"abc", {}, api_user="x"),
            await dodidod_wrap.original_call_terminated()]
blocking = [dodidod_wrap.request_obo(b"abc", {}), dodidod_wrap.response_obo(b"abc", {-1: b"abc"}, api_user="x"),
            dodidod_wrap.original_call_terminated()]
print(json.dumps({"blocking": [list(r.items()) if isinstance(r, dict) else r for r in blocking],
                  "awaited": [list(r.items()) if isinstance(r, dict) else r for r in asyncio.run(awaited())]}))
""", backend, database, tmp_path)
    decision = [["obo.user.name", "anonymous"], ["obo.api.id", "default"], ["obo.redact.nmers", []]]
    for kind in ("blocking", "awaited"):
        assert out[kind][0] == decision
        assert out[kind][1] == decision
        assert out[kind][2] == 0
    calls = admin_query(database, "SELECT fn || ' ' || api_user || ' ' || array_to_string(args, ',') "
                                  "FROM obo_test.calls WHERE fn IN ('request_obo', 'original_call_terminated') "
                                  "ORDER BY id")
    assert any(line.startswith("request_obo anonymous") and "default" in line for line in calls)
    assert any(line.startswith("original_call_terminated anonymous") and "default" in line for line in calls)


def test_with_obo_off_there_is_no_processor(backend, database, tmp_path):
    backend.reset()
    out = run_configured("""
try:
    dodidod_wrap.request_obo(b"abc", {})
except RuntimeError as error:
    print(json.dumps(str(error)))
""", backend, database, tmp_path, ENABLE_OBO="false")
    assert out == "OBO processor not available"


def test_ctrl_c_ends_a_running_query_and_a_wait_for_a_connection(backend, database, tmp_path):
    backend.reset()
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode, sleep_s) "
                          "VALUES ('request_obo', 'sleepy-ctrl-c', 'sleep', 8) "
                          "ON CONFLICT (fn, api_user) DO UPDATE SET mode = 'sleep', sleep_s = 8")
    out = run_configured(INTERRUPTER + """
query = interrupted(lambda: dodidod_wrap.request_obo(b"abc", {}, api_user="sleepy-ctrl-c"))
# Calls on five other threads hold every connection of the pool; the next
# call, whose own query would answer at once, waits for one.
for _ in range(5):
    threading.Thread(target=dodidod_wrap.request_obo, args=(b"abc", {}), kwargs={"api_user": "sleepy-ctrl-c"},
                     daemon=True).start()
time.sleep(1.0)
acquire = interrupted(lambda: dodidod_wrap.request_obo(b"abc", {}, api_user="quick-ctrl-c"))
print(json.dumps({"query": query, "acquire": acquire}))
""", backend, database, tmp_path)
    for wait in ("query", "acquire"):
        kind, seconds = out[wait]
        assert kind == "KeyboardInterrupt" and seconds < 1.0, (wait, out[wait])


def text_body(size: int, seed: int) -> bytes:
    import random
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    return " ".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
                    for _ in range(size // 6)).encode()[:size]


def clear_chunks(body, mime: str) -> dict:
    """The chunks of an OBO-off run of the same input (this process has no
    configure, so its runs never redact)."""
    result = dodidod_wrap.stream_process(body, mime_type=mime)
    return dict(result.fingerprints)


def deny_every(backend, nmers) -> None:
    backend.reset()
    backend.script("/v1/graph/query", [{"graph": {str(n): ["denied-edge"] for n in nmers},
                                        "graph_edges": {"denied-edge": {"auth.allow": "{nobody}"}}, "repeat": True}])


SHAPES = {
    "bytes": "body",
    "1": "iter([body[i:i + 1] for i in range(len(body))])",
    "7": "iter([body[i:i + 7] for i in range(0, len(body), 7)])",
    "100": "iter([body[i:i + 100] for i in range(0, len(body), 100)])",
    "8192": "iter([body[i:i + 8192] for i in range(0, len(body), 8192)])",
    "file": "path",
}


@pytest.mark.parametrize("strategy", ["by_nmers", "by_values", "by_keys[(note)]"])
def test_denied_content_never_comes_back_in_clear(backend, database, tmp_path, in_tmp_cwd, strategy):
    text = text_body(12000, 3)
    json_doc = json.dumps({"note": text_body(3000, 4).decode(), "copy": {"again": text_body(3000, 4).decode()},
                           "other": text_body(500, 5).decode()}).encode()
    (tmp_path / "text.bin").write_bytes(text)
    (tmp_path / "doc.json").write_bytes(json_doc)
    files = {"text/plain": str(tmp_path / "text.bin"), "application/json": str(tmp_path / "doc.json")}
    # Blocks are normalised one by one, so each shape has chunks of its own.
    chunks = {}
    for mime, path in files.items():
        body = open(path, "rb").read()
        for name, shape in SHAPES.items():
            chunks[mime + " " + name] = clear_chunks(eval(shape, {"body": body, "path": path}), mime)
    deny_every(backend, {n for c in chunks.values() for n in c})
    out = run_configured(f"""
results = {{}}
for mime, path in (("text/plain", {str(tmp_path / "text.bin")!r}), ("application/json", {str(tmp_path / "doc.json")!r})):
    body = open(path, "rb").read()
    for name, shape in {SHAPES!r}.items():
        r = dodidod_wrap.stream_process(eval(shape), mime_type=mime, api_user="alice", api_id="api-1",
                                        obo_user="alice", obo_api="api-1")
        results[mime + " " + name] = [r.redacted_content.hex(), r.obo["obo.user.name"], len(r.obo.get("obo.redact.nmers", []))]
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")
    import re
    marker = re.compile(rb" ?!-REDACTED [0-9]+B DODIDOD\.IO-! ?")
    for key, (content_hex, _, redacted) in out.items():
        content = bytes.fromhex(content_hex)
        mime = key.split(" ")[0]
        assert redacted > 0, key
        for chunk in chunks[key].values():
            assert chunk not in content, key
        if mime == "text/plain":
            assert len(marker.sub(b"", content)) <= 64, key


def test_a_run_that_redacts_reports_its_redacted_nmers_whatever_the_names(backend, database, tmp_path, in_tmp_cwd):
    text = text_body(3000, 81)
    doc = json.dumps({"note": text_body(700, 82).decode(), "more": [text_body(400, 83).decode()]}).encode()
    deny_every(backend, set(clear_chunks(text, "text/plain")) | set(clear_chunks(doc, "application/json")))
    (tmp_path / "text.bin").write_bytes(text)
    (tmp_path / "doc.json").write_bytes(doc)
    out = run_configured(f"""
results = {{}}
for mime, path in (("text/plain", {str(tmp_path / "text.bin")!r}), ("application/json", {str(tmp_path / "doc.json")!r})):
    for named, names in (("unnamed", {{}}), ("named", dict(obo_user="alice", obo_api="api-1"))):
        r = dodidod_wrap.stream_process(path, mime_type=mime, api_user="alice", api_id="api-1", **names)
        results[mime + " " + named] = [r.obo, b"!-REDACTED" in bytes(r.redacted_content)]
print(json.dumps(results))
""", backend, database, tmp_path, CQF_ENABLE_MORVA="false")
    for mime in ("text/plain", "application/json"):
        unnamed, named = out[mime + " unnamed"], out[mime + " named"]
        assert unnamed[1] and named[1], mime
        # The names are those the run was given on whose behalf it ran.
        assert (unnamed[0]["obo.user.name"], unnamed[0]["obo.api.id"]) == ("", ""), mime
        assert (named[0]["obo.user.name"], named[0]["obo.api.id"]) == ("alice", "api-1"), mime
        assert unnamed[0]["obo.redact.nmers"], mime
        assert sorted(unnamed[0]["obo.redact.nmers"]) == sorted(named[0]["obo.redact.nmers"]), mime


def test_allowed_content_is_the_clear_run(backend, database, tmp_path, in_tmp_cwd):
    backend.reset()
    body = text_body(20000, 8)
    expected = dodidod_wrap.stream_process(iter([body[i:i + 100] for i in range(0, len(body), 100)]),
                                           mime_type="text/plain")
    (tmp_path / "body.bin").write_bytes(body)
    out = run_configured(f"""
body = open({str(tmp_path / "body.bin")!r}, "rb").read()
r = dodidod_wrap.stream_process(iter([body[i:i + 100] for i in range(0, len(body), 100)]), mime_type="text/plain",
                                api_user="alice", api_id="api-1")
print(json.dumps([r.redacted_content.hex(), r.obo]))
""", backend, database, tmp_path, CQF_ENABLE_MORVA="false")
    assert bytes.fromhex(out[0]) == bytes(expected.redacted_content)
    assert out[1] == {"obo.user.name": "", "obo.api.id": ""} or out[1]["obo.redact.nmers"] == []


STRESS = """
import os
body = open({path!r}, "rb").read()
def run(i):
    return dodidod_wrap.stream_process(iter([body[j:j + 8192] for j in range(0, len(body), 8192)]),
                                       mime_type="text/plain", api_user="alice", api_id="api-1")
serial = bytes(run(0).redacted_content)
async def many():
    return await asyncio.gather(*[dodidod_wrap.stream_process(
        iter([body[j:j + 8192] for j in range(0, len(body), 8192)]), mime_type="text/plain", api_user="alice",
        api_id="api-1") for _ in range(50)])
results = asyncio.run(many())
print(json.dumps({{"same": all(bytes(r.redacted_content) == serial for r in results), "n": len(results),
                  "redacted": serial.count(b"!-REDACTED")}}))
"""


@pytest.mark.parametrize("pool", ["installed", "fallback"])
def test_fifty_concurrent_runs_match_the_serial_run_within_ten_connections(backend, database, tmp_path,
                                                                         in_tmp_cwd, pool):
    body = text_body(200_000, 11)
    chunks = clear_chunks(body, "text/plain")
    deny_every(backend, list(chunks)[::2])
    (tmp_path / "body.bin").write_bytes(body)
    extra = {"CQF_ENABLE_MORVA": "false"}
    script = STRESS.format(path=str(tmp_path / "body.bin"))
    if pool == "fallback":
        # configure's start fails (the login role may not log in yet); the
        # role is then let in and every run finds no installed processor.
        admin_query(database, f"ALTER ROLE {database['login_user']} NOLOGIN")
        let_in = [os.path.join(database["bindir"], "psql"), "-X", "-q", "-h", "127.0.0.1", "-p", str(database["port"]),
                  "-U", database["admin_user"], "-d", database["database"], "-c",
                  f"ALTER ROLE {database['login_user']} LOGIN"]
        script = (f"import subprocess\nsubprocess.run({let_in!r}, env={{'PGPASSWORD': {database['admin_password']!r}}}, "
                  "check=True, capture_output=True)\n" + script)
    import threading
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            rows = admin_query(database, "SELECT count(*) FROM pg_stat_activity WHERE usename = "
                                         f"'{database['login_user']}'")
            peak[0] = max(peak[0], int(rows[0]))
            stop.wait(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        out = run_configured(script, backend, database, tmp_path, **extra)
    finally:
        stop.set()
        watcher.join()
        admin_query(database, f"ALTER ROLE {database['login_user']} LOGIN")
    assert out["n"] == 50 and out["same"]
    assert out["redacted"] > 0
    assert peak[0] <= 10
