"""configure: argument conversion, the start-up flow against the scripted back
end, and what a configured client means for pipeline runs. Every flow runs in
a fresh interpreter with a scrubbed environment, since its state is
process-wide."""

import json
import os
import platform
import socket
import sys
from pathlib import Path

import pytest

import dodidod_wrap

from conftest import INTERRUPTER, PEAK, RECORDER, run_ok, scrubbed_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_backend import refused_port  # noqa: E402

OFFLINE = ("No API credentials provided via parameters or environment variables (VYR_API_KEY, VYR_TAZEL_HOST). "
           "Operating in offline mode with default configuration.")
NO_PATH_WARNING = ("No CQF file_path configured from config or VYR_LOCAL_DATA_DIR env var. "
                   "Will fall back to temp directory.")

# A script prelude: records of the flow's loggers, and `show()` printing the
# records as JSON lines after the script's own output.
PRELUDE = RECORDER + """
import json, dodidod_wrap
for name in ("dodidod.configure", "dodidod.tazel_apis", "dodidod.stream_process_core", "dodidod.ruva_workspace"):
    watch(name)
def show(result):
    print(json.dumps({"result": result, "records": records}))
"""




@pytest.fixture
def fresh(backend, tmp_path):
    backend.reset()
    return tmp_path


def run_flow(body: str, tmp_path: Path, **env: str) -> dict:
    """Runs the script in a new interpreter whose home is the test's own
    directory; returns its result and its log records."""
    env.setdefault("HOME", str(tmp_path))
    out = run_ok(PRELUDE + body, env=scrubbed_env(**env), cwd=tmp_path)
    return json.loads(out.strip().splitlines()[-1])


def lines(outcome: dict, logger: str | None = None, level: str | None = None) -> list[str]:
    return [message for name, lvl, message in outcome["records"]
            if (logger is None or name == logger) and (level is None or lvl == level)]


def summary_lines(outcome: dict) -> list[str]:
    return [m for m in lines(outcome, "dodidod.configure") if m.startswith("version=") or m == NO_PATH_WARNING]


# --- argument conversion: nothing runs, so these run in this process --------

class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize(("kwargs", "error", "text"), [
    ({"api_key": 5}, TypeError, "api_key"),
    ({"config_override": [("a", 1)]}, TypeError, "config_override"),
    ({"timeout_secs": 1.5}, TypeError, "timeout_secs"),
    ({"timeout_secs": -1}, OverflowError, "timeout_secs"),
    ({"max_retries": 2**64}, OverflowError, "max_retries"),
    ({"initial_backoff": "1"}, TypeError, "initial_backoff"),
    ({"backoff_factor": object()}, TypeError, "backoff_factor"),
    ({"tazel_host": ["h", 1]}, RuntimeError, "^tazel_host must be a string, list of strings, or None$"),
    ({"tazel_host": 7}, RuntimeError, "^tazel_host must be a string, list of strings, or None$"),
    ({"tazel_host": {"h": 1}}, RuntimeError, "^tazel_host must be a string, list of strings, or None$"),
    ({"config_override": {1: "x"}}, RuntimeError,
     "^Failed to convert config_override: Dictionary key is not a string: 1$"),
    ({"config_override": {"a": object()}}, RuntimeError, "^Failed to convert config_override: "),
    ({"unknown": 1}, TypeError, "unknown"),
])
def test_bad_arguments_raise_before_anything_runs(kwargs, error, text):
    with pytest.raises(error, match=text):
        dodidod_wrap.configure(**kwargs)


def test_signature_is_documented():
    assert dodidod_wrap.configure.__text_signature__ == (
        "(api_key=None, tazel_host=None, config_override=None, timeout_secs=None, max_retries=None, "
        "initial_backoff=None, backoff_factor=None)")
    assert "configure" in dodidod_wrap.__all__


# --- the flow ------------------------------------------------------------------

def test_no_arguments_runs_offline_on_defaults_and_warns_without_a_path(fresh, backend):
    out = run_flow("show(dodidod_wrap.configure())", fresh)
    assert out["result"] is True
    assert OFFLINE in lines(out, "dodidod.configure", "INFO")
    assert summary_lines(out) == [
        f"version={dodidod_wrap.build_info()['version']}, CQF: file_path='<None>', suffix='.pcqfb', "
        "RUVA: file_path='<None>' | env: VYR_LOCAL_DATA_DIR='<not set>'",
        NO_PATH_WARNING,
    ]
    assert backend.requests() == []


def test_summary_shows_the_data_directory_without_a_warning(fresh):
    data = fresh / "data"
    out = run_flow("show(dodidod_wrap.configure())", fresh, VYR_LOCAL_DATA_DIR=str(data))
    # The variable is also cqf.file_path's environment override.
    assert summary_lines(out) == [
        f"version={dodidod_wrap.build_info()['version']}, CQF: file_path='{data}', suffix='.pcqfb', "
        f"RUVA: file_path='{data}' | env: VYR_LOCAL_DATA_DIR='{data}'"]


def test_a_host_without_a_key_configures_no_client(fresh, backend):
    out = run_flow(f"show(dodidod_wrap.configure(tazel_host={backend.url!r}, max_retries=0))", fresh)
    assert out["result"] is True
    assert OFFLINE in lines(out, "dodidod.configure", "INFO")
    assert backend.requests() == []


def test_an_empty_host_list_is_no_host_and_a_tuple_is_tried_in_order(fresh, backend):
    out = run_flow("show(dodidod_wrap.configure('key-0123456789abcdef', []))", fresh)
    assert OFFLINE in lines(out, "dodidod.configure", "INFO")
    assert backend.requests() == []

    out = run_flow(f"show(dodidod_wrap.configure('key-0123456789abcdef', ('http://[bad', {backend.url!r})))", fresh)
    assert out["result"] is True
    assert [r["target"] for r in backend.requests()] == ["/v1/config"]


@pytest.mark.parametrize("hosts, shown", [
    ("{url}/?k=QSECRET-1", "{url}/?k=****"),
    ("{url}#QSECRET-2", "{url}#****"),
    ("{url_with_password}/v1?token=QSECRET-3", "{url_with_stars}/v1?token=****"),
    # A list is refused when any of its hosts carries one.
    (["{url}", "127.0.0.1:1/?QSECRET-4"], "127.0.0.1:1/?****"),
])
def test_a_base_url_with_a_query_or_fragment_is_refused_before_anything_changes(fresh, backend, hosts, shown):
    """Endpoint paths are joined after the base URL, so a query would end up
    before them and every post would fail: configure refuses such a host,
    names tazel_host with the value masked, and nothing is set up."""
    url = backend.url
    names = dict(url=url, url_with_password=url.replace("http://", "http://admin:QPASS-5@"),
                 url_with_stars=url.replace("http://", "http://****@"))
    given = [h.format(**names) for h in hosts] if isinstance(hosts, list) else hosts.format(**names)
    out = run_flow(f"""
def attempt(call):
    try:
        return ["ok", call()]
    except RuntimeError as error:
        return ["RuntimeError", str(error)]
import asyncio
async def awaited():
    return await dodidod_wrap.configure(api_key="key-0123456789abcdef", tazel_host={given!r})
refused = [attempt(lambda: dodidod_wrap.configure(api_key="key-0123456789abcdef", tazel_host={given!r})),
           attempt(lambda: asyncio.run(awaited()))]
body = b" ".join(b"Order %d ships on Tuesday." % n for n in range(40))
result = dodidod_wrap.stream_process(body)
refused.append(attempt(lambda: dodidod_wrap.post_event("API-1", "/p", result, result, body, body)))
show(refused)
""", fresh)
    text = (f"Invalid tazel_host '{shown.format(**names)}': the back-end base URL must not include a query or "
            "fragment")
    assert out["result"][:2] == [["RuntimeError", text]] * 2
    # No client was set up and nothing was sent.
    assert out["result"][2][0] == "RuntimeError" and "API functionality not available" in out["result"][2][1]
    assert backend.requests() == []
    assert not any("QSECRET" in m or "QPASS" in m for m in lines(out)), lines(out)


def test_key_and_host_get_the_deployment_configuration_and_the_override_wins_key_by_key(fresh, backend):
    backend.script("/v1/config", [{"body": {"GLOBAL": {"localPrefix": str(fresh / "doc"),
                                                       "filenameSuffixes": {"index": ".doc"}}}}])
    override = {"GLOBAL": {"localPrefix": str(fresh / "override")}}
    out = run_flow(f"""
show(dodidod_wrap.configure(api_key="secret-key-0123456789", tazel_host=[{backend.url!r}],
                            config_override={override!r}))
""", fresh)
    assert out["result"] is True
    [request] = backend.requests()
    assert (request["method"], request["target"]) == ("GET", "/v1/config")
    headers = {name.lower(): value for name, value in request["headers"]}
    assert headers["authorization"] == "Bearer secret-key-0123456789"
    assert headers["user-agent"].startswith("VYR.dodidod/")
    assert summary_lines(out)[0].split(", ", 1)[1] == (
        f"CQF: file_path='{fresh / 'override'}', suffix='.doc', RUVA: file_path='{fresh / 'override'}' "
        "| env: VYR_LOCAL_DATA_DIR='<not set>'")
    assert "API endpoints configured successfully" in lines(out, "dodidod.tazel_apis")
    assert all("secret-key-0123456789" not in message for message in lines(out))


def test_a_host_name_with_control_characters_leaves_them_out_of_the_user_agent(fresh, backend):
    out = run_flow(f"show(dodidod_wrap.configure('key-0123456789abcdef', {backend.url!r}))", fresh,
                   HOSTNAME="build-\thost\n\x7f")
    assert out["result"] is True
    [request] = backend.requests()
    agent = {name.lower(): value for name, value in request["headers"]}["user-agent"]
    assert agent.startswith("VYR.dodidod/0.1.0 (") and agent.endswith("; build-host)")


def test_without_a_host_name_variable_the_user_agent_names_the_host_without_running_a_command(fresh, backend):
    # A `hostname` first on the PATH notes that it ran; the module asks the
    # kernel instead, for the name the real command prints.
    bin_dir = fresh / "bin"
    bin_dir.mkdir()
    ran = fresh / "hostname-ran"
    (bin_dir / "hostname").write_text(f"#!/bin/sh\ntouch {ran}\necho fake-host\n")
    (bin_dir / "hostname").chmod(0o755)
    out = run_flow(f"show(dodidod_wrap.configure('key-0123456789abcdef', {backend.url!r}))", fresh,
                   PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    assert out["result"] is True
    [request] = backend.requests()
    agent = {name.lower(): value for name, value in request["headers"]}["user-agent"]
    assert agent == f"VYR.dodidod/0.1.0 ({platform.machine()}; {socket.gethostname()})"
    assert not ran.exists()


@pytest.mark.parametrize(("reply", "warning"), [
    ({"status": 500, "body": "boom", "repeat": True},
     "Failed to retrieve existing API configuration: Server returned error 500: boom. "
     "Falling back to default configuration."),
    ({"body": [1, 2]},
     "Failed to convert API configuration to map: Configuration error: Expected a JSON object. "
     "Using default configuration."),
])
def test_a_document_that_cannot_be_used_leaves_the_defaults(fresh, backend, reply, warning):
    backend.script("/v1/config", [reply])
    out = run_flow(f"show(dodidod_wrap.configure('key-0123456789abcdef', {backend.url!r}, max_retries=0))", fresh)
    assert out["result"] is True
    assert warning in lines(out, "dodidod.configure", "WARNING")


def test_a_failed_load_raises_and_installs_nothing(fresh):
    out = run_flow("""
try:
    dodidod_wrap.configure(config_override={"DEZAV": {"keyBits": 48}})
except RuntimeError as error:
    show(str(error))
""", fresh)
    assert out["result"] == ("Failed to initialize configuration: Configuration error: CQF configuration validation "
                             "failed: CQF key_bits must be exactly 32 or 64, got 48")
    assert summary_lines(out) == []


@pytest.mark.parametrize(("threshold", "stored"), [(100, 256), (5000, 5000)])
def test_the_loaded_gzip_threshold_is_at_least_256(fresh, threshold, stored):
    out = run_flow(f"""
show(dodidod_wrap.configure(config_override={{"vyr_genai_lib.api.connection.gzip_threshold": {threshold}}}))
""", fresh)
    assert f"Set gzip_threshold to {stored}" in lines(out, "dodidod.tazel_apis")
    assert "Configuration updated successfully" in lines(out, "dodidod.tazel_apis")


def test_an_empty_tazel_host_variable_counts_as_unset(fresh, backend):
    out = run_flow("show(dodidod_wrap.configure())", fresh, VYR_API_KEY="key-0123456789abcdef", VYR_TAZEL_HOST="")
    assert OFFLINE in lines(out, "dodidod.configure", "INFO")
    failed = [m for m in lines(out, "dodidod.configure") if m.startswith("Failed to configure API endpoints")]
    assert failed and "not set" in failed[0] and "empty" not in failed[0]
    assert backend.requests() == []


def test_obo_on_with_a_refused_database_port_installs_a_disabled_processor(fresh):
    out = run_flow("show(dodidod_wrap.configure())", fresh, ENABLE_OBO="true", VYR_POSTGRES_HOST="127.0.0.1",
                   VYR_POSTGRES_PORT=str(refused_port()), VYR_POSTGRES_USER="obo",
                   VYR_POSTGRES_PASSWORD="pw-not-logged", VYR_POSTGRES_DATABASE="obo_db")
    assert out["result"] is True
    assert "Initializing OBO processor with configuration" in lines(out, "dodidod.configure", "INFO")
    errors = lines(out, "dodidod.configure", "ERROR")
    assert len(errors) == 1
    assert errors[0].startswith("Failed to initialize OBO processor: ")
    assert errors[0].endswith(". OBO decisions will go on without the database until it can be reached.")
    assert all("pw-not-logged" not in message for message in lines(out))


def test_obo_on_with_a_database_installs_a_started_processor(fresh, database):
    out = run_flow("show(dodidod_wrap.configure())", fresh, ENABLE_OBO="true", VYR_POSTGRES_HOST=database["host"],
                   VYR_POSTGRES_PORT=str(database["port"]), VYR_POSTGRES_USER=database["login_user"],
                   VYR_POSTGRES_PASSWORD=database["login_password"], VYR_POSTGRES_DATABASE=database["database"])
    assert out["result"] is True
    infos = lines(out, "dodidod.configure", "INFO")
    assert infos.index("Initializing OBO processor with configuration") < infos.index(
        "OBO processor initialized successfully")
    assert lines(out, level="ERROR") == []
    assert all(database["login_password"] not in message for message in lines(out))


def test_obo_off_is_skipped(fresh):
    out = run_flow("show(dodidod_wrap.configure())", fresh)
    assert "OBO initialization skipped (enableOBO=false)" in lines(out, "dodidod.configure", "DEBUG")


def test_a_second_call_leaves_the_workspace_alone(fresh):
    first, second = fresh / "first", fresh / "second"
    out = run_flow(f"""
dodidod_wrap.configure(config_override={{"GLOBAL.localPrefix": {str(first)!r}}})
before = len(records)
dodidod_wrap.configure(config_override={{"GLOBAL.localPrefix": {str(second)!r}}})
show([name for name, _, _ in records[before:]])
""", fresh)
    assert first.exists()
    assert not second.exists()
    assert not [name for name in out["result"] if name.startswith("dodidod.ruva_workspace")]


def test_a_failed_workspace_initialisation_raises_and_the_next_call_retries(fresh):
    blocker = fresh / "file"
    blocker.write_text("not a directory")
    good = fresh / "good"
    out = run_flow(f"""
try:
    dodidod_wrap.configure(config_override={{"GLOBAL.localPrefix": {str(blocker / "sub")!r}}})
    first = None
except RuntimeError as error:
    first = str(error)
show([first, dodidod_wrap.configure(config_override={{"GLOBAL.localPrefix": {str(good)!r}}})])
""", fresh)
    first, second = out["result"]
    assert first.startswith("Failed to initialize RUVA workspace: ")
    assert second is True
    assert good.is_dir()


def test_awaitable_under_a_running_loop(fresh):
    out = run_flow("""
import asyncio
async def main():
    pending = dodidod_wrap.configure()
    assert not isinstance(pending, bool)
    return await pending
show(asyncio.run(main()))
""", fresh)
    assert out["result"] is True


# --- decisions -------------------------------------------------------------------

def test_the_host_parameter_is_merged_so_document_paths_reach_it(fresh, backend):
    # The document names the graph query by path only; a MORVA run must send it
    # to the host the caller gave.
    backend.script("/v1/config", [{"body": {"vyr_genai_lib": {
        "processPipeline": {"enableMORVA": True},
        "api": {"endpoints": {"graph_query": "/v1/graph/query"}}}}}])
    out = run_flow(f"""
dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r})
r = dodidod_wrap.stream_process(b"word " * 2000, mime_type="text/plain")
show(len(r.fingerprints))
""", fresh)
    assert out["result"] > 0
    assert [r["target"] for r in backend.requests()] == ["/v1/config", "/v1/graph/query"]


def test_the_override_beats_the_merged_host(fresh, backend):
    out = run_flow(f"""
dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r},
                       config_override={{"tazel_host": "http://127.0.0.1:{refused_port()}"}}, max_retries=0)
r = dodidod_wrap.stream_process(b"word " * 2000, mime_type="text/plain")
show(r.nmer_to_edges)
""", fresh, CQF_ENABLE_MORVA="true")
    assert out["result"] == {}
    assert [r["target"] for r in backend.requests()] == ["/v1/config"]
    assert [m for m in lines(out, "dodidod.stream_process_core", "WARNING")
            if m.startswith("Failed to lookup nmer data: ")]


def test_an_internal_deployment_reads_its_file_and_sends_nothing(fresh, backend):
    config_file = fresh / "deployment.json"
    config_file.write_text(json.dumps({"GLOBAL": {"localPrefix": str(fresh / "internal")},
                                       "vyr_genai_lib": {"processPipeline": {"enableMORVA": True}}}))
    out = run_flow("""
dodidod_wrap.configure()
r = dodidod_wrap.stream_process(b"word " * 2000, mime_type="text/plain")
show(r.nmer_to_edges)
""", fresh, VYR_CONFIG_FILE=str(config_file), VYR_DEPLOYMENT_ID="dep-1")
    assert out["result"] == {}
    assert f"CQF: file_path='{fresh / 'internal'}'" in summary_lines(out)[0]
    assert OFFLINE not in lines(out)
    assert [m for m in lines(out, "dodidod.stream_process_core")
            if m.startswith("API not initialized, skipping morva_lookup for ")]
    assert backend.requests() == []


@pytest.mark.parametrize("kind, reason", [("missing", "No such file or directory (os error 2)"),
                                          ("a directory", "Is a directory (os error 21)")])
def test_an_internal_deployment_whose_file_cannot_be_read_falls_back(fresh, kind, reason):
    path = fresh / "deployment.json"
    if kind == "a directory":
        path.mkdir()
    # Every call, not only the first, warns and installs the defaults.
    out = run_flow("show([dodidod_wrap.configure(), dodidod_wrap.configure(), "
                   "len(dodidod_wrap.stream_process(b'word ' * 2000).fingerprints) > 0])", fresh,
                   VYR_CONFIG_FILE=str(path), VYR_DEPLOYMENT_ID="d")
    assert out["result"] == [True, True, True]
    warnings = [m for m in lines(out, "dodidod.configure", "WARNING") if m.startswith("Failed to read deployment")]
    assert warnings == [f"Failed to read deployment configuration file: Failed to read config file '{path}': "
                        f"{reason}. Falling back to default configuration."] * 2


def test_a_key_without_a_host_stands_in_for_the_key_variable(fresh, backend):
    out = run_flow("show(dodidod_wrap.configure(api_key='param-key-0123456789'))", fresh,
                   VYR_API_KEY="env-key-0123456789ab", VYR_TAZEL_HOST=backend.url)
    assert out["result"] is True
    [request] = backend.requests()
    assert dict((n.lower(), v) for n, v in request["headers"])["authorization"] == "Bearer param-key-0123456789"


def test_client_settings_without_a_client_still_apply(fresh, backend):
    # max_retries=0 given before the client exists: the environment's client
    # then sends the failing GET once only.
    backend.script("/v1/config", [{"status": 503, "body": "down", "repeat": True}])
    out = run_flow("show(dodidod_wrap.configure(max_retries=0, initial_backoff=0.01))", fresh,
                   VYR_API_KEY="env-key-0123456789ab", VYR_TAZEL_HOST=backend.url)
    assert out["result"] is True
    assert len(backend.requests()) == 1
    assert [m for m in lines(out, "dodidod.configure", "WARNING")
            if m.startswith("Failed to retrieve API configuration from environment: ")]


def test_leftover_secrets_of_the_document_never_reach_a_log_line(fresh, backend):
    backend.script("/v1/config", [{"body": {"Dependencies": {"vault": {"secretKey": "doc-secret-value"}},
                                            "custom_api_token": "doc-token-value"}}])
    out = run_flow(f"""
watch("dodidod")
show(dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r},
                            config_override={{"other_password": "override-password-value"}}))
""", fresh)
    assert out["result"] is True
    for secret in ("doc-secret-value", "doc-token-value", "override-password-value"):
        assert all(secret not in message for message in lines(out)), secret


# --- hostile back ends and Ctrl-C -----------------------------------------------

CONFIG_LIMIT = 16 << 20


@pytest.mark.parametrize("stream", [
    {"head": '{"a": "', "fill": "abcdefgh"},
    {"fill": " ", "count": 300 << 20, "tail": "{}"},
], ids=["endless chunks", "300 MiB of blanks"])
def test_a_config_reply_past_its_limit_is_refused_in_bounded_memory(fresh, backend, stream):
    # The first configure warms the process up; the second meets the reply.
    backend.script("/v1/config", [{"body": {}}, {"stream": stream}])
    out = run_flow(PEAK + f"""
configure = lambda: dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r}, timeout_secs=3, max_retries=2)
assert configure()
records.clear()
show(peak_growth(configure))
""", fresh)
    outcome, grown = out["result"]
    assert outcome == ["ok", "True"]
    assert grown < 2 * CONFIG_LIMIT, grown
    assert (f"Failed to retrieve existing API configuration: HTTP request error: the reply body is longer than "
            f"{CONFIG_LIMIT} bytes, the most read for this request. Falling back to default configuration."
            ) in lines(out, "dodidod.configure", "WARNING")
    assert [r["target"] for r in backend.requests()] == ["/v1/config"] * 2  # not asked for again


@pytest.mark.parametrize("settings", ["initial_backoff=float('inf')", "backoff_factor=float('inf')",
                                      "initial_backoff=-5.0"])
def test_infinite_or_negative_backoff_settings_retry_without_waiting(fresh, settings):
    out = run_flow(f"""
show(dodidod_wrap.configure("key-0123456789abcdef", "http://127.0.0.1:{refused_port()}", max_retries=3, {settings}))
""", fresh)
    assert out["result"] is True
    assert len([m for m in lines(out, "dodidod.tazel_apis", "ERROR") if m.startswith("Request attempt ")]) == 3


def test_ctrl_c_ends_configure_against_a_refusing_host_at_once(fresh):
    # Default settings: ten attempts and 75 s of backoff; the signal comes
    # during the first wait.
    out = run_flow(INTERRUPTER + f"""
result = interrupted(lambda: dodidod_wrap.configure("key-0123456789abcdef", "http://127.0.0.1:{refused_port()}"))
seen = len(records)
time.sleep(0.3)
show([result, len(records) - seen])
""", fresh)
    (kind, seconds), later = out["result"]
    assert kind == "KeyboardInterrupt"
    assert seconds < 1.0
    assert later == 0  # the call's work had ended: nothing followed the raise
    assert len([m for m in lines(out, "dodidod.tazel_apis", "ERROR") if m.startswith("Request attempt ")]) == 1
    assert not [m for m in lines(out, "dodidod.configure") if m.startswith("version=")]  # nothing installed


# Ctrl-C during configure's fetch, in the wait between attempts (a refusing
# host) or during a request (a host that answers late): the call raises
# KeyboardInterrupt and its records say once that it was interrupted; no
# request failure, and no fallback to a configuration it does not install.
@pytest.mark.parametrize("host", ["refusing", "late"])
def test_ctrl_c_during_configure_says_once_that_it_was_interrupted(fresh, backend, host):
    if host == "late":
        backend.script("/v1/config", [{"body": {}, "delay": 3}])
    url = backend.url if host == "late" else f"http://127.0.0.1:{refused_port()}"
    out = run_flow(INTERRUPTER + f"""
show(interrupted(lambda: dodidod_wrap.configure("key-0123456789abcdef", {url!r}), after=0.3)[0])
""", fresh)
    assert out["result"] == "KeyboardInterrupt"
    about_it = [(name, level, m) for name, level, m in out["records"]
                if "interrupt" in m.lower() or "cancel" in m.lower() or "Falling back" in m]
    assert about_it == [("dodidod.configure", "WARNING", "configure was interrupted: nothing was installed")]
    readme = " ".join((Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert 'says so once, in the warning "configure was interrupted: nothing was installed"' in readme


# --- nmer lookups in pipeline runs ------------------------------------------------

TEXT = "".join(f"token{i * 7919 % 1000} " for i in range(1500)).encode()


def configured_run(backend, body: str, tmp_path: Path, morva: bool = True, override=None) -> dict:
    return run_flow(f"""
dodidod_wrap.configure("key-0123456789abcdef", {backend.url!r}, config_override={override!r},
                       max_retries=0, initial_backoff=0.01)
before = len(records)
{body}
""", tmp_path, CQF_ENABLE_MORVA="true" if morva else "false")


def test_lookups_fill_both_maps_and_a_repeat_is_answered_from_the_caches(fresh, backend, in_tmp_cwd):
    nmers = [int(n) for n in dodidod_wrap.stream_process(TEXT, mime_type="text/plain").fingerprints]
    # Only nmers the back end knows are cached: it knows them all here.
    graph = {str(n): ["e1"] for n in nmers}
    graph[str(nmers[0])] = ["e1", "e2"]
    backend.script("/v1/graph/query", [{"graph": graph, "graph_edges": {"e1": {"auth.allow": "{all}"}, "e2": {}},
                                        "repeat": True}])
    out = configured_run(backend, f"""
first = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
second = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
show([first.nmer_to_edges, first.edge_to_auth, second.nmer_to_edges == first.nmer_to_edges,
      [m for _, _, m in records[before:]]])
""", fresh)
    nmer_to_edges, edge_to_auth, same, messages = out["result"]
    assert nmer_to_edges == {str(n): (["e1", "e2"] if n == nmers[0] else ["e1"]) for n in nmers}
    assert edge_to_auth == {"e1": {"auth.allow": "{all}"}, "e2": {}}
    assert same
    assert [r["target"] for r in backend.requests()] == ["/v1/config", "/v1/graph/query"]
    assert sorted(json.loads(backend.requests()[1]["body_text"])["qlist"]) == sorted(nmers)
    assert f"Querying Tazel API for {len(nmers)} nmers" in messages


@pytest.mark.parametrize("failure", ["status", "refused"])
def test_a_failed_lookup_is_a_warning_and_empty_maps(fresh, backend, failure):
    override = None
    if failure == "status":
        backend.script("/v1/graph/query", [{"status": 500, "body": "down", "repeat": True}])
    else:
        override = {"vyr_genai_lib.api.endpoints.graph_query": f"http://127.0.0.1:{refused_port()}/v1/graph/query"}
    out = configured_run(backend, f"""
r = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
show([r.nmer_to_edges, r.edge_to_auth, r.sha256 is not None])
""", fresh, override=override)
    assert out["result"] == [{}, {}, True]
    warnings = lines(out, "dodidod.stream_process_core", "WARNING")
    assert [w for w in warnings if w.startswith("Failed to lookup nmer data: ")
            and w.endswith(". Continuing without edge/auth data.")]


def test_morva_off_and_an_unconfigured_client_skip_the_lookup(fresh, backend):
    out = configured_run(backend, f"""
r = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
show(len(r.fingerprints))
""", fresh, morva=False)
    assert f"MORVA lookups disabled, skipping morva_lookup for {out['result']} nmers" in lines(out)
    assert [r["target"] for r in backend.requests()] == ["/v1/config"]

    backend.reset()
    out = run_flow(f"""
dodidod_wrap.configure()
r = dodidod_wrap.stream_process({TEXT!r}, mime_type="text/plain")
show(len(r.fingerprints))
""", fresh, CQF_ENABLE_MORVA="true")
    assert f"API not initialized, skipping morva_lookup for {out['result']} nmers" in lines(out)
    assert backend.requests() == []


def test_rehash_document_never_looks_up(fresh, backend):
    out = configured_run(backend, f"""
nmers = list(dodidod_wrap.stream_process_text({TEXT.decode()!r}).fingerprints)
before = len(records)
hits = dodidod_wrap.rehash_document({TEXT!r}, nmers)
show([isinstance(hits, list), [m for _, _, m in records[before:]]])
""", fresh)
    is_list, messages = out["result"]
    assert is_list
    # Its run switches MORVA off whatever the configuration says.
    assert not [m for m in messages if m.startswith(("Querying Tazel API", "API not initialized"))]
    assert [m for m in messages if m.startswith("MORVA lookups disabled, skipping morva_lookup for ")]
    # The text run itself looked up once; the rehash sent nothing.
    assert [r["target"] for r in backend.requests()] == ["/v1/config", "/v1/graph/query"]


# --- settings that turn something off say so --------------------------------

@pytest.mark.parametrize(("value", "unreadable"), [
    ("maybe", True), ("yes", True), ("", True), (" true", True), ("on", True),
    ("1", False), ("0", False), ("TRUE", False), ("false", False),
])
def test_an_unreadable_switch_is_off_and_says_so(fresh, value, unreadable):
    out = run_flow("watch('dodidod.config')\nshow(dodidod_wrap.configure())", fresh, ENABLE_OBO=value)
    assert out["result"] is True
    said = [m for m in lines(out, "dodidod.config", "WARNING") if "is not a boolean" in m]
    assert said == ([f"ENABLE_OBO is not a boolean ('{value}'); taken as false: OBO processing switch is off"]
                    if unreadable else [])


def test_an_unknown_direction_runs_without_redaction_and_says_so(fresh):
    out = run_flow("""
dodidod_wrap.configure()
for direction in ("Request", "request", "response", "sideways"):
    dodidod_wrap.stream_process(b"word " * 200, direction=direction, api_user="u", api_id="a")
# Without OBO asked for, nothing was to be turned off: nothing is said.
dodidod_wrap.stream_process(b"word " * 200, direction="Request")
show(True)
""", fresh, ENABLE_OBO="true")
    said = [m for m in lines(out, "dodidod.stream_process_core", "WARNING") if "direction" in m]
    assert said == [f"Unknown direction '{d}' (not \"request\" or \"response\"): OBO redaction is off for this run"
                    for d in ("Request", "sideways")]
