// The source revision, in a unit of its own: it changes with every commit,
// and only this small object need be compiled again when it does.
#include "revision.hpp"

#include "tarsel_revision.h"

namespace tarsel::capi {
const char* source_revision() { return TARSEL_SOURCE_REVISION; }
bool source_tree_changed() { return TARSEL_SOURCE_CHANGED != 0; }
}  // namespace tarsel::capi
