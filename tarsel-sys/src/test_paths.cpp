/*
 * Binds path macros supplied by the build to constants; the header's extern declarations give
 * these const pointers external linkage.
 */
#include "test_paths.hpp"

namespace tarsel_sys::test_paths {
const char* const kRealLib = TARSEL_TEST_REAL_LIB;
const char* const kStubComplete = TARSEL_TEST_STUB_COMPLETE;
const char* const kStubAbi999 = TARSEL_TEST_STUB_ABI999;
const char* const kStubMissing = TARSEL_TEST_STUB_MISSING;
const char* const kStubNull = TARSEL_TEST_STUB_NULL;
}  // namespace tarsel_sys::test_paths
