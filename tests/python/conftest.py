"""Shared helpers of the Python tests.

The module's state is process-wide and cannot be reset, so tests that depend on
fresh state run a script in a new interpreter with a scrubbed environment.
The test-only extension (conversions, async and log bridges) lives in the
build tree; scripts/test.sh exports its folder as DODIDOD_TESTEXT_DIR.
"""

import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def testext_dir() -> Path:
    configured = os.environ.get("DODIDOD_TESTEXT_DIR")
    path = Path(configured) if configured else ROOT / "build" / "tests" / "python" / "ext"
    if not list(path.glob("dodidod_testext*.so")):
        pytest.fail(f"test extension not built in {path}; run scripts/build.sh first")
    return path


# Prelude of scripts that collect log records: `watch(name, level)` attaches a
# handler that keeps (logger name, level name, message) in `records`.
RECORDER = """
import logging
records = []
class _Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
def watch(name, level=logging.DEBUG):
    logger = logging.getLogger(name)
    logger.setLevel(level)
    logger.addHandler(_Keep())
    return logger
def messages():
    return [message for _, _, message in records]
"""


# Prelude of scripts that send themselves SIGINT: Python's own handler, put
# back. A process started with SIGINT ignored (`&` in a script, nohup, some CI
# runners) passes that on to the interpreters it starts, and Python leaves an
# ignored SIGINT ignored, so Ctrl-C would raise nothing there.
CTRL_C = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

# Prelude of scripts that interrupt a call of their own: `interrupted(call,
# after)` runs call() while another thread sends SIGINT to the process after
# `after` seconds. It returns ["KeyboardInterrupt", seconds from the signal to
# the raise], or ["returned", repr of the value] when nothing was raised.
INTERRUPTER = CTRL_C + """
import os, signal, threading, time
def interrupted(call, after=0.5):
    sent = []
    def send():
        time.sleep(after)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()
    try:
        value = call()
    except KeyboardInterrupt:
        return ["KeyboardInterrupt", time.monotonic() - sent[0]]
    return ["returned", repr(value)[:200]]
"""

# Prelude of scripts that fork: `exit_codes(pids)` waits for each child, 30 s
# at most, and gives its exit code (minus the signal's number when a signal
# ended it), or "hung" for one it then kills.
REAPER = """
import os, signal, time
def exit_codes(pids, seconds=30):
    codes = []
    for pid in pids:
        deadline = time.monotonic() + seconds
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        if not done[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        codes.append(os.waitstatus_to_exitcode(done[1]) if done[0] else "hung")
    return codes
"""

# Prelude of scripts that measure a call's memory: `peak_growth(call)` returns
# [its outcome, how many bytes it raised the process's peak resident size by];
# the outcome is ["ok", repr of the value] or [exception type, the first 4,000
# characters of its text, the text's length].
PEAK = """
import resource
def peak_growth(call):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        result = ["ok", repr(call())[:200]]
    except Exception as error:
        text = str(error)
        result = [type(error).__name__, text[:4000], len(text)]
    return [result, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024]
"""


def scrubbed_env(**extra: str) -> dict:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    for name in ("HOME", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


def run_python(script: str, *, python: str = sys.executable, cwd=None, env=None, timeout=120,
               with_testext=False, wrap=None) -> subprocess.CompletedProcess:
    """Runs a script in a fresh interpreter; returns the finished process.
    `wrap` turns the command line into the one run (a namespace of its own)."""
    prelude = ""
    if with_testext:
        prelude = f"import sys\nsys.path.insert(0, {str(testext_dir())!r})\n"
    argv = [python, "-c", prelude + textwrap.dedent(script)]
    return subprocess.run(
        wrap(argv) if wrap else argv,
        cwd=cwd,
        env=env if env is not None else scrubbed_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def run_ok(script: str, **kwargs) -> str:
    """Runs a script that must succeed; returns its standard output."""
    done = run_python(script, **kwargs)
    assert done.returncode == 0, f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="session", autouse=True)
def local_data_dir(tmp_path_factory):
    """The workspace root of runs in this process: a temporary directory, set
    before any run initialises the workspace, so nothing lands in a home."""
    path = tmp_path_factory.mktemp("local-data")
    os.environ["VYR_LOCAL_DATA_DIR"] = str(path)
    return path


@pytest.fixture
def in_tmp_cwd(tmp_path, monkeypatch):
    """Runs with the default configuration write index files to ./.dodidod;
    keep them in the test's own directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="session")
def testext():
    sys.path.insert(0, str(testext_dir()))
    import dodidod_testext

    return dodidod_testext


def run_beside_ticker(call):
    """Runs `call` on this thread while another thread ticks every millisecond.
    Returns (its result, its start, its seconds, the longest stretch without a
    tick while it ran). A call that held the interpreter lock throughout would
    stall the ticker for as long as it took. The result is handed back, so
    freeing it is not measured."""
    stop = threading.Event()
    ticks = []

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    start = time.perf_counter()
    try:
        result = call()
    finally:
        took = time.perf_counter() - start
        stop.set()
        ticker.join()
    during = [start] + [t for t in ticks if start <= t <= start + took] + [start + took]
    return result, start, took, max(b - a for a, b in zip(during, during[1:]))


SUPPORT = ROOT / "tests" / "support"
if str(SUPPORT) not in sys.path:
    sys.path.insert(0, str(SUPPORT))


@pytest.fixture(scope="module")
def backend():
    """The scripted back end on 127.0.0.1 (tests/support/fake_backend.py), for one module."""
    from fake_backend import FakeBackend

    with FakeBackend() as server:
        yield server


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    """A private PostgreSQL cluster with the OBO test schema, for one module."""
    import pg_harness

    state = str(tmp_path_factory.mktemp("pg-state"))
    pg_harness.start(state)
    try:
        yield pg_harness.load(state)
    finally:
        pg_harness.stop(state)
