"""The polynomial operations written in plain Python: the reference the native
ones are tested and timed against."""
import dataclasses


@dataclasses.dataclass
class PlainPoly:
    coeff: "dict[tuple[int, ...], float]"
    constant: "float"
    order: "int"

    def is_constant(self) -> "bool":
        return self.order == 0 and len(self.coeff) == 0

    def add(self, other):
        for k, v in other.coeff.items():
            if k in self.coeff:
                self.coeff[k] += v
            else:
                self.coeff[k] = v
        self.constant += other.constant
        if other.order > self.order:
            self.order = other.order

    def mul(self, other):
        new = {}
        if self.constant != 0.0:
            for k, v in other.coeff.items():
                new[k] = v * self.constant
        if other.constant != 0.0:
            for k, v in self.coeff.items():
                new[k] = v * other.constant + new.get(k, 0.0)
        for k1, v1 in self.coeff.items():
            for k2, v2 in other.coeff.items():
                key = tuple(sorted(k1 + k2))
                if key in new:
                    new[key] += v1 * v2
                else:
                    new[key] = v1 * v2
        self.coeff = new
        self.constant *= other.constant
        self.order += other.order

    def power(self, exponent):
        exponent = float(exponent)
        if len(self.coeff) == 0:
            self.constant **= exponent
            return
        n = int(exponent)
        if n >= 2:
            c = self.constant
            items = list(self.coeff.items())
            sq = {}
            for i, (k, v) in enumerate(items):
                two_v = 2 * v
                sq[k] = sq[k] + two_v * c if k in sq else two_v * c
                for kj, vj in items[i + 1:]:
                    key = tuple(sorted(k + kj))
                    sq[key] = sq[key] + two_v * vj if key in sq else two_v * vj
                key = tuple(sorted(k + k))
                sq[key] = sq[key] + v**2 if key in sq else v**2
            p = PlainPoly(sq, c**2, self.order * 2)
            for _ in range(n - 2):
                p.mul(self)
            self.coeff, self.constant, self.order = p.coeff, p.constant, p.order
        elif n == 0:
            self.coeff, self.constant, self.order = {}, 1, 0
