"""Writes the module's runtime docstrings from its type stubs, as C string
macros, so that help() shows the very text the stubs carry.

usage: gen_docstrings.py <stubs.pyi> <docstrings.hpp>

DODIDOD_DOC_MODULE is the module's docstring, DODIDOD_DOC_<name> that of a
function or class, DODIDOD_DOC_<Class>_<member> that of a method or property.
Each is the docstring alone: the signature line before it ("name(sig)\\n--\\n\\n")
stays with the code that parses the arguments, so the stubs can be checked
against what the module really takes. A public name without a docstring in
the stubs is an error here; private and dunder names get none.
"""

import ast
import sys


def c_literal(text: str) -> str:
    """One C string literal per line of text (each but the last ending in \\n)."""
    pieces = []
    for line in text.split("\n"):
        out = []
        for byte in line.encode():
            if byte in (0x22, 0x5C):  # " and \
                out.append("\\" + chr(byte))
            elif 0x20 <= byte < 0x7F:
                out.append(chr(byte))
            else:
                out.append(f"\\{byte:03o}")  # octal escapes end after three digits
        pieces.append("".join(out))
    literals = [f'"{piece}\\n"' for piece in pieces[:-1]] + [f'"{pieces[-1]}"']
    return " \\\n    ".join(literals)


def public(name: str) -> bool:
    return not name.startswith("_")


def is_setter(node: ast.FunctionDef) -> bool:
    """A property's setter, documented by its getter."""
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)


def docstring(node, where: str) -> str:
    text = ast.get_docstring(node, clean=True)
    if not text:
        sys.exit(f"gen_docstrings: {where} has no docstring in the stubs")
    return text


def entries(module: ast.Module):
    yield "MODULE", docstring(module, "the module")
    for node in module.body:
        if not isinstance(node, (ast.FunctionDef, ast.ClassDef)) or not public(node.name):
            continue
        yield node.name, docstring(node, node.name)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and public(member.name) and not is_setter(member):
                    yield f"{node.name}_{member.name}", docstring(member, f"{node.name}.{member.name}")


def main() -> None:
    stubs, out = sys.argv[1], sys.argv[2]
    with open(stubs, encoding="utf-8") as f:
        module = ast.parse(f.read(), stubs)
    lines = ["// Written by scripts/gen_docstrings.py from dodidod_wrap/stubs/__init__.pyi; edit the stubs.",
             "#pragma once", ""]
    for name, text in entries(module):
        lines.append(f"#define DODIDOD_DOC_{name} \\\n    {c_literal(text)}")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
