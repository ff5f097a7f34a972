"""A logging handler may call back into the module from any record, also from
one the workspace makes while it holds its lock or initialises itself. Each
case runs in a fresh interpreter with a timeout, so a deadlock fails the test
instead of hanging the run."""

import subprocess

import pytest

from conftest import RECORDER, run_python, scrubbed_env

# Every record the workspace makes while it holds a native lock: the lazy
# initialiser's (under its one-time mutex) and the push's (under the
# workspace lock). The handler answers the first of each kind with a run of
# its own, which must initialise nothing and push under the same lock.
REENTER = RECORDER + """
import os
import dodidod_wrap

LOCKED = ("Workspace accessed before init_workspace()", "Workspace initialized:",
          "Pushed RUVA file to local store:", "Registered and pushed RUVA file:")
answered = []

class CallBack(logging.Handler):
    # The nested run may log from a thread of its own while this one waits in
    # emit; the handler's own lock would then stop it, whatever the module does.
    def createLock(self):
        self.lock = None

    def emit(self, record):
        message = record.getMessage()
        for kind in LOCKED:
            if message.startswith(kind) and kind not in answered:
                answered.append(kind)
                nested = dodidod_wrap.stream_process(os.urandom(1 << 16))
                assert nested.ruva_filename, "the nested run wrote no index"

watch("dodidod.ruva_workspace").addHandler(CallBack())
outer = dodidod_wrap.stream_process(os.urandom(1 << 16))
print(outer.ruva_filename != "", len(answered))
"""


def test_handler_calling_the_module_from_a_locked_workspace_record_returns(tmp_path):
    env = scrubbed_env(HOME=str(tmp_path / "home"), VYR_LOCAL_DATA_DIR=str(tmp_path / "workspace"))
    try:
        done = run_python(REENTER, cwd=tmp_path, env=env, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("a handler calling the module from a workspace record deadlocked")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "4"]
    staged = sorted(p.name for p in (tmp_path / "workspace").rglob("*.rbixb"))
    assert len(staged) == 5, staged
