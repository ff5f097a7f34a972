"""The OBO database pool under contention: callers that wait for one of its
five connections are served in arrival order, so none waits out its deadline
while later arrivals are served. Runs in a fresh interpreter against the
private PostgreSQL cluster and the scripted back end."""

import json
import subprocess

import pytest

from conftest import run_python
from test_obo_pipeline import KEY, admin_query, obo_env, run_configured

USER = "slow-20ms"
THREADS = 40
MAX_WAIT_MS = 500

LOOP = f"""
import logging, threading, time
reached = []
class Deadline(logging.Handler):
    def emit(self, record):
        if "pool timed out" in record.getMessage():
            reached.append(record.getMessage())
logging.getLogger("dodidod").addHandler(Deadline())
logging.getLogger("dodidod").setLevel(logging.WARNING)
dodidod_wrap.request_obo(b"x", {{}}, api_user={USER!r})
waits = []
users = []
stop = time.monotonic() + 4.0
def loop():
    while time.monotonic() < stop:
        start = time.monotonic()
        decision = dodidod_wrap.request_obo(b"x", {{}}, api_user={USER!r})
        waits.append(time.monotonic() - start)
        users.append(decision["obo.user.name"])
threads = [threading.Thread(target=loop) for _ in range({THREADS})]
[t.start() for t in threads]
[t.join() for t in threads]
print(json.dumps({{"reached": len(reached), "calls": len(waits), "longest": max(waits),
                  "answered": users.count("obo-user")}}))
"""


def test_looping_callers_on_a_busy_pool_never_reach_their_deadline(backend, database, tmp_path):
    """Forty threads call a stored function of 20 ms in a loop through a pool
    of five: each waits for about eight calls before its own, far below the
    500 ms deadline, as long as nobody who came later is served first."""
    backend.reset()
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, sleep_s) "
                          f"VALUES ('request_obo', '{USER}', 'sleep', 'obo-user', 'api', 0.02) "
                          "ON CONFLICT (fn, api_user) DO UPDATE SET mode = 'sleep', sleep_s = 0.02")
    out = run_configured(LOOP, backend, database, tmp_path, CQF_ENABLE_MORVA="false",
                         DODIDOD_OBO_MAX_WAIT_MS=str(MAX_WAIT_MS))
    assert out["calls"] > 2 * THREADS
    assert out["reached"] == 0, out
    # Every decision came from the database, none from a call that gave up on it.
    assert out["answered"] == out["calls"]
    assert out["longest"] < MAX_WAIT_MS / 1000


NESTED_WAIT_MS = 3000

# The handler's logger is set before `configure`: a target's level is cached
# from its first record, which `configure` makes.
REENTER = f"""
import json, logging, threading, time
import dodidod_wrap
local = threading.local()
nested = []
class CallsRequestObo(logging.Handler):
    def emit(self, record):
        if not record.getMessage().startswith("request_obo: Executing SQL query") or getattr(local, "inside", False):
            return
        local.inside = True
        try:
            start = time.monotonic()
            decision = dodidod_wrap.request_obo(b"y", {{}}, api_user={USER!r})
            nested.append([time.monotonic() - start, decision["obo.user.name"]])
        finally:
            local.inside = False
logger = logging.getLogger("dodidod.obo_processor")
logger.setLevel(logging.DEBUG)
logger.addHandler(CallsRequestObo())
assert dodidod_wrap.configure({KEY!r}, BACKEND, max_retries=0)
outer = []
def call():
    start = time.monotonic()
    decision = dodidod_wrap.request_obo(b"x", {{}}, api_user={USER!r})
    outer.append([time.monotonic() - start, decision["obo.user.name"]])
threads = [threading.Thread(target=call) for _ in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
print(json.dumps({{"outer": outer, "nested": nested}}))
"""


def test_a_handler_calling_request_obo_on_a_record_made_under_a_connection_gets_one(backend, database, tmp_path):
    """Eight threads through a pool of five; each call's "Executing SQL query"
    record is made while its connection is held, and the handler it runs asks
    for a connection of its own. The record waits until the connection is
    given back, so every nested call is answered by the database promptly
    instead of waiting out its deadline behind connections whose holders wait
    for it."""
    backend.reset()
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, sleep_s) "
                          f"VALUES ('request_obo', '{USER}', 'sleep', 'obo-user', 'api', 0.02) "
                          "ON CONFLICT (fn, api_user) DO UPDATE SET mode = 'sleep', sleep_s = 0.02")
    env = obo_env(database, tmp_path, CQF_ENABLE_MORVA="false", DODIDOD_OBO_MAX_WAIT_MS=str(NESTED_WAIT_MS))
    try:
        done = run_python(f"BACKEND = {backend.url!r}\n" + REENTER, env=env,
                          cwd=tmp_path, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("handlers calling request_obo under held connections did not return")
    assert done.returncode == 0, done.stdout + done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(out["outer"]) == 8
    assert len(out["nested"]) == 8
    for took, user in out["outer"] + out["nested"]:
        assert user == "obo-user"
        assert took < NESTED_WAIT_MS / 2000
