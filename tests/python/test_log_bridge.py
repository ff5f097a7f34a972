"""Native records forwarded to Python logging, with the per-target cached
level. Each case runs in a fresh interpreter: the cache lives as long as the
process."""

import pytest

from conftest import RECORDER, run_ok, run_python

COLLECT = RECORDER + """
import dodidod_testext as ext
"""


def test_record_reaches_the_logger_named_after_its_target():
    out = run_ok(
        COLLECT
        + """
where = []
class Where(logging.Handler):
    def emit(self, record):
        where.append((record.pathname, record.lineno))
watch("dodidod.pipeline.core").addHandler(Where())
ext.emit("dodidod::pipeline::core", "warn", "hello {} world")
ext.emit("dodidod::pipeline::core", "trace", "never: above the maximum native level")
name, level, message = records[0]
path, line = where[0]
print(len(records), name, level, message, path.endswith("testext.cpp"), line > 0)
""",
        with_testext=True,
    )
    assert out.split("\n")[0] == "1 dodidod.pipeline.core WARNING hello {} world True True"


# (logger level at the first record, level set afterwards, records emitted
# after the change, messages kept): the first record caches the most verbose
# level enabled then; a more verbose logger later still loses records to that
# cache, a less verbose one drops them through its live isEnabledFor.
CACHE_CASES = [
    ("WARNING", "DEBUG", [("debug", "cached out"), ("info", "cached out too"), ("warn", "kept")], ["kept"]),
    ("DEBUG", "WARNING", [("debug", "live drop"), ("error", "kept")], ["first", "kept"]),
    ("CRITICAL", "DEBUG", [("error", "cached off")], []),
]


@pytest.mark.parametrize("first,later,emitted,kept", CACHE_CASES, ids=["more-verbose", "less-verbose", "off"])
def test_cached_level_of_a_target(first, later, emitted, kept):
    out = run_ok(
        COLLECT
        + f"""
logger = watch("dodidod.pipeline", logging.{first})
ext.emit("dodidod::pipeline", "debug", "first")
logger.setLevel(logging.{later})
for level, message in {emitted!r}:
    ext.emit("dodidod::pipeline", level, message)
watch("dodidod.other")
ext.emit("dodidod::other", "debug", "other target")
print(messages())
""",
        with_testext=True,
    )
    assert out.strip() == repr(kept + ["other target"])


def test_failing_handler_is_printed_and_does_not_reach_native_code():
    done = run_python(
        COLLECT
        + """
class Broken(logging.Handler):
    def emit(self, record):
        raise ValueError("handler broke")
    def handleError(self, record):
        raise
logger = logging.getLogger("dodidod.broken")
logger.addHandler(Broken())
logger.setLevel(logging.DEBUG)
ext.emit("dodidod::broken", "info", "x")
print("still running")
""",
        with_testext=True,
    )
    assert done.returncode == 0, done.stderr
    assert "still running" in done.stdout
    assert "ValueError: handler broke" in done.stderr


def test_records_from_worker_threads_reach_python():
    out = run_ok(
        COLLECT
        + """
import time
logger = watch("dodidod.worker", logging.DEBUG)
ext.log_from_thread("dodidod::worker", 0.2)
time.sleep(0.4)
print(len(records) > 0, all(r[2].startswith("worker record ") for r in records))
""",
        with_testext=True,
    )
    assert out.strip() == "True True"


def test_worker_still_logging_at_exit_does_not_break_the_exit():
    # Native threads keep logging (and an awaitable keeps running) while the
    # interpreter finalises; the process must exit normally.
    for _ in range(3):
        done = run_python(
            """
import asyncio, logging, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)
import dodidod_testext as ext
for _ in range(4):
    ext.log_from_thread("dodidod::busy", 30.0)
async def main():
    ext.echo("never awaited", 50)
asyncio.run(main())
print("leaving")
""",
            with_testext=True,
            timeout=60,
        )
        assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
        assert "leaving" in done.stdout
        assert "Fatal Python error" not in done.stderr
