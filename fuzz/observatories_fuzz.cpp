// Fuzz target: the observatory-code JSON file, from its bytes.
// Every refusal is a fine answer; only a fault ends the run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/harness.hpp"
#include "trelline/observers/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarsel::fuzz::consume;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto registry = trelline::ObservatoryRegistry::from_json(bytes);
  if (!registry.ok()) {
    consume(registry.error().to_string());
    return 0;
  }
  consume(static_cast<double>(registry.value().size()));
  // The geocentre and the space-based codes, which need no parallax constants.
  for (const std::string_view code : {std::string_view("500"), std::string_view("C51"), std::string_view("250")}) {
    if (const auto* station = registry.value().get(code)) {
      consume(station->longitude_deg + station->rho_cos_phi + station->rho_sin_phi);
      consume(station->name);
    }
  }
  return 0;
}
