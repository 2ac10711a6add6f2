#!/bin/sh
# Link launcher of the fuzz programs: CMake gives the build's link line; the
# same line runs through clang++ (the first argument), which adds libFuzzer
# and the sanitizers' runtimes.
clang=$1
shift 2  # the launcher's clang++ and CMake's own compiler
exec "$clang" -fsanitize=fuzzer,address,undefined "$@"
