"""Calls on a free result while other threads merge large results, each case
in a fresh interpreter:

- quiet: `write_index` of a small, free result, alone.
- merging: the same while two threads merge results of about 280,000
  entries (64 MiB of random bytes each) into others without pause.

Reports the median, 99th percentile and longest `write_index`, in ms, and
how many merges ran meanwhile. Goal: p99 at most 10 ms while merges run.

    .venv/bin/python bench/result_contention_bench.py [quiet|merging] [--calls N] [--module-dir DIR]

`--module-dir` runs another build of the module (a folder holding
`dodidod_wrap.abi3.so`), for a before/after comparison.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

CASE = """
import json, os, sys, tempfile, threading, time
import dodidod_wrap as d
MERGERS = %(mergers)d
out = tempfile.mkdtemp()
pairs = [(d.stream_process(os.urandom(64 << 20)), d.stream_process(os.urandom(64 << 20))) for _ in range(MERGERS)]
entries = [len(x.fingerprints) for pair in pairs for x in pair]
free = d.stream_process(os.urandom(100_000))
free.write_index(out)
stop = threading.Event()
merges = [0] * MERGERS
def merge(i):
    into, other = pairs[i]
    while not stop.is_set():
        into.merge_fingerprints(other)
        merges[i] += 1
threads = [threading.Thread(target=merge, args=(i,)) for i in range(MERGERS)]
for t in threads:
    t.start()
time.sleep(0.5)
took = []
for _ in range(%(calls)d):
    time.sleep(0.005)
    start = time.perf_counter()
    free.write_index(out)
    took.append((time.perf_counter() - start) * 1000)
stop.set()
for t in threads:
    t.join()
took.sort()
print(json.dumps({"entries": min(entries) if entries else 0, "merges": sum(merges),
                  "median_ms": took[len(took) // 2], "p99_ms": took[int(len(took) * 0.99)], "max_ms": took[-1]}))
"""

CASES = {"quiet": 0, "merging": 2}


def run(case, calls, module_dir):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as data:
        env["VYR_LOCAL_DATA_DIR"] = data
        done = subprocess.run([sys.executable, "-c", CASE % {"mergers": CASES[case], "calls": calls}],
                              env=env, capture_output=True, text=True, timeout=600, cwd=data)
    if done.returncode != 0:
        raise SystemExit(f"{case} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", metavar="|".join(CASES))
    parser.add_argument("--calls", type=int, default=400)
    parser.add_argument("--module-dir")
    args = parser.parse_args()
    unknown = set(args.cases) - set(CASES)
    if unknown:
        parser.error(f"unknown cases: {sorted(unknown)}")
    for case in args.cases or list(CASES):
        print(case, json.dumps(run(case, args.calls, args.module_dir)), flush=True)


if __name__ == "__main__":
    main()
