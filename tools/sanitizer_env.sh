# Sourced by tools/sanitize and tools/fuzz_bindings (from the checkout's top, with $py set to the
# environment's interpreter): builds the extensions with AddressSanitizer + UndefinedBehaviorSanitizer
# into build/sanitize and exports what makes the interpreter load them with the sanitizer runtime.
"$py" -m pip install --quiet --disable-pip-version-check "nanobind>=2.4" >/dev/null
cmake -S . -B build/sanitize -DTICKWIRE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$PWD/$py" >/dev/null
cmake --build build/sanitize -j2 >/dev/null
# The interpreter is not instrumented: the runtime is preloaded, and leak checking stays off because
# CPython keeps much of its memory until exit by design.
asan=$(${CXX:-g++} -print-file-name=libasan.so)
ubsan=$(${CXX:-g++} -print-file-name=libubsan.so)
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/build/sanitize:$PWD"
