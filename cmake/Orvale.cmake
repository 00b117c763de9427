# Shared build settings for our own targets.

if(ORVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A debug level asked for in CMAKE_<LANG>_FLAGS (scripts/test asks for -g1: line tables are all the
# sanitizers' reports need) is not overridden by the Debug configuration's plain -g, which comes
# later on the command line and would double the debug information and a third of the compile time.
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS MATCHES "(^| )-g[0-3]( |$)")
    string(REGEX REPLACE "(^| )-g( |$)" " " CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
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
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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

# orvale_test(NAME SOURCES ... LIBS ... LABELS ... [LAUNCHER script] [TIMEOUT seconds]): one GoogleTest
# binary, compiled in unity batches, each test case its own CTest test with a name that is the same in
# every build. A LAUNCHER runs the listing and every case (e.g. in a private D-Bus session). TIMEOUT
# bounds each case (300 s unless given).
function(orvale_test name)
  cmake_parse_arguments(ARG "" "LAUNCHER;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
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
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "ORVALE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
