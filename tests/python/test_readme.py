"""The README's example runs and prints what the README says, and its layout
table names only folders that exist."""

import re

from conftest import ROOT, run_ok, scrubbed_env

README = (ROOT / "README.md").read_text()


def fenced(language):
    return re.findall(rf"```{language}\n(.*?)```", README, re.S)


def test_the_example_prints_fingerprints_and_json_paths_as_shown(tmp_path):
    example, printed = fenced("python")[0], fenced("text")[0]
    out = run_ok(example, cwd=tmp_path, env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    assert out == printed
    count, paths = re.fullmatch(r"(\d+) fingerprints from (\[.*\])", out.splitlines()[1]).groups()
    assert int(count) > 0 and paths != "[]"
    assert (tmp_path / out.splitlines()[2]).is_file()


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
