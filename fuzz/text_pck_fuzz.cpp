// Fuzz target: text PCK kernels, read for their BODY<id>_GM assignments.
// Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"
#include "trelline/development_ephemeris/tpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarsel::fuzz::consume;
  tarsel::fuzz::InputFile input(data, size);
  auto values = trelline::TextPck::load(input.path());
  if (!values.ok()) {
    consume(values.error().to_string());
    return 0;
  }
  const trelline::GmTable table{std::move(values).value()};
  for (const auto& [id, gm] : table.values) consume(table.gm_au3_day2(id).value_or(0.0));
  return 0;
}
