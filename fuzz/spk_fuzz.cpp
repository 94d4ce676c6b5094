// Fuzz target: SPK kernels through the DAF reader, then states at a few
// epochs inside each segment's summary range, so that the type 2 (Chebyshev)
// and type 13 (Hermite) evaluations see whatever the loader let through.
// Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz/harness.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/development_ephemeris/spk.hpp"

namespace {

using tarsel::fuzz::consume;
using trelline::SpkState;

void consume_state(const trelline::Result<SpkState, trelline::SPKError>& r) {
  if (!r.ok()) {
    consume(r.error().to_string());
    return;
  }
  const SpkState& s = r.value();
  consume(s.x + s.y + s.z + s.vx + s.vy + s.vz);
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
  auto file = trelline::SPKSet::load_file(std::move(daf).value());
  if (!file.ok()) {
    consume(file.error().to_string());
    return 0;
  }
  const trelline::SPKSet set = trelline::SPKSet::from_file(std::move(file).value());
  for (const trelline::SpkPair& pair : set.pairs()) {
    const trelline::SpkPairEntry* entry = set.entry(pair.target, pair.center);
    if (entry == nullptr) continue;
    for (std::size_t i = 0; i < entry->segments.size(); ++i) {
      const trelline::SpkSegment& segment = entry->segments[i];
      for (const double f : kFractions) {
        const double t = entry->starts[i] + f * (entry->ends[i] - entry->starts[i]);
        const double mjd = trelline::mjd_tdb_from_seconds(t);
        consume_state(segment.state_at(mjd));
        const auto record = segment.resolve_record(mjd);
        if (record.ok()) {
          consume_state(trelline::chebyshev_state(record.value(), t));
        } else {
          consume(record.error().to_string());
        }
        // The store's answers: the pair itself, reversed, and both chains to
        // the solar-system barycentre.
        consume_state(set.relative_state(pair.target, pair.center, mjd));
        consume_state(set.relative_state(pair.center, pair.target, mjd));
        consume_state(set.ssb_state(pair.target, mjd));
      }
    }
  }
  return 0;
}
