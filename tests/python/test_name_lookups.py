"""Host names of the back end and of the database, looked up through a name
server of the test's own (tests/support/name_server.py) that the child alone
sees: one that answers, and one that stays silent. A silent name costs only
the calls that need it, each ending by its own deadline; the I/O loop and
every other call go on as if it were not there, and the lookups hold a few
threads at most, however many calls wait for them."""

import json
import os
import subprocess

from conftest import REAPER, run_ok
from loopback_peers import Relay, SilentAddress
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


# ---- names with several addresses, many names at once, names not in ASCII -----------------

TWO = "two.names.test"  # 127.0.0.2 (never answers), then 127.0.0.3 (the local server)


def curl_put(names, url, cert_file, timeout):
    """curl's own outcome for a PUT to `url`, through the same name server:
    [status, seconds]."""
    argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-m", str(timeout),
            "--cacert", cert_file, "-X", "PUT", "--data", "x", url]
    done = subprocess.run(names.command(argv), capture_output=True, text=True, timeout=60)
    status, seconds = done.stdout.split()
    return [int(status), float(seconds)]


FIRST_SILENT = CALLS + """
assert d.configure(KEY, URL, timeout_secs=4, max_retries=1) is True
out["blocking"] = timed_blocking(lambda: d.post_object("o.bin", "eve", data=b"x"))
async def main():
    out["awaited"] = await timed(upload)
asyncio.run(main())
print(json.dumps(out))
"""


def test_a_back_end_name_whose_first_address_is_silent_is_reached_at_the_next(backend, tmp_path):
    """The storage host's first address never answers, its second is the
    local back end: curl gets through within its 4 s by moving on to the
    second address, and so does every upload of the module, blocking and
    awaited, within the same timeout."""
    backend.reset()
    port = backend.https_port
    with NameServer({TWO: ["127.0.0.2", "127.0.0.3"]}) as names, SilentAddress("127.0.0.2", port), \
            Relay("127.0.0.3", port):
        url = f"https://{TWO}:{port}"
        yardstick = curl_put(names, url + "/v1/storage/o.bin", backend.cert_file, 4)
        env = child_env(tmp_path, storage_url=url)
        env["SSL_CERT_FILE"] = backend.cert_file
        out = run_named(FIRST_SILENT.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)), env, tmp_path,
                        names)
    assert yardstick[0] == 200, yardstick
    for name in ("blocking", "awaited"):
        text, seconds = out[name]
        assert text == "returned" and seconds < 4, (name, out[name])


def test_a_database_name_whose_first_address_is_silent_is_connected_at_the_next(backend, database, tmp_path):
    """The database host's first address never answers, its second is the
    server: psql with connect_timeout=2 connects, and so does the module's
    start within its wait (6 s: each address gets its share), and every
    decision reaches the database."""
    backend.reset()
    port = int(database["port"])
    with NameServer({"two.db.names.test": ["127.0.0.2", "127.0.0.3"]}) as names, SilentAddress("127.0.0.2", port), \
            Relay("127.0.0.3", port):
        psql = subprocess.run(
            names.command(["psql", f"host=two.db.names.test port={port} user={database['login_user']} "
                                   f"dbname={database['database']} connect_timeout=2", "-Atc", "select 1"]),
            capture_output=True, text=True, timeout=60,
            env={"PATH": os.environ["PATH"], "PGPASSWORD": database["login_password"]})
        env = database_env(database, tmp_path, "two.db.names.test")
        env["DODIDOD_OBO_MAX_WAIT_MS"] = "6000"
        script = DATABASE.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        out = run_named(script, env, tmp_path, names, DATABASE_PRELUDE)
    assert psql.stdout.strip() == "1", psql.stderr
    assert out["errors"] == [], out["errors"]
    assert out["configured"] < 6, out["configured"]
    assert all(user == "u" for user, _ in out["blocking"] + out["awaited"])


MANY_NAMES = CALLS + """
import threading
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1) is True
d.stream_process(b"warm up!")
def storage_at(name):
    return d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1, config_override={
        "vyr_genai_lib": {"api": {"endpoints": {"storage": f"https://{name}:PORT/v1/storage"}}}})
async def main():
    posts = []
    for name in NAMES:
        assert await storage_at(name) is True
        posts.append(asyncio.ensure_future(timed(upload)))
        await asyncio.sleep(0.1)  # its name asked before the next configure
    out["threads_during"] = threads()
    if FRESH:
        assert await storage_at(FRESH) is True
        out["fresh"] = await timed(upload)
    out["posts"] = await asyncio.gather(*posts)
asyncio.run(main())
out["cores"] = CORES
print(json.dumps(out))
"""


def many_names(backend, tmp_path, names, hosts, fresh, timeout):
    env = child_env(tmp_path)
    env["SSL_CERT_FILE"] = backend.cert_file
    script = (MANY_NAMES.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
              .replace("PORT", str(backend.https_port)).replace("NAMES", repr(hosts))
              .replace("FRESH", repr(fresh)).replace("TIMEOUT", str(timeout)))
    return run_named(script, env, tmp_path, names)


def test_names_that_never_resolve_hold_up_no_fresh_name(backend, tmp_path):
    """Twenty storage hosts whose lookups never end while their uploads wait
    (each by its timeout): an upload to a fresh name that answers beside
    them succeeds at once, and the lookups hold no thread each."""
    backend.reset()
    silent = [f"stuck{i}.names.test" for i in range(20)]
    with NameServer({"fresh.names.test": "127.0.0.1"}, timeout=20) as names:
        out = many_names(backend, tmp_path, names, silent, "fresh.names.test", 5)
        asked = set(names.asked())
    assert out["fresh"][0] == "returned" and out["fresh"][1] < 1, out["fresh"]
    assert set(silent) <= asked
    assert all(text.startswith(TIMED_OUT) for text, _ in out["posts"]), out["posts"]
    assert out["threads_during"] <= out["cores"] + 32, out["threads_during"]


def test_a_slow_name_server_answers_distinct_names_side_by_side(backend, tmp_path):
    """A name server that answers every query 1 to 2 s late, thirty storage
    hosts asked within 3 s: each upload, with its 5 s, succeeds, as curl's
    would (one lookup after another, four at a time, the last would wait
    about ten seconds)."""
    backend.reset()
    hosts = [f"slow{i}.names.test" for i in range(30)]
    with NameServer({h: "127.0.0.1" for h in hosts}, delay=(1.0, 2.0)) as names:
        out = many_names(backend, tmp_path, names, hosts, None, 5)
    assert [text for text, _ in out["posts"]] == ["returned"] * len(hosts), out["posts"]


IDN_SILENT = CALLS + """
assert d.configure(KEY, URL, timeout_secs=2, max_retries=1) is True
d.stream_process(b"warm up!")
async def main():
    many = [asyncio.ensure_future(timed(upload)) for _ in range(300)]
    await asyncio.sleep(1)
    out["threads_during"] = threads()
    out["many"] = await asyncio.gather(*many)
asyncio.run(main())
out["cores"] = CORES
print(json.dumps(out))
"""


def test_a_name_not_in_ascii_is_looked_up_in_its_ascii_form_at_no_thread_each(backend, tmp_path):
    """Three hundred uploads to a storage host named in Unicode whose lookup
    never answers: the name is asked in its ASCII form, once, and the
    uploads, each ending by its timeout, hold no thread each."""
    backend.reset()
    with NameServer(timeout=5) as names:
        env = child_env(tmp_path, storage_url="https://bücher.names.test:443")
        out = run_named(IDN_SILENT.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)), env, tmp_path, names)
        asked = names.asked()
    assert "xn--bcher-kva.names.test" in asked, asked
    assert out["threads_during"] <= out["cores"] + 32, out["threads_during"]
    assert all(text.startswith(TIMED_OUT) for text, _ in out["many"])


OBO_START = """
assert d.configure(KEY, URL, max_retries=0) is True
start = time.monotonic()
async def decide_awaited():
    start = time.monotonic()
    decision = await d.request_obo(b"x", {}, api_user="u")
    return [decision["obo.user.name"], time.monotonic() - start]
async def main():
    calls = [asyncio.ensure_future(decide_awaited()) for _ in range(CALLS)]
    await asyncio.sleep(0.5)
    during = threads()
    return during, await asyncio.gather(*calls)
during, awaited = asyncio.run(main())
starts = sum(e.startswith("Failed to connect to PostgreSQL") for e in errors)
print(json.dumps({"awaited": awaited, "threads_during": during, "cores": CORES, "starts": starts,
                  "took": time.monotonic() - start}))
"""


def test_a_failing_obo_start_runs_once_at_a_time_and_every_decision_ends_by_its_wait(backend, database, tmp_path):
    """The database's host name never resolves and no processor was
    started: a thousand awaited decisions share one start (a second one
    only after its back-off), each ends within its 1 s wait without the
    database, and they hold no thread each."""
    backend.reset()
    with NameServer(timeout=5) as names:
        script = OBO_START.replace("KEY", repr(KEY)).replace("URL", repr(backend.url)).replace("CALLS", "1000")
        out = run_named(script, database_env(database, tmp_path, "db." + SILENT), tmp_path, names, DATABASE_PRELUDE)
    limit = WAIT_MS / 1000 * 1.1 + 0.2
    assert all(user == "u" and seconds <= limit for user, seconds in out["awaited"]), \
        max(seconds for _, seconds in out["awaited"])
    # configure's own start, then the decisions' one.
    assert out["starts"] == 2, out["starts"]
    assert out["threads_during"] <= out["cores"] + 32, out["threads_during"]


FORK_WITH_LOOKUPS = REAPER + CALLS + """
import threading
assert d.configure(KEY, URL, timeout_secs=20, max_retries=1) is True
d.stream_process(b"warm up!")
def storage_at(name):
    return d.configure(KEY, URL, timeout_secs=20, max_retries=1, config_override={
        "vyr_genai_lib": {"api": {"endpoints": {"storage": f"https://{name}:PORT/v1/storage"}}}})
stuck = []
for i in range(4):
    storage_at(f"stuck{i}.names.test")
    t = threading.Thread(target=lambda: d.post_object("o.bin", "eve", data=b"x"), daemon=True)
    t.start()
    stuck.append(t)
    time.sleep(0.2)
storage_at("fresh.names.test")
pids = []
for round in range(ROUNDS):
    pid = os.fork()
    if pid == 0:
        try:
            ok = d.post_object("o.bin", "eve", data=b"x") is True
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    pids.append(pid)
    time.sleep(0.05)
print(json.dumps({"codes": exit_codes(pids)}))
"""


def test_a_child_forked_while_lookups_hang_looks_names_up_afresh(backend, tmp_path):
    """A parent has four uploads waiting for names that never resolve; each
    child forked then uploads to a fresh name that answers, and succeeds:
    its lookups are its own, started afresh."""
    backend.reset()
    with NameServer({"fresh.names.test": "127.0.0.1"}, timeout=20) as names:
        env = child_env(tmp_path)
        env["SSL_CERT_FILE"] = backend.cert_file
        script = (FORK_WITH_LOOKUPS.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
                  .replace("PORT", str(backend.https_port)).replace("ROUNDS", "16"))
        out = run_named(script, env, tmp_path, names)
    assert out["codes"] == [0] * 16, out["codes"]
