"""The private modules that moved when the package took its subsystem
folders, under their old names: pickles name the module of a type and of its
restore function, so pickles written before the move name these. An old name
is the very module at its new place (one type, not a copy), imported only
when something asks for it."""

import importlib
import importlib.machinery
import sys

MOVED = {
    "merovant._friendly": "merovant._kinds.stream",
    "merovant._keyed_stats": "merovant._kinds.keyed",
    "merovant._order_free": "merovant._kinds.exact",
}


class _Loader:
    def create_module(self, spec):
        return importlib.import_module(MOVED[spec.name])

    def exec_module(self, module):
        pass  # already executed at its new place


class _Finder:
    def find_spec(self, name, path=None, target=None):
        if name not in MOVED:
            return None
        return importlib.machinery.ModuleSpec(name, _Loader())


def install():
    if not any(isinstance(finder, _Finder) for finder in sys.meta_path):
        sys.meta_path.append(_Finder())
