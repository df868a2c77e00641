# Writes a C++ source that holds the bytes of the settings defaults file, the
# executable's lowest settings layer. Usage:
#   cmake -DINPUT=config/defaults.yaml -DOUTPUT=builtin_defaults.cpp -P embed_defaults.cmake
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
set(body "// Generated from the settings defaults file; do not edit.\n#include \"base/builtin_defaults.hpp\"\n\nnamespace tandaru {\n\nnamespace {\nconstexpr char kText[] = {\n    ${bytes}'\\0'};\n}  // namespace\n\nstd::string_view builtin_defaults_yaml() { return {kText, sizeof kText - 1}; }\n\n}  // namespace tandaru\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUTPUT} "${body}")
endif()
