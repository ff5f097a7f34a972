"""The module under contention, each case in a fresh interpreter:

- stalled: 700 `apost_object` awaitables against the scripted back end
  holding every upload past the client's timeout (`timeout_secs=2,
  max_retries=1`), and one unrelated `stream_process` awaitable on an 8-byte
  body started 0.3 s later. Reports how long each post took as a multiple of
  its timeout and how long the local call took.
- pool: 60 threads calling `request_obo` in a loop for 10 s against a
  stored function of 20 ms (the private PostgreSQL cluster of the tests),
  pool of 5, `DODIDOD_OBO_MAX_WAIT_MS=500`. Reports the calls, those that
  reached the deadline (and went on without the database), and the waits.

    .venv/bin/python bench/contention_bench.py [stalled|pool] [--module-dir DIR]

`--module-dir` runs another build of the module (a folder holding
`dodidod_wrap.abi3.so`), for a before/after comparison.
Goals: no post past 1.2 times its timeout, the local call within 10 ms; no
call reaching the pool's deadline.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import pg_harness  # noqa: E402
from fake_backend import FakeBackend  # noqa: E402

KEY = "key-0123456789abcdef"

STALLED = """
import asyncio, json, time, dodidod_wrap as d
assert d.configure(KEY, URL, timeout_secs=2, max_retries=1)
d.stream_process(b"warm up!")
async def main():
    async def post():
        start = time.monotonic()
        try:
            await d.apost_object("o.bin", "eve", data=b"x")
        except RuntimeError:
            pass
        return (time.monotonic() - start) / 2
    posts = [asyncio.ensure_future(post()) for _ in range(700)]
    await asyncio.sleep(0.3)
    start = time.monotonic()
    await d.stream_process(b"8 bytes!")
    local = time.monotonic() - start
    took = sorted(await asyncio.gather(*posts))
    return {"posts": len(took), "over_1.2x": sum(x > 1.2 for x in took), "median_x": took[len(took) // 2],
            "max_x": took[-1], "local_ms": local * 1000}
print(json.dumps(asyncio.run(main())))
"""

POOL = """
import json, logging, threading, time, dodidod_wrap as d
reached = []
class Deadline(logging.Handler):
    def emit(self, record):
        if "pool timed out" in record.getMessage():
            reached.append(1)
logging.getLogger("dodidod").addHandler(Deadline())
logging.getLogger("dodidod").setLevel(logging.WARNING)
assert d.configure(KEY, URL, max_retries=0)
d.request_obo(b"x", {}, api_user="slow-20ms")
waits = []
stop = time.monotonic() + 10
def loop():
    while time.monotonic() < stop:
        start = time.monotonic()
        d.request_obo(b"x", {}, api_user="slow-20ms")
        waits.append(time.monotonic() - start)
threads = [threading.Thread(target=loop) for _ in range(60)]
[t.start() for t in threads]
[t.join() for t in threads]
waits.sort()
print(json.dumps({"calls": len(waits), "reached_deadline": len(reached),
                  "median_x": waits[len(waits) // 2] / 0.5, "p99_x": waits[int(len(waits) * 0.99)] / 0.5,
                  "max_x": waits[-1] / 0.5}))
"""


def run(script: str, env: dict, cwd: str) -> dict:
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def base_env(home: str, module_dir) -> dict:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home,
           "VYR_LOCAL_DATA_DIR": os.path.join(home, "data"), "CQF_ENABLE_MORVA": "false"}
    if module_dir:
        env["PYTHONPATH"] = module_dir
    return env


def stalled(module_dir) -> dict:
    with FakeBackend() as backend, tempfile.TemporaryDirectory() as home:
        backend.script("/v1/storage", [{"delay": 6, "repeat": True}])
        script = f"KEY, URL = {KEY!r}, {backend.url!r}\n" + STALLED
        return run(script, base_env(home, module_dir), home)


def pool(module_dir) -> dict:
    state = tempfile.mkdtemp(prefix="contention-pg-")
    pg_harness.start(state)
    try:
        info = pg_harness.load(state)
        pg_harness.psql(info, info["admin_user"], info["admin_password"],
                        "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, sleep_s) "
                        "VALUES ('request_obo', 'slow-20ms', 'sleep', 'obo-user', 'api', 0.02)")
        with FakeBackend() as backend, tempfile.TemporaryDirectory() as home:
            env = base_env(home, module_dir)
            env.update(ENABLE_OBO="true", DODIDOD_OBO_MAX_WAIT_MS="500", VYR_POSTGRES_HOST=info["host"],
                       VYR_POSTGRES_PORT=str(info["port"]), VYR_POSTGRES_USER=info["login_user"],
                       VYR_POSTGRES_PASSWORD=info["login_password"], VYR_POSTGRES_DATABASE=info["database"])
            script = f"KEY, URL = {KEY!r}, {backend.url!r}\n" + POOL
            return run(script, env, home)
    finally:
        pg_harness.stop(state)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", default=["stalled", "pool"])
    parser.add_argument("--module-dir")
    args = parser.parse_args()
    for case in args.cases:
        print(case, json.dumps({"stalled": stalled, "pool": pool}[case](args.module_dir)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
