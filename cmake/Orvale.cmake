# Shared build settings for our own targets.

if(ORVALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings are errors in our own code only; third-party headers come in as system headers.
function(orvale_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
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

# orvale_library(NAME SOURCES ... LIBS ...): a static library of ours, rooted at the repository top.
function(orvale_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  orvale_target_defaults(${name})
endfunction()

# orvale_test(NAME SOURCES ... LIBS ... LABELS ... [LAUNCHER script]): one GoogleTest binary, each test
# case its own CTest test. A LAUNCHER runs the listing and every case (e.g. in a private D-Bus session).
function(orvale_test name)
  cmake_parse_arguments(ARG "" "LAUNCHER" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  orvale_target_defaults(${name})
  if(ARG_LAUNCHER)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
               ENVIRONMENT "ORVALE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
