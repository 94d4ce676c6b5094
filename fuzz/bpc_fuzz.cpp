// Fuzz target: binary PCK kernels through the DAF reader, then the Euler
// angles at a few epochs inside each segment's summary range, from the
// segment itself and from the pair's covering-segment search.
// Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz/harness.hpp"
#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/development_ephemeris/daf.hpp"

namespace {

using tarsel::fuzz::consume;
using trelline::BpcError;
using trelline::EulerAngles;

void consume_angles(const trelline::Result<EulerAngles, BpcError>& r) {
  if (!r.ok()) {
    consume(r.error().message);
    return;
  }
  for (int k = 0; k < 3; ++k) consume(r.value().angles[k] + r.value().rates[k]);
}

// Both ends, the middle and the quarters of a segment's range (TDB seconds).
constexpr double kFractions[] = {0.0, 0.25, 0.5, 0.75, 1.0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarsel::fuzz::InputFile input(data, size);
  auto daf = trelline::DafFile::open(input.release());
  if (!daf.ok()) {
    consume(daf.error().to_string());
    return 0;
  }
  auto file = trelline::BPCSet::load_file(std::move(daf).value());
  if (!file.ok()) {
    consume(file.error().to_string());
    return 0;
  }
  for (const trelline::BpcPairEntry& entry : file.value().entries) {
    for (std::size_t i = 0; i < entry.segments.size(); ++i) {
      for (const double f : kFractions) {
        const double t = entry.starts[i] + f * (entry.ends[i] - entry.starts[i]);
        const double mjd = trelline::mjd_tdb_from_seconds(t);
        consume_angles(entry.segments[i].evaluate(t, entry.pair, mjd));
        consume_angles(trelline::BPCSet::euler_angles_at(entry, mjd));
      }
    }
  }
  return 0;
}
