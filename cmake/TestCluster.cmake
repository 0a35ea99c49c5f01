# Every test that needs PostgreSQL runs against one throwaway cluster that CTest
# starts before them and removes after them (even when tests fail). Each test
# then makes a database of its own.
#
# Fixtures:
#   pg_cluster   the running cluster (QEL_TEST_DATABASE_URL points at its "postgres" database)
#                with the database "qel_template", migrated by the qel binary, to copy test
#                databases from
include(GoogleTest)

string(MD5 _qel_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_qel_build_hash}" 0 10 _qel_build_hash)
# Under /tmp: the socket path must stay short, and as root the server runs as
# the postgres user, who may not be able to enter the build tree.
set(QEL_TEST_PG_DIR "/tmp/qel-test-pg-${_qel_build_hash}")
set(QEL_TEST_DATABASE_URL "postgresql://postgres@/postgres?host=${QEL_TEST_PG_DIR}")
set(QEL_PG_CLUSTER "${PROJECT_SOURCE_DIR}/test-support/pg-cluster.sh")

add_test(NAME pg_cluster_start COMMAND ${QEL_PG_CLUSTER} start ${QEL_TEST_PG_DIR})
set_tests_properties(pg_cluster_start PROPERTIES FIXTURES_SETUP pg_cluster)
add_test(NAME pg_cluster_stop COMMAND ${QEL_PG_CLUSTER} stop ${QEL_TEST_PG_DIR})
set_tests_properties(pg_cluster_stop PROPERTIES FIXTURES_CLEANUP pg_cluster)

set(QEL_TEST_ENV "QEL_TEST_DATABASE_URL=${QEL_TEST_DATABASE_URL}")

# The template needs the qel binary; the test is added by qel-cli/CMakeLists.txt.
function(qel_add_template_fixture qel_target)
  add_test(NAME pg_template COMMAND ${QEL_PG_CLUSTER} template ${QEL_TEST_PG_DIR} $<TARGET_FILE:${qel_target}>)
  # Part of the one fixture every database test requires, so that the cluster
  # is stopped only after all of them.
  set_tests_properties(pg_template PROPERTIES FIXTURES_SETUP pg_cluster DEPENDS pg_cluster_start)
endfunction()

# GoogleTest executable whose tests may use the cluster and the template
# (label "gtest": the sanitizer run selects them by it).
function(qel_add_gtest target)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES FIXTURES_REQUIRED pg_cluster ENVIRONMENT "${QEL_TEST_ENV}" LABELS gtest)
endfunction()

# qel_test_costs(PREFIX TESTS NAME SECONDS...): the COST of the tests among
# TESTS named PREFIX/NAME, or under PREFIX/NAME/, in seconds roughly as a
# full run measures them (only their order matters). CTest starts the costliest first; without it, a
# fresh build folder (CI's) has no timings of an earlier run and starts the
# tests in the order they were added, so that a long one started last
# draws out the whole run.
function(qel_test_costs prefix tests)
  set(costs ${ARGN})
  while(costs)
    list(POP_FRONT costs name seconds)
    set(matched)
    foreach(test IN LISTS tests)
      if(test STREQUAL "${prefix}/${name}" OR test MATCHES "^${prefix}/${name}/")
        list(APPEND matched ${test})
      endif()
    endforeach()
    if(NOT matched)
      message(FATAL_ERROR "qel_test_costs: ${name} is no test under ${prefix}")
    endif()
    set_tests_properties(${matched} PROPERTIES COST ${seconds})
  endwhile()
endfunction()

# qel_add_pgtap_tests(DIR [COST NAME SECONDS...]): one CTest test "sql/NAME"
# per pgTAP file, each in a fresh copy of the migrated template.
function(qel_add_pgtap_tests dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COST")
  set(added)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*.sql")
  foreach(file IN LISTS files)
    if(file MATCHES "/fixtures/")
      continue()
    endif()
    file(RELATIVE_PATH rel "${dir}" "${file}")
    string(REGEX REPLACE "\\.sql$" "" name "${rel}")
    add_test(NAME "sql/${name}"
      COMMAND ${PROJECT_SOURCE_DIR}/test-support/run-pgtap.sh ${QEL_TEST_DATABASE_URL} qel_template ${file})
    set_tests_properties("sql/${name}" PROPERTIES FIXTURES_REQUIRED pg_cluster)
    list(APPEND added "sql/${name}")
  endforeach()
  # Shell tests that need several sessions get a fresh migrated database URL as $1.
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS "${dir}/*.sh")
  foreach(script IN LISTS scripts)
    file(RELATIVE_PATH rel "${dir}" "${script}")
    string(REGEX REPLACE "\\.sh$" "" name "${rel}")
    add_test(NAME "sql/${name}"
      COMMAND ${PROJECT_SOURCE_DIR}/test-support/with-fresh-database.sh ${QEL_TEST_DATABASE_URL} qel_template ${script})
    set_tests_properties("sql/${name}" PROPERTIES FIXTURES_REQUIRED pg_cluster)
    list(APPEND added "sql/${name}")
  endforeach()
  qel_test_costs(sql "${added}" ${arg_COST})
endfunction()

# qel_add_pytest_files(PREFIX DIR [SPLIT NAME...] [COST NAME SECONDS...]):
# one CTest test "PREFIX/test_x" per DIR/test_x.py, starting the qel binary
# against the cluster. A file named in SPLIT becomes one test per top-level
# test function ("PREFIX/test_x/test_fn") so that its slow cases run side by
# side; COST names the files (or split functions) that take long, so that
# CTest starts them first even without timings of an earlier run.
function(qel_add_pytest_files prefix dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SPLIT;COST")
  file(GLOB files CONFIGURE_DEPENDS "${dir}/test_*.py")
  set(env "${QEL_TEST_ENV};QEL_BIN=$<TARGET_FILE:qel>;QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Debian's interpreter is named explicitly: it is the one with python3-psycopg.
  set(pytest /usr/bin/python3 -m pytest -q -p no:cacheprovider)
  set(added)
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME_WE)
    if(name IN_LIST arg_SPLIT)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
      file(STRINGS "${file}" functions REGEX "^(async )?def test_[A-Za-z0-9_]*\\(")
      foreach(function IN LISTS functions)
        string(REGEX REPLACE "^(async )?def (test_[A-Za-z0-9_]*)\\(.*" "\\2" function "${function}")
        add_test(NAME ${prefix}/${name}/${function} COMMAND ${pytest} "${file}::${function}" WORKING_DIRECTORY "${dir}")
        list(APPEND added ${prefix}/${name}/${function})
      endforeach()
    else()
      add_test(NAME ${prefix}/${name} COMMAND ${pytest} "${file}" WORKING_DIRECTORY "${dir}")
      list(APPEND added ${prefix}/${name})
    endif()
  endforeach()
  set_tests_properties(${added} PROPERTIES FIXTURES_REQUIRED pg_cluster ENVIRONMENT "${env}")
  qel_test_costs(${prefix} "${added}" ${arg_COST})
endfunction()
