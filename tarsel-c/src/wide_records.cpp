/*
 * Translates an orbit row's variable-length C arrays into engine values and back: thrust arcs with
 * their corrections, and the covariance terms that involve non-state parameters. Both input
 * conversions first check each pointer against its length, then take entries in order and stop at
 * the first refusal, returning its message and dropping whatever was built so far. A success that
 * holds nullopt means the row carries no such data. Parameter columns go through one decoder and
 * one encoder, which agree that fields a kind does not use are 0. The output direction allocates C
 * arrays with malloc and hands them to the caller.
 */
#include "wide_records.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include "orbit_records.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

using trelline::ParamColumn;
using trelline::text::format;

namespace {

// The default branch can answer "thrust" because unread_field, the one caller, is itself reached
// only from the case labels of known kinds in param_column_from_c; an unknown kind is refused
// there without a name being looked up.
const char* kind_name(std::uint32_t kind) {
  switch (kind) {
    case TARSEL_PARAM_KIND_MARSDEN: return "Marsden";
    case TARSEL_PARAM_KIND_DT: return "DT";
    case TARSEL_PARAM_KIND_AMRAT: return "AMRAT";
    default: return "thrust";
  }
}

// The refusal of a payload field that the column's kind does not read, or
// nothing when the field is 0.
std::optional<std::string> unread_field(std::string_view context, const char* field, std::uint32_t value,
                                        std::uint32_t kind) {
  // Zero is the sole value accepted for an unread field, so a caller has to clear the struct
  // before setting its tag. For example, a DT column with index = 1 is refused, although DT alone
  // would identify the parameter.
  if (value == 0) return std::nullopt;
  return format(
      "{}: {} = {} is set on a {} column, which does not read it (it must be 0). A column that names one "
      "parameter and carries another's index is refused rather than silently resolved.",
      context, field, value, kind_name(kind));
}

// Shared wording for a length that promises entries behind a null pointer. Callers test for this
// before any element is read; a null pointer with length 0 is an ordinary empty array.
std::string null_array(const char* field, std::size_t count) {
  return format("{}: non-zero length ({}) with a null pointer", field, count);
}

}  // namespace

// Decodes a tagged column by kind, checking both the fields the kind reads and those it does not.
// `context` prefixes each message, so the caller passes the entry's path, such as
// "param_pair_cross[3].a".
trelline::Result<ParamColumn, std::string> param_column_from_c(const TarselParamColumn& c,
                                                               std::size_t n_correction_covariances,
                                                               std::string_view context) {
  switch (c.kind) {
    case TARSEL_PARAM_KIND_MARSDEN: {
      if (c.index > 2) {
        return trelline::err(format(
            "{}: Marsden index = {} is out of range; it selects A1/A2/A3 and must be 0, 1 or 2", context, c.index));
      }
      if (auto e = unread_field(context, "segment", c.segment, c.kind)) return trelline::err(std::move(*e));
      if (auto e = unread_field(context, "component", c.component, c.kind)) return trelline::err(std::move(*e));
      return ParamColumn::marsden(c.index);
    }
    case TARSEL_PARAM_KIND_DT:
    case TARSEL_PARAM_KIND_AMRAT: {
      if (auto e = unread_field(context, "index", c.index, c.kind)) return trelline::err(std::move(*e));
      if (auto e = unread_field(context, "segment", c.segment, c.kind)) return trelline::err(std::move(*e));
      if (auto e = unread_field(context, "component", c.component, c.kind)) return trelline::err(std::move(*e));
      return c.kind == TARSEL_PARAM_KIND_DT ? ParamColumn::dt() : ParamColumn::amrat();
    }
    case TARSEL_PARAM_KIND_THRUST: {
      if (auto e = unread_field(context, "index", c.index, c.kind)) return trelline::err(std::move(*e));
      if (c.component > 2) {
        return trelline::err(format(
            "{}: thrust component = {} is out of range; it selects x/y/z and must be 0, 1 or 2", context,
            c.component));
      }
      // With 2 correction covariances, segments 0 and 1 pass and 2 is refused. With none declared,
      // every thrust column is refused, even when the orbit has arcs and corrections.
      if (c.segment >= n_correction_covariances) {
        return trelline::err(
            format("{}: thrust segment = {} but the orbit declares {} correction covariance(s); the segment index is "
                   "an index into correction_covariances",
                   context, c.segment, n_correction_covariances));
      }
      // The narrowing to 8 bits loses nothing, since component is at most 2 by this point.
      return ParamColumn::thrust(c.segment, static_cast<std::uint8_t>(c.component));
    }
    default: break;
  }
  return trelline::err(
      format("{}: unknown parameter-column kind {}; the legal tags are {} (Marsden), {} (DT), {} (AMRAT) and {} "
             "(thrust)",
             context, c.kind, TARSEL_PARAM_KIND_MARSDEN, TARSEL_PARAM_KIND_DT, TARSEL_PARAM_KIND_AMRAT,
             TARSEL_PARAM_KIND_THRUST));
}

// Inverse of param_column_from_c. The value-initialised struct matters: fields the kind does not
// use stay 0, as the decoder demands when the column is passed back in.
TarselParamColumn param_column_to_c(const ParamColumn& c) noexcept {
  TarselParamColumn out{};
  switch (c.kind) {
    case ParamColumn::Kind::Marsden:
      out.kind = TARSEL_PARAM_KIND_MARSDEN;
      out.index = static_cast<std::uint32_t>(c.index);
      break;
    case ParamColumn::Kind::DT: out.kind = TARSEL_PARAM_KIND_DT; break;
    case ParamColumn::Kind::AMRAT: out.kind = TARSEL_PARAM_KIND_AMRAT; break;
    case ParamColumn::Kind::Thrust:
      out.kind = TARSEL_PARAM_KIND_THRUST;
      // The engine column keeps the thrust segment in the same `index` member that holds the
      // Marsden index, while the C struct has separate fields. Segment 1, axis 2 therefore becomes
      // segment = 1, component = 2, index = 0.
      out.segment = static_cast<std::uint32_t>(c.index);
      out.component = c.axis;
      break;
  }
  return out;
}

// Builds the carrier from the two cross arrays of the row. Of the thrust data it uses just the
// covariance count, to bound thrust segments, so it does not depend on thrust_from_c having run.
trelline::Result<std::optional<trelline::WideCrossCovariance>, std::string> wide_cross_from_c(
    const TarselOrbit& row) {
  if (row.state_param_cross == nullptr && row.n_state_param_cross > 0) {
    return trelline::err(null_array("state_param_cross", row.n_state_param_cross));
  }
  if (row.param_pair_cross == nullptr && row.n_param_pair_cross > 0) {
    return trelline::err(null_array("param_pair_cross", row.n_param_pair_cross));
  }
  if (row.n_state_param_cross == 0 && row.n_param_pair_cross == 0) {
    return std::optional<trelline::WideCrossCovariance>();
  }

  trelline::WideCrossCovariance carrier;
  // The entry index at which each column, and each pair in canonical order,
  // was first supplied.
  std::map<ParamColumn, std::size_t> seen_columns;
  for (std::size_t i = 0; i < row.n_state_param_cross; ++i) {
    const TarselStateParamCross& e = row.state_param_cross[i];
    auto column = param_column_from_c(e.column, row.n_correction_covariances, format("state_param_cross[{}]", i));
    if (!column) return trelline::err(std::move(column).error());
    // emplace leaves an existing key untouched, so at->second is still the first entry's index. If
    // entries 0 and 2 both name DT, the refusal is raised at entry 2 and points to entry 0.
    const auto [at, fresh] = seen_columns.emplace(*column, i);
    if (!fresh) {
      return trelline::err(format(
          "state_param_cross[{}]: parameter {} is already supplied at entry {}. Entries are identified by their "
          "column tag, so a repeat is two values for one term rather than an ordering — supply it once.",
          i, display(*column), at->second));
    }
    trelline::Vector6 values;
    for (std::size_t k = 0; k < 6; ++k) values[k] = e.values[k];
    carrier.set_state_param(*column, values);
  }

  std::map<std::pair<ParamColumn, ParamColumn>, std::size_t> seen_pairs;
  for (std::size_t i = 0; i < row.n_param_pair_cross; ++i) {
    const TarselParamPairCross& e = row.param_pair_cross[i];
    auto a = param_column_from_c(e.a, row.n_correction_covariances, format("param_pair_cross[{}].a", i));
    if (!a) return trelline::err(std::move(a).error());
    auto b = param_column_from_c(e.b, row.n_correction_covariances, format("param_pair_cross[{}].b", i));
    if (!b) return trelline::err(std::move(b).error());
    // Ordering the two columns gives both spellings of a symmetric term one key: (DT, AMRAT) at
    // entry 0 and (AMRAT, DT) at entry 3 collide, and entry 3 is refused.
    const auto key = *b < *a ? std::make_pair(*b, *a) : std::make_pair(*a, *b);
    const auto [at, fresh] = seen_pairs.emplace(key, i);
    if (!fresh) {
      return trelline::err(
          format("param_pair_cross[{}]: the pair ({}, {}) is already supplied at entry {} (in either order — the "
                 "term is symmetric). Supply it once.",
                 i, display(*a), display(*b), at->second));
    }
    carrier.set_param_pair(*a, *b, e.value);
  }
  return std::optional<trelline::WideCrossCovariance>(std::move(carrier));
}

// Checks the three array lengths against one another before copying anything, because corrections
// and covariances have no meaning without arcs and are matched by position.
trelline::Result<std::optional<trelline::ThrustParams>, std::string> thrust_from_c(const TarselOrbit& row) {
  if (row.thrust_arcs == nullptr && row.n_thrust_arcs > 0) {
    return trelline::err(null_array("thrust_arcs", row.n_thrust_arcs));
  }
  if (row.dv_corrections == nullptr && row.n_dv_corrections > 0) {
    return trelline::err(null_array("dv_corrections", row.n_dv_corrections));
  }
  if (row.correction_covariances == nullptr && row.n_correction_covariances > 0) {
    return trelline::err(null_array("correction_covariances", row.n_correction_covariances));
  }
  if (row.n_thrust_arcs == 0) {
    if (row.n_dv_corrections != 0 || row.n_correction_covariances != 0) {
      return trelline::err(std::string("dv_corrections / correction_covariances supplied without any thrust_arcs"));
    }
    return std::optional<trelline::ThrustParams>();
  }
  // Corrections without covariances are a model without priors on them.
  if (row.n_correction_covariances != 0 && row.n_correction_covariances != row.n_dv_corrections) {
    return trelline::err(format("correction_covariances length ({}) must match dv_corrections length ({})",
                                row.n_correction_covariances, row.n_dv_corrections));
  }

  trelline::ThrustParams thrust;
  thrust.arcs.reserve(row.n_thrust_arcs);
  for (std::size_t i = 0; i < row.n_thrust_arcs; ++i) {
    const TarselThrustArc& a = row.thrust_arcs[i];
    trelline::ThrustArc arc;
    // The tag decides which steering fields are read: the angles for constant RTN, the direction
    // for inertial fixed, neither for velocity tangent.
    switch (a.steering_law) {
      case TARSEL_STEERING_CONSTANT_RTN:
        arc.steering_law = trelline::SteeringLaw::constant_rtn(a.alpha_rad, a.beta_rad);
        break;
      case TARSEL_STEERING_VELOCITY_TANGENT: arc.steering_law = trelline::SteeringLaw::velocity_tangent(); break;
      case TARSEL_STEERING_INERTIAL_FIXED:
        arc.steering_law = trelline::SteeringLaw::inertial_fixed({a.direction[0], a.direction[1], a.direction[2]});
        break;
      default: return trelline::err(format("thrust arc {}: unknown steering_law tag {}", i, a.steering_law));
    }
    const auto body = origin_from_naif(a.central_body);
    if (!body) return trelline::err(format("thrust arc {}: unknown central_body NAIF id {}", i, a.central_body));
    arc.reference_body = *body;
    // A NaN or infinite isp_s counts as not given and leaves the member as ThrustArc initialises
    // it.
    if (std::isfinite(a.isp_s)) arc.isp_s = a.isp_s;
    arc.start_mjd_tdb = a.start_mjd_tdb;
    arc.end_mjd_tdb = a.end_mjd_tdb;
    arc.thrust_n = a.thrust_n;
    arc.mass_kg = a.mass_kg;
    arc.sharpness = a.sharpness;
    thrust.arcs.push_back(arc);
  }
  thrust.dv_corrections.reserve(row.n_dv_corrections);
  for (std::size_t k = 0; k < row.n_dv_corrections; ++k) {
    const double(&dv)[3] = row.dv_corrections[k];
    thrust.dv_corrections.push_back({dv[0], dv[1], dv[2]});
  }
  thrust.correction_covariances.reserve(row.n_correction_covariances);
  for (std::size_t k = 0; k < row.n_correction_covariances; ++k) {
    // Each covariance is nine doubles in row-major order, so c[5] lands in m[1][2].
    const double(&c)[9] = row.correction_covariances[k];
    trelline::Matrix3 m;
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t q = 0; q < 3; ++q) m[r][q] = c[3 * r + q];
    thrust.correction_covariances.push_back(m);
  }
  return std::optional<trelline::ThrustParams>(std::move(thrust));
}

// Returns nullopt when an allocation fails, which is distinct from an empty carrier: that yields a
// WideArrays with nothing allocated. On success the arrays must be released with free, not delete.
std::optional<WideArrays> wide_cross_to_c(const trelline::WideCrossCovariance& carrier) noexcept {
  const auto& states = carrier.state_param_cross();
  const auto& pairs = carrier.param_pair_cross();
  WideArrays out;
  // Empty lists skip malloc, since malloc(0) may return null and would then be mistaken for a
  // failed allocation.
  if (!states.empty()) {
    out.state_param_cross =
        static_cast<TarselStateParamCross*>(std::malloc(states.size() * sizeof(TarselStateParamCross)));
    if (out.state_param_cross == nullptr) return std::nullopt;
    out.n_state_param_cross = states.size();
    for (std::size_t i = 0; i < states.size(); ++i) {
      TarselStateParamCross& e = out.state_param_cross[i];
      e.column = param_column_to_c(states[i].column);
      for (std::size_t k = 0; k < 6; ++k) e.values[k] = states[i].cov[k];
    }
  }
  if (!pairs.empty()) {
    out.param_pair_cross =
        static_cast<TarselParamPairCross*>(std::malloc(pairs.size() * sizeof(TarselParamPairCross)));
    if (out.param_pair_cross == nullptr) {
      // The first array has no other owner yet and would leak on this path. It may be null when
      // there were no state terms, which free accepts.
      std::free(out.state_param_cross);
      return std::nullopt;
    }
    out.n_param_pair_cross = pairs.size();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      TarselParamPairCross& e = out.param_pair_cross[i];
      e.a = param_column_to_c(pairs[i].a);
      e.b = param_column_to_c(pairs[i].b);
      e.value = pairs[i].cov;
    }
  }
  return out;
}

}  // namespace tarsel::capi
