"""What the pickling of every Python accumulator type shares: the records
travel as the exact state, the attributes of Python subclasses as usual."""


def set_pickled_attributes(obj, state):
    """Unpickling's second step: the attributes of a Python subclass, from
    the state object.__getstate__ gave (a dict, or a dict and the slots)."""
    slots = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slots = state
    if state:
        obj.__dict__.update(state)
    if slots:
        for name, value in slots.items():
            setattr(obj, name, value)
