// The numerical core of the photometric fit: the model enumeration and the
// error every photometric step reports, the model magnitude of one point with
// its partials, the masked inversion of the 3x3 normal matrix, and a
// Huber-weighted iteratively reweighted least-squares minimiser (IRLS).
//
// The parameter vector is always (H, slope1, slope2): slope1 is G, G1 or G12
// and slope2 is G2, as in trelline::PhotometricParams. A model fits the first
// one, two or three slots; the others keep the values they are given.
//
// The minimiser is a Gauss-Newton iteration on the Huber cost
//   sum_i rho(|V_i - m_i(p)| / sigma_i),  rho(u) = u^2/2 (u <= k), k u - k^2/2,
// whose normal equations carry the IRLS weights w = 1/sigma^2 (u <= k) and
// (k/u)/sigma^2 beyond (Huber 1964, Ann. Math. Stat. 35, 73). Each step is
// halved until the cost falls; H-G1-G2 slopes are kept inside the triangle
// G1, G2 >= 0, G1 + G2 <= 1 where Phi stays a convex mix of the basis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quennic/linalg/generic.hpp"
#include "trelline/observers/photometry.hpp"
#include "trelline/result.hpp"

namespace morvek {

enum class PhotometricModel : std::uint8_t { HOnly = 0, HG = 1, HG12 = 2, HG1G2 = 3 };

// "h_only", "hg", "hg12", "hg1g2": the form messages print.
std::string_view model_name(PhotometricModel m);
// "HOnly", "HG", "HG12", "HG1G2": the variant names of the debug form.
std::string_view model_debug_name(PhotometricModel m);
inline std::string display(PhotometricModel m) { return std::string(model_name(m)); }
// Free parameters: 1, 2, 2, 3 (also the fewest points a fit may keep).
std::size_t parameter_count(PhotometricModel m);

// (H, slope1, slope2).
using PhotometricVector = std::array<double, 3>;
using NormalMatrix = quennic::Matrix<3>;

// One observation's magnitude converted to V, with its geometry.
struct ConvertedPoint {
  std::string obs_id;
  std::string band;
  double v_mag = 0.0;        // V magnitude
  double sigma = 0.0;        // magnitudes, > 0
  double band_offset = 0.0;  // magnitudes added to reach V
  double r_au = 0.0;         // body to Sun
  double delta_au = 0.0;     // body to observer
  double alpha = 0.0;        // phase angle, radians, in (0, pi)
  bool astrometric_selected = false;
};

class PhotometryError {
 public:
  enum class Kind : std::uint8_t {
    UnknownBand = 0,
    CometMagnitude = 1,
    NoPhotometricObservations = 2,
    GateFailed = 3,
    NonFiniteInput = 4,
    SingularNormalMatrix = 5,
    NotConverged = 6,
    TooFewAfterRejection = 7,
    InvalidConfig = 8,
  };

  static PhotometryError unknown_band(std::vector<std::string> bands, std::vector<std::string> obs_ids);
  static PhotometryError comet_magnitude(std::vector<std::string> bands, std::vector<std::string> obs_ids);
  static PhotometryError no_photometric_observations(std::size_t n_obs_considered);
  static PhotometryError gate_failed(PhotometricModel model, std::string gate);
  static PhotometryError non_finite_input(std::string obs_id, std::string detail);
  static PhotometryError singular_normal_matrix(PhotometricModel model);
  static PhotometryError not_converged(PhotometricModel model, std::uint32_t iterations, double last_step);
  static PhotometryError too_few_after_rejection(PhotometricModel model, std::size_t n_left, std::size_t n_needed);
  static PhotometryError invalid_config(std::string detail);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& bands() const { return bands_; }
  const std::vector<std::string>& obs_ids() const { return obs_ids_; }
  std::size_t n_obs_considered() const { return count_a_; }
  PhotometricModel model() const { return model_; }
  // GateFailed's gate lines, NonFiniteInput's and InvalidConfig's detail.
  const std::string& text() const { return text_; }
  const std::string& obs_id() const { return obs_id_; }
  std::uint32_t iterations() const { return static_cast<std::uint32_t>(count_a_); }
  double last_step() const { return last_step_; }
  std::size_t n_left() const { return count_a_; }
  std::size_t n_needed() const { return count_b_; }

  std::string to_string() const;
  // Variant { field: value, ... } with the variant and field names above.
  std::string debug_string(bool alternate = false) const;
  bool operator==(const PhotometryError&) const = default;

 private:
  explicit PhotometryError(Kind k) : kind_(k) {}
  Kind kind_;
  std::vector<std::string> bands_, obs_ids_;
  std::string text_, obs_id_;
  PhotometricModel model_ = PhotometricModel::HOnly;
  std::size_t count_a_ = 0, count_b_ = 0;
  double last_step_ = 0.0;
};

inline std::string display(const PhotometryError& e) { return e.to_string(); }

// The Huber loss and IRLS weight of a residual with its sigma; u = |res/sigma|
// equal to k takes the quadratic branch and the full weight 1/sigma^2.
double huber_loss(double residual, double sigma, double k);
double huber_weight(double residual, double sigma, double k);

// The model magnitude of the point with its partials by (H, slope1, slope2);
// the geometry enters as constants.
trelline::PhotometricJet magnitude_model(trelline::PhaseFunction f, const PhotometricVector& p,
                                         const ConvertedPoint& point);

// The inverse of the normal matrix restricted to the active slots, zero in
// the others: one slot by its reciprocal (refused for a non-finite or
// subnormal diagonal), two by quennic::inverse_2x2 of their block, three by
// quennic::inverse_3x3. Absent when singular; no slot active gives zero.
std::optional<NormalMatrix> solve_masked_normal_equations(const NormalMatrix& a, const std::array<bool, 3>& active);

// An H-G1-G2 slope pair moved onto the triangle G1, G2 >= 0, G1 + G2 <= 1: a
// negative or NaN slope becomes 0, an excess over 1 is taken half from each,
// and a slope that then falls below 0 puts the pair on the corner (0, 1) or
// (1, 0). `changed` says whether either slope moved.
struct SlopeProjection {
  double g1 = 0.0, g2 = 0.0;
  bool changed = false;
};
SlopeProjection project_hg1g2_slopes(double g1, double g2);

// Minimises the Huber cost over the points whose mask byte is non-zero
// (points past the end of the mask take no part). H is always free; the
// slopes as flagged. Returns the parameters when the cost stops falling or a
// step is below 1e-7, else NonFiniteInput (a point whose residual or partial
// is not finite), SingularNormalMatrix or NotConverged. max_iterations must
// be at least 1 (FatalError otherwise). Allocates nothing unless it fails.
trelline::Result<PhotometricVector, PhotometryError> irls_minimize(
    PhotometricModel model, trelline::PhaseFunction f, const PhotometricVector& initial, bool slope1_active,
    bool slope2_active, std::span<const ConvertedPoint> points, double huber_k, std::span<const std::uint8_t> mask,
    std::uint32_t max_iterations);

}  // namespace morvek
