"""The async bridge as entry points use it: blocking without a loop, an
awaitable inside one (through the test extension's run_async work)."""

import asyncio
import contextvars
import json
import time

import pytest

from conftest import INTERRUPTER, RECORDER, run_ok


def test_blocking_and_awaited_calls_give_the_same_result(testext):
    value = {"k": [1, 2]}
    blocking = testext.echo(value, 5)
    assert blocking is value  # no awaitable without a loop

    async def main():
        pending = testext.echo(value, 5)
        assert isinstance(pending, asyncio.Future)
        return await pending

    assert asyncio.run(main()) is blocking


def test_errors_raise_from_the_call_or_from_the_await(testext):
    with pytest.raises(RuntimeError, match="^no luck$"):
        testext.fail("no luck")

    async def main():
        future = testext.fail("no luck")
        with pytest.raises(RuntimeError, match="^no luck$"):
            await future

    asyncio.run(main())


def test_panics_become_the_panic_exception_not_an_exception(testext):
    with pytest.raises(BaseException) as raised:
        testext.panic("native bug")
    assert type(raised.value) is testext.PanicException
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == "native bug"

    async def main():
        try:
            await testext.panic("awaited bug")
        except testext.PanicException as error:
            return str(error)

    assert asyncio.run(main()) == "awaited bug"


def test_fifty_concurrent_awaitables_under_gather(testext):
    async def main():
        started = time.monotonic()
        results = await asyncio.gather(*(testext.echo(i, 200) for i in range(50)))
        return results, time.monotonic() - started

    results, elapsed = asyncio.run(main())
    assert results == list(range(50))
    # Run one after another they would take ten seconds; concurrently, a fraction.
    assert elapsed < 5


def test_cancelled_awaitable_stays_cancelled_and_its_work_stops(testext):
    before = testext.stats()

    async def main():
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _loop, context: problems.append(context))
        future = testext.echo("late", 5000)
        await asyncio.sleep(0.05)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.2)
        return future, problems

    future, problems = asyncio.run(main())
    assert future.cancelled()
    assert problems == []
    deadline = time.monotonic() + 5
    while testext.stats()["stopped"] == before["stopped"] and time.monotonic() < deadline:
        time.sleep(0.01)
    after = testext.stats()
    assert after["stopped"] == before["stopped"] + 1
    assert after["finished"] == before["finished"]


def test_never_awaited_work_still_runs_to_its_end(testext):
    before = testext.stats()

    async def main():
        testext.echo("ignored", 20)  # dropped at once
        await asyncio.sleep(0.3)

    asyncio.run(main())
    assert testext.stats()["finished"] == before["finished"] + 1


def test_never_awaited_work_outliving_its_loop_is_dropped_quietly(testext, capfd):
    before = testext.stats()

    async def main():
        testext.echo("orphan", 100)

    asyncio.run(main())  # the loop is closed before the work ends
    deadline = time.monotonic() + 5
    while testext.stats()["finished"] == before["finished"] and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    assert "Traceback" not in capfd.readouterr().err


def test_result_is_built_in_the_callers_context(testext):
    var = contextvars.ContextVar("var", default="unset")

    async def main():
        var.set("inside")
        return await testext.context_value(var)

    assert asyncio.run(main()) == "inside"
    var.set("plain")
    assert testext.context_value(var) == "plain"


def test_nested_call_runs_on_its_own_thread(testext):
    # The outer work calls Python, which calls an entry point again.
    assert testext.call(lambda: testext.call(lambda: 41) + 1) == 42
    assert testext.call(lambda: testext.echo("inner", 5, True)) == "inner"


def test_panic_in_nested_call_is_thread_panic_runtime_error(testext):
    def inner():
        testext.panic("deep")

    with pytest.raises(RuntimeError, match="^Thread panic in nested runtime$"):
        testext.call(inner)


def test_python_error_inside_work_reaches_the_caller(testext):
    def broken():
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        testext.call(broken)

    async def main():
        with pytest.raises(KeyError, match="gone"):
            await testext.call(broken)

    asyncio.run(main())


def test_blocking_call_releases_the_interpreter_lock(testext):
    import threading

    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    testext.echo(None, 300, True)
    stop.set()
    thread.join()
    assert len(ticks) > 10


@pytest.mark.parametrize("blocking", [True, False], ids=["run_as_sync", "run_async without a loop"])
def test_ctrl_c_ends_a_blocking_call_and_stops_its_work(blocking):
    out = run_ok(INTERRUPTER + f"""
import json, dodidod_testext as ext
result = interrupted(lambda: ext.echo(1, 20000, {blocking}))
print(json.dumps([result, ext.stats()]))
""", with_testext=True, timeout=60)
    (kind, seconds), stats = json.loads(out.strip().splitlines()[-1])
    assert kind == "KeyboardInterrupt" and seconds < 1.0
    assert stats == {"started": 1, "finished": 0, "stopped": 1}  # stopped before the call raised


def test_signal_handlers_run_while_a_blocking_call_waits():
    # A handler that raises nothing runs during the call, which goes on to its
    # result; one that raises ends the call with that exception.
    out = run_ok("""
import json, os, signal, threading, time, dodidod_testext as ext
ran = []
signal.signal(signal.SIGUSR1, lambda *_: ran.append(time.monotonic()))
def late(signum, seconds):
    threading.Timer(seconds, lambda: os.kill(os.getpid(), signum)).start()
late(signal.SIGUSR1, 0.2)
value = ext.echo("v", 3000, True)
ended = time.monotonic()
class Stop(Exception):
    pass
def stop(*_):
    raise Stop("from the handler")
signal.signal(signal.SIGUSR2, stop)
late(signal.SIGUSR2, 0.2)
try:
    ext.echo("w", 20000, True)
    raised = None
except Stop as error:
    raised = str(error)
print(json.dumps([value, ended - ran[0], raised]))
""", with_testext=True, timeout=60)
    value, before_end, raised = json.loads(out.strip().splitlines()[-1])
    assert value == "v"
    # The handler ran 0.2 s into the 3 s call, not after it; the margin leaves
    # room for a loaded machine's late timer.
    assert before_end > 0.5
    assert raised == "from the handler"


def test_argument_errors_name_the_parameter(testext):
    with pytest.raises(TypeError, match=r"^echo\(\) missing 1 required positional argument: 'value'$"):
        testext.echo()
    with pytest.raises(TypeError, match=r"^argument 'delay_ms': "):
        testext.echo(1, delay_ms="x")
    with pytest.raises(TypeError, match=r"^echo\(\) got an unexpected keyword argument 'nope'$"):
        testext.echo(1, nope=2)
    with pytest.raises(TypeError, match=r"^echo\(\) got multiple values for argument 'value'$"):
        testext.echo(1, value=2)
    with pytest.raises(TypeError, match=r"^echo\(\) takes from 1 to 3 positional arguments but 4 were given$"):
        testext.echo(1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"^No constructor defined for Opaque$"):
        testext.Opaque()


def test_run_async_logs_its_fallback_to_synchronous_execution():
    out = run_ok(
        RECORDER
        + """
watch("dodidod.async_utils")
import dodidod_testext as ext
ext.echo(1)
ext.call(lambda: ext.echo(2))
for record in records:
    print(record)
""",
        with_testext=True,
    )
    lines = out.splitlines()
    assert "('dodidod.async_utils', 'DEBUG', 'run_async: No asyncio loop, using synchronous execution')" in lines
    assert (
        "('dodidod.async_utils', 'DEBUG', 'run_as_sync called from within an async context - potential deadlock avoided')"
        in lines
    )
    # The first runtime record came before the bridge existed.
    assert not any("ensure_runtime_initialized" in line or "create_sync_runtime" in line for line in lines)
