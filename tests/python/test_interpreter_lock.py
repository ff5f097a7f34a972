"""Calls on large bodies leave the interpreter lock to other Python threads:
bodies are copied and hashed with the lock released."""

import random
import threading
import time

import dodidod_wrap
import pytest

pytestmark = pytest.mark.usefixtures("in_tmp_cwd")

BODY = random.Random(12).randbytes(200 * 1024 * 1024)
TEXT = ("plain words for the text entry point " * 8192)[: 200 * 1024 * 1024 // 8]
STARVED = 0.050  # seconds without a tick that count as starving the ticker


def longest_tick_gap(call):
    """The longest time a 1 ms ticker thread went without running while
    `call` ran on this thread (its result is freed after: freeing a dict
    of a million entries is the interpreter's own work)."""
    stop = threading.Event()
    ticks = []

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    try:
        result = call()
    finally:
        stop.set()
        ticker.join()
    del result
    return max(b - a for a, b in zip(ticks, ticks[1:]))


CALLS = {
    "process_sha256": lambda: dodidod_wrap.process_sha256(BODY),
    "process_sha256 of an iterator": lambda: dodidod_wrap.process_sha256(iter([BODY])),
    "Fingerprinter.ae": lambda: dodidod_wrap.Fingerprinter().ae(BODY),
    "stream_process": lambda: dodidod_wrap.stream_process(BODY),
    "stream_process_text": lambda: dodidod_wrap.stream_process_text(TEXT),
    "rehash_document": lambda: dodidod_wrap.rehash_document(BODY, [1]),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_no_call_on_a_200_mib_body_starves_another_thread(name):
    # Starvation shows on every try; a busy machine's scheduling pause does
    # not, so the best of three is what counts.
    gaps = []
    for _ in range(3):
        gaps.append(longest_tick_gap(CALLS[name]))
        if gaps[-1] < STARVED:
            break
    assert min(gaps) < STARVED, f"{name}: ticker starved for {[f'{g * 1000:.0f} ms' for g in gaps]}"
