"""Calls every function and reads every attribute of dodidod_wrap the way its
type stubs describe them. test_stubs.py checks this program with
`mypy --strict` and runs it against the scripted back end, with the back
end's URL in VYR_TAZEL_HOST and a key in VYR_API_KEY."""

import asyncio
import io
import os
import tempfile
from typing import TypeVar

import dodidod_wrap

T = TypeVar("T")


def ready(value: T | asyncio.Future[T]) -> T:
    """The value of a call made without a running event loop."""
    assert not isinstance(value, asyncio.Future)
    return value


async def settled(value: T | asyncio.Future[T]) -> T:
    """The value of a call made inside a coroutine."""
    assert isinstance(value, asyncio.Future)
    return await value


def read_lazy(view: dodidod_wrap.LazyFingerprints) -> int:
    """Nothing hands out a LazyFingerprints; its interface is checked here."""
    keys: list[int] = view.keys()
    values: list[bytes] = view.values()
    pairs: list[tuple[int, bytes]] = view.items()
    batch: dict[int, bytes] = view.get_batch(0, 10)
    whole: dict[int, bytes] = view.to_dict()
    first: bytes = view[keys[0]]
    return len(view) + len(values) + len(pairs) + len(batch) + len(whole) + len(first) + (keys[0] in view)


def results(result: dodidod_wrap.VyrResults) -> None:
    digest: bytes = result.sha256
    blocks: list[bytes] = result.input_blocks
    count: int = result.input_bytes
    values = result.json
    fingerprints: dict[int, bytes] = result.fingerprints
    paths: dict[int, str] = result.json_value_paths
    obo = result.obo
    names: list[str | None] = [result.index_filename, result.ruva_filename, result.raw_index_filename,
                               result.raw_ruva_filename]
    raw: dict[int, bytes] | None = result.raw_fingerprints
    edges: dict[int, list[str]] = result.nmer_to_edges
    auth = result.edge_to_auth
    redacted: bytes | None = result.redacted_content
    enriched = result.enriched_results
    user = obo["obo.user.name"] if obo is not None else ""
    print("results:", len(digest), len(blocks), count, values is not None, len(fingerprints), sorted(set(paths.values())),
          user, names[1] is not None, raw, len(edges), len(auth), redacted, enriched is not None)


def blocking(workdir: str) -> dodidod_wrap.VyrResults:
    assert ready(dodidod_wrap.configure(
        api_key=os.environ["VYR_API_KEY"],
        tazel_host=[os.environ["VYR_TAZEL_HOST"]],
        config_override={"vyr_genai_lib.processPipeline.enableMORVA": True},
        timeout_secs=5,
        max_retries=2,
        initial_backoff=0.1,
        backoff_factor=2.0,
    ))
    note = " ".join(f"Order {n} ships from the Leeds warehouse on Tuesday." for n in range(40))
    body = ('{"user": {"name": "Ada", "note": "' + note + '"}}').encode()
    result = ready(dodidod_wrap.stream_process(body, mime_type="application/json", direction="request",
                                               api_user="DISABLED", api_id="DISABLED", obo_user=None,
                                               obo_api=None, dual_fingerprint="off"))
    results(result)
    text = ready(dodidod_wrap.stream_process_text(note, api_user=None, api_id=None))
    print("merged:", result.merge_fingerprints(text) >= 0)
    index = result.write_index(workdir, file_suffix=".rbixb")
    print("index:", result.merge_index(index))
    nmers = list(result.fingerprints)
    chunks = ready(dodidod_wrap.rehash_document(body, nmers[:2], mime_type="application/json"))
    print("rehash:", [(c["start_byte"] < c["end_byte"], len(c["chunk_bytes"]), c["nmer_hash"] in nmers) for c in chunks])
    print("sha256:", ready(dodidod_wrap.process_sha256(iter([body]))) == result.sha256)
    values = ready(dodidod_wrap.process_json(body))
    print("json:", sorted(values))
    print("ae:", len(ready(dodidod_wrap.Fingerprinter().ae(body))) > 0)
    why = dodidod_wrap.explain_redaction(nmers[0], result.nmer_to_edges, result.edge_to_auth,
                                         nmer_to_json_paths=result.json_value_paths, obo_redact_nmers=nmers[:1])
    print("explain:", why["obo_triggered"], why["json_path"], why["edges"], why["auth_decisions"], why["nmer_hash"] > 0,
          why["explanation"].startswith("Content at JSON path"))

    context = dodidod_wrap.HttpContext("shop.example:443", "/orders", "POST", 201, 12.5, content_type=None)
    context.status_code = 200
    context.latency_ms = 3
    context.content_type = "application/json"
    print("context:", context, context.api_host, context.api_path, context.http_method, context.latency_ms,
          context.content_type)

    for decide in (lambda: dodidod_wrap.request_obo(b"x", {1: b"x"}, mime_type=None, api_user="u", api_id="a"),
                   lambda: dodidod_wrap.response_obo(b"x", {1: b"x"}, None, "u", "a", obo_user="o", obo_api="p"),
                   lambda: dodidod_wrap.original_call_terminated(api_user="u", api_id="a")):
        try:
            decide()
        except RuntimeError as error:
            print("obo:", error)

    features: list[str] = dodidod_wrap.get_compiled_features()
    info = dodidod_wrap.build_info()
    print("build:", info["version"] == dodidod_wrap.build_info()["version"], info["features"] == features,
          dodidod_wrap.get_max_log_level(), os.path.isdir(dodidod_wrap.get_global_output_directory()))

    api_id = dodidod_wrap.generate_api_id(dodidod_wrap.build_api_name("shop.example:443", "/orders/%7Bid%7D"))
    print("api:", api_id.startswith("API-"), dodidod_wrap.xxhash64("shop.example:443/orders") > 0)
    reply = "response body".encode()
    answer = ready(dodidod_wrap.stream_process(reply, mime_type="text/plain", direction="response"))
    print("posts:",
          dodidod_wrap.post_event(api_id, "/orders", result, answer, body, reply, api_host="shop.example:443",
                                  from_host="10.0.0.7", request_content_type="application/json",
                                  response_content_type="text/plain", metadata={"trace": "t-1"}),
          dodidod_wrap.post_normalized_event(api_id, "/orders", result, answer, body, reply),
          dodidod_wrap.post_ws_message(api_id, "/ws", "request", "2025-01-02T03:04:05+00:00", answer, reply,
                                       api_host=None, from_host=None, content_type="text/plain", metadata=None),
          dodidod_wrap.post_normalized_ws_message(api_id, "/ws", "response", "2025-01-02T03:04:05+00:00", answer,
                                                  reply),
          dodidod_wrap.post_redaction_event(api_id, "/orders", "response", answer.sha256, reply, len(reply),
                                            obo=("alice", api_id), metadata={"n": 1}),
          dodidod_wrap.post_object("docs/a.txt", "alice", data=b"object bytes", bucket="b", bucket_host="h"),
          dodidod_wrap.post_object("docs/b.txt", "alice", data=io.BytesIO(b"read() bytes"), from_host="h"))
    path = os.path.join(workdir, "copy.txt")
    with open(path, "wb") as out:
        out.write(b"local file")
    print("copy:", dodidod_wrap.post_object("docs/c.txt", "alice", copy_from=path))
    print("discovery:", ready(dodidod_wrap.emit_api_discovery("shop.example:443", "/orders", "POST", "https",
                                                              "typed-example", "2025-01-02T03:04:05+00:00",
                                                              index_name="vyr_api_map")))
    dodidod_wrap.disable_gzip_compression()
    dodidod_wrap.enable_gzip_compression(4096)

    typed: dodidod_wrap.ContentTyperResult = dodidod_wrap.classify_and_decode_content(
        b'{"a": "b"}', content_type="application/json", content_encoding=None, filename="a.json", is_base64=False)
    meta: dodidod_wrap.ContentTyperMetadata = typed.metadata
    print("typed:", typed.mime_type, typed.category, typed.charset, bytes(typed.data), typed.text is not None,
          typed.structured_data, meta.compression_type, meta.was_base64, meta.original_mime,
          meta.pre_decode_sha256 is not None, meta.unwrap_iterations, meta.expansion_ratio,
          dodidod_wrap.classify_content_type("image/png"))
    return result


async def awaited(result: dodidod_wrap.VyrResults, body: bytes) -> None:
    again = await settled(dodidod_wrap.stream_process(body))
    text = await settled(dodidod_wrap.stream_process_text("text"))
    values = await settled(dodidod_wrap.process_json(body))
    chunks = await settled(dodidod_wrap.Fingerprinter().ae(body))
    places = await settled(dodidod_wrap.rehash_document(body, list(result.fingerprints)))
    print("awaited:", await settled(dodidod_wrap.process_sha256(body)) == again.sha256, text.input_bytes,
          sorted(values), len(chunks) >= 0, len(places) >= 0, await settled(dodidod_wrap.configure()))
    api_id = dodidod_wrap.generate_api_id("shop.example:443/orders")
    print("apost:",
          await settled(dodidod_wrap.apost_event(api_id, "/orders", result, again, body, body)),
          await settled(dodidod_wrap.apost_normalized_event(api_id, "/orders", result, again, body, body)),
          await settled(dodidod_wrap.apost_ws_message(api_id, "/ws", "request", "t", result, body)),
          await settled(dodidod_wrap.apost_normalized_ws_message(api_id, "/ws", "request", "t", result, body)),
          await settled(dodidod_wrap.apost_object("docs/d.txt", "alice", data=body)),
          await settled(dodidod_wrap.emit_api_discovery("h", "/p", "GET", "https", "s", "t")))
    for pending in (dodidod_wrap.request_obo(b"x", {}), dodidod_wrap.response_obo(b"x", {}),
                    dodidod_wrap.original_call_terminated()):
        try:
            await settled(pending)
        except RuntimeError as error:
            print("aobo:", error)


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        result = blocking(workdir)
        body = b'{"greeting": "hello"}'
        asyncio.run(awaited(result, body))
    print("typed example: done")


if __name__ == "__main__":
    main()
