"""The accumulator kinds: one stream, grouped, keyed and exact, their
pickling and their states."""
