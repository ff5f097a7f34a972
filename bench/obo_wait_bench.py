"""Awaited OBO decisions waiting on a database that answers no statement,
each row in a fresh interpreter: 1,000 and 3,000 `request_obo` awaitables
(pool of 5, every wait cut to 2 s by `DODIDOD_OBO_MAX_WAIT_MS`) and one
unrelated `stream_process` awaitable on an 8-byte body beside them. The peer
(tests/support/stalling_database.py) answers the processor's start, then
sessions and empty queries but never a statement. Reports per row the OS
threads, RSS growth per waiting call, the CPU used while they wait, how long
each decision took as a multiple of the wait (median / max) and how long the
local call took.

    .venv/bin/python bench/obo_wait_bench.py [--module-dir DIR]

Goals: OS threads at most cores + 16; each decision within 1.1 times the
waits of its steps (a turn for a connection, then its statement: at most 2);
the local call within 20 ms.
"""

import argparse
import json
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from contention_bench import KEY, base_env, run  # noqa: E402
from fake_backend import FakeBackend  # noqa: E402
from stalling_database import StallingDatabase  # noqa: E402

WAIT_MS = 2000

DECISIONS = """
import asyncio, json, os, socket, statistics, time, dodidod_wrap as d
assert d.configure(KEY, URL, max_retries=0)
d.stream_process(b"warm up!")
with socket.create_connection(("127.0.0.1", PORT)) as control:
    control.sendall(b"MODE!stall-statements\\n")
    control.recv(1)

def status():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {"rss": int(fields["VmRSS"].split()[0]) * 1024, "threads": int(fields["Threads"])}

def cpu():
    t = os.times()
    return t.user + t.system

async def main():
    async def decide():
        start = time.monotonic()
        await d.request_obo(b"x", {}, api_user="u")
        return time.monotonic() - start
    before = status()
    tasks = [asyncio.ensure_future(decide()) for _ in range(CALLS)]
    await asyncio.sleep(0.5)
    during = status()
    cpu_start, wall_start = cpu(), time.monotonic()
    start = time.monotonic()
    await d.stream_process(b"8 bytes!")
    local = time.monotonic() - start
    await asyncio.sleep(0.5)
    busy = (cpu() - cpu_start) / (time.monotonic() - wall_start)
    took = sorted(await asyncio.gather(*tasks))
    wait = WAIT_MS / 1000
    return {"calls": CALLS, "cores": len(os.sched_getaffinity(0)), "threads": during["threads"],
            "rss_per_call": (during["rss"] - before["rss"]) // CALLS, "cpu_cores_while_waiting": round(busy, 3),
            "x_wait_median": round(statistics.median(took) / wait, 3), "x_wait_max": round(took[-1] / wait, 3),
            "local_ms": round(local * 1000, 2)}

print(json.dumps(asyncio.run(main())))
"""


def decisions(module_dir) -> list:
    rows = []
    for calls in (1000, 3000):
        with FakeBackend() as backend, StallingDatabase() as peer, tempfile.TemporaryDirectory() as home:
            env = base_env(home, module_dir)
            env.update(ENABLE_OBO="true", DODIDOD_OBO_MAX_WAIT_MS=str(WAIT_MS), VYR_POSTGRES_HOST="127.0.0.1",
                       VYR_POSTGRES_PORT=str(peer.port), VYR_POSTGRES_USER="bench",
                       VYR_POSTGRES_PASSWORD="bench", VYR_POSTGRES_DATABASE="bench")
            script = (f"KEY, URL, PORT, CALLS, WAIT_MS = {KEY!r}, {backend.url!r}, {peer.port}, {calls}, "
                      f"{WAIT_MS}\n" + DECISIONS)
            rows.append(run(script, env, home))
    return rows


# Awaited `stream_process` runs with OBO on, each one decision (one chunk of
# a 65-byte text body), beside the same 8-byte local call. Goals as above:
# each run within 1.1 times the waits of its decision.
STREAM_RUNS = DECISIONS.replace(
    'await d.request_obo(b"x", {}, api_user="u")',
    'await d.stream_process(b"a" + b"b" * 63 + b"c", mime_type="text/plain", api_user="u", api_id="bench")')


def stream_runs(module_dir) -> list:
    rows = []
    for calls in (1000,):
        with FakeBackend() as backend, StallingDatabase() as peer, tempfile.TemporaryDirectory() as home:
            env = base_env(home, module_dir)
            env.update(ENABLE_OBO="true", DODIDOD_OBO_MAX_WAIT_MS=str(WAIT_MS), VYR_POSTGRES_HOST="127.0.0.1",
                       VYR_POSTGRES_PORT=str(peer.port), VYR_POSTGRES_USER="bench",
                       VYR_POSTGRES_PASSWORD="bench", VYR_POSTGRES_DATABASE="bench", CQF_ENABLE_MORVA="false")
            script = (f"KEY, URL, PORT, CALLS, WAIT_MS = {KEY!r}, {backend.url!r}, {peer.port}, {calls}, "
                      f"{WAIT_MS}\n" + STREAM_RUNS)
            row = run(script, env, home)
            row["row"] = "stream_process"
            rows.append(row)
    return rows


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir")
    args = parser.parse_args()
    for row in decisions(args.module_dir):
        print(json.dumps(row))
    for row in stream_runs(args.module_dir):
        print(json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
