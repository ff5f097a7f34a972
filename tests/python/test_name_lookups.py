"""Host names of the back end and of the database, looked up through a name
server of the test's own (tests/support/name_server.py) that the child alone
sees: one that answers, and one that stays silent. A silent name costs only
the calls that need it, each ending by its own deadline; the I/O loop and
every other call go on as if it were not there, and the lookups hold a few
threads at most, however many calls wait for them."""

import json

from conftest import run_ok
from name_server import NameServer
from test_database_waits import PRELUDE as DATABASE_PRELUDE
from test_network_waits import PRELUDE, child_env
from test_obo_pipeline import KEY, obo_env

SILENT = "silent.names.test"
ANSWERED = "backend.names.test"  # in the fake back end's certificate too
TIMEOUT = 1.0


def run_named(script, env, tmp_path, names, prelude=PRELUDE):
    out = run_ok(prelude + script, env=env, cwd=tmp_path, timeout=120, wrap=names.command)
    return json.loads(out.strip().splitlines()[-1])


CALLS = """
def discovery():
    return d.emit_api_discovery("api.example", "/p", "GET", "https", "src", "2024-01-01T00:00:00Z")

def upload():
    return d.apost_object("o.bin", "eve", data=b"x")

async def timed(call):
    start = time.monotonic()
    try:
        await call()
        return ["returned", time.monotonic() - start]
    except RuntimeError as error:
        return [str(error), time.monotonic() - start]

out = {}

async def beside_a_named_call():
    named = asyncio.ensure_future(timed(upload))
    await asyncio.sleep(0.1)
    out["beside"] = await timed(discovery)
    out["named"] = await named
    out["right_after"] = await timed(discovery)

def timed_blocking(call):
    start = time.monotonic()
    try:
        call()
        return ["returned", time.monotonic() - start]
    except RuntimeError as error:
        return [str(error), time.monotonic() - start]
"""

SILENT_BACKEND = CALLS + """
assert d.configure(KEY, URL, timeout_secs=1, max_retries=1) is True
d.stream_process(b"warm up!")
async def main():
    await beside_a_named_call()
    many = [asyncio.ensure_future(timed(upload)) for _ in range(200)]
    await asyncio.sleep(0.5)
    out["threads_during"] = threads()
    out["many"] = await asyncio.gather(*many)
    out["after_many"] = await timed(discovery)
asyncio.run(main())
out["blocking_named"] = timed_blocking(lambda: d.post_object("o.bin", "eve", data=b"x"))
out["blocking_after"] = timed_blocking(discovery)
out["cores"] = CORES
print(json.dumps(out))
"""

TIMED_OUT = "Error posting object: Failed to upload to storage: HTTP request error: Operation timed out after "


def test_a_back_end_name_that_never_resolves_costs_only_its_own_calls(backend, tmp_path):
    """The storage endpoint's name gets no answer; the search endpoint is
    the local back end. Each upload ends by its timeout; a search post
    beside it, and one made right after it ended, complete in their usual
    few milliseconds; two hundred uploads waiting for the name hold one
    lookup's thread, not one each."""
    backend.reset()
    with NameServer(timeout=5) as names:
        env = child_env(tmp_path, storage_url=f"https://{SILENT}:443", search_url=backend.url)
        out = run_named(SILENT_BACKEND.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)), env, tmp_path,
                        names)
        assert SILENT in names.asked()
    for name in ("named", "blocking_named"):
        text, seconds = out[name]
        assert text.startswith(TIMED_OUT) and seconds <= TIMEOUT * 1.1, (name, out[name])
    for name in ("beside", "right_after", "after_many", "blocking_after"):
        assert out[name][0] == "returned" and out[name][1] < 0.25, (name, out[name])
    assert out["threads_during"] <= out["cores"] + 16, out["threads_during"]
    assert len(out["many"]) == 200
    assert all(text.startswith(TIMED_OUT) and seconds <= TIMEOUT * 1.1 for text, seconds in out["many"]), \
        max(seconds for _, seconds in out["many"])


PROXIED = CALLS + """
assert d.configure(KEY, URL, timeout_secs=1, max_retries=1) is True
asyncio.run(beside_a_named_call())
print(json.dumps(out))
"""


def test_a_proxy_name_that_never_resolves_holds_no_loop_either(backend, tmp_path):
    """Through a proxy libcurl looks the proxy's name up itself: when that
    lookup never answers, the upload still ends by its timeout and the
    direct calls beside it and after it are untouched."""
    backend.reset()
    with NameServer(timeout=5) as names:
        env = child_env(tmp_path, storage_url=backend.tls_url, search_url=backend.url)
        env["HTTPS_PROXY"] = f"http://proxy.{SILENT}:3128"
        out = run_named(PROXIED.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)), env, tmp_path, names)
        assert f"proxy.{SILENT}" in names.asked()
    text, seconds = out["named"]
    assert text.startswith(TIMED_OUT) and seconds <= TIMEOUT * 1.1, out["named"]
    for name in ("beside", "right_after"):
        assert out[name][0] == "returned" and out[name][1] < 0.25, (name, out[name])


ANSWERED_BACKEND = CALLS + """
assert d.configure(KEY, URL, timeout_secs=5, max_retries=1) is True
blocking = [d.post_object(f"o{i}.bin", "eve", data=b"x") for i in range(3)]
async def main():
    return await asyncio.gather(*[d.apost_object(f"a{i}.bin", "eve", data=b"x") for i in range(20)])
print(json.dumps({"blocking": blocking, "awaited": asyncio.run(main())}))
"""


def test_a_back_end_name_that_answers_is_reached_by_it_and_looked_up_once(backend, tmp_path):
    """The storage endpoint is the local back end's TLS twin under a name
    that the name server answers: uploads reach it by that name (its
    certificate names it), and the name is looked up once for all of them."""
    backend.reset()
    port = backend.tls_url.rsplit(":", 1)[1]
    with NameServer({ANSWERED: "127.0.0.1"}) as names:
        env = child_env(tmp_path, storage_url=f"https://{ANSWERED}:{port}")
        env["SSL_CERT_FILE"] = backend.cert_file
        out = run_named(ANSWERED_BACKEND.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)), env, tmp_path,
                        names)
        asked = names.asked()
    assert out == {"blocking": [True] * 3, "awaited": [True] * 20}, out
    uploads = [r for r in backend.requests() if r["target"].startswith("/v1/storage")]
    assert len(uploads) == 23 and all(r["tls"] for r in uploads)
    # One lookup: its A and AAAA queries.
    assert 1 <= asked.count(ANSWERED) <= 2, asked


# ---- the database's host name ---------------------------------------------------------------

DATABASE = """
start = time.monotonic()
assert d.configure(KEY, URL, max_retries=0) is True
configured = time.monotonic() - start
def decide():
    start = time.monotonic()
    decision = d.request_obo(b"x", {}, api_user="u")
    return [decision["obo.user.name"], time.monotonic() - start]
async def decide_awaited():
    start = time.monotonic()
    decision = await d.request_obo(b"x", {}, api_user="u")
    return [decision["obo.user.name"], time.monotonic() - start]
async def main():
    return await asyncio.gather(*[decide_awaited() for _ in range(20)])
blocking = [decide() for _ in range(2)]
awaited = asyncio.run(main())
print(json.dumps({"configured": configured, "blocking": blocking, "awaited": awaited, "errors": errors}))
"""

WAIT_MS = 1000


def database_env(database, tmp_path, host):
    env = obo_env(database, tmp_path, CQF_ENABLE_MORVA="false", DODIDOD_OBO_MAX_WAIT_MS=str(WAIT_MS))
    env["VYR_POSTGRES_HOST"] = host
    return env


def test_a_database_name_that_never_resolves_ends_each_wait_by_its_limit(backend, database, tmp_path):
    """The database's host name gets no answer: configure, and every
    decision after it, end by the database wait limit, as they do for a
    server that never answers, instead of waiting out the name server."""
    backend.reset()
    with NameServer(timeout=5) as names:
        script = DATABASE.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        out = run_named(script, database_env(database, tmp_path, "db." + SILENT), tmp_path, names, DATABASE_PRELUDE)
    limit = WAIT_MS / 1000 * 1.1
    # configure's own steps (the deployment document, the workspace) beside the wait.
    assert out["configured"] <= limit + 0.5, out["configured"]
    for user, seconds in out["blocking"] + out["awaited"]:
        assert user == "u" and seconds <= limit, (user, seconds)
    # As for a server that never answers: the pool timed out.
    assert "Failed to connect to PostgreSQL: pool timed out while waiting for an open connection" in out["errors"]
    assert not any("translate host name" in e for e in out["errors"]), out["errors"]


def test_a_database_name_that_answers_is_connected_to_by_its_address(backend, database, tmp_path):
    """The database's host name is answered by the name server: decisions
    reach the server at its address, with the name kept for libpq."""
    backend.reset()
    with NameServer({"db.names.test": database["host"]}) as names:
        script = DATABASE.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        out = run_named(script, database_env(database, tmp_path, "db.names.test"), tmp_path, names, DATABASE_PRELUDE)
        assert "db.names.test" in names.asked()
    assert out["errors"] == [], out["errors"]
    assert all(user == "u" for user, _ in out["blocking"] + out["awaited"])
