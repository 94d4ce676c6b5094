// Fuzz target: PDS SHADR gravity-field tables.
// Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"
#include "trelline/dynamics/forces/gravity/pds_sha.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarsel::fuzz::consume;
  tarsel::fuzz::InputFile input(data, size);
  const auto field = trelline::PdsShaFile::read(input.path());
  if (!field.ok()) {
    consume(field.error().to_string());
    return 0;
  }
  consume(field.value().gm() + field.value().reference_radius() + static_cast<double>(field.value().degree()));
  return 0;
}
