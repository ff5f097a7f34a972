"""The content typer through the module: classify_content_type,
classify_and_decode_content and their result classes."""

import base64
import gzip
import hashlib
import json
import logging
import os

import pytest

import dodidod_wrap as d
from conftest import run_beside_ticker

GUARD_WARNING = ("Tazel internal file should not be passed to content_typer: {} -- returning ignore. "
                 "Only body/keys/text files are processable.")


def test_registration_order_and_docstrings():
    names = d.__all__
    assert names[-4:] == ["ContentTyperResult", "ContentTyperMetadata", "classify_and_decode_content",
                          "classify_content_type"]
    assert d.classify_content_type.__text_signature__ == "(mime_type)"
    assert d.classify_content_type.__doc__ == (
        "Quick MIME classification without decompression.\n\nArgs:\n"
        '    mime_type: MIME type string to classify (e.g., "application/json").\n\nReturns:\n'
        '    Category string: "binary", "lightweight", "heavyweight", or "ignore".')
    assert d.classify_and_decode_content.__text_signature__ == (
        "(data, content_type=None, content_encoding=None, filename=None, is_base64=False)")
    assert d.classify_and_decode_content.__doc__.startswith(
        "Full pipeline: classify and decode content, returning type, category, and decoded data.\n\nArgs:\n")
    assert d.classify_and_decode_content.__doc__.endswith(
        "Raises:\n    RuntimeError: If DoS limits are exceeded or processing fails.")
    assert d.ContentTyperResult.__doc__ == (
        "Python-visible result class for content type classification and decoding.")
    assert d.ContentTyperMetadata.__doc__ == "Python-visible metadata about processing steps."
    for cls in (d.ContentTyperResult, d.ContentTyperMetadata):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("call, parameter", [
    (lambda: d.classify_and_decode_content(bytearray(b"x")), "data"),
    (lambda: d.classify_and_decode_content("text"), "data"),
    (lambda: d.classify_and_decode_content(), "data"),
    (lambda: d.classify_and_decode_content(b"x", content_type=1), "content_type"),
    (lambda: d.classify_and_decode_content(b"x", None, b"gzip"), "content_encoding"),
    (lambda: d.classify_and_decode_content(b"x", filename=3), "filename"),
    (lambda: d.classify_and_decode_content(b"x", is_base64=None), "is_base64"),
    (lambda: d.classify_and_decode_content(b"x", is_base64=1), "is_base64"),
    (lambda: d.classify_content_type(None), "mime_type"),
])
def test_wrong_argument_types_name_the_parameter(call, parameter):
    with pytest.raises(TypeError, match=parameter):
        call()


def test_classify_content_type_answers_a_category_for_any_text():
    for mime in ("application/json", "", "image/png", "???", "application/octet-stream", "x" * 1000):
        assert d.classify_content_type(mime) in ("binary", "lightweight", "heavyweight", "ignore")
    assert d.classify_content_type("application/json") == "lightweight"


def outcome_of(result):
    meta = result.metadata
    return (result.mime_type, result.category, result.charset, result.text, bytes(result.data), meta.original_mime,
            meta.compression_type, meta.unwrap_iterations)


@pytest.mark.parametrize(("keyword", "text"), [
    ("content_type", "application/json; charset=utf-8\udc80"),
    ("content_type", "\ud800"),
    ("content_encoding", "gzip\udfff"),
    ("filename", "data\ud83d.json"),
    ("filename", "\udcff.rbixb"),
])
def test_text_with_a_lone_surrogate_is_read_with_a_replacement_character(keyword, text):
    """UTF-8 cannot hold a lone surrogate; the call goes on as if U+FFFD stood there."""
    replaced = "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)
    payload = gzip.compress(b'{"key": "value"}')
    assert outcome_of(d.classify_and_decode_content(payload, **{keyword: text})) == \
        outcome_of(d.classify_and_decode_content(payload, **{keyword: replaced}))
    mime = text if keyword == "content_type" else "application/json" + text
    assert d.classify_content_type(mime) == d.classify_content_type(mime.replace(text, replaced))


def test_plain_bytes_and_fresh_values_per_read():
    result = d.classify_and_decode_content(b"AB", None, None, None, False)
    assert result.data == [65, 66]
    assert result.data is not result.data
    first, second = result.metadata, result.metadata
    assert first is not second
    for name in ("compression_type", "was_base64", "original_mime", "pre_decode_sha256", "unwrap_iterations",
                 "expansion_ratio"):
        assert getattr(first, name) == getattr(second, name)
    assert first.expansion_ratio == 1.0 and first.unwrap_iterations == 0
    # None for filename is the same as leaving it out.
    again = d.classify_and_decode_content(b"AB", filename=None)
    assert (again.mime_type, again.category, again.text) == (result.mime_type, result.category, result.text)


@pytest.mark.parametrize("name", ["a.pcqfb", "a.pcqfk", "a.rbixb", "a.rbixk", "a.pnmr", "a.pcqf", "a.cqf",
                                  "a.pcqft", "a.ruva", ".cqf"])
def test_internal_files_are_ignored_with_a_warning(name, caplog):
    payload = base64.b64encode(gzip.compress(b'{"a": 1}'))
    with caplog.at_level(logging.WARNING):
        result = d.classify_and_decode_content(payload, filename=name, is_base64=True)
    assert result.category == "ignore"
    assert result.mime_type == "application/octet-stream"
    assert bytes(result.data) == payload
    assert result.charset == ""
    assert result.text is None and result.structured_data is None
    meta = result.metadata
    assert (meta.expansion_ratio, meta.unwrap_iterations, meta.was_base64) == (1.0, 0, False)
    assert meta.compression_type is None and meta.original_mime is None and meta.pre_decode_sha256 is None
    assert GUARD_WARNING.format(name) in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("name", ["a.RUVA", "a.cqf.txt", "cqf"])
def test_names_that_only_resemble_internal_files_are_processed(name):
    result = d.classify_and_decode_content(b'{"key": "value"}', filename=name)
    assert result.category != "ignore" or result.mime_type != "application/octet-stream"
    assert result.charset != ""


def test_base64_of_gzip_json_end_to_end():
    doc = {"message": "x" * 80, "nested": {"description": "y" * 70}}
    layer = gzip.compress(json.dumps(doc).encode())
    result = d.classify_and_decode_content(base64.b64encode(layer))
    meta = result.metadata
    assert meta.was_base64 and meta.unwrap_iterations == 2
    assert meta.compression_type == "gzip"
    assert meta.pre_decode_sha256 == hashlib.sha256(layer).hexdigest()
    assert result.mime_type == "application/json" and result.category == "lightweight"
    # The start-up configuration's minimum length of 64 applies.
    assert result.structured_data == {"message": "x" * 80, "nested.description": "y" * 70}


def test_pipeline_edge_cases():
    empty = d.classify_and_decode_content(b"")
    assert (empty.mime_type, empty.category, empty.charset, empty.text) == ("application/x-empty", "ignore",
                                                                             "utf-8", "")
    latin = d.classify_and_decode_content(b"caf\xe9", content_type=";charset=latin1")
    assert latin.metadata.original_mime == "" and latin.text == "café"
    by_name = d.classify_and_decode_content(b"\x01\x02\x03\x04", filename="data.json")
    assert by_name.mime_type == "application/json"
    nul_text = d.classify_and_decode_content(b"a\x00b", content_type="text/plain")
    assert (nul_text.charset, nul_text.text) == ("binary", "")
    nul_binary = d.classify_and_decode_content(b"a\x00b", content_type="application/octet-stream")
    assert (nul_binary.charset, nul_binary.text) == ("binary", None)
    not_gzip = d.classify_and_decode_content(b"plain text body", content_encoding="gzip")
    assert not_gzip.metadata.pre_decode_sha256 == hashlib.sha256(b"plain text body").hexdigest()
    assert not_gzip.metadata.compression_type is None
    upper = d.classify_and_decode_content(gzip.compress(b"hello"), content_encoding="GZIP")
    assert bytes(upper.data) == b"hello" and upper.metadata.unwrap_iterations == 1


def test_limits_raise_runtime_error():
    bomb = gzip.compress(b"\0" * (4 << 20))
    with pytest.raises(RuntimeError, match="^DoS limit exceeded: "):
        d.classify_and_decode_content(bomb)


def test_other_threads_run_while_a_large_payload_decodes():
    decoded = os.urandom(32 << 20).hex().encode()  # 64 MiB that gzip cannot shrink past the ratio limit
    payload = gzip.compress(decoded, compresslevel=1)
    result, _, took, gap = run_beside_ticker(
        lambda: d.classify_and_decode_content(payload, content_type="application/octet-stream"))
    assert result.metadata.compression_type == "gzip"
    # Holding the interpreter lock throughout would leave one gap as long as the call.
    assert gap < took / 3, (gap, took)
