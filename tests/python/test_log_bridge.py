"""Native records forwarded to Python logging, with the per-target cached
level. Each case runs in a fresh interpreter: the cache lives as long as the
process."""

from conftest import run_ok, run_python

COLLECT = """
import logging
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage(), record.pathname, record.lineno))
keep = Keep(level=logging.DEBUG)
import dodidod_testext as ext
def messages():
    return [r[2] for r in records]
"""


def test_record_reaches_the_logger_named_after_its_target():
    out = run_ok(
        COLLECT
        + """
logger = logging.getLogger("dodidod.pipeline.core")
logger.addHandler(keep)
logger.setLevel(logging.DEBUG)
ext.emit("dodidod::pipeline::core", "warn", "hello {} world")
ext.emit("dodidod::pipeline::core", "trace", "never: above the maximum native level")
name, level, message, path, line = records[0]
print(len(records), name, level, message, path.endswith("testext.cpp"), line > 0)
""",
        with_testext=True,
    )
    assert out.split("\n")[0] == "1 dodidod.pipeline.core WARNING hello {} world True True"


def test_more_verbose_later_stays_dropped_by_the_cached_level():
    out = run_ok(
        COLLECT
        + """
logger = logging.getLogger("dodidod.pipeline")
logger.addHandler(keep)
logger.setLevel(logging.WARNING)
ext.emit("dodidod::pipeline", "debug", "first, dropped live")
logger.setLevel(logging.DEBUG)
ext.emit("dodidod::pipeline", "debug", "dropped by the cache")
ext.emit("dodidod::pipeline", "info", "dropped by the cache too")
ext.emit("dodidod::pipeline", "warn", "kept")
print(messages())
""",
        with_testext=True,
    )
    assert out.strip() == "['kept']"


def test_less_verbose_later_is_honoured_by_the_live_test():
    out = run_ok(
        COLLECT
        + """
logger = logging.getLogger("dodidod.pipeline")
logger.addHandler(keep)
logger.setLevel(logging.DEBUG)
ext.emit("dodidod::pipeline", "debug", "one")
logger.setLevel(logging.WARNING)
ext.emit("dodidod::pipeline", "debug", "two")
ext.emit("dodidod::pipeline", "error", "three")
print(messages())
""",
        with_testext=True,
    )
    assert out.strip() == "['one', 'three']"


def test_silent_target_is_cached_off():
    out = run_ok(
        COLLECT
        + """
logger = logging.getLogger("dodidod.quiet")
logger.addHandler(keep)
logger.setLevel(logging.CRITICAL)
ext.emit("dodidod::quiet", "error", "a")
logger.setLevel(logging.DEBUG)
ext.emit("dodidod::quiet", "error", "b")
other = logging.getLogger("dodidod.loud")
other.addHandler(keep)
other.setLevel(logging.DEBUG)
ext.emit("dodidod::loud", "debug", "c")
print(messages())
""",
        with_testext=True,
    )
    assert out.strip() == "['c']"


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
logger = logging.getLogger("dodidod.worker")
logger.addHandler(keep)
logger.setLevel(logging.DEBUG)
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
