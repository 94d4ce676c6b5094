// The photometric model ladder: reported magnitudes are converted to V, the
// phase-angle coverage decides which models the data can carry, the richest
// of them is fitted first and simpler ones take over when a fit fails, the
// 3-sigma outliers are clipped once and the model refitted, and the result
// carries its covariance, statistics and the reasons for the choice.
//
// Richer models need more phase-angle coverage: H-G12 a span of 5 degrees,
// H-G1-G2 points near opposition and a span of 25 degrees, since without
// them the slopes are unconstrained and the fit would return numbers with
// no meaning. H alone fits any non-empty set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/photometry/solver.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// A band's conversion to V: V = magnitude + offset, and a sigma (magnitudes)
// added in quadrature to the point's.
struct BandConversion {
  double offset = 0.0;
  double sigma = 0.0;
  bool operator==(const BandConversion&) const = default;
};

// The model a fit asks for; Automatic runs the ladder.
enum class PhotometryModelChoice : std::uint8_t { Automatic = 0, HOnly = 1, HG = 2, HG12 = 3, HG1G2 = 4 };

struct PhotometryConfig {
  // Looked up before the built-in table; an entry replaces every built-in
  // meaning of its text, the comet flags included.
  std::map<std::string, BandConversion, std::less<>> band_overrides;
  double sigma_lightcurve = 0.2;  // magnitudes, finite and >= 0
  std::uint32_t max_irls_iterations = 30;
  double huber_k = 1.5;  // in units of sigma, finite and > 0
  PhotometryModelChoice model = PhotometryModelChoice::Automatic;
  bool include_astrometric_rejects = false;  // read by the fit driver
};

// One observation with a magnitude, its geometry already computed.
struct PhotometricPoint {
  std::string obs_id;
  std::string band;
  double magnitude = 0.0;
  std::optional<double> rms_mag;
  double r_au = 0.0;
  double delta_au = 0.0;
  double alpha = 0.0;  // phase angle, radians
  bool astrometric_selected = false;
};

// What the built-in table (or an override) says about a band text.
struct BandLookup {
  enum class Kind : std::uint8_t { Convertible, CometFlag, Unknown };
  Kind kind = Kind::Unknown;
  BandConversion conversion;
};
// Exact, case-sensitive look-up: the overrides first, then the built-in
// table ("N" and "T" are comet magnitude flags; any other text is unknown).
BandLookup lookup_band(std::string_view band, const PhotometryConfig& config);
// The least sigma a reported magnitude of this band is believed to: 0.3 for
// no band, 0.1 for the single-letter survey bands, 0.2 otherwise.
double band_sigma_floor(std::string_view band);

struct GateReport {
  PhotometricModel gate_model = PhotometricModel::HOnly;
  bool gate_passed = false;
  std::string gate_reasons;
  bool operator==(const GateReport&) const = default;
};

// Phase-angle coverage of the converted points (degrees).
struct PhaseAngleStats {
  double alpha_min_deg = 0.0;
  double alpha_max_deg = 0.0;
  double alpha_span_deg = 0.0;
  std::size_t n_below_7_5_deg = 0;
  std::size_t n_below_10_deg = 0;
};

struct BandStats {
  std::string band;
  std::size_t band_n = 0;  // used points of the band
  double band_offset_applied = 0.0;
  double band_mean_residual = 0.0;  // mean of V - model; NaN when band_n is 0
  double band_rms = 0.0;            // root mean square of V - model; NaN when band_n is 0
};

struct PhotometryFit {
  // The fitted H and slopes with their phase function; the covariance over
  // (H, slope1, slope2) is always present, zero in parameters not fitted.
  trelline::PhotometricParams parameters;
  std::vector<std::string> dropped_bands;  // distinct, byte-wise ascending
  std::vector<BandStats> band_stats;       // by band text, byte-wise ascending
  std::vector<GateReport> gate_reports;    // in evaluation order
  std::size_t n_mags_used = 0;
  std::size_t n_mags_rejected_photometric = 0;
  std::size_t n_obs_without_mags = 0;
  std::size_t n_mags_from_astrometric_selected = 0;
  std::size_t n_mags_from_astrometric_rejected = 0;
  std::size_t n_mags_dropped_unconvertible = 0;
  double alpha_min_deg = 0.0;
  double alpha_max_deg = 0.0;
  double alpha_span_deg = 0.0;
  std::size_t n_below_7_5_deg = 0;
  double reduced_chi2 = 0.0;  // NaN without degrees of freedom
  // An H-G1-G2 slope ended on the boundary of its triangle and was left out
  // of the covariance.
  bool constraint_active = false;
  PhotometricModel model_used = PhotometricModel::HOnly;
};

// The data-richness gate of a model over n converted points: one line per
// check, "<check>: pass" or "<check>: FAIL", joined by "; ".
GateReport photometric_data_gate(PhotometricModel model, std::size_t n, const PhaseAngleStats& stats);

// Fits the points (see the file comment). `current` are the orbit's present
// parameters, which give the starting values and, for an H-only fit, the
// slope uncertainty folded into H.
trelline::Result<PhotometryFit, PhotometryError> fit_photometric_ladder(
    std::span<const PhotometricPoint> points, std::size_t n_obs_without_mags,
    const std::optional<trelline::PhotometricParams>& current, const PhotometryConfig& config);

}  // namespace morvek
