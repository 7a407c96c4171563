# Tests of the ODBC engine; included from platform/data/CMakeLists.txt when
# the ODBC driver is built.
if(NOT TARVEL_BUILD_TESTS OR NOT TARGET tarvel_data_engine_suite)
  return()
endif()
set(ODBC_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/platform/data)

# The ODBC layer on real engines: PostgreSQL and SQLite through their ODBC
# drivers, Access files through MDBTools, SQL Server's failure paths
# against a loopback listener.
tarvel_add_test(NAME data_odbc_test
  SOURCES ${ODBC_TEST_DIR}/odbc_driver_test.cpp ${ODBC_TEST_DIR}/odbc_fake_tds.cpp
  LIBS tarvel_data tarvel_data_engine_suite
  LABELS integration)

# The server module's methods over Access files and the SQL Server failure
# path; declared once the whole tree is read, since the module's libraries
# come later.
function(tarvel_add_odbc_module_test)
  if(TARGET tarvel_methods AND TARGET tarvel_pools AND
     EXISTS ${PROJECT_SOURCE_DIR}/tests/platform/data/odbc_module_test.cpp)
    tarvel_add_test(NAME data_odbc_module_test
      SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/data/odbc_module_test.cpp
              ${PROJECT_SOURCE_DIR}/tests/platform/data/odbc_fake_tds.cpp
      LIBS tarvel_methods tarvel_pools
      LABELS integration)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tarvel_add_odbc_module_test)
