"""The posting functions' argument handling (errors raised before any work)
and their failure texts while the back-end client is unconfigured."""

import json
import os

import dodidod_wrap
import pytest

from conftest import RECORDER, run_ok

SHA = bytes(range(32))


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    # Runs with the default configuration write index files to ./.dodidod.
    cwd = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("post-args"))
    try:
        return dodidod_wrap.stream_process(b'{"a": "some body text"}')
    finally:
        os.chdir(cwd)


def exchange_args(result, **changes):
    args = dict(api_id="API-1", api_path="/p", request_result=result, response_result=result,
                request_raw_bytes=b"q", response_raw_bytes=b"r")
    args.update(changes)
    return args


def redaction_args(**changes):
    args = dict(api_id="API-1", api_path="/p", direction="request", redacted_sha256=SHA, redacted_bytes=b"x",
                redacted_input_bytes=1)
    args.update(changes)
    return args


EXCHANGE_FUNCTIONS = ["post_event", "apost_event", "post_normalized_event", "apost_normalized_event"]


@pytest.mark.parametrize("function", EXCHANGE_FUNCTIONS)
@pytest.mark.parametrize("changes, error, text", [
    ({"api_id": 1}, TypeError, "argument 'api_id': 'int' object cannot be converted to 'PyString'"),
    ({"request_result": b"x"}, TypeError, "argument 'request_result': 'bytes' object cannot be converted to 'VyrResults'"),
    ({"request_raw_bytes": bytearray(b"x")}, TypeError,
     "argument 'request_raw_bytes': 'bytearray' object cannot be converted to 'PyBytes'"),
    ({"response_raw_bytes": memoryview(b"x")}, TypeError,
     "argument 'response_raw_bytes': 'memoryview' object cannot be converted to 'PyBytes'"),
    ({"request_raw_bytes": "x"}, TypeError, "argument 'request_raw_bytes': 'str' object cannot be converted to 'PyBytes'"),
    ({"api_host": 5}, TypeError, "argument 'api_host': 'int' object cannot be converted to 'PyString'"),
    ({"metadata": []}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'PyDict'"),
    ({"bogus": 1}, TypeError, "got an unexpected keyword argument 'bogus'"),
])
def test_exchange_argument_errors(result, function, changes, error, text):
    with pytest.raises(error) as raised:
        getattr(dodidod_wrap, function)(**exchange_args(result, **changes))
    assert text in str(raised.value)


def test_ws_argument_errors_name_their_parameter(result):
    base = dict(api_id="a", api_path="/p", direction=">", event_time="t", message_result=result,
                message_raw_bytes=b"m")
    for function in ["post_ws_message", "apost_ws_message", "post_normalized_ws_message",
                     "apost_normalized_ws_message"]:
        for name, value, expected in [("direction", None, "'NoneType' object cannot be converted to 'PyString'"),
                                      ("message_result", 1, "'int' object cannot be converted to 'VyrResults'"),
                                      ("message_raw_bytes", bytearray(), "'bytearray' object cannot be converted to 'PyBytes'"),
                                      ("content_type", b"x", "'bytes' object cannot be converted to 'PyString'")]:
            with pytest.raises(TypeError, match=f"argument '{name}': {expected}"):
                getattr(dodidod_wrap, function)(**dict(base, **{name: value}))


@pytest.mark.parametrize("obo, text", [
    (("a",), "argument 'obo': expected tuple of length 2, but got tuple of length 1"),
    (("a", "b", "c"), "argument 'obo': expected tuple of length 2, but got tuple of length 3"),
    (["a", "b"], "argument 'obo': 'list' object cannot be converted to 'PyTuple'"),
    (("a", 2), "argument 'obo': 'int' object cannot be converted to 'PyString'"),
])
def test_redaction_obo_must_be_a_pair_of_texts(obo, text):
    with pytest.raises(TypeError) as raised:
        dodidod_wrap.post_redaction_event(**redaction_args(obo=obo))
    assert str(raised.value) == text


def test_redaction_input_bytes_is_an_unsigned_count():
    with pytest.raises(OverflowError, match="argument 'redacted_input_bytes'"):
        dodidod_wrap.post_redaction_event(**redaction_args(redacted_input_bytes=-1))
    with pytest.raises(TypeError, match="argument 'redacted_input_bytes'"):
        dodidod_wrap.post_redaction_event(**redaction_args(redacted_input_bytes="1"))
    with pytest.raises(TypeError, match="argument 'redacted_sha256'"):
        dodidod_wrap.post_redaction_event(**redaction_args(redacted_sha256=bytearray(SHA)))


class Reader:
    def __init__(self, value):
        self.value = value

    def read(self):
        return self.value


class Exploding:
    def read(self):
        raise ValueError("disk on fire")


@pytest.mark.parametrize("data, error, text", [
    ("text", RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    (bytearray(b"x"), RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    (memoryview(b"x"), RuntimeError, "Unsupported data type, must be bytes or file-like object"),
    (Reader("text"), TypeError, "Can't extract `str` to `Vec`"),
    (Reader(5), TypeError, "'int' object cannot be converted to 'Sequence'"),
    (Reader([1, 256]), OverflowError, "out of range integral type conversion attempted"),
    (Reader([1, "x"]), TypeError, "'str' object cannot be interpreted as an integer"),
    (Exploding(), ValueError, "disk on fire"),
])
def test_object_data_refusals(data, error, text):
    with pytest.raises(error) as raised:
        dodidod_wrap.post_object("out.bin", "alice", data=data)
    assert str(raised.value) == text


def test_object_text_arguments_name_their_parameter():
    for name in ["copy_from", "from_host", "bucket", "bucket_host"]:
        with pytest.raises(TypeError, match=f"argument '{name}': 'int' object cannot be converted to 'PyString'"):
            dodidod_wrap.post_object("o", "a", **{name: 1})
    with pytest.raises(TypeError, match="argument 'owner'"):
        dodidod_wrap.post_object("o", None)


def test_signatures_are_the_parameter_lists():
    assert dodidod_wrap.post_event.__text_signature__ == (
        "(api_id, api_path, request_result, response_result, request_raw_bytes, response_raw_bytes, "
        "api_host=None, from_host=None, request_content_type=None, response_content_type=None, metadata=None)")
    assert dodidod_wrap.apost_object.__text_signature__ == (
        "(output_path, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)")
    assert dodidod_wrap.emit_api_discovery.__text_signature__ == (
        '(api_host, api_path, method, scheme, source_name, timestamp, index_name="vyr_api_map")')


UNCONFIGURED = RECORDER + """
import asyncio, io, json, os, dodidod_wrap as d
watch("dodidod")
r = d.stream_process(b"body")
ex = ("API-1", "/p", r, r, b"q", b"r")
ws = ("API-1", "/p", ">", "t", r, b"m")
rd = ("API-1", "/p", "request", bytes(32), b"x", 1)
calls = {
    "post_event": lambda: d.post_event(*ex, metadata={1: "x"}),
    "apost_event": lambda: d.apost_event(*ex),
    "post_normalized_event": lambda: d.post_normalized_event(*ex),
    "apost_normalized_event": lambda: d.apost_normalized_event(*ex),
    "post_ws_message": lambda: d.post_ws_message(*ws),
    "apost_ws_message": lambda: d.apost_ws_message(*ws),
    "post_normalized_ws_message": lambda: d.post_normalized_ws_message(*ws),
    "apost_normalized_ws_message": lambda: d.apost_normalized_ws_message(*ws),
    "post_redaction_event": lambda: d.post_redaction_event(*rd, obo=("u", "a")),
    "post_object": lambda: d.post_object("o", "a", data=io.BytesIO(b"x")),
    "apost_object": lambda: d.apost_object("o", "a"),
    "emit_api_discovery": lambda: d.emit_api_discovery("h", "/p", "GET", "https", "s", "t"),
}
out = {}
for name, call in calls.items():
    try:
        out[name] = ["returned", repr(call())]
    except BaseException as error:
        out[name] = [type(error).__name__, str(error)]

async def in_loop():
    awaitable = d.apost_event(*ex)
    kind = type(awaitable).__name__
    try:
        await awaitable
    except RuntimeError as error:
        return [kind, str(error)]
out["in_loop"] = asyncio.run(in_loop())
out["records"] = [r for r in records if r[1] != "DEBUG"]
print(json.dumps(out))
"""

LONG = "API functionality not available. Please ensure tazel_apis is properly initialized."


def test_unconfigured_calls_fail_with_their_texts_and_drop_bad_metadata_with_a_warning(tmp_path):
    out = json.loads(run_ok(UNCONFIGURED, cwd=tmp_path))
    assert out.pop("in_loop") == ["Future", f"Error posting event: {LONG}"]
    records = out.pop("records")
    assert ["dodidod.tazel_apis", "WARNING", "Metadata dropped: Dictionary key is not a string: 1"] in records
    discovery = out.pop("emit_api_discovery")
    assert discovery[0] == "RuntimeError" and discovery[1].startswith("Error posting API discovery: ")
    assert out == {
        "post_event": ["RuntimeError", f"Error posting event: {LONG}"],
        "apost_event": ["RuntimeError", f"Error posting event: {LONG}"],
        "post_normalized_event": ["RuntimeError", f"Error posting normalized event: {LONG}"],
        "apost_normalized_event": ["RuntimeError", f"Error posting normalized event: {LONG}"],
        "post_ws_message": ["RuntimeError", f"Error posting WS event: {LONG}"],
        "apost_ws_message": ["RuntimeError", f"Error posting WS event: {LONG}"],
        "post_normalized_ws_message": ["RuntimeError", f"Error posting normalized WS event: {LONG}"],
        "apost_normalized_ws_message": ["RuntimeError", f"Error posting normalized WS event: {LONG}"],
        "post_redaction_event": ["RuntimeError",
                                 "Error posting redaction event: API functionality not available."],
        "post_object": ["RuntimeError", f"Error posting object: {LONG}"],
        "apost_object": ["RuntimeError",
                         "API functionality not available. Please call configure() with valid API credentials "
                         "first."],
    }
