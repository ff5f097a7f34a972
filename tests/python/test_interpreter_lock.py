"""Calls on large bodies leave the interpreter lock to other Python threads:
bodies are copied and hashed with the lock released."""

import asyncio
import random
import time

import dodidod_wrap
import pytest
from conftest import run_beside_ticker

pytestmark = pytest.mark.usefixtures("in_tmp_cwd")

SIZE = 200 * 1024 * 1024
WORDS = "plain words for the text entry point "
STARVED = 0.050  # seconds without a tick that count as starving the ticker


@pytest.fixture(scope="module")
def bodies():
    """A binary and a text body of 200 MiB, held only while this module runs."""
    return random.Random(12).randbytes(SIZE), (WORDS * (SIZE // len(WORDS) + 1))[:SIZE]


CALLS = {
    "process_sha256": lambda body, text: dodidod_wrap.process_sha256(body),
    "process_sha256 of an iterator": lambda body, text: dodidod_wrap.process_sha256(iter([body])),
    "Fingerprinter.ae": lambda body, text: dodidod_wrap.Fingerprinter().ae(body),
    "stream_process": lambda body, text: dodidod_wrap.stream_process(body),
    "stream_process_text": lambda body, text: dodidod_wrap.stream_process_text(text),
    "rehash_document": lambda body, text: dodidod_wrap.rehash_document(body, [1]),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_no_call_on_a_200_mib_body_starves_another_thread(name, bodies):
    # Starvation shows on every try; a busy machine's scheduling pause does
    # not, so the best of three is what counts.
    gaps = []
    for _ in range(3):
        gaps.append(run_beside_ticker(lambda: CALLS[name](*bodies))[3])
        if gaps[-1] < STARVED:
            break
    assert min(gaps) < STARVED, f"{name}: ticker starved for {[f'{g * 1000:.0f} ms' for g in gaps]}"


AWAITED = ["process_sha256", "Fingerprinter.ae", "stream_process", "stream_process_text", "rehash_document"]


@pytest.mark.parametrize("name", AWAITED)
def test_no_awaited_call_on_a_200_mib_body_blocks_the_event_loop(name, bodies):
    async def longest_lag():
        lags = []
        done = asyncio.Event()

        async def tick():
            last = time.perf_counter()
            while not done.is_set():
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                lags.append(now - last)
                last = now

        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0.01)
        result = await CALLS[name](*bodies)
        await asyncio.sleep(0.01)  # a tick held up by the result's delivery is counted
        done.set()
        await ticker
        del result
        return max(lags)

    lags = []
    for _ in range(3):
        lags.append(asyncio.run(longest_lag()))
        if lags[-1] < STARVED:
            break
    assert min(lags) < STARVED, f"{name}: event loop blocked for {[f'{g * 1000:.0f} ms' for g in lags]}"
