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


def dict_floor(result):
    """The longest stretch CPython itself keeps another thread waiting while it
    builds a dict of `result`'s entries, handing the lock on as it goes (zero
    for a result that is no dict). A dict of close to a million entries grows
    into a table of some 40 MiB that CPython allocates and clears in one step
    under the lock, which no builder can split: that step is the floor, and
    the module is allowed nothing beyond it but what any call is allowed."""
    if not isinstance(result, dict):
        return 0.0
    items = list(result.items())
    return run_beside_ticker(lambda: {nmer: chunk for nmer, chunk in items})[3]


def held(tries):
    return [f"{gap * 1000:.0f} ms (a plain dict of the result: {floor * 1000:.0f} ms)" for gap, floor in tries]


@pytest.mark.parametrize("name", list(CALLS))
def test_no_call_on_a_200_mib_body_starves_another_thread(name, bodies):
    # Starvation shows on every try; a busy machine's scheduling pause does
    # not, so the best of three is what counts.
    tries = []
    for _ in range(3):
        result, _, _, gap = run_beside_ticker(lambda: CALLS[name](*bodies))
        tries.append((gap, dict_floor(result)))
        del result
        if gap - tries[-1][1] < STARVED:
            break
    assert min(gap - floor for gap, floor in tries) < STARVED, f"{name}: ticker starved for {held(tries)}"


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
        return max(lags), result

    tries = []
    for _ in range(3):
        lag, result = asyncio.run(longest_lag())
        tries.append((lag, dict_floor(result)))
        del result
        if lag - tries[-1][1] < STARVED:
            break
    assert min(lag - floor for lag, floor in tries) < STARVED, f"{name}: event loop blocked for {held(tries)}"
