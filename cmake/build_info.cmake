# Writes build_info.cpp with the version label, commit id and build date.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "0000000000000000000000000000000000000000")
endif()
if(VERSION STREQUAL "")
  # A commit tagged v1.2.3 (or 1.2.3) is version 1.2.3.
  execute_process(COMMAND git describe --tags --exact-match HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND NOT tag STREQUAL "")
    string(REGEX REPLACE "^v" "" VERSION "${tag}")
  endif()
endif()
if(VERSION STREQUAL "")
  string(SUBSTRING "${commit}" 0 7 short)
  set(VERSION "dev-${short}")
endif()
string(TIMESTAMP date "%Y-%m-%d_%H:%M:%S")
set(body "// Generated at build time.\n#include \"cli/build_info.hpp\"\nnamespace tandaru::cli {\nconst BuildInfo kBuildInfo{\"${VERSION}\", \"${commit}\", \"${date}\"};\n}\n")
# The date changes every second; rewrite only when version or commit changed so
# an unchanged tree does not relink on every build.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
string(REGEX REPLACE "\"[0-9_:-]+\"}" "" old_key "${old}")
string(REGEX REPLACE "\"[0-9_:-]+\"}" "" new_key "${body}")
if(NOT old_key STREQUAL new_key)
  file(WRITE ${OUTPUT} "${body}")
endif()
