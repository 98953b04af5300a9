"""The one shape every accumulator kind has: copies, ``reset``, ``==`` on
the exact state, ``+`` and ``sum(parts)`` as merges into a new accumulator,
``merge`` that refuses another kind clearly, pickling through the exact state
(the attributes of Python subclasses travel as usual) and a repr.

A kind is a class that puts ``Accumulator`` before its compiled table (a Cy
type, the key table) or that holds one, and supplies only what is its own:

- ``_kind``: the class (or classes) whose instances merge into this kind,
  and ``_kind_name``, how messages name the kind;
- ``_dumps()``, its exact state as bytes, and ``_from_state(cls, data)``, an
  instance of ``cls`` from those bytes;
- ``_feed(*columns, skipna=)``: how it is fed (``add_values`` or ``add``),
  which the Dask reductions call for each block;
- ``_fold(other)``: the compiled merge, ``other`` already of the kind;
- ``_empty_like()``: an empty accumulator of the same kind and shape;
- ``_reset()`` and ``_repr_fields()``;
- ``_own_slots``: the slots that hold the compiled table, which travel in
  the state and not as attributes.
"""

import copy as _copy

from .pickling import set_pickled_attributes

__all__ = ["Accumulator", "grouped_frame", "restore"]


def _a(name):
    return ("an " if name[:1] in "AEIOU" else "a ") + name


def grouped_frame(arrays, labels=None):
    """The read-out of a grouped kind as a pandas DataFrame, one row per
    group: indexed by group id (index name "group"), or by ``labels``, one
    label per group."""
    import pandas as pd

    n = len(arrays["count"])
    if labels is None:
        index = pd.RangeIndex(n, name="group")
    else:
        index = pd.Index(labels)
        if len(index) != n:
            raise ValueError(f"labels must name every group: {len(index):,} labels for {n:,} groups")
        if index.name is None:
            index = index.rename("group")
    # The arrays are new and ours alone: the frame takes them as they are,
    # rather than copying the six float columns into one block on one
    # thread (45 ms of 59 at 10**7 groups).
    return pd.DataFrame(arrays, index=index, copy=False)


def restore(cls, data):
    """Unpickling: the state back into an instance of the pickled class."""
    return cls._from_state(data)


class Accumulator:
    __slots__ = ()

    _kind = None
    _kind_name = None
    _own_slots = ()

    def _equal(self, other):
        # A kind with a faster comparison of its tables supplies its own.
        return self._dumps() == other._dumps()

    # --- the shape --------------------------------------------------------------------------------

    def merge(self, other):
        """Folds another accumulator of the same kind in, in place; ``other``
        is only read."""
        if not isinstance(other, self._kind):
            raise TypeError(
                f"cannot merge {_a(type(other).__name__)} into {_a(type(self).__name__)}: "
                f"merge() takes {_a(self._kind_name)}"
            )
        self._fold(other)

    def copy(self):
        """A new accumulator of the same type with the very same records (and
        the attributes of a subclass)."""
        return _copy.copy(self)

    def reset(self):
        """Empties the accumulator in place; its shape (groups, value
        columns) stays."""
        self._reset()

    def __eq__(self, other):
        # The exact state: the same records to the bit, NaN included.
        if not isinstance(other, self._kind):
            return NotImplemented
        return self._equal(other)

    __hash__ = None  # changed by every add: no hash

    def __add__(self, other):
        if not isinstance(other, self._kind):
            return NotImplemented
        total = self.copy()
        total.merge(other)
        return total

    def __radd__(self, other):
        # sum(parts) starts from 0; an accumulator on the left goes first.
        if type(other) is int and other == 0:
            return self.copy()
        if not isinstance(other, self._kind):
            return NotImplemented
        total = self._empty_like()
        total.merge(other)
        total.merge(self)
        return total

    def __reduce__(self):
        state = self._attributes()
        args = (type(self), self._dumps())
        return (restore, args) if state is None else (restore, args, state)

    def __setstate__(self, state):
        set_pickled_attributes(self, state)

    def _attributes(self):
        """The attributes of a Python subclass, as object.__getstate__ gives
        them, without the slots that hold the table."""
        state = object.__getstate__(self)
        if isinstance(state, tuple) and self._own_slots:
            attributes, slots = state
            slots = {name: value for name, value in slots.items() if name not in self._own_slots}
            state = (attributes, slots) if slots else attributes
        return state or None

    def __repr__(self):
        return f"<{type(self).__name__} {' '.join(self._repr_fields())}>"
