"""Memory under hostile input and when it runs out: a short YAML text cannot
make the module copy gigabytes, and an allocation that fails in native code
reaches Python as MemoryError with the process alive."""

import pytest

from conftest import RECORDER, run_ok, scrubbed_env

# Prelude: `vm_bytes()` is the process's address space now; `limit_memory(n)`
# caps it at n bytes beyond that (the call's allocations fail past it), and
# `unlimit()` lifts the cap again.
ADDRESS_SPACE = """
import resource
def vm_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
_soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
def limit_memory(extra):
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, _hard))
def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (_soft, _hard))
def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""


def test_yaml_that_copies_large_values_is_left_out_within_bounded_memory():
    # Each text names a large value many times over, through aliases or
    # anchors; copied out, each would take from 100 MB to 6 GB. The address
    # space is capped at 1 GiB above the start, so a run that copies fails
    # rather than taking the machine's memory.
    out = run_ok(
        RECORDER
        + ADDRESS_SPACE
        + """
import logging
watch("dodidod.content_typer", logging.WARNING)
import dodidod_wrap
big = "x" * 100_000
texts = {
    "a large scalar aliased 60,000 times": "a: &a " + big + "\\nb:\\n" + "- *a\\n" * 60_000,
    "the same in a flow sequence": "a: &a " + big + "\\nb: [" + "*a, " * 60_000 + "]\\n",
    "a mapping of large values aliased": "a: &a {k1: " + big + ", k2: " + big + "}\\nb: [" + "*a, " * 20_000 + "]\\n",
    "120 anchored levels around a large scalar":
        "".join(f"&a{i} [" for i in range(120)) + "y" * 1_000_000 + "]" * 120,
}
payloads = {what: text.encode() for what, text in texts.items()}
dodidod_wrap.classify_and_decode_content(b"a: &a " + big.encode() + b"\\nb: [*a, *a]\\n", "application/yaml")
records.clear()
baseline = peak_bytes()
limit_memory(1 << 30)
for what, payload in payloads.items():
    result = dodidod_wrap.classify_and_decode_content(payload, "application/yaml")
    print(what, "|", result.category, result.structured_data is None)
unlimit()
print("added MiB", (peak_bytes() - baseline) >> 20)
print("left out", sum(m.endswith("structured data left out") for m in messages()))
"""
    )
    lines = out.splitlines()
    assert [line.split(" | ")[1] for line in lines[:4]] == ["lightweight True"] * 4, out
    assert int(lines[4].split()[-1]) < 64, out
    assert lines[5] == "left out 4", out


@pytest.mark.parametrize(
    "call",
    [
        # Flattening a JSON body of 400,000 members takes several times its size.
        'dodidod_wrap.classify_and_decode_content(payload, "application/json")',
        # Chunking a 32 MB text body takes more than its size again.
        "dodidod_wrap.stream_process(payload)",
    ],
)
def test_memory_running_out_in_native_code_is_memory_error(call, tmp_path):
    out = run_ok(
        ADDRESS_SPACE
        + f"""
import json
import dodidod_wrap
if "stream_process" in {call!r}:
    payload = bytes(range(256)).hex().encode() * (1 << 16)
else:
    payload = json.dumps({{f"member{{i:07d}}": "v" * 80 for i in range(400_000)}}).encode()
dodidod_wrap.stream_process(b"warm up " * 100)
for attempt in range(2):
    limit_memory(32 << 20)
    try:
        {call}
        print("no error")
    except BaseException as error:
        print(type(error).__name__)
    finally:
        unlimit()
# Alive, and the same call works with room to work in.
print(type({call}).__name__)
""",
        cwd=tmp_path,
        env=scrubbed_env(VYR_LOCAL_DATA_DIR=str(tmp_path / "data")),
        timeout=300,
    )
    assert out.split()[:2] == ["MemoryError", "MemoryError"], out
    assert out.split()[2] in ("ContentTyperResult", "VyrResults"), out
