#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs the test suite against that build, with the
# sanitizer runtimes preloaded into the (uninstrumented) interpreter and
# PYTHONMALLOC=malloc, so that every Python object lives in memory the
# sanitizer watches. Arguments go to pytest. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ ! -x .venv/bin/python ]; then
    bash scripts/setup.sh
fi
export PATH="$root/.venv/bin:$PATH"

build=build/sanitize
site=$build/site
if [ ! -f $build/build.ninja ]; then
    cmake -S . -B $build -G Ninja -DPython_EXECUTABLE="$root/.venv/bin/python" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTT_SANITIZE=ON >/dev/null
fi
cmake --build $build

# The package as the interpreter imports it: the initialisers from src/, the
# sanitized modules from the build.
rm -rf $site
mkdir -p $site
(cd src && find toramic_transpiler -name '*.py' -exec cp --parents {} "$root/$site" \;)
cmake --install $build --prefix $site >/dev/null

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $build/CMakeCache.txt)
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    if [ ! -f "$lib" ]; then
        echo "sanitizer runtime not found: $lib" >&2
        exit 1
    fi
done

# Leaks are not checked: the interpreter keeps much of what it allocated
# until the process ends, and every allocation passes through it, so no
# suppression can tell its leaks from ours. Freed memory is filled, so that a
# freed object read by the interpreter (which is not instrumented) crashes
# rather than passing unnoticed; the sanitizer, not faulthandler, reports the
# crash, with the C++ frames. Tests that start a subprocess (the
# hostile-input test) inherit all of this.
# Sanitized frames are several times larger than plain ones, while the
# interpreter's recursion limit counts calls: give the stack room, so that a
# deep recursion ends in RecursionError here as it does in the plain build.
if [ "$(ulimit -s)" != unlimited ] && [ "$(ulimit -s)" -lt 65536 ]; then
    ulimit -s 65536
fi
export LD_PRELOAD="$asan $ubsan"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:max_free_fill_size=4096:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec env PYTHONPATH="$root/$site" python -m pytest -q -p no:cacheprovider \
    -p no:faulthandler "$@"
