// Fuzz target: ISO-8601 UTC timestamps. The whole input is one timestamp.
// What parses goes on to TDB and back, and through the C interface's round
// trip: text to MJD on both scales, the MJD back to text, and that text read
// again.
// Every refusal is a fine answer; only a fault ends the run. At the C
// boundary a fault shows as the panic status (an exception that reached the
// boundary), which ends the run here as the exception would have.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "fuzz/harness.hpp"
#include "tarsel.h"
#include "trelline/time/mod.hpp"
#include "trelline/time/parse.hpp"

namespace {

using tarsel::fuzz::consume;

std::int32_t checked(std::int32_t status, const char* call, std::string_view input) {
  if (status == tarsel::capi::kPanic) {
    const char* message = tarsel::capi::last_error();
    std::fprintf(stderr, "%s panicked on '%.*s': %s\n", call, static_cast<int>(input.size()), input.data(),
                 message != nullptr ? message : "(no message)");
    std::abort();
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = trelline::parse_iso_utc(text);
  if (parsed.ok()) {
    const auto tdb = parsed.value().to_tdb();
    if (tdb.ok()) {
      const auto utc = trelline::utc_from_tdb(tdb.value().mjd);
      consume(utc.ok() ? utc.value() : 0.0);
    } else {
      consume(tdb.error().to_string());
    }
  } else {
    consume(parsed.error().to_string());
  }

  // The C functions read a NUL-terminated text: an input holding a NUL byte
  // ends there, which is another input the fuzzer tries on its own.
  const std::string c_text(text);
  for (const std::int32_t scale : {0, 1}) {
    double mjd = 0.0;
    if (checked(tarsel_iso_to_mjd(c_text.c_str(), scale, &mjd), "tarsel_iso_to_mjd", text) != 0) continue;
    char buf[64];
    if (checked(tarsel_mjd_to_iso(scale, buf, sizeof buf, mjd), "tarsel_mjd_to_iso", text) != 0) continue;
    double back = 0.0;
    if (checked(tarsel_iso_to_mjd(buf, scale, &back), "tarsel_iso_to_mjd", buf) == 0) consume(back - mjd);
  }
  return 0;
}
