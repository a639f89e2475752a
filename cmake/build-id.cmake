# Writes OUT (a C++ source) with the tree's `git describe` and whether it had
# uncommitted changes, rewriting it only when that changes. Run at every
# build: cmake -DSOURCE_DIR=... -DOUT=... -P build-id.cmake
execute_process(COMMAND git describe --always --dirty --abbrev=12
                WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE describe
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR describe STREQUAL "")
  set(describe "unknown")
endif()
if(describe MATCHES "-dirty$")
  set(dirty true)
else()
  set(dirty false)
endif()
set(content "// Generated at build time by cmake/build-id.cmake.
#include \"sim/build-id.h\"

namespace sim {
const char* build_describe() { return \"${describe}\"; }
bool build_dirty() { return ${dirty}; }
}  // namespace sim
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
