"""No thread or no memory for one: the call that needed it fails with
RuntimeError or MemoryError, and the process goes on. Each case runs in a
fresh interpreter whose limits it lowers after start-up (address space just
above what it uses, or a thread count it has already passed), with a
timeout, so an abort, a crash or a hang fails the test."""

import hashlib
import json
import os
import random
import subprocess

import pytest

from conftest import run_python, scrubbed_env
from test_native_memory import ADDRESS_SPACE

# `limit()` leaves no room for another thread, `lift()` gives it back. A
# thread count binds no root process, so run as root that case goes on as
# "nobody" from the moment it limits itself.
LIMITS = ADDRESS_SPACE + """
import os
_nproc_soft, _nproc_hard = resource.getrlimit(resource.RLIMIT_NPROC)
def limit():
    if KIND == "address space":
        limit_memory(6 << 20)  # less than one thread's stack
    else:
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, _nproc_hard))
def lift():
    if KIND == "address space":
        unlimit()
    else:
        resource.setrlimit(resource.RLIMIT_NPROC, (_nproc_soft, _nproc_hard))
"""

SCRIPT = LIMITS + """
import asyncio, hashlib, json
import dodidod_wrap as d

def outcome(run):
    try:
        return run().hex()
    except (RuntimeError, MemoryError) as error:
        return type(error).__name__

async def awaited(body):
    return await d.process_sha256(body)

nested = []
def blocks():
    # A call made while a blocking call pulls its input runs on a thread of its own.
    nested.append(outcome(lambda: d.process_sha256(b"inner")))
    yield b"outer"

assert d.process_sha256(b"warm") == hashlib.sha256(b"warm").digest()
limit()
first = {"awaited": outcome(lambda: asyncio.run(awaited(b"a"))),
         "blocking": outcome(lambda: d.process_sha256(b"b")),
         "pulling": outcome(lambda: d.process_sha256(blocks())),
         "nested": list(nested)}
lift()
nested.clear()
then = {"awaited": outcome(lambda: asyncio.run(awaited(b"a"))),
        "pulling": outcome(lambda: d.process_sha256(blocks())),
        "nested": list(nested)}
print(json.dumps({"limited": first, "then": then}), flush=True)
"""


def sha(body: bytes) -> str:
    return hashlib.sha256(body).hexdigest()


@pytest.mark.parametrize("kind", ["address space", "threads"])
def test_calls_that_cannot_have_a_thread_fail_and_the_process_goes_on(kind, tmp_path):
    tmp_path.chmod(0o777)
    env = scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"))
    try:
        done = run_python(f"KIND = {kind!r}\n" + SCRIPT, cwd=tmp_path, env=env, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a call without a thread hung")
    assert done.returncode == 0, done.stdout + done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    limited, then = out["limited"], out["then"]
    # Work that needs a new thread fails, with an exception an ordinary
    # handler catches; work on the caller's own thread still runs. Under an
    # address-space limit a thread may still be had, on the stack of one
    # that ended before: then the call simply works.
    failed = ["RuntimeError", "MemoryError"]
    allowed = failed + ([sha(b"a")] if kind == "address space" else [])
    assert limited["awaited"] in allowed, limited
    allowed = failed + ([sha(b"inner")] if kind == "address space" else [])
    assert limited["nested"] in [[outcome] for outcome in allowed], limited
    assert limited["blocking"] == sha(b"b")
    assert limited["pulling"] == sha(b"outer")
    # Once threads can be had again, the same calls work.
    assert then == {"awaited": sha(b"a"), "pulling": sha(b"outer"), "nested": [sha(b"inner")]}


# Many awaitables of slow work at once, each needing a worker of its own,
# with the address space capped a little above what the process uses: the
# bridge grows threads until none more fit. Every awaitable must end, with
# its value or with MemoryError / RuntimeError, and the process must exit by
# itself. Blocking calls from Python threads run beside them.
CROWD = ADDRESS_SPACE + """
import asyncio, json, threading
import dodidod_testext as t

async def one():
    return await t.echo(0, 1)
asyncio.run(one())  # the bridge exists, with no more threads than it starts with

async def crowd():
    return await asyncio.gather(*(t.echo(i, PARAMS["delay"]) for i in range(PARAMS["awaited"])),
                                return_exceptions=True)

blocking = []
def block(i):
    try:
        blocking.append("ok" if t.echo(i, PARAMS["delay"], True) == i else "wrong")
    except (RuntimeError, MemoryError) as error:
        blocking.append(type(error).__name__)

limit_memory(PARAMS["margin_mib"] << 20)
threads = []
for i in range(PARAMS["blocking"]):
    thread = threading.Thread(target=block, args=(i,))
    try:
        thread.start()
        threads.append(thread)
    except (RuntimeError, MemoryError):
        blocking.append("no thread")
try:
    results = asyncio.run(crowd())
    kinds = ["ok" if r == i else type(r).__name__ for i, r in enumerate(results)]
except MemoryError:
    kinds = ["the loop ran out"]
for thread in threads:
    thread.join()
unlimit()
print(json.dumps({"awaited": kinds, "blocking": blocking}), flush=True)
"""


def crowds():
    draw = random.Random(47)
    return [{"margin_mib": draw.choice([2, 8, 24, 64, 160, 400]), "awaited": draw.choice([100, 400, 900]),
             "blocking": draw.choice([0, 8, 40]), "delay": draw.choice([20, 100])} for _ in range(6)]


@pytest.mark.parametrize("params", crowds(), ids=str)
def test_a_crowd_of_awaitables_under_an_address_space_limit_all_end(params, tmp_path):
    env = scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"))
    try:
        done = run_python(f"PARAMS = {params!r}\n" + CROWD, cwd=tmp_path, env=env, timeout=120, with_testext=True)
    except subprocess.TimeoutExpired:
        pytest.fail("an awaitable or a blocking call never ended")
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert set(out["awaited"]) <= {"ok", "MemoryError", "RuntimeError", "the loop ran out"}, out
    assert len(out["blocking"]) == params["blocking"]
    assert set(out["blocking"]) <= {"ok", "MemoryError", "RuntimeError", "no thread"}, out


# Finished awaited work whose completion finds no interpreter lock or no
# memory for a while (the extension's seam makes the next attempts fail as
# those would), on its way to its loop or on the loop as it sets the
# future: each is handed to its loop again until it is, so every awaitable
# ends, never pending: with its value, or cancelled when cancelled, or with
# MemoryError where its loop could not set the value (at most once for each
# failed setting). Schedules drawn by hypothesis, in one interpreter bounded
# by a timeout; awaited tasks and work on the runtime's threads.
COMPLETIONS = """
import asyncio, faulthandler, json
import dodidod_testext as t
from hypothesis import given, settings, strategies as st, HealthCheck

@settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck), derandomize=True)
@given(count=st.integers(1, 300), delay=st.integers(0, 30), locks=st.integers(0, 12),
       handovers=st.integers(0, 12), sets=st.integers(0, 12), threaded=st.booleans(),
       cancelled=st.sets(st.integers(0, 299), max_size=20))
def schedule(count, delay, locks, handovers, sets, threaded, cancelled):
    faulthandler.dump_traceback_later(20, exit=True)
    async def main():
        t.fail_completions(locks, handovers, sets)
        call = t.echo if threaded else t.wait_then
        tasks = [asyncio.ensure_future(call(i, delay)) for i in range(count)]
        for i in cancelled:
            if i < count:
                tasks[i].cancel()
        return await asyncio.gather(*tasks, return_exceptions=True)
    results = asyncio.run(main())
    faulthandler.cancel_dump_traceback_later()
    for i, result in enumerate(results):
        if i in cancelled:
            assert isinstance(result, asyncio.CancelledError), (i, result)
        else:
            assert result == i or isinstance(result, MemoryError), (i, result)
    assert sum(isinstance(result, MemoryError) for result in results) <= sets

schedule()
t.fail_completions(0, 0)
print("ok")
"""


def last_line_of_child(script, tmp_path, timeout, hung):
    """Runs `script` (with the test extension) in a fresh interpreter that
    must exit by itself, with status 0, within `timeout`; its last line."""
    tmp_path.chmod(0o777)  # the thread-limited cases go on as "nobody"
    env = scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"))
    try:
        done = run_python(script, cwd=tmp_path, env=env, timeout=timeout, with_testext=True)
    except subprocess.TimeoutExpired:
        pytest.fail(hung)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout.strip().splitlines()[-1]


def test_completions_that_find_no_lock_or_memory_are_handed_over_again(tmp_path):
    assert last_line_of_child(COMPLETIONS, tmp_path, 120, "an awaitable was left pending") == "ok"


# Hundreds to thousands of awaited posts to a peer that accepts and never
# answers, and beside them an 8-byte local awaitable, with the address space
# or the thread count capped after configure (the address space at a drawn
# margin above what the process uses then, the threads at a drawn number above
# those it has). Every awaitable must end, with its value or MemoryError /
# RuntimeError, the process must exit by itself, and nothing may abort or
# crash on the way. In the cases with `lift_after` the address space is
# capped far tighter while the posts are made, and a thread lifts the cap
# partway, while they wait or end: meanwhile the event loop's thread waits
# for it, as asyncio's own bookkeeping may not survive the shortage, and
# the shortage is the module's alone. Once memory is back every call ends.
STALLED_UNDER_LIMITS = ADDRESS_SPACE + """
import asyncio, faulthandler, json, os, resource, threading, time
faulthandler.enable()
import dodidod_wrap as d

assert d.configure("key-0123456789abcdef", PARAMS["url"], timeout_secs=1, max_retries=1) is True
assert d.stream_process(b"warm up!").sha256.hex() == PARAMS["warm"]
_, files = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

def kind(result, expected):
    if isinstance(result, BaseException):
        return type(result).__name__
    return "ok" if result == expected else repr(result)

def start_posts():
    return [asyncio.ensure_future(d.apost_object("o.bin", "eve", data=b"x")) for _ in range(PARAMS["posts"])]

# Made before the cap: under it, the posts are started with nothing that
# could let an exception out.
posts, slots = [None] * PARAMS["posts"], list(range(PARAMS["posts"]))
gate = threading.Lock()

def lift_later():
    time.sleep(PARAMS["lift_after"])
    unlimit()
    gate.release()

def start_posts_under_a_lifted_cap():
    gate.acquire()
    threading.Thread(target=lift_later, daemon=True).start()
    walk = iter(slots)
    limit_memory(PARAMS["margin_mib"] << 20)
    for i in walk:
        try:
            posts[i] = d.apost_object("o.bin", "eve", data=b"x")
        except BaseException:
            pass
    while True:
        try:
            gate.acquire()
            break
        except BaseException:
            pass
    return [post for post in posts if post is not None]

async def main():
    lifted = "lift_after" in PARAMS
    started = start_posts_under_a_lifted_cap() if lifted else start_posts()
    await asyncio.sleep(0.2)
    try:
        local = (await d.stream_process(b"8 bytes!")).sha256.hex()
    except (MemoryError, RuntimeError) as error:
        local = error
    done = await asyncio.gather(*started, return_exceptions=True)
    made = len(done) + (PARAMS["posts"] - len(started))
    return [kind(local, PARAMS["local"])], sorted({kind(r, True) for r in done}), made

if "lift_after" in PARAMS:
    pass
elif PARAMS["limit"] == "address space":
    limit_memory(PARAMS["margin_mib"] << 20)
else:
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    threads = len(os.listdir("/proc/self/task"))
    _, most = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC, (threads + PARAMS["spare_threads"], most))
try:
    local, posts, count = asyncio.run(main())
except MemoryError:
    local, posts, count = ["the loop ran out"], ["the loop ran out"], PARAMS["posts"]
print(json.dumps({"local": local, "posts": posts, "count": count}), flush=True)
"""


def limited_crowds():
    draw = random.Random(4754)
    cases = []
    for limit in ["address space", "threads"] * 4:
        case = {"limit": limit, "posts": draw.choice([300, 700, 1200, 2000])}
        if limit == "address space":
            # About 1.1 to 2.6 GB in all for this process. Far tighter, or
            # under 1 MiB for every two posts, the interpreter itself gives
            # up now and then (its exception normalisation, a thread's first
            # thread-local destructor).
            case["margin_mib"] = draw.choice([m for m in [300, 360, 600, 1100, 1900] if m >= case["posts"] // 2])
        else:
            case["spare_threads"] = draw.randint(0, 6)
        cases.append(case)
    for _ in range(6):
        # Tight enough that thousands of posts meet the shortage in every
        # step of theirs: made, started, timed, ended, handed to the loop.
        cases.append({"limit": "address space", "posts": draw.choice([2000, 3000]),
                      "margin_mib": draw.choice([100, 150]), "lift_after": round(draw.uniform(0.1, 1.5), 2)})
    return cases


@pytest.mark.parametrize("params", limited_crowds(), ids=str)
def test_stalled_posts_and_local_work_under_limits_all_end_and_the_process_exits(params, backend, tmp_path):
    from fake_backend import StallingPeer
    from test_network_waits import child_env

    tmp_path.chmod(0o777)
    backend.reset()
    params = dict(params, url=backend.url, warm=sha(b"warm up!"), local=sha(b"8 bytes!"))
    with StallingPeer() as peer:
        try:
            done = run_python(f"PARAMS = {params!r}\n" + STALLED_UNDER_LIMITS, cwd=tmp_path,
                              env=child_env(tmp_path, storage_url=peer.url), timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("an awaitable never ended or the process did not exit")
    for death in ("ABORT", "terminate called", "Segmentation fault", "Fatal Python error"):
        assert death not in done.stderr, done.stderr[-3000:]
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    ended = {"MemoryError", "RuntimeError"} | ({"the loop ran out"} if "lift_after" not in params else set())
    assert out["count"] == params["posts"]
    assert set(out["local"]) <= ended | {"ok"}, out
    assert set(out["posts"]) <= ended, out


# Awaited tasks when the bridge has no thread and none can be started: their
# steps run on the thread that queues them, so each ends (with its value),
# and once threads can be had again awaited tasks still run, nothing left
# stuck behind the first.
NO_BRIDGE_THREAD = LIMITS + """
import asyncio, json
import dodidod_testext as t

KIND = "threads"
assert t.wait_then(1, 1) == 1  # blocking: the I/O loop runs, the bridge has no thread yet

async def some(values):
    calls = []
    for v in values:
        try:
            calls.append(t.wait_then(v, 5))
        except (RuntimeError, MemoryError) as error:
            calls.append(asyncio.sleep(0, type(error).__name__))
    return await asyncio.gather(*calls, return_exceptions=True)

def outcome(values):
    return [r if isinstance(r, (int, str)) else type(r).__name__ for r in asyncio.run(some(values))]

limit()
limited = outcome(range(20))
lift()
print(json.dumps({"limited": limited, "then": outcome(range(20, 40))}), flush=True)
"""


def test_awaited_tasks_with_no_bridge_thread_end_and_later_ones_run(tmp_path):
    out = json.loads(last_line_of_child(NO_BRIDGE_THREAD, tmp_path, 30, "an awaited task was left pending"))
    assert out == {"limited": list(range(20)), "then": list(range(20, 40))}


# A burst of awaited posts to a back end that answers (each upload held a
# while, so hundreds are in flight at once and spread over the I/O loops),
# with no thread to be had for any loop but the first, which runs: that one
# takes the calls of the loops that cannot start, and every post is answered.
BURST_WITH_ONE_LOOP = """
import asyncio, json, os, resource
import dodidod_wrap as d

assert d.configure("key-0123456789abcdef", PARAMS["url"], timeout_secs=20, max_retries=1) is True

async def posts(count):
    return await asyncio.gather(*[d.apost_object("o.bin", "eve", data=b"x") for _ in range(count)],
                                return_exceptions=True)

assert asyncio.run(posts(1)) == [True]  # the first loop runs; the bridge has its threads
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
_, most = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")), most))
print(json.dumps(sorted({"ok" if r is True else repr(r) for r in asyncio.run(posts(PARAMS["posts"]))})), flush=True)
"""


def test_a_loop_that_cannot_start_leaves_its_calls_to_one_that_runs(backend, tmp_path):
    if len(os.sched_getaffinity(0)) < 8:
        pytest.skip("one I/O loop per four cores: this process has a single loop")
    from test_network_waits import child_env

    backend.reset()
    backend.script("/v1/storage", [{"delay": 0.5, "repeat": True}])
    params = {"url": backend.url, "posts": 700}
    tmp_path.chmod(0o777)
    try:
        done = run_python(f"PARAMS = {params!r}\n" + BURST_WITH_ONE_LOOP, cwd=tmp_path, env=child_env(tmp_path),
                          timeout=120)
    finally:
        backend.reset()
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == ["ok"]


# Threads of Python's, started before memory runs out, make their first call
# into the module once the address space is full: the module's thread-local
# storage, and the C++ runtime's, must not need an allocation the C library
# would end the process over. Each call ends with its value or MemoryError.
FIRST_CALL_WITHOUT_MEMORY = ADDRESS_SPACE + """
import json, threading
import dodidod_wrap as d

THREADS = 4
ready, go, full = threading.Barrier(THREADS + 1), threading.Event(), threading.Barrier(THREADS)
ended = [None] * THREADS

def fill():
    # Each thread allocates from an arena of its own: every one is filled.
    ballast, size = [], 1 << 20
    while size >= 16:
        try:
            ballast.append(bytearray(size))
        except MemoryError:
            size //= 2
    return ballast

def first_call(i):
    ready.wait()
    go.wait()
    ballast = fill()
    full.wait()
    try:
        d.stream_process(b"8 bytes!")
        ended[i] = "ok"
    except MemoryError:
        ended[i] = "MemoryError"
    except RuntimeError:
        ended[i] = "RuntimeError"
    del ballast

threads = [threading.Thread(target=first_call, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
ready.wait()
limit_memory(0)
ballast = fill()
go.set()
for thread in threads:
    thread.join()
del ballast
unlimit()
print(json.dumps(ended), flush=True)
"""


def test_first_calls_from_python_threads_with_no_memory_left_end_with_an_error(tmp_path):
    env = scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"))
    try:
        done = run_python(FIRST_CALL_WITHOUT_MEMORY, cwd=tmp_path, env=env, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a first call never ended")
    assert "thread-local" not in done.stderr and "TLS" not in done.stderr, done.stderr[-3000:]
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    assert set(json.loads(done.stdout.strip().splitlines()[-1])) <= {"ok", "MemoryError", "RuntimeError"}
