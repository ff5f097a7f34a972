"""The type stubs shipped beside the module (dodidod_wrap/stubs/__init__.pyi,
installed as the package dodidod_wrap-stubs): they name what the module
registers, with the very parameters the module takes, mypy's stubtest finds
nothing to say of them against the module, their docstrings are the ones
help() shows, and a program written against them passes `mypy --strict` and
runs."""

import ast
import inspect
import pydoc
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
    """A property's getter, or its setter."""
    return any((isinstance(d, ast.Name) and d.id == "property") or (isinstance(d, ast.Attribute) and d.attr == "setter")
               for d in node.decorator_list)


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
        # A class that Python may construct carries its constructor's signature,
        # on __new__ where the module takes the arguments there; one it may not
        # has a __new__ no call can satisfy.
        if cls.__text_signature__ is not None:
            constructor = members.get("__new__") or members["__init__"]
            assert stub_parameters(constructor, method=True) == runtime_parameters(cls, method=False), name
        else:
            with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
                cls()
            new = members["__new__"]
            assert [(a.arg, ast.unparse(a.annotation)) for a in new.args.posonlyargs[1:]] == [("_never", "Never")]
            assert not new.args.args and not new.args.vararg and not new.args.kwonlyargs and not new.args.kwarg
            assert "__init__" not in members, name
        for dunder in (n for n in members if n.startswith("__") and n not in ("__init__", "__new__")):
            assert hasattr(cls, dunder), f"{name}.{dunder}"


def documented(body, where=""):
    """(where, name, stub node) of every public function, class, method and
    property of the stubs, a property by its getter."""
    for node in body:
        if not isinstance(node, (ast.FunctionDef, ast.ClassDef)) or not public(node.name):
            continue
        if isinstance(node, ast.FunctionDef) and any(isinstance(d, ast.Attribute) and d.attr == "setter"
                                                     for d in node.decorator_list):
            continue
        yield where, node.name, node
        if isinstance(node, ast.ClassDef):
            yield from documented(node.body, node.name)


def test_every_public_stub_carries_a_docstring_whose_first_line_stands_alone():
    module = stub_module()
    for where, name, node in [("", "", module), *documented(module.body)]:
        docstring = ast.get_docstring(node)
        assert docstring and docstring.split("\n\n")[0].rstrip().endswith("."), f"{where}.{name}"


def test_help_shows_the_docstrings_of_the_stubs_after_each_signature():
    # The runtime docstrings are written from the stubs at build time: the
    # module's, and every public function's, class's, method's and
    # property's. Functions and methods keep their signature line, so
    # inspect.signature reads them; so do the classes Python may construct.
    module = stub_module()
    assert dodidod_wrap.__doc__ == ast.get_docstring(module)
    entries = list(documented(module.body))
    assert {name for where, name, _ in entries if not where} == set(dodidod_wrap.__all__)
    for where, name, node in entries:
        owner = getattr(dodidod_wrap, where) if where else dodidod_wrap
        runtime = vars(owner)[name] if where else getattr(owner, name)
        assert runtime.__doc__ == ast.get_docstring(node), f"{where}.{name}"
        if isinstance(node, ast.FunctionDef) and not is_property(node):
            assert inspect.signature(getattr(owner, name)) is not None, f"{where}.{name}"
    for name in ("Fingerprinter", "HttpContext"):
        assert inspect.signature(getattr(dodidod_wrap, name)) is not None
    text = pydoc.render_doc(dodidod_wrap, renderer=pydoc.plaintext)
    assert "Reports one HTTP exchange" in text and "merge_fingerprints(self, /, other)" in text


def test_stubtest_finds_nothing_to_say_of_the_stubs(tmp_path):
    # The checkout's stubs under the module's name, first on mypy's path, are
    # checked against the installed module, with no allowlist.
    shutil.copy(STUB, tmp_path / "dodidod_wrap.pyi")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "dodidod_wrap", "--mypy-config-file", "/dev/null"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600,
                          env=scrubbed_env(MYPYPATH=str(tmp_path)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found in 1 module" in done.stdout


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
