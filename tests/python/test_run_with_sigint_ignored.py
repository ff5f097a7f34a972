"""A test run started with SIGINT ignored (`bash scripts/test.sh &`, nohup, a
CI runner that starts its jobs so) passes that on to every process it starts;
the tests that interrupt a call of their own still see KeyboardInterrupt."""

import subprocess
import sys
from pathlib import Path

from conftest import ROOT

# Ignores SIGINT, then becomes the command it is given: an ignored signal
# stays ignored across exec, as it does for the run's own children.
IGNORING_SIGINT = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.execv(sys.executable, [sys.executable] + sys.argv[1:])
"""


def test_the_interrupting_tests_pass_in_a_run_that_ignores_sigint(tmp_path):
    # The run inherits this one's environment (the connect guard, the test
    # extension's folder, the home) and leaves this file out, so it cannot
    # start itself again.
    done = subprocess.run(
        [sys.executable, "-c", IGNORING_SIGINT, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "--basetemp", str(tmp_path / "run"), f"--ignore={Path(__file__).resolve()}", "-k", "ctrl_c",
         "tests/python"],
        cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-6000:]}\n{done.stderr[-2000:]}"
    assert " passed" in done.stdout.splitlines()[-1]
