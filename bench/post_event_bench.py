#!/usr/bin/env python3
"""post_event with a large random request body against the scripted back end
running in another process.

Run by hand (never a test), after scripts/build.sh:

    .venv/bin/python bench/post_event_bench.py [--mib 256] [--repeat 2]

It prints the time of the call and the peak resident memory the call adds
over what the process held before it (the body's bytes object exists before
the call), as a multiple of the body size.

Goal: at most 2.2x the body (one owned copy and one compressed copy).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stream_process_bench import PeakSampler, release_free_memory  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
MEMORY_GOAL = 2.2


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()

    server = subprocess.Popen([sys.executable, str(ROOT / "tests/support/fake_backend.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(server.stdout.readline())
        url = f"http://127.0.0.1:{info['http_port']}"
        os.chdir(tempfile.mkdtemp(prefix="post-event-bench-"))
        import dodidod_wrap
        import urllib.request

        result = dodidod_wrap.stream_process(b'{"a": "a small body for the digests"}')

        def control(route: str, order: dict) -> None:
            request = urllib.request.Request(f"{url}/__control/{route}", method="POST",
                                             data=json.dumps(order).encode())
            urllib.request.urlopen(request).read()

        def accept_every_post() -> None:
            # The server forgets the last run's records (and scripts) first.
            control("reset", {})
            control("script", {"route": "/v1/queue", "replies": [{"body": {"status": "success"}, "repeat": True}]})

        accept_every_post()
        assert dodidod_wrap.configure(api_key="bench-key-0123456789", tazel_host=url, max_retries=0)

        size = args.mib << 20
        body = os.urandom(size)
        best, peak = None, 0
        for _ in range(args.repeat):
            release_free_memory()
            with PeakSampler() as sampler:
                start = time.perf_counter()
                assert dodidod_wrap.post_event("API-bench", "/upload", result, result, body, b"")
                elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
            peak = max(peak, sampler.added)
            accept_every_post()
        ratio = peak / size
        print(f"post_event, {args.mib} MiB random request body: {best:.2f} s, "
              f"{size / best / (1 << 20):.0f} MiB/s; peak added memory {ratio:.2f}x the body "
              f"(goal {MEMORY_GOAL}x: {'met' if ratio <= MEMORY_GOAL else 'MISSED'})")
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
