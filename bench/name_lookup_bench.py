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

Further rows (`--rows`), each against the yardstick of curl on the same names
where curl applies:
- first-silent: N awaited uploads (`timeout_secs=4`) to a name whose first
  address never answers and whose second is the local back end (through a
  relay); curl's one upload beside it, and the same uploads to the serving
  address alone, for what the local servers manage.
- silent-names: K distinct names whose lookups never end, each with an
  awaited upload waiting (`timeout_secs=10`), then an upload to a fresh name
  that answers; OS threads meanwhile.
- slow-names: N uploads spread over 50 names that the name server answers
  0.5 to 2 s late (`timeout_secs=5`); curl's 50 uploads, one per name, at once.
- idn: N awaited uploads to a name in Unicode whose lookup never answers
  (`timeout_secs=2`); OS threads meanwhile.
- obo-start: N awaited `request_obo` with the database's host name never
  resolving and no processor started (`DODIDOD_OBO_MAX_WAIT_MS=1000`): how
  far past the 1 s wait the last ends, OS threads meanwhile.
Goals: every upload that curl gets through succeeds within its timeout; OS
threads at most cores + 32; every decision within its wait.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

from contention_bench import KEY, base_env, run  # noqa: E402
from fake_backend import FakeBackend  # noqa: E402
from loopback_peers import Relay, SilentAddress  # noqa: E402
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


PRELUDE = """
import asyncio, json, os, time
import dodidod_wrap as d
def threads():
    return len(os.listdir("/proc/self/task"))
async def timed(call):
    start = time.monotonic()
    try:
        await call()
        return ["ok", time.monotonic() - start]
    except RuntimeError as error:
        return [str(error)[:100], time.monotonic() - start]
def upload():
    return d.apost_object("o.bin", "eve", data=b"x")
def storage_at(name, timeout):
    return d.configure(KEY, URL, timeout_secs=timeout, max_retries=1, config_override={
        "vyr_genai_lib": {"api": {"endpoints": {"storage": f"https://{name}:PORT/v1/storage"}}}})
def summary(outcomes):
    took = sorted(t for _, t in outcomes)
    return {"ok": sum(o == "ok" for o, _ in outcomes), "of": len(outcomes),
            "median_s": round(took[len(took) // 2], 3), "max_s": round(took[-1], 3)}
async def uploads_by_name(names, per_name, timeout, pause):
    # The storage endpoint moved to each name in turn, its uploads started
    # there; threads counted once all are in flight.
    calls = []
    for name in names:
        assert await storage_at(name, timeout)
        calls += [asyncio.ensure_future(timed(upload)) for _ in range(per_name)]
        await asyncio.sleep(pause)
    return calls, threads()
"""

# N awaited uploads to the storage endpoint, with threads counted while they wait.
UPLOADS = PRELUDE + """
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1)
async def main():
    calls = [asyncio.ensure_future(timed(upload)) for _ in range(POSTS)]
    await asyncio.sleep(1)
    during = threads()
    return {"posts": POSTS, "os_threads": during, **summary(await asyncio.gather(*calls))}
print(json.dumps(asyncio.run(main())))
"""

SILENT_NAMES = PRELUDE + """
assert d.configure(KEY, URL, timeout_secs=10, max_retries=1)
async def main():
    calls, during = await uploads_by_name([f"stuck{i}.names.test" for i in range(NAMES)], 1, 10, 0.02)
    assert await storage_at("fresh.names.test", 10)
    fresh = await timed(upload)
    await asyncio.gather(*calls)
    return {"silent_names": NAMES, "os_threads": during, "fresh": fresh[0], "fresh_s": round(fresh[1], 3)}
print(json.dumps(asyncio.run(main())))
"""

SLOW_NAMES = PRELUDE + """
assert d.configure(KEY, URL, timeout_secs=5, max_retries=1)
async def main():
    calls, during = await uploads_by_name([f"slow{i}.names.test" for i in range(NAMES)], POSTS // NAMES, 5, 0.01)
    return {"posts": POSTS, "names": NAMES, "os_threads": during, **summary(await asyncio.gather(*calls))}
print(json.dumps(asyncio.run(main())))
"""

OBO_START = PRELUDE + """
assert d.configure(KEY, URL, max_retries=0)
async def main():
    async def decide():
        start = time.monotonic()
        await d.request_obo(b"x", {}, api_user="u")
        return time.monotonic() - start
    calls = [asyncio.ensure_future(decide()) for _ in range(POSTS)]
    await asyncio.sleep(0.5)
    during = threads()
    took = sorted(await asyncio.gather(*calls))
    return {"decisions": POSTS, "os_threads": during, "median_s": round(took[len(took) // 2], 3),
            "max_past_wait_s": round(took[-1] - 1.0, 3)}
print(json.dumps(asyncio.run(main())))
"""


def named_row(script, module_dir, names, backend, count, extra_env=None, **values):
    with tempfile.TemporaryDirectory() as home:
        env = base_env(home, module_dir)
        env["SSL_CERT_FILE"] = backend.cert_file
        env.update(extra_env or {})
        head = (f"KEY, URL, POSTS = {KEY!r}, {backend.url!r}, {count}\n"
                + "".join(f"{k} = {v!r}\n" for k, v in values.items()))
        script = head + script.replace("PORT", str(backend.https_port))
        return run(script, env, home, wrapper=names.command([]))


def curl_puts(names, urls, cert_file, timeout):
    """curl's uploads, one process per URL, all at once, through the name server."""
    start = time.monotonic()
    running = [subprocess.Popen(names.command(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-m",
                                               str(timeout), "--cacert", cert_file, "-X", "PUT", "--data", "x",
                                               url]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for url in urls]
    codes = [p.communicate()[0] for p in running]
    return {"ok": codes.count("200"), "of": len(urls), "all_within_s": round(time.monotonic() - start, 3)}


def first_silent(module_dir, posts) -> dict:
    """Beside the row, the same uploads to a name with the serving address
    alone: what the local servers (the relay is one Python thread) manage."""
    row = {}
    for addresses in (["127.0.0.2", "127.0.0.3"], ["127.0.0.3"]):
        with FakeBackend() as backend:
            port = backend.https_port
            with NameServer({"two.names.test": addresses}) as names, SilentAddress("127.0.0.2", port), \
                    Relay("127.0.0.3", port):
                url = f"https://two.names.test:{port}/v1/storage/o.bin"
                got = named_row(UPLOADS, module_dir, names, backend, posts,
                                {"TAZEL_API_STORAGE_ENDPOINT": f"https://two.names.test:{port}/v1/storage"}, TIMEOUT=4)
                got["curl"] = curl_puts(names, [url], backend.cert_file, 4)
                if len(addresses) == 2:
                    row = got
                else:
                    row["serving_address_alone"] = {k: got[k] for k in ("ok", "of", "max_s")}
    return row


def silent_names(module_dir, count) -> dict:
    with FakeBackend() as backend, NameServer({"fresh.names.test": "127.0.0.1"}, timeout=30) as names:
        return named_row(SILENT_NAMES, module_dir, names, backend, 0, NAMES=count)


def slow_names(module_dir, posts) -> dict:
    hosts = [f"slow{i}.names.test" for i in range(50)]
    with FakeBackend() as backend, NameServer({h: "127.0.0.1" for h in hosts}, delay=(0.5, 2.0)) as names:
        row = named_row(SLOW_NAMES, module_dir, names, backend, posts, NAMES=len(hosts))
        row["curl"] = curl_puts(names, [f"https://{h}:{backend.https_port}/v1/storage/o.bin" for h in hosts],
                                backend.cert_file, 5)
        return row


def idn(module_dir, posts) -> dict:
    with FakeBackend() as backend, NameServer(timeout=30) as names:
        return named_row(UPLOADS, module_dir, names, backend, posts,
                         {"TAZEL_API_STORAGE_ENDPOINT": "https://bücher.names.test/v1/storage"}, TIMEOUT=2)


def obo_start(module_dir, decisions) -> dict:
    with FakeBackend() as backend, NameServer(timeout=30) as names:
        return named_row(OBO_START, module_dir, names, backend, decisions,
                         {"ENABLE_OBO": "true", "VYR_POSTGRES_HOST": "db.silent.names.test", "VYR_POSTGRES_USER": "u",
                          "VYR_POSTGRES_PASSWORD": "p", "DODIDOD_OBO_MAX_WAIT_MS": "1000"})


ROWS = {"first-silent": (first_silent, [100]), "silent-names": (silent_names, [5, 20, 200]),
        "slow-names": (slow_names, [1000]), "idn": (idn, [1000]), "obo-start": (obo_start, [1000, 2000])}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir")
    parser.add_argument("--posts", nargs="+", type=int, default=[200, 1000, 10000])
    parser.add_argument("--rows", nargs="+", default=["unresolvable", *ROWS],
                        choices=["unresolvable", *ROWS])
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if "unresolvable" in args.rows:
        for row in unresolvable(args.module_dir, args.posts):
            print("unresolvable", json.dumps(row), flush=True)
    for name in args.rows:
        if name == "unresolvable":
            continue
        make, counts = ROWS[name]
        for count in counts:
            print(name, json.dumps(make(args.module_dir, count)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
