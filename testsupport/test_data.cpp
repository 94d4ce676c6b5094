/*
 * Finds the test kernels under the source root and parses each on first request. The accessors
 * return references to function-local statics, so later calls in the process share one object.
 */
#include "testsupport/test_data.hpp"

#include <cstdlib>
#include <stdexcept>

#include "testsupport/source_root.hpp"

namespace tarsel::testing {

std::string source_root() {
  if (const char* env = std::getenv("TARSEL_SOURCE_ROOT")) return env;
  return configured_source_root();
}

std::string kernel_path(const std::string& name) { return source_root() + "/tests/data/kernels/" + name; }

const trelline::SPKSet& de405() {
  // Initialised once even with several threads calling; if loading throws, the static stays unset
  // and the next call tries again.
  static const trelline::SPKSet set = [] {
    auto f = trelline::SPKSet::load_path(kernel_path("de405s_littleendian.bsp"));
    if (!f.ok()) throw std::runtime_error("cannot load de405s_littleendian.bsp: " + f.error().to_string());
    return trelline::SPKSet::from_file(std::move(f.value()));
  }();
  return set;
}

const trelline::GmTable& de440_gm() {
  static const trelline::GmTable table = [] {
    auto v = trelline::TextPck::load(kernel_path("gm_de440.tpc"));
    if (!v.ok()) throw std::runtime_error("cannot load gm_de440.tpc: " + v.error().to_string());
    trelline::GmTable t;
    t.values = std::move(v.value());
    return t;
  }();
  return table;
}

}  // namespace tarsel::testing
