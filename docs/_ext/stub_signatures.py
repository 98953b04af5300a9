"""Signatures and missing docstrings from the package's stubs (*.pyi).

The compiled types carry no signatures and few docstrings at run time, and
the Python layer's signatures lack the types the stubs give. autodoc reads
the running objects; this fills in, for every object it documents, the
signature of the stub that types it (the .pyi beside the object's module)
and, where the object has no docstring, the stub's."""

import ast
import copy
import importlib.util
import inspect
from functools import cache
from pathlib import Path


@cache
def _stub(module):
    """{qualified name: (ast node)} of the stub of module, or {}."""
    spec = importlib.util.find_spec(module)
    if spec is None or spec.origin is None:
        return {}
    origin = Path(spec.origin)
    path = origin.with_name(origin.name.split(".")[0] + ".pyi")
    if not path.is_file():
        return {}
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                found[prefix + node.name] = node
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")

    walk(ast.parse(path.read_text(encoding="utf-8")).body, "")
    return found


def _node(obj, what, name):
    """The stub's node for obj: by the object's own module and name, else
    (methods of compiled types report no module) by the class it is
    documented under."""
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", None)
    if module and qualname and qualname in _stub(module):
        return _stub(module)[qualname]
    owner, _, attr = name.rpartition(".")
    cls_module, _, cls_name = owner.rpartition(".")
    if what not in ("method", "property", "attribute") or not cls_module:
        return None
    cls = getattr(importlib.import_module(cls_module), cls_name, None)
    for base in getattr(cls, "__mro__", ()):
        node = _stub(base.__module__).get(f"{base.__qualname__}.{attr}")
        if node is not None:
            return node
    return None


def _signature(node, bound):
    """The parameters of a stub's def as text, without self or cls when the
    call is bound."""
    args = copy.copy(node.args)
    if bound:
        if args.posonlyargs:
            args.posonlyargs = args.posonlyargs[1:]
        elif args.args:
            args.args = args.args[1:]
    stub = ast.FunctionDef(name="f", args=args, body=[ast.Pass()], decorator_list=[], type_params=[])
    text = ast.unparse(ast.fix_missing_locations(stub))
    return text[len("def f") : text.rindex(":")]


def _process_signature(app, what, name, obj, options, signature, return_annotation):
    # Sphinx takes a replacement only where the object has a signature of
    # its own (a compiled class has none: its stub's docstring says more).
    if signature is None:
        return None
    node = _node(obj, what, name)
    if isinstance(node, ast.ClassDef):
        init = next(
            (n for n in node.body if isinstance(n, ast.FunctionDef) and n.name in ("__init__", "__new__")), None
        )
        return (_signature(init, True), None) if init else None
    if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        return None
    returns = ast.unparse(node.returns) if node.returns else None
    if what in ("property", "attribute"):
        return "", returns
    static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
    return _signature(node, what in ("method", "class") and not static), returns


def _process_docstring(app, what, name, obj, options, lines):
    node = _node(obj, what, name)
    if not any(line.strip() for line in lines):
        doc = ast.get_docstring(node) if isinstance(node, (ast.FunctionDef, ast.ClassDef)) else None
        if doc:
            lines[:] = inspect.cleandoc(doc).splitlines()
    if what == "attribute" and isinstance(node, ast.FunctionDef):
        # The compiled types' methods are objects of their own, which autodoc
        # takes for attributes: the stub's def gives the call.
        returns = f" -> {ast.unparse(node.returns)}" if node.returns else ""
        lines[:0] = [f"``{node.name}{_signature(node, True)}{returns}``", ""]


def setup(app):
    app.connect("autodoc-process-signature", _process_signature)
    app.connect("autodoc-process-docstring", _process_docstring)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
