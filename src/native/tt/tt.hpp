// The shared layer of the library's extension modules (header-only).
#pragma once

#include "base.hpp"
#include "calls.hpp"
#include "checks.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "mapping.hpp"
#include "poly.hpp"
#include "signals.hpp"
#include "unpack.hpp"
