// A propagation's optional stop condition: end the integration at the first
// event of one kind (optionally of one body, after one epoch, or once the
// encounter is over). This is the condition's state; the pipelines feed it
// the events of each output epoch.
#pragma once

#include <optional>

#include "trelline/coordinates/mod.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/messages.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

struct StopCondition {
  // The event that armed or satisfied the condition.
  std::optional<EventRecord> trigger;
  // Only events strictly later than this (compared in TDB) count.
  std::optional<Epoch> not_before;
  // Only events of this body count.
  std::optional<Origin> body;
  StopEventKind kind = StopEventKind::Impact;
  Origin trigger_body;
  // MJD TDB of the orbit's initial epoch: earlier events belong to the
  // backward leg.
  double start_epoch_tdb = 0.0;
  // Wait for the end of the encounter before stopping.
  bool through_encounter = false;
  bool armed = false;
  bool satisfied = false;

  bool operator==(const StopCondition&) const = default;
};

}  // namespace trelline
