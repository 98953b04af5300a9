"""How values, group ids and key columns of every accepted type become
the buffers the compiled loops read."""
