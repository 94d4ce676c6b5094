/*
 * Evaluates the smooth on/off window of thrust arcs, checks a thrust record, lists the epochs that
 * bound its active arcs, and applies fitted delta-v increments to a copy. Arcs and corrections are
 * paired by index throughout. Run validation first, because the boundary computation divides by
 * sharpness without checking it.
 */
#include "trelline/integrators/system/thrust.hpp"

#include <cmath>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {
// ln(1e15): beyond (ln 1e15)/(2k) days outside a window edge sigma < 1e-15.
constexpr double kLnWindowCutoff = 34.53877639491069;
}  // namespace

double ThrustArc::window(double t) const {
  // The peak, at mid-window, is tanh(k(end - start)/2), so a window short against 1/k never
  // reaches one: with k = 10 and 0.05 days it peaks near 0.245.
  return 0.5 * (std::tanh(sharpness * (t - start_mjd_tdb)) - std::tanh(sharpness * (t - end_mjd_tdb)));
}

std::optional<std::string> ThrustParams::validate() const {
  if (!correction_covariances.empty() && correction_covariances.size() != dv_corrections.size()) {
    return text::format(
        "correction_covariances.len() = {} but dv_corrections.len() = {} — each solved correction needs exactly "
        "one 3×3 covariance",
        correction_covariances.size(), dv_corrections.size());
  }
  if (dv_corrections.size() > arcs.size()) {
    return text::format(
        "dv_corrections.len() = {} exceeds arcs.len() = {} — excess corrections have no burn window and would "
        "be silently ignored",
        dv_corrections.size(), arcs.size());
  }
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    const ThrustArc& a = arcs[i];
    if (std::isnan(a.start_mjd_tdb) || std::isnan(a.end_mjd_tdb) || !(a.start_mjd_tdb < a.end_mjd_tdb)) {
      return text::format(
          "arcs[{}] spans no time: start_mjd_tdb = {}, end_mjd_tdb = {} — sigma is identically zero on a "
          "collapsed or reversed window, so the arc would apply no force and contribute no Δv sensitivity "
          "while still claiming a solved-for column",
          i, a.start_mjd_tdb, a.end_mjd_tdb);
    }
    // Must precede the maximum check: NaN compares false there and would pass.
    if (!std::isfinite(a.sharpness) || !(a.sharpness > 0.0)) {
      return text::format(
          "arcs[{}].sharpness = {} — the tanh switching sharpness must be finite and strictly positive (units "
          "of 1/days; the transition occupies roughly 4/k days)",
          i, a.sharpness);
    }
    if (a.sharpness > kMaxThrustSharpness) {
      return text::format(
          "arcs[{}].sharpness = {} exceeds the maximum {} — the switching transition would be narrower than the "
          "shortest step an integrator can be asked to take, so the arc cannot be resolved at any tolerance",
          i, a.sharpness, text::exponent(kMaxThrustSharpness));
    }
  }
  return std::nullopt;
}

std::vector<double> ThrustParams::switching_boundaries() const {
  std::vector<double> out;
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    const ThrustArc& a = arcs[i];
    // Having a correction at this index keeps a zero-thrust arc active, even if that correction is
    // zero.
    if (a.thrust_n == 0.0 && i >= dv_corrections.size()) continue;
    // Outside an edge sigma falls as e^(-2kd), which reaches 1e-15 at this distance d; k = 10
    // gives about 1.727 days.
    const double widen = kLnWindowCutoff / (2.0 * a.sharpness);
    out.push_back(a.start_mjd_tdb - widen);
    out.push_back(a.end_mjd_tdb + widen);
  }
  // Pairs stay in arc order, neither sorted nor merged, so overlapping arcs can yield epochs out
  // of order.
  return out;
}

ThrustParams ThrustParams::with_dv_increments(const std::array<double, 9>& increments,
                                              std::span<const std::size_t> solved_groups) const {
  // A fourth group would read increments[9], past the end of the array.
  if (solved_groups.size() > 3) {
    throw FatalError(text::format("with_dv_increments: {} solved thrust groups, at most 3 fit in nine increments",
                                  solved_groups.size()));
  }
  ThrustParams out = *this;
  for (std::size_t i = 0; i < solved_groups.size(); ++i) {
    const std::size_t k = solved_groups[i];
    // A skipped group still uses up its triple: groups {5, 1} with three corrections give
    // correction 1 increments 3 to 5.
    if (k >= out.dv_corrections.size()) continue;
    for (std::size_t axis = 0; axis < 3; ++axis) out.dv_corrections[k][axis] += increments[3 * i + axis];
  }
  return out;
}

}  // namespace trelline
