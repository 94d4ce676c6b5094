// The build tree's libtarsel, the loader's last resort. Its absolute path is
// compiled into this unit alone, so the loader's own code compiles to the same
// object in every checkout and the compiler cache can serve it.
namespace tarsel_sys::detail {
extern const char* const kDefaultLib;
const char* const kDefaultLib = TARSEL_SYS_DEFAULT_LIB;
}  // namespace tarsel_sys::detail
