# Helpers shared by the core's modules.
#
#   tomekeep_module(NAME SOURCES ... [LIBS ...] [DEPS ...])
#     a static library tomekeep_NAME; headers are included as "NAME/header.h" from core/src.
#     LIBS: the core modules it uses (linked PUBLIC: their headers may appear in its own).
#     DEPS: the third-party libraries its files include, directly or through another
#     module's header. Linked PRIVATE, so their include paths and definitions reach only the
#     targets that name them: one that includes a library without naming it fails to build
#     (tests name theirs in LIBS). A static library still carries them to the final link.
#   tomekeep_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [PROPERTIES ...])
#     a GoogleTest executable NAME whose tests ctest discovers.
#   TOMEKEEP_TEST_LAUNCHER: the command every test runs under (tools/test-home.sh): fresh
#     per-user folders for each test, so tests beside each other share no settings or caches.

set(TOMEKEEP_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
set(TOMEKEEP_TEST_LAUNCHER bash ${PROJECT_SOURCE_DIR}/tools/test-home.sh)

function(tomekeep_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;DEPS" ${ARGN})
  foreach(lib IN LISTS M_LIBS)
    if(NOT lib MATCHES "^tomekeep_")
      message(FATAL_ERROR "tomekeep_module(${name}): ${lib} is not a core module; name it in DEPS")
    endif()
  endforeach()
  add_library(tomekeep_${name} STATIC ${M_SOURCES})
  target_include_directories(tomekeep_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/src)
  target_compile_options(tomekeep_${name} PRIVATE ${TOMEKEEP_WARNINGS})
  target_link_libraries(tomekeep_${name} PUBLIC ${M_LIBS} PRIVATE ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY TOMEKEEP_CORE_MODULES tomekeep_${name})
endfunction()

function(tomekeep_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TOMEKEEP_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TOMEKEEP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOMEKEEP_SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(TOMEKEEP_SANITIZE)
    # Leaks inside other libraries, suppressed from the one list (child processes the tests
    # start inherit it).
    list(APPEND props ENVIRONMENT
         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/lsan-suppressions.txt")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The discovered tests run through the emulator property (this CMake has no test launcher
  # property yet); the listing of the tests does too, which does no harm.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${TOMEKEEP_TEST_LAUNCHER}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} ${T_PROPERTIES})
  # Locks are a list, which the discovery's PROPERTIES would flatten into property names:
  # set them on the discovered tests from a script that ctest reads after the discovery's.
  if(T_RESOURCE_LOCK)
    set(lock_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake")
    file(WRITE "${lock_file}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_file}")
  endif()
endfunction()
