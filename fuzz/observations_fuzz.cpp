// Fuzz target: observation text (ADES pipe-separated or 80-column records),
// from its bytes. Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/harness.hpp"
#include "morvek/observations/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarsel::fuzz::consume;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lists = morvek::read_observations(bytes);
  if (!lists.ok()) {
    consume(lists.error().message());
    return 0;
  }
  for (const auto& o : lists.value().optical) {
    consume(o.ra + o.dec);
    consume(o.stn());
    consume(o.obsTime());
    for (std::size_t i = 0; i < morvek::Observation::kTexts; ++i)
      if (const auto t = o.get(static_cast<morvek::Observation::Text>(i))) consume(*t);
  }
  for (const auto& r : lists.value().radar) {
    consume(r.value + r.sigma + r.frq);
    consume(r.obsTime);
  }
  return 0;
}
