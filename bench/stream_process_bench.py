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
never in memory whole). Serial and parallel runs take turns, and each
parallel row says its time as a multiple of the serial run's. Before timing,
it checks that the parallel run gives exactly what the serial run gives: the
digest, the fingerprints in their order, the JSON pairs, the JSON value
paths, the processed blocks and the index file.

Goals, parallel: random bytes within 1.3x, text within 2.5x, JSON from a path
within 5x of hashlib.sha256, and never slower than the serial run; serial:
JSON within 7x; memory a run adds at most 2x the input for a run from bytes
and 2.5x for a run from a path. (--table-only runs this table alone, for the
inputs --inputs names.)

Then the core allowances: for 1, 2, 3 and 4 CPUs and all of them (--cores
chooses), a process of its own, held to the first CPUs of its mask before it
loads the module (as `taskset -c 0,1` holds a process), runs 16 MiB
(--allowance-mib) of text, random bytes and JSON (--inputs chooses), each
from bytes and from a path, in alternating pairs of a default and a serial
run (which goes first alternates; a pair to warm up first), and prints the
medians of both times and of the default run's time over the serial one's in
each pair, with its quartiles, and the default run's median over that of
hashlib.sha256 of the same bytes (timed after each pair). Goals: the default
run at most 1.03x the serial one on every allowance; random bytes by default
at most 0.85x the serial run with 4 and 8 idle cores, and from a path within
1.2x hashlib.sha256. Before timing, each input checks that both give the same results.
Each allowance of --busy-cores (default 1, 2 and 4) is run twice: quiet, and
with the helpers' cores busy: a busy-loop process pinned (os.sched_setaffinity)
to each CPU of the upper half of the allowance (its one CPU for 1; 3 and 4 of
CPUs 1 to 4), as other processes of the host would keep them, started before
the allowance's process and ended by the bench (each also ends by itself
after BUSY_SECONDS). The goal is the same, busy or quiet.
(--allowances-only runs this table alone; --one-core-only is it for 1 CPU;
--busy-only is it for the --busy-cores allowances alone.)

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

Then a third table: 8 threads of one process against 8 processes, each side
in processes of its own (spawned for it), making the same calls on new 64 KiB
bodies of each kind, on the default temporary directory (TMPDIR) and on tmpfs
(/dev/shm, when it is one), with the workspace and index files of every
worker of a side in one directory. Both sides take their calls from one
queue: the threads from one list, the processes from a count they share.
Goal: the threads at least 0.95x the processes' calls per second on each file
system. Every worker checks its first results against a serial call.
(--threads-only runs the second and third tables, --versus-only the third.)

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
import resource
import statistics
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
BYTES_MEMORY_GOAL = 2.0  # memory a bytes run adds to the body it is given
MORVA_ZLIB_FACTOR = 1.3
# The allowance table's inputs, by the names --inputs takes.
ALLOWANCE_INPUTS = {"text": "text", "random bytes": "random", "JSON": "json"}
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


def make_text(size: int, rng: random.Random, words=WORDS) -> bytes:
    parts, total = [], 0
    while total < size:
        sentence = " ".join(rng.choices(words, k=rng.randint(8, 30))).capitalize() + ". "
        if rng.random() < 0.1:
            sentence += "\n\n"
        parts.append(sentence)
        total += len(sentence)
    return "".join(parts).encode()[:size]


def make_json(size: int, rng: random.Random, words=WORDS, ensure_ascii: bool = True) -> bytes:
    """Records of words; with ensure_ascii off, their characters are written
    as they are rather than escaped."""
    records, total, i = [], 0, 0
    while total < size - 1024:
        record = {
            "id": i,
            "name": " ".join(rng.choices(words, k=3)),
            "email": f"user{i}@example.com",
            "description": " ".join(rng.choices(words, k=rng.randint(15, 60))),
            "notes": " ".join(rng.choices(words, k=rng.randint(10, 40))),
            "amount": rng.randint(1, 10**6) / 100,
        }
        text = json.dumps(record, ensure_ascii=ensure_ascii)
        records.append(text)
        total += len(text.encode()) + 1
        i += 1
    return ("[" + ",".join(records) + "]").encode()


def write_input(path: Path, body: bytes) -> Path:
    # Written out to the disk before any timing: the system's write-back of a
    # freshly written file would otherwise run during the path calls.
    with open(path, "wb") as f:
        f.write(body)
        f.flush()
        os.fsync(f.fileno())
    return path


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
    parser.add_argument("--versus-only", action="store_true",
                        help="run only the table of 8 threads against 8 processes")
    parser.add_argument("--allowances-only", action="store_true",
                        help="run only the table of core allowances, default against serial")
    parser.add_argument("--one-core-only", action="store_true", help="the same for one core only")
    parser.add_argument("--cores", default="1,2,3,4,all",
                        help="allowances of the table: numbers of CPUs, or 'all' (default 1,2,3,4,all)")
    parser.add_argument("--allowance-mib", type=int, default=16, help="input size of that table (default 16)")
    parser.add_argument("--busy-cores", default="1,2,4",
                        help="allowances of that table also run with the helpers' cores busy (default 1,2,4)")
    parser.add_argument("--busy-only", action="store_true",
                        help="run only the --busy-cores allowances of that table, quiet and busy")
    parser.add_argument("--pairs", type=int, default=9, help="default/serial pairs per row of that table")
    parser.add_argument("--inputs", default=",".join(ALLOWANCE_INPUTS.values()),
                        help=f"inputs of that table (default {','.join(ALLOWANCE_INPUTS.values())})")
    parser.add_argument("--table-only", action="store_true",
                        help="run only the first table, for the inputs --inputs names (text, random, json)")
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
            versus_run(args.repeat)
            return
        if args.versus_only:
            versus_run(args.repeat)
            return
        allowances = ["1"] if args.one_core_only else args.cores.split(",")
        busy = [] if args.one_core_only else [b for b in args.busy_cores.split(",") if b]
        if args.busy_only:
            allowances = busy
        inputs = [i for i in args.inputs.split(",") if i]
        unknown = [i for i in inputs if i not in ALLOWANCE_INPUTS.values()]
        if unknown:
            parser.error(f"--inputs: unknown {', '.join(unknown)} (choose from "
                         f"{', '.join(ALLOWANCE_INPUTS.values())})")
        if args.allowances_only or args.one_core_only or args.busy_only:
            allowance_run(args.allowance_mib * 1024 * 1024, args.pairs, allowances, busy, inputs)
            return
        rng = random.Random(1)
        inputs = {
            "random bytes": ("application/octet-stream", make_random(size)),
            "text": ("text/plain", make_text(size, rng)),
            "JSON": ("application/json", make_json(size, rng)),
        }
        if args.table_only:
            inputs = {name: body for name, body in inputs.items() if ALLOWANCE_INPUTS[name] in args.inputs.split(",")}
        print(f"input size {size / 2**20:.0f} MiB, best of {args.repeat}; memory as a multiple of the input size\n")
        header = (f"{'input':<13} {'call':<31} {'seconds':>8} {'x sha256':>9} {'goal':>6} {'added':>7} "
                  f"{'peak':>7} {'goal':>6}")
        print(header)
        print("-" * len(header))
        for name, (mime_type, body) in inputs.items():
            path = write_input(Path(tmp) / f"input-{name.replace(' ', '_')}", body)
            base, base_mem, _ = timed(lambda: hashlib.sha256(body).digest(), args.repeat)
            rows = []
            sources = [("stream_process(bytes)", lambda: body, True), ("stream_process(path)", lambda: str(path), False)]
            if name == "JSON":
                # Given as bytes, the body is one block, and a JSON block may
                # not pass the JSON processor's buffer limit (16 MiB).
                sources = sources[1:]
            for label, source, in_memory in sources:
                same = identical_runs(dodidod_wrap, source, mime_type)
                best = serial_and_parallel(dodidod_wrap, source, mime_type, args.repeat)
                for mode in ("serial", "parallel"):
                    seconds, peak, error = best[mode]
                    rows.append((f"{label} {mode}", mode, seconds, peak, error, in_memory, same,
                                 best["serial"][0]))
            again, _, _ = timed(lambda: hashlib.sha256(body).digest(), 2 * args.repeat)
            base = min(base, again)
            rows.insert(0, ("hashlib.sha256", None, base, base_mem, None, True, None, None))
            for label, mode, seconds, peak, error, in_memory, same, serial_seconds in rows:
                ratio = seconds / base
                goal = ""
                if mode is not None:
                    wanted = GOALS[name][0 if mode == "parallel" else 1]
                    applies = not (name == "JSON" and in_memory)  # the JSON goal is for a path
                    goal = f"{wanted:.1f}" if wanted is not None and applies else ""
                added = peak / size
                total = added + (1 if in_memory else 0)
                memory_goal = "" if mode is None else f"{BYTES_MEMORY_GOAL if in_memory else MEMORY_GOAL:.1f}"
                print(f"{name:<13} {label:<31} {seconds:8.3f} {ratio:9.2f} {goal:>6} {added:6.2f}x {total:6.2f}x "
                      f"{memory_goal:>6}")
                if error:
                    print(f"{'':<13} failed: {error[:200]}")
                elif same is not None and mode == "parallel":
                    print(f"{'':<13} parallel result {'identical to the serial one' if same is True else same}; "
                          f"time {seconds / serial_seconds:.2f}x the serial run's (goal at most 1.00)")
            if name == "JSON":
                print(f"{'':<13} (no bytes run: a {size / 2**20:.0f} MiB body in one block passes the JSON "
                      f"buffer limit)")
            path.unlink()
        print(f"\ngoals: time within the 'goal' multiple of hashlib.sha256; a parallel run no slower than the "
              f"serial one; memory a run adds ('added') at most {BYTES_MEMORY_GOAL:.1f}x the input from bytes and "
              f"{MEMORY_GOAL:.1f}x from a path (whose body is never in memory whole)")
        if args.table_only:
            return
        del inputs["random bytes"], inputs["JSON"]
        allowance_run(args.allowance_mib * 1024 * 1024, args.pairs, allowances, busy, inputs)
        threads_run(dodidod_wrap, args.repeat, args.reuse_bodies)
        versus_run(args.repeat)
        morva_run(dodidod_wrap, inputs["text"][1], args.repeat)


BENCH_START = int(time.time())


def set_parallel(mode: str) -> None:
    if mode == "serial":
        os.environ["DODIDOD_PARALLEL_FROM"] = SERIAL
    else:
        os.environ.pop("DODIDOD_PARALLEL_FROM", None)


def serial_and_parallel(dodidod_wrap, source, mime_type, repeat: int) -> dict:
    """By mode ("serial", "parallel"): the best (seconds, added memory, error)
    of `repeat` runs. The two ways take turns, so the machine's drift weighs
    on both alike."""
    best = {}
    for turn in range(repeat):
        for mode in (("serial", "parallel") if turn % 2 == 0 else ("parallel", "serial")):
            set_parallel(mode)
            seconds, peak, error = timed(lambda: dodidod_wrap.stream_process(source(), mime_type=mime_type), 1)
            if mode in best:
                seconds = min(seconds, best[mode][0])
                peak = max(peak, best[mode][1])
                error = error or best[mode][2]
            best[mode] = (seconds, peak, error)
    set_parallel("parallel")
    return best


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


def small_body_makers(rng: random.Random) -> dict:
    """By input: its MIME type, a maker of a 64 KiB body and a maker of a
    variant of a body that no other number gives. Each timed call gets a body
    of its own, made before the timing from a few generated ones by a
    distinct prefix (for JSON, a leading number element), so every call
    writes new index files."""
    return {
        "random bytes": ("application/octet-stream", lambda i: make_random(SMALL_SIZE),
                         lambda base, n: n.to_bytes(8, "little") + base[8:]),
        "text": ("text/plain", lambda i: make_text(SMALL_SIZE, rng),
                 lambda base, n: b"%d " % n + base),
        "JSON": ("application/json", lambda i: make_json(SMALL_SIZE, rng),
                 lambda base, n: b"[%d," % n + base[1:]),
    }


def threads_run(dodidod_wrap, repeat: int, reuse_bodies: bool) -> None:
    """Throughput of stream_process on 64 KiB bodies from 1 to 8 Python threads."""
    makers = small_body_makers(random.Random(2))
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


ALLOWANCE_GOAL = 1.03


def alternating_pairs(dodidod_wrap, source, mime_type, pairs: int, body: bytes):
    """Per pair a default and a serial run, which one first alternating (a
    pair to warm up first, not counted), and hashlib.sha256 of the same
    bytes after them: the times of each and the default time over the serial
    time in each pair, and the first error."""
    times = {"serial": [], "parallel": [], "sha256": []}
    ratios, error = [], None
    for pair in range(pairs + 1):
        got = {}
        for mode in (("serial", "parallel") if pair % 2 == 0 else ("parallel", "serial")):
            set_parallel(mode)
            # No memory sampler here: its thread would take turns on the few CPUs.
            release_free_memory()
            start = time.perf_counter()
            try:
                result = dodidod_wrap.stream_process(source(), mime_type=mime_type)
            except Exception as e:  # reported, not hidden
                error = error or f"{type(e).__name__}: {e}"
                result = None
            got[mode] = time.perf_counter() - start
            del result
        start = time.perf_counter()
        hashlib.sha256(body).digest()
        got["sha256"] = time.perf_counter() - start
        if pair == 0:
            continue
        for mode, seconds in got.items():
            times[mode].append(seconds)
        ratios.append(got["parallel"] / got["serial"])
    set_parallel("parallel")
    return times, ratios, error


def allowance_child(cpus, size: int, pairs: int, directory: str, results, chosen) -> None:
    """The rows of one allowance, in a process held to `cpus` (None: its whole
    mask) before the module is loaded, so its threads, the runtime's workers
    included, start there."""
    if cpus is not None:
        os.sched_setaffinity(0, cpus)
    os.chdir(directory)
    os.environ["VYR_LOCAL_DATA_DIR"] = str(Path(directory) / "data")
    import dodidod_wrap

    rng = random.Random(1)
    # Made in this order whatever is chosen (the text draws from the JSON's
    # generator), so a row's body is the same in every selection.
    text = make_text(size, rng) if {"text", "json"} & set(chosen) else b""
    inputs = {
        "text": ("text/plain", text),
        "random bytes": ("application/octet-stream", make_random(size) if "random" in chosen else b""),
        # Just under 16 MiB by default: as bytes, one block within the JSON
        # processor's buffer limit.
        "JSON": ("application/json", make_json(size, rng) if "json" in chosen else b""),
    }
    rows = []
    for name, (mime_type, body) in inputs.items():
        if ALLOWANCE_INPUTS[name] not in chosen:
            continue
        path = write_input(Path(directory) / f"input-{name.replace(' ', '_')}", body)
        for label, source in (("bytes", lambda: body), ("path", lambda: str(path))):
            same = identical_runs(dodidod_wrap, source, mime_type)
            times, ratios, error = alternating_pairs(dodidod_wrap, source, mime_type, pairs, body)
            quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
            rows.append((name, label, statistics.median(times["serial"]), statistics.median(times["parallel"]),
                         statistics.median(ratios), quartiles[0], quartiles[2],
                         statistics.median(times["parallel"]) / statistics.median(times["sha256"]),
                         statistics.median(times["serial"]) / statistics.median(times["sha256"]), error, same))
        path.unlink()
    results.put(rows)


BUSY_SECONDS = 1800  # a busy loop the bench failed to end ends by itself after this long


def busy_loop(cpu: int, stop, seconds: float) -> None:
    """Keeps `cpu` busy, as another process of the host would, until `stop`
    is set or `seconds` have passed."""
    os.sched_setaffinity(0, {cpu})
    end = time.monotonic() + seconds
    x = 0
    while not stop.is_set() and time.monotonic() < end:
        for _ in range(50_000):
            x += 1


def busy_cpus(cpus) -> list:
    """The CPUs kept busy for an allowance: the upper half of its CPUs, its
    one CPU for one."""
    ordered = sorted(cpus)
    return ordered[len(ordered) // 2:] if len(ordered) > 1 else ordered


class BusyCores:
    """Busy-loop processes, one pinned to each CPU given, for the time of a
    `with` block; ended by the block's end (or by themselves)."""

    def __init__(self, spawn, cpus):
        self.spawn, self.cpus = spawn, cpus

    def __enter__(self):
        self.stop = self.spawn.Event()
        self.loops = [self.spawn.Process(target=busy_loop, args=(cpu, self.stop, BUSY_SECONDS), daemon=True)
                      for cpu in self.cpus]
        for loop in self.loops:
            loop.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for loop in self.loops:
            loop.join(timeout=10)
            if loop.is_alive():
                loop.terminate()
                loop.join()


def allowance_run(size: int, pairs: int, allowances, busy_allowances=(), inputs=None) -> None:
    """Default against serial runs on each core allowance (as under `taskset`),
    quiet and, for `busy_allowances`, with the helpers' cores busy."""
    import contextlib
    import multiprocessing

    spawn = multiprocessing.get_context("spawn")
    mask = sorted(os.sched_getaffinity(0))
    print(f"\ncore allowances: {size / 2**20:.0f} MiB inputs, medians of {pairs} alternating pairs of a default "
          f"and a serial run; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"(1, 5, 15 min) on {len(mask)} CPUs\n")
    inputs = list(ALLOWANCE_INPUTS.values()) if inputs is None else inputs
    header = (f"{'cores':<5} {'busy CPUs':<10} {'input':<13} {'call':<6} {'serial ms':>9} {'default ms':>10} "
              f"{'x serial':>8} {'quartiles':>11} {'goal':>5} {'x sha256':>8} {'serial x sha256':>15}")
    print(header)
    print("-" * len(header))
    for allowance in allowances:
        cpus = None if allowance == "all" else set(mask[:int(allowance)])
        if cpus is not None and len(cpus) < int(allowance):
            print(f"{allowance:<5} (only {len(mask)} CPUs in the mask)")
            continue
        cores = len(mask) if cpus is None else len(cpus)
        for busy in ([None, busy_cpus(cpus or mask)] if allowance in busy_allowances else [None]):
            with contextlib.ExitStack() as stack:
                if busy:
                    stack.enter_context(BusyCores(spawn, busy))
                tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="dodidod-allowance-"))
                results = spawn.Queue()
                child = spawn.Process(target=allowance_child, args=(cpus, size, pairs, tmp, results, inputs))
                child.start()
                rows = results.get(timeout=3600)
                child.join()
            load = ",".join(str(c) for c in busy) if busy else "quiet"
            for name, label, serial, default, ratio, q1, q3, over_sha, serial_over_sha, error, same in rows:
                print(f"{cores:<5} {load:<10} {name:<13} {label:<6} {serial * 1000:9.1f} {default * 1000:10.1f} "
                      f"{ratio:8.2f} {q1:5.2f}-{q3:<5.2f} {ALLOWANCE_GOAL:5.2f} {over_sha:8.2f} {serial_over_sha:15.2f}")
                if error:
                    print(f"{'':<5} failed: {error[:200]}")
                elif same is not True:
                    print(f"{'':<5} default result {same}")
    print(f"\ngoal: on every allowance, quiet or busy, the default run at most {ALLOWANCE_GOAL}x the serial one "
          f"(DODIDOD_PARALLEL_FROM past the body); 'x sha256' ('serial x sha256'): the default (serial) run's "
          f"median over that of hashlib.sha256 of the same bytes, timed after each pair")


VERSUS_WORKERS = 8
VERSUS_SHARE = 384  # calls a worker's share in one run of the threads-against-processes table
VERSUS_BASES = 16  # generated bodies a worker makes its bodies from
VERSUS_BATCH = 4  # calls a process takes from the shared count at a time
VERSUS_GOAL = 0.95


def tmpfs_mounted(path: str) -> bool:
    try:
        with open("/proc/mounts") as f:
            return any(line.split()[1] == path and line.split()[2] == "tmpfs" for line in f)
    except OSError:
        return False


def process_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def versus_child(kind: str, threads: int, first: int, directory: str, count, total: int, barrier, ready, results,
                 rounds: int) -> None:
    """One worker of the threads-against-processes table, in a process of its
    own: `threads` Python threads over one queue of fresh bodies, or (with 1)
    this process's own thread taking calls from the count shared with the
    other processes, VERSUS_BATCH at a time, until `total` are taken. Before
    each run it makes its bodies and calls once on every calling thread, then
    says it is ready; after it, it reports when it began and ended and
    whether the first calls gave what a serial call gives."""
    os.chdir(directory)
    os.environ["VYR_LOCAL_DATA_DIR"] = str(Path(directory) / "data")
    import dodidod_wrap

    mime_type, make, vary = small_body_makers(random.Random(2))[kind]
    bases = [make(i) for i in range(VERSUS_BASES)]
    number = first

    def fresh(n):
        nonlocal number
        made = [vary(bases[i % VERSUS_BASES], number + i) for i in range(n)]
        number += n
        return made

    def call(body):
        return dodidod_wrap.stream_process(body, mime_type=mime_type)

    for _ in range(rounds):
        # A process may take more than its share: it has bodies for twice that.
        bodies = fresh(VERSUS_SHARE * threads if threads > 1 else 2 * VERSUS_SHARE)
        warm = fresh(threads)
        first_results = {}
        if threads > 1:
            queue = iter(enumerate(bodies))
            start_line = threading.Barrier(threads + 1)

            def work(w):
                call(warm[w])
                start_line.wait()
                for i, body in queue:
                    result = call(body)
                    if i < 2:
                        first_results[i] = result

            workers = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
            for t in workers:
                t.start()
            ready.put(True)
            barrier.wait()
            start_line.wait()
            start, cpu = time.perf_counter(), process_cpu()
            for t in workers:
                t.join()
            end, cpu = time.perf_counter(), process_cpu() - cpu
            done = len(bodies)
        else:
            call(warm[0])
            ready.put(True)
            barrier.wait()
            start, cpu = time.perf_counter(), process_cpu()
            done = 0
            while True:
                with count.get_lock():
                    taken = count.value
                    count.value = taken + VERSUS_BATCH
                if taken >= total:
                    break
                for _ in range(min(VERSUS_BATCH, total - taken)):
                    result = call(bodies[done % len(bodies)])
                    if done < 2:
                        first_results[done] = result
                    done += 1
            end, cpu = time.perf_counter(), process_cpu() - cpu
        same = all(result_view(first_results[i]) == result_view(call(bodies[i])) for i in first_results)
        results.put((start, end, done, cpu, same))


def versus_run(repeat: int) -> None:
    """8 threads of one process against 8 processes, making the same calls."""
    import multiprocessing

    spawn = multiprocessing.get_context("spawn")
    places = [("default temporary directory", tempfile.gettempdir())]
    if tmpfs_mounted("/dev/shm"):
        places.append(("tmpfs (/dev/shm)", "/dev/shm"))
    total = VERSUS_WORKERS * VERSUS_SHARE
    print(f"\n{VERSUS_WORKERS} threads of one process against {VERSUS_WORKERS} processes, {total} calls on new "
          f"{SMALL_SIZE // 1024} KiB bodies a run, each side taking them from one queue, best of {repeat}\n")
    header = (f"{'workspace':<28} {'input':<13} {'processes: calls/s':>18} {'threads: calls/s':>16} "
              f"{'threads x processes':>19} {'goal':>5}   {'CPU us/call: processes, threads':>31}")
    print(header)
    print("-" * len(header))
    for place, root in places:
        print(f"{place:<28} {root}")
        for kind in ("random bytes", "text", "JSON"):
            with tempfile.TemporaryDirectory(prefix="dodidod-versus-", dir=root) as tmp:
                count = spawn.Value("q", 0)
                sides = {}
                for k, (side, processes, threads) in enumerate((("threads", 1, VERSUS_WORKERS),
                                                                ("processes", VERSUS_WORKERS, 1))):
                    directory = Path(tmp) / side
                    directory.mkdir()
                    barrier = spawn.Barrier(processes + 1)
                    ready, results = spawn.Queue(), spawn.Queue()
                    children = [spawn.Process(target=versus_child,
                                              args=(kind, threads, (k + 1) * 10**9 + p * 10**7, str(directory),
                                                    count, total, barrier, ready, results, repeat))
                                for p in range(processes)]
                    for child in children:
                        child.start()
                    sides[side] = (children, barrier, ready, results)
                best = {"threads": 0.0, "processes": 0.0}
                cpu_per_call = {"threads": [], "processes": []}
                identical = True
                for r in range(repeat):
                    # Every worker of both sides has made its bodies before either runs.
                    for children, _, ready, _ in sides.values():
                        for _ in children:
                            ready.get(timeout=600)
                    for side in (("threads", "processes") if r % 2 == 0 else ("processes", "threads")):
                        children, barrier, _, results = sides[side]
                        count.value = 0
                        barrier.wait()
                        reports = [results.get(timeout=600) for _ in children]
                        calls = sum(done for _, _, done, _, _ in reports)
                        elapsed = max(end for _, end, _, _, _ in reports) - min(start for start, *_ in reports)
                        best[side] = max(best[side], calls / elapsed)
                        cpu_per_call[side].append(sum(cpu for _, _, _, cpu, _ in reports) / calls)
                        identical = identical and all(same for *_, same in reports)
                for children, *_ in sides.values():
                    for child in children:
                        child.join()
            ratio = best["threads"] / best["processes"]
            cpu = {side: min(values) * 1e6 for side, values in cpu_per_call.items()}
            print(f"{'':<28} {kind:<13} {best['processes']:18.0f} {best['threads']:16.0f} {ratio:19.2f} "
                  f"{VERSUS_GOAL:5.2f}   {cpu['processes']:5.0f} {cpu['threads']:5.0f}")
            if not identical:
                print(f"{'':<28} {kind:<13} results differ from a serial call")
    print(f"\ngoal: {VERSUS_WORKERS} threads at least {VERSUS_GOAL}x the calls per second of {VERSUS_WORKERS} "
          f"processes, on each file system; first results of every worker checked against a serial call")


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
