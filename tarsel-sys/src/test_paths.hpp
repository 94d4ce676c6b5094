#pragma once
// Where the build tree put the libraries the loader's tests open. The
// absolute paths are compiled into test_paths.cpp alone, so the tests'
// large units compile to the same objects in every checkout.
namespace tarsel_sys::test_paths {
extern const char* const kRealLib;
extern const char* const kStubComplete;
extern const char* const kStubAbi999;
extern const char* const kStubMissing;
extern const char* const kStubNull;
}  // namespace tarsel_sys::test_paths
