/*
 * Builds the error text for a bodycentric step whose encounter body's acceleration could not be
 * obtained, from the body id, the epoch and the underlying error.
 */
#include "trelline/propagation/first_order_rows.hpp"

#include "trelline/text/format.hpp"

namespace trelline {

std::string jet_state_and_rate_at_ssb_error(std::int32_t body_naif_id, double mjd_tdb, std::string_view error) {
  return text::format(
      "jet_state_and_rate_at_ssb: could not accelerate encounter body {} at MJD TDB {}: {}. The step is bodycentric, "
      "so its rate is relative to that body and cannot be published as SSB without it.",
      body_naif_id, mjd_tdb, error);
}

}  // namespace trelline
