"""The README's examples run and print what the README says, its walkthrough
runs as written against the scripted back end, and its layout table names
only folders that exist."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from conftest import ROOT, run_ok, run_python, scrubbed_env

README = (ROOT / "README.md").read_text()


def fenced(language, text=README):
    return [textwrap.dedent(block) for block in re.findall(rf"```{language}\n(.*?)```", text, re.S)]


def section(heading):
    start = README.index(heading)
    end = README.find("\n#", start + len(heading))
    return README[start:end if end != -1 else len(README)]


def test_the_example_prints_fingerprints_and_json_paths_as_shown(tmp_path):
    example, printed = fenced("python")[0], fenced("text")[0]
    out = run_ok(example, cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    assert out == printed
    count, paths = re.fullmatch(r"(\d+) fingerprints from (\[.*\])", out.splitlines()[1]).groups()
    assert int(count) > 0 and paths != "[]"
    assert (tmp_path / out.splitlines()[2]).is_file()


def test_the_first_screen_holds_both_commands_and_the_first_example():
    first_screen = "".join(README.splitlines(keepends=True)[:50])
    assert "bash scripts/install.sh && bash scripts/build.sh && bash scripts/run.sh" in first_screen
    assert "bash scripts/install.sh && bash scripts/test.sh" in first_screen
    example, printed = fenced("python")[0], fenced("text")[0]
    assert f"```python\n{example}```\n\nprints\n\n```text\n{printed}```" in first_screen


def flat(text):
    return " ".join(text.split())


WORKSPACE_WARNING = ("Workspace accessed before init_workspace() was called. Using env-var-only config resolution "
                     "(config JSON paths unavailable). Ensure streaming_core::configure() is called first.")


def test_the_warnings_of_the_example_and_the_main_job_are_the_ones_the_readme_explains(tmp_path):
    """What a newcomer runs first shows no warning the README does not place."""
    main_job = flat(section("Install, build and run the main job"))
    assert f'"{WORKSPACE_WARNING}" It is expected.' in main_job
    using = flat(section("## Using the module"))
    assert "shows the workspace warning that the main job shows" in using and "runs before `configure`" in using

    example = fenced("python")[0]
    done = run_python(example, cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [WORKSPACE_WARNING]

    venv = Path(sys.executable).parent.parent
    job = subprocess.run(["bash", "scripts/run.sh"], cwd=ROOT, capture_output=True, text=True, timeout=120,
                         env=scrubbed_env(DODIDOD_VENV=str(venv), DODIDOD_SAMPLES_DATA=str(tmp_path / "job")))
    assert (job.returncode, job.stderr) == (0, ""), job.stderr
    lines = job.stdout.splitlines()
    warnings = [line for line in lines if line.lstrip().startswith("[WARNING")]
    assert warnings == [f"   [WARNING dodidod.ruva_workspace] {WORKSPACE_WARNING}"], warnings
    # The job says so before the warning comes.
    note = next(i for i, line in enumerate(lines) if "without configure" in line)
    assert "expected" in lines[note] and "README" in lines[note]
    assert note < lines.index(warnings[0])
    assert sum(line.startswith("== samples/") for line in lines) == 2


def test_the_walkthrough_runs_as_written_against_the_scripted_back_end(backend, tmp_path):
    walkthrough = section("### A walkthrough against the scripted back end")
    (program,), (printed,) = fenced("python", walkthrough), fenced("text", walkthrough)
    backend.reset()
    out = run_ok(program, cwd=tmp_path, env=scrubbed_env(
        VYR_API_KEY="demo-key-0123456789", VYR_TAZEL_HOST=backend.url, VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    assert out == printed
    api_id = out.splitlines()[1]
    calls = [(r["method"], r["target"].split("/ATAP/")[0]) for r in backend.requests()]
    assert calls == [
        ("GET", "/v1/config"), ("POST", "/v1/graph/query"),
        ("PUT", "/v1/storage/gss%E2%8B%8A%E2%8B%89vyr-mvp-master"),
        ("PUT", "/v1/storage/gss%E2%8B%8A%E2%8B%89vyr-mvp-master"), ("POST", "/v1/queue/APIshdwQueue"),
        ("PUT", "/v1/storage/alice/reports/orders.csv"), ("POST", "/v1/queue/S3eventQueue"),
        ("POST", f"/v1/opensearch/vyr_api_map/_doc/{api_id}"),
    ]
    # The text after the program names the same calls.
    told = " ".join(walkthrough[walkthrough.index("and the back end receives"):].split())
    for method, target in calls:
        target = target.replace("gss%E2%8B%8A%E2%8B%89vyr-mvp-master", "...")
        assert f"{method} {target}" in told, (method, target)


def test_the_replies_the_readme_gives_for_each_call_are_accepted(backend, tmp_path):
    replies = [json.loads(block) for block in fenced("json", section("### What a back end answers"))]
    routes = ["/v1/config", "/v1/graph/query", "/v1/storage", "/v1/queue", "/v1/opensearch"]
    assert len(replies) == len(routes)
    backend.reset()
    for route, reply in zip(routes, replies):
        backend.script(route, [{"body": reply, "repeat": True}])
    out = run_ok("""
        import os
        import dodidod_wrap
        print(dodidod_wrap.configure(api_key="demo-key-0123456789", tazel_host=os.environ["VYR_TAZEL_HOST"]))
        body = b" ".join(b"Order %d ships from the Leeds warehouse on Tuesday." % n for n in range(40))
        result = dodidod_wrap.stream_process(body, mime_type="text/plain")
        print(sorted(result.edge_to_auth.items()))
        print(dodidod_wrap.post_event("API-1", "/p", result, result, body, body))
        print(dodidod_wrap.post_object("reports/a.csv", "alice", data=b"a,b"))
        print(dodidod_wrap.emit_api_discovery("h", "/p", "GET", "https", "s", "t"))
    """, cwd=tmp_path, env=scrubbed_env(VYR_TAZEL_HOST=backend.url, VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    # The configuration example turns lookups on, so the graph reply is read.
    assert out.splitlines() == ["True", "[('LNKD-7', {'auth.allow': 'alice'})]", "True", "True",
                                '{"result":"created"}']
    assert [r["target"] for r in backend.requests()][:2] == ["/v1/config", "/v1/graph/query"]


def test_the_layout_names_only_folders_that_exist():
    rows = re.findall(r"^\| (.*?) \| (.*?) \|$", README[README.index("## Layout"):], re.M)[2:]
    assert rows
    for tops, what in rows:
        tops = re.findall(r"`([a-z_]+)/`", tops)
        for top in tops:
            assert (ROOT / top).is_dir(), top
        # Folders named in the description lie in the row's folder or its sources.
        for sub in re.findall(r"`([a-z_]+)/`", what):
            assert any((ROOT / top / sub).is_dir() or (ROOT / top / "src" / sub).is_dir() for top in tops), sub


def test_the_examples_pass_mypy_strict_as_written(tmp_path):
    # The checkout's stubs under the module's name beside the programs: mypy
    # checks each example, copied as written, against them.
    shutil.copy(ROOT / "dodidod_wrap" / "stubs" / "__init__.pyi", tmp_path / "dodidod_wrap.pyi")
    examples = fenced("python")
    assert len(examples) == 2
    names = []
    for i, example in enumerate(examples):
        names.append(f"example_{i}.py")
        (tmp_path / names[-1]).write_text(example)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *names],
                          cwd=tmp_path, capture_output=True, text=True, env=scrubbed_env(), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


REFUSING = """
import asyncio, json, os
import dodidod_wrap
assert dodidod_wrap.configure(api_key="demo-key-0123456789", tazel_host=os.environ["VYR_TAZEL_HOST"], max_retries=1)
r = dodidod_wrap.stream_process(b'{"k": "v"}', mime_type="application/json")
exchange = ("API-1", "/p", r, r, b"q", b"a")
message = ("API-1", "/p", "request", "2025-01-02T03:04:05+00:00", r, b"m")
arguments = {"event": exchange, "ws_message": message, "normalized_event": exchange,
             "normalized_ws_message": message, "redaction_event": ("API-1", "/p", "request", bytes(32), b"x", 1),
             "object": ("reports/a.csv", "alice", b"a,b")}
async def awaited(function, args):
    return await function(*args)
texts = {}
for what, args in arguments.items():
    for name in ("post_" + what, "apost_" + what):
        function = getattr(dodidod_wrap, name, None)
        try:
            if function is not None:
                asyncio.run(awaited(function, args)) if name.startswith("a") else function(*args)
        except RuntimeError as error:
            texts[name] = str(error)
print(json.dumps(texts))
"""


def test_a_refused_queue_post_raises_the_text_the_readme_gives_for_its_function(backend, tmp_path):
    rows = re.findall(r'^  \| `(\w+)` \| "(.*?)\.\.\." \|$', section("### What a back end answers"), re.M)
    given = dict(rows)
    assert len(rows) == len(given) == 6
    backend.reset()
    backend.script("/v1/queue", [{"body": {"status": "error"}, "repeat": True}])
    texts = json.loads(run_ok(REFUSING, cwd=tmp_path, env=scrubbed_env(
        VYR_TAZEL_HOST=backend.url, VYR_LOCAL_DATA_DIR=str(tmp_path / "data"))).splitlines()[-1])
    assert len(texts) == 11, texts
    for name, text in texts.items():
        # An awaitable twin raises its blocking twin's text.
        assert text == given[name.removeprefix("a") if name.startswith("apost") else name] \
            + 'Object {"status": String("error")}', name


CQF_WARNING = ("No CQF file_path configured from config or VYR_LOCAL_DATA_DIR env var. "
               "Will fall back to temp directory.")


def test_the_walkthrough_explains_its_configure_warning_and_where_the_index_file_goes(backend, tmp_path):
    walkthrough = flat(section("### A walkthrough against the scripted back end"))
    assert f'"{CQF_WARNING}"' in walkthrough and "`./.dodidod/`" in walkthrough
    (program,) = fenced("python", section("### A walkthrough against the scripted back end"))
    backend.reset()
    run = tmp_path / "run"
    (run / "home").mkdir(parents=True)
    # As the walkthrough has it: only the key and the host are exported.
    done = run_python(program, cwd=run, env=scrubbed_env(
        HOME=str(run / "home"), VYR_API_KEY="demo-key-0123456789", VYR_TAZEL_HOST=backend.url))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines().count(CQF_WARNING) == 1
    # Not a temporary directory: the working directory's .dodidod, and the
    # workspace under the home directory.
    index_files = list((run / ".dodidod").glob("*.rbixb"))
    assert len(index_files) == 1
    assert list((run / "home" / ".dodidod" / "data").rglob(index_files[0].name))
    assert sorted(p.name for p in run.iterdir()) == [".dodidod", "home"]


def test_the_readme_says_how_both_commands_share_one_build():
    told = flat(section("Install, build and run every test"))
    shared = "`DODIDOD_WERROR=ON bash scripts/build.sh`"
    assert "compiles all of `build/` again" in told and shared in told
    # The test script builds with the setting the README names, and
    # build.sh configures build/ alike with it.
    assert "export DODIDOD_WERROR=ON" in (ROOT / "scripts" / "test.sh").read_text()

    def cmake_args(**env):
        return subprocess.run(["bash", "-c", "source scripts/common.sh; echo ${WERROR_ARGS[@]:-none}"], cwd=ROOT,
                              env=scrubbed_env(**env), capture_output=True, text=True, check=True).stdout.strip()

    assert cmake_args(DODIDOD_WERROR="ON") == "-DDODIDOD_WERROR=ON"
    assert cmake_args() == "none"


FORK_WARNING = ("DeprecationWarning: This process (pid=...) is multi-threaded, use of fork() may lead to deadlocks "
                "in the child.")


def test_the_fork_paragraph_names_the_warning_python_gives_and_why_it_comes(tmp_path):
    told = flat(README[README.index("A process may fork after importing"):README.index("### Where the module writes")])
    assert f'"{FORK_WARNING}"' in told and "3.12" in told
    # Python 3.12 warns when the process has more than one thread at the
    # fork: the module's workers run from the import on.
    out = run_ok("""
        import os
        import dodidod_wrap
        print(open("/proc/self/stat").read().rsplit(")", 1)[1].split()[17])
        if os.fork() == 0:
            r = dodidod_wrap.stream_process(b"x" * 5000)
            os._exit(0 if r.input_bytes == 5000 else 1)
        print(os.wait()[1])
    """, cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    threads, status = out.split()
    assert int(threads) > 1 and status == "0"
    if sys.version_info >= (3, 12):
        done = run_python("import os, dodidod_wrap\nif os.fork() == 0: os._exit(0)\nos.wait()", cwd=tmp_path,
                          env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
        assert re.search(re.escape(FORK_WARNING).replace(re.escape("..."), r"\d+"), done.stderr), done.stderr


def test_the_main_job_writes_what_the_readme_says_and_no_build_manifest(tmp_path):
    told = flat(section("Install, build and run the main job"))
    assert "`.samples-data/.dodidod/`" in told and "`staging/` beside the empty `builds/` and `workspace/`" in told
    assert "No build manifest is written" in told
    where = flat(section("### Where the module writes"))
    assert "`staging/.build_manifest.json`, is written only when a build step marks staged files as built" in where
    venv = Path(sys.executable).parent.parent
    data = tmp_path / "job"
    job = subprocess.run(["bash", "scripts/run.sh"], cwd=ROOT, capture_output=True, text=True, timeout=120,
                         env=scrubbed_env(DODIDOD_VENV=str(venv), DODIDOD_SAMPLES_DATA=str(data)))
    assert job.returncode == 0, job.stdout + job.stderr
    index_files = sorted(p.name for p in (data / ".dodidod").iterdir())
    assert len(index_files) == 2 and all(name.endswith(".rbixb") for name in index_files)
    assert sorted(str(p.relative_to(data)) for p in data.rglob("*")) == sorted(
        [".dodidod", "intersector", "intersector/builds", "intersector/workspace", "intersector/staging"]
        + [f".dodidod/{name}" for name in index_files] + [f"intersector/staging/{name}" for name in index_files])


def test_the_test_command_builds_and_tests_in_the_order_the_readme_gives():
    told = flat(section("Install, build and run every test"))
    assert "builds three times" not in told
    steps = ["builds `build/`", "runs the C++ tests;", "builds `build-asan/`", "under the sanitizers;",
             "builds the fuzz targets", "runs each;", "then runs the Python tests"]
    assert all(step in told for step in steps)
    assert [told.index(step) for step in steps] == sorted(told.index(step) for step in steps)
    script = (ROOT / "scripts" / "test.sh").read_text()
    commands = ['"$ROOT/scripts/build.sh"', 'guarded ctest --test-dir "$BUILD_DIR"',
                'cmake --build "$ASAN_BUILD_DIR"', 'guarded ctest --test-dir "$ASAN_BUILD_DIR"',
                'cmake --build "$FUZZ_BUILD_DIR"', '"$fuzzer" "${args[@]}"', '-m pytest']
    assert [script.index(c) for c in commands] == sorted(script.index(c) for c in commands)


def test_the_build_folder_sizes_the_readme_gives_are_near_what_a_test_run_leaves():
    told = flat(section("Install, build and run every test"))
    total, sizes = re.search(r"leaves about ([\d.]+) GiB of build folders in the checkout \((.*?)\)\.", told).groups()
    given = {folder: float(size)
             for folder, size in re.findall(r"`([\w./-]+)/`(?: and `[\w./-]+/`)? ([\d.]+) GiB", sizes)}
    assert abs(sum(given.values()) - float(total)) <= 0.1 + 0.05 * float(total), (total, given)
    # Measured where a whole test run has left its folders (this run is one).
    if not all((ROOT / folder).is_dir() for folder in ("build", "build-asan", "build-fuzz")):
        return
    for folder in ("build", "build-asan"):
        measured = int(subprocess.run(["du", "-sb", str(ROOT / folder)], capture_output=True, text=True,
                                      check=True).stdout.split()[0]) / 2**30
        assert given[folder] / 1.35 <= measured <= given[folder] * 1.35, (folder, measured, given[folder])


def test_configuring_again_over_the_same_sources_rewrites_no_build_value(tmp_path):
    # What makes "compiles nothing there again" true: the build date is not
    # taken anew by a configure over sources that did not change.
    told = flat(section("## Set-up on a fresh Debian 12 or 13 machine"))
    assert "compiles nothing there again" in told and "Run again over the same sources, it compiles nothing" in told
    build = tmp_path / "build"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DDODIDOD_BUILD_TESTS=OFF",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    subprocess.run(configure, capture_output=True, check=True, timeout=300)
    header = build / "dodidod_wrap" / "generated" / "build_values.hpp"
    before = (header.read_text(), header.stat().st_mtime_ns)
    time.sleep(1.1)  # the date has whole seconds
    subprocess.run(configure, capture_output=True, check=True, timeout=300)
    assert (header.read_text(), header.stat().st_mtime_ns) == before


FAKE_PIP = """#!/bin/sh
# Stands in for the venv's python: pip install prints what pip -v prints of a build.
case "$*" in
  *"pip install"*) echo "Processing $PWD"
                   echo "  [1/2] Building CXX object a.o"
                   echo "  [2/2] Linking CXX shared module m.so"
                   echo "Successfully installed dodidod_wrap"
                   exit "${FAKE_PIP_STATUS:-0}";;
esac
exit 0
"""


def test_build_sh_shows_the_compile_steps_of_the_pip_install_and_keeps_its_output(tmp_path):
    told = flat(section("## Set-up on a fresh Debian 12 or 13 machine"))
    assert "the script shows its compile steps as they go" in told and "`build.pip-install.log`" in told
    venv, bin_dir = tmp_path / "venv", tmp_path / "bin"
    (venv / "bin").mkdir(parents=True)
    bin_dir.mkdir()
    (venv / "bin" / "python").write_text(FAKE_PIP)
    (bin_dir / "cmake").write_text("#!/bin/sh\nexit 0\n")  # build/ itself is not what this is about
    for tool in (venv / "bin" / "python", bin_dir / "cmake"):
        tool.chmod(0o755)
    for status in ("0", "1"):
        build = tmp_path / f"build-{status}"
        done = subprocess.run(["bash", "scripts/build.sh"], cwd=ROOT, capture_output=True, text=True, timeout=60,
                              env=scrubbed_env(PATH=f"{bin_dir}:{os.environ['PATH']}", DODIDOD_VENV=str(venv),
                                               DODIDOD_BUILD_DIR=str(build), FAKE_PIP_STATUS=status))
        lines = done.stdout.splitlines()
        assert "  [1/2] Building CXX object a.o" in lines and "  [2/2] Linking CXX shared module m.so" in lines
        log = Path(f"{build}.pip-install.log").read_text()
        assert "Successfully installed dodidod_wrap" in log
        if status == "0":
            assert done.returncode == 0 and lines[-1] == "build: done", done.stdout + done.stderr
        else:
            assert done.returncode == 1 and lines[-1].startswith("build: pip install failed"), done.stdout


def test_the_udp_lines_of_the_connect_guard_are_the_local_address_probes_the_readme_names(backend, tmp_path):
    told = flat(section("Install, build and run every test"))
    named = re.search(r"also holds `udp` lines to (.*?), port 80", told).group(1)
    probes = re.findall(r"\d+\.\d+\.\d+\.\d+", named)
    assert len(probes) == 4 and "A UDP connect sends no packet" in told and "`api.host.ip`" in told
    guard = ROOT / "build" / "tests" / "support" / "libconnect_guard.so"
    log = tmp_path / "connects.log"
    backend.reset()
    backend.script("/v1/queue", [{"body": {"status": "success"}, "repeat": True}])
    out = run_ok(f"""
        import json, dodidod_wrap
        assert dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r}, max_retries=0)
        result = dodidod_wrap.stream_process(b"x")
        print(dodidod_wrap.post_event("API-1", "/p", result, result, b"q", b"r"))
    """, cwd=tmp_path, env=scrubbed_env(HOME=str(tmp_path), LD_PRELOAD=str(guard), DODIDOD_CONNECT_LOG=str(log)))
    assert out.split() == ["True"]
    udp = [line.split()[1] for line in log.read_text().splitlines() if line.startswith("udp ")]
    assert udp == [f"{address}:80" for address in probes]
    assert not [line for line in log.read_text().splitlines() if line.startswith("tcp ")]
    document = next(json.loads(r["body_text"]) for r in backend.requests() if r["target"].startswith("/v1/queue/"))
    assert document["api.host.ip"] is None
