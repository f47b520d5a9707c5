// The shared layer of the library's extension modules (header-only).
#pragma once

#include "base.hpp"
#include "calls.hpp"
#include "checks.hpp"
#include "classes.hpp"
#include "function.hpp"
#include "poly.hpp"
