"""A body reads the same wherever its blocks are cut, against the private
PostgreSQL cluster and the scripted back end: a character cut between two
blocks waits for the next block, so a denied value holding one is judged by
its own text and redacted as in the body fed whole, however it is fed (an
iterator's blocks, a file's 8 KiB blocks). Each scenario runs in a fresh
interpreter."""

import json

import pytest

from test_obo_pipeline import deny_every, run_configured
from test_obo_json_rewrite import value_chunks, words

# Runs in a configured interpreter. Hypothesis draws JSON bodies whose
# denied values hold characters of two to four bytes (the same value at
# times twice), with allowed values, numbers, escapes and names holding such
# characters; the values are denied at the scripted graph as they are drawn.
# The oracle of every cut is the run over the body fed whole: each cut inside
# a character of a denied value, fed as two blocks of an iterator and as a
# file whose first 8,192-byte block ends there, gives the same content,
# fingerprints, pairs, paths, redacted nmers and markers. Member names sort
# as the members are written, so the order in which values complete is the
# same whatever the cut.
PROPERTY = r"""
import json, os, urllib.request
from hypothesis import HealthCheck, Phase, given, settings, strategies as st

case = json.load(open(CASE))
MARKER = b"!-REDACTED "
WIDE = ["\u00e9", "\u00df", "\u0436", "\u6771", "\u20ac", "\u2713", "\U0001F600", "\U0001D11E"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
denied_nmers = set()

def control(path, payload):
    request = urllib.request.Request(case["url"] + "/__control/" + path, data=json.dumps(payload).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=10).read()

def deny(texts):
    for text in texts:
        r = dodidod_wrap.stream_process(json.dumps({"v": text}, ensure_ascii=False).encode(),
                                        mime_type="application/json")
        paths = dict(r.json_value_paths)
        denied_nmers.update(n for n in dict(r.fingerprints) if paths.get(n) == "v")
    control("reset", {})
    control("script", {"route": "/v1/graph/query", "replies": [
        {"graph": {str(n): ["denied-edge"] for n in denied_nmers},
         "graph_edges": {"denied-edge": {"auth.allow": "{nobody}"}}, "repeat": True}]})

def observe(r):
    content = bytes(r.redacted_content)
    return {"content": content.decode("utf-8", "replace"),
            "fingerprints": sorted((n, bytes(c).hex()) for n, c in dict(r.fingerprints).items()),
            "json": json.dumps(r.json, sort_keys=True), "paths": sorted(dict(r.json_value_paths).items()),
            "redacted nmers": sorted(r.obo.get("obo.redact.nmers", [])), "markers": content.count(MARKER)}

def run(source):
    return observe(dodidod_wrap.stream_process(source, mime_type="application/json", api_user="alice",
                                               api_id="api-1"))

def text(data, least, most, wide):
    out = ""
    while len(out.encode()) < least:
        word = data.draw(st.text(LETTERS, min_size=1, max_size=7))
        if wide:
            for _ in range(data.draw(st.integers(0, 2))):
                at = data.draw(st.integers(0, len(word)))
                word = word[:at] + data.draw(st.sampled_from(WIDE)) + word[at:]
        if data.draw(st.integers(0, 12)) == 0:
            word += data.draw(st.sampled_from(['\n', '"', '\\', '\t']))
        out += word + " "
    out = out.encode()[:most].decode("utf-8", "ignore").strip() + "."
    if wide and out.isascii():
        at = data.draw(st.integers(0, len(out)))
        out = out[:at] + data.draw(st.sampled_from(WIDE)) + out[at:]
    return out

class Body:
    def __init__(self, data):
        self.data = data
        self.denied = [text(data, 90, 260, True) for _ in range(data.draw(st.integers(1, 2)))]
        self.placed = []

    def name(self, letter, i):
        suffix = self.data.draw(st.sampled_from(["", "", "\u00e9", "\u6771", "\U0001F600"]))
        return f"{letter}{i}{suffix}"

    def value(self, depth):
        kind = self.data.draw(st.integers(0, 7 if depth > 0 else 5))
        if kind <= 1:
            secret = self.denied[self.data.draw(st.integers(0, len(self.denied) - 1))]
            self.placed.append(secret)
            return json.dumps(secret, ensure_ascii=False)
        if kind <= 3:
            return json.dumps(text(self.data, 66, 200, kind == 3), ensure_ascii=False)
        if kind == 4:
            return str(self.data.draw(st.integers(-999, 99999)))
        if kind == 5:
            return self.data.draw(st.sampled_from(["true", "false", "null", "1.5"]))
        if kind == 6:
            return self.members(depth - 1, "n")
        items = [self.value(depth - 1) for _ in range(self.data.draw(st.integers(1, 4)))]
        return "[" + ", ".join(items) + "]"

    def members(self, depth, letter):
        count = self.data.draw(st.integers(1, 5))
        return "{" + ", ".join(json.dumps(self.name(letter, i), ensure_ascii=False) + ": " + self.value(depth)
                               for i in range(count)) + "}"

failures = []

# A failing body is reported as drawn: shrinking it would rerun every cut.
@settings(max_examples=case["examples"], derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck), phases=(Phase.explicit, Phase.reuse, Phase.generate))
@given(st.data())
def a_cut_character_reads_as_in_the_whole_body(data):
    body = Body(data)
    doc = body.members(2, "m")
    # Every denied value at least once; now and then the same one again,
    # last, so that only its second copy is cut.
    for secret in body.denied:
        if secret not in body.placed or data.draw(st.integers(0, 2)) == 0:
            doc = doc[:-1] + f', "z{len(body.placed):03}": ' + json.dumps(secret, ensure_ascii=False) + "}"
            body.placed.append(secret)
    deny(body.denied)
    raw = doc.encode()
    whole = run(raw)
    problem = None
    if whole["markers"] == 0:
        problem = "the body fed whole redacts nothing"
    # Every cut inside a character of each denied value where it stands.
    cuts = []
    for secret in set(body.denied):
        written = json.dumps(secret, ensure_ascii=False).encode()
        start = raw.find(written)
        while start != -1:
            cuts += [start + i for i in range(1, len(written)) if written[i] & 0xC0 == 0x80]
            start = raw.find(written, start + 1)
    for cut in sorted(set(cuts)):
        if problem:
            break
        if run(iter([raw[:cut], raw[cut:]])) != whole:
            problem = f"blocks cut at {cut}"
            break
        # A file read in 8 KiB blocks, its first block ending at the cut.
        pad = "x" * (8192 - cut - len('{"a": "", '))
        padded = ('{"a": "' + pad + '", ').encode() + raw[1:]
        with open(FILE, "wb") as f:
            f.write(padded)
        if run(FILE) != run(padded):
            problem = f"file whose first block ends at {cut}"
    if problem:
        failures.append({"what": problem, "body": doc, "denied": body.denied})
        raise AssertionError(problem)

try:
    a_cut_character_reads_as_in_the_whole_body()
except AssertionError:
    pass
print(json.dumps(failures[-1:]))
"""


@pytest.mark.parametrize("strategy", ["by_values", "by_nmers", "by_keys[(m0,m1)]"])
def test_a_value_reads_the_same_wherever_its_blocks_are_cut(backend, database, tmp_path, in_tmp_cwd, strategy):
    (tmp_path / "case.json").write_text(json.dumps({"url": backend.url, "examples": 25}))
    script = f"CASE = {str(tmp_path / 'case.json')!r}\nFILE = {str(tmp_path / 'body.json')!r}\n" + PROPERTY
    out = run_configured(script, backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy,
                         CQF_ENABLE_MORVA="false")
    assert out == [], out


def test_two_copies_of_a_value_only_the_second_cut(backend, database, tmp_path, in_tmp_cwd):
    secret = words(150, 70) + "\u6771\u4eac \u00e9t\u00e9 \U0001F600 " + words(130, 71)
    body = json.dumps({"a": secret, "b": {"c": secret}, "d": words(90, 72)}, ensure_ascii=False).encode()
    deny_every(backend, set(value_chunks([secret])))
    second = body.rindex(secret.encode())
    cuts = [second + i for i, byte in enumerate(secret.encode()) if byte & 0xC0 == 0x80]
    (tmp_path / "body.json").write_bytes(body)
    out = run_configured(f"""
body = open({str(tmp_path / "body.json")!r}, "rb").read()
results = {{"whole": None, "cut": []}}
r = dodidod_wrap.stream_process(body, mime_type="application/json", api_user="alice", api_id="api-1")
results["whole"] = r.redacted_content.decode()
for cut in {cuts!r}:
    r = dodidod_wrap.stream_process(iter([body[:cut], body[cut:]]), mime_type="application/json",
                                    api_user="alice", api_id="api-1")
    results["cut"].append(r.redacted_content.decode())
print(json.dumps(results))
""", backend, database, tmp_path, VYR_REDACTION_STRATEGY="by_values", CQF_ENABLE_MORVA="false")
    whole = json.loads(out["whole"])
    assert whole["a"].startswith("!-REDACTED ") and whole["b"]["c"] == whole["a"]
    assert whole["d"] == words(90, 72)
    assert len(cuts) == 9
    for cut, content in zip(cuts, out["cut"]):
        assert content == out["whole"], cut
