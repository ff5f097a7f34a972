"""request_obo, response_obo, original_call_terminated and explain_redaction
without a configured OBO processor: argument errors, the missing processor and
every case of the explanation."""

import asyncio

import dodidod_wrap
import pytest

NO_PROCESSOR = "OBO processor not available"


def calls():
    return [
        lambda **kw: dodidod_wrap.request_obo(b"abc", {}, **kw),
        lambda **kw: dodidod_wrap.response_obo(b"abc", {}, **kw),
        lambda **kw: dodidod_wrap.original_call_terminated(**kw),
    ]


@pytest.mark.parametrize("index", range(3))
def test_without_processor_blocking_and_awaited(index):
    call = calls()[index]
    with pytest.raises(RuntimeError, match=f"^{NO_PROCESSOR}$"):
        call()

    async def awaited():
        pending = call(api_user="u")
        assert asyncio.isfuture(pending) or asyncio.iscoroutine(pending) or hasattr(pending, "__await__")
        await pending

    with pytest.raises(RuntimeError, match=f"^{NO_PROCESSOR}$"):
        asyncio.run(awaited())


ARGUMENT_ERRORS = [
    ("bytearray chunk", lambda f: f(bytearray(b"x"), {}), TypeError,
     "argument 'chunk': 'bytearray' object cannot be converted to 'PyBytes'"),
    ("list chunk_dict", lambda f: f(b"x", []), TypeError,
     "argument 'chunk_dict': 'list' object cannot be converted to 'PyDict'"),
    ("key 2**64", lambda f: f(b"x", {2**64: b"a"}), RuntimeError, "{}: Invalid key type in chunk_dict"),
    ("key below -2**63", lambda f: f(b"x", {-(2**63) - 1: b"a"}), RuntimeError,
     "{}: Invalid key type in chunk_dict"),
    ("str key", lambda f: f(b"x", {"5": b"a"}), RuntimeError, "{}: Invalid key type in chunk_dict"),
    ("float key", lambda f: f(b"x", {1.5: b"a"}), RuntimeError, "{}: Invalid key type in chunk_dict"),
    ("str value", lambda f: f(b"x", {5: "a"}), TypeError, "'str' object cannot be converted to 'PyBytes'"),
    ("int mime_type", lambda f: f(b"x", {}, 5), TypeError,
     "argument 'mime_type': 'int' object cannot be converted to 'PyString'"),
    ("bytes api_user", lambda f: f(b"x", {}, api_user=b"u"), TypeError,
     "argument 'api_user': 'bytes' object cannot be converted to 'PyString'"),
    ("chunk checked before the dict", lambda f: f("x", {"k": 1}), TypeError,
     "argument 'chunk': 'str' object cannot be converted to 'PyBytes'"),
]


@pytest.mark.parametrize("function", ["request_obo", "response_obo"])
@pytest.mark.parametrize("case", ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_are_raised_by_the_call_even_in_a_loop(function, case):
    _, make, error, text = case
    f = getattr(dodidod_wrap, function)
    expected = text.format(function)
    with pytest.raises(error) as raised:
        make(f)
    assert str(raised.value) == expected

    async def in_loop():
        with pytest.raises(error) as raised_in_loop:
            make(f)
        assert str(raised_in_loop.value) == expected

    asyncio.run(in_loop())


def test_negative_keys_and_int_like_keys_are_accepted():
    class Index:
        def __index__(self):
            return 7

    # A key of -1 (2**64 - 1) and an __index__ key convert; only the missing
    # processor ends the call.
    for key in (-1, 2**64 - 1, Index(), True):
        with pytest.raises(RuntimeError, match=f"^{NO_PROCESSOR}$"):
            dodidod_wrap.request_obo(b"x", {key: b"a"})


def test_original_call_terminated_text_arguments():
    with pytest.raises(TypeError, match="argument 'api_id': 'int' object cannot be converted to 'PyString'"):
        dodidod_wrap.original_call_terminated("u", 5)
    with pytest.raises(TypeError):
        dodidod_wrap.original_call_terminated(nope=1)


# ---- explain_redaction ------------------------------------------------------------

N = 12345678901234567890


def test_explain_nmer_unknown():
    result = dodidod_wrap.explain_redaction(N, {}, {})
    assert list(result) == ["nmer_hash", "edges", "json_path", "obo_triggered", "auth_decisions", "explanation"]
    assert result == {
        "nmer_hash": N, "edges": [], "json_path": None, "obo_triggered": False, "auth_decisions": [],
        "explanation": f"Content was redacted. Nmer hash {N} did not match any known edges.",
    }


def test_explain_with_path_and_obo():
    result = dodidod_wrap.explain_redaction(N, {}, {}, {N: "a.b"}, [1, N])
    assert result["json_path"] == "a.b"
    assert result["obo_triggered"] is True
    assert result["explanation"] == (
        "Content at JSON path 'a.b' was redacted. This was triggered by OBO (On-Behalf-Of) policy enforcement. "
        f"Nmer hash {N} did not match any known edges.")


def test_explain_edges_and_records():
    first = {"decision": "deny", "source.name": "crm", "auth.owner": "ann", "auth.allow": "bob",
             "reason": "private", "rule_id": "r7"}
    second = {"decision": 5, "auth.allow": "carl", "auth.owner": "carl"}
    auth = {"e1": first, "e2": second, "e4": "just text", "e5": None}
    result = dodidod_wrap.explain_redaction(5, {5: ["e1", "e2", "e3", "e4", "e5"]}, auth)
    assert result["edges"] == ["e1", "e2", "e3", "e4", "e5"]
    decisions = result["auth_decisions"]
    assert decisions == [first, second, None, "just text", None]
    assert decisions[0] is first and decisions[1] is second
    first["changed"] = True
    assert decisions[0]["changed"]
    assert result["explanation"] == (
        "Content was redacted. "
        "Content matches edge e1 (decision: deny), source: crm, owner: ann, allowed: bob. Reason: private "
        "(policy: r7). "
        "Content matches edge e2 (decision: unknown), owner: carl. "
        "Content matches edge e3 (no auth data available).")


def test_explain_allow_without_owner_and_non_dict_records():
    result = dodidod_wrap.explain_redaction(5, {5: ("e1",)}, {"e1": {"auth.allow": ""}})
    assert result["explanation"] == "Content was redacted. Content matches edge e1 (decision: unknown)."
    result = dodidod_wrap.explain_redaction(5, {5: ["e1"]}, {"e1": "text"})
    assert result["auth_decisions"] == ["text"]
    assert result["explanation"] == "Content was redacted. Nmer hash 5 did not match any known edges."
    # Keys by str are not the nmer; a non-str path is no path.
    result = dodidod_wrap.explain_redaction(5, {"5": ["e1"]}, {}, {5: 7})
    assert result["edges"] == [] and result["json_path"] is None


def test_explain_argument_errors():
    cases = [
        ((-1, {}, {}), OverflowError, "nmer_hash"),
        ((2**64, {}, {}), OverflowError, "nmer_hash"),
        (("5", {}, {}), TypeError, "nmer_hash"),
        ((5, [], {}), TypeError, "nmer_to_edges"),
        ((5, {}, []), TypeError, "edge_to_auth"),
        ((5, {}, {}, []), TypeError, "nmer_to_json_paths"),
        ((5, {}, {}, None, "5"), TypeError, "obo_redact_nmers"),
        ((5, {}, {}, None, [2**64]), OverflowError, "obo_redact_nmers"),
    ]
    for args, error, name in cases:
        with pytest.raises(error, match=f"argument '{name}'"):
            dodidod_wrap.explain_redaction(*args)
    with pytest.raises(TypeError):
        dodidod_wrap.explain_redaction(5, {5: "e1"}, {})
    with pytest.raises(TypeError):
        dodidod_wrap.explain_redaction(5, {5: [1]}, {})


def test_explain_lookup_errors_propagate():
    class Boom:
        def __hash__(self):
            return hash(5)

        def __eq__(self, other):
            raise ValueError("compare")

    with pytest.raises(ValueError, match="compare"):
        dodidod_wrap.explain_redaction(5, {Boom(): ["e"]}, {})
