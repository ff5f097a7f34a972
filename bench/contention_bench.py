"""The module under contention, each case in a fresh interpreter:

- stalled: rows of 1,000, 3,000 and 10,000 awaitable posts of each kind
  asked for (`--kinds`; `apost_object` alone by default) against a peer that
  accepts and never answers (`timeout_secs=2, max_retries=1`), and one
  unrelated `stream_process` awaitable on an 8-byte body beside them. The
  event kinds stall on their first upload, `emit_api_discovery` on its
  document; each post is timed from right before its call.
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
  With `--breakdown`, each row also accounts for where the bytes per waiting
  call go: the C heap blocks that appeared between the start of the posts
  and their wait, by owner (libcurl, the module's native code, Python's own
  malloc calls, other libraries: heaptrack, run on the module's script with
  a longer timeout), glibc's chunk headers and rounding on those blocks, the
  free chunks left between live ones in glibc's bins, and the bytes of
  Python objects in its small-object allocator (the module's and asyncio's,
  the latter from the run on plain futures). Function names of the module
  need an unstripped build (`--module-dir build-py/<tag>/dodidod_wrap`);
  heaptrack comes from Debian's `heaptrack` package.
- pool: 60 threads calling `request_obo` in a loop for 10 s against a
  stored function of 20 ms (the private PostgreSQL cluster of the tests),
  pool of 5, `DODIDOD_OBO_MAX_WAIT_MS=500`. Reports the calls, those that
  reached the deadline (and went on without the database), and the waits.

    .venv/bin/python bench/contention_bench.py [stalled|pool] [--module-dir DIR] [--posts N ...]
        [--kinds KIND ...] [--log-level LEVEL] [--breakdown]

`--module-dir` runs another build of the module (a folder holding
`dodidod_wrap.abi3.so`), for a before/after comparison; `--posts` picks the
rows of `stalled` (default 1000 3000 10000), `--kinds` the kinds of post
(object, event, ws_message, normalized_event, normalized_ws_message,
discovery, or all), `--log-level` the level of the module's loggers (a
failed discovery logs an error, which Python's last-resort handler prints
when no logging is configured).
Goals: each post within 1.05 times its timeout, the local call within 20 ms,
OS threads at most cores + 16, at most 16 KiB of RSS and one descriptor per
waiting call; no call reaching the pool's deadline.
"""

import argparse
import collections
import json
import os
import re
import resource
import shutil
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
if LOG_LEVEL:
    import logging
    logging.getLogger("dodidod").setLevel(LOG_LEVEL)
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1)
d.stream_process(b"warm up!")
REQ, RSP = d.stream_process(b'{"q": 1}'), d.stream_process(b'{"r": 2}')
CALLS = {
    "object": lambda: d.apost_object("o.bin", "eve", data=b"x"),
    "event": lambda: d.apost_event("API-1", "/p", REQ, RSP, b"q", b"r"),
    "ws_message": lambda: d.apost_ws_message("API-1", "/p", "request", "2024-01-01T00:00:00+00:00", REQ, b"m"),
    "normalized_event": lambda: d.apost_normalized_event("API-1", "/p", REQ, RSP, b"q", b"r"),
    "normalized_ws_message": lambda: d.apost_normalized_ws_message("API-1", "/p", "request",
                                                                   "2024-01-01T00:00:00+00:00", REQ, b"m"),
    "discovery": lambda: d.emit_api_discovery("api.example", "/p", "GET", "https", "src", "2024-01-01T00:00:00Z"),
}
call = CALLS[KIND]

def status():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return {"rss": int(fields["VmRSS"].split()[0]) * 1024, "vsize": int(fields["VmSize"].split()[0]) * 1024,
            "threads": int(fields["Threads"]), "fds": len(os.listdir("/proc/self/fd"))}

def cpu():
    t = os.times()
    return t.user + t.system

if BREAKDOWN:
    import ctypes, re, sys, tempfile, xml.etree.ElementTree as ET
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.fopen.restype = ctypes.c_void_p
    libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]
    libc.mallinfo2.restype = MallInfo2

def heap_state():
    # Bytes in glibc's free chunks (every arena's bins, the tops not among
    # them) and in Python's small-object allocator's live blocks.
    with tempfile.NamedTemporaryFile() as dump:
        stream = libc.fopen(dump.name.encode(), b"w")
        libc.malloc_info(0, stream)
        libc.fclose(stream)
        info = ET.parse(dump.name).getroot()
        saved = os.dup(2)
        os.dup2(dump.fileno(), 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        dump.seek(0)
        stats = dump.read().decode()
    free_in_bins = sum(int(t.get("size")) for t in info.findall("total") if t.get("type") in ("fast", "rest"))
    python = int(re.search(r"# bytes in allocated blocks\\s*=\\s*([\\d,]+)", stats).group(1).replace(",", ""))
    totals = libc.mallinfo2()
    return {"free_in_bins": free_in_bins, "python_objects": python, "in_use": totals.uordblks + totals.hblkhd,
            "arenas": totals.arena}

def mark(size):
    # heaptrack's record shows where the posts start and where they wait.
    libc.free(libc.malloc(size))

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
                await call()
        except RuntimeError:
            pass
        return (time.monotonic() - start) / TIMEOUT
    await asyncio.sleep(0)
    if BREAKDOWN:
        heap_before = heap_state()
        mark(MARKS[0])
    before = status()
    posts = [asyncio.ensure_future(post()) for _ in range(POSTS)]
    await asyncio.sleep(TIMEOUT * 0.3)
    cpu0, wall0 = cpu(), time.monotonic()
    await asyncio.sleep(TIMEOUT * 0.3)
    cpu1, wall1 = cpu(), time.monotonic()
    during = status()
    if BREAKDOWN:
        mark(MARKS[1])
        heap_during = heap_state()
    start = time.monotonic()
    await d.stream_process(b"8 bytes!")
    local = time.monotonic() - start
    took = sorted(await asyncio.gather(*posts))
    return {"kind": "asyncio" if PLAIN else KIND, "posts": len(took), "os_threads": during["threads"], "cores": len(os.sched_getaffinity(0)),
            "rss_mb": round(during["rss"] / 2**20, 1), "vsize_mb": round(during["vsize"] / 2**20, 1),
            "rss_per_call_kib": round((during["rss"] - before["rss"]) / POSTS / 1024, 2),
            "fds_per_call": round((during["fds"] - before["fds"]) / POSTS, 3),
            "cpu_while_stalled_cores": round((cpu1 - cpu0) / (wall1 - wall0), 3),
            "median_x": round(took[len(took) // 2], 4), "max_x": round(took[-1], 4),
            "over_1.05x": sum(x > 1.05 for x in took), "local_ms": round(local * 1000, 2),
            **({"heap_growth": {k: heap_during[k] - heap_before[k] for k in heap_before}} if BREAKDOWN else {})}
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


# Sizes of the two marking allocations, which no other code asks for.
MARKS = (9_876_541, 9_876_547)
# Owners of a block are looked for past these: the allocator and its callers'
# standard library.
ALLOCATOR_LIBS = ("libc.so", "libstdc++.so", "libgcc_s.so", "libheaptrack", "ld-linux")


def run(script: str, env: dict, cwd: str, wrapper=()) -> dict:
    done = subprocess.run([*wrapper, sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    # A wrapper's own lines come around the script's.
    return json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])


def base_env(home: str, module_dir) -> dict:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home,
           "VYR_LOCAL_DATA_DIR": os.path.join(home, "data"), "CQF_ENABLE_MORVA": "false"}
    if module_dir:
        env["PYTHONPATH"] = os.path.abspath(module_dir)
    return env


def glibc_chunk(size: int) -> int:
    return max(32, (size + 8 + 15) & ~15)


def short_function(name: str) -> str:
    """A demangled name without its template and parameter lists."""
    name = name.replace("operator()", "operator<call>").replace("(anonymous namespace)", "<anon>")
    kept, depth = [], 0
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)" and depth:
            depth -= 1
        elif depth == 0:
            kept.append(ch)
    return "".join(kept).replace("dodidod::", "").replace("[clone .]", "").strip()


def heap_growth_by_owner(record: Path) -> dict:
    """The blocks a heaptrack record shows live at the second mark and not at
    the first, by owner: the first library past the allocator on the block's
    stack, libcurl for blocks libcurl asks of the module's allocation shim."""
    strings, ips, traces, infos = [""], [None], [None], []
    growth = collections.Counter()
    inside = False
    with subprocess.Popen(["zstd", "-dc", str(record)], stdout=subprocess.PIPE, text=True,
                          errors="replace") as dump:
        for line in dump.stdout:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "+" or kind == "-":
                index = int(rest, 16)
                size = infos[index][0]
                if size in MARKS:
                    inside = kind == "+" and size == MARKS[0] or inside and size != MARKS[1]
                elif inside:
                    growth[index] += 1 if kind == "+" else -1
            elif kind == "a":
                size, trace = rest.split()
                infos.append((int(size, 16), int(trace, 16)))
            elif kind == "s":
                strings.append(rest.partition(" ")[2])
            elif kind == "i":
                fields = rest.split()
                ips.append((strings[int(fields[1], 16)], strings[int(fields[2], 16)] if len(fields) > 2 else ""))
            elif kind == "t":
                ip, parent = rest.split()
                traces.append((int(ip, 16), int(parent, 16)))

    def libcurl_entry(trace: int) -> str:
        # libcurl's own symbols are stripped: the call into it names the site.
        entry = ""
        while trace:
            ip, trace = traces[trace]
            library, function = ips[ip]
            if os.path.basename(library).startswith("libcurl"):
                entry = function or entry
            elif entry:
                break
        return entry or "libcurl"

    def owner(trace: int):
        while trace:
            at = trace
            ip, trace = traces[trace]
            library, function = ips[ip]
            name = os.path.basename(library)
            if name.startswith(ALLOCATOR_LIBS) or "curl_memory" in function:
                continue
            if name.startswith("libcurl"):
                return "libcurl", libcurl_entry(at)
            if name.startswith("dodidod_wrap"):
                return "module native", short_function(function) if function else "(no symbols)"
            if name.startswith(("python", "libpython")):
                return "Python (malloc)", ""
            return name.split(".so")[0], ""
        return "unknown", ""

    owners = collections.defaultdict(lambda: {"blocks": 0, "bytes": 0, "chunk_bytes": 0,
                                              "sites": collections.Counter()})
    for index, count in growth.items():
        size, trace = infos[index]
        who, site = owner(trace)
        entry = owners[who]
        entry["blocks"] += count
        entry["bytes"] += count * size
        entry["chunk_bytes"] += count * glibc_chunk(size)
        if site:
            entry["sites"][f"{site} ({size} B)" if who == "libcurl" else site] += count * glibc_chunk(size)
    return owners


def breakdown(env: dict, home: str, script: str, posts: int, row: dict, plain: dict) -> dict:
    """Where the RSS per waiting call goes, in bytes per call."""
    if shutil.which("heaptrack") is None or shutil.which("zstd") is None:
        raise SystemExit("--breakdown needs heaptrack and zstd (Debian packages heaptrack, zstd)")
    record = Path(home) / "posts.zst"
    # heaptrack slows every allocation: a longer timeout keeps the posts
    # waiting at the second mark.
    traced = "PLAIN, BREAKDOWN = False, True\n" + script.replace(f", {TIMEOUT}\n", ", 20\n", 1)
    run(traced, env, home, wrapper=("heaptrack", "-o", str(record.with_suffix(""))))
    owners = heap_growth_by_owner(record)
    record.unlink()
    per = lambda value: round(value / posts)  # noqa: E731
    c_heap = {who: {"blocks": round(entry["blocks"] / posts, 2), "bytes": per(entry["bytes"]),
                    "chunk_bytes": per(entry["chunk_bytes"]),
                    **({"sites": {site: per(b) for site, b in entry["sites"].most_common(40) if per(b) > 0}}
                       if entry["sites"] else {})}
              for who, entry in sorted(owners.items(), key=lambda item: -item[1]["chunk_bytes"])}
    requested = sum(entry["bytes"] for entry in owners.values())
    chunks = sum(entry["chunk_bytes"] for entry in owners.values())
    python = per(row["heap_growth"]["python_objects"])
    asyncio_python = per(plain["heap_growth"]["python_objects"])
    rss = round(row["rss_per_call_kib"] * 1024)
    in_use = per(row["heap_growth"]["in_use"])
    return {"rss_per_call_b": rss, "asyncio_alone_rss_per_call_b": round(plain["rss_per_call_kib"] * 1024),
            "blocks_per_call": round(sum(entry["blocks"] for entry in owners.values()) / posts, 2),
            "c_heap_requested": per(requested), "glibc_headers_rounding": per(chunks - requested),
            "python_objects_module": python - asyncio_python, "python_objects_asyncio": asyncio_python,
            # What RSS holds beyond live blocks and objects: free chunks left
            # between live blocks, the allocators' slack, page rounding.
            "free_between_and_slack": rss - in_use - python,
            # glibc's count of the blocks in use (the run without heaptrack),
            # and of its free chunks, whether their pages are resident or not.
            "glibc_in_use": in_use, "glibc_free_chunks": per(row["heap_growth"]["free_in_bins"]),
            "c_heap": c_heap}


KINDS = ("object", "event", "ws_message", "normalized_event", "normalized_ws_message", "discovery")


def stalled(module_dir, counts, kinds=("object",), with_breakdown=False, log_level=None) -> list:
    # The peer holds a connection per post too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    for posts in counts:
        if posts + 100 > hard:
            rows.append({"posts": posts, "skipped": f"descriptor limit {hard}"})
            continue
        plain = None
        for kind in kinds:
            with FakeBackend() as backend, StallingPeer() as peer, tempfile.TemporaryDirectory() as home:
                env = base_env(home, module_dir)
                # Each kind's first request goes to the peer: the uploads of
                # the posts, the document of a discovery.
                env["TAZEL_API_STORAGE_ENDPOINT"] = peer.url + "/v1/storage"
                env["TAZEL_API_OPENSEARCH_ENDPOINT"] = peer.url + "/v1/opensearch"
                script = (f"KEY, URL, POSTS, TIMEOUT = {KEY!r}, {backend.url!r}, {posts}, {TIMEOUT}\n"
                          f"MARKS, KIND, LOG_LEVEL = {MARKS!r}, {kind!r}, {log_level!r}\n" + STALLED)
                flags = f"BREAKDOWN = {with_breakdown}\n"
                row = run("PLAIN = False\n" + flags + script, env, home)
                # What asyncio alone costs does not depend on the kind.
                if plain is None:
                    plain = run("PLAIN = True\n" + flags + script, env, home)
                row["asyncio_alone_rss_per_call_kib"] = plain["rss_per_call_kib"]
                row["module_rss_per_call_kib"] = round(row["rss_per_call_kib"] - plain["rss_per_call_kib"], 2)
                if with_breakdown:
                    row["breakdown"] = breakdown(env, home, flags + script, posts, row, plain)
                    del row["heap_growth"]
                rows.append(row)
    return rows


def pool(module_dir, _counts, _kinds=(), _breakdown=False, _log_level=None) -> dict:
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
    parser.add_argument("--kinds", nargs="+", choices=[*KINDS, "all"], default=["object"],
                        help="stalled: the kinds of post, each a row per count")
    parser.add_argument("--breakdown", action="store_true", help="stalled: where the bytes per waiting call go")
    parser.add_argument("--log-level", help="stalled: the level of the module's loggers (e.g. CRITICAL: its "
                        "records are not printed); unset, Python's last-resort handler prints warnings and errors")
    args = parser.parse_args()
    kinds = KINDS if "all" in args.kinds else tuple(args.kinds)
    for case in args.cases:
        result = {"stalled": stalled, "pool": pool}[case](args.module_dir, args.posts, kinds, args.breakdown,
                                                          args.log_level)
        for row in result if isinstance(result, list) else [result]:
            print(case, json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
