"""The README's examples run and print what the README says, its walkthrough
runs as written against the scripted back end, and its layout table names
only folders that exist."""

import json
import re
import subprocess
import sys
import textwrap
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
