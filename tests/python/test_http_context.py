"""HttpContext: a plain record Python can build, read, change and print."""

import dodidod_wrap
import pytest
from dodidod_wrap import HttpContext


def test_fields_read_back_and_repr_shows_host_path_method_status():
    ctx = HttpContext("backend:8080", "/orders", "POST", 201, 12)
    assert (ctx.api_host, ctx.api_path, ctx.http_method, ctx.status_code) == ("backend:8080", "/orders", "POST", 201)
    assert ctx.latency_ms == 12.0 and type(ctx.latency_ms) is float
    assert ctx.content_type is None
    assert repr(ctx) == str(ctx) == "HttpContext(host=backend:8080, path=/orders, method=POST, status=201)"

    ctx.api_host = "other"
    ctx.latency_ms = 3.5
    ctx.content_type = "text/plain"
    assert repr(ctx) == "HttpContext(host=other, path=/orders, method=POST, status=201)"
    assert ctx.content_type == "text/plain"
    ctx.content_type = None
    assert ctx.content_type is None

    empty = HttpContext(api_host="", api_path="", http_method="", status_code=0, latency_ms=0.0, content_type="x")
    assert repr(empty) == "HttpContext(host=, path=, method=, status=0)"
    assert empty.content_type == "x"


@pytest.mark.parametrize("host, path, shown_host, shown_path", [
    ("user:pw-4711@backend:8080", "/orders?token=tk-4711&page=2", "****@backend:8080", "/orders?token=****&page=2"),
    ("https://bob@h.example", "/a;jsessionid=js-4711;v=1?X-Amz-Signature=sg-4711#top",
     "https://****@h.example", "/a;jsessionid=****;v=1?X-Amz-Signature=****#top"),
    ("backend:8080", "//u:pw-4711@files.example/x.csv?api_key=ak-4711&name=x",
     "backend:8080", "//****@files.example/x.csv?api_key=****&name=x"),
    ("h.example", "/search?q=alice&page=2", "h.example", "/search?q=alice&page=2"),
])
def test_repr_hides_user_information_and_credential_query_values(host, path, shown_host, shown_path):
    ctx = HttpContext(host, path, "GET", 200, 1.0)
    assert repr(ctx) == str(ctx) == f"HttpContext(host={shown_host}, path={shown_path}, method=GET, status=200)"
    assert "4711" not in repr(ctx)
    # The fields themselves keep what was given.
    assert (ctx.api_host, ctx.api_path) == (host, path)


@pytest.mark.parametrize("status, expected", [(0, 0), (65535, 65535), (True, 1)])
def test_status_code_range(status, expected):
    assert HttpContext("h", "/", "GET", status, 0).status_code == expected


@pytest.mark.parametrize("status", [-1, 65536, 2**70])
def test_status_code_out_of_range(status):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        HttpContext("h", "/", "GET", status, 0)
    ctx = HttpContext("h", "/", "GET", 7, 0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        ctx.status_code = status
    assert ctx.status_code == 7


def test_wrong_types_name_the_parameter():
    for args, name in [((1, "/", "GET", 0, 0), "api_host"), (("h", None, "GET", 0, 0), "api_path"),
                       (("h", "/", b"GET", 0, 0), "http_method"), (("h", "/", "GET", "200", 0), "status_code"),
                       (("h", "/", "GET", 0, "fast"), "latency_ms"), (("h", "/", "GET", 0, 0, 5), "content_type")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            HttpContext(*args)
    ctx = HttpContext("h", "/", "GET", 0, 0)
    with pytest.raises(TypeError, match="argument 'api_path'"):
        ctx.api_path = 5
    with pytest.raises(TypeError):
        HttpContext("h", "/", "GET", 0)
    with pytest.raises(TypeError):
        HttpContext("h", "/", "GET", 0, 0, None, 1)
    with pytest.raises(TypeError):
        HttpContext("h", "/", "GET", 0, 0, api_host="again")


def test_attributes_cannot_be_deleted():
    ctx = HttpContext("h", "/keep", "GET", 0, 0)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del ctx.api_path
    assert ctx.api_path == "/keep"


def test_class_documentation_and_identity():
    assert HttpContext.__text_signature__ == (
        "(api_host, api_path, http_method, status_code, latency_ms, content_type=None)")
    assert HttpContext.__doc__.startswith("HTTP request/response context, designed for cross-FFI compatibility.")
    assert HttpContext.status_code.__doc__ == "HTTP status code (0 for requests, actual code for responses)."
    assert HttpContext.http_method.__doc__ == "HTTP method: GET, POST, PUT, DELETE, etc."
    assert HttpContext.latency_ms.__doc__ == "End-to-end latency in milliseconds."
    assert HttpContext.content_type.__doc__ == "Content-Type header value (if available)."
    assert HttpContext.__module__ == "dodidod_wrap"
    a, b = HttpContext("h", "/", "GET", 0, 0), HttpContext("h", "/", "GET", 0, 0)
    assert a != b and a == a and hash(a) != hash(b)
    with pytest.raises(TypeError):
        HttpContext.api_host.__set__(object(), "x")
    assert dodidod_wrap.__all__.index("HttpContext") == dodidod_wrap.__all__.index("explain_redaction") + 1
