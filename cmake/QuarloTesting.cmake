include(GoogleTest)

# quarlo_add_gtest(<name> LABEL <label> SOURCES ... [LIBS ...] [ENV ...])
# One GoogleTest program; every test in it carries the label of the folder it tests. Each program
# gets a command-mutex name of its own, so test programs running at once never contend for it.
function(quarlo_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                        Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABEL}
               ENVIRONMENT "QUARLO_MUTEX_NAME=/QuarloDLL-test-${name};${ARG_ENV}")
endfunction()
