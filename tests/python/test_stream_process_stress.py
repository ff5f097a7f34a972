"""stream_process from many Python threads and many awaitables at once: every
result equals the serial run's."""

import asyncio
import json
import random
import textwrap
import threading

import dodidod_wrap
import pytest
from conftest import REAPER, run_ok, scrubbed_env

pytestmark = pytest.mark.usefixtures("in_tmp_cwd")


def bodies(count):
    rng = random.Random(5)
    out = []
    for i in range(count):
        kind = i % 3
        if kind == 0:
            out.append((bytes(rng.getrandbits(8) for _ in range(20_000 + i * 97)), "application/octet-stream"))
        elif kind == 1:
            words = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", "omega"]) for _ in range(3000 + i))
            out.append((words.encode(), "text/plain"))
        else:
            doc = {f"k{j}": f"value {i} {j} " + "x" * (60 + j) for j in range(40)}
            out.append((json.dumps(doc).encode(), "application/json"))
    return out


def summary(r):
    return (r.sha256, r.input_bytes, r.fingerprints, r.json, r.json_value_paths, r.ruva_filename)


def source(i, body):
    """Every other body as an iterator, so runs also pull Python under the
    interpreter lock; the same shape in the serial and the concurrent run."""
    return iter([body[j:j + 3000] for j in range(0, len(body), 3000)]) if i % 2 else body


def test_eight_threads_match_the_serial_runs():
    work = bodies(24)
    serial = [summary(dodidod_wrap.stream_process(source(i, b), mime_type=m)) for i, (b, m) in enumerate(work)]
    results = [None] * len(work)
    errors = []

    def run(offset):
        try:
            for i in range(offset, len(work), 8):
                body, mime = work[i]
                results[i] = summary(dodidod_wrap.stream_process(source(i, body), mime_type=mime))
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == serial


def test_a_caller_parked_in_python_does_not_hold_up_the_others(tmp_path):
    """Callers that were last to take the interpreter lock back, then wait in
    Python (the lock let go there, unseen by the module), while other calls
    are on their way back: every call still returns. In a fresh interpreter,
    so a call that never returns fails the test instead of hanging the run."""
    out = run_ok("""
        import random, threading
        import dodidod_wrap
        big = random.Random(3).randbytes(4 << 20)
        started, parked, release = threading.Event(), threading.Barrier(5), threading.Event()
        done = []

        def long_call():
            started.set()
            done.append(dodidod_wrap.stream_process(big).sha256)

        def park():
            started.wait()
            dodidod_wrap.stream_process(b"short body " * 100)
            parked.wait()
            release.wait()

        threads = [threading.Thread(target=long_call) for _ in range(2)]
        threads += [threading.Thread(target=park) for _ in range(4)]
        for t in threads:
            t.start()
        parked.wait()
        for t in threads[:2]:
            t.join()
        release.set()
        for t in threads[2:]:
            t.join()
        print(len(done), len(set(done)))
    """, cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")), timeout=60)
    assert out.split() == ["2", "1"]


def test_fifty_awaitables_match_the_serial_runs():
    work = bodies(50)
    serial = [summary(dodidod_wrap.stream_process(source(i, b), mime_type=m)) for i, (b, m) in enumerate(work)]

    async def main():
        calls = [dodidod_wrap.stream_process(source(i, b), mime_type=m) for i, (b, m) in enumerate(work)]
        return [summary(r) for r in await asyncio.gather(*calls)]

    assert asyncio.run(main()) == serial


def test_signal_handlers_calling_result_methods_inside_runs_match_the_serial_runs(tmp_path):
    """The eight-thread mix, with the main thread running bodies too, while a
    SIGALRM handler (run inside the main thread's runs and waits) reads and
    merges the results already made, writes their index files and forks a
    child that runs a body and merges. In a fresh interpreter, so a run or
    child left waiting fails the test instead of hanging the run; every run
    and merge ends and equals its serial twin."""
    out = run_ok(REAPER + textwrap.dedent("""
        import hashlib, json, os, random, signal, threading, time
        import dodidod_wrap
        rng = random.Random(5)
        bodies = [rng.randbytes(1_000_000 + i * 20_011) for i in range(48)]
        def summary(r):
            return [r.sha256.hex(), r.input_bytes, sorted(r.fingerprints)]
        serial = [summary(dodidod_wrap.stream_process(b)) for b in bodies]
        results, failures, pids, merged = [None] * len(bodies), [], [], []
        pool = dodidod_wrap.stream_process(b"merge target " * 100)
        handled, busy = [0], [False]
        def handler(*args):
            # Not inside itself: a handler that outlasts the interval would
            # otherwise nest without end.
            if busy[0]:
                return
            busy[0] = True
            try:
                handle()
            finally:
                busy[0] = False
        def handle():
            handled[0] += 1
            made = [r for r in results if r is not None]
            if not made:
                return
            r = made[handled[0] % len(made)]
            try:
                r.sha256
                r.write_index(os.getcwd())
                merged.append(pool.merge_fingerprints(r) >= 0)
                if handled[0] % 3 == 0 and len(pids) < 3:
                    pid = os.fork()
                    if pid == 0:
                        try:
                            signal.setitimer(signal.ITIMER_REAL, 0)
                            signal.signal(signal.SIGALRM, signal.SIG_DFL)
                            signal.alarm(20)  # a child left waiting ends here
                            ok = dodidod_wrap.stream_process(bodies[0]).sha256.hex() == serial[0][0]
                            ok = ok and pool.merge_fingerprints(r) == 0
                            os._exit(0 if ok else 2)
                        except BaseException:
                            os._exit(3)
                    pids.append(pid)
            except Exception as error:
                failures.append(repr(error))
        def run(offset):
            try:
                for i in range(offset, len(bodies), 9):
                    results[i] = dodidod_wrap.stream_process(bodies[i])
            except Exception as error:
                failures.append(repr(error))
        threads = [threading.Thread(target=run, args=(t,)) for t in range(1, 9)]
        for t in threads:
            t.start()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        run(0)
        for t in threads:
            t.join()
        signal.setitimer(signal.ITIMER_REAL, 0)
        codes = exit_codes(pids)
        same = [summary(r) for r in results] == serial
        print(json.dumps([same, failures, codes, handled[0], all(merged)]))
    """), cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")), timeout=120)
    same, failures, codes, handled, merged = json.loads(out.strip().splitlines()[-1])
    assert same and not failures and set(codes) <= {0} and handled > 0 and merged, (failures, codes, handled)
