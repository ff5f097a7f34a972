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


def run(binary: str, *args: str) -> dict:
    done = subprocess.run([binary, *args], check=True, capture_output=True, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["ok"], result
    return result


def main() -> int:
    binary = sys.argv[1]
    with tempfile.NamedTemporaryFile(suffix=".json") as body_file:
        uncached = run(binary, "uncached", body_file.name)
        body = open(body_file.name, "rb").read()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        zlib.compress(body, 6)
        best = min(best, time.perf_counter() - start)
    print(f"request body: {len(body)} bytes; zlib.compress level 6: {best * 1000:.1f} ms")
    print(f"uncached lookup: {uncached['seconds'] * 1000:.1f} ms = {uncached['seconds'] / best:.2f}x (goal 1.3x)")
    for mode, label in (("shared", "edges shared by 1,000 nmers"), ("distinct", "a distinct edge per nmer")):
        cached = run(binary, mode)
        print(f"cached lookup, {label}: {cached['seconds'] * 1000:.1f} ms = {cached['seconds'] / best:.2f}x "
              f"(goal 0.5x); caches {cached['cache_bytes_per_nmer']:.1f} bytes per nmer (goal 200)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
