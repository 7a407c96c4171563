# The PostgreSQL engine's tests; included from platform/data/CMakeLists.txt
# when the engine is part of the build.
if(TARVEL_BUILD_TESTS AND TARGET tarvel_data_engine_suite)
  tarvel_add_test(NAME data_pg_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/data/pg_driver_test.cpp
    LIBS tarvel_data tarvel_data_engine_suite
    LABELS integration)
endif()
