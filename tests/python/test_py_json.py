"""Python values to JSON and back, through the test extension."""

import array
import collections
import datetime
import decimal
import math
import os
import re

import numpy as np
import pytest


class Indexable:
    def __index__(self):
        return 5


class FloatLike:
    def __float__(self):
        return 2.5


class FakeClient:
    pass


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


CASES = [
    # (value, kind, JSON text)
    (None, "null", "null"),
    (True, "bool", "true"),
    (False, "bool", "false"),
    (np.bool_(True), "bool", "true"),
    (np.bool_(False), "bool", "false"),
    (1, "unsigned", "1"),
    (0, "unsigned", "0"),
    (-1, "signed", "-1"),
    (-(2**63), "signed", "-9223372036854775808"),
    (2**63, "unsigned", "9223372036854775808"),
    (2**64 - 1, "unsigned", "18446744073709551615"),
    (2**64, "float", "1.8446744073709552e+19"),
    (Indexable(), "unsigned", "5"),
    (np.int64(-7), "signed", "-7"),
    (np.uint64(2**64 - 1), "unsigned", "18446744073709551615"),
    (-1.0, "float", "-1.0"),
    (np.float64(0.25), "float", "0.25"),
    (decimal.Decimal("1.5"), "float", "1.5"),
    (FloatLike(), "float", "2.5"),
    ("abc", "string", '"abc"'),
    ("é\u20ac", "string", '"é€"'),
    (b"abc", "string", '"abc"'),
    (b"\xff\x00", "string", '"ff00"'),
    (b"", "string", '""'),
    ({"b": 1, "a": None}, "object", '{"b":1}'),
    ({"b": 2, "a": 1}, "object", '{"a":1,"b":2}'),
    ({"outer": {1: "int key"}}, "object", "{}"),
    ({"x": [1, {2: 3}, "y"]}, "object", '{"x":[1,"y"]}'),
    ({"f": lambda: 0, "m": os, "keep": 1}, "object", '{"keep":1}'),
    ([1, None, float("nan"), 2], "array", "[1,2]"),
    ((1, None, float("nan"), 2), "array", "[1,2]"),
    ({7}, "array", "[7]"),
    (range(3), "array", "[0,1,2]"),
    (bytearray(b"\x01\xff"), "array", "[1,255]"),
    (array.array("i", [3, -4]), "array", "[3,-4]"),
    (collections.deque([1, None]), "array", "[1,null]"),
    (np.array([1, 2]), "array", "[1,2]"),
    (lambda: 0, "null", "null"),
    (os, "null", "null"),
    ("".join, "error", None),  # a builtin method is neither "function" nor "method"
    ([].append, "error", None),
    (FakeClient(), "null", "null"),
]


@pytest.mark.parametrize("value,kind,text", CASES, ids=[repr(c[0])[:40] for c in CASES])
def test_py_to_json_cases(testext, value, kind, text):
    if kind == "error":
        with pytest.raises(ValueError, match="^Unsupported Python type: "):
            testext.py_to_json(value)
    else:
        assert testext.py_to_json(value) == (kind, text)


def test_bound_method_is_null_and_left_out():
    class Owner:
        def method(self):
            pass

    import dodidod_testext as ext

    bound = Owner().method
    assert ext.py_to_json(bound) == ("null", "null")
    assert ext.py_to_json([bound, 1]) == ("array", "[1]")


@pytest.mark.parametrize(
    "value,message",
    [
        (float("nan"), "Invalid float value: NaN"),
        (float("inf"), "Invalid float value: inf"),
        (float("-inf"), "Invalid float value: -inf"),
        (np.float64("nan"), "Invalid float value: NaN"),
        (collections.deque([float("inf")]), "Invalid float value: inf"),
        ({1: "x"}, "Dictionary key is not a string: 1"),
        ({(1, "a"): "x"}, "Dictionary key is not a string: (1, 'a')"),
        ({BadRepr(): 1}, "Dictionary key is not a string: <unprintable BadRepr object>"),
    ],
)
def test_py_to_json_errors(testext, value, message):
    with pytest.raises(ValueError) as raised:
        testext.py_to_json(value)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "value,type_name",
    [
        (10**400, "int"),
        (datetime.datetime(2024, 1, 2), "datetime"),
        (frozenset({1}), "frozenset"),
        ("lone \ud800 surrogate", "str"),
        (object(), "object"),
    ],
)
def test_unsupported_types_name_the_object_and_type(testext, value, type_name):
    with pytest.raises(ValueError) as raised:
        testext.py_to_json(value)
    assert str(raised.value) == f"Unsupported Python type: Py({hex(id(value))}), type name: {type_name}"


def test_failed_member_of_a_sequence_fails_the_whole(testext):
    with pytest.raises(ValueError, match=r"type name: frozenset"):
        testext.py_to_json(collections.deque([1, frozenset()]))
    # ...while in a list it is only left out.
    assert testext.py_to_json([1, frozenset()]) == ("array", "[1]")


def test_list_shrinking_during_conversion_stops_at_its_current_length(testext):
    data = [1, 2, 3, 4]

    class Shrinks:
        def __index__(self):
            del data[2:]
            return 9

    data[1] = Shrinks()
    assert testext.py_to_json(data) == ("array", "[1,9]")


def test_set_changing_size_during_walk_is_an_orderly_error(testext):
    data = {1, 2, 3}

    class Grows:
        def __index__(self):
            data.add(len(data) + 100)
            return 0

    data.add(Grows())
    with pytest.raises(ValueError, match="changed size during iteration"):
        testext.py_to_json(data)


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_deep_nesting_within_the_limit_converts(testext):
    kind, text = testext.py_to_json(nested_list(512))
    assert kind == "array" and text == "[" * 512 + "]" * 512


@pytest.mark.parametrize(
    "make",
    [
        lambda: nested_list(513),
        lambda: nested_list(100_000),
        lambda: {"a": [1, nested_list(600)]},  # not silently left out of a dict
        lambda: collections.deque([nested_list(600)]),
    ],
)
def test_too_deep_nesting_is_a_clear_error(testext, make):
    with pytest.raises(ValueError, match=r"^Maximum nesting depth of 512 exceeded$"):
        testext.py_to_json(make())


def test_self_containing_containers_are_an_error_not_a_crash(testext):
    loop = []
    loop.append(loop)
    looped = {}
    looped["self"] = looped
    for value in (loop, looped):
        with pytest.raises(ValueError, match="Maximum nesting depth"):
            testext.py_to_json(value)


def test_json_to_py_values_and_key_order(testext):
    value = testext.json_to_py('{"b": 1, "a": [null, true, -5, 1.5, "x"], "c": 18446744073709551615}')
    assert list(value) == ["a", "b", "c"]
    assert value == {"a": [None, True, -5, 1.5, "x"], "b": 1, "c": 18446744073709551615}
    assert isinstance(value["a"][3], float)


def test_json_to_py_too_deep_is_an_error(testext):
    with pytest.raises(ValueError, match="Maximum nesting depth"):
        testext.json_to_py("[" * 600 + "]" * 600)


def test_round_trip_keeps_values(testext):
    value = {"z": [1, -2, 2.5, "s", True, None], "y": {"n": {"m": [b"hi", (3,)]}}}
    assert testext.roundtrip(value) == {"y": {"n": {"m": ["hi", [3]]}}, "z": [1, -2, 2.5, "s", True]}
    assert re.fullmatch(r"[a-z]", list(testext.roundtrip({"b": 1, "a": 2}))[0])
    assert math.isclose(testext.roundtrip(decimal.Decimal("0.1")), 0.1)
