"""Decoding of solutions against a compiled instance.

- `poly_value`: the value of one polynomial at an assignment of variable values;
- `evaluate`: objective values, constraint violations and penalty sums of
  solutions, as the modelling library's evaluation record;
- `decode`: `dict_to_record`, the modelling library's record of solutions.

Each function is reached through its module: `evaluate` and `poly_value` are
also the names of the modules that hold them.
"""
