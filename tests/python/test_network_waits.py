"""Waits on the back end hold sockets, not threads: calls against peers that
stall, answer slowly, refuse or reset, awaited and blocking, some cancelled.
Each scenario runs in a fresh interpreter; the peers run here. Every call ends
by its deadline with a result or a clear error, the process keeps no more
threads than its cores and a few, one descriptor per waiting call, and none
left behind once the calls end."""

import json
import random
import re

import pytest

from conftest import INTERRUPTER, run_ok
from fake_backend import StallingPeer, refused_port
from loopback_peers import Relay, SilentAddress
from name_server import NameServer
from test_post_events import scenario_env
from test_stalled_backend_contention import SCENARIO as STALLED

KEY = "key-0123456789abcdef"

# Helpers of every scenario: the process's threads and descriptors, and a
# timed outcome of a call.
PRELUDE = """
import asyncio, json, os, threading, time
import dodidod_wrap as d
def threads():
    return len(os.listdir("/proc/self/task"))
def descriptors():
    return len(os.listdir("/proc/self/fd"))
CORES = len(os.sched_getaffinity(0))
"""


def child_env(tmp_path, storage_url=None, search_url=None):
    env = scenario_env(tmp_path)
    env["CQF_ENABLE_MORVA"] = "false"
    if storage_url:
        env["TAZEL_API_STORAGE_ENDPOINT"] = storage_url + "/v1/storage"
    if search_url:
        env["TAZEL_API_OPENSEARCH_ENDPOINT"] = search_url + "/v1/opensearch"
    return env


def run_child(script, env, tmp_path, timeout=120, wrap=None):
    out = run_ok(PRELUDE + script, env=env, cwd=tmp_path, timeout=timeout, wrap=wrap)
    return json.loads(out.strip().splitlines()[-1])


def test_a_thousand_stalled_posts_cost_a_socket_each_and_no_thread(backend, tmp_path):
    posts, timeout = 1000, 3
    with StallingPeer() as peer:
        script = (STALLED.replace("URL", repr(backend.url)).replace("TIMEOUT", str(timeout))
                  .replace("POSTS", str(posts)).replace("WAIT", str(timeout / 2)))
        out = run_ok(script, env=child_env(tmp_path, storage_url=peer.url), cwd=tmp_path, timeout=120)
        out = json.loads(out.strip().splitlines()[-1])
        open_after = peer.open_connections()
        accepted = peer.accepted
    assert out["during"]["threads"] <= out["cores"] + 16, out
    # One socket per waiting call, nothing per call besides.
    assert posts - 16 <= out["during"]["descriptors"] <= posts + 16, out
    assert out["local"] < 0.25, out
    assert accepted == posts
    assert len(out["seconds"]) == posts
    assert out["seconds"][0] >= timeout * 0.99 and out["seconds"][-1] <= timeout * 1.1, out["seconds"][-5:]
    assert all(o.startswith("Error posting object: Failed to upload to storage: HTTP request error: Operation "
                            "timed out after") for o in out["outcomes"]), out["outcomes"]
    # A timed-out connection is closed (on its loop's next turn), never kept
    # for the next request (what remains is the epoll descriptor and wake-up of each I/O loop,
    # made with the first transfer: one loop per four cores).
    assert out["after"] <= 2 * max(1, min(8, out["cores"] // 4)), out
    assert open_after == 0


FD_LIMIT = """
import resource
assert d.configure(KEY, URL, timeout_secs=1, max_retries=1) is True
d.stream_process(b"warm up!")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors() + 40, hard))

async def post():
    try:
        await d.apost_object("o.bin", "eve", data=b"x")
        return "returned"
    except RuntimeError as error:
        return str(error)

async def main():
    return await asyncio.gather(*[post() for _ in range(200)])

print(json.dumps(sorted(set(asyncio.run(main())))))
"""


def test_at_the_descriptor_limit_the_error_names_it_not_the_back_end(backend, tmp_path):
    with StallingPeer() as peer:
        script = FD_LIMIT.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        outcomes = run_child(script, child_env(tmp_path, storage_url=peer.url), tmp_path)
    assert any("too many open files" in o for o in outcomes), outcomes
    assert not any("Failed to connect" in o for o in outcomes), outcomes
    assert all(o.startswith("Error posting object: Failed to upload to storage: HTTP request error: ")
               for o in outcomes), outcomes


CANCELLED = """
assert d.configure(KEY, URL, timeout_secs=20, max_retries=1) is True
d.stream_process(b"warm up!")

async def main():
    before = descriptors()  # the event loop's own included
    posts = [asyncio.ensure_future(d.apost_object("o.bin", "eve", data=b"x")) for _ in range(50)]
    await asyncio.sleep(0.5)
    waiting = descriptors() - before
    start = time.monotonic()
    for p in posts:
        p.cancel()
    results = await asyncio.gather(*posts, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results), results
    # The transfers stop on the loop thread soon after.
    while descriptors() - before > 2 and time.monotonic() - start < 5:
        await asyncio.sleep(0.01)
    return waiting, time.monotonic() - start, descriptors() - before

print(json.dumps(asyncio.run(main())))
"""


def test_a_cancelled_awaitable_stops_its_transfer(backend, tmp_path):
    with StallingPeer() as peer:
        script = CANCELLED.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        waiting, closed_within, left = run_child(script, child_env(tmp_path, storage_url=peer.url), tmp_path)
        assert waiting >= 50
        # Two are the client's own, made with its first transfer.
        assert left <= 2 and closed_within < 1.0
        assert peer.accepted == 50


INTERRUPTED = """
assert d.configure(KEY, URL, timeout_secs=20, max_retries=1) is True
d.stream_process(b"warm up!")
before = descriptors()
result = interrupted(lambda: d.post_object("o.bin", "eve", data=b"x"), after=0.5)
start = time.monotonic()
while descriptors() > before + 2 and time.monotonic() - start < 5:
    time.sleep(0.01)
print(json.dumps({"result": result, "closed_within": time.monotonic() - start, "left": descriptors() - before}))
"""


def test_ctrl_c_ends_a_blocking_call_and_its_transfer(backend, tmp_path):
    with StallingPeer() as peer:
        script = INTERRUPTER + INTERRUPTED.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
        out = run_child(script, child_env(tmp_path, storage_url=peer.url), tmp_path)
        assert peer.accepted == 1
    kind, seconds = out["result"]
    # Signals are looked at every 50 ms while the call waits.
    assert kind == "KeyboardInterrupt" and seconds < 0.1, out
    # Its connection is closed, not left to the peer's timeout; two
    # descriptors are the client's own, made with its first transfer.
    assert out["left"] <= 2 and out["closed_within"] < 0.5, out


# Work before a post's request goes out takes from the request's timeout,
# which counts from the call: reading the caller's data (a file-like object
# whose read() is slow), or the post's own steps before its request (a
# logging handler slow on the record the upload logs first; a blocking
# call's records reach handlers on its own thread). Each post to a peer
# that never answers ends by its timeout measured from the call, not that
# long after the work; one whose work outlasts the timeout ends when the
# work does, without a request.
SLOW_BEFORE_SENDING = """
import logging
slow_handler = [0.0]
class SlowOnUpload(logging.Handler):
    def emit(self, record):
        if slow_handler[0] and record.getMessage().startswith("Starting upload to path"):
            time.sleep(slow_handler[0])
logging.getLogger("dodidod").addHandler(SlowOnUpload())
logging.getLogger("dodidod").setLevel(logging.DEBUG)
logging.getLogger("dodidod").propagate = False
assert d.configure(KEY, URL, timeout_secs=TIMEOUT, max_retries=1) is True
d.stream_process(b"warm up!")

class SlowReader:
    def __init__(self, slow):
        self.slow = slow
    def read(self):
        time.sleep(self.slow)
        return b"x"

def post(awaited, source, slow):
    data = SlowReader(slow) if source == "reader" else b"x"
    slow_handler[0] = slow if source == "handler" else 0.0
    if not awaited:
        return d.post_object("o.bin", "eve", data=data)
    async def main():
        return await d.apost_object("o.bin", "eve", data=data)
    return asyncio.run(main())

out = []
for awaited, source, slow in CASES:
    start = time.monotonic()
    try:
        text = repr(post(awaited, source, slow))
    except RuntimeError as error:
        text = str(error)
    out.append([time.monotonic() - start, text])
print(json.dumps(out))
"""

SLOW_CASES = [
    # awaited, what is slow before the request, how slow (the timeout is 1 s)
    (True, "reader", 0.6),
    (False, "reader", 0.6),
    (False, "handler", 0.6),
    (True, "reader", 1.4),
    (False, "handler", 1.4),
]


def test_work_before_the_request_counts_against_its_timeout_from_the_call(backend, tmp_path):
    timeout = 1
    with StallingPeer() as peer:
        script = (SLOW_BEFORE_SENDING.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
                  .replace("TIMEOUT", str(timeout)).replace("CASES", repr(SLOW_CASES)))
        out = run_child(script, child_env(tmp_path, storage_url=peer.url), tmp_path)
        accepted = peer.accepted
    timed_out = re.compile(r"^Error posting object: Failed to upload to storage: HTTP request error: Operation timed "
                           r"out after (\d+) milliseconds")
    for (awaited, source, slow), (seconds, text) in zip(SLOW_CASES, out):
        case = (awaited, source, slow, seconds, text)
        ended = timed_out.match(text)
        assert ended, case
        # Counted from the call, which the slow work is part of.
        assert int(ended.group(1)) >= 0.95 * 1000 * max(timeout, slow), case
        assert 0.95 * max(timeout, slow) <= seconds <= max(timeout, slow) + 0.3, case
    # The posts whose work outlasted their timeout sent nothing.
    assert accepted == sum(slow < timeout for _, _, slow in SLOW_CASES)


# ---- generated schedules -------------------------------------------------------------------

# Peers of a schedule, each the storage and search endpoints of one child;
# "half-reply" sends a status line and no more; the storage host of the last
# three is a name, beside the local back end as the search endpoint:
# "unresolvable" one whose name server never answers, "first-silent" one
# whose first address never answers and whose second is the local back end,
# "slow-names" one the name server answers 0.2 to 0.5 s late.
PEERS = ("stalled", "slow", "refusing", "resetting", "half-reply", "unresolvable", "first-silent", "slow-names")
NAMED = ("unresolvable", "first-silent", "slow-names")
TIMEOUT = 1.0
RETRIES = 2
BACKOFF = 0.2

SCHEDULE = """
import signal
assert d.configure(KEY, URL, timeout_secs=1, max_retries=RETRIES, initial_backoff=BACKOFF,
                   backoff_factor=1.0) is True
d.stream_process(b"warm up!")
before = descriptors()
peak = [threads()]
calls = json.loads(CALLS)

def call(kind):
    if kind == "object":
        return lambda aw: (d.apost_object if aw else d.post_object)("o.bin", "eve", data=b"x")
    return lambda aw: d.emit_api_discovery("api.example", "/p", "GET", "https", "src", "2024-01-01T00:00:00Z")

def outcome(run):
    start = time.monotonic()
    try:
        value = run()
        kind, text = "returned", repr(value)[:200]
    except RuntimeError as error:
        kind, text = "error", str(error)
    return [kind, text, time.monotonic() - start]

results = [None] * len(calls)

def blocking(i, c):
    results[i] = outcome(lambda: call(c["kind"])(False))

async def awaited(i, c):
    start = time.monotonic()
    future = asyncio.ensure_future(call(c["kind"])(True))
    if c["cancel_at"] is not None:
        await asyncio.wait({future}, timeout=c["cancel_at"])
        future.cancel()
    try:
        value = await future
        results[i] = ["returned", repr(value)[:200], time.monotonic() - start]
    except asyncio.CancelledError:
        results[i] = ["cancelled", "", time.monotonic() - start]
    except RuntimeError as error:
        results[i] = ["error", str(error), time.monotonic() - start]

async def main():
    workers = []
    tasks = []
    for i, c in enumerate(calls):
        if c["awaited"]:
            tasks.append(asyncio.ensure_future(awaited(i, c)))
        else:
            t = threading.Thread(target=blocking, args=(i, c))
            t.start()
            workers.append(t)
    while any(not t.done() for t in tasks) or any(t.is_alive() for t in workers):
        peak[0] = max(peak[0], threads() - len([t for t in workers if t.is_alive()]))
        await asyncio.sleep(0.05)
    for t in workers:
        t.join()

asyncio.run(main())
time.sleep(0.2)
print(json.dumps({"cores": CORES, "peak": peak[0], "after": descriptors() - before, "results": results}))
"""


def deadline(kind):
    """The longest a call may last: an upload is one attempt;
    a discovery is the request routine's attempts and the delays between."""
    if kind == "object":
        return TIMEOUT
    return RETRIES * TIMEOUT + (RETRIES - 1) * BACKOFF


# What each peer makes of each kind of call, as the texts of its outcome.
EXPECTED = {
    ("stalled", "object"): r"^Error posting object: Failed to upload to storage: HTTP request error: Operation "
                           r"timed out after",
    ("stalled", "discovery"): r"^Error posting API discovery: Service unavailable after 2 attempts\. Check if ",
    ("slow", "object"): r"^True$",
    ("slow", "discovery"): r"^'\{.*\}'$",
    ("refusing", "object"): r"^Error posting object: Failed to upload to storage: HTTP request error: Failed to "
                            r"connect to 127\.0\.0\.1 port \d+",
    ("refusing", "discovery"): r"^Error posting API discovery: Service unavailable after 2 attempts\. Check if ",
    ("resetting", "object"): r"^Error posting object: Failed to upload to storage: HTTP request error: ",
    ("resetting", "discovery"): r"^Error posting API discovery: HTTP request error: ",
    ("half-reply", "object"): r"^Error posting object: Failed to upload to storage: HTTP request error: Operation "
                              r"timed out after",
    ("half-reply", "discovery"): r"^Error posting API discovery: Service unavailable after 2 attempts\. Check if ",
    ("unresolvable", "object"): r"^Error posting object: Failed to upload to storage: HTTP request error: Operation "
                                r"timed out after",
    ("unresolvable", "discovery"): r"^'\{.*\}'$",
    ("first-silent", "object"): r"^True$",
    ("first-silent", "discovery"): r"^'\{.*\}'$",
    ("slow-names", "object"): r"^True$",
    ("slow-names", "discovery"): r"^'\{.*\}'$",
}


def generated_calls(rng):
    calls = []
    for _ in range(rng.randint(4, 14)):
        calls.append({"kind": rng.choice(["object", "discovery"]), "awaited": rng.random() < 0.7,
                      "cancel_at": None})
        if calls[-1]["awaited"] and rng.random() < 0.3:
            calls[-1]["cancel_at"] = round(rng.uniform(0.0, 1.2), 3)
    return calls


@pytest.mark.parametrize("peer_kind", PEERS)
@pytest.mark.parametrize("seed", [1, 2])
def test_generated_schedules_end_by_their_deadlines_and_leave_nothing_behind(backend, tmp_path, peer_kind, seed):
    rng = random.Random(f"{peer_kind}-{seed}")
    calls = generated_calls(rng)
    backend.reset()
    if peer_kind == "slow":
        backend.script("/v1/storage", [{"delay": 0.3, "repeat": True}])
        backend.script("/v1/opensearch", [{"delay": 0.3, "repeat": True}])
    peer = StallingPeer({"resetting": "reset", "half-reply": "status-line"}.get(peer_kind, "stall"))
    port = backend.https_port
    names, beside = None, []
    if peer_kind == "unresolvable":
        names = NameServer(timeout=5)
    elif peer_kind == "first-silent":
        names = NameServer({"two.names.test": ["127.0.0.2", "127.0.0.3"]})
        beside = [SilentAddress("127.0.0.2", port), Relay("127.0.0.3", port)]
    elif peer_kind == "slow-names":
        names = NameServer({"slow.names.test": "127.0.0.1"}, delay=(0.2, 0.5), seed=seed)
    try:
        url = {"slow": backend.url, "refusing": f"http://127.0.0.1:{refused_port()}",
               "unresolvable": "https://unresolvable.names.test:443", "first-silent": f"https://two.names.test:{port}",
               "slow-names": f"https://slow.names.test:{port}"}.get(peer_kind, peer.url)
        search_url = backend.url if peer_kind in NAMED else url
        script = (SCHEDULE.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
                  .replace("RETRIES", str(RETRIES)).replace("BACKOFF", str(BACKOFF))
                  .replace("CALLS", repr(json.dumps(calls))))
        env = child_env(tmp_path, storage_url=url, search_url=search_url)
        env["SSL_CERT_FILE"] = backend.cert_file
        out = run_child(script, env, tmp_path, timeout=60, wrap=names.command if names else None)
        open_after = peer.open_connections()
    finally:
        peer.close()
        for part in beside:
            part.close()
        if names:
            names.close()
        backend.reset()
    assert out["peak"] <= out["cores"] + 16, out["peak"]
    # Idle connections to a peer that answers stay pooled (ten at most);
    # two are the client's own, made with its first transfer. Lookups hold
    # one socket to the name server, until the resolver gives up.
    assert out["after"] <= {"slow": 12, **{kind: 12 + 1 for kind in NAMED}}.get(peer_kind, 2), out["after"]
    assert open_after == 0
    for c, (kind, text, seconds) in zip(calls, out["results"]):
        assert seconds <= deadline(c["kind"]) * 1.1, (c, kind, text, seconds)
        if peer_kind in NAMED and c["kind"] == "discovery" and kind != "cancelled":
            # Untouched by the lookup beside it.
            assert seconds < 0.5, (c, kind, text, seconds)
        if kind == "cancelled":
            assert c["cancel_at"] is not None and seconds <= c["cancel_at"] + 0.1, (c, seconds)
            continue
        shown = text if kind == "error" else ("True" if text == "True" else text)
        assert re.search(EXPECTED[(peer_kind, c["kind"])], shown), (c, kind, text)


# ---- replies that never complete --------------------------------------------------------------

HALF_REPLY = """
request = d.stream_process(b'{"q": 1}')
response = d.stream_process(b'{"a": 2}')
override = {"vyr_genai_lib": {"api": {"endpoints": {"api_event_queue": QUEUE}}}} if QUEUE else None
assert d.configure(KEY, URL, timeout_secs=1, max_retries=2, initial_backoff=0.1, backoff_factor=1.0,
                   config_override=override) is True

def call(awaited):
    if QUEUE:
        post = d.apost_event if awaited else d.post_event
        return post("api-1", "/p", request, response, b"rq", b"rs")
    return (d.apost_object if awaited else d.post_object)("o.bin", "eve", data=b"x")

def outcome(run):
    start = time.monotonic()
    try:
        return [repr(run()), time.monotonic() - start]
    except RuntimeError as error:
        return [str(error), time.monotonic() - start]

async def timed_await():
    start = time.monotonic()
    try:
        return [repr(await call(True)), time.monotonic() - start]
    except RuntimeError as error:
        return [str(error), time.monotonic() - start]

print(json.dumps({"blocking": outcome(lambda: call(False)), "awaited": asyncio.run(timed_await())}))
"""

# Per peer and route: the text of each call's failure, and how many
# connections each call made (one per attempt).
HALF_REPLIES = {
    # A status line with no head after it: no reply, a timeout, sent again.
    ("status-line", "queue"): (r"^Error posting event: API error: Service unavailable after 2 attempts\. Check if ", 2),
    ("status-line", "upload"): (r"^Error posting object: Failed to upload to storage: HTTP request error: Operation "
                                r"timed out after \d+ milliseconds with 0 bytes received$", 1),
    # An interim reply, then the connection closes: no reply, not a status.
    ("continue", "queue"): (r"^Error posting event: API error: HTTP request error: (?!.*Server returned)", 1),
    ("continue", "upload"): (r"^Error posting object: Failed to upload to storage: HTTP request error: "
                             r"(?!.*Server returned)", 1),
    # A whole head and a body that stalls: a reply whose body could not be read.
    ("stalled-body", "queue"): (r"^Error posting event: API error: HTTP request error: Operation timed out after "
                                r"\d+ milliseconds with 5 bytes received$", 1),
    ("stalled-body", "upload"): (r"^Error posting object: Failed to upload to storage: HTTP request error: "
                                 r"Operation timed out after \d+ milliseconds with 5 bytes received$", 1),
}


@pytest.mark.parametrize("mode,route", sorted(HALF_REPLIES))
def test_a_reply_that_never_completes_is_no_reply(backend, tmp_path, mode, route):
    """A peer that begins a reply and never completes it, as the queue or
    the storage endpoint: the blocking call and its awaited twin fail with
    one and the same text, the request routine sending again only what got
    no reply."""
    backend.reset()
    expected, attempts = HALF_REPLIES[(mode, route)]
    with StallingPeer(mode) as peer:
        queue = peer.url + "/v1/queue" if route == "queue" else None
        script = (HALF_REPLY.replace("KEY", repr(KEY)).replace("URL", repr(backend.url))
                  .replace("QUEUE", repr(queue)))
        out = run_child(script, child_env(tmp_path, storage_url=None if queue else peer.url), tmp_path)
        accepted = peer.accepted
    for form in ("blocking", "awaited"):
        text, seconds = out[form]
        assert re.search(expected, text), (form, text)
        assert seconds <= attempts * TIMEOUT + (attempts - 1) * 0.1 + 0.2, (form, seconds)
    assert re.sub(r"\d+", "N", out["blocking"][0]) == re.sub(r"\d+", "N", out["awaited"][0]), out
    assert accepted == 2 * attempts, accepted
