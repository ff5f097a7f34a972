#!/usr/bin/env python3
"""Fingerprints the samples shipped under samples/ and shows what the module
returns: the SHA-256, the fingerprints, the JSON paths they came from and the
RUVA index files written and staged.

No server is needed. Everything the run writes goes under one data directory,
`.samples-data/` at the top of the checkout (or DODIDOD_SAMPLES_DATA), never
into the user's home: it is the workspace root (VYR_LOCAL_DATA_DIR) and the
working directory, under which the index files land in `.dodidod/`.
"""

import hashlib
import logging
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "samples"
DATA = Path(os.environ.get("DODIDOD_SAMPLES_DATA", ROOT / ".samples-data")).resolve()

# Set before the module starts: the workspace reads its root once.
os.environ["VYR_LOCAL_DATA_DIR"] = str(DATA)
DATA.mkdir(parents=True, exist_ok=True)
os.chdir(DATA)

# The module's warnings (for example that no configuration was loaded) in
# order with the report.
sys.stdout.reconfigure(line_buffering=True)
logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="   [%(levelname)s %(name)s] %(message)s")

import dodidod_wrap  # noqa: E402

MIME_TYPES = {".json": "application/json", ".txt": "text/plain"}


def shown(path: str) -> str:
    return os.path.relpath(path, ROOT) if path else "(none)"


def report(sample: Path) -> None:
    mime_type = MIME_TYPES.get(sample.suffix, "application/octet-stream")
    result = dodidod_wrap.stream_process(str(sample), mime_type=mime_type)
    body = sample.read_bytes()
    digest = result.sha256.hex()
    assert result.sha256 == hashlib.sha256(body).digest(), "SHA-256 differs from hashlib"

    print(f"== {sample.relative_to(ROOT)}  ({mime_type})")
    print(f"   bytes:         {result.input_bytes} in {len(result.input_blocks)} block(s)")
    print(f"   SHA-256:       {digest}  (matches hashlib)")
    print(f"   fingerprints:  {len(result.fingerprints)}")
    paths = sorted(set(result.json_value_paths.values()))
    if paths:
        print(f"   JSON paths:    {len(paths)} fingerprinted, e.g.")
        for path in paths[:5]:
            print(f"                  {path}")
    elif result.fingerprints:
        nmer, chunk = next(iter(result.fingerprints.items()))
        preview = chunk[:48].decode("utf-8", "replace").replace("\n", " ")
        print(f"   first chunk:   nmer {nmer:#010x}: {preview!r}...")
    print(f"   RUVA file:     {shown(result.ruva_filename or '')}")
    if result.raw_ruva_filename:
        print(f"   raw RUVA file: {shown(result.raw_ruva_filename)}")


def main() -> int:
    samples = sorted(p for p in SAMPLES.iterdir() if p.is_file())
    if not samples:
        print(f"no samples in {SAMPLES}")
        return 1
    print(f"dodidod_wrap {dodidod_wrap.build_info()['version']}; data directory {shown(str(DATA))}")
    # The job runs without configure (it needs no back end), so the module's
    # first run warns that it builds its workspace from the environment.
    print("(offline, without configure: the first run's warning that the workspace is built from the"
          " environment is expected; see the README)\n")
    for sample in samples:
        report(sample)
        print()
    staging = DATA / "intersector" / "staging"
    if staging.is_dir():
        print(f"staged in {shown(str(staging))}:")
        for entry in sorted(staging.iterdir()):
            print(f"   {entry.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
