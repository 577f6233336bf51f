// The source-control revision the program was built from, read at build
// time (empty for a tree without git). Kept apart from buildinfo.h so that
// only what names the revision rebuilds after a commit.
#pragma once

#include <string_view>

namespace sonavel::buildinfo {

// The full revision (hex), or "" when the build had none.
std::string_view Revision();

}  // namespace sonavel::buildinfo
