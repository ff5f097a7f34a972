"""The type stubs shipped beside the module (dodidod_wrap/stubs/__init__.pyi,
installed as the package dodidod_wrap-stubs): they name what the module
registers, with the very parameters the module takes, and a program written
against them passes `mypy --strict` and runs."""

import ast
import inspect
import shutil
import subprocess
import sys

import dodidod_wrap
import pytest

from conftest import ROOT, run_ok, scrubbed_env

STUB = ROOT / "dodidod_wrap" / "stubs" / "__init__.pyi"
EXAMPLE = ROOT / "tests" / "python" / "typed_example.py"
EMPTY = inspect.Parameter.empty


def stub_module() -> ast.Module:
    return ast.parse(STUB.read_text())


def stub_defs(body):
    return {node.name: node for node in body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def stub_parameters(function: ast.FunctionDef, *, method: bool):
    """(name, kind, default) of each parameter, as inspect names them."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [EMPTY] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, inspect.Parameter.POSITIONAL_ONLY, d) for a, d in zip(args.posonlyargs, defaults)]
    out += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d)
            for a, d in zip(args.args, defaults[len(args.posonlyargs):])]
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, EMPTY))
    out += [(a.arg, inspect.Parameter.KEYWORD_ONLY, EMPTY if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, EMPTY))
    return out[1:] if method else out


def runtime_parameters(callable_, *, method: bool):
    parameters = [(p.name, p.kind, p.default) for p in inspect.signature(callable_).parameters.values()]
    return parameters[1:] if method else parameters


def is_property(node) -> bool:
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def public(name: str) -> bool:
    return not name.startswith("_")


def test_the_stubs_name_every_registered_entry_in_order():
    module = stub_module()
    declared = [node for node in module.body if isinstance(node, ast.Assign)
                and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets)]
    assert len(declared) == 1
    assert ast.literal_eval(declared[0].value) == dodidod_wrap.__all__
    assert {name for name in stub_defs(module.body) if public(name)} == set(dodidod_wrap.__all__)


def test_each_function_has_the_parameters_the_module_takes():
    defs = stub_defs(stub_module().body)
    functions = [name for name in dodidod_wrap.__all__ if inspect.isbuiltin(getattr(dodidod_wrap, name))]
    assert len(functions) == 33
    for name in functions:
        assert isinstance(defs[name], ast.FunctionDef), name
        assert stub_parameters(defs[name], method=False) == runtime_parameters(
            getattr(dodidod_wrap, name), method=False), name


def test_each_class_has_the_attributes_methods_and_constructor_of_the_module():
    defs = stub_defs(stub_module().body)
    classes = [name for name in dodidod_wrap.__all__ if inspect.isclass(getattr(dodidod_wrap, name))]
    assert len(classes) == 6
    for name in classes:
        cls, node = getattr(dodidod_wrap, name), defs[name]
        assert isinstance(node, ast.ClassDef), name
        members = stub_defs(node.body)
        attributes = {n for n, f in members.items() if is_property(f)}
        attributes |= {a.target.id for a in node.body if isinstance(a, ast.AnnAssign)}
        methods = {n: f for n, f in members.items() if public(n) and not is_property(f)}
        descriptors = {n for n, v in vars(cls).items() if inspect.isgetsetdescriptor(v) or inspect.ismemberdescriptor(v)}
        assert attributes == descriptors, name
        assert set(methods) == {n for n, v in vars(cls).items() if public(n) and inspect.ismethoddescriptor(v)
                                and not inspect.isgetsetdescriptor(v)}, name
        for method, function in methods.items():
            assert stub_parameters(function, method=True) == runtime_parameters(
                getattr(cls, method), method=True), f"{name}.{method}"
        # A class that Python may construct carries its constructor's signature;
        # one it may not has a constructor no call can satisfy.
        if cls.__text_signature__ is not None:
            assert stub_parameters(members["__init__"], method=True) == runtime_parameters(cls, method=False), name
        else:
            with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
                cls()
            init = members["__init__"]
            assert [(a.arg, ast.unparse(a.annotation)) for a in init.args.posonlyargs[1:]] == [("_never", "Never")]
            assert not init.args.args and not init.args.vararg and not init.args.kwonlyargs and not init.args.kwarg
            assert "__new__" not in members, name
        for dunder in (n for n in members if n.startswith("__") and n != "__init__"):
            assert hasattr(cls, dunder), f"{name}.{dunder}"


def test_every_public_stub_carries_a_one_line_docstring():
    def check(body, where):
        for name, node in stub_defs(body).items():
            if not public(name):
                continue
            docstring = ast.get_docstring(node, clean=False)
            assert docstring and "\n" not in docstring, f"{where}{name}"
            if isinstance(node, ast.ClassDef):
                check(node.body, f"{name}.")

    module = stub_module()
    assert ast.get_docstring(module) and "\n" not in ast.get_docstring(module)
    check(module.body, "")


def test_the_typed_example_uses_every_entry():
    used = {node.attr for node in ast.walk(ast.parse(EXAMPLE.read_text()))
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "dodidod_wrap"}
    assert set(dodidod_wrap.__all__) <= used


# Calls the module refuses at run time, which mypy must refuse too.
MISUSE = """
import dodidod_wrap

def build() -> None:
    dodidod_wrap.VyrResults()
    dodidod_wrap.LazyFingerprints()
    dodidod_wrap.ContentTyperResult()
    dodidod_wrap.ContentTyperMetadata()
"""


def test_the_typed_example_and_the_stubs_pass_mypy_strict(tmp_path):
    # The checkout's stubs under the module's name, beside the program: mypy
    # prefers them to any installed copy and checks both files strictly.
    shutil.copy(STUB, tmp_path / "dodidod_wrap.pyi")
    shutil.copy(EXAMPLE, tmp_path / "typed_example.py")
    (tmp_path / "misuse.py").write_text(MISUSE)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "typed_example.py", "dodidod_wrap.pyi", "misuse.py"],
        cwd=tmp_path, capture_output=True, text=True, env=scrubbed_env(), timeout=600,
    )
    errors = [line for line in done.stdout.splitlines() if ": error: " in line]
    assert errors and all(line.startswith("misuse.py:") for line in errors), done.stdout + done.stderr
    assert sorted(int(line.split(":")[1]) for line in errors) == [5, 6, 7, 8], done.stdout


def test_what_the_stubs_say_of_a_result_holds(in_tmp_cwd):
    # redacted_content holds the body whether or not anything was redacted (a
    # text body in its normal form, as fingerprinted); json is {} for a body
    # that is not JSON; stream_process_text gives neither.
    for body, mime, values in ((b"plain  text\r\n" * 20, "text/plain", {}), (b"\x00\xff" * 9, "image/png", {}),
                               (b"", "application/json", {}),
                               (b'{"k": "' + b"v" * 70 + b'"}', "application/json", {"k": "v" * 70})):
        result = dodidod_wrap.stream_process(body, mime_type=mime)
        assert result.redacted_content == b"".join(result.input_blocks) and result.json == values, mime
        if mime != "text/plain":
            assert result.redacted_content == body, mime
    result = dodidod_wrap.stream_process_text("some extracted text " * 10)
    assert result.redacted_content is None and result.json is None


def test_the_typed_example_runs_against_the_scripted_back_end(backend, tmp_path):
    backend.reset()
    out = run_ok(EXAMPLE.read_text(), cwd=tmp_path, timeout=300, env=scrubbed_env(
        VYR_API_KEY="typed-example-key-0123", VYR_TAZEL_HOST=backend.url,
        VYR_LOCAL_DATA_DIR=str(tmp_path / "data")))
    lines = out.splitlines()
    assert lines[-1] == "typed example: done"
    assert "posts: True True True True True True True" in lines
    assert "copy: True" in lines
    assert 'discovery: {"result":"created"}' in lines
    assert "awaited: True 4 [] True True True" in lines
    assert lines.count("obo: OBO processor not available") == 3
    assert lines.count("aobo: OBO processor not available") == 3
    assert [line for line in lines if line.startswith("apost:")] == [
        'apost: True True True True True {"result":"created"}']
