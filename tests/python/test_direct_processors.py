"""process_sha256, process_json and Fingerprinter.ae, blocking and awaited."""

import asyncio
import hashlib
import json
import os
import random

import dodidod_wrap
import pytest

EMPTY_SHA = hashlib.sha256(b"").digest()


def value(letter, n=70):
    return letter * n


def test_sha256_of_empty_inputs_and_of_split_input(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    for source in [b"", str(empty), iter([]), iter([b""])]:
        assert dodidod_wrap.process_sha256(source) == EMPTY_SHA
    assert dodidod_wrap.process_sha256(iter([b"ab", b"c"])) == dodidod_wrap.process_sha256(b"abc")
    body = os.urandom(100_000)
    assert dodidod_wrap.process_sha256(body) == hashlib.sha256(body).digest()


def test_process_json_gives_bytes_keys_and_python_values():
    doc = {"name": value("n"), "nested": {"inner": value("i")}, "short": "tiny", "n": 5}
    result = dodidod_wrap.process_json(json.dumps(doc).encode())
    assert result == {b"name": value("n"), b"nested.inner": value("i")}
    assert all(isinstance(key, bytes) for key in result)


def test_process_json_first_value_for_a_key_wins_across_blocks():
    first = json.dumps({"k": value("a")}).encode()
    second = json.dumps({"k": value("b"), "other": value("o")}).encode()
    assert dodidod_wrap.process_json(iter([first, second])) == {b"k": value("a"), b"other": value("o")}


def test_process_json_same_result_however_the_document_is_split():
    doc = json.dumps({f"key{i}": value(chr(97 + i % 26)) for i in range(50)}).encode()
    whole = dodidod_wrap.process_json(doc)
    pieces = [doc[i:i + 37] for i in range(0, len(doc), 37)]
    assert dodidod_wrap.process_json(iter(pieces)) == whole
    assert len(whole) == 50


def test_process_json_over_the_buffer_limit_fails_with_the_limit_text():
    limit = 16_777_216
    with pytest.raises(RuntimeError) as raised:
        dodidod_wrap.process_json(b" " * (limit + 1))
    assert str(raised.value) == f"JSON processing error: Buffer size limit exceeded: 0 + {limit + 1} > {limit}"


def test_ae_cuts_do_not_depend_on_block_boundaries():
    rng = random.Random(7)
    body = bytes(rng.getrandbits(8) for _ in range(50_000))
    fingerprinter = dodidod_wrap.Fingerprinter()
    whole = fingerprinter.ae(body)
    pieces = [body[i:i + 1000] for i in range(0, len(body), 1000)]
    assert fingerprinter.ae(iter(pieces)) == whole
    assert len(whole) > 50
    assert all(isinstance(k, int) and 0 <= k < 2**32 for k in whole)
    assert b"".join(whole[k] for k in sorted(whole, key=lambda k: body.find(whole[k]))) in body
    assert fingerprinter.ae(b"") == {}


def test_fingerprinter_construction():
    assert dodidod_wrap.Fingerprinter.__text_signature__ == "()"
    with pytest.raises(TypeError):
        dodidod_wrap.Fingerprinter(1)
    with pytest.raises(TypeError):
        dodidod_wrap.Fingerprinter().ae()
    with pytest.raises(TypeError):
        dodidod_wrap.process_sha256()
    with pytest.raises(TypeError):
        dodidod_wrap.process_json(b"", b"")


def test_awaitables_give_the_blocking_results():
    body = json.dumps({"a": value("x"), "b": value("y")}).encode() * 3
    fingerprinter = dodidod_wrap.Fingerprinter()
    blocking = (dodidod_wrap.process_sha256(body), dodidod_wrap.process_json(body), fingerprinter.ae(body))

    async def main():
        calls = [dodidod_wrap.process_sha256(body), dodidod_wrap.process_json(body), fingerprinter.ae(body)]
        assert all(asyncio.isfuture(call) for call in calls)
        return tuple(await asyncio.gather(*calls))

    assert asyncio.run(main()) == blocking


def test_awaitables_pull_iterators_and_raise_their_errors():
    def generate():
        yield b"ab"
        yield b"c"

    def failing():
        yield b"a"
        raise KeyError("gone")

    async def main():
        digest = await dodidod_wrap.process_sha256(generate())
        with pytest.raises(KeyError):
            await dodidod_wrap.process_json(failing())
        return digest

    assert asyncio.run(main()) == hashlib.sha256(b"abc").digest()
