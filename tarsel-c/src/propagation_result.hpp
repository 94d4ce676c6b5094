// A propagation as C records: one row per propagated state, the events met
// on the way, the Gaussian-mixture chains, and a retained copy of the whole
// engine result behind the record's handle, which the covariance queries
// read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarsel.h"
#include "trelline/events/collection.hpp"
#include "trelline/propagation/result.hpp"

// What a result's handle owns: the engine result and the number of epochs
// the request named.
struct TarselPropagationHandle {
  trelline::PropagationResult result;
  std::size_t n_epochs = 0;
};

namespace tarsel::capi {

// Where each orbit's rows start: orbit t owns the rows [first[t], first[t] +
// rows_per_orbit[t]). An orbit that stopped early (an impact) owns fewer rows
// than epochs, so a row's orbit cannot be read off its index. One entry per
// orbit plus the end of the last block.
std::vector<std::size_t> first_rows(const trelline::PropagationResult& result);

// The result as C records into `out` (written only on success); returns the
// status and stores the message of a failure. `orbit_ids` and `object_ids`
// are the request's, pairwise: they name each event's object and each
// mixture chain's orbit. The engine result moves into the handle.
std::int32_t propagation_result_to_c(trelline::PropagationResult&& result, std::size_t n_epochs,
                                     const std::vector<std::string>& orbit_ids,
                                     const std::vector<std::string>& object_ids, TarselPropagationResult& out);

// The exported events in order as malloc'ed rows (null for none); an event's
// object id is its orbit id's entry in `object_of`, else "". Empty when
// memory runs out (nothing then stays allocated).
struct EventRows {
  TarselEventRow* rows = nullptr;
  std::size_t count = 0;
};
std::optional<EventRows> event_rows_from_engine(const trelline::EventList& events,
                                                const std::map<std::string, std::string>& object_of);

// Frees the four texts of every row, then the array.
void release_event_rows(TarselEventRow* rows, std::size_t count) noexcept;

// Frees everything a conversion allocated (also a partly filled record), the
// retained engine result included, and zeroes the record.
void release_propagation_result(TarselPropagationResult& result) noexcept;

// Frees a record's two wide arrays and zeroes their pointers and counts.
void release_orbit_covariance(TarselOrbitCovariance& covariance) noexcept;

// The borders of state row `row`: the A1..A3 cross block and the wide
// arrays. False when the arrays cannot be allocated (nothing then stays
// allocated and `out` is untouched).
bool joint_of_row(const trelline::StateBatch& states, std::size_t row, TarselOrbitCovariance& out) noexcept;

// The allocation-failure text of a row's wide arrays.
std::string wide_allocation_message(const trelline::StateBatch& states, std::size_t row);

}  // namespace tarsel::capi
