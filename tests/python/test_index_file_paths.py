"""merge_index and write_index on paths that name no regular file, and their
file work with the interpreter lock released."""

import os
import struct

import pytest

import dodidod_wrap
from conftest import run_beside_ticker, run_python


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    # The run's own index file goes to ./.dodidod: keep it out of the checkout.
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("index-file-paths"))
        return dodidod_wrap.stream_process(os.urandom(1 << 16))


def test_a_path_holding_a_nul_names_no_file(tmp_path, result):
    index = result.write_index(str(tmp_path))
    assert index
    # The path cut at the NUL names a readable index; the whole path does not.
    with pytest.raises(OSError) as raised:
        dodidod_wrap.stream_process(b"").merge_index(index + "\0.bak")
    assert str(raised.value) == "Failed to open RUVA file: I/O error: file name contained an unexpected NUL byte"

    for output, suffix in ((str(tmp_path / "out") + "\0x", None), (str(tmp_path / "other"), ".rbixb\0x")):
        with pytest.raises(OSError) as raised:
            result.write_index(output, suffix)
        assert str(raised.value) == "Failed to write RUVA file: I/O error: file name contained an unexpected NUL byte"
    assert sorted(p.name for p in tmp_path.iterdir()) == [os.path.basename(index)]


def test_merge_index_refuses_what_is_no_regular_file_at_once(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    # In a fresh interpreter with a timeout: a FIFO without a writer must not
    # block the open.
    done = run_python(
        f"""
import dodidod_wrap
for path in ({str(tmp_path / "fifo")!r}, "/dev/null", {str(tmp_path)!r}):
    try:
        dodidod_wrap.stream_process(b"").merge_index(path)
    except OSError as error:
        print(error)
""",
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "Failed to open RUVA file: I/O error: not a regular file",
        "Failed to open RUVA file: I/O error: not a regular file",
        "Failed to open RUVA file: I/O error: Is a directory (os error 21)",
    ]


def index_file(path, ids, entries=1):
    """One body holding `ids`, laid out as the writer lays it out, named by
    `entries` table entries."""
    metadata = bytes([0x95, 0x00, 0xA0, 0x00, 0x00, 0x80])
    chunks = struct.pack("<Q", len(ids)) + struct.pack(f"<{len(ids)}Q", *ids)
    table1 = 76 + len(metadata) + len(chunks)
    end = table1 + 28 * entries
    header = b"RBIX" + struct.pack("<IIQQQQQQQQ", 1, 1, entries, 0, 0, table1, end, end, 0, 0)
    table = b"".join(struct.pack("<QQQI", n, 76, 76 + len(metadata), len(chunks)) for n in range(entries))
    path.write_bytes(header + metadata + chunks + table)


def test_entries_sharing_one_list_merge_it_once(tmp_path):
    # 40,000 entries over one list of 4,096 ids: a 1.1 MB file that would be
    # 1.3 GB of ids read once per entry.
    index_file(tmp_path / "shared.rbixb", list(range(4096)), entries=40_000)
    merged = dodidod_wrap.stream_process(b"")
    assert merged.merge_index(str(tmp_path / "shared.rbixb")) == 4096
    assert sorted(merged.fingerprints) == list(range(4096))


def test_index_file_work_leaves_the_interpreter_to_other_threads(tmp_path):
    ids = list(range(1, 2_000_001))
    index_file(tmp_path / "big.rbixb", ids)
    merged = dodidod_wrap.stream_process(b"")
    _, _, took, stall = run_beside_ticker(lambda: merged.merge_index(str(tmp_path / "big.rbixb")))
    assert stall < max(took / 2, 0.05), (took, stall)
    assert merged.merge_index(str(tmp_path / "big.rbixb")) == 0

    # Writing is quicker: several writes in a row.
    def write_some():
        for n in range(20):
            assert merged.write_index(str(tmp_path / "out"), f".{n}")

    _, _, took, stall = run_beside_ticker(write_some)
    assert stall < max(took / 2, 0.05), (took, stall)
