// The simulator's build identity: `git describe` of the tree it was built
// from, and whether that tree had uncommitted changes.
#pragma once

namespace sim {

const char* build_describe();
bool build_dirty();

}  // namespace sim
