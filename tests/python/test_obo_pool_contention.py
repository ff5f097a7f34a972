"""The OBO database pool under contention: callers that wait for one of its
five connections are served in arrival order, so none waits out its deadline
while later arrivals are served. Runs in a fresh interpreter against the
private PostgreSQL cluster and the scripted back end."""

from test_obo_pipeline import admin_query, run_configured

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
