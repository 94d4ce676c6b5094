#pragma once

namespace tarsel::capi {
// The abbreviated revision of the source tree the library was built from.
const char* source_revision();
}  // namespace tarsel::capi
