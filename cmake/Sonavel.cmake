# The one set of helpers every component uses.
#
#   sonavel_component(NAME diag SRCS a.cpp b.cpp DEPS sonavel_base fmt::fmt)
#     -> static library sonavel_diag; DEPS is exactly what the component may use.
#   sonavel_test(NAME diag SRCS a_test.cpp DEPS sonavel_diag [LABELS slow] [TIMEOUT 300])
#     -> test program sonavel_diag_test, each gtest case registered with ctest as
#        "diag.Suite.Case"; SONAVEL_SOURCE_DIR and SONAVEL_BINARY_DIR are compiled in
#        as macros, and SONAVEL_BINARY_DIR is also in the environment.
#   sonavel_bench(NAME diag SRCS a_bench.cpp DEPS sonavel_diag)
#     -> benchmark program sonavel_diag_bench, run by `make bench`.
#   sonavel_fuzz(NAME json_scan SRCS scan_fuzz.cpp DEPS sonavel_base_json
#                [MAX_LEN 1048576] [TIMEOUT 10] [GROWN])
#     -> libFuzzer target sonavel_json_scan_fuzz, built only with
#        -DSONAVEL_FUZZ=ON (clang). MAX_LEN (bytes, libFuzzer's -max_len) lets
#        inputs reach the parser's cap. GROWN (for sources that use
#        testing/fuzz_grow.h) adds sonavel_json_scan_grown_fuzz, which parses
#        every input grown to the cap as well; TIMEOUT (seconds per input) is
#        low enough that a parser slower than linear at its cap fails it.
#   sonavel_embed(NAME catalog_resources NAMESPACE sonavel::catalog::res BASE dir FILES f...)
#     -> library sonavel_catalog_resources with header "embedded/catalog_resources.h".
#   sonavel_program(NAME sonavel SRCS main.cpp DEPS ...)
#
# Include roots: the repository root ("contracts/...", "testing/...") and
# desktop/internal ("base/error.h", "diag/log.h").

set(SONAVEL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# Warnings are errors in every build, with one exception. At -O3 (Release:
# `make run`, `make bench`) GCC 12 reports overlaps and sizes that cannot
# happen inside libstdc++'s own std::string and std::vector code, from
# innocent lines such as `"#" + std::to_string(i)` or `s = "/"` (GCC bug
# 105329 for -Wrestrict; the same inlining gives false -Warray-bounds and
# -Wstringop-overflow reports in std::vector::insert). In Release builds by
# GCC before 13 these three are shown but not fatal. The -O2 build that runs
# the tests still treats them as errors, and the programs and benchmarks
# avoid the patterns, so their Release build (run by CI) shows none.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(w restrict array-bounds stringop-overflow)
    list(APPEND SONAVEL_WARNINGS $<$<CONFIG:Release>:-Wno-error=${w}>)
  endforeach()
endif()
if(SONAVEL_FUZZ)
  # The fuzz build uses clang, whose warnings differ from g++'s; CI's g++ build
  # is where warnings are errors.
  set(SONAVEL_WARNINGS -Wall -Wno-missing-field-initializers)
endif()
set(SONAVEL_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/desktop/internal
    ${CMAKE_BINARY_DIR}/generated)

add_custom_target(benchmarks)
add_custom_target(fuzzers)

function(sonavel_add_components)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      if(dir MATCHES "/testdata(/|$)")
        continue()
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
      add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
    endforeach()
  endforeach()
endfunction()

# Release builds compile these components for size (-Os), the rest at -O3.
# They run at start, on a person's command or in the background, never once
# per frame or per block of sound. A start runs over 5 MiB of the program's
# code, which then stays resident while the player idles in the tray, and
# -Os makes less than half the code -O3 does (the whole program: 8.7 MB of
# code against 22 MB). What runs per frame (the panel, the skin engine, the
# model they read, the shell's part of each frame and the caches and lookups
# it asks: covers, podcasts, plugin keys and plugins' pictures), per block
# of sound (playback, stream reading, decoders, DSP, output, analysis) or
# over a whole library (local music, the LAN server and its client, search,
# account sync, podcast refresh) stays at -O3; the library store and the
# catalog are compiled for size, as most of their work is SQLite's own.
# The list of the functions a start runs, which lays out the program's code
# (desktop/cmd/sonavel), is written again by tools/startup-order from a
# Release build whenever this list changes.
# The unreached check builds a Release tree at -O0 and turns the split off,
# so that its tree keeps every function.
option(SONAVEL_SIZE_OPTIMIZE "Compile SONAVEL_SIZE_COMPONENTS for size in Release builds" ON)
set(SONAVEL_SIZE_COMPONENTS
    account analytics artwork_lookup buildinfo_revision catalog catalog_jcs
    contracts_discover contracts_release contracts_sources control control_wire diag
    discoverfeed features geo ids library netgate qrcode updatejson updatesource
    versioncheck
    base_compress base_crypto base_dbus base_dns base_process
    framework_clipboard framework_dialogs framework_instance framework_lifecycle
    framework_links framework_notify framework_shortcuts framework_updater
    platform_linux platform_outputsettings platform_probe platform_secrets
    pluginauthority pluginbroker pluginmodules pluginpkg pluginroles pluginstate
    pluginsupervisor plugins_diagnostics plugins_discover plugins_discover_logic
    plugins_librarytransfer
    shell_account shell_analysis shell_lan shell_libplugins shell_pluginmgr shell_plugins
    shell_popular shell_reports shell_rolehost shell_settings shell_skins shell_wasmdiscover
    startup_fatal startup_lan startup_plugins startup_version startup_wiring)

function(_sonavel_target_common tgt)
  target_compile_options(${tgt} PRIVATE ${SONAVEL_WARNINGS})
  target_include_directories(${tgt} PUBLIC ${SONAVEL_INCLUDE_ROOTS})
endfunction()

function(sonavel_component)
  cmake_parse_arguments(A "" "NAME;CXX_STANDARD" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(tgt sonavel_${A_NAME})
  if(A_SRCS)
    add_library(${tgt} STATIC ${A_SRCS})
    _sonavel_target_common(${tgt})
    if(SONAVEL_SIZE_OPTIMIZE AND A_NAME IN_LIST SONAVEL_SIZE_COMPONENTS)
      target_compile_options(${tgt} PRIVATE $<$<CONFIG:Release>:-Os>)
    endif()
    target_link_libraries(${tgt} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    if(A_CXX_STANDARD)
      set_target_properties(${tgt} PROPERTIES CXX_STANDARD ${A_CXX_STANDARD})
    endif()
  else()
    add_library(${tgt} INTERFACE)
    target_include_directories(${tgt} INTERFACE ${SONAVEL_INCLUDE_ROOTS})
    target_link_libraries(${tgt} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(sonavel_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  set(tgt sonavel_${A_NAME}_test)
  add_executable(${tgt} ${A_SRCS})
  _sonavel_target_common(${tgt})
  target_link_libraries(${tgt} PRIVATE ${A_DEPS} sonavel_testing GTest::gmock_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # The instrumented programs run a few times slower, and a loaded machine
  # slows them further; the limit only turns a hang into a failure.
  if(SONAVEL_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # gtest_discover_tests cannot carry a list-valued ENVIRONMENT, so the one
  # variable goes there and the source folder is compiled in.
  list(APPEND props ENVIRONMENT "SONAVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  target_compile_definitions(${tgt} PRIVATE SONAVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            SONAVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${tgt}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_PREFIX "${A_NAME}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(sonavel_bench)
  if(NOT SONAVEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  set(tgt sonavel_${A_NAME}_bench)
  add_executable(${tgt} EXCLUDE_FROM_ALL ${A_SRCS})
  _sonavel_target_common(${tgt})
  target_link_libraries(${tgt} PRIVATE ${A_DEPS} benchmark::benchmark_main)
  add_dependencies(benchmarks ${tgt})
endfunction()

function(sonavel_fuzz)
  if(NOT SONAVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "GROWN" "NAME;MAX_LEN;TIMEOUT" "SRCS;DEPS;CORPUS" ${ARGN})
  set(corpus "-")
  if(A_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN "-")  # libFuzzer's own choice: 4096, or the largest seed
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 10)
  endif()
  set(variants plain)
  if(A_GROWN)
    list(APPEND variants grown)
  endif()
  foreach(variant IN LISTS variants)
    if(variant STREQUAL "grown")
      set(tgt sonavel_${A_NAME}_grown_fuzz)
      # The grown copy is made from the input itself, so the inputs stay
      # short; libFuzzer's default bound keeps its mutations cheap.
      set(max_len "-")
    else()
      set(tgt sonavel_${A_NAME}_fuzz)
      set(max_len ${A_MAX_LEN})
    endif()
    add_executable(${tgt} EXCLUDE_FROM_ALL ${A_SRCS})
    _sonavel_target_common(${tgt})
    target_link_libraries(${tgt} PRIVATE ${A_DEPS})
    target_link_options(${tgt} PRIVATE -fsanitize=fuzzer)
    if(variant STREQUAL "grown")
      target_compile_definitions(${tgt} PRIVATE SONAVEL_FUZZ_GROWN=1)
    endif()
    add_dependencies(fuzzers ${tgt})
    set_property(GLOBAL APPEND PROPERTY SONAVEL_FUZZ_LINES
                 "$<TARGET_FILE:${tgt}> ${corpus} ${max_len} ${A_TIMEOUT}")
  endforeach()
endfunction()

function(sonavel_program)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _sonavel_target_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  # Release links export nothing: the crash handler names frames from the
  # symbol table (.symtab, which installs keep), and exporting every symbol
  # would keep every function from the link's --gc-sections and add dynamic
  # symbol tables that the libraries' symbol lookups at start search first
  # (2.4 MiB of them stayed resident). Other builds keep the exports.
  target_link_options(${A_NAME} PRIVATE $<$<NOT:$<CONFIG:Release>>:-rdynamic>)
endfunction()

# Embedded resources: files turned into byte arrays at build time, so the
# programs never read the source tree at run time.
if(NOT TARGET sonavel_embedgen)
  add_executable(sonavel_embedgen ${CMAKE_SOURCE_DIR}/cmake/embedgen.cpp)
  set_target_properties(sonavel_embedgen PROPERTIES CXX_STANDARD 20)
endif()

function(sonavel_embed)
  cmake_parse_arguments(A "" "NAME;NAMESPACE;BASE" "FILES" ${ARGN})
  if(NOT A_BASE)
    set(A_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out_h ${CMAKE_BINARY_DIR}/generated/embedded/${A_NAME}.h)
  set(out_cpp ${CMAKE_BINARY_DIR}/generated/embedded/${A_NAME}.cpp)
  set(abs_files "")
  set(args "")
  foreach(f IN LISTS A_FILES)
    if(IS_ABSOLUTE ${f})
      set(abs ${f})
    else()
      set(abs ${A_BASE}/${f})
    endif()
    file(RELATIVE_PATH rel ${A_BASE} ${abs})
    list(APPEND abs_files ${abs})
    list(APPEND args "${rel}=${abs}")
  endforeach()
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND sonavel_embedgen ${A_NAME} ${A_NAMESPACE} ${out_h} ${out_cpp} ${args}
    DEPENDS sonavel_embedgen ${abs_files}
    COMMENT "Embedding ${A_NAME}"
    VERBATIM)
  add_library(sonavel_${A_NAME} STATIC ${out_cpp} ${out_h})
  target_include_directories(sonavel_${A_NAME} PUBLIC ${SONAVEL_INCLUDE_ROOTS})
endfunction()

# Writes build/fuzzers.list for `make fuzz` (its lines: see scripts/run-fuzzers).
function(sonavel_write_fuzz_list)
  get_property(lines GLOBAL PROPERTY SONAVEL_FUZZ_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.list CONTENT "${text}\n")
endfunction()
