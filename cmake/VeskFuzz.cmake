# libFuzzer targets. libFuzzer needs clang (our builds use it, but may be
# made with gcc), so a fuzz target's own sources (the harness and the
# sources whose coverage should steer the fuzzer) are compiled by clang++
# with coverage, ASan and UBSan, and the program is linked by clang++
# against the libraries of this build, uninstrumented (same libstdc++
# either way). A source compiled here and also held by a
# linked static library is never taken from the library: its object defines
# every symbol the library's member would. (Not for sources of a shared
# library such as VeskCore.)
#
# vesk_fuzz(NAME name SOURCES a.cc ... LIBS lib ... SEEDS dir [SECONDS n]
#           [ENV VAR=value ...])
#   name      the program; not part of `all`
#   name_run  fuzzes for `SECONDS` (15) from the seeds in `dir` (which stay
#             as they are; new inputs go to the build's corpus, a crashing
#             one next to it); the log is shown only on failure. `ENV`
#             values (generator expressions allowed) are exported first.
#             Not in the console pool: one build of several name_run
#             targets fuzzes as many at once as it has jobs, each run on a
#             core of its own (its output is a line or the failure's log).
# Only in the plain build with clang++ present; elsewhere name_run says it
# was skipped.
find_program(VESK_CLANGXX clang++)
# The compiler of the fuzz targets' own objects: through the build's ccache
# launcher, with paths relative to the checkout as in every other compile,
# so that a clean clone reuses them and two targets compiling one source
# share it (they took most of the fuzz phase's time).
set(VESK_FUZZ_CXX ${CMAKE_CXX_COMPILER_LAUNCHER} ${VESK_CLANGXX}
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=./)
set(VESK_FUZZ_ENABLED OFF)
if(VESK_CLANGXX AND VESK_SANITIZE STREQUAL "")
  set(VESK_FUZZ_ENABLED ON)
endif()

function(vesk_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS;SECONDS" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 15)
  endif()
  if(NOT VESK_FUZZ_ENABLED)
    add_custom_target(${F_NAME}_run
      COMMAND ${CMAKE_COMMAND} -E echo "${F_NAME}: skipped (needs clang++ and a plain build)")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  # The program's own include folders and definitions, as its libraries
  # hand them down, less the system folder (naming it would break the
  # compiler's own header search order).
  set(includes $<REMOVE_DUPLICATES:$<FILTER:$<TARGET_PROPERTY:${F_NAME},INCLUDE_DIRECTORIES>,EXCLUDE,^/usr/include/?$>>)
  set(definitions $<TARGET_PROPERTY:${F_NAME},COMPILE_DEFINITIONS>)
  set(flags -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
            -fno-sanitize-recover=all -Wall -Wextra)
  if(VESK_WERROR)
    list(APPEND flags -Werror)
  endif()
  set(objects)
  foreach(source ${F_SOURCES})
    get_filename_component(full ${source} ABSOLUTE)
    # Its library compiles it as itself, not in a batch (vesk_make_unity):
    # a batch member taken in for another source's symbols would define
    # this one's a second time.
    set_property(GLOBAL APPEND PROPERTY VESK_UNITY_APART_SOURCES ${full})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${full})
    set(object ${dir}/${relative}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${VESK_FUZZ_CXX} ${flags} -I${PROJECT_SOURCE_DIR}
              "$<$<BOOL:${includes}>:-isystem$<JOIN:${includes},$<SEMICOLON>-isystem>>"
              "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},$<SEMICOLON>-D>>"
              -MD -MF ${object}.d -c ${full} -o ${object}
      DEPENDS ${full} vesk_proto_generated
      DEPFILE ${object}.d
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  # A CMake program, so its libraries come with everything they link; the
  # link itself is handed to clang++ (cmake/fuzz_link.sh).
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${objects})
  set_target_properties(${F_NAME} PROPERTIES
    LINKER_LANGUAGE CXX
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    RULE_LAUNCH_LINK "sh ${PROJECT_SOURCE_DIR}/cmake/fuzz_link.sh ${VESK_CLANGXX}")
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)

  set(exports "")
  foreach(value ${F_ENV})
    string(APPEND exports "export '${value}'\n")
  endforeach()
  string(CONFIGURE [[
#!/bin/sh
dir="@dir@"
mkdir -p "$dir/corpus"
# The target's own temp files and named objects go to a folder removed at
# the end; debug lines are off (refusals are the normal case here).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" VESK_IPC_DIR="$work" VESK_QUIET=1
@exports@if "$dir/@F_NAME@" -max_total_time=@F_SECONDS@ -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/" "$dir/corpus" "@F_SEEDS@" >"$dir/fuzz.log" 2>&1; then
  tail -n 1 "$dir/fuzz.log"
else
  tail -n 80 "$dir/fuzz.log"
  exit 1
fi
]] script @ONLY)
  file(GENERATE OUTPUT ${dir}/run.sh CONTENT "${script}")
  add_custom_target(${F_NAME}_run
    COMMAND sh ${dir}/run.sh
    DEPENDS ${F_NAME}
    VERBATIM)
endfunction()
