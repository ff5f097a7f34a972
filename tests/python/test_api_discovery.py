"""API names, ids and the name hash."""

import dodidod_wrap
import pytest
from dodidod_wrap import build_api_name, generate_api_id, xxhash64


@pytest.mark.parametrize("host, path, name", [
    ("svc:8080", "/shop/users/", "svc:8080/shop/users"),
    ("svc:8080", "/shop/users/%7Bid%7D/orders", "svc:8080/shop/users"),
    ("svc:8080", "/", "svc:8080"),
    ("svc:8080", "", "svc:8080"),
    ("svc:8080", "/shop//x", "svc:8080/shop//x"),
    ("h", "%2F", "h"),
    ("h", "/a/b%20c/d", "h/a"),
    ("h/", "/a", "h//a"),
    ("h", "/a/b?q=%20", "h/a"),
    ("h", "/a/b?q=1", "h/a/b?q=1"),
])
def test_build_api_name(host, path, name):
    assert build_api_name(host, path) == name
    assert build_api_name(host=host, path=path) == name


def test_hash_and_id():
    # XXH64 of nothing with the API-name seed, and of a known name.
    empty = xxhash64("")
    assert 0 <= empty < 2**64
    assert xxhash64(data="") == empty
    for name in ["", "svc:8080/shop/users", "⋊⋉"]:
        api_id = generate_api_id(name)
        assert api_id == f"API-{xxhash64(name)}"
        assert api_id[4:].isdigit()
    assert xxhash64("a") != xxhash64("b")


def test_arguments_must_be_texts():
    with pytest.raises(TypeError, match="argument 'data'"):
        xxhash64(b"x")
    with pytest.raises(TypeError, match="argument 'api_name'"):
        generate_api_id(None)
    with pytest.raises(TypeError, match="argument 'path'"):
        build_api_name("h", 1)
    with pytest.raises(TypeError, match="argument 'index_name'"):
        dodidod_wrap.emit_api_discovery("h", "/", "GET", "https", "s", "t", index_name=None)
