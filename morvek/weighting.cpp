#include "morvek/weighting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <variant>

#include "trelline/text/format.hpp"

namespace morvek {

namespace {

// Below this |D| / |P| the covariance counts as singular and the correlation
// is dropped: the inverse would amplify rounding by more than 1e14.
constexpr double kSingularCorrelation = 1e-14;
// A rule scale this close to 1 changes nothing and is not recorded.
constexpr double kUnitScaleTolerance = 1e-15;
// The longest span of one night, first to last member, days.
constexpr double kMaxNightSpanDays = 1.0;
// Observations per night that keep their full weight.
constexpr std::size_t kFullWeightNightSize = 4;

// The TDB dates of the observations, converted at first use: a rule looks at
// an observation's date only once its station matched.
class TdbDates {
 public:
  explicit TdbDates(std::span<const FitObservation> obs) : obs_(obs), t_(obs.size()), known_(obs.size(), 0) {}
  double at(std::size_t i) {
    if (!known_[i]) {
      t_[i] = obs_[i].epoch.mjd_tdb();
      known_[i] = 1;
    }
    return t_[i];
  }

 private:
  std::span<const FitObservation> obs_;
  std::vector<double> t_;
  std::vector<unsigned char> known_;
};

// A station code of up to seven bytes packed with its length into one
// integer, so that two such codes are equal exactly when their keys are: the
// rule scan and the night grouping then compare integers instead of calling
// memcmp. A longer code gets kLongCode and is compared byte by byte.
constexpr std::uint64_t kLongCode = ~std::uint64_t{0};

std::uint64_t code_key(std::string_view code) {
  if (code.size() > 7) return kLongCode;
  std::uint64_t key = static_cast<std::uint64_t>(code.size()) << 56;
  for (std::size_t i = 0; i < code.size(); ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(code[i])) << (8 * i);
  }
  return key;
}

// A station code with its key.
struct Code {
  std::string_view text;
  std::uint64_t key;
  explicit Code(std::string_view s) : text(s), key(code_key(s)) {}
  bool operator==(const Code& o) const { return key == o.key && (key != kLongCode || text == o.text); }
};

// An ObservatoryRule of the layer list with its code's key.
struct KeyedRule {
  const ObservatoryRule* rule;
  Code code;
};

// Both bounds are inclusive; a bound or date that is NaN excludes nothing,
// since every comparison with it is false.
inline bool rule_matches(const KeyedRule& r, const Code& station, TdbDates& dates, std::size_t i) {
  if (!(r.code == station)) return false;
  const double t = dates.at(i);
  if (r.rule->start_epoch && r.rule->start_epoch->mjd_tdb() > t) return false;
  if (r.rule->end_epoch && t > r.rule->end_epoch->mjd_tdb()) return false;
  return true;
}

WeightMatrix weight_matrix(double sigma_ra_arcsec, double sigma_dec_arcsec, double rho) {
  const double a = sigma_ra_arcsec * kArcsecToRad;
  const double d = sigma_dec_arcsec * kArcsecToRad;
  const double a2 = a * a;
  const double d2 = d * d;
  const double p = a2 * d2;
  const double det = (1.0 - rho * rho) * p;
  if (std::abs(det) < kSingularCorrelation * std::abs(p)) return {1.0 / a2, 0.0, 0.0, 1.0 / d2};
  const double off = -rho * a * d / det;
  return {d2 / det, off, off, a2 / det};
}

void scale_matrix(WeightMatrix& w, double f) {
  for (double& x : w) x *= f;
}

// A key whose signed order is the IEEE-754 total order of doubles (-NaN <
// -inf < ... < -0 < +0 < ... < inf < NaN), so that dates sort
// deterministically whatever they hold.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// One observation in the station-then-date order of the nightly passes.
struct NightEntry {
  Code station;
  std::int64_t date_key;
  double t;
  std::size_t index;
};

// Grouping needs only some order among stations, so the order of the keys
// serves (long codes, all keyed alike, last and by their bytes). Equal dates
// keep input order.
struct EntryBefore {
  bool operator()(const NightEntry& x, const NightEntry& y) const {
    if (x.station.key != y.station.key) return x.station.key < y.station.key;
    if (x.station.key == kLongCode && x.station.text != y.station.text) return x.station.text < y.station.text;
    if (x.date_key != y.date_key) return x.date_key < y.date_key;
    return x.index < y.index;
  }
};

void nightly_pass(const NightlyDeweighting& g, const std::vector<NightEntry>& order, ObservationWeights& out) {
  const std::size_t n = order.size();
  std::size_t first = 0;
  while (first < n) {
    // A night: the members joined one by one from its first, each less than
    // max_gap_days after the previous and at most one day after the first.
    const double t0 = order[first].t;
    double t_prev = t0;
    std::size_t end = first + 1;
    while (end < n && order[end].station == order[first].station) {
      const double t = order[end].t;
      if (t - t0 > kMaxNightSpanDays || t - t_prev >= g.max_gap_days) break;
      t_prev = t;
      ++end;
    }
    const std::size_t size = end - first;
    if (size >= 2) {
      const double nd = static_cast<double>(size);
      const bool crowded = size > kFullWeightNightSize;
      const double w = crowded ? static_cast<double>(kFullWeightNightSize) / nd : 1.0;
      const double s = crowded ? std::sqrt(nd * 0.25) : 1.0;
      for (std::size_t k = first; k < end; ++k) {
        const std::size_t i = order[k].index;
        scale_matrix(out.weights[i], w);
        auto& nf = out.provenance[i].nightly_factor;
        if (!nf) {
          nf = NightlyFactor{size, s, w, g.max_gap_days, 1};
        } else {
          nf->night_size = size;
          nf->sigma_factor *= s;
          nf->weight_factor *= w;
          nf->max_gap_days = g.max_gap_days;
          nf->passes += 1;
        }
      }
    }
    first = end;
  }
}

}  // namespace

ObservationWeights compute_weights(const WeightingConfig& config, std::span<const FitObservation> observations) {
  const std::size_t n = observations.size();
  ObservationWeights out;
  out.weights.resize(n);
  out.provenance.resize(n);
  TdbDates dates(observations);
  std::vector<KeyedRule> rules;
  rules.reserve(config.layers.size());
  for (const WeightingLayer& layer : config.layers) {
    if (const auto* r = std::get_if<ObservatoryRule>(&layer)) rules.push_back(KeyedRule{r, Code(r->obs_code)});
  }

  // Stages 1 and 2: uncertainties, then the matrix.
  for (std::size_t i = 0; i < n; ++i) {
    const FitObservation& obs = observations[i];
    const auto reported = obs.sigma();  // refuses a radar record
    const double rho = obs.sigma_corr().value_or(0.0);
    const Code station(obs.station());

    const ObservatoryRule* rule = nullptr;
    for (const KeyedRule& r : rules) {
      if (r.code.key != station.key) continue;  // the common case, kept in the loop
      if (rule_matches(r, station, dates, i)) {
        rule = r.rule;
        break;
      }
    }
    const double cand_ra = rule ? rule->sigma_ra_arcsec : config.default_sigma_arcsec;
    const double cand_dec = rule ? rule->sigma_dec_arcsec : config.default_sigma_arcsec;

    double s_ra = cand_ra;
    double s_dec = cand_dec;
    auto& prov = out.provenance[i];
    if (reported) {
      const auto [r_ra, r_dec] = *reported;
      if (config.sigma_policy == SigmaPolicy::DefaultOnly) {
        s_ra = r_ra;
        s_dec = r_dec;
      } else {
        // fmax: a NaN on one side yields the other side.
        s_ra = std::fmax(r_ra, cand_ra);
        s_dec = std::fmax(r_dec, cand_dec);
        const bool raised_ra = s_ra > r_ra;
        const bool raised_dec = s_dec > r_dec;
        if (raised_ra || raised_dec) {
          prov.sigma_assignment = SigmaAssignment{rule ? SigmaSource::FloorByStationRule : SigmaSource::FloorByDefault,
                                                  rule ? rule->obs_code : std::string(),
                                                  s_ra,
                                                  s_dec,
                                                  raised_ra,
                                                  raised_dec};
        }
      }
    } else {
      prov.sigma_assignment = SigmaAssignment{rule ? SigmaSource::StationRule : SigmaSource::DefaultSigma,
                                              rule ? rule->obs_code : std::string(),
                                              s_ra,
                                              s_dec,
                                              true,
                                              true};
    }
    out.weights[i] = weight_matrix(s_ra, s_dec, rho);
  }

  // Stage 3: the layers in order. The station/date order of the nightly
  // passes is the same for every pass, so it is built once.
  std::vector<NightEntry> night_order;
  std::size_t next_rule = 0;  // rules[next_rule] is the next ObservatoryRule layer
  for (const WeightingLayer& layer : config.layers) {
    if (const auto* r = std::get_if<ObservatoryRule>(&layer)) {
      const KeyedRule& keyed = rules[next_rule++];
      if (std::abs(r->scale - 1.0) < kUnitScaleTolerance) continue;
      for (std::size_t i = 0; i < n; ++i) {
        if (!rule_matches(keyed, Code(observations[i].station()), dates, i)) continue;
        scale_matrix(out.weights[i], r->scale);
        auto& rs = out.provenance[i].rule_scaling;
        if (!rs) rs.emplace();
        rs->weight_scale *= r->scale;
        rs->sigma_factor = 1.0 / std::sqrt(rs->weight_scale);
        rs->obs_codes.push_back(r->obs_code);
      }
      continue;
    }
    if (n == 0) continue;
    if (night_order.empty()) {
      night_order.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double t = dates.at(i);
        night_order.push_back(NightEntry{Code(observations[i].station()), total_order_key(t), t, i});
      }
      std::sort(night_order.begin(), night_order.end(), EntryBefore{});
    }
    nightly_pass(std::get<NightlyDeweighting>(layer), night_order, out);
  }
  return out;
}

// --- ReportedSigmaError ------------------------------------------------------------

ReportedSigmaError ReportedSigmaError::non_positive(std::uint64_t row, std::optional<std::string> obs_id,
                                                    unsigned component, double value) {
  return ReportedSigmaError(Kind::NonPositiveReportedSigma, row, std::move(obs_id), component, value);
}

ReportedSigmaError ReportedSigmaError::non_finite(std::uint64_t row, std::optional<std::string> obs_id,
                                                  unsigned component, double value) {
  return ReportedSigmaError(Kind::NonFiniteReportedSigma, row, std::move(obs_id), component, value);
}

std::string ReportedSigmaError::to_string() const {
  namespace text = trelline::text;
  const std::string id = obs_id_ ? " (" + *obs_id_ + ")" : std::string();
  const char* name = component_ == 0 ? "rmsRA" : "rmsDec";
  if (kind_ == Kind::NonPositiveReportedSigma) {
    return text::format(
        "observation row {}{}: reported {} must be > 0, got {} (a negative sigma would silently weight as |sigma| "
        "because sigma enters the weights squared; a zero sigma is an infinite weight)",
        row_, id, name, value_);
  }
  return text::format("observation row {}{}: reported {} is non-finite ({})", row_, id, name, value_);
}

std::string ReportedSigmaError::debug_string(bool alternate) const {
  namespace text = trelline::text;
  return text::DebugStruct(
             kind_ == Kind::NonPositiveReportedSigma ? "NonPositiveReportedSigma" : "NonFiniteReportedSigma",
             alternate)
      .field("row", row_)
      .raw("obs_id", obs_id_ ? text::debug_some(text::quote(*obs_id_), alternate) : std::string("None"))
      .field("component", static_cast<std::uint64_t>(component_))
      .field("value", value_)
      .finish();
}

std::optional<ReportedSigmaError> check_reported_sigmas(std::span<const FitObservation> observations) {
  for (std::size_t row = 0; row < observations.size(); ++row) {
    const FitObservation& obs = observations[row];
    if (!obs.is_optical()) continue;
    const auto& reported = obs.optical().reported_sigmas;
    if (!reported) continue;
    const double values[2] = {reported->first, reported->second};
    for (unsigned component = 0; component < 2; ++component) {
      const double v = values[component];
      if (!std::isfinite(v) || v <= 0.0) {
        std::optional<std::string> id;
        if (!obs.obs_id.empty()) id = obs.obs_id;
        if (!std::isfinite(v)) return ReportedSigmaError::non_finite(row, std::move(id), component, v);
        return ReportedSigmaError::non_positive(row, std::move(id), component, v);
      }
    }
  }
  return std::nullopt;
}

}  // namespace morvek
