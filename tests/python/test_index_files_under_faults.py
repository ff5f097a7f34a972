"""Index files and their staged copies when the disk fills up and when threads
write one name at once: a call that succeeds leaves whole files, a staging
that fails leaves none, and a reader only ever finds a whole file or nothing."""

import fcntl
import os
import subprocess
import sys
import uuid

import pytest

import conftest
from conftest import RECORDER, run_ok, scrubbed_env

# Prelude of the scripts: `index_ids(data)` gives the chunk ids of a whole
# one-document index file and raises AssertionError for a short or torn one.
INDEX_READER = """
import struct
def index_ids(data):
    assert len(data) >= 76, f"{len(data)} bytes"
    magic, _, _, docs, _, _, table1, table2, table3, _, _ = struct.unpack_from("<4sIIQQQQQQQQ", data)
    assert magic == b"RBIX" and docs == 1, (magic, docs)
    assert table2 == table3 == table1 + 28 == len(data), (table1, table2, table3, len(data))
    _, _, chunks_off, chunks_len = struct.unpack_from("<QQQI", data, table1)
    (count,) = struct.unpack_from("<Q", data, chunks_off)
    assert chunks_len == 8 + 8 * count and chunks_off + chunks_len <= table1, (chunks_off, chunks_len)
    return sorted(struct.unpack_from(f"<{count}Q", data, chunks_off + 8))
"""


@pytest.fixture
def full_disk(tmp_path):
    """A 2 MiB tmpfs that the workspace fills up. Mounting needs root."""
    mount = tmp_path / "small-disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_a_full_disk_leaves_no_short_staged_copy(tmp_path, full_disk):
    # The index files go to a roomy disk, the staged copies to the small one;
    # 100 distinct bodies of 1 MiB give about 3 MiB of copies.
    run = tmp_path / "run"
    run.mkdir()
    out = run_ok(
        RECORDER
        + INDEX_READER
        + """
import logging, os
watch("dodidod.stream_process_core", logging.WARNING)
import dodidod_wrap
staging = os.path.join(os.environ["VYR_LOCAL_DATA_DIR"], "intersector", "staging")
staged = missing = 0
for n in range(100):
    result = dodidod_wrap.stream_process(os.urandom(1 << 20))
    with open(result.ruva_filename, "rb") as f:
        data = f.read()
    assert index_ids(data) == sorted(result.fingerprints)
    copy = os.path.join(staging, os.path.basename(result.ruva_filename))
    if os.path.exists(copy):
        with open(copy, "rb") as f:
            assert f.read() == data, copy
        staged += 1
    else:
        missing += 1
warned = sum(m == "Failed to register/push RUVA file: IO error: No space left on device (os error 28)" for m in messages())
print(staged, missing, warned)
# Nothing else is left there: no short file, no temporary one.
print(sorted(os.listdir(staging)) == sorted(
    name for name in os.listdir(staging) if not name.startswith(".") and os.path.getsize(os.path.join(staging, name))))
""",
        cwd=run,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(full_disk)),
        timeout=300,
    )
    staged, missing, warned, clean = out.split()
    assert int(staged) > 0 and int(missing) > 0, out
    assert int(warned) == int(missing), out
    assert clean == "True", out


def test_threads_on_one_body_leave_every_reader_a_whole_file(tmp_path):
    # Eight threads process one body over and over, so every call writes and
    # stages the same two names (their bytes change with the second the file
    # is written in); each thread reads both right after its call, and two
    # more threads read them all along.
    out = run_ok(
        INDEX_READER
        + """
import os, threading
import dodidod_wrap
staging = os.path.join(os.environ["VYR_LOCAL_DATA_DIR"], "intersector", "staging")
body = os.urandom(256 << 10)
first = dodidod_wrap.stream_process(body)
want = sorted(first.fingerprints)
names = (first.ruva_filename, os.path.join(staging, os.path.basename(first.ruva_filename)))
seen = []
stop = threading.Event()

def check(path, must_exist):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        if must_exist:
            seen.append(("missing", path))
        return
    try:
        if index_ids(data) != want:
            seen.append(("other ids", path))
    except AssertionError as torn:
        seen.append(("torn", path, str(torn)))

def call():
    for _ in range(400):
        result = dodidod_wrap.stream_process(body)
        assert result.ruva_filename == first.ruva_filename
        for path in names:
            check(path, True)

def read():
    while not stop.is_set():
        for path in names:
            check(path, False)

readers = [threading.Thread(target=read) for _ in range(2)]
callers = [threading.Thread(target=call) for _ in range(8)]
for t in readers + callers:
    t.start()
for t in callers:
    t.join()
stop.set()
for t in readers:
    t.join()
print(len(seen), seen[:5])
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")),
        timeout=600,
    )
    assert out.startswith("0 "), out


@pytest.mark.parametrize(
    "suffix",
    ["/../../ESCAPE-" + uuid.uuid4().hex, "/sub.rbixb", "x/y", ".rbixb\0x"],
)
def test_a_suffix_naming_another_directory_is_refused(in_tmp_cwd, tmp_path, suffix):
    import dodidod_wrap

    result = dodidod_wrap.stream_process(os.urandom(1 << 16))
    out = tmp_path / "a" / "b"
    out.mkdir(parents=True)
    # A directory named like the index file, which the suffix would lead through.
    name = os.path.basename(result.write_index(str(tmp_path / "probe")))
    (out / name.removesuffix(".rbixb")).mkdir()
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(OSError) as raised:
        result.write_index(str(out), suffix)
    reason = "a path separator" if "/" in suffix else "an unexpected NUL byte"
    assert str(raised.value) == f"Failed to write RUVA file: I/O error: file name contained {reason}"
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


# A writer that replaces an index file stops just before its rename (a seam
# of the test extension) and stays there until it is killed or the test ends.
STOPPED_WRITER = """
import sys
sys.path.insert(0, {ext!r})
import dodidod_testext as ext
ext.write_index_unnamed({unnamed!r})
result = ext.vyr_results(bytes(range(32)), {{1: b"a", 2: b"b"}}, 2)
result.write_index({dir!r})
ext.stop_at_rename()
result.write_index({dir!r})
"""

WRITE_ONCE = """
import sys
sys.path.insert(0, {ext!r})
import dodidod_testext as ext
ext.write_index_unnamed({unnamed!r})
path = ext.vyr_results(bytes(range(1, 33)), {{3: b"c"}}, 1).write_index({dir!r})
with open(path, "rb") as f:
    assert index_ids(f.read()) == [3]
"""


def temporaries(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith(".dodidod-"))


def stopped_writer(directory, unnamed):
    writer = subprocess.Popen([sys.executable, "-c", STOPPED_WRITER.format(
        ext=str(conftest.testext_dir()), unnamed=unnamed, dir=str(directory))], stderr=subprocess.PIPE, env=scrubbed_env())
    assert writer.stderr.readline() == b"at rename\n"
    return writer


def dead_pid():
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed files", "no /proc"])
def test_a_later_write_removes_the_temporaries_of_killed_writers_and_only_those(tmp_path, unnamed):
    index_dir = tmp_path / "index"
    index_dir.mkdir()
    killed = stopped_writer(index_dir, unnamed)
    [left] = temporaries(index_dir)
    assert left.startswith(f".dodidod-{killed.pid}-")
    killed.kill()
    killed.wait()
    alive = stopped_writer(index_dir, unnamed)
    [alive_temp] = [name for name in temporaries(index_dir) if name != left]
    # Named like temporaries, not to be taken: a running process's pid (this
    # test's, which may be a reused pid for all the module can tell), and a
    # dead pid whose file someone holds locked (a writer in another pid
    # namespace); and a dead pid's file that nobody holds, to be taken.
    (index_dir / f".dodidod-{os.getpid()}-0.tmp").write_bytes(b"x")
    gone = dead_pid()
    (index_dir / f".dodidod-{gone}-1.tmp").write_bytes(b"x")
    (index_dir / f".dodidod-{gone}-2.tmp").write_bytes(b"x")
    (index_dir / f".dodidod-{gone}-x.tmp").write_bytes(b"x")
    with open(index_dir / f".dodidod-{gone}-1.tmp", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            run_ok(INDEX_READER + WRITE_ONCE.format(ext=str(conftest.testext_dir()), unnamed=unnamed,
                                                    dir=str(index_dir)))
            assert temporaries(index_dir) == sorted([alive_temp, f".dodidod-{os.getpid()}-0.tmp",
                                                     f".dodidod-{gone}-1.tmp", f".dodidod-{gone}-x.tmp"])
        finally:
            alive.kill()
            alive.wait()
    # The killed writer's target is whole: the file it was to replace.
    [index] = [name for name in os.listdir(index_dir) if name.startswith(bytes(range(32)).hex())]
    with open(index_dir / index, "rb") as f:
        exec(INDEX_READER, namespace := {})
        assert namespace["index_ids"](f.read()) == [1, 2]
