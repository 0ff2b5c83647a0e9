# Helpers shared by the front end's modules.
#
#   tomekeep_app_module(NAME SOURCES ... LIBS ...)
#     a static library tomekeep_app_NAME (moc and rcc on); headers are included as
#     "NAME/header.h" from app/src.
#   tomekeep_qtest(NAME SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...] [TIMEOUT s])
#     a Qt Test executable NAME run by ctest on the offscreen platform.

function(tomekeep_app_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(tomekeep_app_${name} STATIC ${M_SOURCES})
  set_target_properties(tomekeep_app_${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  target_include_directories(tomekeep_app_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
  target_compile_options(tomekeep_app_${name} PRIVATE ${TOMEKEEP_WARNINGS})
  target_compile_definitions(tomekeep_app_${name} PRIVATE QT_NO_KEYWORDS)
  target_link_libraries(tomekeep_app_${name} PUBLIC ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY TOMEKEEP_APP_MODULES tomekeep_app_${name})
endfunction()

function(tomekeep_qtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
  target_compile_options(${name} PRIVATE ${TOMEKEEP_WARNINGS})
  target_compile_definitions(${name} PRIVATE QT_NO_KEYWORDS
    TOMEKEEP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOMEKEEP_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TOMEKEEP_SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${TOMEKEEP_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
