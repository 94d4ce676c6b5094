// Reading a finished propagation's covariances back, per orbit and epoch:
// the epoch's resolved kind decides whether the chain maps the initial
// covariance, the kept mixture components are moment-matched, or (for
// sigma points) the sample covariance stored on the state row is served.
// Read-only over the result; any number of threads may query one result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "trelline/propagation/covariance_query.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/result.hpp"

namespace trelline {

// One (orbit, epoch) of a result, borrowing from it.
struct Uncertainty {
  ResolvedKind kind;
  const SensitivityChain* chain = nullptr;
  std::size_t index = 0;
  // Mixture epochs that found their mixture epoch: its components.
  const std::vector<MixtureComponent>* components = nullptr;

  // Absent when the orbit or the epoch index is out of range. A Mixture
  // epoch takes the nearest mixture epoch within half the median gap between
  // chain epochs (at least half a day).
  static std::optional<Uncertainty> at(const PropagationResult& result, std::size_t orbit, std::size_t epoch);
};

// The covariance of one epoch by its resolved kind; absent when out of
// range. Monte Carlo and sigma-point epochs are refused (the series serves
// sigma-point covariances).
std::optional<Result<TaggedCovariance, ChainQueryError>> covariance_at_epoch(const PropagationResult& result,
                                                                             std::size_t orbit, std::size_t epoch);

// Every chain epoch of one orbit in order; epochs a sigma-point cloud could
// not cover (and said so with a warning) are left out. The error is the
// text of the first failure. The orbit must be in range.
Result<std::vector<TaggedCovariance>, std::string> covariance_series(const PropagationResult& result,
                                                                     std::size_t orbit);

}  // namespace trelline
