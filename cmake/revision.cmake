# Writes the source revision of the tree into a small C++ file, at build
# time, so that a commit without a new configure still names itself. Run as
#   cmake -DSRC=<source dir> -DOUT=<file.cpp> -P revision.cmake
# A tree without git (a source archive) or without a repository gets the
# empty revision. The file is rewritten only when the revision changed, so
# an unchanged tree rebuilds nothing.
set(rev "")
find_program(_git git)
if(_git)
  execute_process(COMMAND ${_git} -C "${SRC}" rev-parse HEAD
    OUTPUT_VARIABLE rev ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-fA-F]+$")
    set(rev "")
  endif()
endif()
set(text "// Generated at build time from the source tree's revision.
#include \"buildinfo/revision.h\"

namespace sonavel::buildinfo {

std::string_view Revision() { return \"${rev}\"; }

}  // namespace sonavel::buildinfo
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
