#pragma once

namespace tarsel::capi {
// The abbreviated revision of the source tree the library was built from.
const char* source_revision();
// Whether the tracked files of that tree differed from the revision when the
// library was built.
bool source_tree_changed();
}  // namespace tarsel::capi
