#!/usr/bin/env python3
"""classify_and_decode_content against Python's own decoding of the same JSON.

Run by hand (never a test), after scripts/build.sh:

    .venv/bin/python bench/content_typer_bench.py [--json-mib 64] [--mib 8] [--repeat 3]

Generates gzip-compressed JSON (64 MiB decoded) and YAML and XML texts (8 MiB
each), then times classify_and_decode_content on each, and gzip.decompress,
bytes.decode and json.loads in a row on the same JSON. Prints each time, the
JSON time as a multiple of Python's, and the memory each call added at its
peak as a multiple of the decoded size.

Goals: JSON within 1.5x of Python's run, with peak memory no higher.
"""

import argparse
import gzip
import json
import random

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
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the fastest counts")
    args = parser.parse_args()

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


if __name__ == "__main__":
    main()
