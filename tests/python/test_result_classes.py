"""VyrResults methods and LazyFingerprints. Nothing in the module hands out a
LazyFingerprints, and VyrResults objects come from the pipeline, so the test
extension builds both from plain values."""

import collections
import hashlib
import json
import logging
import os
import random
import threading
import time

import dodidod_wrap
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from conftest import INTERRUPTER, REAPER, run_beside_ticker, run_ok, scrubbed_env

SHA = hashlib.sha256(b"content").digest()


@pytest.mark.parametrize("cls", [dodidod_wrap.VyrResults, dodidod_wrap.LazyFingerprints])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == f"No constructor defined for {cls.__name__}"
    # help() says what it is, and that only the module makes one.
    assert cls.__doc__ and "Python cannot construct one (TypeError)." in " ".join(cls.__doc__.split())


def test_lazy_item_access_caches_one_object_per_key(testext):
    lazy = testext.lazy_fingerprints({1: b"one", 2: b"two"}, 100)
    assert len(lazy) == 2
    assert lazy[1] == b"one"
    assert lazy[1] is lazy[1]
    assert 2 in lazy and 3 not in lazy
    with pytest.raises(KeyError) as raised:
        lazy[3]
    assert raised.value.args[0] == "Key 3 not found"
    with pytest.raises(TypeError, match="key"):
        lazy["1"]
    with pytest.raises(OverflowError):
        lazy[-1]
    with pytest.raises(OverflowError):
        lazy[2**64]


def test_lazy_listings_follow_one_walking_order(testext):
    source = {i * 7919: bytes([i % 256]) * (i % 5 + 1) for i in range(30)}
    lazy = testext.lazy_fingerprints(source, 1000)
    keys = lazy.keys()
    assert sorted(keys) == sorted(source)
    assert lazy.values() == [source[k] for k in keys]
    assert lazy.items() == [(k, source[k]) for k in keys]
    assert lazy.to_dict() == source and list(lazy.to_dict()) == keys
    assert lazy.get_batch(5, 10) == {k: source[k] for k in keys[5:10]}
    assert list(lazy.get_batch(25, 100)) == keys[25:]
    assert lazy.get_batch(10, 5) == {} and lazy.get_batch(40, 50) == {}
    with pytest.raises(OverflowError):
        lazy.get_batch(-1, 5)
    with pytest.raises(TypeError, match="end_index"):
        lazy.get_batch(0, "5")


def test_lazy_logs_large_conversions(testext, caplog):
    lazy = testext.lazy_fingerprints({i: b"x" for i in range(10_001)}, 10)
    with caplog.at_level(logging.DEBUG, logger="dodidod.py_vyr_results"):
        lazy.values()
        lazy.items()
        lazy.to_dict()
    texts = [r.getMessage() for r in caplog.records if r.name == "dodidod.py_vyr_results"]
    assert ("Converting 10001 fingerprints to Python. Consider using iter_values() or get_batch() for better "
            "performance.") in texts
    assert ("Converting 10001 fingerprints to Python. Consider using iter_items() or get_batch() for better "
            "performance.") in texts
    assert "Converting 10001 fingerprints to Python dict. This may take a moment..." in texts
    assert "Processed 10000/10001 fingerprints..." in texts
    assert texts[-1] == "Fingerprint conversion complete."


def test_merge_fingerprints_keeps_own_chunks_and_adds_input_bytes(testext):
    a = testext.vyr_results(SHA, {1: b"a1", 2: b"a2"}, 10)
    b = testext.vyr_results(SHA, {2: b"b2", 3: b"b3", 4: b"b4"}, 32)
    assert a.merge_fingerprints(b) == 2
    assert a.fingerprints == {1: b"a1", 2: b"a2", 3: b"b3", 4: b"b4"}
    assert a.input_bytes == 42 and b.input_bytes == 32
    assert b.fingerprints == {2: b"b2", 3: b"b3", 4: b"b4"}
    with pytest.raises(RuntimeError) as raised:
        a.merge_fingerprints(a)
    assert str(raised.value) == "Already mutably borrowed"
    with pytest.raises(TypeError, match="'other'"):
        a.merge_fingerprints({1: b"x"})
    assert a.fingerprints == {1: b"a1", 2: b"a2", 3: b"b3", 4: b"b4"}


def test_write_index_then_merge_index_round_trip(testext, tmp_path):
    source = testext.vyr_results(SHA, {11: b"x", 22: b"y", 2**63 + 5: b"z"}, 3)
    path = source.write_index(str(tmp_path / "out"))
    assert os.path.basename(path) == f"{SHA.hex()}-3-3.rbixb" and os.path.isfile(path)
    assert source.write_index(str(tmp_path / "out"), ".rbixk").endswith(".rbixk")

    target = testext.vyr_results(SHA, {11: b"kept"}, 0)
    assert target.merge_index(path) == 2
    assert target.fingerprints == {11: b"kept", 22: b"", 2**63 + 5: b""}
    assert target.merge_index(path) == 0
    assert target.input_bytes == 0


def test_write_index_without_fingerprints_writes_nothing(testext, tmp_path):
    empty = testext.vyr_results(SHA, {}, 0)
    assert empty.write_index(str(tmp_path / "none")) == ""
    assert not (tmp_path / "none").exists() or not list((tmp_path / "none").iterdir())


def test_index_errors_are_io_errors_with_their_texts(testext, tmp_path):
    result = testext.vyr_results(SHA, {1: b"x"}, 1)
    bad_magic = tmp_path / "bad.rbixb"
    bad_magic.write_bytes(b"NOPE" + bytes(100))
    short = tmp_path / "short.rbixb"
    short.write_bytes(b"RBIX" + bytes(10))
    cases = [
        (str(bad_magic), "Failed to open RUVA file: invalid data format: Invalid magic bytes in .ruva file"),
        (str(short), "Failed to open RUVA file: I/O error: "),
        (str(tmp_path / "missing.rbixb"), "Failed to open RUVA file: I/O error: "),
    ]
    for path, text in cases:
        with pytest.raises(IOError) as raised:
            result.merge_index(path)
        assert str(raised.value).startswith(text)
    assert result.fingerprints == {1: b"x"}

    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(IOError) as raised:
        result.write_index(str(blocker / "sub"))
    assert str(raised.value).startswith("Failed to write RUVA file: I/O error: ")
    with pytest.raises(TypeError, match="output_path"):
        result.write_index(5)
    with pytest.raises(TypeError, match="ruva_path"):
        result.merge_index(None)


def freed_soon(alive, seconds=10.0):
    """True once alive() turns false, within a bound far beyond any freeing."""
    deadline = time.monotonic() + seconds
    while alive():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def drop_on_this_thread(testext):
    small = testext.vyr_results(SHA, {1: b"a"}, 1000, True)
    del small


def drop_on_an_idle_thread(testext):
    # The thread stays alive, and never calls the module again.
    dropped, finish = threading.Event(), threading.Event()

    def worker():
        small = testext.vyr_results(SHA, {1: b"a"}, 1000, True)
        del small
        dropped.set()
        finish.wait()

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    dropped.wait()
    return finish.set


@pytest.mark.parametrize("drop", [drop_on_this_thread, drop_on_an_idle_thread])
def test_a_dropped_small_result_is_freed_without_further_calls(testext, drop):
    # Freed off the interpreter lock, yet without waiting for the dropping
    # thread's next call, which may never come.
    finish = drop(testext)
    try:
        assert freed_soon(testext.watched_alive)
    finally:
        if finish:
            finish()
    # A large one (by what it holds, whatever its input) goes at once: its
    # memory is not held past it.
    large = testext.vyr_results(SHA, {1: b"a" * (4 << 20)}, 1, True)
    del large
    assert not testext.watched_alive()


def test_a_small_result_dropped_in_a_forked_child_is_freed_there():
    # The parent's freeing has started (and holds nothing) when it forks; the
    # child has none of its threads and frees its own results all the same.
    out = run_ok(
        f"""
import os, time
import dodidod_testext as ext
SHA = {SHA!r}
ext.vyr_results(SHA, {{1: b"a"}}, 1000, True)
deadline = time.monotonic() + 10
while ext.watched_alive() and time.monotonic() < deadline:
    time.sleep(0.005)
print("parent", not ext.watched_alive())
pid = os.fork()
if pid == 0:
    ext.vyr_results(SHA, {{1: b"a"}}, 1000, True)
    deadline = time.monotonic() + 10
    while ext.watched_alive() and time.monotonic() < deadline:
        time.sleep(0.005)
    os._exit(0 if not ext.watched_alive() else 3)
print("child", os.waitpid(pid, 0)[1] >> 8)
""",
        with_testext=True,
    )
    assert out.split() == ["parent", "True", "child", "0"], out


# Prelude: `rss()` is the process's resident memory with the C heap's free
# memory given back; `make(index)` is 60 small results, each of which merged
# the 140,000 ids of the index file.
MERGED_RESULTS = """
import ctypes, gc, os, sys, threading, time
import dodidod_wrap, dodidod_testext
libc = ctypes.CDLL("libc.so.6")
def rss():
    libc.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
ids = {i * 0x9E3779B97F4A7C15 % 2**64: b"" for i in range(140_000)}
index = dodidod_testext.vyr_results(b"x" * 32, ids, 0).write_index(os.getcwd())
del ids
def make():
    results = [dodidod_wrap.stream_process(b"a small body %d" % i) for i in range(60)]
    for result in results:
        result.merge_index(index)
    return results
def settled(base, bound):
    # Resident memory above base once it is below bound, or after 10 s.
    deadline = time.monotonic() + 10
    while rss() - base >= bound and time.monotonic() < deadline:
        time.sleep(0.02)
    return rss() - base
MIB = 1 << 20
warm = dodidod_wrap.stream_process(b"warm")
warm.merge_index(index)
del warm
dodidod_wrap.stream_process(b"warm")
gc.collect()
base = rss()
"""

DROPS = {
    "by the thread that made them, which makes no further call": """
results = make()
held = rss() - base
del results
gc.collect()
print(held // MIB, settled(base, 64 * MIB) // MIB)
""",
    "by an idle thread that never calls the module again": """
made, drop, dropped, finish = (threading.Event() for _ in range(4))
def worker():
    results = make()
    made.set()
    drop.wait()
    del results
    gc.collect()
    dropped.set()
    finish.wait()
thread = threading.Thread(target=worker)
thread.start()
made.wait()
held = rss() - base
drop.set()
dropped.wait()
print(held // MIB, settled(base, 64 * MIB) // MIB)
finish.set()
thread.join()
""",
}


@pytest.mark.parametrize("drop", list(DROPS))
def test_dropped_results_that_merged_a_large_index_give_their_memory_back(drop, tmp_path):
    out = run_ok(
        MERGED_RESULTS + DROPS[drop],
        with_testext=True,
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path)),
    )
    held, left = map(int, out.split())
    assert held > 200, out  # the merged maps are what the process holds
    assert left < 64, out


# Calls on one result from two threads at once. In each pair at least one
# call takes the exclusive borrow and at least one lets the interpreter lock
# go while it holds its borrow, so the two meet.
ATTRIBUTES = ["sha256", "input_blocks", "input_bytes", "json", "fingerprints", "json_value_paths", "obo",
              "index_filename", "ruva_filename", "raw_fingerprints", "raw_index_filename", "raw_ruva_filename",
              "nmer_to_edges", "edge_to_auth", "redacted_content", "enriched_results"]
CALLS = {
    # The fingerprints getter lets the lock go while it builds a large dict.
    "every getter": lambda r, use: [getattr(r, name) for name in ATTRIBUTES],
    "write_index": lambda r, use: r.write_index(use["out"]),
    "merge_index": lambda r, use: r.merge_index(use["index"]),
    "merge_fingerprints": lambda r, use: r.merge_fingerprints(use["other"]),
}
PAIRS = [
    ("every getter", "merge_index"),
    ("every getter", "merge_fingerprints"),
    ("write_index", "merge_index"),
    ("write_index", "merge_fingerprints"),
    ("merge_index", "merge_index"),
    ("merge_index", "merge_fingerprints"),
]
ENTRIES = 30_000


def large_result(testext, first=0, input_bytes=ENTRIES * 24):
    return testext.vyr_results(SHA, {first + i * 7919: b"c" * 24 for i in range(ENTRIES)}, input_bytes)


def run_together(calls, seconds=2.0):
    """Runs each call in a loop on a thread of its own for `seconds`. Returns
    the texts of the errors raised (counted), the calls each thread made, and
    the threads still running a generous while later (deadlocked)."""
    deadline = time.monotonic() + seconds
    errors = collections.Counter()
    counts = [0] * len(calls)

    def loop(i, call):
        while time.monotonic() < deadline:
            try:
                call()
            except Exception as error:  # noqa: BLE001: every failure counts
                errors[f"{type(error).__name__}: {error}"] += 1
            counts[i] += 1

    threads = [threading.Thread(target=loop, args=(i, call), daemon=True) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=seconds + 60)
    return errors, counts, [i for i, thread in enumerate(threads) if thread.is_alive()]


@pytest.mark.parametrize("pair", PAIRS, ids=" & ".join)
def test_calls_on_one_result_from_two_threads_wait_for_each_other(testext, tmp_path, pair):
    result = large_result(testext)
    use = {
        "out": str(tmp_path / "out"),
        "index": result.write_index(str(tmp_path / "index")),  # ids it holds: merges add none
        "other": testext.vyr_results(SHA, {0: b"other"}, 5),
    }
    before = result.fingerprints
    errors, counts, stuck = run_together([lambda name=name: CALLS[name](result, use) for name in pair])
    assert not stuck and not errors, (stuck, errors.most_common(3))
    assert min(counts) > 0, counts
    assert result.fingerprints == before


def test_results_merged_into_each_other_from_two_threads_do_not_deadlock(testext, tmp_path):
    # Each merge needs its own result exclusively and the other shared, while
    # index calls hold one of the two with the interpreter lock let go.
    # Counts of 0: merged into each other without end, any others would
    # soon pass 2**64 - 1.
    a, b = large_result(testext, input_bytes=0), large_result(testext, first=1, input_bytes=0)
    index_a = a.write_index(str(tmp_path / "a"))
    index_b = b.write_index(str(tmp_path / "b"))
    calls = [
        lambda: a.merge_fingerprints(b),
        lambda: b.merge_fingerprints(a),
        lambda: a.write_index(str(tmp_path / "out-a")),
        lambda: b.merge_index(index_b),
        lambda: b.write_index(str(tmp_path / "out-b")),
        lambda: a.merge_index(index_a),
    ]
    errors, counts, stuck = run_together(calls)
    assert not stuck, f"calls {stuck} deadlocked"
    assert not errors, errors.most_common(3)
    assert min(counts) > 0, counts
    assert len(a.fingerprints) == len(b.fingerprints) == 2 * ENTRIES


def test_merging_a_result_into_itself_is_refused_while_other_threads_use_it(testext, tmp_path):
    # Re-entrant use on one thread stays an error, and the same one whether or
    # not another thread holds the result at that moment: it never waits.
    result = large_result(testext)
    index = result.write_index(str(tmp_path / "index"))
    busy = threading.Event()
    stop = threading.Event()
    failures = []

    def use():
        while not stop.is_set():
            try:
                result.write_index(str(tmp_path / "out"))
                result.merge_index(index)
            except Exception as error:  # noqa: BLE001
                failures.append(str(error))
            busy.set()

    thread = threading.Thread(target=use, daemon=True)
    thread.start()
    busy.wait()
    texts = collections.Counter()
    for _ in range(300):
        with pytest.raises(RuntimeError) as raised:
            result.merge_fingerprints(result)
        texts[str(raised.value)] += 1
    stop.set()
    thread.join(timeout=60)
    assert texts == {"Already mutably borrowed": 300}
    assert not failures and not thread.is_alive()


# Calls that overlap without end: threads that each call again as soon as
# their call returns, so that at every moment some of them hold the result.
OVERLAPPING = {
    "merge_fingerprints behind readers of fingerprints": (
        lambda r, use, i: r.fingerprints, lambda r, use: r.merge_fingerprints(use["other"]), 1),
    "merge_index behind write_index calls": (
        lambda r, use, i: r.write_index(use["out"][i]), lambda r, use: r.merge_index(use["index"]), 0),
}
LOOPS = 6


@pytest.mark.parametrize("case", OVERLAPPING)
def test_merges_get_their_turn_behind_calls_that_overlap_without_end(testext, tmp_path, case):
    loop_call, merge, adds = OVERLAPPING[case]
    result = testext.vyr_results(SHA, {i * 7919: b"c" * 24 for i in range(139_000)}, 1)
    use = {
        "other": testext.vyr_results(SHA, {1: b"other"}, 5),
        "index": result.write_index(str(tmp_path / "index")),
        "out": [str(tmp_path / f"out-{i}") for i in range(LOOPS)],
    }
    stop = threading.Event()
    started = [threading.Event() for _ in range(LOOPS)]
    failures = []

    def loop(i):
        while not stop.is_set():
            try:
                loop_call(result, use, i)
            except Exception as error:  # noqa: BLE001
                failures.append(f"{type(error).__name__}: {error}")
            started[i].set()

    loops = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(LOOPS)]
    for thread in loops:
        thread.start()
    merged = []
    try:
        assert all(event.wait(60) for event in started)
        for _ in range(3):
            merger = threading.Thread(target=lambda: merged.append(merge(result, use)), daemon=True)
            merger.start()
            # Its turn comes once the calls it found have ended: a call of each loop.
            merger.join(timeout=10)
            assert not merger.is_alive(), f"merge {len(merged) + 1} kept waiting past 10 s"
    finally:
        stop.set()
        for thread in loops:
            thread.join(timeout=60)
    assert merged == [adds, 0, 0]
    assert not failures, failures[:3]


def test_calls_on_a_result_wait_for_nothing_while_a_merge_into_it_waits_for_its_argument(testext, tmp_path):
    # `held` is held exclusively nearly all the time: merge_index copies its
    # large chunks with the interpreter lock let go. A loop merges it into
    # `into`, which has every one of its hashes (so stays small): that merge
    # waits for `held` and holds nothing of `into` meanwhile.
    keys = [k * 7919 for k in range(3)]
    held = testext.vyr_results(SHA, {k: bytes([65 + n]) * (64 << 20) for n, k in enumerate(keys)}, 1)
    into = testext.vyr_results(SHA, {k: b"small" for k in keys}, 1)
    third = testext.vyr_results(SHA, {1: b"third"}, 1)
    index = held.write_index(str(tmp_path / "index"))
    stop = threading.Event()
    merges = []

    def hold():
        while not stop.is_set():
            held.merge_index(index)

    def merge_into():
        while not stop.is_set():
            merges.append(into.merge_fingerprints(held))

    threads = [threading.Thread(target=hold, daemon=True), threading.Thread(target=merge_into, daemon=True)]
    for thread in threads:
        thread.start()
    calls = {
        "a getter": lambda: into.sha256,
        "write_index": lambda: into.write_index(str(tmp_path / "out")),
        "a merge that reads it": lambda: third.merge_fingerprints(into),
    }
    medians = {}
    try:
        deadline = time.monotonic() + 60
        while not merges and time.monotonic() < deadline:
            time.sleep(0.01)
        for name, call in calls.items():
            took = []
            for _ in range(15):
                time.sleep(0.005)
                start = time.perf_counter()
                call()
                took.append(time.perf_counter() - start)
            medians[name] = sorted(took)[len(took) // 2]
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
    assert merges and set(merges) == {0}
    assert not any(thread.is_alive() for thread in threads)
    # A call that waited for the merge's argument would take a 50 ms round
    # or the rest of a copy of the held chunks.
    assert all(median < 0.015 for median in medians.values()), medians


def test_a_merge_that_waited_for_its_own_result_keeps_no_turn_there_while_its_argument_is_held(testext, tmp_path):
    # The merge arrives while both results are held; the call on its own
    # result ends first. Calls on that result then wait for nothing: the
    # merge cannot run before its argument is free, so a turn kept for it
    # there would only make them wait for the argument's long call.
    held = testext.vyr_results(SHA, {k: b"h" for k in range(4_000_000)}, 1)
    held_index = held.write_index(str(tmp_path / "held"))
    for _ in range(5):
        into = testext.vyr_results(SHA, {k: b"i" for k in range(5_000_000, 6_000_000)}, 1)
        into_index = into.write_index(str(tmp_path / "into"))
        ended = {}

        def timed(name, call):
            call()
            ended[name] = time.monotonic()

        long_on_held = threading.Thread(target=timed, args=("held", lambda: held.merge_index(held_index)))
        on_into = threading.Thread(target=timed, args=("into", lambda: into.merge_index(into_index)))
        merge = threading.Thread(target=timed, args=("merge", lambda: into.merge_fingerprints(held)))
        long_on_held.start()
        time.sleep(0.05)
        on_into.start()
        time.sleep(0.03)
        merge_called = time.monotonic()
        merge.start()
        on_into.join(timeout=60)
        start = time.monotonic()
        into.sha256
        into.write_index(str(tmp_path / "out"))
        took = time.monotonic() - start
        for thread in (long_on_held, merge):
            thread.join(timeout=60)
        assert ended["held"] < ended["merge"]
        # Counts only when the merge came while its own result was held, and
        # the calls began well before the argument's call ended.
        if merge_called < ended["into"] and start + 0.2 < ended["held"]:
            break
    else:
        pytest.skip("the host never let the calls overlap as planned")
    assert took < 0.1, f"calls on the merge's own result took {took:.3f} s"


# Generated mixes of calls from several threads on two results that merges
# change (targets) and two that are only read (sources), so that what the
# targets end up holding does not depend on the order the calls ran in.
# "cross merge" merges one target into the other: a merge whose argument is
# itself held exclusively by merges and index merges.
MIXED_CALLS = ["fingerprints", "write_index", "merge_fingerprints", "merge_index", "source fingerprints",
               "cross merge"]
TARGET_ENTRIES, SOURCE_ENTRIES = 20_000, 5_000


def mixed_keys(first, count):
    return [first + i * 7919 for i in range(count)]


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(plans=st.lists(st.lists(st.tuples(st.sampled_from(MIXED_CALLS), st.integers(0, 1), st.integers(0, 1)),
                               min_size=1, max_size=8), min_size=2, max_size=6))
def test_every_call_of_every_thread_is_served(testext, tmp_path, plans):
    targets = [testext.vyr_results(SHA, dict.fromkeys(mixed_keys(t, TARGET_ENTRIES), b"t" * 24), 10 + t)
               for t in range(2)]
    sources = [testext.vyr_results(SHA, dict.fromkeys(mixed_keys(2 + s, SOURCE_ENTRIES), b"s" * 24), 100 + s)
               for s in range(2)]
    # The sources' index files hold ids none of the results holds.
    index_of = [testext.vyr_results(hashlib.sha256(b"%d" % s).digest(),
                                    dict.fromkeys(mixed_keys(4 + s, SOURCE_ENTRIES), b""), 1)
                .write_index(str(tmp_path / f"index-{s}")) for s in range(2)]

    def call(name, t, s, i):
        if name == "fingerprints":
            return len(targets[t].fingerprints)
        if name == "write_index":
            return targets[t].write_index(str(tmp_path / f"out-{i}"))
        if name == "merge_fingerprints":
            return targets[t].merge_fingerprints(sources[s])
        if name == "merge_index":
            return targets[t].merge_index(index_of[s])
        if name == "cross merge":
            return targets[t].merge_fingerprints(targets[1 - t])
        return len(sources[s].fingerprints)

    failures = []
    start = threading.Barrier(len(plans))

    def run(i, plan):
        start.wait()
        for name, t, s in plan:
            try:
                call(name, t, s, i)
            except Exception as error:  # noqa: BLE001
                failures.append(f"{name}: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=run, args=(i, plan), daemon=True) for i, plan in enumerate(plans)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not [i for i, thread in enumerate(threads) if thread.is_alive()], "calls left waiting"
    assert not failures, failures[:3]
    # What each target gets from its own calls; a cross merge adds what the
    # other target held then: at least what that one started with, at most
    # all it ever got.
    own = []
    for t in range(2):
        keys, input_bytes = set(mixed_keys(t, TARGET_ENTRIES)), 10 + t
        for plan in plans:
            for name, tt, s in plan:
                if tt == t and name == "merge_fingerprints":
                    keys |= set(mixed_keys(2 + s, SOURCE_ENTRIES))
                    input_bytes += 100 + s
                elif tt == t and name == "merge_index":
                    keys |= set(mixed_keys(4 + s, SOURCE_ENTRIES))
        own.append((keys, input_bytes))
    for t, target in enumerate(targets):
        keys, input_bytes = own[t]
        if not any(name == "cross merge" and tt == t for plan in plans for name, tt, _ in plan):
            assert set(target.fingerprints) == keys
            assert target.input_bytes == input_bytes
            continue
        got = set(target.fingerprints)
        assert keys | set(mixed_keys(1 - t, TARGET_ENTRIES)) <= got <= keys | own[1 - t][0]
        assert target.input_bytes >= input_bytes + 10 + (1 - t)


def test_ctrl_c_ends_a_wait_for_a_result_and_the_calls_behind_it_are_served(tmp_path):
    # The main thread waits for a result another thread reads (a large dict
    # takes a while), and leaves the line on Ctrl-C; a merge that queued
    # behind it gets its turn once the read ends.
    out = run_ok(INTERRUPTER + f"""
import json, threading, time
import dodidod_testext as ext
result = ext.vyr_results({SHA!r}, {{i * 7919: b"c" * 24 for i in range(2_000_000)}}, 1)
index = result.write_index({str(tmp_path)!r})
reading = threading.Event()
def read():
    reading.set()
    return len(result.fingerprints)
reader = threading.Thread(target=read)
reader.start()
reading.wait()
time.sleep(0.02)
behind = []
def merge():
    time.sleep(0.05)
    behind.append(result.merge_index(index))
merger = threading.Thread(target=merge)
merger.start()
outcome = interrupted(lambda: result.merge_index(index), after=0.1)
merger.join(30)
reader.join(30)
print(json.dumps([outcome, behind, reader.is_alive()]))
""", with_testext=True, timeout=120)
    (kind, seconds), behind, reading = json.loads(out.strip().splitlines()[-1])
    assert kind == "KeyboardInterrupt" and seconds < 0.2, (kind, seconds)
    assert behind == [0] and not reading


def test_a_forked_child_uses_results_another_thread_of_the_parent_was_using(tmp_path):
    # The parent's other thread holds the result at most forks; in the child,
    # which has no such thread, nothing holds it or waits for it.
    out = run_ok(
        f"""
import os, signal, threading
import dodidod_testext as ext
result = ext.vyr_results({SHA!r}, {{i * 7919: b"c" * 24 for i in range({ENTRIES})}}, 1)
index = result.write_index({str(tmp_path)!r})
stop = threading.Event()
def use():
    while not stop.is_set():
        result.merge_index(index)
thread = threading.Thread(target=use)
thread.start()
codes = []
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child left waiting for the parent's thread ends
        try:
            merged = result.merge_index(index)
            os._exit(0 if merged == 0 and len(result.fingerprints) == {ENTRIES} else 2)
        except BaseException:
            os._exit(3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
stop.set()
thread.join()
print(*codes)
""",
        with_testext=True,
        timeout=300,
    )
    assert set(out.split()) == {"0"}, out


# Prelude of the scripts below: a result A that readers on two threads hold
# nearly all the time (its fingerprints dict takes a while to build), B a
# second one, an index file of ids A lacks, and `later(call)`, which makes a
# call on a thread of its own once the main thread waits.
WAITS = f"""
import json, os, signal, sys, threading, time
import dodidod_testext as ext
SHA = {SHA!r}
A = ext.vyr_results(SHA, {{i * 7919: b"a" * 24 for i in range(280_000)}}, 1)
B = ext.vyr_results(SHA, {{i * 7919 + 1: b"b" * 24 for i in range(280_000)}}, 2)
index = ext.vyr_results(SHA, {{i * 7919 + 3: b"" for i in range(1000)}}, 0).write_index(sys.argv[1])
def read(result):
    while True:
        result.fingerprints
for result in (A, A, B):
    threading.Thread(target=read, args=(result,), daemon=True).start()
time.sleep(0.2)
def later(call, after=0.01):
    threading.Timer(after, call).start()
"""

# A call made by a signal handler while the main thread waits to merge into
# A and another thread's call, which came after that wait, waits behind it.
# The handler's call is served (at once, or once the holds it conflicts with
# end); the main thread's merge and the later call then go too.
HANDLER_CALLS = {
    "the issue's: a getter of A, behind a later merge into A": """
signal.signal(signal.SIGALRM, lambda *a: seen.append(len(A.sha256)))
later(lambda: A.merge_index(index))
wait = lambda: A.merge_index(index)
""",
    "write_index of A": """
signal.signal(signal.SIGALRM, lambda *a: seen.append(len(A.write_index(sys.argv[1] + "/h"))))
later(lambda: A.merge_index(index))
wait = lambda: A.merge_index(index)
""",
    "a merge into A, which waits for the readers' holds": """
signal.signal(signal.SIGALRM, lambda *a: seen.append(A.merge_index(index)))
later(lambda: A.merge_index(index))
wait = lambda: A.merge_fingerprints(B)
""",
    "two results merged into each other": """
signal.signal(signal.SIGALRM, lambda *a: seen.append(len(B.sha256) + A.input_bytes))
later(lambda: B.merge_fingerprints(A))
wait = lambda: A.merge_fingerprints(B)
""",
}


@pytest.mark.parametrize("case", list(HANDLER_CALLS))
def test_a_call_from_a_signal_handler_inside_a_wait_never_waits_behind_that_wait(tmp_path, case):
    out = run_ok((WAITS + HANDLER_CALLS[case] + """
seen = []
for _ in range(3):
    signal.setitimer(signal.ITIMER_REAL, 0.03)
    wait()
    while not seen:
        time.sleep(0.01)
print("OK", len(seen), flush=True)
os._exit(0)
""").replace("sys.argv[1]", repr(str(tmp_path))), with_testext=True, timeout=90)
    assert out.split()[0] == "OK", out


# A fork made inside the main thread's wait for A, while threads of the
# parent hold A. The child has none of those threads: its wait is served,
# or ends with the exception its handler raised, and A serves it afterwards.
FORKS_IN_A_WAIT = {
    "from the signal handler": "signal.signal(signal.SIGALRM, lambda *a: fork_here())",
    "from a finaliser the handler runs": """
class Forker:
    def __del__(self):
        fork_here()
signal.signal(signal.SIGALRM, lambda *a: Forker())
""",
    "and the child's handler raises KeyboardInterrupt": """
def handler(*args):
    fork_here()
    if in_child:
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
""",
}


@pytest.mark.parametrize("case", list(FORKS_IN_A_WAIT))
def test_a_wait_that_a_forked_child_was_in_ends_there(tmp_path, case):
    out = run_ok((REAPER + WAITS + """
in_child, pids, calling = [], [], [False]
def fork_here():
    # Only inside the call: a handler that comes after it forks nothing.
    if not calling[0] or pids:
        return
    pid = os.fork()
    if pid:
        pids.append(pid)
        return
    in_child.append(True)
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.alarm(20)  # a child whose wait is never woken ends here
""" + FORKS_IN_A_WAIT[case] + """
for _ in range(50):
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    calling[0] = True
    try:
        outcome = A.merge_index(index)
    except KeyboardInterrupt:
        outcome = "interrupted"
    calling[0] = False
    if in_child:
        # The index's ids are in A once, whichever call merged them.
        usable = A.merge_index(index) in (0, 1000) and len(A.fingerprints) == 281_000
        os._exit(0 if usable and len(A.sha256) == 32 else 2)
    time.sleep(0.01)
    if pids:
        break
status, = exit_codes(pids)
print(status, flush=True)
os._exit(0)
""").replace("sys.argv[1]", repr(str(tmp_path))), with_testext=True, timeout=90)
    assert out.split() == ["0"], out


# Threads merge a chain of sources of their own into targets of their own
# while the main thread forks. In a serial order of the merges, a target that
# took in m of its sources holds its keys and theirs, and m more input bytes;
# each child checks every target it copied against that (each merge whole in
# it, or not yet begun), before it calls anything itself.
MERGES_BESIDE_FORKS = """
import os, signal, threading
import dodidod_testext as ext
TARGETS, SOURCES, OWN, EACH = 4, 60, 20_000, 1_000
def keys(t, group, count):
    first = t << 40 | group << 24
    return range(first, first + count)
targets = [ext.vyr_results(%(sha)r, dict.fromkeys(keys(t, 0, OWN), b"t"), 7) for t in range(TARGETS)]
sources = [[ext.vyr_results(%(sha)r, dict.fromkeys(keys(t, k + 1, EACH), b"s"), 1) for k in range(SOURCES)]
           for t in range(TARGETS)]
def merge_all(t):
    for source in sources[t]:
        targets[t].merge_fingerprints(source)
def serial(t):
    merged = targets[t].input_bytes - 7
    expected = set(keys(t, 0, OWN)).union(*(keys(t, k + 1, EACH) for k in range(merged)))
    return 0 <= merged <= SOURCES and set(targets[t].fingerprints) == expected
threads = [threading.Thread(target=merge_all, args=(t,)) for t in range(TARGETS)]
for thread in threads:
    thread.start()
codes = []
while any(thread.is_alive() for thread in threads) or len(codes) < 3:
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        os._exit(0 if all(serial(t) for t in range(TARGETS)) else 3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
for thread in threads:
    thread.join()
print(*codes)
"""


def test_a_child_forked_beside_merges_copies_each_merge_whole_or_not_at_all():
    codes = run_ok(MERGES_BESIDE_FORKS % {"sha": SHA}, with_testext=True, timeout=120).split()
    assert codes and set(codes) == {"0"}, f"{codes.count('3')} of {len(codes)} children saw half a merge: {codes}"


U64_MAX = 2**64 - 1
counts = st.one_of(st.integers(0, U64_MAX), st.integers(U64_MAX - 2**20, U64_MAX), st.integers(2**63 - 2**20, 2**63))


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(own=counts, theirs=counts)
def test_input_bytes_past_the_u64_range_raise_overflow_error_and_change_nothing(testext, own, theirs):
    a = testext.vyr_results(SHA, {1: b"a"}, own)
    b = testext.vyr_results(SHA, {2: b"b"}, theirs)
    if own + theirs > U64_MAX:
        with pytest.raises(OverflowError):
            a.merge_fingerprints(b)
        assert (a.input_bytes, a.fingerprints) == (own, {1: b"a"})
    else:
        assert a.merge_fingerprints(b) == 1
        assert (a.input_bytes, a.fingerprints) == (own + theirs, {1: b"a", 2: b"b"})
    assert (b.input_bytes, b.fingerprints) == (theirs, {2: b"b"})


def test_results_merged_into_each_other_stop_at_the_round_that_would_wrap(in_tmp_cwd):
    a = dodidod_wrap.stream_process(random.Random(1).randbytes(1 << 20))
    b = dodidod_wrap.stream_process(random.Random(2).randbytes(1 << 20))
    rounds = 0
    with pytest.raises(OverflowError):
        while rounds < 40:
            rounds += 1
            before = (a.input_bytes, b.input_bytes, len(a.fingerprints), len(b.fingerprints))
            a.merge_fingerprints(b)
            b.merge_fingerprints(a)
    assert rounds == 32
    # The call that raised changed nothing; the one before it of its round,
    # only what it was to.
    assert b.input_bytes == before[1] and len(b.fingerprints) == before[3]
    assert a.input_bytes == before[0] + before[1] and a.input_bytes + b.input_bytes > U64_MAX


LARGE_MERGES = {
    "merge_fingerprints": lambda large, small, index: large.merge_fingerprints(small),
    "merge_index": lambda large, small, index: large.merge_index(index),
}


@pytest.mark.parametrize("merge", list(LARGE_MERGES))
def test_a_merge_into_a_large_result_leaves_the_interpreter_lock_to_other_threads(testext, tmp_path, merge):
    # The copy of a million entries, and the free of the map it replaces,
    # run without the lock: another thread keeps ticking meanwhile. Best of
    # three, as a busy host's pause shows once, a held lock every time.
    large = testext.vyr_results(SHA, {i * 7919: b"c" * 24 for i in range(1_000_000)}, 1)
    small = testext.vyr_results(SHA, {1: b"s"}, 1)
    index = small.write_index(str(tmp_path))
    gaps = []
    for _ in range(3):
        gaps.append(run_beside_ticker(lambda: LARGE_MERGES[merge](large, small, index))[3])
        if gaps[-1] < 0.05:
            break
    assert min(gaps) < 0.05, f"ticker starved for {[f'{g * 1000:.0f} ms' for g in gaps]}"


# The generated mixes above, with a SIGALRM handler that runs inside the
# main thread's calls and waits: it calls result methods, forks, or drops an
# object whose finaliser forks (the child checks that every result serves it,
# then ends), and drops an object whose finaliser merges. Each schedule in a fresh interpreter, so one that hangs
# fails; oracle: every call is served, every child ends well, and the
# targets hold what a serial replay of the calls made gives.
PLAIN_CALLS = ["fingerprints", "write_index", "merge_fingerprints", "merge_index", "source fingerprints"]
HANDLER_ACTIONS = ["fingerprints", "write_index", "merge_fingerprints", "merge_index", "fork", "finaliser merge",
                   "finaliser fork"]
SCHEDULE_TARGET_ENTRIES = 100_000

SCHEDULE = """
import hashlib, json, os, signal, sys, threading, time
import dodidod_testext as ext
SHA, TMP = {sha!r}, {tmp!r}
plans, handler_plan, interval, slow_fork, fork_at_start = {plans!r}, {handler!r}, {interval!r}, {slow!r}, {early!r}
# The application's own at-fork hook, slow: threads run on meanwhile, into
# the first uses of the module's parts while the fork is on its way.
if slow_fork:
    os.register_at_fork(before=lambda: time.sleep(slow_fork))
def mixed_keys(first, count):
    return [first + i * 7919 for i in range(count)]
targets = [ext.vyr_results(SHA, dict.fromkeys(mixed_keys(t, {target}), b"t" * 24), 10 + t) for t in range(2)]

sources = [ext.vyr_results(SHA, dict.fromkeys(mixed_keys(2 + s, {source}), b"s" * 24), 100 + s) for s in range(2)]
index_of = [ext.vyr_results(hashlib.sha256(b"%d" % s).digest(), dict.fromkeys(mixed_keys(4 + s, {source}), b""), 1)
            .write_index(os.path.join(TMP, "index-%d" % s)) for s in range(2)]
log, failures, pids, in_child = [], [], [], []

def call(name, t, s, where):
    if name == "fingerprints":
        return len(targets[t].fingerprints)
    if name == "write_index":
        return targets[t].write_index(os.path.join(TMP, "out-" + where))
    if name == "merge_fingerprints":
        targets[t].merge_fingerprints(sources[s])
    elif name == "merge_index":
        targets[t].merge_index(index_of[s])
    elif name == "source fingerprints":
        return len(sources[s].fingerprints)
    log.append((name, t, s))

def guarded(name, t, s, where):
    try:
        call(name, t, s, where)
    except Exception as error:
        failures.append(f"{{where}} {{name}}: {{type(error).__name__}}: {{error}}")

class Finaliser:
    def __init__(self, t, s):
        self.t, self.s = t, s
    def __del__(self):
        guarded("merge_fingerprints", self.t, self.s, "finaliser")

class ForkingFinaliser:
    def __del__(self):
        fork()

def child_ends():
    # In a forked child: what it copied of the targets (how many keys of each
    # group, by the key's first), kept for the test's serial replay; then
    # every result serves it, whatever the parent's threads held or waited
    # for at the fork.
    try:
        copied = []
        for r in targets:
            counts = [0] * 6
            for key in r.fingerprints:
                counts[key % 7919] += 1
            copied.append([r.input_bytes, counts])
        with open(os.path.join(TMP, "child-%d.json" % os.getpid()), "w") as out:
            json.dump(copied, out)
        ok = all(len(r.fingerprints) >= {source} and r.write_index(os.path.join(TMP, "child")) for r in targets + sources)
        ok = ok and all(r.merge_index(index_of[0]) >= 0 for r in targets) and not failures
        if ok and len(in_child) == 1:
            # A child forks again: the grandchild's results serve it too.
            in_child.append(True)
            pid = os.fork()
            if pid == 0:
                ok = all(r.merge_fingerprints(sources[0]) >= 0 for r in targets)
                os._exit(0 if ok else 2)
            ok = exit_codes([pid], seconds=20) == [0]
    except BaseException:
        ok = False
    os._exit(0 if ok else 2)

forking = [False]
def fork():
    # os.fork runs the at-fork hooks of Python modules (logging's), where a
    # handler may run again: a fork nested in a fork would leave both frames
    # forking in the child, and the children would multiply.
    if forking[0]:
        return
    forking[0] = True
    pid = os.fork()
    if pid == 0:
        in_child.append(True)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(20)
    else:
        forking[0] = False
        pids.append(pid)

handled = [0]
def handler(*args):
    if in_child or handled[0] >= 40:
        return
    name, t, s = handler_plan[handled[0] % len(handler_plan)]
    handled[0] += 1
    if name == "fork":
        fork()
    elif name == "finaliser fork":
        ForkingFinaliser()
    elif name == "finaliser merge":
        Finaliser(t, s)
    else:
        guarded(name, t, s, "handler")

def run(i):
    for name, t, s in plans[i]:
        guarded(name, t, s, str(i))
        if in_child:
            child_ends()

start = threading.Barrier(len(plans))
def thread_main(i):
    start.wait()
    run(i)
# Readers that hold both targets nearly all the time, so calls wait, and
# wait behind one another.
done = threading.Event()
def read(t):
    while not done.is_set():
        targets[t].fingerprints
for t in (0, 1):
    threading.Thread(target=read, args=(t,), daemon=True).start()
threads = [threading.Thread(target=thread_main, args=(i,), daemon=True) for i in range(1, len(plans))]
for thread in threads:
    thread.start()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, interval, interval)
start.wait()
if fork_at_start:
    fork()  # while the threads make their first calls
    if in_child:
        child_ends()
run(0)
for thread in threads:
    thread.join(60)
    if in_child:
        child_ends()
signal.setitimer(signal.ITIMER_REAL, 0)
done.set()
if in_child:
    child_ends()
stuck = [i for i, thread in enumerate(threads, 1) if thread.is_alive()]
codes = exit_codes(pids)
state = [[r.input_bytes, sorted(r.fingerprints)] for r in targets]
print(json.dumps({{"failures": failures, "stuck": stuck, "codes": codes, "log": log, "state": state}}), flush=True)
os._exit(0)
"""


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(plans=st.lists(st.lists(st.tuples(st.sampled_from(PLAIN_CALLS), st.integers(0, 1), st.integers(0, 1)),
                               min_size=1, max_size=10), min_size=2, max_size=5),
       handler=st.lists(st.tuples(st.sampled_from(HANDLER_ACTIONS), st.integers(0, 1), st.integers(0, 1)),
                        min_size=1, max_size=6),
       interval=st.sampled_from([0.002, 0.005, 0.01, 0.02]),
       slow=st.sampled_from([0, 0.001, 0.005]), early=st.booleans())
def test_generated_schedules_with_signal_handlers_forks_and_finalisers(tmp_path, plans, handler, interval, slow,
                                                                      early):
    script = SCHEDULE.format(sha=SHA, tmp=str(tmp_path), plans=plans, handler=handler, interval=interval, slow=slow,
                             early=early, target=SCHEDULE_TARGET_ENTRIES, source=SOURCE_ENTRIES)
    out = json.loads(run_ok(REAPER + script, with_testext=True, timeout=120).strip().splitlines()[-1])
    assert not out["failures"], out["failures"][:3]
    assert not out["stuck"], "calls left waiting"
    assert set(out["codes"]) <= {0}, out["codes"]
    # Serial replay of the calls that changed the targets.
    for t in range(2):
        keys, input_bytes = set(mixed_keys(t, SCHEDULE_TARGET_ENTRIES)), 10 + t
        for name, tt, s in out["log"]:
            if tt == t and name == "merge_fingerprints":
                keys |= set(mixed_keys(2 + s, SOURCE_ENTRIES))
                input_bytes += 100 + s
            elif tt == t and name == "merge_index":
                keys |= set(mixed_keys(4 + s, SOURCE_ENTRIES))
        assert out["state"][t] == [input_bytes, sorted(keys)]
    # What each child copied of the targets is a state some serial order of
    # whole calls leaves.
    for copy in tmp_path.glob("child-*.json"):
        for t, (input_bytes, counts) in enumerate(json.loads(copy.read_text())):
            assert a_serial_state(t, input_bytes, counts), (copy.name, t, input_bytes, counts)


def a_serial_state(t, input_bytes, counts):
    """Whether target t, holding counts[g] keys of group g (0, 1: the targets'
    own; 2, 3: the sources'; 4, 5: the index files') and input_bytes, is what
    some serial order of whole calls leaves: its own keys, every other group
    whole or absent, and for each source merged, 100 + s input bytes per merge."""
    if counts[t] != SCHEDULE_TARGET_ENTRIES or counts[1 - t] != 0:
        return False
    if any(counts[g] not in (0, SOURCE_ENTRIES) for g in range(2, 6)):
        return False
    extra = input_bytes - (10 + t)
    for of_second in range(max(extra, 0) // 101 + 1):
        rest = extra - 101 * of_second
        if rest >= 0 and rest % 100 == 0 and (rest > 0) == (counts[2] > 0) and (of_second > 0) == (counts[3] > 0):
            return True
    return False
