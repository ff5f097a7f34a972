"""build_info, get_compiled_features, get_max_log_level, get_global_output_directory."""

import importlib.metadata
import os
import re
import stat

import dodidod_wrap

from conftest import RECORDER, run_ok, scrubbed_env

FEATURES = ["ae", "ruva-index", "content-typer", "debug"]


def test_build_info_has_the_eight_keys_in_order():
    info = dodidod_wrap.build_info()
    assert list(info) == ["git_commit", "git_dirty", "build_date", "version", "features", "builder", "profile",
                          "package"]
    assert re.fullmatch(r"[0-9a-f]{40}", info["git_commit"])
    assert isinstance(info["git_dirty"], bool)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", info["build_date"])
    assert info["version"] == "0.2.416"
    assert importlib.metadata.version("dodidod_wrap") == info["version"]
    assert info["features"] == FEATURES
    assert isinstance(info["builder"], str) and info["builder"]
    assert info["profile"] == "release"
    assert info["package"] == "dodidod_wrap"


def test_returned_lists_are_new_each_call():
    features = dodidod_wrap.get_compiled_features()
    assert features == FEATURES
    features.append("mutated")
    dodidod_wrap.build_info()["features"].clear()
    assert dodidod_wrap.get_compiled_features() == FEATURES
    assert dodidod_wrap.build_info()["features"] == FEATURES
    assert dodidod_wrap.get_max_log_level() == "debug"


OUTPUT_DIR = "import dodidod_wrap; print(dodidod_wrap.get_global_output_directory())"


def output_directory(cwd, **env):
    return run_ok(OUTPUT_DIR, cwd=cwd, env=scrubbed_env(**env)).strip()


def test_inside_a_checkout_the_top_directory_holding_git_is_used(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / ".git").mkdir(parents=True)
    deep = checkout / "a" / "b"
    deep.mkdir(parents=True)
    result = output_directory(deep, HOME=str(tmp_path / "home"))
    assert result == str(checkout / ".dodidod")
    assert stat.S_IMODE(os.stat(result).st_mode) == 0o700


def test_a_git_file_also_marks_a_checkout(tmp_path):
    (tmp_path / ".git").write_text("gitdir: elsewhere\n")
    assert output_directory(tmp_path, HOME=str(tmp_path / "home")) == str(tmp_path / ".dodidod")


def test_local_data_dir_wins_over_the_checkout_and_empty_is_ignored(tmp_path):
    (tmp_path / ".git").mkdir()
    data = tmp_path / "data" / "nested"
    assert output_directory(tmp_path, VYR_LOCAL_DATA_DIR=str(data)) == str(data)
    assert data.is_dir()
    assert output_directory(tmp_path, VYR_LOCAL_DATA_DIR="") == str(tmp_path / ".dodidod")


def test_home_then_tmpdir_outside_a_checkout(tmp_path):
    outside = tmp_path / "plain"
    outside.mkdir()
    home = tmp_path / "home"
    assert output_directory(outside, HOME=str(home)) == str(home / ".dodidod")
    assert (home / ".dodidod").is_dir()
    env = scrubbed_env(TMPDIR=str(tmp_path / "tmp"))
    env.pop("HOME", None)
    assert run_ok(OUTPUT_DIR, cwd=outside, env=env).strip() == str(tmp_path / "tmp" / ".dodidod")
    # An empty HOME gives the relative path, created in the working directory.
    assert output_directory(outside, HOME="") == ".dodidod"
    assert (outside / ".dodidod").is_dir()


def test_existing_directory_keeps_its_permissions(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o755)
    os.chmod(shared, 0o755)
    assert output_directory(tmp_path, VYR_LOCAL_DATA_DIR=str(shared)) == str(shared)
    assert stat.S_IMODE(os.stat(shared).st_mode) == 0o755


def test_uncreatable_directory_is_logged_and_still_returned(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a directory should go")
    wanted = blocker / "data"
    out = run_ok(
        RECORDER
        + """
watch("dodidod.config", logging.WARNING)
import dodidod_wrap
print(dodidod_wrap.get_global_output_directory())
for record in records:
    print(record)
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(wanted)),
    )
    lines = out.splitlines()
    assert lines[0] == str(wanted)
    assert len(lines) == 2
    assert lines[1].startswith(f"('dodidod.config', 'WARNING', 'Failed to create {wanted}: ")
