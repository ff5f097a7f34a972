"""The `input` argument: bytes, an iterator of bytes, or a regular file's path.
`process_sha256` shows the direct pull (exceptions unchanged); the test
extension's `stream_blocks` shows the pipeline's pull (failures as text)."""

import hashlib
import io
import os

import dodidod_wrap
import pytest

PATH_HINT = ("If you intended to process text content rather than a filename, convert it to bytes first "
             "using: your_text.encode('utf-8')")
UNSUPPORTED = ("Input must be a bytes object, generator/iterator, or valid file path. For text content, "
               "convert to bytes using: your_text.encode('utf-8')")


def path_error(path):
    return f"Path does not exist or is not a file: '{path}'. {PATH_HINT}"


@pytest.fixture
def data_file(tmp_path):
    def make(size, name="data.bin"):
        path = tmp_path / name
        path.write_bytes(os.urandom(size))
        return path
    return make


@pytest.mark.parametrize(
    "make_input, expected",
    [
        (lambda: b"", [b""]),
        (lambda: b"whole input", [b"whole input"]),
        (lambda: iter([b"ab", b"", b"c"]), [b"ab", b"", b"c"]),
        (lambda: (b for b in [b"x", b"y"]), [b"x", b"y"]),
        (lambda: iter([]), []),
        (lambda: io.BytesIO(b"line one\nline two\n"), [b"line one\n", b"line two\n"]),
    ],
    ids=["empty-bytes", "bytes", "iterator-with-empty-item", "generator", "empty-iterator", "binary-file-object"],
)
def test_blocks_of_bytes_and_iterators(testext, make_input, expected):
    assert testext.stream_blocks(make_input()) == expected
    assert dodidod_wrap.process_sha256(make_input()) == hashlib.sha256(b"".join(expected)).digest()


@pytest.mark.parametrize("size, sizes", [(20_000, [8192, 8192, 3616]), (8192, [8192]), (0, []),
                                         (1_000_000, [8192] * 122 + [576]), (131_072, [8192] * 16)])
def test_file_is_read_in_blocks_of_at_most_8192_bytes(testext, data_file, size, sizes):
    path = data_file(size)
    blocks = testext.stream_blocks(str(path))
    assert [len(b) for b in blocks] == sizes
    assert b"".join(blocks) == path.read_bytes()
    assert dodidod_wrap.process_sha256(str(path)) == hashlib.sha256(path.read_bytes()).digest()


def test_a_file_source_dropped_before_the_end_lets_go_of_the_file(testext, data_file):
    # Large enough to be read ahead of the pulls.
    path = data_file(2_000_000)
    data = path.read_bytes()
    fds = len(os.listdir("/proc/self/fd"))
    for taken in [0, 1, 3, 40]:
        blocks = testext.stream_blocks(str(path), taken)
        assert blocks == [data[i * 8192:(i + 1) * 8192] for i in range(taken)]
        assert len(os.listdir("/proc/self/fd")) == fds


def test_str_subclass_path_and_bytes_subclass_are_accepted(testext, data_file):
    class Text(str):
        pass

    class Data(bytes):
        pass

    path = data_file(10)
    assert testext.stream_blocks(Text(str(path))) == [path.read_bytes()]
    assert testext.stream_blocks(Data(b"abc")) == [b"abc"]


@pytest.mark.parametrize("value", [1, None, [b"a"], (b"a",), bytearray(b"a"), memoryview(b"a"), 1.5])
def test_unsupported_input_types_are_refused(testext, value):
    with pytest.raises(RuntimeError) as raised:
        dodidod_wrap.process_sha256(value)
    assert str(raised.value) == UNSUPPORTED
    with pytest.raises(RuntimeError, match="^Input must be a bytes object"):
        testext.stream_blocks(value)


def test_paths_that_are_not_regular_files_quote_the_text_as_passed(tmp_path, data_file):
    existing = str(data_file(5))
    for path in [str(tmp_path / "missing.bin"), str(tmp_path), existing + "\0", existing + "\0.txt", "", "/dev/null"]:
        with pytest.raises(RuntimeError) as raised:
            dodidod_wrap.process_sha256(path)
        assert str(raised.value) == path_error(path)


def test_text_that_cannot_be_utf8_is_a_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        dodidod_wrap.process_sha256("bad\udcffpath")


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any file")
def test_unopenable_file_raises_the_matching_os_error(data_file):
    path = data_file(10)
    path.chmod(0)
    try:
        with pytest.raises(PermissionError) as raised:
            dodidod_wrap.process_sha256(str(path))
        assert raised.value.errno == 13
    finally:
        path.chmod(0o600)


class Boom(ValueError):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def failing_after(first, error):
    def generate():
        yield first
        raise error
    return generate


def test_iterator_failures_pass_unchanged_to_direct_callers_and_as_text_to_the_pipeline(testext):
    with pytest.raises(Boom, match="^second item$"):
        dodidod_wrap.process_sha256(failing_after(b"a", Boom("second item"))())
    with pytest.raises(RuntimeError) as raised:
        testext.stream_blocks(failing_after(b"a", Boom("second item"))())
    assert str(raised.value) == "Input error: Boom: second item"

    with pytest.raises(TypeError) as raised:
        dodidod_wrap.process_json(iter([b"{}", "text"]))
    assert str(raised.value) == "'str' object cannot be converted to 'PyBytes'"
    with pytest.raises(RuntimeError) as raised:
        testext.stream_blocks(iter([b"{}", "text"]))
    assert str(raised.value) == "Input error: TypeError: 'str' object cannot be converted to 'PyBytes'"

    with pytest.raises(RuntimeError) as raised:
        testext.stream_blocks(failing_after(b"a", Unprintable())())
    assert str(raised.value) == "Input error: Unprintable: <exception str() failed>"


def test_stop_iteration_subclass_ends_the_input_and_next_is_called_directly(testext):
    class Done(StopIteration):
        pass

    class Source:
        calls = 0

        def __iter__(self):
            raise AssertionError("__iter__ must not be called")

        def __next__(self):
            Source.calls += 1
            if Source.calls > 2:
                raise Done
            return b"%d" % Source.calls

    assert testext.stream_blocks(Source()) == [b"1", b"2"]


def test_blocks_never_alias_the_callers_buffers(testext):
    items = [b"abc" * 1000]
    (block,) = testext.stream_blocks(iter(items))
    assert block == items[0] and block is not items[0]
