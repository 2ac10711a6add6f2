# Helpers shared by every component's CMakeLists.txt.

# Sanitizer builds. The compile flags go only on our own targets (through
# vesk_target_options), so code that is not ours is not instrumented at our
# cost. The link flags stay global: every program and shared library that
# takes in one instrumented object needs the sanitizer's runtime, and linking
# it costs no compile time.
if(VESK_SANITIZE STREQUAL "asan")
  set(VESK_SANITIZE_COMPILE_FLAGS
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VESK_SANITIZE STREQUAL "tsan")
  set(VESK_SANITIZE_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VESK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESK_SANITIZE must be empty, asan or tsan")
endif()

# Our shared libraries are linked with every symbol resolved, so that a
# missing one fails the build rather than a program's start. Clang links a
# sanitizer's runtime into programs only, and a library's calls into it are
# resolved by the program that loads it: the sanitizer builds go without
# the check.
set(VESK_LINK_NO_UNDEFINED -Wl,--no-undefined)
if(NOT VESK_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VESK_LINK_NO_UNDEFINED)
endif()

# Warnings and sanitizers for our own targets only (not generated code).
# Asserts stay on in every build: they guard invariants whose breach would
# corrupt stored data, so -UNDEBUG undoes the build type's -DNDEBUG.
# The sanitizer builds compile our code at -Og -g1 (after the build type's
# flags, so these win). With the sanitizers' instrumentation GCC's -O1
# passes cost about as much again as the rest of the compile, and these
# builds are the largest part of a CI run; -Og keeps the debugging-friendly
# subset of them at half the compile time. Line tables are all a report's
# stack needs.
function(vesk_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -UNDEBUG ${VESK_SANITIZE_COMPILE_FLAGS})
  if(VESK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Clang checks the lock annotations (util/thread_annotations.h); a breach
  # is a lock fault, so it stops the build whatever VESK_WERROR says.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(NOT VESK_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -Og -g1)
  endif()
  vesk_unity(${target})
  vesk_pch(${target})
endfunction()

# Unity builds. Each compile of ours pays the same start-up again, loading
# the precompiled header and instantiating the same templates (GoogleTest's
# in tests) before its own code: about 0.6 s of processor time for an empty
# file, and util_test's eight files took 9.7 s apart against 2.8 s as one.
# So the sources of each of our targets compile VESK_UNITY_BATCH at a time,
# each batch one generated file that includes them. CMake's own unity build
# names its sources by absolute path, so that no clone in another folder
# could reuse a batch from the compiler cache; these name them relative to
# the checkout. A source that cannot share a file with others (a clash of
# file-local names) is kept apart with the source property
# SKIP_UNITY_BUILD_INCLUSION or in VESK_UNITY_APART, and so is every source
# a fuzz target compiles itself. The batches are made once the target's
# directory has listed all its sources (a deferred call, as for vesk_pch).
option(VESK_UNITY "Compile each target's sources in batches" ON)
set(VESK_UNITY_BATCH 8 CACHE STRING "Sources of a target compiled as one")
# Sources kept apart, by path in the checkout: each defines a file-local
# name (a log tag kTag, mostly) that another source of its target defines
# too.
set(VESK_UNITY_APART
  client/channel/gui_dispatcher.cc
  client/channel/gui_program.cc
  client/channel/gui_reports.cc
  client/fs/delete_handler.cc
  client/fs/identity_transfer.cc
  client/fs/kept_copy.cc
  client/fs/load_handlers.cc
  client/fs/rename_handler.cc
  client/sync/diff/diff_lists.cc
  client/sync/diff/unfinished_diffs.cc
  client/sync/queue/local_create.cc
  client/sync/queue/mem_queue_thread.cc
  client/sync/queue/queue_processor.cc
  client/sync/queue/taken_name.cc
  client/sync/remote/remote_notice.cc
  client/sync/remote/remote_settings.cc
  client/sync/remote/server_lock.cc
  client/sync/remote/unsent_rescue.cc
  client/sync/transfer/post_data_write.cc
  core/dir_room_index_test.cc
  platform/named_mutex.cc
  platform/power.cc
  platform/process.cc
  platform/program_control.cc
  platform/shared_object.cc
  sim/server/peer_requests.cc
  sim/server_relay.cc
  sim/sim_channels.cc
  tests/e2e/e2e_hostile_server_test.cc
  tests/e2e/e2e_names_test.cc
  tests/e2e/e2e_repeated_save_test.cc
  tests/scenario/scenario_server.cc
  update/install.cc
  update/update_set.cc
  update/updater.cc
)

function(vesk_unity target)
  if(VESK_UNITY)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL vesk_make_unity [[${target}]])")
  endif()
endfunction()

function(vesk_make_unity target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  # The sources a fuzz target compiles itself (cmake/VeskFuzz.cmake).
  get_property(fuzzed GLOBAL PROPERTY VESK_UNITY_APART_SOURCES)
  set(members)
  set(kept)
  foreach(source ${sources})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(skip ${full} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${full} TARGET_DIRECTORY ${target} GENERATED)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${full})
    file(RELATIVE_PATH in_build ${PROJECT_BINARY_DIR} ${full})
    if(relative IN_LIST VESK_UNITY_APART OR full IN_LIST fuzzed)
      set(skip ON)
    endif()
    if(full MATCHES "\\.cc$" AND NOT skip AND NOT generated
       AND NOT relative MATCHES "^\\.\\./" AND in_build MATCHES "^\\.\\./")
      list(APPEND members ${full})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Batches of VESK_UNITY_BATCH members in the listed order; a last batch
  # of one is compiled as itself.
  set(batches)
  set(index 0)
  while(members)
    list(LENGTH members left)
    if(left GREATER VESK_UNITY_BATCH)
      list(SUBLIST members 0 ${VESK_UNITY_BATCH} batch)
      list(SUBLIST members ${VESK_UNITY_BATCH} -1 members)
      set(left ${VESK_UNITY_BATCH})
    else()
      set(batch ${members})
      set(members)
    endif()
    if(left EQUAL 1)
      list(APPEND kept ${batch})
      break()
    endif()
    # The schema header first when a member includes it, so that the
    # precompiled header's pick (vesk_take_pch) sees it as for the file
    # itself.
    set(content)
    foreach(member ${batch})
      file(STRINGS ${member} schema REGEX "^#include [\"<]proto/VeskCmd\\.pb\\.h[\">]" LIMIT_COUNT 1)
      if(schema AND NOT content)
        string(APPEND content "#include \"proto/VeskCmd.pb.h\"\n")
      endif()
    endforeach()
    foreach(member ${batch})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${member})
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(file ${binary_dir}/unity/${target}_${index}.cc)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND batches ${file})
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Precompiled headers. Most of a compile went into parsing the same headers
# again: the generated schema header (proto/VeskCmd.pb.h, 106,000 lines),
# the standard library and, in tests, GoogleTest. Carrier targets
# (proto/CMakeLists.txt) compile them once per set of flags that matter to
# the compiler: position-independent code for libraries or programs (-fPIC
# or -fPIE) and hidden or default visibility. Each of our libraries and
# tests takes the precompiled header of its carrier.
# Clang reads a precompiled header lazily, so every object takes it. GCC
# loads the whole file, which costs about as much as the standard headers
# it spares; there the carriers hold only the schema header, and only the
# files that include it take it. Other programs (a main.cc or two each)
# and the benchmarks go without.
option(VESK_PCH "Precompile the commonly used headers" ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VESK_PCH_EVERY_OBJECT ON)
else()
  set(VESK_PCH_EVERY_OBJECT OFF)
endif()

# ccache hashes a compile's arguments with the checkout's path taken out of
# those it knows to be paths, and none that follows -Xclang is one. CMake
# hands clang the precompiled header and its header list as -Xclang
# arguments; plain -include of the header list does the same (clang takes
# the .pch beside it), and ccache then shares the compile between clones.
# The header itself differs between clones (it holds their paths): ccache
# hashes its checksum file instead (pch_external_checksum, written by
# scripts/pch-sum, which needs Python).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Winvalid-pch -include <PCH_HEADER>)
endif()
find_program(VESK_PYTHON python3)
if(VESK_PCH AND VESK_CCACHE_PROGRAM AND VESK_PYTHON)
  set(VESK_PCH_SUM ON)
else()
  set(VESK_PCH_SUM OFF)
endif()

# The carrier is picked once the target's directory has set its visibility;
# the carriers are made later (proto/), so the pick waits for the end of
# the top directory.
function(vesk_pch target)
  if(VESK_PCH)
    # (A deferred call's arguments are read when it runs: the name goes in now.)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL vesk_take_pch [[${target}]])")
  endif()
endfunction()

function(vesk_take_pch target)
  get_target_property(carrier_of_its_own ${target} VESK_PCH_CARRIER)
  if(carrier_of_its_own)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(is_test ${target} VESK_TEST)
  get_target_property(is_bench ${target} VESK_BENCH)
  get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
  if(is_test)
    set(carrier vesk_test_pch)
  elseif(is_bench)
    # Compiled as our libraries are (vesk_bench), so their carrier serves.
    set(carrier vesk_lib_pch)
  elseif(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
    return()
  elseif(visibility STREQUAL "hidden")
    set(carrier vesk_hidden_lib_pch)
  else()
    set(carrier vesk_lib_pch)
  endif()
  if(NOT TARGET ${carrier})
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(users)
  set(others)
  foreach(source ${sources})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${source_dir})
    set(hit)
    if(VESK_PCH_EVERY_OBJECT)
      set(hit ON)
    elseif(full MATCHES "\\.cc$" AND EXISTS ${full})
      file(STRINGS ${full} hit REGEX "^#include [\"<]proto/VeskCmd\\.pb\\.h[\">]" LIMIT_COUNT 1)
    endif()
    if(hit)
      list(APPEND users ${source})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  if(users)
    target_precompile_headers(${target} REUSE_FROM ${carrier})
    if(VESK_PCH_SUM)
      add_dependencies(${target} ${carrier}_sum)
    endif()
    # ccache preprocesses a compile with the carrier's header list before
    # the precompiled header is loaded, so the schema header must be found
    # as a file too; without it no such compile is cached.
    target_include_directories(${target} SYSTEM PRIVATE ${PROJECT_BINARY_DIR}/proto/gen)
    if(others)
      set_source_files_properties(${others} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()

# Code generated from schemas: no warnings of ours. It keeps the build
# type's optimisation but only line tables (-g1): the full
# debug information of the 3.9 MB schema source took a third of its compile
# time (120 s of processor time against 82 s), and a stack trace needs only
# the lines. Under asan it stays uninstrumented (the protobuf runtime it
# calls is too) and is compiled exactly as in the plain build, so that the
# compiler cache answers it with the plain build's object (CI builds that
# one first): it was the asan build's longest compile. Under tsan it is
# instrumented, since our threads share its messages and a race on them
# must be seen, and compiled cheaply (-Og -g0): our tests are not there to
# find faults in it.
function(vesk_generated_code_options target)
  if(VESK_SANITIZE STREQUAL "tsan")
    target_compile_options(${target} PRIVATE -Og -g0 ${VESK_SANITIZE_COMPILE_FLAGS})
  else()
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# The tsan build makes only this target: every test labelled "concurrency"
# (vesk_test adds it) and, through each test's own add_dependencies(test
# program), the programs it starts. Anything else a concurrency test needs
# built joins with vesk_concurrency_dep(target ...).
add_custom_target(concurrency_tests)
function(vesk_concurrency_dep)
  add_dependencies(concurrency_tests ${ARGN})
endfunction()

# vesk_test(NAME name SOURCES a.cc ... LIBS lib ... [LABELS concurrency ...] [TIMEOUT s]
#           [COST s])
# One GoogleTest program; every test case becomes a ctest test. COST: about
# the seconds its longest tests take on an idle machine, for the programs
# whose tests mostly wait (on other processes, mounts and the client's
# timers). A parallel ctest starts the costliest tests first, so that their
# waits overlap each other and the short tests fill the gaps, rather than
# trailing at the end of the run; ctest's own record of earlier runs does
# that too, but a clean clone has none. Test code is
# compiled at -O0 -g1 in every build (after the build type's and the
# sanitizers' flags, so these win): most of the build's time goes into test
# files, and with the precompiled header most of a test file's compile was
# the optimiser's (queue_processor_test.cc: 10 s at -O1, 2 s of it parsing).
# Test code spends its time waiting on the code under test, which keeps its
# optimisation. Line tables are all a failure's stack trace needs.
# Libraries and programs keep the build type's flags.
function(vesk_test_compile_options target)
  vesk_target_options(${target})
  target_compile_options(${target} PRIVATE -O0 -g1)
endfunction()

function(vesk_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES VESK_TEST ON)
  vesk_test_compile_options(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if("concurrency" IN_LIST T_LABELS)
    vesk_concurrency_dep(${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vesk_bench(NAME name SOURCES a.cc ... LIBS lib ...)
function(vesk_bench)
  if(NOT VESK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  # A benchmark keeps the build type's optimisation, and so could take no
  # carrier of the precompiled header but our libraries': as position-
  # independent code it matches them (a program's objects would otherwise
  # be -fPIE), and compiles in about half the time: most of it went into
  # parsing the same headers (transfer_bench.cc: 7.7 s instead of 13.4).
  set_target_properties(${B_NAME} PROPERTIES VESK_BENCH ON)
  target_compile_options(${B_NAME} PRIVATE -fPIC)
  vesk_target_options(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
