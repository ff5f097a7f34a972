"""Fingerprinting, RUVA index files, on-behalf-of redaction, reporting to a back end and content typing."""

# Installed as the stub-only package dodidod_wrap-stubs (PEP 561) beside the
# extension module. Every call marked as awaitable returns its value when the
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
    """The result of one pipeline run; read-only, made by stream_process and stream_process_text."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __init__(self, _never: Never, /) -> None: ...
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
        """Adds the other result's fingerprints that are new here; returns how many."""
    def merge_index(self, ruva_path: str) -> int:
        """Adds the chunk ids of an RUVA index file; returns how many were new."""
    def write_index(self, output_path: str, file_suffix: str | None = None) -> str:
        """Writes the fingerprints to an RUVA file in output_path; returns its path ("" when none)."""

@final
class LazyFingerprints:
    """A read-only view of a fingerprint map, converted on demand."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __init__(self, _never: Never, /) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: int) -> bytes: ...
    def __contains__(self, key: int) -> bool: ...
    def keys(self) -> list[int]:
        """The nmer hashes."""
    def values(self) -> list[bytes]:
        """The chunks."""
    def items(self) -> list[tuple[int, bytes]]:
        """(nmer hash, chunk) pairs."""
    def get_batch(self, start_index: int, end_index: int) -> dict[int, bytes]:
        """The entries at positions start_index up to end_index."""
    def to_dict(self) -> dict[int, bytes]:
        """Every entry as a dict."""

@final
class Fingerprinter:
    """The AE chunker on its own."""

    def __init__(self) -> None: ...
    def ae(self, input: _Input) -> _MaybeFuture[dict[int, bytes]]:
        """Cuts the input into AE chunks: nmer hash to chunk bytes (awaitable)."""

@final
class HttpContext:
    """A plain record of one HTTP request or response."""

    api_host: str
    api_path: str
    http_method: str
    status_code: int
    latency_ms: float
    content_type: str | None
    def __init__(
        self,
        api_host: str,
        api_path: str,
        http_method: str,
        status_code: SupportsIndex,
        latency_ms: float,
        content_type: str | None = None,
    ) -> None: ...

@final
class ContentTyperMetadata:
    """What the unwrapping did."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __init__(self, _never: Never, /) -> None: ...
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
    """The type, category and decoded content of one body."""

    # Made by the module only: Python cannot construct one (TypeError).
    def __init__(self, _never: Never, /) -> None: ...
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
    """Fingerprints the input with the installed configuration (awaitable)."""

def stream_process_text(text: str, api_user: str | None = None, api_id: str | None = None) -> _MaybeFuture[VyrResults]:
    """Fingerprints extracted text (awaitable)."""

def rehash_document(
    doc_bytes: bytes, target_nmers: Sequence[int], mime_type: str | None = None
) -> _MaybeFuture[list[_NmerChunk]]:
    """Where chunks with the given nmers lie in the document (awaitable, except for empty input)."""

def process_sha256(input: _Input) -> _MaybeFuture[bytes]:
    """SHA-256 digest of the input (awaitable)."""

def process_json(input: _Input) -> _MaybeFuture[dict[bytes, _Json]]:
    """JSON values of the input by path (awaitable)."""

def explain_redaction(
    nmer_hash: int,
    nmer_to_edges: dict[int, list[str]],
    edge_to_auth: dict[str, _Json],
    nmer_to_json_paths: dict[int, str] | None = None,
    obo_redact_nmers: Sequence[int] | None = None,
) -> _Explanation:
    """Why one nmer was redacted, from the lookup data given."""

def request_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
) -> _MaybeFuture[_OboDecision]:
    """The request-side OBO decision (awaitable)."""

def response_obo(
    chunk: bytes,
    chunk_dict: dict[int, bytes],
    mime_type: str | None = None,
    api_user: str | None = None,
    api_id: str | None = None,
    obo_user: str | None = None,
    obo_api: str | None = None,
) -> _MaybeFuture[_OboDecision]:
    """The response-side OBO decision (awaitable)."""

def original_call_terminated(api_user: str | None = None, api_id: str | None = None) -> _MaybeFuture[int]:
    """Ends an original call in the OBO database (awaitable)."""

def configure(
    api_key: str | None = None,
    tazel_host: str | Sequence[str] | None = None,
    config_override: dict[str, Any] | None = None,
    timeout_secs: SupportsIndex | None = None,
    max_retries: SupportsIndex | None = None,
    initial_backoff: float | None = None,
    backoff_factor: float | None = None,
) -> _MaybeFuture[bool]:
    """Connects to the back end and installs the configuration (awaitable)."""

def get_global_output_directory() -> str:
    """The local data directory, created when missing."""

def get_compiled_features() -> list[str]:
    """The features the module was built with."""

def get_max_log_level() -> str:
    """The most verbose level of native records forwarded to logging."""

def build_info() -> _BuildInfo:
    """Version, commit and build facts of the module."""

def apost_object(
    output_path: str,
    owner: str,
    data: bytes | _Readable | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> _MaybeFuture[bool]:
    """Stores an object and posts its event (awaitable)."""

def post_object(
    output_path: str,
    owner: str,
    data: bytes | _Readable | None = None,
    copy_from: str | None = None,
    from_host: str | None = None,
    bucket: str | None = None,
    bucket_host: str | None = None,
) -> bool:
    """Stores an object and posts its event."""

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
    """Reports one HTTP exchange (awaitable)."""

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
    """Reports one HTTP exchange."""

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
    """Reports one WebSocket message (awaitable)."""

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
    """Reports one WebSocket message."""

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
    """Reports one HTTP exchange as flat records (awaitable)."""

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
    """Reports one HTTP exchange as flat records."""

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
    """Reports one WebSocket message as a flat record (awaitable)."""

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
    """Reports one WebSocket message as a flat record."""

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
    """Reports redacted content; obo is (user name, API id)."""

def generate_api_id(api_name: str) -> str:
    """The API id: "API-" and the decimal hash of the API name."""

def build_api_name(host: str, path: str) -> str:
    """The host and the path's fixed leading segments."""

def emit_api_discovery(
    api_host: str,
    api_path: str,
    method: str,
    scheme: str,
    source_name: str,
    timestamp: str,
    index_name: str = "vyr_api_map",
) -> _MaybeFuture[str]:
    """Writes an API map document under the API's id; returns the reply as JSON text (awaitable)."""

def xxhash64(data: str) -> int:
    """XXH64 of the UTF-8 text with the API-name seed."""

def disable_gzip_compression() -> None:
    """Sends every request body uncompressed."""

def enable_gzip_compression(threshold: SupportsIndex) -> None:
    """Compresses request bodies above threshold bytes (at least 256)."""

def classify_and_decode_content(
    data: bytes,
    content_type: str | None = None,
    content_encoding: str | None = None,
    filename: str | None = None,
    is_base64: bool = False,
) -> ContentTyperResult:
    """Unwraps and classifies one body."""

def classify_content_type(mime_type: str) -> _Category:
    """The category of a MIME type, without looking at content."""
