# Script mode (cmake -P): writes the migration list entries, one per .sql file of SQL_DIR, as
# C++ initialisers whose SQL is a raw string literal holding the file's exact bytes.
#   -DSQL_DIR=<folder of NNN_name.sql files> -DOUTPUT=<generated .inc>
cmake_minimum_required(VERSION 3.25)

set(delimiter "tvxsql")
file(GLOB scripts RELATIVE "${SQL_DIR}" "${SQL_DIR}/*.sql")
list(SORT scripts)
if(NOT scripts)
  message(FATAL_ERROR "no migration scripts in ${SQL_DIR}")
endif()

set(out "// Generated from the storage/sql scripts at build time; edit those files instead.\n")
set(previous_version "")
foreach(name IN LISTS scripts)
  if(NOT name MATCHES "^([0-9][0-9][0-9])_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration script ${name}: expected NNN_name.sql")
  endif()
  set(version "${CMAKE_MATCH_1}")
  set(label "${CMAKE_MATCH_2}")
  # Versions are compared as text by the runner, so two files may not share one.
  if(version STREQUAL previous_version)
    message(FATAL_ERROR "migration script ${name}: version ${version} is used twice")
  endif()
  set(previous_version "${version}")

  file(READ "${SQL_DIR}/${name}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "migration script ${name} contains the literal delimiter )${delimiter}\"")
  endif()
  string(APPEND out "{\"${version}\", \"${label}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()

# Leave an unchanged file alone so that its includer is not rebuilt.
set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL out)
  file(WRITE "${OUTPUT}" "${out}")
endif()
