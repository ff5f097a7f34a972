"""A process that imported and configured the module (OBO on, against the
private PostgreSQL cluster and the scripted back end) forks while one of its
threads keeps working: each child gets worker threads and database and HTTP
connections of its own, and the parent keeps its own. Each scenario runs in a
fresh interpreter that bounds every child's wait, so a child that hangs fails
the test instead of the run."""

import json

import pytest

from conftest import REAPER, run_ok, scrubbed_env
from test_obo_pipeline import admin_query, run_configured

USER = "fork-user"

# The script's common part: every round (in the parent or a child) runs an
# 8 MiB body through the pipeline, makes an OBO decision and posts an event,
# each tagged so the test can tell whose requests and queries are whose.
COMMON = r"""
import hashlib, logging, os, random, signal, threading, time
warnings = []
class _Keep(logging.Handler):
    def emit(self, record):
        warnings.append(f"{os.getpid()} {record.name}: {record.getMessage()}")
logging.getLogger("dodidod").addHandler(_Keep(logging.WARNING))

BODY = random.Random(7).randbytes(8 << 20)
DIGEST = hashlib.sha256(BODY).digest()
REQ = dodidod_wrap.stream_process(b'{"q": "request body text"}')
RSP = dodidod_wrap.stream_process(b'{"a": "response body text"}')

def one_round(tag, body=BODY, digest=DIGEST):
    result = dodidod_wrap.stream_process(body)
    decision = dodidod_wrap.request_obo(b"chunk " * 40, {}, api_user=%(user)r, api_id=tag)
    posted = dodidod_wrap.post_event(tag, "/fork", REQ, RSP, b"q", b"r")
    return {"digest": result.sha256 == digest, "user": decision["obo.user.name"], "posted": posted}

def child_round(tag):
    try:
        return {"tag": tag, **one_round(tag), "warnings": warnings}
    except BaseException as error:
        return {"tag": tag, "error": repr(error), "warnings": warnings}

# The parent's connections are in its pools before any fork.
first = one_round("parent-before")
assert first == {"digest": True, "user": "u-fork", "posted": True}, first

stop = threading.Event()
parent_rounds = []
def keep_working():
    small = BODY[:200_000]
    digest = hashlib.sha256(small).digest()
    i = 0
    while not stop.is_set():
        try:
            parent_rounds.append(one_round(f"parent-during-{i}", small, digest))
        except BaseException as error:
            parent_rounds.append({"error": repr(error)})
        i += 1
worker = threading.Thread(target=keep_working)
worker.start()
while not parent_rounds:
    time.sleep(0.01)
""" % {"user": USER}

# After the children: the parent stops its thread and works once more.
FINISH = r"""
stop.set()
worker.join()
last = one_round("parent-after")
print(json.dumps({"children": children, "parent": parent_rounds + [last], "warnings": warnings}))
"""

OS_FORK = COMMON + r"""
def fork_child(tag):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(child_round(tag)).encode())
        os._exit(0)
    os.close(write_end)
    return pid, read_end

def collect(pid, read_end, tag, deadline):
    while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
        time.sleep(0.02)
    else:
        if time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    out = b""
    while chunk := os.read(read_end, 1 << 16):
        out += chunk
    os.close(read_end)
    return json.loads(out) if out else {"tag": tag, "error": "no answer within 10 s"}

children = []
for n in range(2):
    tag = f"child-{n}"
    pid, read_end = fork_child(tag)
    children.append(collect(pid, read_end, tag, time.monotonic() + 10))
""" + FINISH

MULTIPROCESSING = COMMON + r"""
import multiprocessing
pool = multiprocessing.get_context("fork").Pool(4)
pending = pool.map_async(child_round, [f"worker-{n}" for n in range(4)])
try:
    children = pending.get(timeout=10)
except multiprocessing.TimeoutError:
    children = [{"tag": "workers", "error": "no answer within 10 s"}]
pool.terminate()
pool.join()
""" + FINISH


@pytest.fixture
def fork_user(database):
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, col0, col1) "
                          f"VALUES ('request_obo', '{USER}', 'u-fork', 'api-fork') ON CONFLICT DO NOTHING")


def connections_by_tag(backend) -> dict:
    """The back-end connection numbers each tag's queue posts came on."""
    out = {}
    for record in backend.requests():
        if record["target"].startswith("/v1/queue/"):
            out.setdefault(json.loads(record["body_text"])["R.ID"], set()).add(record["connection"])
    return out


def database_sessions_by_tag(database) -> dict:
    """The server processes each tag's OBO queries ran in."""
    rows = admin_query(database, f"SELECT args[2], backend_pid FROM obo_test.calls WHERE api_user = '{USER}'")
    out = {}
    for row in rows:
        tag, pid = row.split("|")
        out.setdefault(tag, set()).add(int(pid))
    return out


@pytest.mark.parametrize("script", [OS_FORK, MULTIPROCESSING], ids=["os.fork", "multiprocessing"])
def test_forked_children_work_on_connections_of_their_own(backend, database, tmp_path, in_tmp_cwd, fork_user,
                                                          script):
    backend.reset()
    backend.script("/v1/queue", [{"body": {"status": "success", "response": {"MessageId": "m-1"}}, "repeat": True}])
    admin_query(database, f"DELETE FROM obo_test.calls WHERE api_user = '{USER}'")
    out = run_configured(script, backend, database, tmp_path, CQF_ENABLE_MORVA="false")

    for child in out["children"]:
        assert "error" not in child, child
        assert (child["digest"], child["user"], child["posted"]) == (True, "u-fork", True), child
        assert child["warnings"] == [], child
    assert len(out["children"]) in (2, 4)
    assert out["parent"] and all(r == {"digest": True, "user": "u-fork", "posted": True} for r in out["parent"])
    assert out["warnings"] == []

    # Neither side sent a byte on the other's connections: every child asked
    # the database in sessions and posted on connections of its own, and the
    # parent kept the ones it had before the forks (a session a child had
    # ended, or a connection it had used, would have been replaced).
    sessions = database_sessions_by_tag(database)
    parent_sessions = set().union(*(pids for tag, pids in sessions.items() if tag.startswith("parent")))
    for child in out["children"]:
        assert sessions[child["tag"]].isdisjoint(parent_sessions)
    assert sessions["parent-after"] <= sessions["parent-before"]
    posts = connections_by_tag(backend)
    parent_posts = set().union(*(n for tag, n in posts.items() if tag.startswith("parent")))
    for child in out["children"]:
        assert posts[child["tag"]].isdisjoint(parent_posts)
    assert posts["parent-after"] <= posts["parent-before"]


# A fork from Python code that the module runs inside one of its waits: a
# logging handler, or a finaliser, run by a SIGALRM handler while the main
# thread waits for a result other threads hold, for a post (awaited or not)
# the back end answers late, or for an OBO call the database answers late. The child
# is left inside that wait: it must end there (served or with an error),
# after which the child's results serve it at once, its own calls work on
# connections of its own, and it ends by itself (falling off the script's
# end); an alarm kills one that hangs, which the parent reports.
INSIDE_A_WAIT = r"""
import asyncio, gc, hashlib, logging, os, random, signal, sys, tempfile, threading, time
RUNNER, WAIT, USER, SLOW_USER = %(runner)r, %(wait)r, %(user)r, %(slow_user)r
BODY = random.Random(7).randbytes(4 << 20)
DIGEST = hashlib.sha256(BODY).digest()
REQ = dodidod_wrap.stream_process(b'{"q": "request body text"}')
RSP = dodidod_wrap.stream_process(b'{"a": "response body text"}')
# The parent's connections are in its pools before the fork.
dodidod_wrap.request_obo(b"chunk " * 40, {}, api_user=USER, api_id="parent-before")
assert dodidod_wrap.post_event("parent-before", "/fork", REQ, RSP, b"q", b"r")

# A result other threads keep borrowed, in turn, while the main thread waits.
held = dodidod_wrap.stream_process(BODY)
index = dodidod_wrap.stream_process(BODY[:100_000]).write_index(tempfile.mkdtemp(dir=os.getcwd()))
state = {"pid": None, "child": False, "inside": False, "forked": False}
read_end, write_end = os.pipe()

def fork_once():
    if state["forked"] or not state["inside"]:
        return
    # Marked before os.fork: it runs the at-fork hooks of Python modules
    # (logging's), where the next SIGALRM's handler may run before the pid
    # is known; a second fork there gives two children on one pipe.
    state["forked"] = True
    pid = os.fork()
    if pid == 0:
        state["child"] = True
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(30)
    else:
        state["pid"] = pid

class ForkingHandler(logging.Handler):
    def emit(self, record):
        fork_once()
forking_logger = logging.getLogger("fork-in-a-wait")
forking_logger.addHandler(ForkingHandler())
forking_logger.propagate = False

class ForksWhenFreed:
    def __init__(self):
        self.cycle = self  # freed by the collector, inside the handler below
    def __del__(self):
        fork_once()

def on_alarm(*_):
    if RUNNER == "logging handler":
        forking_logger.warning("fork")
    else:
        ForksWhenFreed()
        gc.collect()

def wait_on_result():
    stop = threading.Event()
    def read():
        while not stop.is_set():
            held.fingerprints
    readers = [threading.Thread(target=read, daemon=True) for _ in range(2)]
    for reader in readers:
        reader.start()
    time.sleep(0.05)
    # Pending handlers run inside the merges' waits, or between two merges.
    state["inside"] = True
    try:
        deadline = time.monotonic() + 20
        while state["pid"] is None and not state["child"] and time.monotonic() < deadline:
            held.merge_index(index)
    finally:
        state["inside"] = False
        if not state["child"]:
            stop.set()
            for reader in readers:
                reader.join()
    return "merged"

def wait_on_post():
    async def ticking():
        while True:
            await asyncio.sleep(0.005)
    async def posting():
        ticker = asyncio.ensure_future(ticking())
        state["inside"] = True
        try:
            return await dodidod_wrap.apost_event("parent-late", "/fork", REQ, RSP, b"q", b"r")
        finally:
            state["inside"] = False
            ticker.cancel()
    return asyncio.run(posting())

def wait_on_blocking_post():
    state["inside"] = True
    try:
        return dodidod_wrap.post_event("parent-late", "/fork", REQ, RSP, b"q", b"r")
    finally:
        state["inside"] = False

def wait_on_obo():
    state["inside"] = True
    try:
        return dodidod_wrap.request_obo(b"chunk " * 40, {}, api_user=SLOW_USER, api_id="parent-late")["obo.user.name"]
    finally:
        state["inside"] = False

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
try:
    inherited = ["returned", repr({"result": wait_on_result, "post": wait_on_post, "blocking post": wait_on_blocking_post,
                              "obo": wait_on_obo}[WAIT]())]
except Exception as error:
    inherited = ["raised", type(error).__name__]
signal.setitimer(signal.ITIMER_REAL, 0)

if state["child"]:
    # The child's own calls, on the result the parent's threads held too.
    os.close(read_end)
    out = {"inherited": inherited}
    try:
        out["merged"] = held.merge_index(index) >= 0
        out["fingerprints"] = len(held.fingerprints) > 0
        out["digest"] = dodidod_wrap.stream_process(BODY).sha256 == DIGEST
        out["user"] = dodidod_wrap.request_obo(b"chunk " * 40, {}, api_user=USER, api_id="child")["obo.user.name"]
        out["posted"] = dodidod_wrap.post_event("child", "/fork", REQ, RSP, b"q", b"r")
    except BaseException as error:
        out["error"] = repr(error)
    os.write(write_end, json.dumps(out).encode())
    os.close(write_end)
    sys.exit(0)

os.close(write_end)
if state["pid"] is None:
    print(json.dumps({"error": "no fork inside the wait"}))
    sys.exit(0)
answer = b""
while chunk := os.read(read_end, 1 << 16):
    answer += chunk
pid = state["pid"]
deadline = time.monotonic() + 30
while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
    time.sleep(0.01)
if not done[0]:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(done[1]) if done[0] else "hung"
# The parent goes on as before.
parent = {"digest": dodidod_wrap.stream_process(BODY[:200_000]).sha256 == hashlib.sha256(BODY[:200_000]).digest(),
          "user": dodidod_wrap.request_obo(b"chunk " * 40, {}, api_user=USER, api_id="parent-after")["obo.user.name"],
          "posted": dodidod_wrap.post_event("parent-after", "/fork", REQ, RSP, b"q", b"r")}
print(json.dumps({"child": json.loads(answer) if answer else None, "code": code, "inherited": inherited,
                  "parent": parent}))
"""

SLOW_USER = "fork-slow-user"


@pytest.fixture
def slow_fork_user(database):
    admin_query(database, "INSERT INTO obo_test.script (fn, api_user, mode, col0, col1, sleep_s) "
                          f"VALUES ('request_obo', '{SLOW_USER}', 'sleep', 'u-slow', 'api-slow', 1.5) "
                          "ON CONFLICT DO NOTHING")


@pytest.mark.parametrize("wait", ["result", "post", "blocking post", "obo"])
@pytest.mark.parametrize("runner", ["logging handler", "finaliser"])
def test_a_child_forked_inside_a_wait_leaves_it_and_works_on_its_own(backend, database, tmp_path, fork_user,
                                                                      slow_fork_user, runner, wait):
    backend.reset()
    ok = {"body": {"status": "success", "response": {"MessageId": "m-1"}}}
    backend.script("/v1/queue", [ok, dict(ok, delay=1.5), dict(ok, repeat=True)])
    script = INSIDE_A_WAIT % {"runner": runner, "wait": wait, "user": USER, "slow_user": SLOW_USER}
    out = run_configured(script, backend, database, tmp_path, CQF_ENABLE_MORVA="false")

    assert "error" not in out, out
    assert out["code"] == 0, out
    child = out["child"]
    assert child is not None and "error" not in child, child
    # The wait the child was left in ended, served or with an error.
    assert child["inherited"][0] in ("returned", "raised"), child
    assert (child["merged"], child["fingerprints"], child["digest"], child["user"], child["posted"]) == \
        (True, True, True, "u-fork", True), child
    expected = {"result": "'merged'", "post": "True", "blocking post": "True", "obo": "'u-slow'"}[wait]
    assert out["inherited"] == ["returned", expected]
    assert out["parent"] == {"digest": True, "user": "u-fork", "posted": True}


# --- forks that land inside a first use, a configure, or the module's work ---

def run_forking(script: str, tmp_path, timeout=180, **env) -> str:
    return run_ok(REAPER + script, with_testext=True, cwd=tmp_path, timeout=timeout,
                  env=scrubbed_env(HOME=str(tmp_path), VYR_LOCAL_DATA_DIR=str(tmp_path / "data"), **env))


# A thread's first merge of the process lands while a fork is under way: an
# at-fork handler installed before the module's own holds the fork for a
# second after the module's handlers have run. The child's own first merge
# must serve it, and both sides see each merge whole.
FIRST_MERGE_DURING_A_FORK = r"""
import hashlib, random, threading
import dodidod_testext as ext
ext.slow_fork_prepare(1.0)
import dodidod_wrap
large = dodidod_wrap.stream_process(random.Random(1).randbytes(48 << 20))
small = dodidod_wrap.stream_process(random.Random(2).randbytes(1 << 20))
other = dodidod_wrap.stream_process(random.Random(3).randbytes(1 << 20))
before, before_bytes = len(large.fingerprints), large.input_bytes
inside = threading.Event()
def first_merge():
    inside.set()
    large.merge_fingerprints(small)
thread = threading.Thread(target=first_merge)
thread.start()
inside.wait()
time.sleep(0.005)  # the thread copies the large map, without the interpreter lock
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    # The map and the count together: both changed, or neither.
    whole = (len(large.fingerprints) == before) == (large.input_bytes == before_bytes)
    expected = len(set(small.fingerprints) - set(other.fingerprints))
    os._exit(0 if whole and other.merge_fingerprints(small) == expected else 3)
thread.join()
print(exit_codes([pid]), len(large.fingerprints) > before)
"""


def test_a_child_forked_while_a_thread_makes_its_first_merge_merges_in_turn(tmp_path):
    assert run_forking(FIRST_MERGE_DURING_A_FORK, tmp_path).split() == ["[0]", "True"]


# Another thread configures the module over and over (building its HTTP
# clients and user agent each time) while the main thread forks, every fork
# held up a little by an at-fork hook of the application's own. Each child
# configures, runs and posts in turn, within its deadline.
FORKS_DURING_CONFIGURE = r"""
import logging, threading
import dodidod_wrap
# The module's warnings are kept off stderr: a child forked while the
# configuring thread writes there would find Python's stream lock held.
logging.getLogger("dodidod").addHandler(logging.NullHandler())
logging.getLogger("dodidod").propagate = False
URL = %(url)r
def configure():
    return dodidod_wrap.configure("key-0123456789abcdef", URL, timeout_secs=5, max_retries=1)
assert configure()
stop = threading.Event()
def keep_configuring():
    while not stop.is_set():
        configure()
worker = threading.Thread(target=keep_configuring)
worker.start()
os.register_at_fork(before=lambda: time.sleep(0.002))
pids = []
for n in range(40):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        ok = configure() and len(dodidod_wrap.stream_process(b"word " * 2000).fingerprints) > 0
        os._exit(0 if ok else 3)
    pids.append(pid)
    time.sleep(0.01)
codes = exit_codes(pids, seconds=30)
stop.set()
worker.join()
print(sorted(set(map(str, codes))), codes.count("hung"))
"""


def test_children_forked_while_another_thread_configures_work(tmp_path, backend):
    backend.reset()
    out = run_forking(FORKS_DURING_CONFIGURE % {"url": backend.url}, tmp_path, timeout=300)
    assert out.split("]")[0] + "]" == "['0']", out


# Awaited work pulls a generator on the module's worker thread, and the
# generator forks there: the child awaits the module on a loop of its own.
FORK_ON_A_MODULE_THREAD = r"""
import asyncio, hashlib, sys
import dodidod_wrap
pids = []
def blocks():
    yield b"first"
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            async def again():
                return await dodidod_wrap.process_sha256(b"abc")
            code = 0 if asyncio.run(again()) == hashlib.sha256(b"abc").digest() else 3
        except BaseException as error:
            sys.stderr.write(f"child: {error!r}\n")
            code = 4
        os._exit(code)
    pids.append(pid)
    yield b"second"
async def main():
    return await dodidod_wrap.process_sha256(blocks())
print(asyncio.run(main()) == hashlib.sha256(b"firstsecond").digest(), exit_codes(pids))
"""


def test_a_child_forked_on_a_thread_of_the_module_awaits_it_on_its_own_loop(tmp_path):
    assert run_forking(FORK_ON_A_MODULE_THREAD, tmp_path).split() == ["True", "[0]"]
