// The engine context of the wrapper's engine-backed tests (the fixture data
// directory at the Standard tier, strictly offline, loaded once per program),
// and the byte-level readers those tests check records with.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"

namespace tarsel::testing {

inline TarselContext* wrapper_fixture_context() {
  static const ScratchDir dir("tarsel_wrapper_fixture");
  static TarselContext* context = [] {
    write_fixture_data_dir(dir.path());
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_STANDARD};
    return tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  }();
  return context;
}

// A field of a C record read by its byte offset, as the engine reads it.
template <class T>
T at(const void* record, std::size_t offset) {
  T out;
  std::memcpy(&out, static_cast<const char*>(record) + offset, sizeof out);
  return out;
}
// The bit pattern of a double, so NaNs and signed zeros compare exactly.
inline std::uint64_t bits(double v) {
  std::uint64_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

}  // namespace tarsel::testing
