"""Example run of the library on small models."""

import time

from toramic_transpiler.core.substitute import SubstitutedExpression


def main():
    start = time.perf_counter()
    # (1 + x0 + 2 x1)^3 as a polynomial over variable indices
    p = SubstitutedExpression({(0,): 1.0, (1,): 2.0}, 1.0, 1)
    p.power(3)
    print(f"(1 + x0 + 2 x1)^3: {len(p.coeff)} terms, constant {p.constant}, order {p.order}")
    for key, value in p.coeff.items():
        print(f"  {value:g} * " + " * ".join(f"x{i}" for i in key))
    print(f"took {time.perf_counter() - start:.4f} s")


if __name__ == "__main__":
    main()
