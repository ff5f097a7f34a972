"""enable_gzip_compression and disable_gzip_compression: the stored threshold
as their log lines report it, and their argument errors."""

import pytest

import dodidod_wrap

from conftest import RECORDER, run_ok

MAX_U64 = 2**64 - 1


def test_switches_store_the_threshold_and_log_it():
    out = run_ok(RECORDER + f"""
import dodidod_wrap
watch("dodidod.tazel_apis")

class Index:
    def __index__(self):
        return 4096

results = [
    dodidod_wrap.enable_gzip_compression(100),
    dodidod_wrap.enable_gzip_compression(threshold=5000),
    dodidod_wrap.disable_gzip_compression(),
    dodidod_wrap.enable_gzip_compression(0),
    dodidod_wrap.enable_gzip_compression({MAX_U64}),
    dodidod_wrap.enable_gzip_compression(True),
    dodidod_wrap.enable_gzip_compression(Index()),
]
print(results)
for name, level, message in records:
    print(name, level, message)
""")
    assert out.splitlines() == [
        "[None, None, None, None, None, None, None]",
        "dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: 256",
        "dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: 5000",
        "dodidod.tazel_apis INFO Gzip compression disabled for all API requests",
        "dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: 256",
        f"dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: {MAX_U64}",
        "dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: 256",
        "dodidod.tazel_apis INFO Gzip compression re-enabled with threshold: 4096",
    ]


@pytest.mark.parametrize(("args", "kwargs", "error", "text"), [
    (("1024",), {}, TypeError, "threshold"),
    ((1024.0,), {}, TypeError, "threshold"),
    ((None,), {}, TypeError, "threshold"),
    ((-1,), {}, OverflowError, "threshold"),
    ((2**64,), {}, OverflowError, "threshold"),
    ((), {}, TypeError, "threshold"),
    ((1, 2), {}, TypeError, "enable_gzip_compression"),
    ((), {"limit": 1}, TypeError, "limit"),
])
def test_enable_refuses_what_is_no_unsigned_64_bit_integer(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        dodidod_wrap.enable_gzip_compression(*args, **kwargs)


def test_disable_takes_no_arguments():
    with pytest.raises(TypeError):
        dodidod_wrap.disable_gzip_compression(1)
    assert dodidod_wrap.disable_gzip_compression() is None
    assert dodidod_wrap.enable_gzip_compression(1024) is None
