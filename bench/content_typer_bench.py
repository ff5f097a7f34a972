#!/usr/bin/env python3
"""classify_and_decode_content against Python's own decoding of the same JSON.

Run by hand (never a test), after scripts/build.sh:

    .venv/bin/python bench/content_typer_bench.py [--json-mib 64] [--mib 8] [--base64-mib 4] [--repeat 3]

Generates gzip-compressed JSON (64 MiB decoded) and YAML and XML texts (8 MiB
each), then times classify_and_decode_content on each, and gzip.decompress,
bytes.decode and json.loads in a row on the same JSON. Prints each time, the
JSON time as a multiple of Python's, and the memory each call added at its
peak as a multiple of the decoded size.

Then base64: the base64 text of 4 MiB of random bytes, decoded by
base64.b64decode with and without validate=True and by
classify_and_decode_content(is_base64=True), whose result is checked to be
the bytes encoded. The decoder alone is the call on the base64 text less the
same call on the decoded bytes, which does all the rest of its work; both are
printed, as multiples of base64.b64decode(validate=True). The same text broken
into lines of 76 characters (base64.encodebytes) follows, against
b64decode without validation (validate=True refuses line breaks).

Goals: JSON within 1.5x of Python's run, with peak memory no higher; the
base64 decoder at most the time of base64.b64decode(validate=True).
"""

import argparse
import base64
import gzip
import json
import random
import time

from stream_process_bench import WORDS, make_json, release_free_memory, timed

TIME_GOAL = 1.5


def make_yaml(size: int, rng: random.Random) -> bytes:
    lines, total, i = ["records:"], 0, 0
    while total < size:
        record = (f"  - id: {i}\n    name: {' '.join(rng.choices(WORDS, k=3))}\n"
                  f"    description: {' '.join(rng.choices(WORDS, k=rng.randint(15, 60)))}\n"
                  f"    amount: {rng.randint(1, 10**6) / 100}\n")
        lines.append(record)
        total += len(record)
        i += 1
    return "\n".join(lines).encode()


def make_xml(size: int, rng: random.Random) -> bytes:
    parts, total, i = ['<?xml version="1.0"?>\n<records>'], 0, 0
    while total < size:
        record = (f'<record id="{i}"><name>{" ".join(rng.choices(WORDS, k=3))}</name>'
                  f'<description>{" ".join(rng.choices(WORDS, k=rng.randint(15, 60)))}</description></record>\n')
        parts.append(record)
        total += len(record)
        i += 1
    parts.append("</records>")
    return "".join(parts).encode()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json-mib", type=int, default=64, help="decoded JSON size in MiB (default 64)")
    parser.add_argument("--mib", type=int, default=8, help="YAML and XML size in MiB (default 8)")
    parser.add_argument("--base64-mib", type=int, default=4, help="random bytes encoded as base64, in MiB (default 4)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the fastest counts")
    parser.add_argument("--base64-only", action="store_true", help="run only the base64 table")
    args = parser.parse_args()
    if args.base64_only:
        base64_run(args.base64_mib, args.repeat)
        return

    import dodidod_wrap

    rng = random.Random(1)
    decoded_json = make_json(args.json_mib << 20, rng)
    packed_json = gzip.compress(decoded_json, compresslevel=6)
    yaml_text = make_yaml(args.mib << 20, rng)
    xml_text = make_xml(args.mib << 20, rng)
    release_free_memory()

    def python_json():
        return json.loads(gzip.decompress(packed_json).decode("utf-8"))

    rows = [
        ("JSON (gzip)", "python gzip+decode+json.loads", len(decoded_json), python_json),
        ("JSON (gzip)", "classify_and_decode_content", len(decoded_json),
         lambda: dodidod_wrap.classify_and_decode_content(packed_json, content_type="application/json",
                                                          content_encoding="gzip")),
        ("YAML", "classify_and_decode_content", len(yaml_text),
         lambda: dodidod_wrap.classify_and_decode_content(yaml_text, content_type="application/yaml")),
        ("XML", "classify_and_decode_content", len(xml_text),
         lambda: dodidod_wrap.classify_and_decode_content(xml_text, content_type="application/xml")),
    ]
    print(f"JSON {len(decoded_json) / 2**20:.0f} MiB decoded ({len(packed_json) / 2**20:.1f} MiB gzip), "
          f"YAML and XML {args.mib} MiB; best of {args.repeat}; memory as a multiple of the decoded size\n")
    header = f"{'input':<12} {'call':<30} {'seconds':>8} {'MB/s':>7} {'x python':>9} {'peak':>7}"
    print(header)
    print("-" * len(header))
    python = None
    for name, label, size, fn in rows:
        seconds, peak, error = timed(fn, args.repeat)
        if python is None:
            python = (seconds, peak)
        ratio = f"{seconds / python[0]:9.2f}" if name.startswith("JSON") else f"{'':>9}"
        print(f"{name:<12} {label:<30} {seconds:8.3f} {size / seconds / 1e6:7.1f} {ratio} {peak / size:6.2f}x")
        if error:
            print(f"{'':<12} failed: {error[:200]}")
    print(f"\ngoals: JSON within {TIME_GOAL}x of Python's run, peak memory no higher than Python's")
    base64_run(args.base64_mib, args.repeat)


def best_time(fn, repeat: int) -> float:
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def base64_run(mib: int, repeat: int) -> None:
    """The content typer's base64 step against Python's decoder."""
    import dodidod_wrap

    raw = random.Random(3).randbytes(mib << 20)
    flat = base64.b64encode(raw)
    lines = base64.encodebytes(raw)
    classify = dodidod_wrap.classify_and_decode_content
    for text in (flat, lines):
        result = classify(text, is_base64=True)
        if not result.metadata.was_base64 or bytes(result.data) != raw:
            print(f"base64: the call did not give back the encoded bytes ({len(text)} characters)")
            return
    # Many short runs, interleaved, so every row sees the same machine.
    rounds = max(5, 5 * repeat)
    rows = {
        "b64decode(validate=True)": lambda: base64.b64decode(flat, validate=True),
        "b64decode": lambda: base64.b64decode(flat),
        "call on the decoded bytes": lambda: classify(raw),
        "call, is_base64=True": lambda: classify(flat, is_base64=True),
        "lines: b64decode": lambda: base64.b64decode(lines),
        "lines: call, is_base64=True": lambda: classify(lines, is_base64=True),
    }
    best = {name: None for name in rows}
    for _ in range(rounds):
        for name, fn in rows.items():
            t = best_time(fn, 1)
            best[name] = t if best[name] is None else min(best[name], t)
    python = best["b64decode(validate=True)"]
    decoder = best["call, is_base64=True"] - best["call on the decoded bytes"]
    decoder_lines = best["lines: call, is_base64=True"] - best["call on the decoded bytes"]
    print(f"\nbase64 of {mib} MiB of random bytes ({len(flat) / 2**20:.2f} MiB of text), best of {rounds}, "
          f"x b64decode(validate=True)\n")
    header = f"{'what':<38} {'ms':>8} {'x python':>9}"
    print(header)
    print("-" * len(header))
    shown = list(best.items())
    shown.insert(4, ("decoder alone (call less call on bytes)", decoder))
    shown.append(("lines: decoder alone", decoder_lines))
    for name, seconds in shown:
        print(f"{name:<38} {seconds * 1e3:8.2f} {seconds / python:9.2f}")
    print(f"\ngoal: the decoder at most b64decode(validate=True): {'met' if decoder <= python else 'missed'}")


if __name__ == "__main__":
    main()
