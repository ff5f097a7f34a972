"""No secret survives the maskers, whatever form it is handed over in: hosts
with or without a scheme, user information holding raw delimiters, paths and
local file names with queries, scheme-relative paths and the same trimmed
into a longer path, headers as mappings or name/value pairs, and back-end
replies that quote the request as JSON or as text.

The cases are generated from their parts, so the generator itself knows which
parts are secret (the oracle): every secret is a marker of capitals and
digits that no other part of a case contains, and the property is that no
marker appears in what the masker shows. The maskers are reached through the
test extension (the same functions every log line and error text uses)."""

import base64
import html
import json
import re
import urllib.parse
import xml.sax.saxutils

from hypothesis import given, settings, strategies as st

SETTINGS = settings(max_examples=300, deadline=None)

# ---- the parts ---------------------------------------------------------------


@st.composite
def marker(draw, tag: str) -> str:
    """A secret: capitals, digits, capitals; never part of anything else."""
    letters = st.text("ABCDEFGHJKLMNPQRSTUVWXYZ", min_size=3, max_size=5)
    return f"{tag}{draw(letters)}{draw(st.integers(1000, 99999))}{draw(letters)}"


@st.composite
def password(draw, delimiters: str) -> tuple[str, list[str]]:
    """Marker pieces joined by raw delimiters, as a caller types them."""
    pieces = draw(st.lists(marker("P"), min_size=1, max_size=3))
    text = pieces[0]
    for piece in pieces[1:]:
        text += draw(st.text(delimiters, min_size=1, max_size=2)) + piece
    return text, pieces


@st.composite
def user_information(draw, delimiters: str = "#/? @:") -> tuple[str, list[str]]:
    user = draw(marker("U"))
    if draw(st.booleans()):
        return user, [user]
    secret, pieces = draw(password(delimiters))
    return f"{user}:{secret}", [user] + pieces


HOSTS = st.sampled_from(["h.example", "127.0.0.1", "[::1]", "svc-1.internal", "localhost"])
PORTS = st.one_of(st.just(""), st.integers(1, 65535).map(lambda p: f":{p}"))
PATHS = st.lists(st.sampled_from(["v1", "items", "@me", "a.csv", "users", "x%20y", "q@1.0"]), max_size=3).map(
    lambda segments: "".join("/" + s for s in segments))


@st.composite
def query(draw) -> tuple[str, list[str]]:
    """"?name=value&..." and maybe "#fragment"; every value is secret."""
    items = draw(st.lists(st.tuples(st.sampled_from(["token", "sig", "X-Amz-Signature", "page", "next"]),
                                    marker("Q")), max_size=3))
    text = ("?" + "&".join(f"{k}={v}" for k, v in items)) if items else ""
    secrets = [v for _, v in items]
    if draw(st.booleans()):
        value = draw(marker("F"))
        text += f"#frag={value}"
        secrets.append(value)
    return text, secrets


@st.composite
def host_form(draw, delimiters: str = "#/? @:") -> tuple[str, list[str]]:
    """[scheme:// or //] user information @ host [port] [path] [query]."""
    start = draw(st.sampled_from(["", "", "http://", "https://", "HTTP://", "//"]))
    info, secrets = draw(user_information(delimiters))
    tail, query_secrets = draw(query())
    text = f"{start}{info}@{draw(HOSTS)}{draw(PORTS)}{draw(PATHS)}{tail}"
    return text, secrets + query_secrets


def shows_none(shown: str, secrets: list[str], given_text: str):
    leaked = [s for s in secrets if s in shown]
    assert not leaked, f"{leaked} in {shown!r} (given {given_text!r})"


# ---- hosts, URLs and paths -------------------------------------------------------


@SETTINGS
@given(host_form())
def test_a_host_shows_no_user_information_or_query_value(testext, case):
    text, secrets = case
    shows_none(testext.mask("host", text), secrets, text)
    # Texts that show a path take it as a path unless it has an authority.
    if re.match(r"([A-Za-z]+:)?//", text):
        shows_none(testext.mask("path", text), secrets, text)


@SETTINGS
@given(host_form(delimiters="#/?@:"), st.sampled_from(["Check if {} is running", "'{}'", '["{}"]', "<{}>"]))
def test_a_url_in_running_text_shows_no_user_information_or_query_value(testext, case, sentence):
    # In running text a URL ends at a blank or a quote; no other delimiter
    # of a password ends it.
    text, secrets = case
    if "://" not in text:
        text = "https://" + text.lstrip("/")
    line = sentence.format(text)
    shows_none(testext.mask("running", line), secrets, line)


@st.composite
def path_form(draw) -> tuple[str, list[str]]:
    """A local file named with a query, a scheme-relative path, or a path
    with such an authority trimmed into it."""
    kind = draw(st.sampled_from(["file", "scheme-relative", "trimmed"]))
    tail, secrets = draw(query())
    if kind == "file":
        name = draw(st.sampled_from(["/tmp/x.csv", "downloads/report.pdf", "a b.txt", "/srv/@me/d.json"]))
        return name + tail, secrets
    # Trimmed into a longer path, a password's "/", "?" or "#" would split
    # the segment: only the scheme-relative form can carry them.
    info, info_secrets = draw(user_information("#/? @:" if kind == "scheme-relative" else " @:"))
    if kind == "trimmed" and ":" not in info:
        info += ":" + draw(marker("P"))
        info_secrets.append(info.rsplit(":", 1)[1])
    rest = f"{info}@files.example{draw(PATHS)}/a.csv{tail}"
    if kind == "scheme-relative":
        return "//" + rest, info_secrets + secrets
    lead = draw(st.sampled_from(["/alice/", "alice/", "b//alice/", "/"]))
    return lead + rest, info_secrets + secrets


@SETTINGS
@given(path_form())
def test_a_path_or_file_name_shows_no_user_information_or_query_value(testext, case):
    text, secrets = case
    shows_none(testext.mask("path", text), secrets, text)


# ---- dumps -------------------------------------------------------------------------

SECRET_NAMES = ["Authorization", "authorization", "COOKIE", "Cookie", "Set-Cookie", "Proxy-Authorization",
                "x-api-key", "X-CSRF-Token", "password", "client_secret", "access_token", "api_key", "privateKey"]


@st.composite
def headers(draw) -> tuple[object, list[str]]:
    """Secret headers among others, as a mapping or as name/value pairs
    (lists, tuples, or tuples of bytes as ASGI servers hand them over)."""
    entries, secrets = [], []
    for name in draw(st.lists(st.sampled_from(SECRET_NAMES), min_size=1, max_size=4, unique=True)):
        value = draw(marker("H"))
        secrets.append(value)
        shape = draw(st.sampled_from(["plain", "bearer", "cookie", "list"]))
        shown = {"plain": value, "bearer": f"Bearer {value}", "cookie": f"sid={value}; theme=dark",
                 "list": [value, "x"]}[shape]
        entries.append((name, shown))
    entries.append(("Accept", "*/*"))
    entries = draw(st.permutations(entries))
    form = draw(st.sampled_from(["dict", "lists", "tuples", "bytes"]))
    if form == "dict":
        return dict(entries), secrets
    if form == "lists":
        return [[n, v] for n, v in entries], secrets
    if form == "tuples":
        return [(n, v) for n, v in entries], secrets
    return [(n.encode(), v.encode() if isinstance(v, str) else v) for n, v in entries], secrets


@st.composite
def header_structure(draw) -> tuple[object, list[str]]:
    """Headers in every shape a caller may hand them over: as above, or as
    a block of "Name: value" lines, a list of such lines, or HAR-style
    {"name", "value"} objects (either member first)."""
    found, secrets = draw(headers())
    shape = draw(st.sampled_from(["as drawn", "block", "lines", "har"]))
    if shape == "as drawn":
        return found, secrets
    pairs = list(found.items()) if isinstance(found, dict) else [
        (n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v) for n, v in found]
    pairs = [(n, v if isinstance(v, str) else ", ".join(v)) for n, v in pairs]
    if shape == "block":
        return draw(st.sampled_from(["\r\n", "\n"])).join(f"{n}: {v}" for n, v in pairs), secrets
    if shape == "lines":
        return [f"{n}: {v}" for n, v in pairs], secrets
    return [dict([("name", n), ("value", v)][::draw(st.sampled_from([1, -1]))]) for n, v in pairs], secrets


@st.composite
def carried_body(draw) -> tuple[str, list[str]]:
    """A body value that carries credentials in a text of its own: JSON held
    in a string, or a form-encoded string, or form encoding inside JSON held
    in a string."""
    names = ["client_secret", "password", "refresh_token", "access_token", "api_key", "privateKey"]
    items = [(n, draw(marker("B"))) for n in draw(st.lists(st.sampled_from(names), min_size=1, max_size=3,
                                                                unique=True))]
    secrets = [v for _, v in items]
    form = urllib.parse.urlencode([("grant_type", "refresh_token")] + items + [("scope", "read write")])
    kind = draw(st.sampled_from(["json", "form", "form in json"]))
    if kind == "form":
        return form, secrets
    if kind == "json":
        return json.dumps(dict(items, note="ships on Tuesday"), indent=draw(st.sampled_from([None, 2]))), secrets
    return json.dumps({"request": {"body": form, "method": "POST"}}), secrets


@st.composite
def document(draw) -> tuple[object, list[str]]:
    """A document as the posting functions build and dump them."""
    found, secrets = draw(header_structure())
    carried, carried_secrets = draw(carried_body())
    secrets = secrets + carried_secrets
    host, host_secrets = draw(host_form())
    path, path_secrets = draw(path_form())
    tail, query_secrets = draw(query())
    where = draw(st.sampled_from(["request_headers", "upgrade_headers", "headers"]))
    value = {"C.REQ": {where: found, "host": host, "path": path, "query": tail.lstrip("?"), "body": carried},
             "api.host.name": host, "R.API": host + "/items", "object.id": path, "api.name": host,
             "event.headers": {"req": found}, "metadata": [{"nested": found, "payload": [carried]}]}
    return value, secrets + host_secrets + path_secrets + query_secrets


@SETTINGS
@given(document())
def test_a_dump_shows_no_secret_header_host_or_path(testext, case):
    value, secrets = case
    shows_none(testext.masked_dump(value), secrets, repr(value))


# ---- replies that quote the request ------------------------------------------------


def as_sent(value):
    """A value as the back end receives it in a document: JSON."""
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, (list, tuple)):
        return [as_sent(v) for v in value]
    if isinstance(value, dict):
        return {k: as_sent(v) for k, v in value.items()}
    return value


@st.composite
def quoted_request(draw) -> tuple[str, list[str]]:
    """A back end's error reply quoting the request, as JSON or as text."""
    found, secrets = draw(headers())
    pairs = list(found.items()) if isinstance(found, dict) else [
        (n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v) for n, v in found]
    pairs = [(n, v if isinstance(v, str) else ", ".join(v)) for n, v in pairs]
    host, host_secrets = draw(host_form(delimiters="#/?@:"))
    tail, query_secrets = draw(query())
    target = draw(PATHS) + "/x.csv" + draw(st.sampled_from([tail, tail.replace("?", "%3F", 1)]))
    url = "https://" + host.split("://")[-1].lstrip("/")
    quoted_document, document_secrets = draw(document())
    quoted_document = as_sent(quoted_document)
    secrets = secrets + host_secrets + query_secrets + document_secrets
    form = draw(st.sampled_from(["text", "json", "json in a string"]))
    if form == "text":
        end = draw(st.sampled_from(["\r\n", "\n"]))
        colon = draw(st.sampled_from([": ", ":", " : ", ":\t"]))
        lines = [f"PUT {target} HTTP/1.1", f"Host{colon}{host.split('://')[-1].lstrip('/')}"]
        lines += [f"{n}{colon}{v}" for n, v in pairs] + [f"Referer{colon}{url}"]
        return end.join(lines) + end + end + json.dumps(quoted_document), secrets
    quoted = {"request": {"method": "PUT", "target": target, "url": url,
                          "headers": dict(pairs) if draw(st.booleans()) else [list(p) for p in pairs]},
              "detail": [{"msg": "rejected", "input": quoted_document}]}
    if form == "json in a string":
        quoted["detail"][0]["msg"] = "rejected: " + "\n".join(f"{n}: {v}" for n, v in pairs)
        quoted["detail"][0]["input"] = "Authorization: Bearer " + secrets[0]
    return json.dumps(quoted, indent=draw(st.sampled_from([None, 2]))), secrets


@SETTINGS
@given(quoted_request())
def test_a_reply_that_quotes_the_request_shows_no_secret(testext, case):
    text, secrets = case
    shows_none(testext.mask("reply", text), secrets, text)


@st.composite
def header_in_a_sentence(draw) -> tuple[str, list[str], list[str]]:
    """A credential header quoted in running text, as a peer's message
    quotes it ("upstream said: Cookie: theme=a; sid=X, retry"): a list of
    items joined by ";" or "," with or without a blank, or a scheme and its
    token, with words before and after. Returns the text, the secrets (every
    item's value) and words that must stay readable (those before it)."""
    name = draw(st.sampled_from(["Cookie", "cookie", "Set-Cookie", "Authorization", "Proxy-Authorization",
                                 "X-Api-Key"]))
    if "uthorization" in name:
        scheme = draw(st.sampled_from(["Bearer", "Basic", "bearer", "Token", "Digest"]))
        token = draw(marker("T"))
        value, secrets = f"{scheme} {token}", [token]
    else:
        items = draw(st.lists(st.tuples(st.sampled_from(["sid", "theme", "_gh_sess", "csrftoken", "lang", "id"]),
                                        marker("C")), min_size=1, max_size=40))
        separators = st.sampled_from(["; ", ";", ", ", ","])
        value = items[0][0] + "=" + items[0][1]
        for cookie, secret in items[1:]:
            value += draw(separators) + cookie + "=" + secret
        secrets = [secret for _, secret in items]
    before = draw(st.sampled_from(["upstream said: ", "rejected (", "refused; ", "client sent ", "", "got [",
                                   "says '", "at <", "x|", "err=", "a/", "n,", "was{", "\\n"]))
    after = draw(st.sampled_from(["", " and gave up", ", retry later", ". Next try in 5 s", ") at the edge",
                                  "\nnext line readable"]))
    return f"{before}{name}: {value}{after}", secrets, [w for w in before.split() if len(w) > 3]


@SETTINGS
@given(header_in_a_sentence())
def test_a_credential_header_quoted_in_a_sentence_shows_no_item(testext, case):
    text, secrets, readable = case
    shown = testext.mask("reply", text)
    shows_none(shown, secrets, text)
    # The words before the header stay: the sentence is masked, not dropped.
    assert all(word in shown for word in readable), (text, shown)


# ---- one locator masker, every form ------------------------------------------------

SCHEMES = st.sampled_from(["http", "https", "bolt", "neo4j", "postgresql", "s3"])
PARAMETER_NAMES = st.sampled_from(["jsessionid", "sig", "X-Amz-Signature", "token", "v", "page", "api_key"])
SEGMENTS = st.sampled_from(["v1", "reports", "x.csv", "a.b", "items", "x%20y", "2024"])


@st.composite
def any_case(draw, word: str) -> str:
    return "".join(c.upper() if draw(st.booleans()) else c for c in word)


@st.composite
def locator(draw) -> tuple[str, list[str], list[str], bool]:
    """A locator built from its parts: [scheme:// or //] [user information @]
    host [port] path whose segments may carry matrix parameters, and a query
    that is raw ("?a=x&b=y") or travels percent-encoded in the last name
    ("x.csv%3Fa=x%26b=y"), maybe with a fragment. Returns the text, its
    secrets (every value and all user information), the parts that must
    stay readable (scheme, host, path segments, parameter names), and
    whether it has an authority."""
    secrets, readable = [], []
    start = draw(st.sampled_from(["scheme", "scheme", "//", ""]))
    text = ""
    if start == "scheme":
        scheme = draw(any_case(draw(SCHEMES)))
        text, readable = scheme + "://", [scheme + "://"]
    elif start == "//":
        text = "//"
    if draw(st.booleans()):
        user = draw(marker("U"))
        secrets.append(user)
        info = user
        # Without "//" a path reads "name@host" as a name, "name:pw@host" as
        # user information: the password makes it one.
        if start == "" or draw(st.booleans()):
            pw = draw(marker("P"))
            secrets.append(pw)
            info += ":" + pw
        text += info + "@"
    host = draw(HOSTS)
    text += host + draw(PORTS)
    readable.append(host)
    segments = draw(st.lists(SEGMENTS, max_size=3))
    for segment in segments:
        text += "/" + segment
        readable.append(segment)
        for _ in range(draw(st.integers(0, 2))):
            name = draw(PARAMETER_NAMES)
            value = draw(marker("M"))
            text += f";{name}={value}"
            readable.append(name)
            secrets.append(value)
    items = draw(st.lists(st.tuples(PARAMETER_NAMES, marker("Q")), max_size=3))
    if items:
        encoded = draw(st.booleans())
        if encoded:
            text += "/name.csv" + draw(st.sampled_from(["%3F", "%3f"]))
        else:
            text += "?"
        joiner = draw(st.sampled_from(["%26", "&"])) if encoded else "&"
        equals = draw(st.sampled_from(["%3D", "="])) if encoded else "="
        text += joiner.join(f"{k}{equals}{v}" for k, v in items)
        readable += [k for k, _ in items]
        secrets += [v for _, v in items]
    if draw(st.booleans()):
        value = draw(marker("F"))
        text += f"#frag={value}"
        secrets.append(value)
    return text, secrets, readable, start != ""


def shows_readable(shown: str, readable: list[str], given_text: str):
    lost = [part for part in readable if part not in shown]
    assert not lost, f"{lost} lost from {shown!r} (given {given_text!r})"


@settings(max_examples=600, deadline=None)
@given(locator(), st.sampled_from(["Request attempt 1 failed for {}: refused", "'{}'", "<{}>", '["{}"]', "{}"]))
def test_one_locator_masker_hides_every_secret_and_keeps_the_named_parts(testext, case, sentence):
    text, secrets, readable, has_authority = case
    shown = testext.mask("host", text)
    shows_none(shown, secrets, text)
    shows_readable(shown, readable, text)
    if has_authority or any(s.startswith("P") for s in secrets):
        shown = testext.mask("path", text)
        shows_none(shown, secrets, text)
        shows_readable(shown, readable, text)
    if "://" in text:
        line = sentence.format(text)
        shown = testext.mask("running", line)
        shows_none(shown, secrets, line)
        shows_readable(shown, readable, line)


def test_what_is_no_secret_stays_readable(testext):
    # The oracle above only says what must go; these say what must stay.
    assert testext.mask("host", "h.example:8443/users/@me?page=2") == "h.example:8443/users/@me?page=****"
    assert testext.mask("path", "/srv/alice@corp/a.csv") == "/srv/alice@corp/a.csv"
    assert testext.mask("reply", '{"detail": "value too long", "loc": ["body", "name"]}') == (
        '{"detail": "value too long", "loc": ["body", "name"]}')
    assert testext.masked_dump({"headers": [["Accept", "*/*"]], "n": 1}) == '{"headers":[["Accept","*/*"]],"n":1}'



# ---- a known secret in every writer's form ----------------------------------------


def utf16_units(c: str) -> list[int]:
    data = c.encode("utf-16-be")
    return [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]


def plain(c: str) -> bool:
    return c.isascii() and c.isalnum()


# What peers write a secret as, by Python's own writers where it has them.
WRITERS = {
    "json": lambda t: json.dumps(t)[1:-1],
    "json utf-8": lambda t: json.dumps(t, ensure_ascii=False)[1:-1],
    "json \\u upper case": lambda t: "".join(c if plain(c) else "".join(f"\\u{u:04X}" for u in utf16_units(c))
                                             for c in t),
    "json \\u every character": lambda t: "".join(f"\\u{u:04x}" for c in t for u in utf16_units(c)),
    "percent": lambda t: urllib.parse.quote(t, safe=""),
    "percent lower case": lambda t: re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(),
                                           urllib.parse.quote(t, safe="")),
    "form": urllib.parse.quote_plus,
    "html": html.escape,
    "xml": lambda t: xml.sax.saxutils.escape(t, {'"': "&quot;", "'": "&apos;"}),
    "decimal entities": lambda t: "".join(c if plain(c) else f"&#{ord(c)};" for c in t),
    "hex entities": lambda t: "".join(c if plain(c) else f"&#x{ord(c):X};" for c in t),
    "repr": lambda t: repr(t)[1:-1],
    "bytes repr": lambda t: repr(t.encode())[2:-1],
}
ODD = ['"', "\\", "'", " ", "%", "&", "=", "+", "/", "<", ";", "#", "\n", "\u00a0", "\u00e9", "\u20ac",
       "\U0001f511"]


@st.composite
def written_secret(draw) -> tuple[str, str, list[str]]:
    """A secret of odd characters and its form after one to three writers."""
    secret = f"SK{draw(st.integers(100, 999))}" + "".join(draw(st.lists(
        st.sampled_from(list("AbQz79") + ODD), min_size=2, max_size=8)))
    chain = draw(st.lists(st.sampled_from(sorted(WRITERS)), min_size=1, max_size=3))
    form = secret
    for name in chain:
        form = WRITERS[name](form)
    return secret, form, chain


@settings(max_examples=2000, deadline=None)
@given(written_secret(), st.text("abcdefxyz .,:;()[]{}-_", max_size=12), st.text("abcdefxyz .,:;()[]{}-_",
                                                                               max_size=12))
def test_a_known_secret_is_hidden_in_every_writers_form(testext, case, before, after):
    secret, form, chain = case
    shown = testext.scrub([secret], before + form + after)
    assert secret not in shown and form not in shown, (chain, form, shown)
    # What stands before it stays; what follows may go with an escape the
    # secret's last bytes were read into ("50%" before "ef").
    assert shown.startswith(before + "****"), (chain, form, shown)
    assert after.endswith(shown[len(before) + 4:].lstrip("*")), (chain, form, shown)


# ---- through the module --------------------------------------------------------------


@settings(max_examples=30, deadline=None)
@given(st.lists(host_form(), min_size=2, max_size=3), headers(), path_form())
def test_every_text_of_a_posting_run_shows_no_secret_of_generated_forms(backend, tmp_path_factory, hosts, found,
                                                                        path):
    """The maskers are applied wherever the module shows a text: generated
    hosts, headers and object paths go through the posting functions against
    a back end whose error replies quote the request."""
    from test_secret_texts import KEY, capture_env, run_captured

    tmp_path = tmp_path_factory.mktemp("forms")
    secrets = [s for _, host_secrets in hosts for s in host_secrets] + found[1] + path[1]
    backend.reset()
    backend.script("/v1/queue", [{"status": 422, "echo": "json", "repeat": True}])
    backend.script("/v1/storage/alice", [{"status": 400, "echo": "text", "repeat": True}])
    headers_sent = as_sent(found[0])
    capture = run_captured(f"""
import asyncio, dodidod_wrap as d
r = d.stream_process(b" ".join(b"Order %d ships on Tuesday." % n for n in range(40)))
# The back end first, so no generated host is ever reached; a host with a
# query or fragment has the whole list refused, and the back end alone
# configures then.
if attempt(lambda: d.configure(api_key={KEY!r}, tazel_host=[{backend.url!r}] + [h for h, _ in {hosts!r}],
                               max_retries=0))[0] != "ok":
    attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={backend.url!r}, max_retries=0))
for host, _ in {hosts!r}:
    meta = {{"request_headers": {headers_sent!r}, "upgrade_headers": {headers_sent!r}}}
    attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r", api_host=host, from_host=host,
                                 metadata=meta))
    attempt(lambda: asyncio.run(d.apost_ws_message("API-1", "/ws", ">", "t", r, b"m", api_host=host,
                                                   metadata=meta)))
    attempt(lambda: d.post_redaction_event("API-1", "/p", "request", bytes(32), b"x", 1, api_host=host,
                                           metadata=meta))
    attempt(lambda: d.post_object({path[0]!r}, "alice", data=b"a,b", bucket_host=host))
    attempt(lambda: d.emit_api_discovery(host, "/v1/items", "GET", "https", "s", "t"))
done()
""", env=capture_env(tmp_path), cwd=tmp_path)
    capture.assert_clean(passwords=secrets + [KEY])
    assert capture.messages(level="ERROR") and capture.exceptions


@settings(max_examples=10, deadline=None)
@given(st.lists(header_structure(), min_size=1, max_size=3), st.lists(carried_body(), min_size=1, max_size=3))
def test_debug_lines_show_no_credential_of_any_structure(backend, tmp_path_factory, structures, bodies):
    """Headers as blocks, lines, pairs or HAR objects in the metadata of a
    post, and bodies that carry JSON in a string or form encoding, through
    the event dumps and the JSON value lines of stream_process at DEBUG."""
    from test_secret_texts import KEY, capture_env, run_captured

    tmp_path = tmp_path_factory.mktemp("structures")
    secrets = [s for _, found in structures for s in found] + [s for _, found in bodies for s in found]
    backend.reset()
    metas = [{"request_headers": as_sent(found), "upgrade_headers": as_sent(found)} for found, _ in structures]
    documents = [json.dumps({"payload": body, "note": "ships on Tuesday", "list": [body]}).encode()
                 for body, _ in bodies]
    capture = run_captured(f"""
import dodidod_wrap as d
attempt(lambda: d.configure(api_key={KEY!r}, tazel_host={backend.url!r}, max_retries=0))
for document in {documents!r}:
    attempt(lambda: d.stream_process(document, mime_type="application/json"))
r = d.stream_process(b"Order 1 ships on Tuesday.")
for meta in {metas!r}:
    attempt(lambda: d.post_event("API-1", "/v1/items", r, r, b"q", b"r", metadata=meta))
    attempt(lambda: d.post_normalized_ws_message("API-1", "/ws", ">", "t", r, b"m", metadata=meta))
done()
""", env=capture_env(tmp_path), cwd=tmp_path)
    capture.assert_clean(passwords=secrets + [KEY])
    assert capture.messages(">>>> SQS EVENT POST full JSON: ") and capture.messages("String value parsed at path ")


# ---- names read as words -------------------------------------------------------------

# The words a name ends in: credentials, and words that hold one inside or
# say something about one without being it.
CREDENTIAL_CORES = ["token", "secret", "password", "passwd", "pwd", "key", "auth", "authorization", "cookie",
                    "session", "signature", "credentials", "apikey", "accesstoken", "clientsecret", "sslpassword",
                    "keys", "passphrase", "jwt", "sid"]
LOOK_ALIKE_CORES = ["tokenizer", "secretary", "monkey", "keyspace", "keyboard", "tokens", "turkey", "bypass",
                    "possession", "passage", "authority", "sessions", "signal"]
# Words that may follow a credential word: some say how it is written
# (the name still names the credential), others name something else.
QUALIFIERS = ["id", "value", "pem", "b64", "hex"]
OTHER_TAILS = ["type", "layout", "policy", "endpoint", "rotation", "header", "mode", "length", "count", "url",
               "name", "expiry"]
LEADS = ["", "x", "api", "client", "db", "refresh", "my", "aws", "user"]


def spelled(words: list[str], style: str) -> str:
    words = [w for w in words if w]
    if style == "camel":
        return words[0] + "".join(w[:1].upper() + w[1:] for w in words[1:])
    if style == "upper":
        return "_".join(words).upper()
    return {"snake": "_", "kebab": "-", "dotted": "."}[style].join(words)


@st.composite
def member_name(draw) -> tuple[str, bool]:
    """A member name built from its words, and whether it names a credential
    (the generator's own knowledge: its core word, and what follows it)."""
    lead = draw(st.sampled_from(LEADS))
    credential_core = draw(st.booleans())
    core = draw(st.sampled_from(CREDENTIAL_CORES if credential_core else LOOK_ALIKE_CORES))
    if core == "tokens":
        # A count unless a word before says whose tokens ("refresh_tokens").
        lead = draw(st.sampled_from(["", "x", "my", "max", "total", "user"]))
    tail = draw(st.sampled_from(["", "", "qualifier", "other"]))
    words = [lead, core]
    if tail == "qualifier":
        words.append(draw(st.sampled_from(QUALIFIERS)))
    elif tail == "other":
        words.append(draw(st.sampled_from(OTHER_TAILS)))
    style = draw(st.sampled_from(["snake", "kebab", "dotted", "camel", "upper"]))
    return spelled(words, style), credential_core and tail != "other"


@settings(max_examples=1000, deadline=None)
@given(member_name())
def test_a_name_names_a_credential_by_the_word_it_ends_in(testext, case):
    name, credential = case
    shown = json.loads(testext.masked_dump({name: "VALUE-7", "n": 1}))
    assert (shown[name] == "****") == credential, (name, credential, shown)


# ---- every credential a call carries, through the module ---------------------------------


def short_marker(tag: str):
    """A secret of 5 to 7 bytes: shorter than the runs the echo rule cuts,
    so only knowing it hides it."""
    return st.tuples(st.sampled_from("ABCDEFGHJKLMNPQRSTUVWXYZ"), st.integers(100, 99999)).map(
        lambda t: f"{tag}{t[0]}{t[1]}")


QUOTED_FORMS = {
    "raw": lambda s: s,
    "percent": lambda s: urllib.parse.quote(s, safe=""),
    "percent twice": lambda s: urllib.parse.quote(urllib.parse.quote(s, safe=""), safe=""),
    "json": lambda s: json.dumps(s)[1:-1],
    "html": lambda s: html.escape(s),
    "repr": lambda s: repr(s)[1:-1],
}


@st.composite
def call_credentials(draw) -> dict:
    """The credentials of one run of every posting function: Basic user and
    password, Bearer and Proxy-Authorization tokens (maybe with a "/" or "+",
    which percent-encoding changes), cookie values, user information of the
    api_host, bucket_host and discovery host, and of the back end's host."""
    token_tail = draw(st.sampled_from(["", "/x", "+y", "=="]))
    names = {k: draw(short_marker(t)) for k, t in [("basic_user", "b"), ("basic_password", "p"), ("bearer", "t"),
                                                    ("proxy", "x"), ("cookie", "c"), ("cookie2", "k"),
                                                    ("host_user", "h"), ("host_password", "w"),
                                                    ("bucket_user", "o"), ("bucket_password", "q"),
                                                    ("discovery_user", "d"), ("discovery_password", "e"),
                                                    ("backend_user", "u"), ("backend_password", "v")]}
    names["bearer"] += token_tail
    names["refusing"] = draw(st.sampled_from(["storage", "queue"]))
    names["forms"] = draw(st.lists(st.sampled_from(sorted(QUOTED_FORMS)), min_size=1, max_size=3, unique=True))
    names["look_alikes"] = draw(st.lists(st.tuples(member_name(), short_marker("L")), min_size=1, max_size=4))
    return names


def call_metadata(c: dict) -> dict:
    basic = base64.b64encode(f"{c['basic_user']}:{c['basic_password']}".encode()).decode()
    return {"request_headers": [["Authorization", f"Basic {basic}"], ["Proxy-Authorization", f"Bearer {c['proxy']}"],
                                ["Cookie", f"sid={c['cookie']}; theme={c['cookie2']}"], ["Accept", "*/*"]],
            "upgrade_headers": {"authorization": f"Bearer {c['bearer']}"}}


@settings(max_examples=12, deadline=None)
@given(call_credentials())
def test_every_credential_of_every_posting_function_is_known_while_it_runs(backend, tmp_path_factory, c):
    """Every posting function with generated credentials, against a back end
    that refuses with a text quoting each of them in drawn forms; members of
    the configuration with generated names, quoted back too: credentials
    show in no record, exception or warning, look-alikes stay readable."""
    from test_registered_secrets import CALLS
    from test_secret_texts import capture_env, run_captured

    tmp_path = tmp_path_factory.mktemp("calls")
    secrets = [v for k, v in c.items() if k not in ("forms", "look_alikes", "refusing")]
    credential_members = [v for (_, credential), v in c["look_alikes"] if credential]
    readable = [v for (_, credential), v in c["look_alikes"] if not credential]
    # Each route quotes what the calls it serves carry, and what every call
    # may quote (the back end's host, the configuration's members).
    shared = [c["backend_user"], c["backend_password"], *credential_members]
    events = [c[k] for k in ("basic_user", "basic_password", "bearer", "proxy", "cookie", "cookie2", "host_user",
                             "host_password")]
    own = {"/v1/queue": events, "/v1/storage": events,
           "/v1/storage/alice": [c["bucket_user"], c["bucket_password"]],
           "/v1/opensearch": [c["discovery_user"], c["discovery_password"]]}
    backend.reset()
    for route, carried in own.items():
        if route == ("/v1/queue" if c["refusing"] == "storage" else "/v1/storage"):
            continue  # the event posts are refused at the other step
        quoted = " ".join(QUOTED_FORMS[f](s) for s in carried + shared for f in c["forms"])
        backend.script(route, [{"status": 500, "body": f"refused: {quoted} | {' '.join(readable)} |",
                                "repeat": True}])
    override = {"svc": {name: value for (name, _), value in c["look_alikes"]}}
    url = backend.url.replace("http://", f"http://{c['backend_user']}:{c['backend_password']}@", 1)
    script = (f"KEY = {KEY_FOR_CALLS!r}\nURL = {url!r}\nMETAS = {[call_metadata(c)]!r}\n"
              f"HOST = {c['host_user'] + ':' + c['host_password'] + '@h.example'!r}\n"
              f"BUCKET_HOST = {c['bucket_user'] + ':' + c['bucket_password'] + '@files.example'!r}\n"
              f"DISCOVERY_HOST = {c['discovery_user'] + ':' + c['discovery_password'] + '@api.example'!r}\n"
              + CALLS.replace("max_retries=0)", f"max_retries=0, config_override={override!r})", 1))
    capture = run_captured(script, env=capture_env(tmp_path), cwd=tmp_path)
    assert capture.result["configured"] == ["ok", True]
    assert set(capture.result["calls"].values()) == {"RuntimeError"}, capture.result["calls"]
    capture.assert_clean(passwords=[QUOTED_FORMS[f](s) for s in secrets + credential_members
                                    for f in QUOTED_FORMS])
    # A look-alike's value is no secret: the texts that quote it show it.
    shown = [text for _, text, _ in capture.exceptions if text.count("|") >= 2]
    assert shown and all(f"| {' '.join(readable)} |" in text for text in shown), (readable, shown[:2])


KEY_FOR_CALLS = "key-0123456789abcdef"
