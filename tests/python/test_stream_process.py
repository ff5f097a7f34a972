"""stream_process, stream_process_text and rehash_document end to end through
the module, with the default configuration (index files go to ./.dodidod)."""

import asyncio
import hashlib
import json
import os
import random

import dodidod_wrap
import pytest

from conftest import CTRL_C, run_ok, scrubbed_env

pytestmark = pytest.mark.usefixtures("in_tmp_cwd")

RNG = random.Random(11)
BINARY = bytes(RNG.getrandbits(8) for _ in range(40_000))
TEXT = ("Quarterly revenue forecast for the northern region, prepared for the board. " * 300).encode()
DOC = {f"field{i}": f"value {i} " + "lorem ipsum dolor sit amet " * (3 + i % 4) for i in range(40)}
DOC["nested"] = {"inner": "the nested string value that is long enough to be fingerprinted " * 2}
JSON = json.dumps(DOC).encode()


def split(body, size):
    return [body[i:i + size] for i in range(0, len(body), size)]


def name_parts(path):
    """(sha hex, rs_1, rs_2, suffix) of an index file name."""
    base = os.path.basename(path)
    stem, suffix = os.path.splitext(base)
    sha, rs1, rs2 = stem.split("-")
    return sha, int(rs1), int(rs2), suffix


def test_result_attributes_and_types():
    r = dodidod_wrap.stream_process(JSON, mime_type="application/json")
    assert type(r) is dodidod_wrap.VyrResults
    assert isinstance(r.sha256, bytes) and r.sha256 == hashlib.sha256(JSON).digest()
    assert r.input_blocks == [JSON] and r.input_bytes == len(JSON)
    assert isinstance(r.json, dict) and r.json
    assert type(r.fingerprints) is dict and r.fingerprints
    assert all(isinstance(k, int) and isinstance(v, bytes) for k, v in r.fingerprints.items())
    assert set(r.json_value_paths) <= set(r.fingerprints)
    assert all(isinstance(p, str) for p in r.json_value_paths.values())
    assert r.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert r.index_filename == "" and r.raw_index_filename is None
    assert isinstance(r.ruva_filename, str) and os.path.isfile(r.ruva_filename)
    assert r.raw_fingerprints is None and r.raw_ruva_filename is None
    assert r.nmer_to_edges == {} and r.edge_to_auth == {}
    assert isinstance(r.redacted_content, bytes)
    assert r.enriched_results is None
    # Each access builds new objects; changing one changes nothing in the result.
    r.fingerprints.clear()
    assert r.fingerprints
    with pytest.raises(AttributeError):
        r.sha256 = b""


@pytest.mark.parametrize(
    "make_input, blocks",
    [
        (lambda tmp: b"", [b""]),
        (lambda tmp: iter([b"ab", b"", b"c"]), [b"ab", b"", b"c"]),
        (lambda tmp: iter([]), []),
    ],
    ids=["empty-bytes", "iterator-with-empty-item", "empty-iterator"],
)
def test_input_shapes(tmp_path, make_input, blocks):
    r = dodidod_wrap.stream_process(make_input(tmp_path))
    assert r.input_blocks == blocks
    assert r.input_bytes == sum(map(len, blocks))
    assert r.sha256 == hashlib.sha256(b"".join(blocks)).digest()


def test_file_path_is_pulled_in_blocks_of_8192(tmp_path):
    path = tmp_path / "body.bin"
    path.write_bytes(BINARY[:20_000])
    r = dodidod_wrap.stream_process(str(path))
    assert [len(b) for b in r.input_blocks] == [8192, 8192, 3616]
    assert r.sha256 == hashlib.sha256(BINARY[:20_000]).digest()


def test_unusable_inputs(tmp_path):
    with pytest.raises(RuntimeError, match="^Path does not exist or is not a file: '.*missing'"):
        dodidod_wrap.stream_process(str(tmp_path / "missing"))
    path = tmp_path / "real"
    path.write_bytes(b"x")
    with pytest.raises(RuntimeError) as raised:
        dodidod_wrap.stream_process(str(path) + "\0")
    assert str(raised.value).startswith(f"Path does not exist or is not a file: '{path}\0'")
    with pytest.raises(RuntimeError, match="^Input must be a bytes object"):
        dodidod_wrap.stream_process([b"a"])
    with pytest.raises(TypeError, match="mime_type"):
        dodidod_wrap.stream_process(b"", mime_type=5)
    with pytest.raises(RuntimeError) as raised:
        dodidod_wrap.stream_process(b"", dual_fingerprint="Merged")
    assert str(raised.value) == "Invalid dual_fingerprint value 'Merged': must be 'off', 'merged', or 'separate'"


def test_binary_fingerprints_are_the_ae_chunks_however_the_body_arrives():
    ae = dodidod_wrap.Fingerprinter().ae(BINARY)
    whole = dodidod_wrap.stream_process(BINARY)
    pieces = dodidod_wrap.stream_process(iter(split(BINARY, 4096)))
    assert whole.fingerprints == ae == pieces.fingerprints
    assert whole.sha256 == pieces.sha256 == hashlib.sha256(BINARY).digest()
    assert len(pieces.input_blocks) == len(split(BINARY, 4096))
    assert whole.json_value_paths == {}


def large_json(size):
    """Records of every kind of value: repeated and unique texts, escapes,
    text past ASCII, literals, digits only, dotted and empty names, nests."""
    rng = random.Random(5)
    words = ["alpha", "beta", "caf\u00e9", "\u201cq\u201d", "line\nbreak", "tab\there", "x_y", "0123"]
    again = [" ".join(rng.choices(words, k=25)) for _ in range(30)]
    records, total = [], 0
    while total < size:
        record = {"id": len(records), "text": " ".join(rng.choices(words, k=rng.randint(5, 60))),
                  "again": rng.choice(again), "a.b": " ".join(rng.choices(words, k=12)), "": "short",
                  "deep": [[{"x": [" ".join(rng.choices(words, k=15)), None, True, -1.5e3]}]],
                  "digits": "7" * rng.randint(60, 70), "doc": json.dumps({"inner": rng.choice(again)})}
        text = json.dumps(record, ensure_ascii=rng.random() < 0.5)
        records.append(text)
        total += len(text.encode()) + 1
    return ("[" + ",".join(records) + "]").encode()


@pytest.mark.parametrize("mime_type", ["application/octet-stream", "text/plain", "application/json"])
def test_large_body_given_whole_matches_the_same_body_as_one_pulled_block(mime_type):
    # Past a megabyte, a body given as bytes is hashed (and, from four cores
    # on, chunked, or its JSON values chunked in slices side by side) from
    # the caller's object while the run makes its block; pulled from an
    # iterator it is not. The result holds nothing of the caller's object:
    # its bytes written over once it is gone change nothing.
    if mime_type == "application/json":
        body = large_json(2_400_001)
    else:
        body = (TEXT * 60 if mime_type == "text/plain" else BINARY * 60)[:2_400_001]
    given = bytes(bytearray(body))
    whole = dodidod_wrap.stream_process(given, mime_type=mime_type)
    del given
    filler = [b"\xa5" * len(body) for _ in range(4)]
    with open(whole.ruva_filename, "rb") as f:
        whole_index = f.read()
    pulled = dodidod_wrap.stream_process(iter([body]), mime_type=mime_type)
    assert whole.sha256 == pulled.sha256 == hashlib.sha256(body).digest()
    assert list(whole.fingerprints.items()) == list(pulled.fingerprints.items())
    assert whole.input_blocks == pulled.input_blocks and len(whole.input_blocks) == 1
    assert list(whole.json.items()) == list(pulled.json.items())
    assert list(whole.json_value_paths.items()) == list(pulled.json_value_paths.items())
    if mime_type == "application/json":
        assert len(whole.json_value_paths) > 5_000
    assert whole.ruva_filename == pulled.ruva_filename
    with open(pulled.ruva_filename, "rb") as f:
        pulled_index = f.read()
    # The files differ at most in their ingestion time.
    assert len(whole_index) == len(pulled_index)
    assert sum(a != b for a, b in zip(whole_index, pulled_index)) <= 4
    del filler


def test_text_in_one_block_and_in_many():
    whole = dodidod_wrap.stream_process(TEXT, mime_type="text/plain")
    pieces = dodidod_wrap.stream_process(iter(split(TEXT, 1000)), mime_type="text/plain")
    assert whole.sha256 == pieces.sha256 == hashlib.sha256(TEXT).digest()
    assert whole.input_bytes == pieces.input_bytes == len(TEXT)
    assert whole.fingerprints and pieces.fingerprints
    # Text blocks are normalised on their own, so only their count is fixed.
    assert len(pieces.input_blocks) == len(split(TEXT, 1000))


@pytest.mark.parametrize(
    "body, mime_type",
    [(BINARY, None), (TEXT + b"tab\\there  \\u0041", "text/plain"), (JSON, "application/json")],
    ids=["binary", "text", "json"],
)
def test_redacted_content_is_the_whole_body_however_it_arrives(tmp_path, body, mime_type):
    path = tmp_path / "body"
    path.write_bytes(body)
    runs = [
        dodidod_wrap.stream_process(body, mime_type=mime_type),
        dodidod_wrap.stream_process(iter([b""] + split(body, 999) + [b""]), mime_type=mime_type),
        dodidod_wrap.stream_process(str(path), mime_type=mime_type),
    ]
    for r in runs:
        # Nothing is redacted: the body as received, or the normalised blocks
        # when normalising changed text.
        assert r.redacted_content == b"".join(r.input_blocks)
        assert r.redacted_content == r.redacted_content
    if mime_type != "text/plain":
        assert all(r.redacted_content == body for r in runs)


def test_json_in_one_block_and_in_many_matches_process_json():
    expected = {k.decode(): v for k, v in dodidod_wrap.process_json(JSON).items()}
    for source in (JSON, iter(split(JSON, 100))):
        r = dodidod_wrap.stream_process(source, mime_type="application/json")
        assert r.json == expected
        assert set(r.json_value_paths.values()) <= set(expected)
        assert "nested.inner" in r.json_value_paths.values()
        assert r.sha256 == hashlib.sha256(JSON).digest()


def ids_in(path):
    """The distinct chunk ids of an index file, read back through merge_index."""
    empty = dodidod_wrap.stream_process(iter([]))
    return empty.merge_index(path)


def test_dual_fingerprint_modes_write_their_files():
    sha = hashlib.sha256(JSON).hexdigest()
    off = dodidod_wrap.stream_process(JSON, mime_type="application/json")
    none = dodidod_wrap.stream_process(JSON, mime_type="application/json", dual_fingerprint="off")
    assert off.fingerprints == none.fingerprints and off.raw_fingerprints is None
    n = len(off.fingerprints)
    assert name_parts(off.ruva_filename) == (sha, n, n, ".rbixb")
    assert ids_in(off.ruva_filename) == n

    merged = dodidod_wrap.stream_process(JSON, mime_type="application/json", dual_fingerprint="merged")
    raw = len(merged.raw_fingerprints)
    assert raw > 0 and merged.raw_ruva_filename is None
    assert name_parts(merged.ruva_filename) == (sha, raw, n + raw, ".rbixb")
    assert ids_in(merged.ruva_filename) == len(set(merged.fingerprints) | set(merged.raw_fingerprints))

    separate = dodidod_wrap.stream_process(JSON, mime_type="application/json", dual_fingerprint="separate")
    assert name_parts(separate.raw_ruva_filename) == (sha, raw, raw, ".rbixb")
    assert name_parts(separate.ruva_filename) == (sha, n, n, ".rbixk")
    assert ids_in(separate.raw_ruva_filename) == raw
    assert ids_in(separate.ruva_filename) == n

    # Without JSON input there is no raw set in any mode.
    text = dodidod_wrap.stream_process(TEXT, mime_type="text/plain", dual_fingerprint="separate")
    assert text.raw_fingerprints is None and text.raw_ruva_filename is None


def test_write_index_then_merge_index_round_trip(tmp_path):
    a = dodidod_wrap.stream_process(TEXT, mime_type="text/plain")
    path = a.write_index(str(tmp_path / "index"))
    assert name_parts(path) == (a.sha256.hex(), len(a.fingerprints), len(a.fingerprints), ".rbixb")
    b = dodidod_wrap.stream_process(BINARY)
    before = b.fingerprints
    assert b.merge_index(path) == len(set(a.fingerprints) - set(before))
    after = b.fingerprints
    assert {k: v for k, v in after.items() if k in before} == before
    assert all(after[k] == b"" for k in set(a.fingerprints) - set(before))
    assert b.merge_index(path) == 0
    assert dodidod_wrap.stream_process(b"").write_index(str(tmp_path / "none")) == ""

    bad = tmp_path / "bad.rbixb"
    bad.write_bytes(b"XXXX" + bytes(80))
    with pytest.raises(IOError) as raised:
        b.merge_index(str(bad))
    assert str(raised.value) == "Failed to open RUVA file: invalid data format: Invalid magic bytes in .ruva file"
    with pytest.raises(IOError, match="^Failed to write RUVA file: I/O error: "):
        a.write_index(str(bad / "sub"))


def test_merge_fingerprints_of_two_runs():
    a = dodidod_wrap.stream_process(TEXT, mime_type="text/plain")
    b = dodidod_wrap.stream_process(BINARY)
    expected = {**b.fingerprints, **a.fingerprints}
    added = len(set(b.fingerprints) - set(a.fingerprints))
    assert a.merge_fingerprints(b) == added
    assert a.fingerprints == expected
    assert a.input_bytes == len(TEXT) + len(BINARY)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.merge_fingerprints(a)


def test_other_parameters_pass_through():
    r = dodidod_wrap.stream_process(b"body", direction="sideways", api_user="", api_id="", obo_user="u",
                                    obo_api="a", dual_fingerprint=None, mime_type=None)
    assert r.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert r.input_bytes == 4


def test_stream_process_text():
    r = dodidod_wrap.stream_process_text(TEXT.decode(), api_user="alice")
    assert r.sha256 == hashlib.sha256(TEXT).digest()
    assert r.input_blocks == [TEXT] or len(r.input_blocks) == 1
    assert r.fingerprints and r.json is None and r.json_value_paths == {}
    assert r.obo == {"obo.user.name": "", "obo.api.id": ""}
    assert r.raw_fingerprints is None and r.redacted_content is None and r.enriched_results is None
    empty = dodidod_wrap.stream_process_text("")
    assert empty.input_blocks == [b""] and empty.input_bytes == 0
    with pytest.raises(TypeError, match="text"):
        dodidod_wrap.stream_process_text(b"bytes")


def one_chunk_document():
    """A text whose whole processed form is exactly one chunk."""
    rng = random.Random(3)
    for _ in range(500):
        doc = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(90)).encode()
        r = dodidod_wrap.stream_process_text(doc.decode())
        if list(r.fingerprints.values()) == [doc]:
            return doc, next(iter(r.fingerprints))
    pytest.fail("no one-chunk document found")


def test_rehash_document_reports_offsets_and_writes_no_index(in_tmp_cwd):
    doc, nmer = one_chunk_document()
    index_dir = in_tmp_cwd / ".dodidod"
    before = set(index_dir.iterdir()) if index_dir.exists() else set()
    assert dodidod_wrap.rehash_document(doc, [nmer, nmer]) == [
        {"start_byte": 0, "end_byte": len(doc), "nmer_hash": nmer, "chunk_bytes": doc}
    ]
    assert dodidod_wrap.rehash_document(doc, [nmer + 1]) == []
    after = set(index_dir.iterdir()) if index_dir.exists() else set()
    assert after == before


def test_rehash_document_argument_rules():
    assert dodidod_wrap.rehash_document(b"", [1]) == []
    assert dodidod_wrap.rehash_document(b"abc", []) == []
    with pytest.raises(TypeError):
        dodidod_wrap.rehash_document(b"abc", "123")
    with pytest.raises(TypeError):
        dodidod_wrap.rehash_document(b"abc", {1, 2})
    with pytest.raises(TypeError):
        dodidod_wrap.rehash_document(bytearray(b"abc"), [1])
    with pytest.raises(OverflowError):
        dodidod_wrap.rehash_document(b"abc", [-1])
    with pytest.raises(TypeError):
        dodidod_wrap.rehash_document(b"abc", ["1"])

    async def inside_loop():
        # Empty input returns the list itself, not an awaitable.
        assert dodidod_wrap.rehash_document(b"", [1]) == []
        assert dodidod_wrap.rehash_document(b"abc", ()) == []

    asyncio.run(inside_loop())


def test_awaitable_entry_points_give_the_blocking_results():
    doc, nmer = one_chunk_document()
    blocking = dodidod_wrap.stream_process(TEXT, mime_type="text/plain")

    async def main():
        futures = [dodidod_wrap.stream_process(TEXT, mime_type="text/plain"),
                   dodidod_wrap.stream_process_text(TEXT.decode()),
                   dodidod_wrap.rehash_document(doc, [nmer])]
        assert all(asyncio.isfuture(f) for f in futures)
        return await asyncio.gather(*futures)

    streamed, text, rehashed = asyncio.run(main())
    assert type(streamed) is dodidod_wrap.VyrResults
    assert streamed.fingerprints == blocking.fingerprints and streamed.sha256 == blocking.sha256
    assert text.sha256 == blocking.sha256
    assert rehashed[0]["nmer_hash"] == nmer


def test_a_source_error_on_the_third_pull_ends_the_run():
    def generate():
        yield b"first"
        yield b"second"
        raise ValueError("third pull failed")

    with pytest.raises(RuntimeError) as raised:
        dodidod_wrap.stream_process(generate())
    assert str(raised.value) == "Input error: ValueError: third pull failed"

    async def awaited():
        with pytest.raises(RuntimeError, match="^Input error: TypeError: 'str' object cannot be converted to 'PyBytes'$"):
            await dodidod_wrap.stream_process(iter([b"a", b"b", "c"]))

    asyncio.run(awaited())


def test_json_over_the_buffer_limit_fails_the_run():
    body = b'{"k": "' + b"x" * (16_777_216) + b'"}'
    # The error's prefix once, then the processor's own text.
    limit = r"^JSON processing error: Buffer size limit exceeded: 0 \+ \d+ > 16777216$"
    with pytest.raises(RuntimeError, match=limit):
        dodidod_wrap.stream_process(body, mime_type="application/json")


def test_an_unwritable_output_directory_fails_the_run(in_tmp_cwd):
    (in_tmp_cwd / ".dodidod").write_bytes(b"a file where the index directory should be")
    with pytest.raises(RuntimeError, match="^RUVA creation error: "):
        dodidod_wrap.stream_process(TEXT, mime_type="text/plain")


def test_written_files_are_staged_in_the_workspace(tmp_path):
    """A fresh process with its own workspace root and home."""
    data, home = tmp_path / "data", tmp_path / "home"
    home.mkdir()
    out = run_ok(
        f"""
import json, os
import dodidod_wrap
r = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
print(json.dumps([r.ruva_filename, os.path.abspath(r.ruva_filename)]))
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(data), HOME=str(home)),
    )
    written, absolute = json.loads(out)
    staging = data / "intersector" / "staging"
    staged = staging / os.path.basename(written)
    assert staged.is_file()
    with open(absolute, "rb") as f:
        assert staged.read_bytes() == f.read()
    manifest = staging / ".build_manifest.json"
    # Staging records nothing as built: the manifest, if any, does not list the file.
    assert not manifest.exists() or os.path.basename(written) not in json.loads(manifest.read_text()).get(
        "built_files", [])
    assert not any(home.iterdir())


def test_text_arguments_that_cannot_be_utf8_raise_unicode_encode_error():
    for call in (lambda: dodidod_wrap.stream_process_text("a\udcff"),
                 lambda: dodidod_wrap.stream_process(b"", mime_type="a\udcff"),
                 lambda: dodidod_wrap.stream_process("a\udcff")):
        with pytest.raises(UnicodeEncodeError):
            call()


class Halt(BaseException):
    """Not an Exception: asks the program to stop, as KeyboardInterrupt does."""


def failing_after(first, error):
    def generate():
        yield first
        raise error
    return generate


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), Halt("stop")], ids=type)
def test_stop_requests_raised_in_the_input_reach_the_caller_unchanged(error):
    with pytest.raises(type(error)) as raised:
        dodidod_wrap.stream_process(failing_after(b"first", error)())
    assert raised.value is error

    async def awaited():
        with pytest.raises(type(error)) as raised:
            await dodidod_wrap.stream_process(failing_after(b"first", error)())
        return raised.value

    assert asyncio.run(awaited()) is error


def test_ctrl_c_during_a_pull_reaches_the_caller_as_keyboard_interrupt(tmp_path):
    # The generator is interrupted by the signal's own handler; the C-level
    # iterator is not, and the pull asks for pending signals itself.
    run_ok(
        CTRL_C + """
import itertools, os, signal, threading, time
import dodidod_wrap

def generate():
    yield b"first"
    signal.raise_signal(signal.SIGINT)
    yield b"never"

try:
    dodidod_wrap.stream_process(generate())
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("no KeyboardInterrupt")

blocks = itertools.repeat(b"ab", 3_000_000)

# Sent once the run pulls: a signal landing while this thread still waits
# in Thread.start() would be raised outside the try.
def interrupt_once_pulling():
    while blocks.__length_hint__() == 3_000_000:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_once_pulling).start()
try:
    dodidod_wrap.stream_process(blocks)
except KeyboardInterrupt:
    assert blocks.__length_hint__() > 0, "the run went on to the end of its input"
else:
    raise AssertionError("no KeyboardInterrupt")
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")),
    )


def test_ctrl_c_while_a_log_record_is_forwarded_reaches_the_caller(tmp_path):
    # The forwarding runs Python code, where the signal's handler runs.
    out = run_ok(
        CTRL_C + """
import logging, signal
import dodidod_wrap

class CtrlC(logging.Handler):
    fired = 0
    def emit(self, record):
        CtrlC.fired += 1
        if CtrlC.fired == 1:
            signal.raise_signal(signal.SIGINT)

logging.getLogger("dodidod").setLevel(logging.DEBUG)
logging.getLogger().addHandler(CtrlC())
try:
    dodidod_wrap.stream_process(b"body")
except KeyboardInterrupt:
    print("interrupted", CtrlC.fired > 0)
else:
    print("finished", CtrlC.fired)
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")),
    )
    assert out == "interrupted True\n"


@pytest.mark.parametrize("call", [
    lambda blocks: dodidod_wrap.stream_process(blocks, mime_type="text/plain"),
    dodidod_wrap.process_sha256,
    dodidod_wrap.Fingerprinter().ae,
], ids=["stream_process", "process_sha256", "Fingerprinter.ae"])
def test_a_cancelled_awaitable_stops_pulling_and_writes_nothing(in_tmp_cwd, call):
    pulls = 0

    def endless():
        nonlocal pulls
        while True:
            pulls += 1
            yield TEXT[: 4096]

    async def main():
        future = call(endless())
        while pulls < 20:
            await asyncio.sleep(0.01)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.1)
        seen = pulls
        await asyncio.sleep(0.3)
        return seen

    seen = asyncio.run(main())
    assert pulls == seen
    assert not (in_tmp_cwd / ".dodidod").exists()
