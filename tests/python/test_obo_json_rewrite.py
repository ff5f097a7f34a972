"""JSON input through stream_process with OBO against the private PostgreSQL
cluster and the scripted back end: how the redacted JSON is written back.
Denied values never come back in clear, also from inside strings that hold
JSON; everything not redacted keeps its bytes; the path-redaction warnings
name no denied text. Each scenario runs in a fresh interpreter."""

import json
import re

import dodidod_wrap
import pytest

from conftest import RECORDER
from test_obo_pipeline import clear_chunks, deny_every, run_configured

STRATEGIES = ["by_nmers", "by_values", "by_keys[(deep,c,d,k),(pin)]"]
MARKER = re.compile(r" ?!-REDACTED [0-9]+B DODIDOD\.IO-! ?")


def words(size: int, seed: int) -> str:
    import random
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    out = ""
    while len(out) < size:
        out += "".join(rng.choice(letters) for _ in range(rng.randint(3, 8))) + " "
    return out[:size]


def nested(levels: int, value: str) -> str:
    """A JSON text whose member holds `value` inside `levels` strings that hold JSON."""
    inner = {"d": value, "pad": words(70, 9)}
    for key in ("c", "b", "a")[3 - levels:]:
        inner = {key: json.dumps(inner), "n": levels}
    return json.dumps(inner)


# A member whose string holds JSON two levels deep, then one to three levels
# of strings holding JSON, with arrays, spacing and a document that is one
# string.
BODIES = {
    "payload": json.dumps({"payload": json.dumps({"more": {"deep": words(150, 1)}})}),
    "one level": nested(1, words(150, 2)),
    "two levels": nested(2, words(200, 3)),
    "three levels": nested(3, words(260, 4)),
    "arrays": json.dumps({"list": [json.dumps([{"k": words(120, 5)}, words(90, 6)]), words(80, 7)]}),
    "spaced": '{ "outer" : ' + json.dumps(json.dumps({"deep": words(160, 8)}, indent=2)) + ' }',
    "root string": json.dumps(json.dumps({"k": words(140, 10), "pin": words(66, 11)})),
}


def decoded_texts(content: bytes) -> list[str]:
    """The content as text, and every string in it, strings holding JSON read
    again down to the last level."""
    texts = [content.decode("utf-8", "replace")]
    try:
        stack = [json.loads(content)]
    except ValueError:
        return texts
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            stack.extend(value.values())
            texts.extend(value.keys())
        elif isinstance(value, list):
            stack.extend(value)
        elif isinstance(value, str):
            texts.append(value)
            try:
                stack.append(json.loads(value))
            except ValueError:
                pass
    return texts


def clear_runs(chunks, texts: list[str], run: int = 16) -> list[str]:
    """The `run`-byte pieces of the chunks that occur in any of the texts."""
    found = []
    for chunk in chunks:
        chunk = chunk.decode()
        for i in range(len(chunk) - run + 1):
            if any(chunk[i:i + run] in text for text in texts):
                found.append(chunk[i:i + run])
    return found


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_denied_chunks_stay_out_of_strings_holding_json(backend, database, tmp_path, in_tmp_cwd, strategy):
    # The chunks of every path, outer and inner, from a run without OBO.
    chunks = {}
    for name, body in BODIES.items():
        result = dodidod_wrap.stream_process(body.encode(), mime_type="application/json")
        paths = dict(result.json_value_paths or {})
        chunks[name] = {n: bytes(c) for n, c in dict(result.fingerprints).items() if n in paths}
        # Outer and inner values were both chunked.
        assert len(set(paths.values())) > 1, (name, paths)
    deny_every(backend, {n for c in chunks.values() for n in c})
    (tmp_path / "bodies.json").write_text(json.dumps(BODIES))
    out = run_configured(f"""
bodies = json.load(open({str(tmp_path / "bodies.json")!r}))
results = {{}}
for name, body in bodies.items():
    for shape in ("whole", "blocks"):
        data = body.encode()
        source = data if shape == "whole" else iter([data[i:i + 37] for i in range(0, len(data), 37)])
        r = dodidod_wrap.stream_process(source, mime_type="application/json", api_user="alice", api_id="api-1")
        results[name + " " + shape] = r.redacted_content.hex()
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")
    for key, content_hex in out.items():
        content = bytes.fromhex(content_hex)
        name = key.rsplit(" ", 1)[0]
        assert b"!-REDACTED" in content, key
        texts = decoded_texts(content)
        assert clear_runs(chunks[name].values(), texts) == [], key
        # What is not redacted keeps its bytes: the content is valid JSON
        # whose strings still hold JSON where they did.
        json.loads(content)


VALUES = {
    "big": 123456789012345678901234567890,
    "neg_big": -98765432109876543210987654321,
    "one": 1.0,
    "exp": "1e5",
    "neg_zero": "-0.0",
    "tenth": 0.1,
    "float_exp": "2.5E-3",
    "escaped": "tab\there \"quoted\" back\\slash \u2028 \\/ \u00e9",
    "non_ascii": "Grüße, 東京, \U0001F600",
    "long_escaped": "line one\nline two \"quoted\" " + words(80, 12) + " \u00e9\u00e8",
    "nested": json.dumps({"inner": 1e5, "text": "caf\u00e9"}),
    "list": [1, 2.50, "x"],
}


def value_body(secret: str) -> bytes:
    """A document written with spacing, raw number texts and escapes as they
    stand; `secret` is the value to redact."""
    members = []
    for name, value in VALUES.items():
        if name in ("exp", "neg_zero", "float_exp"):
            text = value
        elif name == "tenth":
            text = "0.10"
        elif name in ("escaped", "long_escaped"):
            text = json.dumps(value, ensure_ascii=True).replace("\\u00e9", "\\u00E9")
        else:
            text = json.dumps(value, ensure_ascii=False)
        members.append(f'  "{name}" :  {text}')
    members.insert(3, '  "secret": ' + json.dumps(secret))
    return ("{\n" + ",\n".join(members) + "\n}\n").encode()


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_values_not_redacted_keep_their_bytes(backend, database, tmp_path, in_tmp_cwd, strategy):
    secret = words(200, 13)
    body = value_body(secret)
    result = dodidod_wrap.stream_process(body, mime_type="application/json")
    paths = dict(result.json_value_paths)
    denied = {n for n in dict(result.fingerprints) if paths.get(n) == "secret"}
    assert denied
    deny_every(backend, denied)
    (tmp_path / "body.json").write_bytes(body)
    out = run_configured(f"""
r = dodidod_wrap.stream_process(open({str(tmp_path / "body.json")!r}, "rb").read(), mime_type="application/json",
                                api_user="alice", api_id="api-1")
print(json.dumps(r.redacted_content.hex()))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")
    content = bytes.fromhex(out)
    # Every byte but the secret's value stays as written.
    start = body.index(json.dumps(secret).encode())
    end = start + len(json.dumps(secret))
    assert content[:start] == body[:start]
    assert content[len(content) - (len(body) - end):] == body[end:]
    replaced = json.loads(content[start:len(content) - (len(body) - end)])
    assert secret not in replaced and "!-REDACTED" in replaced
    doc = json.loads(content)
    for name, value in VALUES.items():
        assert doc[name] == (json.loads(value) if name in ("exp", "neg_zero", "float_exp") else value), name
    assert str(doc["big"]) == "123456789012345678901234567890"


def test_path_redaction_warnings_name_no_denied_text(backend, database, tmp_path, in_tmp_cwd):
    secret = "Card 4111-1111-1111-1111 " + words(2265, 14)
    # Cut off after the value: the scanner keeps the value, the rewrite
    # cannot read the document.
    bodies = {
        "cut": '{"note": ' + json.dumps(secret) + ', "more": ',
        "stray": '{"note": ' + json.dumps(secret) + ' "stray" : 1}',
    }
    chunks = {}
    for name, body in bodies.items():
        chunks[name] = dict(clear_chunks(body.encode(), "application/json"))
    deny_every(backend, {n for c in chunks.values() for n in c})
    (tmp_path / "bodies.json").write_text(json.dumps(bodies))
    out = run_configured(RECORDER + f"""
import logging
watch("dodidod", logging.DEBUG)
bodies = json.load(open({str(tmp_path / "bodies.json")!r}))
contents = {{}}
for name, body in bodies.items():
    r = dodidod_wrap.stream_process(body.encode(), mime_type="application/json", api_user="alice", api_id="api-1")
    contents[name] = r.redacted_content.decode()
print(json.dumps({{"records": records, "contents": contents}}))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY="by_values", CQF_ENABLE_MORVA="false")
    loud = [message for _, level, message in out["records"] if level in ("WARNING", "ERROR", "CRITICAL")]
    failures = [m for m in loud if m.startswith("Path-based redaction failed: Failed to parse JSON: ")]
    assert len(failures) == 2, loud
    assert any("String [" in m for m in failures), failures
    for message in loud:
        for i in range(0, len(secret) - 16, 4):
            assert secret[i:i + 16] not in message, message
    for name, content in out["contents"].items():
        assert "4111" not in content and content.startswith('"!-REDACTED'), name


def blocks_of(body: bytes, cuts: list[int]) -> list[bytes]:
    edges = [0, *cuts, len(body)]
    return [body[a:b] for a, b in zip(edges, edges[1:])]


def local_cases() -> dict:
    """Bodies whose denied member `secret` holds a character cut between two
    blocks (read as written), or that the pipeline reads otherwise than it
    is written: an escaped surrogate pair ("uu"). name -> (body, cuts)."""
    cases = {}
    around = {"before": words(90, 20), "n": 123456789012345678901234567890, "after": [1.50, "x\u00e9 \\/"]}
    for name, char in {"2-byte": "\u00e9", "3-byte": "\u6771", "4-byte": "\U0001F600"}.items():
        doc = dict(around, secret=words(120, 21) + char + words(120, 22))
        body = json.dumps(doc, ensure_ascii=False, indent=1).encode()
        at = body.index(char.encode())
        for cut in range(1, len(char.encode())):
            cases[f"{name} cut after {cut}"] = (body, [at + cut])
    # json.dumps writes every character past U+FFFF as an escaped pair.
    doc = dict(around, secret=words(120, 23) + "\U0001F600" + words(120, 24))
    cases["escaped pair"] = (json.dumps(doc).encode(), [])
    cases["escaped pair in blocks"] = (json.dumps(doc).encode(), [40, 200])
    return cases


@pytest.mark.parametrize("strategy", ["by_values", "by_nmers"])
def test_a_value_read_otherwise_is_redacted_where_it_stands(backend, database, tmp_path, in_tmp_cwd, strategy):
    cases = local_cases()
    denied = {}
    for name, (body, cuts) in cases.items():
        result = dodidod_wrap.stream_process(iter(blocks_of(body, cuts)), mime_type="application/json")
        paths = dict(result.json_value_paths)
        denied[name] = {n: bytes(c) for n, c in dict(result.fingerprints).items() if paths.get(n) == "secret"}
        assert denied[name], name
    deny_every(backend, {n for d in denied.values() for n in d})
    (tmp_path / "cases.json").write_text(
        json.dumps({name: [block.hex() for block in blocks_of(body, cuts)] for name, (body, cuts) in cases.items()}))
    out = run_configured(f"""
cases = json.load(open({str(tmp_path / "cases.json")!r}))
results = {{}}
for name, blocks in cases.items():
    blocks = [bytes.fromhex(block) for block in blocks]
    r = dodidod_wrap.stream_process(iter(blocks), mime_type="application/json", api_user="alice", api_id="api-1")
    results[name] = r.redacted_content.hex()
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")
    for name, (body, _) in cases.items():
        content = bytes.fromhex(out[name])
        # Only the secret's value changes: every byte around it as written.
        written = json.dumps(json.loads(body)["secret"], ensure_ascii=b"\\ud83d" in body).encode()
        start = body.index(written)
        tail = len(body) - start - len(written)
        assert content[:start] == body[:start], name
        assert content[len(content) - tail:] == body[start + len(written):], name
        replaced = json.loads(content[start:len(content) - tail])
        assert "!-REDACTED" in replaced, name
        assert clear_runs(denied[name].values(), [replaced]) == [], name


def test_an_earlier_value_of_a_repeated_name_is_not_left_in_clear(backend, database, tmp_path, in_tmp_cwd):
    never = "never judged " + words(120, 30)
    allowed = "allowed " + words(120, 31)
    secret, inner_secret = "denied " + words(120, 32), "denied " + words(120, 33)
    body = ('{"a": ' + json.dumps(never) + ', "a": ' + json.dumps(allowed) + ',\n "b": ' + json.dumps(secret)
            + ', "s": ' + json.dumps('{"x": ' + json.dumps(never) + ', "x": ' + json.dumps(allowed) + ', "y": '
                                     + json.dumps(inner_secret) + '}') + '}').encode()
    result = dodidod_wrap.stream_process(body, mime_type="application/json")
    paths = dict(result.json_value_paths)
    denied = {n for n, p in paths.items() if p in ("b", "s.y")}
    assert {"b", "s.y"} <= set(paths.values())
    deny_every(backend, denied)
    (tmp_path / "body.json").write_bytes(body)
    out = run_configured(f"""
body = open({str(tmp_path / "body.json")!r}, "rb").read()
results = {{}}
for shape, source in (("whole", lambda: body), ("split", lambda: iter([body[i:i + 50] for i in range(0, len(body), 50)]))):
    r = dodidod_wrap.stream_process(source(), mime_type="application/json", api_user="alice", api_id="api-1")
    results[shape] = r.redacted_content.decode()
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY="by_values", CQF_ENABLE_MORVA="false")
    for shape, content in out.items():
        assert "never judged" not in content and "denied" not in content, shape
        doc = json.loads(content)
        assert doc["a"] == allowed, shape
        assert json.loads(doc["s"])["x"] == allowed, shape
        # The members that stay keep their bytes.
        assert content.startswith('{"a": ' + json.dumps(allowed) + ',\n "b": "!-REDACTED'), shape


def runs_of(text: str, run: int = 16) -> set[str]:
    return {text[i:i + run] for i in range(len(text) - run + 1)}


def value_chunks(texts: list[str]) -> dict[int, bytes]:
    """The chunks the pipeline makes of each text as a JSON value of its own."""
    chunks = {}
    for text in texts:
        result = dodidod_wrap.stream_process(json.dumps({"v": text}).encode(), mime_type="application/json")
        paths = dict(result.json_value_paths)
        found = {n: bytes(c) for n, c in dict(result.fingerprints).items() if paths.get(n) == "v"}
        assert found, text
        chunks.update(found)
    return chunks


def value_nmers(texts: list[str]) -> set[int]:
    return set(value_chunks(texts))


def denied_runs(strategy: str, texts: list[str]) -> set[str]:
    """What may not be left of denied texts: by_values replaces each whole,
    by_nmers its chunks (a tail too short to be a chunk is never judged)."""
    if strategy == "by_nmers":
        return {r for chunk in value_chunks(texts).values() for r in runs_of(chunk.decode())}
    return {r for text in texts for r in runs_of(text)}


# Two denied texts and allowed ones, with no chunk in common. A denied text
# is one chunk: a string holding JSON with it shares no chunk with it.
DENIED = ["denied " + words(100, 45), "denied " + words(100, 46)]
ALLOWED = ["allowed " + words(150, 42), "allowed " + words(150, 43), "allowed " + words(150, 44)]


def set_aside_cases() -> dict:
    """Values the JSON processor sets aside for another of the same path.
    name -> (body, cuts, {member name: allowed value that must stay as
    written}); names reach into strings holding JSON as "s/x"."""
    d, e = DENIED
    a, a2, a3 = ALLOWED
    dump = json.dumps
    repeated = '{"a": ' + dump(d) + ', "a": ' + dump(a) + '}'
    in_array = '[{"k": ' + dump(d) + ', "k": ' + dump(a) + '}, {"k": ' + dump(a2) + '}]'
    dotted = '{"a.b": ' + dump(d) + ', "a": {"b": ' + dump(e) + '}, "c": ' + dump(a) + '}'
    emoji = dump({"\U0001F600": d, "\U0001F601": a, "t": e})
    uu = '{"uu": ' + dump(d) + ', ' + dump("\U0001F600") + ': ' + dump(a) + ', "t": ' + dump(e) + '}'
    in_string = dump({"s": '{"x": ' + dump(d) + ', "x": ' + dump(a) + '}', "t": e})
    same_text = '{"a": ' + dump(d) + ', "b": ' + dump(d) + ', "a": ' + dump(a) + ', "c": ' + dump(a2) + '}'
    first_value_ends = same_text.index(dump(d)) + len(dump(d))
    cases = {
        "repeated name": (repeated, {"a": a}),
        "repeated name in an array": (in_array, {"0/k": a, "1/k": a2}),
        "dotted name": (dotted, {"c": a}),
        "escaped emoji names": (emoji, {"\U0001F601": a}),
        "uu and an emoji": (uu, {"\U0001F600": a}),
        "JSON held in a string": (in_string, {"s/x": a}),
        "same text, first value ends its block": (same_text, {"a": a, "c": a2}),
    }
    out = {}
    for name, (body, kept) in cases.items():
        out[name + ", whole"] = (body, [], kept)
        out[name + ", split"] = (body, list(range(29, len(body), 29)), kept)
    out["same text, first value ends its block, cut there"] = (same_text, [first_value_ends], {"a": a, "c": a2})
    return out


def member(doc, name: str):
    """The value a "x/y" name leads to, strings holding JSON read on the way;
    digits name array elements."""
    for part in name.split("/"):
        if isinstance(doc, str):
            doc = json.loads(doc)
        doc = doc[int(part)] if isinstance(doc, list) else doc[part]
    return doc


def run_cases(backend, database, tmp_path, strategy: str, cases: dict) -> dict:
    (tmp_path / "cases.json").write_text(
        json.dumps({name: [block.hex() for block in blocks_of(body.encode(), cuts)]
                    for name, (body, cuts, *_) in cases.items()}))
    return run_configured(f"""
cases = json.load(open({str(tmp_path / "cases.json")!r}))
results = {{}}
for name, blocks in cases.items():
    blocks = [bytes.fromhex(block) for block in blocks]
    r = dodidod_wrap.stream_process(iter(blocks), mime_type="application/json", api_user="alice", api_id="api-1")
    results[name] = r.redacted_content.decode("utf-8", "replace")
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")


# by_keys with a group no body names: judged as by_values, its expansion run.
@pytest.mark.parametrize("strategy", ["by_values", "by_nmers", "by_keys[(zz,zy)]"])
def test_every_value_a_body_keeps_is_judged_by_its_own_text(backend, database, tmp_path, in_tmp_cwd, strategy):
    denied = value_nmers(DENIED)
    deny_every(backend, denied)
    cases = set_aside_cases()
    # The string holding JSON is itself allowed: only its members are denied.
    holder = json.loads(cases["JSON held in a string, whole"][0])["s"]
    assert not value_nmers([holder]) & denied
    out = run_cases(backend, database, tmp_path, strategy, cases)
    never = denied_runs(strategy, DENIED)
    failed = []
    for name, (body, _, kept) in cases.items():
        content = out[name]
        if any(r in t for t in decoded_texts(content.encode()) for r in never):
            failed.append((name, "a denied text left in clear"))
            continue
        try:
            doc = json.loads(content)
        except ValueError:
            failed.append((name, "not JSON"))
            continue
        for path, value in kept.items():
            try:
                member(doc, path)
            except ValueError:
                failed.append((name, path + " not kept: its string holds no JSON"))
                continue
            if member(doc, path) != value or ("/" not in path and json.dumps(value) not in content):
                failed.append((name, path + " not kept as written"))
    assert not failed, "\n".join(f"{name}: {what}" for name, what in failed)


def test_a_replacement_goes_to_the_value_it_was_judged_from(backend, database, tmp_path, in_tmp_cwd):
    d, a = DENIED[0], ALLOWED[0]
    deny_every(backend, value_nmers(DENIED))
    body = '{"a": ' + json.dumps(d) + ', "a": ' + json.dumps(a) + ', "z": 1}'
    cut = body.index('"a"', 2)
    out = run_cases(backend, database, tmp_path, "by_nmers", {"cut": (body, [cut])})
    # The earlier member goes; the later one keeps its bytes.
    assert out["cut"] == '{"a": ' + json.dumps(a) + ', "z": 1}'


@pytest.mark.parametrize("strategy", ["by_values", "by_nmers"])
def test_a_lone_surrogate_escape_is_kept_as_written(backend, database, tmp_path, in_tmp_cwd, strategy):
    d, a = DENIED[0], ALLOWED[0]
    deny_every(backend, value_nmers(DENIED))
    lone = '"\\ud83d ' + a + '"'
    body = '{"note": ' + lone + ', "secret": ' + json.dumps(d) + ', "n": 12.50}'
    out = run_cases(backend, database, tmp_path, strategy, {"whole": (body, []), "split": (body, [20, 60, 200])})
    for shape, content in out.items():
        # Only the denied value changes: the body is not one marker.
        start = body.index(json.dumps(d))
        assert content.startswith(body[:start]), (shape, content)
        assert content.endswith(', "n": 12.50}'), (shape, content)
        assert not denied_runs(strategy, [d]) & runs_of(json.loads(content)["secret"]), shape


def pool_text(letters: str, seed: int) -> str:
    """About 110 bytes of words over `letters`: denied texts take a to m,
    allowed ones n to z, so no chunk of one is a chunk of the other."""
    import random
    rng = random.Random(seed)
    out = ""
    while len(out) < 110:
        out += "".join(rng.choice(letters) for _ in range(rng.randint(3, 8))) + " "
    return out[:109] + letters[0]


DENIED_POOL = [pool_text("abcdefghijklm", 50 + i) for i in range(3)]
ALLOWED_POOL = [pool_text("nopqrstuvwxyz", 60 + i) for i in range(3)]

# Runs in a configured interpreter: hypothesis draws bodies with repeated,
# dotted, escaped and alike-read member names, JSON texts held in strings
# (inside up to 600 containers and up to five strings deep, past what the
# module opens), lone surrogate escapes and block cuts, and each run's
# redacted content is held to an oracle that knows only what was drawn: no
# denied text, content that parses, allowed values as written, a body
# with nothing denied byte for byte, and under by_keys the group key beside
# a denied value, at whatever depth the object holding both was drawn,
# redacted too.
PROPERTY = r"""
import json
from hypothesis import HealthCheck, given, settings, strategies as st

case = json.load(open(CASE))
denied, allowed, never, examples = case["denied"], case["allowed"], case["never"], case["examples"]
group_keys = set(case["group_keys"])  # by_keys: the names its groups hold
# by_keys: a group's name drawn with a denied value, and its other name,
# which must be redacted beside it.
trigger, beside = case["beside"] or (None, None)
NAMES = ['a', 'b', 'a.b', 'uu', '\\ud83d\\ude00', '\\ud83d\\ude01', '\\u0061', 'k']
INTO = None  # a path step into a JSON text held in a string

def read_name(written):
    return json.loads('"' + written + '"')

class Draw:
    def __init__(self, data, top=False):
        self.data = data
        self.top = top  # the body's own values, not those of a JSON text held in a string
        self.denied_used = False
        self.lone = False
        self.kept = []
        self.holders = []  # paths of objects whose last `trigger` member holds a denied text

    def int(self, top):
        return self.data.draw(st.integers(0, top))

    def value(self, depth, path, keep):
        kind = self.int(9 if depth > 0 else 3)
        if kind <= 1:
            self.denied_used = True
            return json.dumps(denied[self.int(len(denied) - 1)])
        if kind == 2:
            text = allowed[self.int(len(allowed) - 1)]
            if self.int(3) == 0:
                self.lone = True
                if keep:
                    self.kept.append((list(path), "\ud83d" + text))
                return '"\\ud83d' + text + '"'
            if keep:
                self.kept.append((list(path), text))
            return json.dumps(text)
        if kind == 3:
            return str(self.int(999))
        if kind <= 5:
            return self.object(depth - 1, path, keep)
        if kind == 6:
            items = []
            for i in range(1 + self.int(2)):
                items.append(self.value(depth - 1, path + [i], keep))
            return "[" + ", ".join(items) + "]"
        # A JSON text held in a string: as it is (7), inside containers up
        # to and past the nesting the module opens (8), or held in strings
        # up to and past the levels the module opens (9). What it holds
        # stays as written only when the string itself holds nothing denied
        # (else the string, a value of its own, may be judged denied as a
        # whole).
        inner = Draw(self.data)
        if kind == 8:
            containers = self.data.draw(st.sampled_from([2, 126, 127, 128, 511, 512, 513, 600]))
            into = [INTO] + [0] * (containers - 1)
        elif kind == 9:
            levels = 1 + self.int(5)
            into = [INTO] + ["h", INTO] * (levels - 1)
        else:
            into = [INTO]
        text = inner.object(depth - 1, path + into, keep)
        if kind == 8:
            text = "[" * (containers - 1) + text + "]" * (containers - 1)
        elif kind == 9:
            for _ in range(levels - 1):
                text = json.dumps({"h": text})
        self.denied_used |= inner.denied_used
        self.lone |= inner.lone
        if not inner.denied_used and not inner.lone:
            self.kept += inner.kept
        return json.dumps(text)

    def object(self, depth, path, keep):
        names = [NAMES[self.int(len(NAMES) - 1)] for _ in range(1 + self.int(4))]
        members = []
        for i, name in enumerate(names):
            last = all(read_name(later) != read_name(name) for later in names[i + 1:])
            text = self.value(depth, path + [read_name(name)], keep and last)
            members.append('"' + name + '": ' + text)
            # A name holding "." on the way makes the path name other
            # members too: such objects are left out.
            if (self.top and keep and last and read_name(name) == trigger and text.startswith('"')
                    and json.loads(text) in denied and not any("." in s for s in path if isinstance(s, str))):
                self.holders.append(list(path))
        return "{" + ", ".join(members) + "}"

def is_marker(value):
    return isinstance(value, str) and value.startswith("!-REDACTED ")

# Whether the member `beside` of the object at `path` is redacted (each
# element or member of a container), or the object itself, or a value on
# the way to it.
def redacted_beside(doc, path):
    for step in path:
        if is_marker(doc):
            return True
        try:
            doc = doc[step]
        except (KeyError, IndexError, TypeError):
            return False
    if is_marker(doc):
        return True
    if not isinstance(doc, dict):
        return False
    if beside not in doc:
        return True
    value = doc[beside]
    if isinstance(value, list):
        return all(is_marker(v) for v in value)
    if isinstance(value, dict):
        return all(is_marker(v) for v in value.values())
    return is_marker(value)

def follow(doc, path):
    for step in path:
        if step is INTO:
            doc = json.loads(doc)
        else:
            doc = doc[step]
    return doc

# The deepest nesting of containers in a JSON text, strings left out.
def nesting(text):
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            escaped, in_string = (False, True) if escaped else (c == "\\", c != '"')
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}":
            depth -= 1
    return deepest

failures = []

@settings(max_examples=examples, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.data())
def redacted_content_holds_to_the_oracle(data):
    draw = Draw(data, top=True)
    # The body itself, now and then, inside arrays up to and past the
    # nesting the rewrite reads.
    wrap = data.draw(st.sampled_from([0, 0, 0, 0, 125, 126, 127, 510, 511, 512, 513]))
    text = draw.object(3, [0] * wrap, True)
    body = ("[" * wrap + text + "]" * wrap).encode()
    # Past it, a body with something denied comes back as one marker.
    whole = draw.denied_used and nesting(body.decode()) > 512
    cuts = sorted(set(data.draw(st.lists(st.integers(1, len(body) - 1), max_size=6))))
    blocks = [body[a:b] for a, b in zip([0] + cuts, cuts + [len(body)])]
    r = dodidod_wrap.stream_process(iter(blocks), mime_type="application/json", api_user="alice", api_id="api-1")
    content = r.redacted_content.decode("utf-8", "replace")
    what = None
    if any(run in content for run in never):
        what = "a denied text left in clear"
    elif not draw.denied_used and r.redacted_content != body:
        what = "a body with nothing denied changed"
    else:
        try:
            doc = json.loads(content)
        except ValueError:
            what = "the content does not parse"
        else:
            if whole and not (isinstance(doc, str) and doc.startswith("!-REDACTED ")):
                what = "a body nested too deep to rewrite not redacted whole"
            for path, value in ([] if whole else draw.kept):
                # by_keys redacts whole key groups beside a denied value: only
                # a value with no group's name on its way must stay.
                if any(step in group_keys for step in path):
                    continue
                try:
                    ok = follow(doc, path) == value
                except (KeyError, IndexError, TypeError, ValueError):
                    ok = False
                if not ok:
                    what = "an allowed value, last of its name, not kept as written"
            for path in ([] if whole else draw.holders):
                if not redacted_beside(doc, path):
                    what = "a group key beside a denied value left in clear"
    if what:
        failures.append({"what": what, "body": body.decode(), "content": content})
        raise AssertionError(what)

try:
    redacted_content_holds_to_the_oracle()
except AssertionError:
    pass
print(json.dumps(failures[-1:]))
"""


# by_keys with groups of names the generator writes at every depth; the
# group of a and b, names it draws often, beside each other.
@pytest.mark.parametrize("strategy", ["by_values", "by_nmers", "by_keys[(a,k),(b)]", "by_keys[(a,b)]"])
def test_redacted_json_holds_to_an_oracle_of_its_own(backend, database, tmp_path, in_tmp_cwd, strategy):
    deny_every(backend, value_nmers(DENIED_POOL))
    group_keys = re.findall(r"[a-z]+", strategy.split("[", 1)[1]) if "[" in strategy else []
    (tmp_path / "case.json").write_text(json.dumps({
        "denied": DENIED_POOL, "allowed": ALLOWED_POOL, "never": sorted(denied_runs(strategy, DENIED_POOL)),
        "group_keys": group_keys, "beside": group_keys[:2] if strategy.startswith("by_keys[(a,") else None,
        "examples": 100}))
    out = run_configured(f"CASE = {str(tmp_path / 'case.json')!r}\n" + PROPERTY, backend, database, tmp_path,
                         VYR_REDACTION_STRATEGY=strategy, CQF_ENABLE_MORVA="false")
    assert out == [], out


def deep_bodies(denied: str) -> dict:
    """JSON holding `denied` inside a string nested `n` containers deep (n
    arrays around an object), next to, inside an array, inside a string
    held in a string, and as a body that is itself a string; past 512
    containers, and four strings deep, the string is not opened."""
    held = {"e": denied}
    for key in ("d", "c", "b"):
        held = {key: json.dumps(held)}
    bodies = {"four strings deep": json.dumps({"d": denied, "a": json.dumps(held)})}
    for n in (126, 127, 128, 511, 512, 2999):
        deep = "[" * n + json.dumps({"d": denied}) + "]" * n
        bodies[f"{n}, in an object"] = json.dumps({"d": denied, "s": deep})
        bodies[f"{n}, in an array"] = json.dumps({"d": denied, "a": [1, deep]})
        bodies[f"{n}, a string held in a string"] = json.dumps({"d": denied, "t": json.dumps({"s": deep})})
        bodies[f"{n}, a body that is a string"] = json.dumps(deep)
    return bodies


@pytest.mark.parametrize("strategy", ["by_values", "by_nmers", "by_keys[(d,x)]"])
def test_json_in_a_string_is_judged_however_deep_the_body_may_nest(backend, database, tmp_path, in_tmp_cwd,
                                                                   strategy):
    # The back end denies the nmers of D alone: a string holding JSON that
    # holds D has chunks of its own, which it allows.
    denied = "denied " + words(108, 70)
    deny_every(backend, value_nmers([denied]))
    cases = {}
    for name, body in deep_bodies(denied).items():
        cases[name + ", whole"] = (body, [])
        cases[name + ", 64-byte blocks"] = (body, list(range(64, len(body), 64)))
    out = run_cases(backend, database, tmp_path, strategy, cases)
    never = denied_runs(strategy, [denied])
    failed = []
    for name, content in out.items():
        if any(run in text for text in decoded_texts(content.encode()) for run in never):
            failed.append((name, "the denied text left in clear"))
            continue
        doc = json.loads(content)
        if isinstance(doc, dict) and "d" in doc and "!-REDACTED" not in doc["d"]:
            failed.append((name, "the member d not redacted"))
    assert not failed, "\n".join(f"{name}: {what}" for name, what in failed)


def marked(count: int) -> str:
    return f"!-REDACTED {count}B DODIDOD.IO-!"


# Bodies whose by_keys rewrite once hung on the log level and on whether the
# process had run one before: a member named by digits alone is an index in
# a path, so the key its marker triggers is the name further out; and a
# value taken whole counts its compact text, of a name given twice the last.
KEYED_BODIES = {
    "digits": ('{"dob":{"b":7,"1":"!-REDACTED 1B AB-!"}}',
               '{"dob":{"b":"' + marked(1) + '","1":"' + marked(20) + '"}}'),
    "digits, outer key": ('{"ssn":{"1":"!-REDACTED"},"dob":"1990"}',
                          '{"ssn":{"1":"' + marked(12) + '"},"dob":"' + marked(6) + '"}'),
    "repeated name": ('{"meta":{"a":{"b":1,"b":22}},"card":"!-REDACTED 1B AB-!"}',
                      '{"meta":{"a":"' + marked(8) + '"},"card":"' + marked(20) + '"}'),
    "repeated in an array": ('{"meta":[{"b":1,"b":22},3],"card":"!-REDACTED"}',
                             '{"meta":["' + marked(8) + '","' + marked(1) + '"],"card":"' + marked(12) + '"}'),
}


# The process's first run reads the body over the tree at every level (the
# level of the records is not known yet), later runs at the default level
# without it: each body is run twice in one process, the first of them
# first of all.
@pytest.mark.parametrize("level", ["WARNING", "DEBUG"])
def test_by_keys_writes_the_same_at_every_level_and_on_every_run(backend, database, tmp_path, in_tmp_cwd, level):
    deny_every(backend, set())
    bodies = {name: body for name, (body, _) in KEYED_BODIES.items()}
    out = run_configured(f"""
import logging
logging.getLogger().setLevel(logging.{level})
results = []
for run in ("first", "second"):
    for name, body in {bodies!r}.items():
        r = dodidod_wrap.stream_process(body.encode(), mime_type="application/json", api_user="alice", api_id="api-1")
        results.append([run, name, r.redacted_content.decode()])
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY="by_keys[(ssn,dob,phones),1,(meta,card)]",
                         CQF_ENABLE_MORVA="false")
    assert len(out) == 2 * len(KEYED_BODIES)
    for run, name, content in out:
        assert content == KEYED_BODIES[name][1], (run, name)
