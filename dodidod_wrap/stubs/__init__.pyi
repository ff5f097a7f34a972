"""Fingerprinting, RUVA index files, on-behalf-of redaction, reporting to a back end and content typing.

Calls marked awaitable return their value in plain code and an asyncio.Future of it when the calling
thread runs an event loop. Until configure() runs, every call uses the built-in default configuration
and the module stays offline.
"""

# Installed as the stub-only package dodidod_wrap-stubs (PEP 561) beside the
# extension module. The docstrings here are the module's own: the build writes
# them into it (scripts/gen_docstrings.py), so help() shows the same text.
# Every call marked as awaitable returns its value when the
# calling thread runs no asyncio event loop, and an asyncio.Future of that
# value when one runs; narrow with isinstance() before use:
#
#     result = dodidod_wrap.stream_process(body)
#     assert isinstance(result, dodidod_wrap.VyrResults)        # plain code
#
#     pending = dodidod_wrap.stream_process(body)
#     assert isinstance(pending, asyncio.Future)                # in a coroutine
#     result = await pending

import asyncio
from collections.abc import Iterator, Sequence
from typing import (
    Any,
    Literal,
    Never,
    NotRequired,
    Protocol,
    Self,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    TypeVar,
    final,
    type_check_only,
)

__all__ = [
    "VyrResults",
    "LazyFingerprints",
    "Fingerprinter",
    "stream_process",
    "stream_process_text",
    "rehash_document",
    "process_sha256",
    "process_json",
    "explain_redaction",
    "HttpContext",
    "request_obo",
    "response_obo",
    "original_call_terminated",
    "configure",
    "get_global_output_directory",
    "get_compiled_features",
    "get_max_log_level",
    "build_info",
    "apost_object",
    "post_object",
    "apost_event",
    "post_event",
    "apost_ws_message",
    "post_ws_message",
    "apost_normalized_event",
    "post_normalized_event",
    "apost_normalized_ws_message",
    "post_normalized_ws_message",
    "post_redaction_event",
    "generate_api_id",
    "build_api_name",
    "emit_api_discovery",
    "xxhash64",
    "disable_gzip_compression",
    "enable_gzip_compression",
    "ContentTyperResult",
    "ContentTyperMetadata",
    "classify_and_decode_content",
    "classify_content_type",
]

_T = TypeVar("_T")

# The value, or (with a running event loop) a future of it.
_MaybeFuture: TypeAlias = _T | asyncio.Future[_T]

# bytes (one block), an iterator of bytes blocks, or the path of a regular file.
_Input: TypeAlias = bytes | str | Iterator[bytes]

# A JSON value as Python holds it: dict, list, str, int, float, bool or None.
_Json: TypeAlias = Any

_Category: TypeAlias = Literal["binary", "lightweight", "heavyweight", "ignore"]

@type_check_only
class _Readable(Protocol):
    def read(self) -> bytes | bytearray | Sequence[int]: ...

# The OBO decision a result carries; "obo.redact.nmers" only when not empty.
_OboResult = TypedDict(
    "_OboResult",
    {"obo.user.name": str, "obo.api.id": str, "obo.redact.nmers": NotRequired[list[int]]},
)

# The decision of request_obo and response_obo; every key is present.
_OboDecision = TypedDict(
    "_OboDecision",
    {"obo.user.name": str, "obo.api.id": str, "obo.redact.nmers": list[int]},
)

@type_check_only
class _NmerChunk(TypedDict):
    start_byte: int
    end_byte: int
    nmer_hash: int
    chunk_bytes: bytes

@type_check_only
class _Explanation(TypedDict):
    nmer_hash: int
    edges: list[str]
    json_path: str | None
    obo_triggered: bool
    auth_decisions: list[_Json]
    explanation: str

@type_check_only
class _BuildInfo(TypedDict):
    git_commit: str
    git_dirty: bool
    build_date: str
    version: str
    features: list[str]
    builder: str
    profile: str
    package: str

@final
class VyrResults:
    """The result of one pipeline run, made by stream_process and stream_process_text.

    Its attributes are read-only; each read builds new Python objects. The merges add fingerprints
    (and merge_fingerprints the other result's input_bytes). Python cannot construct one (TypeError).
    """

    # Made by the module only: Python cannot construct one (TypeError).
    def __new__(cls, _never: Never, /) -> Self: ...
    @property
    def sha256(self) -> bytes:
        """SHA-256 digest of the whole input."""
    @property
    def input_blocks(self) -> list[bytes]:
        """The input blocks processed, in order."""
    @property
    def input_bytes(self) -> int:
        """Number of input bytes processed."""
    @property
    def json(self) -> dict[str, str | int | float | bool | None] | None:
        """Extracted JSON values by path ({} for a body that is not JSON); None from stream_process_text."""
    @property
    def fingerprints(self) -> dict[int, bytes]:
        """Nmer hash to chunk bytes."""
    @property
    def json_value_paths(self) -> dict[int, str]:
        """Nmer hash to the JSON path its chunk came from."""
    @property
    def obo(self) -> _OboResult | None:
        """The OBO decision of the run."""
    @property
    def index_filename(self) -> str | None:
        """Path of the CQF index file; empty when none was written."""
    @property
    def ruva_filename(self) -> str | None:
        """Path of the RUVA index file; empty when none was written."""
    @property
    def raw_fingerprints(self) -> dict[int, bytes] | None:
        """Raw-bytes fingerprints of a dual fingerprint run."""
    @property
    def raw_index_filename(self) -> str | None:
        """Raw-bytes CQF index file of a dual fingerprint run."""
    @property
    def raw_ruva_filename(self) -> str | None:
        """Raw-bytes RUVA index file of a dual fingerprint run."""
    @property
    def nmer_to_edges(self) -> dict[int, list[str]]:
        """Nmer hash to the ids of its graph edges (MORVA lookups)."""
    @property
    def edge_to_auth(self) -> dict[str, _Json]:
        """Edge id to its authorisation data as the back end gave it."""
    @property
    def redacted_content(self) -> bytes | None:
        """The body, redacted where anything was, else as received (text normalised); None from stream_process_text."""
    @property
    def enriched_results(self) -> _Json | None:
        """The enrichment document, when lookups ran."""
    def merge_fingerprints(self, other: VyrResults) -> int:
        """Adds the other result's fingerprints that are new here, and its input_bytes; returns how many were added.

        A hash present in both keeps this result's chunk. Merging a result into itself raises RuntimeError.
        """
    def merge_index(self, ruva_path: str) -> int:
        """Adds the chunk ids of an RUVA index file, each with an empty chunk; returns how many were new.

        A file that cannot be opened or read raises OSError, and nothing changes.
        """
    def write_index(self, output_path: str, file_suffix: str | None = None) -> str:
        """Writes the fingerprints to an RUVA file in output_path, named after the SHA-256; returns its path.

        The suffix is ".rbixb" unless given. Without fingerprints it writes nothing and returns "".
        """

@final
class LazyFingerprints:
    """A read-only mapping from nmer hash to chunk bytes that converts entries on demand.

    No call of the module hands one out (VyrResults.fingerprints is a plain dict), and Python cannot
    construct one (TypeError).
    """

    # Made by the module only: Python cannot construct one (TypeError).
    def __new__(cls, _never: Never, /) -> Self: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> bytes: ...
    def __contains__(self, key: int, /) -> bool: ...
    def keys(self) -> list[int]:
        """The nmer hashes, in the map's own order."""
    def values(self) -> list[bytes]:
        """The chunks, in the map's own order."""
    def items(self) -> list[tuple[int, bytes]]:
        """(nmer hash, chunk) pairs, in the map's own order."""
    def get_batch(self, start_index: int, end_index: int) -> dict[int, bytes]:
        """The entries at positions start_index up to, not including, end_index of the map's own order."""
    def to_dict(self) -> dict[int, bytes]:
        """Every entry as a dict; Ctrl-C stops a large one."""

@final
class Fingerprinter:
    """The AE chunker on its own, with the chunker settings of the installed configuration."""

    def __init__(self) -> None: ...
    def ae(self, input: _Input) -> _MaybeFuture[dict[int, bytes]]:
        """Cuts the input (bytes, an iterator of bytes, or a file path) into AE chunks: nmer hash to chunk bytes.

        Awaitable. The input is chunked as given, without the pipeline's text normalisation.
        """

@final
class HttpContext:
    """HTTP request/response context, designed for cross-FFI compatibility.

    Uses only text and primitive fields, so that the same record can be exposed to Python
    and to a WebAssembly binding without custom conversion logic.
    """

    def __new__(
        cls,
        api_host: str,
        api_path: str,
        http_method: str,
        status_code: SupportsIndex,
        latency_ms: float,
        content_type: str | None = None,
    ) -> Self: ...
    @property
    def api_host(self) -> str:
        """API host (e.g. "api.example.com:443")."""
    @api_host.setter
    def api_host(self, value: str) -> None: ...
    @property
    def api_path(self) -> str:
        """URL path (e.g. "/mcp", "/v1/chat/completions")."""
    @api_path.setter
    def api_path(self, value: str) -> None: ...
    @property
    def http_method(self) -> str:
        """HTTP method: GET, POST, PUT, DELETE, etc."""
    @http_method.setter
    def http_method(self, value: str) -> None: ...
    @property
    def status_code(self) -> int:
        """HTTP status code (0 for requests, actual code for responses)."""
    @status_code.setter
    def status_code(self, value: int) -> None: ...
    @property
    def latency_ms(self) -> float:
        """End-to-end latency in milliseconds."""
    @latency_ms.setter
    def latency_ms(self, value: float) -> None: ...
    @property
    def content_type(self) -> str | None:
        """Content-Type header value (if available)."""
    @content_type.setter
    def content_type(self, value: str | None) -> None: ...

@final
class ContentTyperMetadata:
    """Python-visible metadata about processing steps."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __new__(cls, _never: Never, /) -> Self: ...
    @property
    def compression_type(self) -> str | None:
        """The last compression layer removed: "gzip", "bzip2", "xz" or "zstd"."""
    @property
    def was_base64(self) -> bool:
        """Whether base64 was decoded."""
    @property
    def original_mime(self) -> str | None:
        """The MIME type of the content_type hint."""
    @property
    def pre_decode_sha256(self) -> str | None:
        """Hex SHA-256 of the bytes before the first decompression."""
    @property
    def unwrap_iterations(self) -> int:
        """Number of unwrap iterations."""
    @property
    def expansion_ratio(self) -> float:
        """Decoded size over input size."""

@final
class ContentTyperResult:
    """Python-visible result class for content type classification and decoding."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __new__(cls, _never: Never, /) -> Self: ...
    @property
    def data(self) -> list[int]:
        """The decoded bytes, one int per byte."""
    @property
    def mime_type(self) -> str:
        """The final MIME type."""
    @property
    def charset(self) -> str:
        """The charset."""
    @property
    def category(self) -> _Category:
        """One of "binary", "lightweight", "heavyweight" and "ignore"."""
    @property
    def text(self) -> str | None:
        """The decoded text, when the content is text."""
    @property
    def metadata(self) -> ContentTyperMetadata:
        """What the unwrapping did (a new object at each read)."""
    @property
    def structured_data(self) -> dict[str, str] | None:
        """Flattened structured entries: path to value text."""

def stream_process(
    input: _Input,
    mime_type: str | None = None,
    direction: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
    obo_user: str | None = None,
    obo_api: str | None = None,
    dual_fingerprint: Literal["off", "merged", "separate"] | None = None,
) -> _MaybeFuture[VyrResults]:
    """Process data through SHA-256, JSON (optional) and chunking with the globally initialised configuration,
    including optional OBO processing.

    input: bytes (one chunk), an iterator or generator of byte chunks, or a file path.
    mime_type defaults to "application/octet-stream", direction to "request", api_user and api_id to
    "DISABLED"; dual_fingerprint is one of "off", "merged", "separate".

    Returns a VyrResults with the SHA-256, input blocks, JSON data, fingerprints, OBO results and index
    file names. Raises RuntimeError if processing fails. Before configure, the built-in default configuration
    applies.
    """

def stream_process_text(text: str, api_user: str | None = None, api_id: str | None = None) -> _MaybeFuture[VyrResults]:
    """Process extracted text (for example from a PDF) so that a second set of fingerprints can be merged into
    the primary index.

    text: the extracted text; api_user and api_id default to "DISABLED".

    Returns a VyrResults. Raises RuntimeError if processing fails. Before configure, the built-in default
    configuration applies.
    """

def rehash_document(
    doc_bytes: bytes, target_nmers: Sequence[int], mime_type: str | None = None
) -> _MaybeFuture[list[_NmerChunk]]:
    """Runs the document through the pipeline again and lists, in order, its chunks whose nmers are in target_nmers.

    Each is a dict with start_byte, end_byte, nmer_hash and chunk_bytes. Awaitable; an empty document or
    nmer list gives [] at once. A rehash asks no database or back end and writes no index file.
    """

def process_sha256(input: _Input) -> _MaybeFuture[bytes]:
    """The SHA-256 digest (32 bytes) of the input: bytes, an iterator of bytes, or a file path.

    Awaitable.
    """

def process_json(input: _Input) -> _MaybeFuture[dict[bytes, _Json]]:
    """The JSON values of the input (bytes, an iterator of bytes, or a file path) by dotted path.

    Awaitable. A block larger than json.max_buffer_size raises RuntimeError "JSON processing error: ...".
    """

def explain_redaction(
    nmer_hash: int,
    nmer_to_edges: dict[int, list[str]],
    edge_to_auth: dict[str, _Json],
    nmer_to_json_paths: dict[int, str] | None = None,
    obo_redact_nmers: Sequence[int] | None = None,
) -> _Explanation:
    """Explains why one nmer was redacted, from the lookup data passed in.

    Typically a result's nmer_to_edges and edge_to_auth, with its JSON paths and the OBO decision's
    nmers; nothing else is consulted (no configuration, back end or database).
    """

def request_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
) -> _MaybeFuture[_OboDecision]:
    """The request-side on-behalf-of decision for one chunk and its fingerprints (chunk_dict).

    Awaitable. Returns the user and API id the decision was made for and the nmers that stay redacted.
    Raises RuntimeError when no OBO processor is configured.
    """

def response_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
    obo_user: str | None = None,
    obo_api: str | None = None,
) -> _MaybeFuture[_OboDecision]:
    """The response-side on-behalf-of decision for one chunk and its fingerprints (chunk_dict).

    Awaitable. Returns the user and API id the decision was made for and the nmers that stay redacted;
    an open original call of the API id is closed. Raises RuntimeError when no OBO processor is configured.
    """

def original_call_terminated(api_user: str | None = None, api_id: str | None = None) -> _MaybeFuture[int]:
    """Closes the original calls of the API user and API id in the OBO database; returns how many.

    Awaitable. Raises RuntimeError when no OBO processor is configured.
    """

def configure(
    api_key: str | None = None,
    tazel_host: str | Sequence[str] | None = None,
    config_override: dict[str, Any] | None = None,
    timeout_secs: SupportsIndex | None = None,
    max_retries: SupportsIndex | None = None,
    initial_backoff: float | None = None,
    backoff_factor: float | None = None,
) -> _MaybeFuture[bool]:
    """Connects the module to its back end and installs the configuration every other call reads.

    Awaitable; returns True. A back end that cannot be reached is logged and the defaults are installed;
    an invalid configuration raises RuntimeError. Ctrl-C ends the call with KeyboardInterrupt.
    """

def get_global_output_directory() -> str:
    """The local data directory, created when missing.

    The configured cqf.file_path, else VYR_LOCAL_DATA_DIR, else .dodidod at the top of the git checkout
    around the working directory, else $HOME/.dodidod.
    """

def get_compiled_features() -> list[str]:
    """The features the module was built with."""

def get_max_log_level() -> str:
    """The most verbose level of native log records forwarded to Python's logging: "debug"."""

def build_info() -> _BuildInfo:
    """The module's version, the commit it was built from, and the facts of its build."""

def apost_object(
    output_path: str,
    owner: str,
    data: bytes | _Readable | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> _MaybeFuture[bool]:
    """Uploads an object (data, or the local file copy_from) to storage and posts its object event.

    Awaitable; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def post_object(
    output_path: str,
    owner: str,
    data: bytes | _Readable | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> bool:
    """Uploads an object (data, or the local file copy_from) to storage and posts its object event.

    Blocks; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def apost_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> _MaybeFuture[bool]:
    """Reports one HTTP exchange: uploads both raw bodies, then posts the event document.

    Awaitable; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def post_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> bool:
    """Reports one HTTP exchange: uploads both raw bodies, then posts the event document.

    Blocks; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def apost_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> _MaybeFuture[bool]:
    """Reports one WebSocket message: uploads its raw bytes, then posts the event document.

    Awaitable; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def post_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> bool:
    """Reports one WebSocket message: uploads its raw bytes, then posts the event document.

    Blocks; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def apost_normalized_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> _MaybeFuture[bool]:
    """Reports one HTTP exchange as flat records: uploads both raw bodies, then posts the records.

    Awaitable; returns True when the event queue accepted them, and raises RuntimeError otherwise.
    """

def post_normalized_event(
    api_id: str,
    api_path: str,
    request_result: VyrResults,
    response_result: VyrResults,
    request_raw_bytes: bytes,
    response_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    request_content_type: str | None = None,
    response_content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> bool:
    """Reports one HTTP exchange as flat records: uploads both raw bodies, then posts the records.

    Blocks; returns True when the event queue accepted them, and raises RuntimeError otherwise.
    """

def apost_normalized_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> _MaybeFuture[bool]:
    """Reports one WebSocket message as a flat record: uploads its raw bytes, then posts the record.

    Awaitable; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def post_normalized_ws_message(
    api_id: str,
    api_path: str,
    direction: str,
    event_time: str,
    message_result: VyrResults,
    message_raw_bytes: bytes,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    metadata: dict[str, Any] | None = None,
) -> bool:
    """Reports one WebSocket message as a flat record: uploads its raw bytes, then posts the record.

    Blocks; returns True when the event queue accepted it, and raises RuntimeError otherwise.
    """

def post_redaction_event(
    api_id: str,
    api_path: str,
    direction: str,
    redacted_sha256: bytes,
    redacted_bytes: bytes,
    redacted_input_bytes: SupportsIndex,
    api_host: str | None = None,
    from_host: str | None = None,
    content_type: str | None = None,
    obo: tuple[str, str] | None = None,
    metadata: dict[str, Any] | None = None,
) -> bool:
    """Reports redacted content: uploads the redacted bytes, then posts the redaction event.

    obo is (user name, API id). Blocks; returns True when the event queue accepted it, and raises
    RuntimeError otherwise.
    """

def generate_api_id(api_name: str) -> str:
    """The API id of an API name: "API-" and the name's decimal hash."""

def build_api_name(host: str, path: str) -> str:
    """The API name of a host and a path: the host and the path's fixed leading segments."""

def emit_api_discovery(
    api_host: str,
    api_path: str,
    method: str,
    scheme: str,
    source_name: str,
    timestamp: str,
    index_name: str = "vyr_api_map",
) -> _MaybeFuture[str]:
    """Writes the API map document of an API seen in the traffic to the search endpoint, under the API's id.

    Awaitable; returns the back end's reply as compact JSON text, and raises RuntimeError on failure.
    """

def xxhash64(data: str) -> int:
    """The XXH64 hash of the text's UTF-8 bytes, with the seed of API names."""

def disable_gzip_compression() -> None:
    """Sends later request bodies to the back end uncompressed."""

def enable_gzip_compression(threshold: SupportsIndex) -> None:
    """Compresses request bodies to the back end larger than threshold bytes (at least 256)."""

def classify_and_decode_content(
    data: bytes,
    content_type: str | None = None,
    content_encoding: str | None = None,
    filename: str | None = None,
    is_base64: bool = False,
) -> ContentTyperResult:
    """Full pipeline: classify and decode content, returning type, category, and decoded data.

    Args:
        data: Raw bytes to process.
        content_type: Content-Type header hint (e.g., "application/json; charset=utf-8").
        content_encoding: Content-Encoding header hint (e.g., "gzip").
        filename: Filename for extension-based MIME detection.
        is_base64: Force base64 decode before any other processing.

    Returns:
        ContentTyperResult with decoded data, MIME type, category, and metadata.

    Raises:
        RuntimeError: If DoS limits are exceeded or processing fails.
    """

def classify_content_type(mime_type: str) -> _Category:
    """Quick MIME classification without decompression.

    Args:
        mime_type: MIME type string to classify (e.g., "application/json").

    Returns:
        Category string: "binary", "lightweight", "heavyweight", or "ignore".
    """
