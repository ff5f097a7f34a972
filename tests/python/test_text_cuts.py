"""A text body reads the same however it is delivered: as bytes, from an
iterator cut anywhere, or from a file read in 8,192-byte blocks, it gives the
processed text, fingerprints (in their order), digest, index file and content
of the body given whole as bytes, which is the oracle of every delivery. The
bodies are drawn with blanks, tabs, CR LF, escapes, combining marks, "x/a_b",
typographic and other non-ASCII characters beside every cut. With OBO, a
denied passage cut beside its blanks stays redacted."""

import json

import dodidod_wrap
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from test_obo_pipeline import clear_chunks, deny_every, run_configured

pytestmark = pytest.mark.usefixtures("in_tmp_cwd")

BLOCK = 8192
PIECES = ["word", "ab", "Q", " ", "  ", "\t", "\n", "\r\n", "\r", " \n", "\n\n",
          "\\n", "\\t", "\\r\\n", "\\\\", "\\\"", "\\u00e9", "\\u00C3\\u00A9", "\\\\u0041", "\\x41", "\\xC3\\xA9",
          "\\u005c", "\\u", "\\x", "\\u00", "\\", "\\q",
          "e\u0301", "\u0301", "a\u0323\u0301", "\u00e9", "\u00c3\u00a9", "\u0436", "\u6771", "\U0001F600",
          "\u201c", "\u201d", "\u2014", "\u2026", "\u00a0", "\ufb01", "\u3000", "\u2028", "\u20ac",
          "x/a_b", "/", "/a", "_b", "path/c_d"]


def index_bytes(result) -> bytes:
    if not result.ruva_filename:  # too short for a chunk: no file
        return b""
    with open(result.ruva_filename, "rb") as f:
        return f.read()


def seen(result) -> dict:
    return {"text": b"".join(result.input_blocks), "fingerprints": list(result.fingerprints.items()),
            "sha256": result.sha256, "content": result.redacted_content, "index": result.ruva_filename}


def same_index(a: bytes, b: bytes) -> bool:
    # Two runs may fall in different seconds: their ingestion times differ.
    return len(a) == len(b) and sum(x != y for x, y in zip(a, b)) <= 4


def check_delivery(body: bytes, source, blocks: int, what: str) -> None:
    whole = dodidod_wrap.stream_process(body, mime_type="text/plain")
    whole_seen, whole_index = seen(whole), index_bytes(whole)
    got = dodidod_wrap.stream_process(source, mime_type="text/plain")
    assert len(got.input_blocks) == blocks, what
    assert seen(got) == whole_seen, what
    assert same_index(index_bytes(got), whole_index), what


@st.composite
def text_bodies(draw):
    pieces = draw(st.lists(st.sampled_from(PIECES), min_size=1, max_size=60))
    return "".join(pieces).encode()


@settings(max_examples=120, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_an_iterator_cut_anywhere_reads_as_the_whole_body(data):
    body = data.draw(text_bodies())
    cuts = sorted(set(data.draw(st.lists(st.integers(1, max(1, len(body) - 1)), max_size=12))))
    blocks = [body[a:b] for a, b in zip([0] + cuts, cuts + [len(body)])]
    check_delivery(body, iter(blocks), len(blocks), f"cuts {cuts}")
    # A byte at a time.
    check_delivery(body, iter([body[i:i + 1] for i in range(len(body))]), len(body), "bytes one by one")


@settings(max_examples=60, deadline=None, derandomize=True, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_a_files_blocks_read_as_the_whole_body(data, tmp_path_factory):
    body = data.draw(text_bodies())
    # Filler before the body puts the first 8,192-byte edge where drawn.
    at = data.draw(st.integers(0, len(body)))
    filler = ("lorem ipsum dolor " * 600).encode()[:BLOCK - at]
    padded = filler + body + b" tail " + body
    path = tmp_path_factory.mktemp("cuts") / "body.txt"
    path.write_bytes(padded)
    check_delivery(padded, str(path), -(-len(padded) // BLOCK), f"first block ends at {at}")


def test_long_text_files_read_as_the_whole_body(tmp_path):
    # Several megabytes: the run lends its work past the first, and the
    # encoding repair is off past the first mebibyte; 8 KiB edges land in
    # every kind of piece.
    import random
    rng = random.Random(64)
    words = [w.encode() for w in PIECES] + [b"lorem", b"ipsum", b"dolor", b"sit", b"amet"] * 8
    body = b" ".join(rng.choice(words) for _ in range(700_000))
    path = tmp_path / "long.txt"
    path.write_bytes(body)
    blocks = [body[i:i + 10_007] for i in range(0, len(body), 10_007)]
    check_delivery(body, str(path), -(-len(body) // BLOCK), "file")
    check_delivery(body, iter(blocks), len(blocks), "iterator")


@pytest.mark.parametrize("first", [b"a", b"ab ", b"\n", b" \t", b"\r\n"])
def test_a_body_whose_first_mebibyte_is_unlike_the_rest(tmp_path, first):
    # Past the first mebibyte the text goes in units between free cuts: a
    # text that has not begun by then (all whitespace so far) still loses
    # the whitespace it begins with.
    import random
    rng = random.Random(65)
    words = [w.encode() for w in PIECES] + [b"lorem", b"ipsum", b"dolor"] * 4
    head = (first * ((3 << 19) // len(first) + 1))[: 3 << 19]
    body = head + b" ".join(rng.choice(words) for _ in range(400_000))
    path = tmp_path / "uneven.txt"
    path.write_bytes(body)
    check_delivery(body, str(path), -(-len(body) // BLOCK), f"file, first part of {first!r}")
    blocks = [body[i:i + 10_007] for i in range(0, len(body), 10_007)]
    check_delivery(body, iter(blocks), len(blocks), f"iterator, first part of {first!r}")


# Runs in a configured interpreter: the graph denies every chunk of the body
# given whole that holds any of the passage (written in capitals and digits,
# the rest in small letters). Every cut from before the passage to after it,
# given as two blocks of an iterator and as a file whose first 8,192-byte
# block ends there, gives the whole body's fingerprints, redacts only denied
# chunks, and shows nothing of the passage outside the markers.
OBO_CUTS = r"""
import re
MARKER = re.compile(rb" ?!-REDACTED [0-9]+B [A-Z.]+-! ?")
case = json.load(open(CASE))
body = case["body"].encode()
denied = set(case["denied"])
first, last = case["window"]

def observe(r):
    outside = MARKER.sub(b"", bytes(r.redacted_content))
    return {"fingerprints": sorted(dict(r.fingerprints)), "shows": re.search(rb"[A-Z0-9]", outside) is not None,
            "redacted": sorted(r.obo.get("obo.redact.nmers", []))}

def run(source):
    return observe(dodidod_wrap.stream_process(source, mime_type="text/plain", api_user="alice", api_id="api-1"))

whole = run(body)
problems = []
if whole["shows"] or not whole["redacted"]:
    problems.append("whole")
for cut in range(first, last):
    for what, source, oracle in (("iterator", lambda: iter([body[:cut], body[cut:]]), whole),
                                 ("file", None, None)):
        if what == "file":
            padded = b"x" * (8192 - cut) + body
            with open(FILE, "wb") as f:
                f.write(padded)
            source, oracle = (lambda: FILE), run(padded)
        got = run(source())
        if (got["fingerprints"] != oracle["fingerprints"] or got["shows"] or not got["redacted"]
                or not set(got["redacted"]) <= denied):
            problems.append(f"{what} cut at {cut}")
print(json.dumps(problems[:5]))
"""


def obo_body() -> tuple[str, int, int]:
    import random
    rng = random.Random(71)
    gaps = [" ", " ", " ", "  ", "\t", " \r\n", " \\n ", "\n\n", "\\t"]

    def words(count, capitals):
        letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" if capitals else "abcdefghijklmnopqrstuvwxyz"
        return "".join("".join(rng.choice(letters) for _ in range(rng.randint(2, 8))) + rng.choice(gaps)
                       for _ in range(count))

    before = words(150, False) + " \t "
    passage = words(30, True).rstrip(" \t\r\n\\nt")
    body = before + passage + "  \r\n " + words(150, False)
    return body, len(before.encode()) - 30, len((before + passage).encode()) + 30


@pytest.mark.parametrize("strategy", ["by_values", "by_nmers", "by_keys[(secret)]"])
def test_a_denied_passage_stays_redacted_wherever_a_text_is_cut(backend, database, tmp_path, strategy):
    body, first, last = obo_body()
    chunks = clear_chunks(body.encode(), "text/plain")
    denied = [n for n, c in chunks.items() if any(chr(b).isupper() or chr(b).isdigit() for b in c)]
    assert len(denied) > 2
    deny_every(backend, denied)
    (tmp_path / "case.json").write_text(json.dumps({"body": body, "denied": denied, "window": [first, last]}))
    script = f"CASE = {str(tmp_path / 'case.json')!r}\nFILE = {str(tmp_path / 'body.txt')!r}\n" + OBO_CUTS
    out = run_configured(script, backend, database, tmp_path, VYR_REDACTION_STRATEGY=strategy,
                         CQF_ENABLE_MORVA="false")
    assert out == [], out
