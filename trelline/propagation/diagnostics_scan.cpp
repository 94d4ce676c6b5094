/*
 * Turns trajectory samples into a series of sensitivity, Lyapunov and nonlinearity values, and
 * into events where a value passes its threshold. The scan visits every stride-th sample, takes
 * its state transition matrix for the two first-order measures, and reads the second derivatives
 * only if nonlinearity is requested. Each finished sample then goes through one recording step
 * that tests the thresholds and appends to the output. Nothing is kept between samples, so the
 * measures and the recording step can also be called one sample at a time.
 */
#include "trelline/propagation/diagnostics_scan.hpp"

#include <cmath>
#include <utility>

#include "trelline/propagation/diagnostics.hpp"

namespace trelline {
namespace {

using quennic::Jet2;

// A collapsed map (every partial below this in Frobenius norm) has no
// first-order spread to compare the second-order one with.
constexpr double kCollapsedMap = 1e-30;

double frobenius(const Matrix6& phi, int rows) noexcept {
  // Three rows cover the position partials only; six cover the whole map.
  double s = 0.0;
  for (int q = 0; q < rows; ++q) {
    for (int j = 0; j < 6; ++j) s += phi[q][j] * phi[q][j];
  }
  return std::sqrt(s);
}

// The Hessian of one jet component over the six variables, unpacked.
Matrix6 hessian_of(const Jet2<6>& x) noexcept {
  Matrix6 h;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 6; ++k) h[i][k] = x.c[Jet2<6>::hessian_offset + quennic::packed_index(i, k)];
  }
  return h;
}

// Appends the event of kind K when the value is present, the threshold set
// and the value strictly above it (a NaN never is).
template <EventKind K>
void raise_if_exceeded(const std::optional<double>& value, const std::optional<double>& threshold,
                       const DiagnosticSample& sample, const std::string& orbit_id,
                       const std::optional<std::string>& object_id, EventList& events) {
  // Both optionals are tested before they are dereferenced. A value equal to its threshold raises
  // nothing.
  if (!value || !threshold || !(*value > *threshold)) return;
  events.push_back(EventRecord::make<K>(orbit_id, object_id, "", sample.epoch, std::nullopt,
                                        event_payload::ThresholdExceeded{*value, *threshold}));
}

}  // namespace

double sensitivity_of(const Matrix6& phi) noexcept { return frobenius(phi, 3); }

// Computes ln(sigma) / elapsed, with sigma the largest singular value of phi: sigma = 100 over 50
// time units gives about 0.092. The absolute time difference lets backward propagation work too.
std::optional<double> finite_time_lyapunov(const Matrix6& phi, double t, double start_epoch) noexcept {
  const double elapsed = std::fabs(t - start_epoch);
  // The negated comparison also turns away a NaN time, and no division by a near-zero span can
  // follow.
  if (!(elapsed > kLyapunovMinElapsed)) return std::nullopt;
  const double sigma = spectral_norm_6x6(phi);
  // Avoids the -inf of log(0); a NaN norm takes this branch too.
  if (!(sigma > 0.0)) return 0.0;
  return std::log(sigma) / elapsed;
}

// Takes the Frobenius norm of the products H_q P0 over all six outputs, divided by that of phi.
// With phi the identity, a single Hessian entry of 2 at (0, 0) and a single covariance entry of 3
// there, it is 6 / sqrt(6), about 2.45.
double nonlinearity_index(const Matrix6& phi, const std::array<Matrix6, 6>& hessians, const Matrix6& p0) noexcept {
  const double spread = frobenius(phi, 6);
  if (spread < kCollapsedMap) return 0.0;
  double s = 0.0;
  for (const Matrix6& h : hessians) {
    for (int i = 0; i < 6; ++i) {
      for (int c = 0; c < 6; ++c) {
        double t = 0.0;
        for (int k = 0; k < 6; ++k) t += h[i][k] * p0[k][c];
        s += t * t;
      }
    }
  }
  return std::sqrt(s) / spread;
}

DiagnosticSample first_order_diagnostic_sample(const Matrix6& phi, double t, double start_epoch,
                                               const DiagnosticsConfig& config) noexcept {
  // An empty field means the measure was not requested or, for Lyapunov, that too little time had
  // passed.
  DiagnosticSample sample{Epoch::from_mjd_tdb(t), std::nullopt, std::nullopt, std::nullopt};
  if (config.sensitivity) sample.sensitivity = sensitivity_of(phi);
  if (config.lyapunov) sample.lyapunov = finite_time_lyapunov(phi, t, start_epoch);
  return sample;
}

void record_diagnostic_sample(const DiagnosticSample& sample, const DiagnosticsConfig& config,
                              const std::string& orbit_id, const std::optional<std::string>& object_id,
                              std::vector<DiagnosticSample>& series, EventList& events) {
  raise_if_exceeded<EventKind::SensitivityExceeded>(sample.sensitivity, config.sensitivity_threshold, sample,
                                                    orbit_id, object_id, events);
  raise_if_exceeded<EventKind::LyapunovExceeded>(sample.lyapunov, config.lyapunov_threshold, sample, orbit_id,
                                                 object_id, events);
  raise_if_exceeded<EventKind::NonlinearityExceeded>(sample.nonlinearity, config.nonlinearity_threshold, sample,
                                                     orbit_id, object_id, events);
  // The sample is stored whether or not it raised an event.
  series.push_back(sample);
}

DiagnosticsScan scan_trajectory_diagnostics(const std::vector<TrajectorySample>& samples, const Matrix6& p0,
                                            const std::string& orbit_id, double start_epoch,
                                            const std::optional<std::string>& object_id,
                                            const DiagnosticsConfig& config) {
  DiagnosticsScan out;
  const std::uint64_t stride = diagnostics_stride(config);
  // Ten samples at stride 3 visit 0, 3, 6 and 9, and (10 - 1) / 3 + 1 = 4. The empty check keeps
  // the unsigned size() - 1 from wrapping.
  if (!samples.empty()) out.series.reserve(static_cast<std::size_t>((samples.size() - 1) / stride + 1));
  for (std::size_t index = 0; index < samples.size(); index += stride) {
    const TrajectorySample& s = samples[index];
    const Matrix6 phi = state_transition_matrix(s);
    DiagnosticSample sample = first_order_diagnostic_sample(phi, s.t, start_epoch, config);
    if (config.nonlinearity) {
      std::array<Matrix6, 6> hessians;
      // Position fills slots 0 to 2 and velocity 3 to 5.
      for (int q = 0; q < 3; ++q) {
        hessians[q] = hessian_of(s.position[q]);
        hessians[q + 3] = hessian_of(s.velocity[q]);
      }
      sample.nonlinearity = nonlinearity_index(phi, hessians, p0);
    }
    record_diagnostic_sample(sample, config, orbit_id, object_id, out.series, out.events);
  }
  return out;
}

}  // namespace trelline
