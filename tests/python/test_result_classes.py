"""VyrResults methods and LazyFingerprints. Nothing in the module hands out a
LazyFingerprints, and VyrResults objects come from the pipeline, so the test
extension builds both from plain values."""

import hashlib
import logging
import os

import dodidod_wrap
import pytest

SHA = hashlib.sha256(b"content").digest()


@pytest.mark.parametrize("cls", [dodidod_wrap.VyrResults, dodidod_wrap.LazyFingerprints])
def test_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == f"No constructor defined for {cls.__name__}"
    assert cls.__doc__ in ("", None)


def test_lazy_item_access_caches_one_object_per_key(testext):
    lazy = testext.lazy_fingerprints({1: b"one", 2: b"two"}, 100)
    assert len(lazy) == 2
    assert lazy[1] == b"one"
    assert lazy[1] is lazy[1]
    assert 2 in lazy and 3 not in lazy
    with pytest.raises(KeyError) as raised:
        lazy[3]
    assert raised.value.args[0] == "Key 3 not found"
    with pytest.raises(TypeError, match="key"):
        lazy["1"]
    with pytest.raises(OverflowError):
        lazy[-1]
    with pytest.raises(OverflowError):
        lazy[2**64]


def test_lazy_listings_follow_one_walking_order(testext):
    source = {i * 7919: bytes([i % 256]) * (i % 5 + 1) for i in range(30)}
    lazy = testext.lazy_fingerprints(source, 1000)
    keys = lazy.keys()
    assert sorted(keys) == sorted(source)
    assert lazy.values() == [source[k] for k in keys]
    assert lazy.items() == [(k, source[k]) for k in keys]
    assert lazy.to_dict() == source and list(lazy.to_dict()) == keys
    assert lazy.get_batch(5, 10) == {k: source[k] for k in keys[5:10]}
    assert list(lazy.get_batch(25, 100)) == keys[25:]
    assert lazy.get_batch(10, 5) == {} and lazy.get_batch(40, 50) == {}
    with pytest.raises(OverflowError):
        lazy.get_batch(-1, 5)
    with pytest.raises(TypeError, match="end_index"):
        lazy.get_batch(0, "5")


def test_lazy_logs_large_conversions(testext, caplog):
    lazy = testext.lazy_fingerprints({i: b"x" for i in range(10_001)}, 10)
    with caplog.at_level(logging.DEBUG, logger="dodidod.py_vyr_results"):
        lazy.values()
        lazy.items()
        lazy.to_dict()
    texts = [r.getMessage() for r in caplog.records if r.name == "dodidod.py_vyr_results"]
    assert ("Converting 10001 fingerprints to Python. Consider using iter_values() or get_batch() for better "
            "performance.") in texts
    assert ("Converting 10001 fingerprints to Python. Consider using iter_items() or get_batch() for better "
            "performance.") in texts
    assert "Converting 10001 fingerprints to Python dict. This may take a moment..." in texts
    assert "Processed 10000/10001 fingerprints..." in texts
    assert texts[-1] == "Fingerprint conversion complete."


def test_merge_fingerprints_keeps_own_chunks_and_adds_input_bytes(testext):
    a = testext.vyr_results(SHA, {1: b"a1", 2: b"a2"}, 10)
    b = testext.vyr_results(SHA, {2: b"b2", 3: b"b3", 4: b"b4"}, 32)
    assert a.merge_fingerprints(b) == 2
    assert a.fingerprints == {1: b"a1", 2: b"a2", 3: b"b3", 4: b"b4"}
    assert a.input_bytes == 42 and b.input_bytes == 32
    assert b.fingerprints == {2: b"b2", 3: b"b3", 4: b"b4"}
    with pytest.raises(RuntimeError) as raised:
        a.merge_fingerprints(a)
    assert str(raised.value) == "Already mutably borrowed"
    with pytest.raises(TypeError, match="'other'"):
        a.merge_fingerprints({1: b"x"})
    assert a.fingerprints == {1: b"a1", 2: b"a2", 3: b"b3", 4: b"b4"}


def test_write_index_then_merge_index_round_trip(testext, tmp_path):
    source = testext.vyr_results(SHA, {11: b"x", 22: b"y", 2**63 + 5: b"z"}, 3)
    path = source.write_index(str(tmp_path / "out"))
    assert os.path.basename(path) == f"{SHA.hex()}-3-3.rbixb" and os.path.isfile(path)
    assert source.write_index(str(tmp_path / "out"), ".rbixk").endswith(".rbixk")

    target = testext.vyr_results(SHA, {11: b"kept"}, 0)
    assert target.merge_index(path) == 2
    assert target.fingerprints == {11: b"kept", 22: b"", 2**63 + 5: b""}
    assert target.merge_index(path) == 0
    assert target.input_bytes == 0


def test_write_index_without_fingerprints_writes_nothing(testext, tmp_path):
    empty = testext.vyr_results(SHA, {}, 0)
    assert empty.write_index(str(tmp_path / "none")) == ""
    assert not (tmp_path / "none").exists() or not list((tmp_path / "none").iterdir())


def test_index_errors_are_io_errors_with_their_texts(testext, tmp_path):
    result = testext.vyr_results(SHA, {1: b"x"}, 1)
    bad_magic = tmp_path / "bad.rbixb"
    bad_magic.write_bytes(b"NOPE" + bytes(100))
    short = tmp_path / "short.rbixb"
    short.write_bytes(b"RBIX" + bytes(10))
    cases = [
        (str(bad_magic), "Failed to open RUVA file: invalid data format: Invalid magic bytes in .ruva file"),
        (str(short), "Failed to open RUVA file: I/O error: "),
        (str(tmp_path / "missing.rbixb"), "Failed to open RUVA file: I/O error: "),
    ]
    for path, text in cases:
        with pytest.raises(IOError) as raised:
            result.merge_index(path)
        assert str(raised.value).startswith(text)
    assert result.fingerprints == {1: b"x"}

    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(IOError) as raised:
        result.write_index(str(blocker / "sub"))
    assert str(raised.value).startswith("Failed to write RUVA file: I/O error: ")
    with pytest.raises(TypeError, match="output_path"):
        result.write_index(5)
    with pytest.raises(TypeError, match="ruva_path"):
        result.merge_index(None)


def test_a_small_result_is_freed_by_its_threads_next_call_and_a_large_one_at_once(testext):
    # A small body's result goes while the thread's next call has the
    # interpreter lock let go, rather than in the hold between two calls.
    small = testext.vyr_results(SHA, {1: b"a"}, 1000, True)
    del small
    assert testext.watched_alive()
    assert testext.echo(1, 0, True) == 1
    assert not testext.watched_alive()
    # A large one goes at once: its memory is not held past it.
    large = testext.vyr_results(SHA, {1: b"a"}, 64 * 1024 * 1024, True)
    del large
    assert not testext.watched_alive()
    # Small results kept on one thread stay few: past a few MiB, at once.
    for _ in range(40):
        testext.vyr_results(SHA, {1: b"a"}, 200 * 1024, True)
    assert not testext.watched_alive()
    testext.echo(1, 0, True)
