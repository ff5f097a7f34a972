"""MORVA lookups of 1,000,000 nmers beside Python's zlib.compress at level 6
of the same request body ({"qlist": [...]}).

    .venv/bin/python bench/morva_lookup_bench.py build-bench/bench/morva_lookup_bench

Goals: the uncached lookup within 1.3 times the compression, the cached one
within 0.5 times; at most 200 bytes of cache per nmer.
"""

import json
import subprocess
import sys
import tempfile
import time
import zlib


def main() -> int:
    binary = sys.argv[1]
    with tempfile.NamedTemporaryFile(suffix=".json") as body_file:
        done = subprocess.run([binary, body_file.name], check=True, capture_output=True, text=True)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        body = open(body_file.name, "rb").read()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        zlib.compress(body, 6)
        best = min(best, time.perf_counter() - start)
    print(f"request body: {len(body)} bytes; zlib.compress level 6: {best * 1000:.1f} ms")
    print(f"uncached lookup: {result['uncached_seconds'] * 1000:.1f} ms = "
          f"{result['uncached_seconds'] / best:.2f}x (goal 1.3x)")
    for kind, label in (("shared", "edges shared by 1,000 nmers"), ("distinct", "a distinct edge per nmer")):
        seconds = result[f"cached_{kind}_seconds"]
        print(f"cached lookup, {label}: {seconds * 1000:.1f} ms = {seconds / best:.2f}x (goal 0.5x); "
              f"caches {result[f'cached_{kind}_bytes_per_nmer']:.1f} bytes per nmer (goal 200)")
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
