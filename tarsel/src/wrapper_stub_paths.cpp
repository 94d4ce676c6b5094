// The scripted stand-in engine's path in the build tree, compiled into this
// unit alone so that the test's large unit is the same in every checkout.
namespace tarsel::test_paths {
extern const char* const kStubScripted;
const char* const kStubScripted = TARSEL_TEST_STUB_SCRIPTED;
}  // namespace tarsel::test_paths
