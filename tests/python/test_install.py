"""`pip install` of the project into fresh virtual environments, and import of
the installed module under each CPython 3.11+ on the machine."""

import glob
import os
import pwd
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, run_ok, scrubbed_env


def interpreters():
    found = {}
    candidates = [shutil.which("python3"), "/usr/bin/python3", sys.executable]
    # The account's own home: the test run points HOME elsewhere.
    home = pwd.getpwuid(os.getuid()).pw_dir
    candidates += sorted(glob.glob(os.path.join(home, ".pyenv/versions/3.*/bin/python3")))
    for candidate in candidates:
        if not candidate or not os.path.exists(candidate):
            continue
        probe = subprocess.run(
            [candidate, "-c", "import sys, venv; print(sys.implementation.name, *sys.version_info[:2], sys.base_prefix)"],
            capture_output=True, text=True, env=scrubbed_env(),
        )
        if probe.returncode != 0:
            continue
        name, major, minor, base = probe.stdout.split()
        if name == "cpython" and (int(major), int(minor)) >= (3, 11):
            found.setdefault(base, (candidate, f"{major}.{minor}"))
    return list(found.values())


INTERPRETERS = interpreters()


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel that `pip install .` builds, made once with the project's venv."""
    out = tmp_path_factory.mktemp("wheelhouse")
    # pip asks the tools on PATH for their versions, and some keep settings
    # in a home: the build gets one of its own.
    home = tmp_path_factory.mktemp("build-home")
    done = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(out), str(ROOT)],
        capture_output=True, text=True, timeout=900, env=dict(os.environ, HOME=str(home)),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    wheels = list(out.glob("dodidod_wrap-*.whl"))
    assert len(wheels) == 1
    assert "-cp311-abi3-" in wheels[0].name
    return wheels[0]


def test_machine_has_the_two_required_interpreters():
    versions = {version for _, version in INTERPRETERS}
    assert "3.11" in versions
    assert any(path == "/usr/bin/python3" for path, _ in INTERPRETERS) or not os.path.exists("/usr/bin/python3")


@pytest.mark.parametrize("python,version", INTERPRETERS, ids=[f"{v}:{p}" for p, v in INTERPRETERS])
def test_fresh_venv_install_imports(tmp_path, wheel, python, version):
    venv = tmp_path / "venv"
    # pip again, in a home of the test's own.
    env = scrubbed_env(HOME=str(tmp_path))
    subprocess.run([python, "-m", "venv", str(venv)], check=True, env=env, timeout=300)
    venv_python = venv / "bin" / "python"
    subprocess.run(
        [str(venv_python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        check=True, env=env, timeout=300, capture_output=True,
    )
    out = run_ok(
        """
import sys, os, dodidod_wrap
print(sys.version_info[:2] >= (3, 11))
print(os.path.basename(dodidod_wrap.__file__))
print(os.path.dirname(dodidod_wrap.__file__) in [p for p in sys.path if p.endswith("site-packages")])
print(dodidod_wrap.__all__)
print(dodidod_wrap.build_info()["version"])
""",
        python=str(venv_python),
        cwd=tmp_path,
    )
    lines = out.splitlines()
    assert lines[0] == "True"
    assert lines[1] == "dodidod_wrap.abi3.so"
    assert lines[2] == "True"
    assert lines[3].startswith("['VyrResults'")
    assert lines[4] == "0.2.416"


def test_installed_module_is_not_linked_to_libpython():
    import dodidod_wrap

    path = Path(dodidod_wrap.__file__)
    assert path.name == "dodidod_wrap.abi3.so"
    needed = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
    assert "libpython" not in needed
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True).stdout
    exported = [line.split()[-1] for line in symbols.splitlines() if line.split()[1:2] == ["T"]]
    assert exported == ["PyInit_dodidod_wrap"]


def test_each_python_version_builds_in_a_directory_of_its_own(wheel):
    # The abi3 wheel tag is the same for every CPython: without the version in
    # the directory, a second Python would build in the first one's tree.
    caches = list((ROOT / "build-py").glob(f"{sys.implementation.cache_tag}-*/CMakeCache.txt"))
    assert len(caches) == 1
    version = "python{}.{}".format(*sys.version_info[:2])
    assert re.search(rf"^Python3_INCLUDE_DIR:PATH=.*/{version}$", caches[0].read_text(), re.M)


def test_installed_stubs_are_found_by_mypy(tmp_path, wheel):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, env=scrubbed_env(),
                   timeout=300)
    venv_python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(venv_python), "install", "-q", "--no-index",
                    "--no-deps", str(wheel)], check=True, env=scrubbed_env(HOME=str(tmp_path)), timeout=300,
                   capture_output=True)
    site = Path(run_ok("import sysconfig; print(sysconfig.get_path('platlib'))", python=str(venv_python)).strip())
    installed = site / "dodidod_wrap-stubs" / "__init__.pyi"
    assert installed.read_text() == (ROOT / "dodidod_wrap" / "stubs" / "__init__.pyi").read_text()
    shutil.copy(ROOT / "tests" / "python" / "typed_example.py", tmp_path)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(venv_python),
         "--cache-dir", str(tmp_path / "cache"), "typed_example.py"],
        cwd=tmp_path, capture_output=True, text=True, env=scrubbed_env(), timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_run_script_says_when_the_module_is_not_built(tmp_path):
    # From the checkout's top, where the source folder dodidod_wrap/ could
    # pass for the module.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, env=scrubbed_env(),
                   timeout=300)
    done = subprocess.run(["bash", "scripts/run.sh"], cwd=ROOT, capture_output=True, text=True, timeout=120,
                          env=scrubbed_env(DODIDOD_VENV=str(venv)))
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "run: the module is not built yet; run scripts/build.sh first.\n", "")
