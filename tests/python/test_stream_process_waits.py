"""stream_process with OBO on waits on the database without holding a
thread: awaited runs park their decisions on the I/O loop, so many of them
wait at once against a stalled database while the process keeps no more
threads than its cores and a few, and local work goes on beside them. A
blocking run still ends at once on Ctrl-C, and an awaited run gives the very
result of a blocking one. Each scenario runs in a fresh interpreter."""

import hashlib
import json
import re
import time

from conftest import INTERRUPTER
from stalling_database import StallingDatabase
from test_database_waits import GAVE_UP, peer_env, run_child
from test_obo_pipeline import KEY, deny_every, run_configured, text_body

# One chunk settles inside the block (its first byte is the smallest of the
# 65) and the one byte left makes no tail: each run asks the database once.
TEXT = b"a" + b"b" * 63 + b"c"
# One value whose chunks make one decision; the body itself is not chunked.
JSON = json.dumps({"note": "a" + "b" * 98 + "c"}).encode()

STALLED = """
def held():
    # The process's descriptors by what they lead to: the database, the back
    # end (whose connections are kept for reuse), anything else.
    peers = {int(BACKEND.rsplit(":", 1)[1]): "backend", PORT: "database"}
    sockets = {}
    for line in open("/proc/self/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        sockets[fields[9]] = peers.get(int(fields[2].split(":")[1], 16), "others")
    held = {"others": 0, "backend": 0, "database": 0}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        held[sockets.get(target[8:-1], "others")] += 1
    return held
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
bodies = {"text/plain": TEXT, "application/json": JSON}
before = {"threads": threads(), "descriptors": held()}
async def one(i, mime):
    start = time.monotonic()
    try:
        r = await dodidod_wrap.stream_process(bodies[mime], mime_type=mime, api_user="u", api_id=f"api-{i}")
    except Exception as error:
        return [time.monotonic() - start, "error", type(error).__name__ + ": " + str(error)]
    return [time.monotonic() - start, mime, bytes(r.sha256).hex(), bytes(r.redacted_content).hex()]
async def local():
    return bytes(await dodidod_wrap.process_sha256(b"8 bytes!")).hex()
async def main():
    tasks = [asyncio.ensure_future(one(i, ("text/plain", "application/json")[i % 2])) for i in range(CALLS)]
    await asyncio.sleep(0.3)
    # Every run is waiting on the database now: local work is not queued
    # behind them.
    waiting_before = sum(not t.done() for t in tasks)
    digest = await local()
    waiting_after = sum(not t.done() for t in tasks)
    peak = threads()
    while not all(t.done() for t in tasks):
        peak = max(peak, threads())
        await asyncio.sleep(0.02)
    return [t.result() for t in tasks], peak, [waiting_before, waiting_after, digest]
ended, peak, local_work = asyncio.run(main())
time.sleep(0.3)
print(json.dumps({"ended": ended, "peak": peak, "cores": CORES, "before": before, "local": local_work,
                  "after": {"threads": threads(), "descriptors": held()}, "errors": errors}))
"""


def test_many_awaited_runs_on_a_stalled_database_hold_no_thread_and_end_by_their_deadline(
        backend, database, tmp_path):
    """Eighty awaited runs, text and JSON, each with one OBO
    decision, while the database answers no statement: all wait at once, the
    process never holds a thread per run, an 8-byte hash awaited meanwhile
    completes while they all still wait, and each run ends by its decision's
    deadline with its full result (the database error logged). Nothing is left open once they end."""
    backend.reset()
    calls, wait_ms = 80, 2000
    with StallingDatabase() as peer:
        script = (STALLED.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("CALLS", str(calls))
                  .replace("TEXT", repr(TEXT)).replace("JSON", repr(JSON)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, wait_ms), tmp_path)
        deadline = time.monotonic() + 5
        while peer.open_connections() and time.monotonic() < deadline:
            time.sleep(0.05)
        left_open = peer.open_connections()
    assert out["peak"] <= out["cores"] + 16, out["peak"]
    waiting_before, waiting_after, digest = out["local"]
    assert waiting_before == calls and waiting_after == calls, out["local"]
    assert digest == hashlib.sha256(b"8 bytes!").hexdigest()
    assert len(out["ended"]) == calls
    # A run's deadline is its decision's: a turn for a connection, then its
    # statement (a connection the pool opens as the first ones time out may
    # be handed to a run still waiting for one), each cut to the wait.
    took = [e[0] for e in out["ended"]]
    assert max(took) <= 2 * wait_ms / 1000 * 1.1, max(took)
    bodies = {"text/plain": TEXT, "application/json": JSON}
    for seconds, mime, sha, content in out["ended"]:
        assert mime in bodies, (mime, sha)
        assert sha == hashlib.sha256(bodies[mime]).hexdigest()
        # The graph allows what the database could not decide on.
        assert bytes.fromhex(content) == bodies[mime]
    assert len(out["errors"]) == calls, out["errors"][:5]
    gave_up = re.compile(GAVE_UP.pattern.replace("after 2s", f"after {wait_ms // 1000}s"))
    assert all(gave_up.fullmatch(e) for e in out["errors"]), set(out["errors"])
    # Of the database connections, at most the pool's one kept open is left;
    # of the back end's, those kept for reuse (at most 10 idle); besides, only
    # the I/O loops the burst of graph queries started (an epoll descriptor
    # and a wake-up each, one loop per four cores).
    before, after = out["before"]["descriptors"], out["after"]["descriptors"]
    loops = max(1, min(8, out["cores"] // 4))
    assert after["others"] <= before["others"] + 2 * (loops - 1), out
    assert after["database"] <= 1 and after["backend"] <= 10, out
    assert left_open == 0


BLOCKING = INTERRUPTER + """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
out = interrupted(lambda: dodidod_wrap.stream_process(TEXT, mime_type="text/plain", api_user="u", api_id="a"),
                  after=0.5)
print(json.dumps({"out": out}))
"""


def test_a_blocking_run_waiting_on_a_stalled_statement_ends_at_once_on_ctrl_c(backend, database, tmp_path):
    backend.reset()
    with StallingDatabase(stall_cancels=True) as peer:
        script = (BLOCKING.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("TEXT", repr(TEXT)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, 5000), tmp_path)["out"]
    assert out[0] == "KeyboardInterrupt", out
    assert out[1] < 0.3, out


CANCELLED = """
assert dodidod_wrap.configure(KEY, BACKEND, max_retries=0)
peer_mode(PORT, "stall-statements")
before = descriptors()
async def main():
    runs = [dodidod_wrap.stream_process(TEXT, mime_type="text/plain", api_user="u", api_id=f"api-{i}")
            for i in range(20)]
    outcomes = []
    start = time.monotonic()
    for run in runs:
        try:
            await asyncio.wait_for(run, max(0.01, 0.5 - (time.monotonic() - start)))
            outcomes.append("answered")
        except asyncio.TimeoutError:
            outcomes.append("cancelled")
    return outcomes, time.monotonic() - start
outcomes, seconds = asyncio.run(main())
time.sleep(0.5)
print(json.dumps({"outcomes": outcomes, "seconds": seconds, "before": before, "after": descriptors()}))
"""


def test_cancelled_awaited_runs_stop_their_waits_and_leave_nothing_open(backend, database, tmp_path):
    """Twenty awaited runs waiting on statements that never end, cancelled
    after half a second: each stops at once, and their connections go."""
    backend.reset()
    with StallingDatabase() as peer:
        script = (CANCELLED.replace("KEY", repr(KEY)).replace("BACKEND", repr(backend.url))
                  .replace("PORT", str(peer.port)).replace("TEXT", repr(TEXT)))
        out = run_child(script, peer_env(database, tmp_path, peer.port, 10000), tmp_path)
    assert out["outcomes"] == ["cancelled"] * 20, out
    assert out["seconds"] < 2, out
    assert out["after"] <= out["before"], out


SAME = """
import hashlib
inputs = json.loads(INPUTS)
def shaped(body, shape):
    return body if shape == 0 else iter([body[i:i + shape] for i in range(0, len(body), shape)])
def summary(r):
    # The redacted nmers come in the order of a map's walk, which no run keeps.
    obo = dict(r.obo, **{"obo.redact.nmers": sorted(r.obo.get("obo.redact.nmers", []))})
    return [bytes(r.sha256).hex(), bytes(r.redacted_content).hex(), sorted([n, bytes(c).hex()] for n, c in
            r.fingerprints.items()), obo, [bytes(b).hex() for b in r.input_blocks]]
def args(case):
    body, mime, direction, shape = case
    return dict(input=shaped(bytes.fromhex(body), shape), mime_type=mime, direction=direction, api_user="alice",
                api_id="api-1", obo_user="alice", obo_api="api-1")
blocking = [summary(dodidod_wrap.stream_process(**args(c))) for c in inputs]
async def one(case):
    return summary(await dodidod_wrap.stream_process(**args(case)))
async def awaited():
    # One at a time, then all at once.
    serial = [await one(c) for c in inputs]
    return serial, await asyncio.gather(*[one(c) for c in inputs])
serial, together = asyncio.run(awaited())
print(json.dumps({"blocking": blocking, "serial": serial, "together": together}))
"""


def test_an_awaited_run_gives_the_result_of_a_blocking_one(backend, database, tmp_path, in_tmp_cwd):
    """Text and JSON bodies, whole and in blocks that cut characters, both
    directions, with half their chunks denied: values met twice under one
    name, and values the scanner reads otherwise than the extraction, are
    judged too. Awaited runs, alone or together, give byte for byte what a
    blocking run gives."""
    text = text_body(6000, 21) + "caf\u00e9 \u00fcber na\u00efve ".encode() * 40
    repeated = (b'{"note": ' + json.dumps(text_body(900, 22).decode()).encode() + b', "note": '
                + json.dumps(text_body(900, 23).decode() + " caf\u00e9 " * 20, ensure_ascii=False).encode()
                + b', "n": 12.50, "deep": {"x": ' + json.dumps(text_body(700, 24).decode()).encode() + b'}}')
    from test_obo_pipeline import clear_chunks
    chunks = set()
    for body, mime in ((text, "text/plain"), (repeated, "application/json")):
        for shape in (0, 7, 500):
            piece = body if shape == 0 else iter([body[i:i + shape] for i in range(0, len(body), shape)])
            chunks.update(clear_chunks(piece, mime))
    deny_every(backend, sorted(chunks)[::2])
    inputs = [[body.hex(), mime, direction, shape]
              for body, mime in ((text, "text/plain"), (repeated, "application/json"))
              for direction in ("request", "response") for shape in (0, 7, 500)]
    out = run_configured(SAME.replace("INPUTS", repr(json.dumps(inputs))), backend, database, tmp_path,
                         CQF_ENABLE_MORVA="false")
    assert out["serial"] == out["blocking"]
    assert out["together"] == out["blocking"]
    # The scenario is not vacuous: something was redacted in every run.
    assert all(b"!-REDACTED" in bytes.fromhex(r[1]) for r in out["blocking"])
