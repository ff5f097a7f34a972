"""Import, start-up and registration of dodidod_wrap. Start-up runs once per
process, so these run in fresh interpreters."""

import json

import dodidod_wrap
import pytest

from conftest import RECORDER, run_ok, run_python

# The registration table's rows built so far, in table order.
QUERIES = ["get_global_output_directory", "get_compiled_features", "get_max_log_level", "build_info"]
CONTENT_TYPER = ["ContentTyperResult", "ContentTyperMetadata", "classify_and_decode_content", "classify_content_type"]
POSTING = ["apost_object", "post_object", "apost_event", "post_event", "apost_ws_message", "post_ws_message",
           "apost_normalized_event", "post_normalized_event", "apost_normalized_ws_message",
           "post_normalized_ws_message", "post_redaction_event", "generate_api_id", "build_api_name",
           "emit_api_discovery", "xxhash64"]
EXPECTED_ALL = ["VyrResults", "LazyFingerprints", "Fingerprinter", "stream_process", "stream_process_text",
                "rehash_document", "process_sha256", "process_json", "explain_redaction", "HttpContext", "request_obo",
                "response_obo", "original_call_terminated", "configure"] + QUERIES + POSTING + [
                "disable_gzip_compression", "enable_gzip_compression"] + CONTENT_TYPER
SIGNATURES = {
    "stream_process": "(input, mime_type=None, direction=None, api_user=None, api_id=None, obo_user=None, "
                      "obo_api=None, dual_fingerprint=None)",
    "stream_process_text": "(text, api_user=None, api_id=None)",
    "rehash_document": "(doc_bytes, target_nmers, mime_type=None)",
    "process_sha256": "(input)",
    "process_json": "(input)",
    "explain_redaction": "(nmer_hash, nmer_to_edges, edge_to_auth, nmer_to_json_paths=None, obo_redact_nmers=None)",
    "request_obo": "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)",
    "response_obo": "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, obo_api=None)",
    "original_call_terminated": "(api_user=None, api_id=None)",
    "configure": "(api_key=None, tazel_host=None, config_override=None, timeout_secs=None, max_retries=None, "
                 "initial_backoff=None, backoff_factor=None)",
    "disable_gzip_compression": "()",
    "enable_gzip_compression": "(threshold)",
}


def test_all_lists_the_table_in_order_and_every_name_is_an_attribute():
    assert dodidod_wrap.__all__ == EXPECTED_ALL
    for name in dodidod_wrap.__all__:
        assert hasattr(dodidod_wrap, name)
    # The module says what it is (the stubs carry the same text).
    assert dodidod_wrap.__doc__.startswith("Fingerprinting, RUVA index files, on-behalf-of redaction")


def test_functions_belong_to_the_module_and_carry_their_signature():
    for name in QUERIES:
        function = getattr(dodidod_wrap, name)
        assert function.__module__ == "dodidod_wrap"
        assert function.__text_signature__ == "()"
        with pytest.raises(TypeError):
            function(1)
    for name, signature in SIGNATURES.items():
        function = getattr(dodidod_wrap, name)
        assert function.__module__ == "dodidod_wrap"
        assert function.__text_signature__ == signature
    assert "OBO processing" in dodidod_wrap.stream_process.__doc__
    assert "extracted text" in dodidod_wrap.stream_process_text.__doc__
    # Start-up installs the default configuration, so no call fails for want
    # of one; the documentation says so.
    for function in (dodidod_wrap.stream_process, dodidod_wrap.stream_process_text):
        assert " ".join(function.__doc__.split()).endswith(
            "Raises RuntimeError if processing fails. Before configure, the built-in default configuration applies.")
    # Every function says what it does after its signature.
    for name in dodidod_wrap.__all__:
        assert getattr(dodidod_wrap, name).__doc__, name


def test_reimport_returns_the_identical_object_without_a_second_start_up():
    out = run_ok(
        RECORDER
        + """
import sys
watch("dodidod.config")
import dodidod_wrap
first = dodidod_wrap
first_count = messages().count("Setting default ProcessorConfig:")
del sys.modules["dodidod_wrap"]
import dodidod_wrap
print(first is dodidod_wrap, first_count, messages().count("Setting default ProcessorConfig:"))
print(dodidod_wrap.__all__ == first.__all__)
"""
    )
    assert out.split() == ["True", "1", "1", "True"]


def test_default_configuration_listing_reaches_a_config_handler_at_import():
    out = run_ok(
        RECORDER
        + """
import json
watch("dodidod.config")
import dodidod_wrap
print(json.dumps(records))
"""
    )
    records = json.loads(out)
    assert all(name == "dodidod.config" and level == "DEBUG" for name, level, _ in records)
    messages = [message for _, _, message in records]
    tail = messages[messages.index("Setting default ProcessorConfig:"):]
    assert [line.split(":")[0] for line in tail[1:5]] == [
        "  buffer_size", "  debug_mode", "  max_chunk_size", "  min_object_length"]
    # The section listings come first, in start-up order.
    sections = [m for m in messages if m.startswith("Setting default ") and m != "Setting default ProcessorConfig:"]
    assert sections[0] == "Setting default Sha256Config:"


def test_import_with_no_logging_configured_prints_nothing():
    done = run_python("import dodidod_wrap; print('ok')")
    assert done.returncode == 0 and done.stdout == "ok\n" and done.stderr == ""


def test_sub_interpreters_are_refused():
    out = run_ok(
        """
import dodidod_wrap
import _xxsubinterpreters as interpreters
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import dodidod_wrap")
except Exception as error:
    print(type(error).__name__, error)
else:
    print("imported")
"""
    )
    assert "imported" not in out
    assert "sub-interpreters" in out


def test_max_log_level_and_cached_levels_of_the_module_bridge(tmp_path):
    # dodidod.config is cached at import with its level then (ERROR); a warning
    # from a later call stays dropped although the logger became more verbose.
    blocked = tmp_path / "file"
    blocked.write_text("not a directory")
    out = run_ok(
        RECORDER
        + f"""
logger = watch("dodidod.config", logging.ERROR)
import os
os.environ["VYR_LOCAL_DATA_DIR"] = {str(blocked / "sub")!r}
import dodidod_wrap
logger.setLevel(logging.DEBUG)
dodidod_wrap.get_global_output_directory()
print(dodidod_wrap.get_max_log_level(), len(records))
"""
    )
    assert out.split() == ["debug", "0"]


def test_failed_start_up_raises_the_panic_exception_and_a_retry_succeeds():
    out = run_ok(
        """
import sys
sys.modules["logging"] = None  # import logging now fails
try:
    import dodidod_wrap
except BaseException as error:
    print(type(error).__name__, isinstance(error, Exception), str(error).split(":")[0])
del sys.modules["logging"]
import dodidod_wrap
print(dodidod_wrap.get_max_log_level(), len(dodidod_wrap.__all__))
"""
    )
    assert out.splitlines() == ["PanicException False Failed to initialize python logging", f"debug {len(EXPECTED_ALL)}"]
