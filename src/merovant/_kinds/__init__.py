"""The accumulator kinds: one stream, grouped, keyed, exact and the
distinct-count sketches, their pickling and their states."""

import importlib

# The module of each kind's type, by the type's name: for those that pick a
# kind by name (the command's describe), without importing the others.
HOMES = {
    "StreamStats": "stream",
    "GroupedStreamStats": "stream",
    "KeyedStreamStats": "keyed",
    "ExactStreamStats": "exact",
    "ExactGroupedStreamStats": "exact",
    "DistinctSketch": "distinct",
    "GroupedDistinctSketch": "distinct",
}


def kind_type(name):
    """The accumulator type called ``name``, or None where there is none."""
    home = HOMES.get(name)
    return None if home is None else getattr(importlib.import_module(f"{__name__}.{home}"), name)
