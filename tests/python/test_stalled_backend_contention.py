"""Awaitables against a back end that accepts and never answers: more
stalled posts than the runtime has threads for local work. Each post ends at
its timeout counted from the call, and local work of another awaitable runs at
once instead of queueing behind them. Runs in a fresh interpreter against the
scripted back end."""

import hashlib
import json

from conftest import run_ok
from test_post_events import scenario_env

TIMEOUT_SECS = 2
# Past the runtime's one thread per core plus 512 for blocking work.
POSTS = 700

SCENARIO = """
import asyncio, json, os, time
import dodidod_wrap as d
assert d.configure("key-0123456789abcdef", URL, timeout_secs=TIMEOUT, max_retries=1) is True
d.stream_process(b"warm up!")
before = len(os.listdir("/proc/self/fd"))

async def post():
    start = time.monotonic()
    try:
        await d.apost_object("o.bin", "eve", data=b"x")
        outcome = "returned"
    except RuntimeError as error:
        outcome = str(error)
    return time.monotonic() - start, outcome

async def main():
    posts = [asyncio.ensure_future(post()) for _ in range(POSTS)]
    await asyncio.sleep(WAIT)
    # Beside the posts: the process's threads and the descriptors they hold.
    during = {"threads": len(os.listdir("/proc/self/task")),
              "descriptors": len(os.listdir("/proc/self/fd")) - before}
    start = time.monotonic()
    local = await d.stream_process(b"8 bytes!")
    local_seconds = time.monotonic() - start
    done = await asyncio.gather(*posts)
    return {"local": local_seconds, "local_sha": local.sha256.hex(), "during": during,
            "seconds": sorted(s for s, _ in done), "outcomes": sorted({o for _, o in done})}

out = asyncio.run(main())
# A timed-out call's connection closes on its loop's next turn, once every
# call ending at the same instant has its outcome.
loops = max(1, min(8, len(os.sched_getaffinity(0)) // 4))
settle = time.monotonic() + 1
while len(os.listdir("/proc/self/fd")) - before > 2 * loops and time.monotonic() < settle:
    time.sleep(0.01)
out["after"] = len(os.listdir("/proc/self/fd")) - before
out["cores"] = len(os.sched_getaffinity(0))
print(json.dumps(out))
"""


def test_local_work_and_network_deadlines_hold_beside_hundreds_of_stalled_posts(backend, tmp_path):
    backend.reset()
    backend.script("/v1/storage", [{"delay": 3 * TIMEOUT_SECS, "repeat": True}])
    script = (SCENARIO.replace("URL", repr(backend.url)).replace("TIMEOUT", str(TIMEOUT_SECS))
              .replace("POSTS", str(POSTS)).replace("WAIT", "0.3"))
    env = scenario_env(tmp_path)
    env["CQF_ENABLE_MORVA"] = "false"
    out = json.loads(run_ok(script, env=env, cwd=tmp_path, timeout=120).strip().splitlines()[-1])
    assert out["local_sha"] == hashlib.sha256(b"8 bytes!").hexdigest()
    # Generous bounds: a queued post lasts about twice its timeout, and the
    # local call waits for the first posts to end (about 1.7 s) when it queues.
    assert out["local"] < 0.5, out["local"]
    assert len(out["seconds"]) == POSTS
    assert out["seconds"][-1] < 1.5 * TIMEOUT_SECS, out["seconds"][-20:]
    assert out["seconds"][0] > 0.9 * TIMEOUT_SECS
    # Every upload was sent and timed out; none failed for want of a thread.
    assert all(o.startswith("Error posting object: Failed to upload to storage: HTTP request error: Operation timed "
                            "out after") for o in out["outcomes"]), out["outcomes"]
