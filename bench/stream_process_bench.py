#!/usr/bin/env python3
"""stream_process against hashlib.sha256 on the same generated inputs.

Run by hand (never a test), after scripts/build.sh:

    .venv/bin/python bench/stream_process_bench.py [--mib 64] [--repeat 3]

For each input (random bytes, text, JSON), in this one process, it times
hashlib.sha256, stream_process over the bytes and stream_process over a file
path, each run serial (DODIDOD_PARALLEL_FROM set past the input's size, so the
run stays on its own thread) and parallel (the default: a large body is also
chunked on idle workers of the module's runtime), and prints each time as a
multiple of the hashlib time (the fastest of several runs each; hashlib runs
three times as often, before and after, as the machine's speed drifts)
together with peak memory as a multiple of the input size: the resident
memory the call adds over what the process held before it ("added"), and the
peak the process holds for the call ("peak"): the added memory plus the body
itself where the call needs it in memory (the bytes object; a path's body is
never in memory whole). Before timing, it checks that the parallel run gives
exactly what the serial run gives: the digest, the fingerprints in their
order, the JSON pairs, the JSON value paths, the processed blocks and the
index file.

Goals, parallel: random bytes within 1.3x, text within 2.5x, JSON from a path
within 5x of hashlib.sha256; serial: JSON within 7x; peak memory at most
2.5x the input for every path run.

Then a second table: 8 Python threads (and 1, 2 and 4) calling stream_process
on 64 KiB bodies of each kind, every call on a body no call saw before (as in
a service's traffic: no index file is replaced), and the throughput in calls
per second against one thread (--reuse-bodies: the same bodies in every run,
so each call replaces its index files). Goal: at least 6x on
8 threads (on 8 cores). The threads take the next body from one shared list,
as a service's workers take the next request, so the time ends with the last
call rather than with the slowest thread's share; the last columns give, for
comparison, the rate when every thread calls on a share of its own, fixed
beforehand (the run then lasts as long as its slowest thread). The index
files and the workspace go to a temporary directory (TMPDIR chooses where):
their file system's cost for two new files a call is part of the figure.
Before timing, every body's fingerprints, JSON pairs, index filename and
index file bytes from the threads are checked against a serial call on the
same body.

Last, the text run again after configure() against the scripted back end of
tests/support on 127.0.0.1, which answers every graph query with no edges (so
nothing is cached and every run asks for all its nmers): once with MORVA
lookups off, once on. Goal: the MORVA-on time at most the MORVA-off time plus
1.3x what zlib.compress at level 6 takes on the run's graph-query body.
"""

import argparse
import ctypes
import gc
import hashlib
import json
import logging
import os
import random
import tempfile
import threading
import sys
import time
import zlib
from pathlib import Path

PAGE = os.sysconf("SC_PAGE_SIZE")
# Goals by input and run: (parallel, serial); None where the run has none.
GOALS = {"random bytes": (1.3, None), "text": (2.5, None), "JSON": (5.0, 7.0)}
SERIAL = str(2**63)  # DODIDOD_PARALLEL_FROM past any input: the run stays serial
SMALL_SIZE = 64 * 1024
SMALL_BODIES = 256  # distinct bodies per thread: enough calls to time past the threads' start
THREAD_COUNTS = (1, 2, 4, 8)
THREADS_GOAL = 6.0
MEMORY_GOAL = 2.5  # path runs
MORVA_ZLIB_FACTOR = 1.3
SUPPORT = Path(__file__).resolve().parents[1] / "tests" / "support"

try:
    _libc = ctypes.CDLL("libc.so.6")
except OSError:
    _libc = None


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def release_free_memory() -> None:
    gc.collect()
    if _libc is not None:
        _libc.malloc_trim(0)


class PeakSampler:
    """Samples the resident size every millisecond while a call runs (the
    module releases the interpreter lock while it works)."""

    def __enter__(self):
        self.base = rss()
        self.peak = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.peak = max(self.peak, rss())
        self._stop.set()
        self._thread.join()

    @property
    def added(self) -> int:
        return self.peak - self.base


WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her she there been one all we their has would when if so no will more about can said "
         "invoice customer address payment shipping account secret confidential report quarterly revenue "
         "forecast contract renewal agreement signature employee salary review performance project roadmap "
         "deadline meeting notes summary").split()


def make_random(size: int) -> bytes:
    return os.urandom(size)


def make_text(size: int, rng: random.Random) -> bytes:
    parts, total = [], 0
    while total < size:
        sentence = " ".join(rng.choices(WORDS, k=rng.randint(8, 30))).capitalize() + ". "
        if rng.random() < 0.1:
            sentence += "\n\n"
        parts.append(sentence)
        total += len(sentence)
    return "".join(parts).encode()[:size]


def make_json(size: int, rng: random.Random) -> bytes:
    records, total, i = [], 0, 0
    while total < size - 1024:
        record = {
            "id": i,
            "name": " ".join(rng.choices(WORDS, k=3)),
            "email": f"user{i}@example.com",
            "description": " ".join(rng.choices(WORDS, k=rng.randint(15, 60))),
            "notes": " ".join(rng.choices(WORDS, k=rng.randint(10, 40))),
            "amount": rng.randint(1, 10**6) / 100,
        }
        text = json.dumps(record)
        records.append(text)
        total += len(text) + 1
        i += 1
    return ("[" + ",".join(records) + "]").encode()


def timed(fn, repeat: int):
    best, peak, error = None, 0, None
    for _ in range(repeat):
        release_free_memory()
        with PeakSampler() as sampler:
            start = time.perf_counter()
            try:
                result = fn()
            except Exception as e:  # reported, not hidden
                error = f"{type(e).__name__}: {e}"
                result = None
            elapsed = time.perf_counter() - start
        del result
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, sampler.added)
    return best, peak, error


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=64, help="input size in MiB (default 64)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the fastest counts")
    parser.add_argument("--threads-only", action="store_true", help="run only the 64 KiB threads table")
    parser.add_argument("--reuse-bodies", action="store_true",
                        help="threads table: every run calls on the same bodies (index files are replaced)")
    args = parser.parse_args()
    size = args.mib * 1024 * 1024

    with tempfile.TemporaryDirectory(prefix="dodidod-bench-") as tmp:
        # Index files and the workspace go to the temporary directory.
        os.environ["VYR_LOCAL_DATA_DIR"] = str(Path(tmp) / "data")
        os.chdir(tmp)
        import dodidod_wrap

        if args.threads_only:
            threads_run(dodidod_wrap, args.repeat, args.reuse_bodies)
            return
        rng = random.Random(1)
        inputs = {
            "random bytes": ("application/octet-stream", make_random(size)),
            "text": ("text/plain", make_text(size, rng)),
            "JSON": ("application/json", make_json(size, rng)),
        }
        print(f"input size {size / 2**20:.0f} MiB, best of {args.repeat}; memory as a multiple of the input size\n")
        header = (f"{'input':<13} {'call':<31} {'seconds':>8} {'x sha256':>9} {'goal':>6} {'added':>7} "
                  f"{'peak':>7} {'goal':>6}")
        print(header)
        print("-" * len(header))
        for name, (mime_type, body) in inputs.items():
            path = Path(tmp) / f"input-{name.replace(' ', '_')}"
            # Written out to the disk before any timing: the system's write-back
            # of a freshly written file would otherwise run during the path calls.
            with open(path, "wb") as f:
                f.write(body)
                f.flush()
                os.fsync(f.fileno())
            base, base_mem, _ = timed(lambda: hashlib.sha256(body).digest(), args.repeat)
            rows = []
            sources = [("stream_process(bytes)", lambda: body, True), ("stream_process(path)", lambda: str(path), False)]
            if name == "JSON":
                # Given as bytes, the body is one block, and a JSON block may
                # not pass the JSON processor's buffer limit (16 MiB).
                sources = sources[1:]
            for label, source, in_memory in sources:
                same = identical_runs(dodidod_wrap, source, mime_type)
                for mode in ("serial", "parallel"):
                    set_parallel(mode)
                    seconds, peak, error = timed(
                        lambda: dodidod_wrap.stream_process(source(), mime_type=mime_type), args.repeat)
                    rows.append((f"{label} {mode}", mode, seconds, peak, error, in_memory, same))
                set_parallel("parallel")
            again, _, _ = timed(lambda: hashlib.sha256(body).digest(), 2 * args.repeat)
            base = min(base, again)
            rows.insert(0, ("hashlib.sha256", None, base, base_mem, None, True, None))
            for label, mode, seconds, peak, error, in_memory, same in rows:
                ratio = seconds / base
                goal = ""
                if mode is not None:
                    wanted = GOALS[name][0 if mode == "parallel" else 1]
                    applies = not (name == "JSON" and in_memory)  # the JSON goal is for a path
                    goal = f"{wanted:.1f}" if wanted is not None and applies else ""
                added = peak / size
                total = added + (1 if in_memory else 0)
                memory_goal = "" if in_memory or mode is None else f"{MEMORY_GOAL:.1f}"
                print(f"{name:<13} {label:<31} {seconds:8.3f} {ratio:9.2f} {goal:>6} {added:6.2f}x {total:6.2f}x "
                      f"{memory_goal:>6}")
                if error:
                    print(f"{'':<13} failed: {error[:200]}")
                elif same is not None and mode == "parallel":
                    print(f"{'':<13} parallel result {'identical to the serial one' if same is True else same}")
            if name == "JSON":
                print(f"{'':<13} (no bytes run: a {size / 2**20:.0f} MiB body in one block passes the JSON "
                      f"buffer limit)")
            path.unlink()
        print(f"\ngoals: time within the 'goal' multiple of hashlib.sha256; peak memory of a path run at most "
              f"{MEMORY_GOAL:.1f}x the input")
        del inputs["random bytes"], inputs["JSON"]
        threads_run(dodidod_wrap, args.repeat, args.reuse_bodies)
        morva_run(dodidod_wrap, inputs["text"][1], args.repeat)


BENCH_START = int(time.time())


def set_parallel(mode: str) -> None:
    if mode == "serial":
        os.environ["DODIDOD_PARALLEL_FROM"] = SERIAL
    else:
        os.environ.pop("DODIDOD_PARALLEL_FROM", None)


def index_file_bytes(index: str):
    """The index file's bytes with its ingestion time (seconds, a MessagePack
    uint 32) set to zero, or None when no file was named."""
    data = Path(index).read_bytes() if index else None
    if data is not None:
        for t in range(BENCH_START - 1, int(time.time()) + 2):
            data = data.replace(b"\xce" + t.to_bytes(4, "big"), b"\xce\0\0\0\0")
    return data


def full_view(result) -> tuple:
    """Everything the two ways of running must give alike, orders included."""
    index = result.index_filename
    return (result.sha256, list(result.fingerprints.items()), list(result.json.items()),
            list(result.json_value_paths.items()), [bytes(b) for b in result.input_blocks], index,
            index_file_bytes(index))


def identical_runs(dodidod_wrap, source, mime_type):
    """True when the parallel run gives what the serial run gives, else what differs."""
    views = {}
    for mode in ("serial", "parallel"):
        set_parallel(mode)
        try:
            views[mode] = full_view(dodidod_wrap.stream_process(source(), mime_type=mime_type))
        except Exception as e:  # reported, not hidden
            views[mode] = f"{type(e).__name__}: {e}"
    set_parallel("parallel")
    if views["serial"] == views["parallel"]:
        return True
    if isinstance(views["serial"], str) or isinstance(views["parallel"], str):
        return f"DIFFERS: {views['serial'] if isinstance(views['serial'], str) else views['parallel']}"[:200]
    names = ("sha256", "fingerprints", "JSON pairs", "JSON value paths", "processed blocks", "index filename",
             "index file")
    return "DIFFERS in " + ", ".join(n for n, a, b in zip(names, views["serial"], views["parallel"]) if a != b)


def result_view(result) -> tuple:
    """What a call must give identically whichever thread ran it: the
    fingerprints, the JSON pairs, the index filename and the index file."""
    index = result.index_filename
    return dict(result.fingerprints), dict(result.json), index, index_file_bytes(index)


def threads_run(dodidod_wrap, repeat: int, reuse_bodies: bool) -> None:
    """Throughput of stream_process on 64 KiB bodies from 1 to 8 Python threads."""
    rng = random.Random(2)
    # Each timed call gets a body of its own, made before the timing from a
    # few generated ones by a distinct prefix (for JSON, a leading number
    # element), so every call writes new index files.
    makers = {
        "random bytes": ("application/octet-stream", lambda i: make_random(SMALL_SIZE),
                         lambda base, n: n.to_bytes(8, "little") + base[8:]),
        "text": ("text/plain", lambda i: make_text(SMALL_SIZE, rng),
                 lambda base, n: b"%d " % n + base),
        "JSON": ("application/json", lambda i: make_json(SMALL_SIZE, rng),
                 lambda base, n: b"[%d," % n + base[1:]),
    }
    top = max(THREAD_COUNTS)
    bodies_kind = "the same bodies in every run" if reuse_bodies else "a new body for every call"
    print(f"\n{top} Python threads over {SMALL_SIZE // 1024} KiB bodies ({SMALL_BODIES} calls a thread, "
          f"{bodies_kind}), best of {repeat}; os.cpu_count() = {os.cpu_count()}\n")
    header = (f"{'input':<13} {'threads':>7} {'calls/s':>9} {'us/call':>9} {'x 1 thread':>10} {'goal':>6}"
              f"   {'own share: calls/s':>18} {'x 1 thread':>10}")
    print(header)
    print("-" * len(header))
    serial_number = 0

    def fresh(count):
        nonlocal serial_number
        if reuse_bodies:
            return bodies[:count]
        out = []
        for per in bodies[:count]:
            out.append([vary(base, serial_number + i) for i, base in enumerate(per)])
            serial_number += len(per)
        return out

    for name, (mime_type, make, vary) in makers.items():
        bodies = [[make(i) for i in range(SMALL_BODIES)] for _ in range(top)]
        # Identity: threads against a serial call on the same bodies.
        serial = {id(b): result_view(dodidod_wrap.stream_process(b, mime_type=mime_type))
                  for per in bodies for b in per[:4]}
        mismatches = []

        def check(per):
            for b in per[:4]:
                if result_view(dodidod_wrap.stream_process(b, mime_type=mime_type)) != serial[id(b)]:
                    mismatches.append(len(b))

        checkers = [threading.Thread(target=check, args=(per,)) for per in bodies]
        for t in checkers:
            t.start()
        for t in checkers:
            t.join()
        if mismatches:
            print(f"{name:<13} threaded results differ from the serial run for {len(mismatches)} bodies")
        single = None
        for count in THREAD_COUNTS:
            rates = {}
            for shared in (True, False):
                best = None
                for _ in range(repeat):
                    run_bodies = fresh(count)
                    barrier = threading.Barrier(count + 1)
                    # next() on one list iterator hands each body to one thread.
                    queue = iter([b for per in run_bodies for b in per])

                    def work(per):
                        barrier.wait()
                        for b in queue if shared else per:
                            dodidod_wrap.stream_process(b, mime_type=mime_type)

                    workers = [threading.Thread(target=work, args=(run_bodies[i],)) for i in range(count)]
                    for t in workers:
                        t.start()
                    barrier.wait()
                    start = time.perf_counter()
                    for t in workers:
                        t.join()
                    elapsed = time.perf_counter() - start
                    del run_bodies, queue
                    best = elapsed if best is None else min(best, elapsed)
                rates[shared] = count * SMALL_BODIES / best
            if single is None:
                # One thread runs the same way in both: the faster of its runs is its rate.
                single = max(rates.values())
                rates = {True: single, False: single}
            rate = rates[True]
            goal = f"{THREADS_GOAL:.1f}" if count == top else ""
            print(f"{name:<13} {count:7d} {rate:9.0f} {1e6 / rate * count:9.0f} {rate / single:10.2f} {goal:>6}"
                  f"   {rates[False]:18.0f} {rates[False] / single:10.2f}")
    print(f"\ngoal: {top} threads at least {THREADS_GOAL:.0f}x the calls per second of one thread")


def morva_run(dodidod_wrap, body: bytes, repeat: int) -> None:
    """The text run with MORVA lookups off and on against the scripted back end."""
    sys.path.insert(0, str(SUPPORT))
    from fake_backend import FakeBackend

    # The loader warns about each template the bare document cannot resolve.
    logging.getLogger("dodidod").setLevel(logging.ERROR)

    with FakeBackend() as backend:
        times = {}
        for morva in (False, True):
            dodidod_wrap.configure("bench-key-0123456789", backend.url,
                                   config_override={"vyr_genai_lib.processPipeline.enableMORVA": morva})
            backend.reset()
            seconds, _, error = timed(lambda: dodidod_wrap.stream_process(body, mime_type="text/plain"), repeat)
            if error:
                print(f"MORVA {'on' if morva else 'off'} failed: {error[:200]}")
                return
            times[morva] = seconds
        queries = [r for r in backend.requests() if r["target"] == "/v1/graph/query"]
        if not queries:
            print("MORVA on sent no graph query")
            return
        request_body = queries[-1]["body_text"]
        zlib_seconds, _, _ = timed(lambda: zlib.compress(request_body, 6), 3 * repeat)
    budget = times[False] + MORVA_ZLIB_FACTOR * zlib_seconds
    print(f"\ntext with MORVA lookups ({len(queries)} graph queries, body {len(request_body) / 2**20:.1f} MiB)")
    print(f"  MORVA off {times[False]:8.3f} s   MORVA on {times[True]:8.3f} s   "
          f"zlib level 6 of the body {zlib_seconds:8.3f} s")
    print(f"  goal: MORVA on at most off + {MORVA_ZLIB_FACTOR}x zlib = {budget:.3f} s: "
          f"{'met' if times[True] <= budget else 'missed'}")


if __name__ == "__main__":
    main()
