# tarvel_add_test(NAME <name> SOURCES <files...> LIBS <libs...>
#                 [LABELS unit|integration|gui ...] [TIMEOUT seconds])
#
# Builds one GoogleTest binary and registers it with CTest under its name.
# Tests are declared beside the sources they test (tests/ mirrors them).
function(tarvel_add_test)
  if(NOT TARVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_features(${T_NAME} PRIVATE cxx_std_20)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
