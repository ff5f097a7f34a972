"""Awaited posts to a back-end host whose name server never answers, each row
in a fresh interpreter that sees only a name server of its own on a loopback
address (tests/support/name_server.py: a mount namespace of its own, needs
root), with a resolver timeout of 30 s, so every lookup outlives the posts.

Per row: N `apost_object` awaitables whose storage host is that name
(`timeout_secs=2, max_retries=1`), and beside them, on the same loops, posts
to the local back end's search endpoint. Reports the OS threads while the
posts wait, RSS per waiting call, how long each post took as a multiple of
its timeout (median / max), how long a post to the local back end took while
they waited and right after they ended, and its outcome.

    .venv/bin/python bench/name_lookup_bench.py [--module-dir DIR] [--posts N ...]

`--module-dir` runs another build of the module (a folder holding
`dodidod_wrap.abi3.so`), for a before/after comparison; `--posts` picks the
rows (default 200 1000 10000).
Goals: each post within 1.1 times its timeout, the local posts in their
usual few milliseconds, OS threads at most cores + 16.
"""

import argparse
import json
import os
import resource
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

from contention_bench import KEY, base_env, run  # noqa: E402
from fake_backend import FakeBackend  # noqa: E402
from name_server import NameServer  # noqa: E402

TIMEOUT = 2

SCRIPT = """
import asyncio, json, os, time
import dodidod_wrap as d
def status():
    rss = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return {"threads": len(os.listdir("/proc/self/task")), "rss": rss}
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1)
d.stream_process(b"warm up!")
async def local():
    start = time.monotonic()
    try:
        await d.emit_api_discovery("api.example", "/p", "GET", "https", "src", "2024-01-01T00:00:00Z")
        outcome = "returned"
    except RuntimeError as error:
        outcome = str(error)[:120]
    return round((time.monotonic() - start) * 1000, 2), outcome
async def main():
    async def post():
        start = time.monotonic()
        try:
            await d.apost_object("o.bin", "eve", data=b"x")
        except RuntimeError:
            pass
        return (time.monotonic() - start) / TIMEOUT
    await local()
    before = status()
    posts = [asyncio.ensure_future(post()) for _ in range(POSTS)]
    await asyncio.sleep(TIMEOUT * 0.3)
    during = status()
    beside = await local()
    took = sorted(await asyncio.gather(*posts))
    after = await local()
    return {"posts": POSTS, "os_threads": during["threads"], "cores": len(os.sched_getaffinity(0)),
            "rss_per_call_kib": round((during["rss"] - before["rss"]) / POSTS / 1024, 2),
            "median_x": round(took[len(took) // 2], 4), "max_x": round(took[-1], 4),
            "over_1.1x": sum(x > 1.1 for x in took), "local_beside_ms": beside[0], "local_after_ms": after[0],
            "local_outcomes": sorted({beside[1], after[1]})}
print(json.dumps(asyncio.run(main())))
"""


def unresolvable(module_dir, counts) -> list:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    for posts in counts:
        with FakeBackend() as backend, NameServer(timeout=30) as names, tempfile.TemporaryDirectory() as home:
            env = base_env(home, module_dir)
            env["TAZEL_API_STORAGE_ENDPOINT"] = "https://unresolvable.names.test/v1/storage"
            env["TAZEL_API_OPENSEARCH_ENDPOINT"] = backend.url + "/v1/opensearch"
            script = f"KEY, URL, POSTS, TIMEOUT = {KEY!r}, {backend.url!r}, {posts}, {TIMEOUT}\n" + SCRIPT
            rows.append(run(script, env, home, wrapper=names.command([])))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir")
    parser.add_argument("--posts", nargs="+", type=int, default=[200, 1000, 10000])
    args = parser.parse_args()
    for row in unresolvable(args.module_dir, args.posts):
        print("unresolvable", json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
