"""The module under contention, each case in a fresh interpreter:

- stalled: rows of 1,000, 3,000 and 10,000 `apost_object` awaitables against
  a peer that accepts and never answers (`timeout_secs=2, max_retries=1`),
  and one unrelated `stream_process` awaitable on an 8-byte body beside them.
  Reports per row the OS threads, RSS and virtual size, RSS and descriptors
  per waiting call, the CPU used while they stall, how long each post took as
  a multiple of its timeout (median / max) and how long the local call took.
  RSS per call is the process's RSS growth from before the posts to while
  they wait, over the posts; the same script with each post awaiting a plain
  asyncio future instead (its Task, coroutine and future, no module call)
  gives what asyncio alone costs per call, and the difference the module's
  share.
  The descriptor soft limit is raised to the hard one (a row that cannot fit
  is skipped).
- pool: 60 threads calling `request_obo` in a loop for 10 s against a
  stored function of 20 ms (the private PostgreSQL cluster of the tests),
  pool of 5, `DODIDOD_OBO_MAX_WAIT_MS=500`. Reports the calls, those that
  reached the deadline (and went on without the database), and the waits.

    .venv/bin/python bench/contention_bench.py [stalled|pool] [--module-dir DIR] [--posts N ...]

`--module-dir` runs another build of the module (a folder holding
`dodidod_wrap.abi3.so`), for a before/after comparison; `--posts` picks the
rows of `stalled` (default 1000 3000 10000).
Goals: each post within 1.05 times its timeout, the local call within 20 ms,
OS threads at most cores + 16, at most 16 KiB of RSS and one descriptor per
waiting call; no call reaching the pool's deadline.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import pg_harness  # noqa: E402
from fake_backend import FakeBackend, StallingPeer  # noqa: E402

KEY = "key-0123456789abcdef"
TIMEOUT = 2

STALLED = """
import asyncio, json, os, resource, time, dodidod_wrap as d
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1)
d.stream_process(b"warm up!")

def status():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {"rss": int(fields["VmRSS"].split()[0]) * 1024, "vsize": int(fields["VmSize"].split()[0]) * 1024,
            "threads": int(fields["Threads"]), "fds": len(os.listdir("/proc/self/fd"))}

def cpu():
    t = os.times()
    return t.user + t.system

async def main():
    loop = asyncio.get_running_loop()
    plain = []
    def time_out_plain():
        for waiting in plain:
            waiting.set_exception(RuntimeError("timed out"))
    if PLAIN:
        loop.call_later(TIMEOUT, time_out_plain)
    async def post():
        start = time.monotonic()
        try:
            if PLAIN:
                plain.append(loop.create_future())
                await plain[-1]
            else:
                await d.apost_object("o.bin", "eve", data=b"x")
        except RuntimeError:
            pass
        return (time.monotonic() - start) / TIMEOUT
    await asyncio.sleep(0)
    before = status()
    posts = [asyncio.ensure_future(post()) for _ in range(POSTS)]
    await asyncio.sleep(TIMEOUT * 0.3)
    cpu0, wall0 = cpu(), time.monotonic()
    await asyncio.sleep(TIMEOUT * 0.3)
    cpu1, wall1 = cpu(), time.monotonic()
    during = status()
    start = time.monotonic()
    await d.stream_process(b"8 bytes!")
    local = time.monotonic() - start
    took = sorted(await asyncio.gather(*posts))
    return {"posts": len(took), "os_threads": during["threads"], "cores": len(os.sched_getaffinity(0)),
            "rss_mb": round(during["rss"] / 2**20, 1), "vsize_mb": round(during["vsize"] / 2**20, 1),
            "rss_per_call_kib": round((during["rss"] - before["rss"]) / POSTS / 1024, 2),
            "fds_per_call": round((during["fds"] - before["fds"]) / POSTS, 3),
            "cpu_while_stalled_cores": round((cpu1 - cpu0) / (wall1 - wall0), 3),
            "median_x": round(took[len(took) // 2], 4), "max_x": round(took[-1], 4),
            "over_1.05x": sum(x > 1.05 for x in took), "local_ms": round(local * 1000, 2)}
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


def stalled(module_dir, counts) -> list:
    # The peer holds a connection per post too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    for posts in counts:
        if posts + 100 > hard:
            rows.append({"posts": posts, "skipped": f"descriptor limit {hard}"})
            continue
        with FakeBackend() as backend, StallingPeer() as peer, tempfile.TemporaryDirectory() as home:
            env = base_env(home, module_dir)
            env["TAZEL_API_STORAGE_ENDPOINT"] = peer.url + "/v1/storage"
            script = (f"KEY, URL, POSTS, TIMEOUT = {KEY!r}, {backend.url!r}, {posts}, {TIMEOUT}\n" + STALLED)
            row = run("PLAIN = False\n" + script, env, home)
            plain = run("PLAIN = True\n" + script, env, home)
            row["asyncio_alone_rss_per_call_kib"] = plain["rss_per_call_kib"]
            row["module_rss_per_call_kib"] = round(row["rss_per_call_kib"] - plain["rss_per_call_kib"], 2)
            rows.append(row)
    return rows


def pool(module_dir, _counts) -> dict:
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
    parser.add_argument("--posts", nargs="+", type=int, default=[1000, 3000, 10000])
    args = parser.parse_args()
    for case in args.cases:
        result = {"stalled": stalled, "pool": pool}[case](args.module_dir, args.posts)
        for row in result if isinstance(result, list) else [result]:
            print(case, json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
