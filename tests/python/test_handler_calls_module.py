"""A logging handler that calls the module again never hangs it. Python's
logging holds a handler's lock while the handler runs; the records of a call
the handler makes must reach Python from the thread that waits for that call,
where the lock is the handler's own. Each case runs in a fresh interpreter
with a timeout, so a deadlock fails the test instead of hanging the run, and
the interpreter must also exit."""

import hashlib
import json
import os
import subprocess

import pytest

from conftest import run_python, scrubbed_env


def child_env(tmp_path):
    # The connect guard of the run goes with the child: some cases reach the back end.
    guard = {name: os.environ[name] for name in ("LD_PRELOAD", "DODIDOD_CONNECT_LOG") if name in os.environ}
    return scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"), **guard)


def run_child(script, params, tmp_path, timeout, hung):
    """Runs `script` with `PARAMS` in a fresh interpreter that must exit by
    itself within `timeout`; returns the JSON of its last line."""
    try:
        done = run_python(f"PARAMS = {params!r}\n" + script, timeout=timeout, cwd=tmp_path, env=child_env(tmp_path))
    except subprocess.TimeoutExpired:
        pytest.fail(hung)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# The handler keeps every record it sees with the thread it saw it on, and
# answers a finalisation record with a call of `INNER` as long as fewer than
# `LIMIT` of its own calls are running on that thread (a thread-local guard,
# the usual defence against a handler that logs through itself).
PRELUDE = """
import asyncio, hashlib, json, logging, os, sys, threading
import dodidod_wrap as d

FINAL = "SHA256 processor finalized successfully"
local = threading.local()
seen = []          # (message, thread the handler ran on)
nested = []        # (entry, body, result, thread that called)
problems = []

def call(entry, body):
    if entry == "process_sha256":
        return d.process_sha256(body)
    if entry == "process_json":
        return d.process_json(body)
    if entry == "stream_process":
        return d.stream_process(body, mime_type="application/json")
    if entry == "stream_process_text":
        return d.stream_process_text(body.decode("latin-1"))
    raise AssertionError(entry)

def digest(entry, result):
    return result if entry == "process_sha256" else result.sha256

class CallsTheModule(logging.Handler):
    def emit(self, record):
        message = record.getMessage()
        seen.append((message, threading.get_ident()))
        depth = getattr(local, "depth", 0)
        if message != FINAL or depth >= LIMIT:
            return
        local.depth = depth + 1
        try:
            entry = INNER[depth]
            body = b'{"n": %d}' % len(nested)
            nested.append((entry, body, call(entry, body), threading.get_ident()))
        except BaseException as error:
            problems.append(repr(error))
        finally:
            local.depth = depth

def check_nested():
    for entry, body, result, _ in nested:
        want = hashlib.sha256(body if entry != "stream_process_text" else body.decode("latin-1").encode()).digest()
        if entry != "process_json" and digest(entry, result) != want:
            problems.append(f"{entry} gave a wrong digest")
"""

SINGLE = PRELUDE + """
LIMIT = 1
INNER = [PARAMS["inner"]]
logging.getLogger().setLevel(PARAMS["level"])
logging.getLogger().addHandler(CallsTheModule())
out = []
def outer():
    if PARAMS["awaited"]:
        async def main():
            return await d.stream_process(b'{"a": 1}', mime_type="application/json")
        out.append(asyncio.run(main()))
    else:
        out.append(d.stream_process(b'{"a": 1}', mime_type="application/json"))
caller = threading.Thread(target=outer)
caller.start()
caller.join(20)
if caller.is_alive():
    print(json.dumps({"hung": True}), flush=True)
    os._exit(3)
check_nested()
handler_threads = {t for _, _, _, t in nested}
finals = [t for m, t in seen if m == FINAL]
print(json.dumps({"hung": False, "outer": out[0].sha256.hex(), "nested": len(nested), "problems": problems,
                  # the nested call's own record reached the handler on the thread that made the call
                  "final_on_caller": sum(t in handler_threads for t in finals)}))
"""


@pytest.mark.parametrize("inner", ["process_sha256", "stream_process"])
@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
@pytest.mark.parametrize("awaited", [False, True], ids=["blocking on a thread", "awaited"])
def test_a_handler_calling_the_module_returns_and_the_interpreter_exits(inner, level, awaited, tmp_path):
    params = {"inner": inner, "level": level, "awaited": awaited}
    out = run_child(SINGLE, params, tmp_path, 60, "the interpreter did not exit after a handler called the module")
    assert out["hung"] is False
    assert out["problems"] == []
    assert out["outer"] == hashlib.sha256(b'{"a": 1}').hexdigest()
    assert out["nested"] == 1
    # The outer call's record made the nested call on the handler's thread;
    # the nested call's own record came back to that thread.
    assert out["final_on_caller"] == 2


# Schedules drawn by hypothesis inside one interpreter: outer calls made one
# after another on the main thread, at once on threads of their own, or as
# awaitables gathered on a loop; each finalisation record answered by a
# nested call, up to three deep. Every call must return with its digest, and
# every call that finalises a SHA-256 must bring its record to the handler,
# the nested ones on the thread that made them, each thread's in the order
# they were made.
SCHEDULES = PRELUDE + """
import faulthandler
from collections import Counter
from hypothesis import given, settings, strategies as st, HealthCheck

logging.getLogger().setLevel(PARAMS["level"])
logging.getLogger().addHandler(CallsTheModule())
ENTRIES = ["process_sha256", "process_json", "stream_process", "stream_process_text"]
FINALISING = {"process_sha256", "stream_process", "stream_process_text"}

def expected_finals(outers, inner, limit):
    total = 0
    for entry in outers:
        depth = 0
        while entry in FINALISING:
            total += 1
            if depth >= limit:
                break
            entry = inner[depth]
            depth += 1
    return total

@settings(max_examples=PARAMS["examples"], deadline=None, suppress_health_check=list(HealthCheck), derandomize=True)
@given(mode=st.sampled_from(["sequential", "threads", "awaitables"]),
       outers=st.lists(st.sampled_from(ENTRIES), min_size=1, max_size=4),
       inner=st.lists(st.sampled_from(ENTRIES), min_size=3, max_size=3),
       limit=st.integers(1, 3),
       bodies=st.lists(st.binary(max_size=64), min_size=4, max_size=4))
def schedule(mode, outers, inner, limit, bodies):
    global LIMIT, INNER
    LIMIT, INNER = limit, inner
    seen.clear(); nested.clear(); problems.clear()
    results = [None] * len(outers)
    faulthandler.dump_traceback_later(30, exit=True)
    if mode == "sequential":
        for i, entry in enumerate(outers):
            results[i] = call(entry, bodies[i])
    elif mode == "threads":
        def run(i):
            results[i] = call(outers[i], bodies[i])
        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(outers))]
        [t.start() for t in threads]
        [t.join() for t in threads]
    else:
        async def main():
            return await asyncio.gather(*[call(e, bodies[i]) for i, e in enumerate(outers)])
        results[:] = asyncio.run(main())
    faulthandler.cancel_dump_traceback_later()
    check_nested()
    assert problems == [], problems
    for i, entry in enumerate(outers):
        body = bodies[i] if entry != "stream_process_text" else bodies[i].decode("latin-1").encode()
        if entry != "process_json":
            assert digest(entry, results[i]) == hashlib.sha256(body).digest(), entry
    finals = Counter(t for m, t in seen if m == FINAL)
    assert sum(finals.values()) == expected_finals(outers, inner, limit), (finals, outers, inner, limit)
    # A nested call's record reaches the handler on the thread that made the call.
    made_on = Counter(t for entry, _, _, t in nested if entry in FINALISING)
    for thread, count in made_on.items():
        assert finals[thread] >= count, "a nested call's record came from another thread"
    # A finalisation makes its records in this order; on every thread they
    # come in it, one finalisation after another, the nested calls' included.
    if PARAMS["level"] == "DEBUG":
        steps = ["Finalizing SHA256 processor", "SHA256 processor finalization started",
                 "SHA256 finalization completed, hash length: 32", FINAL]
        on_thread = {}
        for message, thread in seen:
            if message in steps:
                on_thread.setdefault(thread, []).append(message)
        for messages in on_thread.values():
            assert messages == steps * (len(messages) // len(steps)), messages

schedule()
print("ok")
"""


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_generated_schedules_of_handlers_calling_the_module_all_return(level, tmp_path):
    try:
        params = {"level": level, "examples": 60}
        done = run_python(f"PARAMS = {params!r}\n" + SCHEDULES, timeout=300, cwd=tmp_path,
                          env=child_env(tmp_path))
    except subprocess.TimeoutExpired:
        pytest.fail("a schedule of handlers calling the module did not end")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "ok"


# A handler whose emit runs an event loop of its own and awaits a module call
# there, while logging holds the handler's lock. The awaited work's records
# must reach Python without that lock's holder letting go of it; the work
# returns, the handler sees those records too, on the thread that awaited it,
# and the interpreter exits (logging.shutdown takes every handler's lock at
# exit). The awaited call is local work, or a post to the back end whose steps
# run on the bridge and whose waits run on the I/O loop.
OWN_LOOP = """
import asyncio, json, logging, threading
import dodidod_wrap as d

if PARAMS["call"] == "post":
    assert d.configure("key-0123456789abcdef", PARAMS["url"], timeout_secs=1, max_retries=1) is True
local = threading.local()
awaited = []
during = []    # loggers of the records the handler saw while its awaited call ran
seen = []
problems = []

async def go():
    if PARAMS["call"] == "stream_process":
        return (await d.stream_process(b'{"a":1}', mime_type="application/json")).sha256.hex()
    try:
        return repr(await d.apost_object("o.bin", "eve", data=b"x"))
    except RuntimeError:
        return "RuntimeError"

class AwaitsTheModule(logging.Handler):
    def emit(self, record):
        message = record.getMessage()
        seen.append(message)
        if getattr(local, "inside", False):
            during.append(record.name)
            return
        if message != TRIGGER:
            return
        local.inside = True
        try:
            awaited.append(asyncio.run(go()))
        except BaseException as error:
            problems.append(repr(error))
        finally:
            local.inside = False

logging.getLogger().setLevel(logging.DEBUG)
logging.getLogger().addHandler(AwaitsTheModule())
if PARAMS["trigger"] == "a record of Python's":
    TRIGGER = "go"
    logging.getLogger("app").warning("go")
elif PARAMS["trigger"] == "a module record of a blocking call":
    TRIGGER = "SHA256 processor finalized successfully"
    d.process_sha256(b"outer")
else:
    TRIGGER = "SHA256 processor finalized successfully"
    async def outer():
        return await d.process_sha256(b"outer")
    asyncio.run(outer())
print(json.dumps({"awaited": awaited, "problems": problems,
                  "finals": seen.count("SHA256 processor finalized successfully"),
                  "module_records": sum(name.startswith("dodidod") for name in during)}), flush=True)
"""

TRIGGERS = ["a record of Python's", "a module record of a blocking call", "a module record of an awaited call"]


@pytest.mark.parametrize("trigger", TRIGGERS)
def test_a_handler_awaiting_the_module_on_a_loop_of_its_own_returns(trigger, tmp_path):
    out = run_child(OWN_LOOP, {"trigger": trigger, "call": "stream_process"}, tmp_path, 30,
                    "a handler awaiting the module on its own loop hung the interpreter")
    assert out["problems"] == []
    assert out["awaited"] == [hashlib.sha256(b'{"a":1}').hexdigest()]
    # The awaited work's own finalisation record reached the handler as well.
    expected_finals = 1 if trigger == "a record of Python's" else 2
    assert out["finals"] == expected_finals
    assert out["module_records"] > 0


# reply: (script of the back end, outcome, whether the post makes records of its own)
BACK_END_REPLIES = {
    "answers": ([], "True", True),
    "errors": ([{"status": 500, "body": "boom", "repeat": True}], "RuntimeError", True),
    "stalls past the timeout": ([{"delay": 3, "repeat": True}], "RuntimeError", False),
}


@pytest.mark.parametrize("reply", list(BACK_END_REPLIES))
@pytest.mark.parametrize("trigger", TRIGGERS)
def test_a_handler_awaiting_a_post_on_a_loop_of_its_own_returns(trigger, reply, backend, tmp_path):
    script, expected, makes_records = BACK_END_REPLIES[reply]
    backend.reset()
    if script:
        backend.script("/v1/storage", script)
    out = run_child(OWN_LOOP, {"trigger": trigger, "call": "post", "url": backend.url}, tmp_path, 40,
                    "a handler awaiting a post on its own loop hung the interpreter")
    assert out["problems"] == []
    assert out["awaited"] == [expected]
    # The post's own records reached the handler, on the thread that awaited it.
    assert (out["module_records"] > 0) == makes_records
