"""Waits on the OBO database hold sockets, not threads: decisions against a
database peer that stalls, awaited and blocking, some cancelled. Each
scenario runs in a fresh interpreter; the peers run here. Every call ends by
its deadline with the decision it falls back to and the database error in the
log, the process keeps no more threads than its cores and a few, a blocking
call ends at once on Ctrl-C, and no descriptor or server session is left
behind once the calls end."""

import json
import random
import re
import time

import pytest

from conftest import INTERRUPTER, run_ok
from stalling_database import MODES, StallingDatabase
from test_network_waits import PRELUDE as WAITS_PRELUDE
from test_obo_pipeline import KEY, admin_query, obo_env

PRELUDE = WAITS_PRELUDE + """
import logging, socket
import dodidod_wrap
errors = []
class Errors(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.ERROR:
            errors.append(record.getMessage())
logging.getLogger("dodidod").addHandler(Errors())
logging.getLogger("dodidod").setLevel(logging.WARNING)
def peer_mode(port, mode):
    with socket.create_connection(("127.0.0.1", port)) as control:
        control.sendall(b"MODE!" + mode.encode() + b"\\n")
        control.recv(1)
"""


def peer_env(database, tmp_path, port, wait_ms):
    env = obo_env(database, tmp_path, CQF_ENABLE_MORVA="false", DODIDOD_OBO_MAX_WAIT_MS=str(wait_ms))
    env["VYR_POSTGRES_PORT"] = str(port)
    env["VYR_POSTGRES_HOST"] = "127.0.0.1"
    return env


def run_child(script, env, tmp_path):
    out = run_ok(PRELUDE + script, env=env, cwd=tmp_path, timeout=120)
    return json.loads(out.strip().splitlines()[-1])


# The texts of a decision whose database did not answer in time (the first
# form for a connection that never came, when the pool's probes are on).
GAVE_UP = re.compile(r"request_obo: (OBO Database error: |Failed to acquire connection from pool after [0-9.]+s: )"
                     r"(pool timed out while waiting for an open connection|query timed out after 2s)")

AWAITED = """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
before = {"threads": threads(), "descriptors": descriptors()}
async def one():
    start = time.monotonic()
    decision = await dodidod_wrap.request_obo(b"x", {}, api_user="u")
    return [time.monotonic() - start, decision["obo.user.name"]]
async def main():
    tasks = [asyncio.ensure_future(one()) for _ in range(CALLS)]
    peak = threads()
    while not all(t.done() for t in tasks):
        peak = max(peak, threads())
        await asyncio.sleep(0.02)
    return [t.result() for t in tasks], peak
ended, peak = asyncio.run(main())
time.sleep(0.3)
print(json.dumps({"ended": ended, "peak": peak, "cores": CORES, "before": before,
                  "after": {"threads": threads(), "descriptors": descriptors()}, "errors": errors}))
"""


def test_many_awaited_decisions_on_a_stalled_database_hold_no_thread_and_end_by_their_deadline(
        backend, database, tmp_path):
    """Two hundred awaited decisions while the database answers no
    statement: one tests the idle connection and queries, a few open
    connections and query, the rest wait for a turn. Each ends by its deadline
    with the caller's identity and the database error logged, the process
    never holds a thread per call, and once they end the late connections are
    closed (their cancel requests sent) and nothing is left open."""
    backend.reset()
    calls, wait_ms = 200, 2000
    with StallingDatabase() as peer:
        script = (AWAITED.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("CALLS", str(calls)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, wait_ms), tmp_path)
        cancels = peer.cancels
        deadline = time.monotonic() + 5
        while peer.open_connections() and time.monotonic() < deadline:
            time.sleep(0.05)
        left_open = peer.open_connections()
    assert out["peak"] <= out["cores"] + 16, out["peak"]
    assert len(out["ended"]) == calls
    assert all(took <= wait_ms / 1000 * 1.1 for took, _ in out["ended"]), max(t for t, _ in out["ended"])
    assert {user for _, user in out["ended"]} == {"u"}
    assert len(out["errors"]) == calls, out["errors"][:5]
    assert all(GAVE_UP.fullmatch(e) for e in out["errors"]), set(out["errors"])
    # Every late statement was cancelled on the peer; its connection closed.
    assert cancels >= 1
    assert out["after"]["descriptors"] <= out["before"]["descriptors"], out
    assert left_open == 0


BLOCKING = INTERRUPTER + """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
out = interrupted(lambda: dodidod_wrap.request_obo(b"x", {}, api_user="u"), after=0.5)
print(json.dumps({"out": out}))
"""


def test_a_blocking_decision_waiting_on_a_stalled_statement_ends_at_once_on_ctrl_c(backend, database, tmp_path):
    """The statement is on the peer, which never answers it nor the cancel
    request sent for it: Ctrl-C ends the call at once all the same."""
    backend.reset()
    with StallingDatabase(stall_cancels=True) as peer:
        script = (BLOCKING.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, 5000), tmp_path)["out"]
    assert out[0] == "KeyboardInterrupt", out
    assert out[1] < 0.3, out


CANCELLED = """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
before = descriptors()
async def main():
    try:
        await asyncio.wait_for(dodidod_wrap.request_obo(b"x", {}, api_user=USER), 0.5)
    except asyncio.TimeoutError:
        return "cancelled"
    return "answered"
outcome = asyncio.run(main())
time.sleep(0.5)
print(json.dumps({"outcome": outcome, "before": before, "after": descriptors()}))
"""


def test_a_cancelled_awaited_decision_stops_its_statement_on_the_server(backend, database, tmp_path):
    """The stored function sleeps for a minute: the awaitable is cancelled
    after half a second, and the server stops the statement (nothing is left
    running once the process is gone) while the process closes that
    connection."""
    backend.reset()
    user = "cancelled-awaitable"
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, sleep_s) "
                          f"VALUES ('request_obo', '{user}', 'sleep', 'late', 'late', 60) "
                          "ON CONFLICT (fn, api_user) DO UPDATE SET mode = 'sleep', sleep_s = 60")
    script = (CANCELLED.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
              .replace("USER", repr(user)))
    out = run_child(script, obo_env(database, tmp_path, CQF_ENABLE_MORVA="false"), tmp_path)
    assert out["outcome"] == "cancelled"
    assert out["after"] <= out["before"], out
    running = ["1"]
    deadline = time.monotonic() + 5
    while running != ["0"] and time.monotonic() < deadline:
        time.sleep(0.1)
        running = admin_query(database, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                        f"'obo-sleep-{user}' AND state = 'active'")
    assert running == ["0"]


SCHEDULE = """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
steps = json.loads(STEPS)
before = {"threads": threads(), "descriptors": descriptors()}
peak = [threads()]
async def one(call):
    start = time.monotonic()
    asked = dodidod_wrap.request_obo(b"x", {}, api_user="u")
    try:
        if call is None:
            decision = await asked
        else:
            decision = await asyncio.wait_for(asked, call)
    except asyncio.TimeoutError:
        return ["cancelled", time.monotonic() - start, call]
    return ["decided", time.monotonic() - start, decision["obo.user.name"]]
async def phase(calls):
    tasks = [asyncio.ensure_future(one(c)) for c in calls]
    while not all(t.done() for t in tasks):
        peak[0] = max(peak[0], threads())
        await asyncio.sleep(0.02)
    return [t.result() for t in tasks]
ended = []
for step in steps:
    peer_mode(PORT, step["mode"])
    if step["blocking"]:
        start = time.monotonic()
        decision = dodidod_wrap.request_obo(b"x", {}, api_user="u")
        ended.append(["decided", time.monotonic() - start, decision["obo.user.name"]])
    ended.extend(asyncio.run(phase(step["cancel_after"])))
peer_mode(PORT, "answer")
time.sleep(0.3)
print(json.dumps({"ended": ended, "peak": peak[0], "cores": CORES, "before": before, "errors": errors,
                  "after": {"threads": threads(), "descriptors": descriptors()}}))
"""

# How the calls of a schedule may end (logged as errors): a decision the
# database could not make, or a row it gave that is not a decision.
ENDINGS = re.compile(r"request_obo: (OBO Database error: .+|OBO query returned an unreadable row"
                     r"|Failed to acquire connection from pool after [0-9.]+(?:s|ms|µs|ns): .+)")


def schedule(seed: int, wait_s: float) -> list:
    rng = random.Random(seed)
    return [{"mode": rng.choice(MODES), "blocking": rng.random() < 0.5,
             "cancel_after": [None if rng.random() < 0.6 else round(rng.uniform(0.05, 1.5 * wait_s), 3)
                              for _ in range(rng.randint(1, 30))]}
            for _ in range(3)]


IN_ITS_CONTEXT = """
import contextvars
call = contextvars.ContextVar("call", default=None)
seen = set()
class Seen(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.ERROR and call.get() is not None:
            seen.add(call.get())
logging.getLogger("dodidod").addHandler(Seen())
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
async def one(i):
    call.set(i)
    await dodidod_wrap.request_obo(b"x", {}, api_user="u")
    return i in seen
async def main():
    return await asyncio.gather(*(one(i) for i in range(CALLS)))
print(json.dumps({"seen_first": asyncio.run(main()), "errors": errors}))
"""


def test_hundreds_of_decisions_ending_at_once_each_log_in_their_context_before_they_return(
        backend, database, tmp_path):
    """Three hundred awaited decisions reach their deadline together: the
    loop gets their records in batches with the completions, and still every
    call's database error reaches logging, in the caller's context, before the
    call returns."""
    backend.reset()
    calls = 300
    with StallingDatabase() as peer:
        script = (IN_ITS_CONTEXT.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("CALLS", str(calls)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, 2000), tmp_path)
    assert len(out["errors"]) == calls
    assert all(GAVE_UP.fullmatch(e) for e in out["errors"]), set(out["errors"])
    assert out["seen_first"] == [True] * calls


@pytest.mark.parametrize("seed", [11, 12, 13, 14])
def test_generated_schedules_of_database_peers_end_every_call_by_its_deadlines(backend, database, tmp_path, seed):
    """Generated schedules: the peer answers, stalls statements, stalls new
    sessions or resets them, while blocking and awaited decisions run, some
    awaitables cancelled at random points. Oracle: every decision ends by the
    sum of the deadlines of its steps (a turn for a connection and its
    statement) with the caller's identity, a cancelled one by its cancel; the
    process exits by itself, never holds more threads than its cores and a
    few, and keeps no descriptor beyond the pool's own connections."""
    backend.reset()
    wait_ms, max_connections = 600, 5
    steps = schedule(seed, wait_ms / 1000)
    with StallingDatabase() as peer:
        script = (SCHEDULE.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("STEPS", repr(json.dumps(steps))))
        out = run_child(script, peer_env(database, tmp_path, peer.port, wait_ms), tmp_path)
    calls = [c for step in steps for c in step["cancel_after"]] + [None] * sum(s["blocking"] for s in steps)
    assert len(out["ended"]) == len(calls)
    for how, took, what in out["ended"]:
        if how == "decided":
            assert what == "u"
            assert took <= 2 * wait_ms / 1000 * 1.1, (how, took, steps)
        else:
            assert what - 0.01 <= took <= what + 0.2, (how, took, what)
    assert out["peak"] <= out["cores"] + 16, out["peak"]
    assert [e for e in out["errors"] if not ENDINGS.fullmatch(e)] == []
    assert out["after"]["descriptors"] <= out["before"]["descriptors"] + max_connections - 1, out


FALLBACK = """
peer_mode(PORT, "stall-startup")
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
async def main():
    deciding = [asyncio.ensure_future(dodidod_wrap.request_obo(b"x", {}, api_user="u")) for _ in range(40)]
    await asyncio.sleep(0.1)
    start = time.monotonic()
    try:
        await dodidod_wrap.original_call_terminated()
        beside = "answered"
    except RuntimeError as error:
        beside = str(error)
    took = time.monotonic() - start
    users = [decision["obo.user.name"] for decision in await asyncio.gather(*deciding)]
    return {"beside": beside, "took": took, "users": sorted(set(users))}
print(json.dumps(asyncio.run(main())))
"""


def test_decisions_starting_the_processor_again_keep_no_shared_worker_waiting(backend, database, tmp_path):
    """The processor could not start at `configure` (the database never
    answers a session): each decision tries to start it again, a wait of its
    own. Forty awaited decisions doing so leave the shared workers of awaited
    calls free: an unrelated awaited call beside them answers at once."""
    backend.reset()
    with StallingDatabase() as peer:
        script = (FALLBACK.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, 2000), tmp_path)
    assert out["beside"] == "OBO processor not available", out
    assert out["took"] < 0.2, out
    assert out["users"] == ["u"]


OWN_LOOP = """
import asyncio, json, logging, threading
import dodidod_wrap
local = threading.local()
awaited, seen, problems = [], [], []
class AwaitsADecision(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage())
        if record.getMessage() != "go" or getattr(local, "inside", False):
            return
        local.inside = True
        try:
            async def go():
                return await dodidod_wrap.request_obo(b"x", {}, api_user="u")
            awaited.append(asyncio.run(go())["obo.user.name"])
        except BaseException as error:
            problems.append(repr(error))
        finally:
            local.inside = False
logging.getLogger().setLevel(logging.DEBUG)
logging.getLogger("dodidod").setLevel(logging.DEBUG)
logging.getLogger().addHandler(AwaitsADecision())
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
logging.getLogger("app").warning("go")
print(json.dumps({"awaited": awaited, "problems": problems,
                  "decision": [m for m in seen if m.startswith("request_obo: ")]}))
"""


def test_a_handler_awaiting_a_decision_on_a_loop_of_its_own_returns_and_sees_its_records(
        backend, database, tmp_path):
    """The handler holds its lock while its own loop awaits the decision; the
    decision's records (some made while its connection is held) reach Python
    on that loop's thread, so the handler gets them and the call returns."""
    backend.reset()
    script = OWN_LOOP.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
    out = run_child(script, obo_env(database, tmp_path, CQF_ENABLE_MORVA="false"), tmp_path)
    assert out["problems"] == []
    assert out["awaited"] == ["u"]
    assert "request_obo: Executing SQL query: SELECT * FROM request_obo($1, $2, $3)" in out["decision"]
    assert out["decision"][-1] == "request_obo: OBO query returned no results"


# Two decisions at once: one takes the pool's only session, whose statement
# is never answered, and no new session can start, so the other's pool gives
# no connection. The texts it leaves depend on whether debug records are on.
POOL_GIVES_NONE = """
import json, logging, socket, threading
records = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.name.startswith("dodidod.obo_processor"):
            records.append([record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())
# Set before the module logs anything: a target's level is cached from then on.
logging.getLogger().setLevel(LEVEL)
import dodidod_wrap
def peer_mode(port, mode):
    with socket.create_connection(("127.0.0.1", port)) as control:
        control.sendall(b"MODE!" + mode.encode() + b"\\n")
        control.recv(1)
def decide(user):
    if OP == "request_obo":
        return dodidod_wrap.request_obo(b"x", {}, api_user=user)
    return dodidod_wrap.response_obo(b"x", {}, api_user=user)
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-all")
other = threading.Thread(target=decide, args=("u",))
other.start()
decision = decide("u")
other.join()
print(json.dumps({"records": records, "user": decision["obo.user.name"]}))
"""


@pytest.mark.parametrize("op", ["request_obo", "response_obo"])
@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_a_pool_that_gives_no_connection_shows_as_a_database_error_without_debug_records(
        backend, database, tmp_path, op, level):
    """Without debug records there is no probe: the pool's text comes as the
    decision's database error, followed by the connection timeout hint. With
    debug records on, the probe names the failed acquisition itself."""
    backend.reset()
    with StallingDatabase() as peer:
        script = (POOL_GIVES_NONE.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("LEVEL", f"logging.{level}").replace("OP", repr(op)))
        done = run_ok(script, env=peer_env(database, tmp_path, peer.port, 1500), cwd=tmp_path, timeout=120)
    out = json.loads(done.strip().splitlines()[-1])
    assert out["user"] == ("u" if op == "request_obo" else "anonymous")
    errors = [m for lvl, m in out["records"] if lvl == "ERROR" and m.startswith(op + ": ")]
    infos = [m for lvl, m in out["records"] if lvl == "INFO" and m.startswith(op + ": ")]
    hint = f"{op}: Connection timeout detected. Check connection pool settings and database load."
    gave_up = f"{op}: OBO Database error: pool timed out while waiting for an open connection"
    held_until = f"{op}: OBO Database error: query timed out after 1.5s"
    probe = re.compile(rf"{op}: Failed to acquire connection from pool after [0-9.]+(?:s|ms): "
                       r"pool timed out while waiting for an open connection")
    if level == "INFO":
        assert sorted(errors) == sorted([gave_up, held_until]), out["records"]
        assert infos.count(hint) == 2, out["records"]
        assert not any(probe.fullmatch(m) for m in errors)
    else:
        assert len(errors) == 2 and held_until in errors and any(probe.fullmatch(m) for m in errors), errors
        assert infos.count(hint) == 1, out["records"]
        assert f"{op}: Attempting to acquire connection from pool..." in [m for _, m in out["records"]]
