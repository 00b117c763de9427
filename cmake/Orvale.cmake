# Shared build settings for our own targets.

if(ORVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A debug level asked for in CMAKE_<LANG>_FLAGS (scripts/test asks for -g1: line tables are all the
# sanitizers' reports and its optimised pass need) is not overridden by the Debug or RelWithDebInfo
# configuration's plain -g, which comes later on the command line and would double the debug
# information and a third of the compile time. The debug level changes no generated code.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS MATCHES "(^| )-g[0-3]( |$)")
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endif()
endforeach()

# Links of the sanitized test binaries take a few seconds each with the default linker; lld or
# gold take a half to a third of that.
include(CheckLinkerFlag)
foreach(linker lld gold)
  check_linker_flag(CXX "-fuse-ld=${linker}" ORVALE_HAS_LD_${linker})
  if(ORVALE_HAS_LD_${linker})
    add_link_options("-fuse-ld=${linker}")
    break()
  endif()
endforeach()

# No hot/cold splitting of functions where GCC optimises at -O2 and above (the optimised builds, and
# a checked build given such a level). GCC 12 leaves some split functions with an empty cold part
# whose unwind entry covers no code, at the address where the next function's cold part starts.
# lld keeps one row per address in the unwinder's search table (.eh_frame_hdr), the first it meets:
# when that is the empty entry, the real one cannot be found, and an exception thrown in that code
# ends the process ("terminate called after throwing …") instead of reaching its handler. Without
# the split there are no empty entries. tests/mounts/ExceptionTablesTests.cpp checks a program
# linking every engine library.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-O[23s]( |$)")
    add_compile_options(-fno-reorder-blocks-and-partition)
  else()
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-fno-reorder-blocks-and-partition>")
  endif()
endif()

# The checked build (sanitizers on) compiles code with -O1 so that the tests run at a fair speed.
# Where the optimiser costs far more than it gives back, a source compiles without it there: the
# few sources built on Boost.Beast's WebSocket and TLS streams (their instantiations take minutes
# each at -O1 under the sanitizers, half that at -O0, and the tests move little data through them),
# and the tests' own code (see tests/CMakeLists.txt). orvale_beast_sources(file ...) marks such
# sources of the current folder; they also stay out of unity batches (see below). They keep
# AddressSanitizer, which watches the buffers our code hands to Beast, but not the undefined-
# behaviour checks: those instrument every one of Beast's template instantiations and double the
# compile time, for code that is Beast's far more than ours.
function(orvale_beast_sources)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  if(ORVALE_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O0 -fno-sanitize=undefined)
  endif()
endfunction()

# Unity builds: our libraries and test binaries compile their sources in batches of up to
# ORVALE_UNITY_BATCH files, so the headers every file includes (GoogleTest, nlohmann, the standard
# library) and the templates they instantiate are compiled once per batch instead of once per file;
# under the sanitizers that halves the checked build's CPU time. Names in anonymous namespaces are
# then shared by the files of a batch: two sources of one target must not define the same one (a
# file that has to can leave its batch with SKIP_UNITY_BUILD_INCLUSION). -DORVALE_UNITY=OFF
# compiles file by file, for quicker rebuilds while editing one file. The few sources that include
# Boost.Beast stay out of batches: the optimiser's time on them grows far faster than their size,
# and a batch multiplies it.
option(ORVALE_UNITY "Compile our libraries and test binaries in unity batches" ON)
set(ORVALE_UNITY_BATCH 8 CACHE STRING "Largest number of sources in one unity batch")

function(orvale_unity target)
  if(NOT ORVALE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  # Batches of even size: 9 sources make batches of 5 and 4, not 8 and 1.
  math(EXPR batches "(${count} + ${ORVALE_UNITY_BATCH} - 1) / ${ORVALE_UNITY_BATCH}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # GCC 12's false positives of -Wmaybe-uninitialized on std::variant (see below) come and go with
  # what else the optimiser sees inline, which a batch changes. In a batch every source is an
  # included file, so GCC would take a test fixture in an anonymous namespace for a header's
  # (-Wsubobject-linkage).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# Precompiled headers: the headers nearly every source includes (the standard library, nlohmann's
# JSON, GoogleTest and GMock in the tests, Qt in the application) are compiled once per family of
# sources whose flags agree, and each source loads them instead of parsing them again (in the
# checked build a batch of test sources then compiles in 30 % less time, one of the libraries' in
# 15 % less). A family's headers are compiled
# by a small donor target (orvale_pch_donor) and every target of the family reuses them
# (orvale_pch). A precompiled header only loads into a compile with the donor's optimisation level,
# sanitizers and PIC setting; GCC says so (-Winvalid-pch), an error in the checked build. The
# sources built on Beast (orvale_beast_sources) have flags of their own and parse their headers.
# -DORVALE_PCH=OFF parses every header in every source, which shows a missing #include.
option(ORVALE_PCH "Use precompiled headers for the headers most sources include" ON)
set(ORVALE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <exception> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread>
  <unordered_map> <utility> <variant> <vector>)
# Qt's core headers, for the application and its tests: the headers of its other modules look at
# which modules a target links (QT_DBUS_LIB, QT_GUI_LIB), which differs from target to target.
set(ORVALE_PCH_QT <QObject> <QString> <QStringList> <QVariant> <QPointer> <QTimer> <QCoreApplication>)

# orvale_pch_donor(NAME HEADERS ... [LIBS ...] [SHARED ...] [DEFINITIONS ...]): a target that
# compiles only the family's precompiled headers, with the flags of the folder it is made in; LIBS
# and DEFINITIONS give it what its family's targets have (include folders, Qt's -fPIC and its
# macros). The compile macros and options of SHARED (GoogleTest's GTEST_HAS_PTHREAD) and -pthread
# (its _REENTRANT) are given to every target of the family too, as GCC loads the headers only where
# the macros they look at agree.
function(orvale_pch_donor name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS;SHARED;DEFINITIONS" ${ARGN})
  if(NOT ORVALE_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PchDonor.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_SHARED})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  set_target_properties(${name} PROPERTIES ORVALE_PCH_USAGE "${ARG_SHARED}")
  set(ORVALE_PCH_DONOR "")
  orvale_target_defaults(${name})
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# Every target made with orvale_target_defaults loads the precompiled headers of the donor that
# ORVALE_PCH_DONOR names where it is made (the folders set it for their family; empty: none).
function(orvale_pch target)
  if(NOT ORVALE_PCH OR NOT TARGET "${ORVALE_PCH_DONOR}")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${ORVALE_PCH_DONOR})
  # Some of the libraries we link ask for -pthread (its _REENTRANT), some do not: every target asks.
  target_compile_options(${target} PRIVATE -pthread)
  get_target_property(usage ${ORVALE_PCH_DONOR} ORVALE_PCH_USAGE)
  if(NOT usage)
    return()
  endif()
  foreach(lib IN LISTS usage)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
endfunction()

# Warnings are for our own code only (third-party headers come in as system headers), and errors
# where ORVALE_WARNINGS_AS_ERRORS says (the checked build).
function(orvale_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ORVALE_WARNINGS_AS_ERRORS}>:-Werror>
                                            -Wno-missing-field-initializers)
  # GCC 12's optimiser reports string concatenations as overlapping copies and variant members as
  # uninitialised (known false positives of -Wrestrict and -Wmaybe-uninitialized). Optimised
  # builds leave those two out; the checked (Debug) build keeps them as errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Wno-restrict;-Wno-maybe-uninitialized>")
  endif()
  if(ORVALE_TEST_HOOKS)
    target_compile_definitions(${target} PUBLIC ORVALE_TEST_HOOKS=1)
  endif()
  orvale_pch(${target})
endfunction()

# orvale_library(NAME SOURCES ... LIBS ... PRIVATE_LIBS ...): a static library of ours, rooted at
# the repository top, compiled in unity batches (see above).
function(orvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  orvale_target_defaults(${name})
  orvale_unity(${name})
endfunction()

# How scripts/test schedules the tests on a machine of N cores: ctest hands out 2 × N slots
# ("cpu" in its resource file); a test that computes takes 2 (a core), one that waits on other
# processes, the network or a display part of its time (WAITS: the end-to-end runs, the emulator,
# the keyring, the crash trials; label "waits") takes 1, so two of those share a core. Those still
# compute much of their time (their processes start under the sanitizers), hence not more. Plain
# ctest ignores the slots.
set(ORVALE_CPU_SLOTS_COMPUTES 2)
set(ORVALE_CPU_SLOTS_WAITS 1)

# orvale_test_slots(waits groups_var): the resource groups of a test binary's cases (above).
function(orvale_test_slots waits groups_var)
  if(waits)
    set(${groups_var} "cpu:${ORVALE_CPU_SLOTS_WAITS}" PARENT_SCOPE)
  else()
    set(${groups_var} "cpu:${ORVALE_CPU_SLOTS_COMPUTES}" PARENT_SCOPE)
  endif()
endfunction()

# orvale_test_labels(name waits labels...): the labels of a test binary's cases, called after its
# gtest_discover_tests ("waits" added for a binary whose cases wait part of their time); the
# binaries of unit tests are gathered for orvale-unit-tests. gtest_discover_tests passes its
# PROPERTIES on as one flat list, which splits a list of labels: they are set by a file that ctest
# reads after the binary's cases are listed.
function(orvale_test_labels name waits)
  set(labels ${ARGN})
  if(waits)
    list(APPEND labels waits)
  endif()
  if("unit" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY ORVALE_UNIT_TEST_TARGETS ${name})
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${file}" "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# orvale_test(NAME SOURCES ... LIBS ... LABELS ... [WAITS] [LAUNCHER script] [TIMEOUT seconds]): one
# GoogleTest binary, compiled in unity batches, each test case its own CTest test with a name that is
# the same in every build. A LAUNCHER runs the listing and every case (e.g. in a private D-Bus
# session). TIMEOUT bounds each case (300 s unless given). WAITS: its cases wait part of their time
# (above).
function(orvale_test name)
  cmake_parse_arguments(ARG "WAITS" "LAUNCHER;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  orvale_test_slots("${ARG_WAITS}" groups)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} OrvaleTlsExitOrder GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  orvale_target_defaults(${name})
  if(ARG_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  orvale_unity(${name})
  # NO_PRETTY_VALUES: a parameterised case is named by its index, not by its printed value (a
  # struct of pointers prints their addresses, which change from build to build).
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_GROUPS "${groups}"
               ENVIRONMENT "ORVALE_BUILD_DIR=${PROJECT_BINARY_DIR}")
  orvale_test_labels(${name} "${ARG_WAITS}" ${ARG_LABELS})
endfunction()
