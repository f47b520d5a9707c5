// The divisor BinaryModel.normalize takes when no factor is given, over
// coefficients held as doubles: np.max(np.abs(values)), where NaN wins, or
// the constant when that is larger.
#pragma once

#include <cmath>

struct LargestMagnitude {
    double value = -INFINITY;

    void add(double x) {
        double a = std::fabs(x);
        if (std::isnan(a) || std::isnan(value)) value = NAN;
        else if (a > value) value = a;
    }

    double divisor(double constant) const { return value > constant ? value : constant; }
};
