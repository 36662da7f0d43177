"""Checks that python/zuziz.pyi describes the installed zuziz module: the same
public names in the same order (module and classes), each a class, function,
property or value where the module has one, writable attributes where the
module's are writable, and for every function and method the parameters the
binding declares (names, kinds, which have defaults), its overloads in order,
and its docstring.

    .venv/bin/python scripts/check_stub.py [path/to/zuziz.pyi]

Prints one line per difference and exits with status 1 when there is any.
The compiled functions' parameters are read from the signature line that the
binding library writes at the top of each docstring."""

from __future__ import annotations

import ast
import inspect
import pathlib
import re
import sys
import types
from dataclasses import dataclass
from typing import Any, Iterator, Optional

STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "zuziz.pyi"


@dataclass(frozen=True)
class Param:
    name: str
    kind: str  # "positional", "either", "keyword", "*args" or "**kwargs"
    has_default: bool


# --- Signatures ---------------------------------------------------------------

def _split_top_level(text: str) -> list[str]:
    """Splits at commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            if c == quote and text[i - 1] != "\\":
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:])
    return [p.strip() for p in parts]


def _params_from_text(inside: str) -> list[Param]:
    """Parameters of a written signature "a: int, /, b: str = 'x', *, c=1".
    The binding names a parameter it was given no name for arg0, arg1, ...
    and takes it by position only."""
    params: list[Param] = []
    kind = "either"
    for part in _split_top_level(inside):
        if part == "/":
            params = [Param(p.name, "positional", p.has_default) for p in params]
            continue
        if part == "*":
            kind = "keyword"
            continue
        if part.startswith("**"):
            params.append(Param(part[2:].split(":")[0].strip(), "**kwargs", False))
            continue
        if part.startswith("*"):
            params.append(Param(part[1:].split(":")[0].strip(), "*args", False))
            kind = "keyword"
            continue
        name = re.split(r"[:=]", part, maxsplit=1)[0].strip()
        unnamed = re.fullmatch(r"arg\d+", name) is not None
        params.append(Param(name, "positional" if unnamed else kind, _has_top_level_default(part)))
    return params


def _has_top_level_default(part: str) -> bool:
    depth = 0
    for i, c in enumerate(part):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "=" and depth == 0 and part[i - 1] not in "<>!=" and part[i + 1:i + 2] != "=":
            return True
    return False


def _signature_inside(line: str, name: str) -> Optional[str]:
    """The text between the parentheses of "name(...) -> ..."."""
    if not line.startswith(name + "("):
        return None
    depth = 0
    for i in range(len(name), len(line)):
        if line[i] == "(":
            depth += 1
        elif line[i] == ")":
            depth -= 1
            if depth == 0:
                return line[len(name) + 1:i]
    return None


def runtime_signatures(obj: Any, name: str) -> Optional[tuple[list[list[Param]], Optional[str]]]:
    """The overloads of a compiled function (from its docstring) or of a
    Python one (from inspect), and a compiled function's own docstring text;
    None when neither says."""
    doc = getattr(obj, "__doc__", None) or ""
    lines = doc.split("\n")
    # Overloads: a catch-all "name(*args, **kwargs)" line first, then one
    # numbered signature per overload.
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        lines = lines[1:]
    if lines and lines[0] == "Overloaded function.":
        overloads = []
        text = []
        for line in lines[1:]:
            found = re.match(r"^\d+\. (.*)$", line)
            inside = _signature_inside(found.group(1), name) if found else None
            if inside is not None:
                overloads.append(_params_from_text(inside))
            elif line.strip():
                text.append(line.strip())
        return overloads, "\n".join(text)
    inside = _signature_inside(lines[0], name) if lines else None
    if inside is not None:
        return [_params_from_text(inside)], "\n".join(lines[1:]).strip()
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "either",
             inspect.Parameter.KEYWORD_ONLY: "keyword",
             inspect.Parameter.VAR_POSITIONAL: "*args",
             inspect.Parameter.VAR_KEYWORD: "**kwargs"}
    params = [Param(p.name, kinds[p.kind], p.default is not inspect.Parameter.empty)
              for p in signature.parameters.values()]
    # A Python function documents itself in its own module, not in the stub.
    return [params], None


def stub_params(node: ast.FunctionDef, method: bool) -> list[Param]:
    a = node.args
    positional = a.posonlyargs + a.args
    first_default = len(positional) - len(a.defaults)
    params = [Param(arg.arg, "positional" if i < len(a.posonlyargs) else "either",
                    i >= first_default) for i, arg in enumerate(positional)]
    if a.vararg:
        params.append(Param(a.vararg.arg, "*args", False))
    params += [Param(arg.arg, "keyword", default is not None)
               for arg, default in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append(Param(a.kwarg.arg, "**kwargs", False))
    return params


def _without_self(params: list[Param]) -> list[Param]:
    """A method's parameters after self; the binding writes self as either
    kind, the stub as whatever it likes."""
    return params[1:] if params and params[0].name == "self" else params


def _stub_doc(node: ast.AST) -> str:
    return ast.get_docstring(node) or ""


# --- The stub as a tree -------------------------------------------------------

@dataclass
class StubMember:
    name: str
    kind: str  # "class", "function", "property", "attribute"
    nodes: list[ast.AST]
    writable: bool = False


def stub_members(body: list[ast.stmt]) -> list[StubMember]:
    members: dict[str, StubMember] = {}
    order: list[str] = []

    def add(name: str, kind: str, node: ast.AST) -> StubMember:
        if name not in members:
            members[name] = StubMember(name, kind, [])
            order.append(name)
        members[name].nodes.append(node)
        return members[name]

    for node in body:
        if isinstance(node, ast.ClassDef):
            add(node.name, "class", node)
        elif isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            if "property" in decorators:
                add(node.name, "property", node)
            elif any(d.endswith(".setter") for d in decorators):
                add(node.name, "property", node).writable = True
            else:
                add(node.name, "function", node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if ast.unparse(node.annotation).startswith("ClassVar"):
                add(node.target.id, "attribute", node)
            else:
                add(node.target.id, "attribute", node).writable = True
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    add(target.id, "attribute", node)
    return [members[name] for name in order]


# --- The comparison -----------------------------------------------------------

def _public(name: str) -> bool:
    return not name.startswith("_")


def compare_function(where: str, name: str, runtime: Any, member: StubMember,
                     method: bool) -> Iterator[str]:
    found = runtime_signatures(runtime, name)
    if found is None:
        return
    overloads, doc = found
    stub = [stub_params(node, method) for node in member.nodes]
    if method:
        overloads = [_without_self(p) for p in overloads]
        stub = [_without_self(p) for p in stub]
    if len(stub) != len(overloads):
        yield f"{where}: {len(stub)} signature(s) in the stub, {len(overloads)} in the module"
        return
    for i, (want, got) in enumerate(zip(overloads, stub)):
        if [_key(p) for p in want] != [_key(p) for p in got]:
            label = f" (overload {i + 1})" if len(stub) > 1 else ""
            yield f"{where}{label}: stub parameters {_show(got)}, module {_show(want)}"
    stub_doc = "\n".join(_stub_doc(node) for node in member.nodes if _stub_doc(node))
    if doc is not None and " ".join(stub_doc.split()) != " ".join(doc.split()):
        yield f"{where}: stub docstring {stub_doc!r}, module {doc!r}"


def _key(param: Param) -> tuple:
    """What a caller sees of a parameter: a positional-only one's name is
    not part of it."""
    name = "" if param.kind == "positional" else param.name
    return (name, param.kind, param.has_default)


def _show(params: list[Param]) -> str:
    marks = {"positional": "/", "either": "", "keyword": "*", "*args": "*", "**kwargs": "**"}
    return "(" + ", ".join(f"{marks[p.kind]}{p.name}{'=' if p.has_default else ''}"
                           for p in params) + ")"


def _runtime_kind(value: Any) -> str:
    if isinstance(value, type):
        return "class"
    if isinstance(value, property) or type(value).__name__ in ("property", "getset_descriptor"):
        return "property"
    if isinstance(value, (staticmethod, classmethod)):
        return "function"
    if callable(value) and (inspect.isroutine(value) or type(value).__name__ in (
            "builtin_function_or_method", "instancemethod", "cpp_function")):
        return "function"
    return "attribute"


def _instance_attribute(member: StubMember, cls: type) -> bool:
    """An annotation without a value that the class itself does not hold:
    an attribute each instance sets (a Python class's fields, an exception's
    details), which only an instance could show."""
    node = member.nodes[0]
    return (member.kind == "attribute" and isinstance(node, ast.AnnAssign)
            and node.value is None and member.name not in vars(cls))


def compare_class(name: str, cls: type, node: ast.ClassDef) -> Iterator[str]:
    members = [m for m in stub_members(node.body) if not _instance_attribute(m, cls)]
    public = [n for n in vars(cls) if _public(n)]
    declared = [m.name for m in members if _public(m.name)]
    if public != declared:
        yield (f"{name}: public members in the stub {declared}, in the module {public}")
    for member in members:
        where = f"{name}.{member.name}"
        if member.name not in vars(cls) and not hasattr(cls, member.name):
            yield f"{where}: in the stub, not in the module"
            continue
        value = inspect.getattr_static(cls, member.name)
        kind = _runtime_kind(value)
        if member.kind == "attribute" and member.writable and kind == "property":
            if getattr(value, "fset", True) is None:
                yield f"{where}: writable in the stub, read-only in the module"
            continue
        if member.kind == "property":
            if kind != "property":
                yield f"{where}: a property in the stub, a {kind} in the module"
            elif (getattr(value, "fset", None) is not None) != member.writable:
                yield (f"{where}: {'writable' if member.writable else 'read-only'} in the "
                       f"stub, not in the module")
            continue
        if member.kind == "function":
            if kind != "function":
                yield f"{where}: a function in the stub, a {kind} in the module"
                continue
            static = isinstance(value, staticmethod) or any(
                ast.unparse(d) == "staticmethod" for n in member.nodes
                for d in n.decorator_list)
            yield from compare_function(where, member.name, getattr(cls, member.name), member,
                                        method=not static)


def compare_module(module: types.ModuleType, tree: ast.Module) -> Iterator[str]:
    members = stub_members(tree.body)
    by_name = {m.name: m for m in members}
    public = [n for n, v in vars(module).items()
              if _public(n) and not isinstance(v, types.ModuleType)]
    declared = [m.name for m in members if _public(m.name)]
    if public != declared:
        missing = [n for n in public if n not in by_name]
        extra = [n for n in declared if n not in vars(module)]
        if missing:
            yield f"zuziz: in the module, not in the stub: {missing}"
        if extra:
            yield f"zuziz: in the stub, not in the module: {extra}"
        if not missing and not extra:
            yield f"zuziz: names in another order: stub {declared}, module {public}"
    for member in members:
        if not _public(member.name) or member.name not in vars(module):
            continue
        value = vars(module)[member.name]
        kind = _runtime_kind(value)
        if member.kind != kind:
            yield f"zuziz.{member.name}: a {member.kind} in the stub, a {kind} in the module"
        elif kind == "class":
            yield from compare_class(member.name, value, member.nodes[0])
        elif kind == "function":
            yield from compare_function(f"zuziz.{member.name}", member.name, value, member,
                                        method=False)


def main(argv: list[str]) -> int:
    stub = pathlib.Path(argv[1]) if len(argv) > 1 else STUB
    import zuziz
    problems = list(compare_module(zuziz, ast.parse(stub.read_text(), str(stub))))
    for line in problems:
        print(line)
    if problems:
        print(f"{stub}: {len(problems)} difference(s) from the installed zuziz")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
