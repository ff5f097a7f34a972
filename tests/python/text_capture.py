"""Capture of every text a scenario shows: each log record the module
forwards to Python logging (all levels, DEBUG included), each exception text
and whatever the interpreter writes to stderr, so a test can assert that no
denied content and no credential is in any of them.

Usage, from any test module::

    from text_capture import run_captured

    capture = run_captured('''
        import dodidod_wrap as d
        attempt(lambda: d.configure(api_key=KEY, tazel_host=URL))
        done({"anything": "the test wants back"})
    ''', env=..., cwd=...)
    capture.assert_clean(passwords=["PASS"], denied=[chunk_bytes, ...])
    capture.result            # what the script handed to done()
    capture.messages(prefix)  # record texts that start with prefix

The script runs in a fresh interpreter (module state is process-wide). Its
prelude sets the root logger to DEBUG before anything is imported, so every
native record reaches a handler, and defines:

    attempt(call)   runs call(); an exception's str() and repr() join the
                    capture; returns ["ok", value] or [type name, text]
    done(result)    ends the capture; result must be JSON-serialisable

Exceptions the script lets escape fail the run. Several captures can be
merged with `Capture.merged` to assert over a whole set of scenarios.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field

from conftest import run_python

MARK = "@@text-capture@@"

PRELUDE = f"""
import json as _json, logging as _logging
_records, _exceptions = [], []
class _Keep(_logging.Handler):
    def emit(self, record):
        _records.append([record.name, record.levelname, record.getMessage()])
_logging.getLogger().setLevel(_logging.DEBUG)
_logging.getLogger().addHandler(_Keep())
def attempt(call):
    try:
        return ["ok", call()]
    except BaseException as error:
        _exceptions.append([type(error).__name__, str(error), repr(error)])
        return [type(error).__name__, str(error)]
def done(result=None):
    print({MARK!r} + _json.dumps({{"result": result, "records": _records, "exceptions": _exceptions}}))
"""

LEVELS = {"DEBUG": 10, "INFO": 20, "WARNING": 30, "ERROR": 40, "CRITICAL": 50}

# Debug lines whose job is to show values of the body, and may therefore
# quote denied content: the pipeline's listing of JSON values and the JSON
# scanner's lines. Nothing at INFO or above, and no exception text, may.
VALUE_LINES = re.compile(
    r"^(  Value \d+: |String value parsed at path |Literal value parsed at path |Adding non-string value: "
    r"|Adding recursive value: |Buffer contents: |Object key parsed: |Decoded unicode escape )"
)


@dataclass
class Capture:
    result: object = None
    records: list = field(default_factory=list)     # [logger name, level name, message]
    exceptions: list = field(default_factory=list)  # [type name, str, repr]
    stderr: str = ""

    @staticmethod
    def merged(captures) -> "Capture":
        out = Capture(result=[c.result for c in captures])
        for c in captures:
            out.records += c.records
            out.exceptions += c.exceptions
            out.stderr += c.stderr
        return out

    def messages(self, prefix: str = "", level: str | None = None) -> list[str]:
        return [m for _, lvl, m in self.records if m.startswith(prefix) and (level is None or lvl == level)]

    def texts(self):
        """Every captured text as (where, level number, text)."""
        for name, level, message in self.records:
            yield f"record {name} {level}", LEVELS.get(level, 10), message
        for kind, text, shown in self.exceptions:
            yield f"exception {kind}", 100, text
            yield f"exception {kind} repr", 100, shown
        if self.stderr:
            yield "stderr", 100, self.stderr

    def assert_clean(self, *, passwords=(), denied=(), run: int = 16):
        """No password anywhere. No `run`-byte piece of a denied string in an
        exception text, in stderr or in a record, except the debug lines whose
        job is to show body values (VALUE_LINES)."""
        problems = []
        pieces, short = set(), []
        for item in denied:
            data = item.encode() if isinstance(item, str) else bytes(item)
            text = data.decode("utf-8", "replace")
            if len(text) <= run:
                short.append(text)
            else:
                pieces.update(text[i:i + run] for i in range(len(text) - run + 1))
        for where, level, text in self.texts():
            for secret in passwords:
                if secret in text:
                    problems.append(f"{where}: password {secret!r}: {text[:300]!r}")
            if level <= LEVELS["DEBUG"] and VALUE_LINES.match(text):
                continue
            windows = (text[i:i + run] for i in range(len(text) - run + 1))
            if any(w in pieces for w in windows) or any(s in text for s in short):
                problems.append(f"{where}: denied content: {text[:300]!r}")
        assert not problems, "\n".join(problems[:20]) + (f"\n... {len(problems)} in all" if len(problems) > 20 else "")


def run_captured(script: str, *, env=None, cwd=None, timeout=300) -> Capture:
    """Runs `script` behind the capture prelude in a fresh interpreter."""
    import textwrap

    done = run_python(PRELUDE + textwrap.dedent(script), env=env, cwd=cwd, timeout=timeout)
    lines = [line for line in done.stdout.splitlines() if line.startswith(MARK)]
    assert done.returncode == 0 and lines, (
        f"exit {done.returncode}\nstdout:\n{done.stdout[-4000:]}\nstderr:\n{done.stderr[-4000:]}")
    data = json.loads(lines[-1][len(MARK):])
    return Capture(result=data["result"], records=data["records"], exceptions=data["exceptions"],
                   stderr=done.stderr)
