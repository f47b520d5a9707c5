"""Times ProblemData's queries against the same queries written in Python.

Run: .venv/bin/python benchmarks/problem_data_queries.py
"""
import timeit

import numpy as np

from toramic_transpiler.core import ProblemData
from toramic_transpiler.exceptions import SubstituteError


class PyProblemData:
    def __init__(self, tensor_data, jagged_data):
        self.tensor_data = tensor_data
        self.jagged_data = jagged_data

    def get_value(self, uuid, subscripts):
        try:
            if uuid in self.tensor_data:
                return self.tensor_data[uuid][subscripts]
            value = self.jagged_data[uuid]
            for s in subscripts:
                value = value[s]
            return value
        except IndexError as e:
            raise SubstituteError(f"IndexError: {e}") from e
        except KeyError as e:
            raise SubstituteError(f"KeyError: {e}") from e

    def get_length(self, name, subscripts, axis):
        try:
            if name in self.tensor_data:
                return self.tensor_data[name][subscripts].shape[axis]
            if axis != 0:
                raise SubstituteError(f"JaggedArray can not get length of axis {axis}")
            value = self.jagged_data[name]
            for s in subscripts:
                value = value[s]
            return len(value)
        except IndexError as e:
            raise SubstituteError(f"IndexError: {e}") from e
        except KeyError as e:
            raise SubstituteError(f"KeyError: {e}") from e


def main():
    print(f"{'placeholders':>12} {'query':<26} {'native ns':>10} {'python ns':>10}")
    for n in (10, 1_000, 100_000):
        instance = {f"p{i}": np.arange(12).reshape(3, 4) for i in range(n)}
        instance["r"] = [[1, 2], [3]]
        native = ProblemData(instance, {}, [])
        python = PyProblemData(native.tensor_data, native.jagged_data)
        queries = [
            ("get_value array (1, 2)", "d.get_value('p0', (1, 2))"),
            ("get_value ragged (1, 0)", "d.get_value('r', (1, 0))"),
            ("get_length array axis 1", "d.get_length('p0', (), axis=1)"),
            ("get_length ragged (0,)", "d.get_length('r', (0,), axis=0)"),
        ]
        for label, stmt in queries:
            times = []
            for d in (native, python):
                number = 200_000
                best = min(timeit.repeat(stmt, globals={"d": d}, number=number, repeat=5))
                times.append(best / number * 1e9)
            print(f"{n:>12} {label:<26} {times[0]:>10.1f} {times[1]:>10.1f}")


if __name__ == "__main__":
    main()
