// The shared layer of the library's extension modules (header-only).
#pragma once

#include "binding/base.hpp"
#include "binding/calls.hpp"
#include "binding/checks.hpp"
#include "binding/classes.hpp"
#include "binding/errors.hpp"
#include "binding/function.hpp"
#include "binding/mapping.hpp"
#include "binding/signals.hpp"
#include "binding/substituted_expression.hpp"
#include "binding/unpack.hpp"
