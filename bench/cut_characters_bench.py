#!/usr/bin/env python3
"""stream_process over files whose 8 KiB blocks end inside characters.

Run by hand (never a test), after scripts/build.sh:

    .venv/bin/python bench/cut_characters_bench.py [--mib 64] [--repeat 3]

A file is read in blocks of 8,192 bytes, so a text of characters of two to
four bytes has most of its blocks end inside one, which waits for the next
block (a text block is read from the bytes of its last whole character on,
the JSON scanner decodes it with the block that completes it). For plain
ASCII text and JSON (the inputs of stream_process_bench.py) and the same
shapes written with such characters, it times stream_process over the file,
serial (DODIDOD_PARALLEL_FROM past the input's size) and default, and prints
the best of --repeat runs in seconds with hashlib.sha256 of the same bytes
for scale. Run it with the build before a change and the build after, in
turns, to compare them.
"""

import argparse
import hashlib
import os
import random
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stream_process_bench as spb  # noqa: E402

# Words of Cyrillic, accented Latin, CJK and emoji characters (2, 2, 3 and 4
# bytes), among the ASCII ones.
WIDE_WORDS = ("\u0441\u0447\u0451\u0442 \u0434\u043e\u0433\u043e\u0432\u043e\u0440 \u043f\u043b\u0430\u0442\u0451\u0436 "
              "r\u00e9sum\u00e9 \u00fcberweisung stra\u00dfe "
              "\u8acb\u6c42\u66f8 \u9867\u5ba2 \u4f4f\u6240 \u652f\u6255\u3044 \u6771\u4eac "
              "\U0001F600 \U0001F4B3\U0001F4B0").split()


def widened(words):
    return list(words) + list(WIDE_WORDS) * 12


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=64, help="input size in MiB (default 64)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the fastest counts")
    args = parser.parse_args()
    size = args.mib * 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="dodidod-bench-") as tmp:
        os.environ["VYR_LOCAL_DATA_DIR"] = str(Path(tmp) / "data")
        os.chdir(tmp)
        import dodidod_wrap

        rng = random.Random(1)
        inputs = {
            "text": ("text/plain", spb.make_text(size, rng)),
            "wide text": ("text/plain", spb.make_text(size, rng, widened(spb.WORDS))),
            "JSON": ("application/json", spb.make_json(size, rng)),
            "wide JSON": ("application/json", spb.make_json(size, rng, widened(spb.WORDS), ensure_ascii=False)),
        }
        print(f"input size {size / 2**20:.0f} MiB from a path (8 KiB blocks), best of {args.repeat}")
        for name, (mime_type, body) in inputs.items():
            path = spb.write_input(Path(tmp) / f"input-{name.replace(' ', '_')}", body)
            cut = sum(1 for at in range(8192, len(body), 8192) if body[at] & 0xC0 == 0x80)
            base, _, _ = spb.timed(lambda: hashlib.sha256(body).digest(), args.repeat)
            row = [f"{name:<10}", f"blocks cut in a character {cut / max(1, len(body) // 8192):5.1%}",
                   f"sha256 {base:.3f}"]
            for mode in ("serial", "parallel"):
                spb.set_parallel(mode)
                seconds, _, error = spb.timed(lambda: dodidod_wrap.stream_process(str(path), mime_type=mime_type),
                                              args.repeat)
                row.append(f"{mode} {seconds:.3f}" + (f" ({error[:80]})" if error else ""))
            print("  ".join(row), flush=True)
            path.unlink()


if __name__ == "__main__":
    main()
