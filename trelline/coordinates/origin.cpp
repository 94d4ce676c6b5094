/*
 * Supplies the GMs, origin offsets and barycentric accelerations that coordinate conversions need,
 * turning SPK states in km and km/s into au and au/day. Offsets are built by summing a fixed chain
 * of SPK pairs for each origin and subtracting the two sums, while state queries and the
 * acceleration code ask the SPK store for a relative state directly. GM and offset lookups share a
 * TransformCache owned by the caller, which they update without locking. Failures come back as
 * error values, and a failed lookup leaves the cache unchanged.
 */
#include "trelline/coordinates/origin.hpp"

#include <cmath>

#include "trelline/coordinates/elements.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

// About 5.7755e-4, so 30 km/s becomes roughly 0.0173 au/day.
constexpr double kVelocityFactor = kSecondsPerDay / kAuKm;  // km/s -> au/day

State6 to_au(const SpkState& s) {
  return {s.x / kAuKm, s.y / kAuKm, s.z / kAuKm, s.vx * kVelocityFactor, s.vy * kVelocityFactor,
          s.vz * kVelocityFactor};
}

// The GM lookup id of an origin; absent for observatories.
std::optional<std::int32_t> gm_id(const Origin& o) {
  if (o.is_observatory()) return std::nullopt;
  return o.naif_id();
}

// Code bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_code(const Origin& o) {
  const auto& c = o.observatory_code();
  std::string_view rest(c.data(), c.size());
  std::string out;
  while (!rest.empty()) {
    const auto bad = text::check_utf8(rest);
    if (!bad) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // Without an error length the bad sequence runs to the end of the text, so the whole rest is
    // skipped. That sum can exceed what is left when valid bytes came first, hence the clamp
    // before remove_prefix, which must not go past the end.
    const std::size_t skip = bad->valid_up_to + (bad->error_length ? *bad->error_length : rest.size());
    rest.remove_prefix(std::min(skip, rest.size()));
  }
  return out;
}

// ICRF states pass through unchanged, and so would ITRF93 ones, because there is no branch for
// them. Callers have to reject ITRF93 themselves before handing out a result.
void rotate_in_place(State6& s, Frame frame) {
  if (frame == Frame::EclipticJ2000) {
    rotate_icrf_to_ecliptic(s);
  } else if (frame == Frame::Galactic) {
    for (int k : {0, 3}) {
      // The three components are copied first because row 0 overwrites s[k] while rows 1 and 2
      // still need the old x.
      const double x = s[k], y = s[k + 1], z = s[k + 2];
      for (int r = 0; r < 3; ++r) {
        s[k + r] = kIcrfToGalactic[r][0] * x + kIcrfToGalactic[r][1] * y + kIcrfToGalactic[r][2] * z;
      }
    }
  }
}

}  // namespace

std::optional<double> gm_for_origin(const GmTable& table, const Origin& origin) {
  const auto id = gm_id(origin);
  if (!id || table.values.empty()) return std::nullopt;
  return table.gm_au3_day2(*id);
}

// Looks in the cache, then in the table, and only for the barycentre falls back to a sum. Errors
// are not cached, so a missing GM is looked up again on the next call.
Result<double, CoordinateError> central_gm(TransformCache& cache, const Origin& origin) {
  for (const auto& slot : cache.gm_slots) {
    if (slot.origin && *slot.origin == origin) return slot.gm;
  }
  double answer;
  if (const auto gm = gm_for_origin(*cache.gm_table, origin)) {
    answer = *gm;
  } else if (origin.tag() != Origin::Tag::SolarSystemBarycenter) {
    return err(CoordinateError::missing_gravitational_parameter(origin));
  } else {
    // Negative zero is the exact identity of floating-point addition. If no id is found the sum
    // stays -0.0 and fails the test for a positive total below.
    double sum = -0.0;
    // Earth and Moon are added separately, so id 3 is left out to avoid counting them twice. Ids
    // missing from the table are skipped without an error: a table holding just the Sun yields the
    // Sun's GM.
    for (std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9}) {
      if (const auto gm = cache.gm_table->gm_au3_day2(id)) sum += *gm;
    }
    if (sum > 0.0) {
      answer = sum;
    } else if (const auto sun = gm_for_origin(*cache.gm_table, Origin::sun())) {
      answer = *sun;
    } else {
      // The error names the Sun, not the barycentre that was asked for.
      return err(CoordinateError::missing_gravitational_parameter(Origin::sun()));
    }
  }
  // Reached only after a miss, so an origin does not fill two slots. The fifth distinct origin
  // overwrites the first.
  cache.gm_slots[cache.gm_next] = {origin, answer};
  cache.gm_next = (cache.gm_next + 1) % 4;
  return answer;
}

BodyChain body_chain(const Origin& origin) {
  using T = Origin::Tag;
  BodyChain c;
  // Pairs must link up, the centre of the first being the target of the second, and end at 0 so
  // that the sum is barycentric. For Earth, 399 about 3 plus 3 about 0 gives 399 about 0.
  const auto set = [&c](SpkPair a, std::optional<SpkPair> b = std::nullopt) {
    c.pairs[0] = a;
    c.count = 1;
    if (b) c.pairs[c.count++] = *b;
  };
  switch (origin.tag()) {
    case T::SolarSystemBarycenter: break;
    case T::Sun: set({10, 0}); break;
    case T::Mercury: set({199, 1}, SpkPair{1, 0}); break;
    case T::Venus: set({299, 2}, SpkPair{2, 0}); break;
    case T::Earth:
    case T::Observatory: set({399, 3}, SpkPair{3, 0}); break;
    case T::Moon: set({301, 3}, SpkPair{3, 0}); break;
    // Asteroid segments are taken relative to the Sun, so the Sun's own barycentric state has to
    // be added.
    case T::Asteroid: set({origin.naif_id(), 10}, SpkPair{10, 0}); break;
    default: set({origin.naif_id(), 0}); break;  // Mars to Pluto barycentres
  }
  return c;
}

void rotate_icrf_to_ecliptic(State6& s) {
  // ecliptic_yz takes y and z by value, so the same elements can serve as input and output.
  for (int k : {0, 3}) ecliptic_yz(s[k + 1], s[k + 2], s[k + 1], s[k + 2]);
}

// Adds up the chain from body_chain and stops at the first pair that fails. The barycentre has an
// empty chain and returns the initial SpkState without touching the store.
Result<SpkState, EphemerisLookupError> ssb_state_of_origin(const Origin& origin, const SPKSet& spk, double mjd_tdb) {
  const BodyChain chain = body_chain(origin);
  SpkState sum;
  const double t = seconds_past_j2000(mjd_tdb);
  for (std::size_t i = 0; i < chain.count; ++i) {
    const SpkPair p = chain.pairs[i];
    const SpkPairEntry* e = spk.entry(p.target, p.center);
    // A pair absent from the store is a missing segment; a pair that exists but has no segment
    // covering the time is reported as an epoch out of range.
    if (e == nullptr) return err(EphemerisLookupError::missing_segment(p.target, p.center));
    const SpkSegment* seg = e->covering(t);
    if (seg == nullptr) {
      return err(EphemerisLookupError::spk(SPKError::epoch_out_of_range(mjd_tdb, p.target, p.center)));
    }
    const auto s = seg->state_at(mjd_tdb);
    if (!s.ok()) return err(EphemerisLookupError::spk(s.error()));
    sum += s.value();
  }
  return sum;
}

Result<State6, CoordinateError> origin_offset_cached(TransformCache& cache, const Origin& from, const Origin& to,
                                                     double mjd_tdb) {
  // Epochs match by bit pattern, with no tolerance: a time differing in the last bit is a miss,
  // and so is 0.0 against -0.0.
  const auto bits = std::bit_cast<std::uint64_t>(mjd_tdb);
  for (const auto& slot : cache.offset_slots) {
    if (slot.from && *slot.from == from && slot.to == to && std::bit_cast<std::uint64_t>(slot.mjd_tdb) == bits) {
      return slot.state;
    }
  }
  // The store is required on every miss, even when both origins are equal.
  if (cache.spk == nullptr) return err(CoordinateError::missing_spk(from, to));
  const auto a = ssb_state_of_origin(from, *cache.spk, mjd_tdb);
  if (!a.ok()) return err(CoordinateError::translation(a.error()));
  const auto b = ssb_state_of_origin(to, *cache.spk, mjd_tdb);
  if (!b.ok()) return err(CoordinateError::translation(b.error()));
  // Both states are barycentric, so the barycentre cancels: Earth minus Sun leaves the
  // heliocentric Earth. The difference is taken in km before the change of units.
  const State6 offset = to_au(a.value() - b.value());
  cache.offset_slots[cache.offset_next] = {from, to, mjd_tdb, offset};
  cache.offset_next = (cache.offset_next + 1) % 4;
  return offset;
}

// The target is tested before the centre, so a query with two observatories reports the target.
std::optional<StateQueryError> check_state_query_origins(const Origin& target, const Origin& center, Frame frame) {
  if (target.is_observatory()) return StateQueryError::target_is_observatory(lossy_code(target));
  if (center.is_observatory()) return StateQueryError::center_is_observatory(lossy_code(center));
  if (frame == Frame::ITRF93) return StateQueryError::unsupported_rotation(Frame::ICRF, Frame::ITRF93);
  return std::nullopt;
}

Result<CartesianCoordinates, StateQueryError> relative_origin_state(const SPKSet& spk, const Origin& target,
                                                                    const Origin& center, const Epoch& epoch,
                                                                    Frame frame) {
  // Must come first: naif_id is read from both origins right after it, and rotate_in_place would
  // leave an ITRF93 request in ICRF axes.
  if (auto e = check_state_query_origins(target, center, frame)) return err(std::move(*e));
  const auto s = spk.relative_state(target.naif_id(), center.naif_id(), epoch.mjd_tdb());
  if (!s.ok()) return err(StateQueryError::spk(s.error()));
  State6 v = to_au(s.value());
  rotate_in_place(v, frame);
  CartesianCoordinates out;
  out.t = epoch;
  out.x = v[0], out.y = v[1], out.z = v[2], out.vx = v[3], out.vy = v[4], out.vz = v[5];
  out.frame = frame;
  out.origin = center;
  return out;
}

// --- barycentric acceleration ------------------------------------------------------

RecenterError RecenterError::spk(SPKError e) {
  RecenterError r;
  r.spk_ = std::move(e);
  return r;
}
RecenterError RecenterError::unsupported_frame(Frame f) {
  RecenterError r;
  r.frame_ = f;
  return r;
}
std::string RecenterError::to_string() const {
  // The presence of spk_ selects the message; frame_ has meaning only when it is absent.
  if (spk_) return spk_->to_string();
  return text::format(
      "frame {} is not supported for body re-centering — only ICRF and EclipticJ2000 have an implemented rotation; "
      "ITRF93/Galactic would need a non-constant transform",
      frame_);
}

BodyAccelerationError BodyAccelerationError::recenter(RecenterError e) {
  // This is the sole factory that uses Kind::Recenter, and it fills recenter_, which to_string
  // dereferences for that kind without a check.
  BodyAccelerationError b(Kind::Recenter);
  b.recenter_ = std::move(e);
  return b;
}
BodyAccelerationError BodyAccelerationError::missing_perturber_gm(std::int32_t body, std::int32_t perturber) {
  BodyAccelerationError b(Kind::MissingPerturberGm);
  b.body_ = body;
  b.perturber_ = perturber;
  return b;
}
BodyAccelerationError BodyAccelerationError::perturber_too_close(double distance_au, std::int32_t body,
                                                                 std::int32_t perturber) {
  BodyAccelerationError b(Kind::PerturberTooClose);
  b.distance_ = distance_au;
  b.body_ = body;
  b.perturber_ = perturber;
  return b;
}
std::string BodyAccelerationError::to_string() const {
  switch (kind_) {
    case Kind::Recenter: return recenter_->to_string();
    case Kind::MissingPerturberGm:
      return text::format(
          "no GM for perturber {} while computing the barycentric acceleration of body {} — the loaded "
          "gravitational-parameter set does not cover the DE major bodies (expected a gm_de440.tpc-equivalent "
          "carrying BODY{}_GM)",
          perturber_, body_, perturber_);
    case Kind::PerturberTooClose: {
      // {:.3e}: three decimals of the mantissa in exponent form.
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3e", distance_);
      std::string d(buf);
      // C prints e-05; the message form drops the padding and the plus sign.
      const std::size_t e = d.find('e');
      // Splits mantissa and exponent, then strips the sign and leading zeros: 5.250e-05 becomes
      // 5.250e-5. One digit is always kept, so 0.000e+00 becomes 0.000e0.
      if (e != std::string::npos) {
        std::string mant = d.substr(0, e + 1);
        std::string ex = d.substr(e + 1);
        std::string sign;
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
          if (ex[0] == '-') sign = "-";
          ex = ex.substr(1);
        }
        while (ex.size() > 1 && ex[0] == '0') ex = ex.substr(1);
        d = mant + sign + ex;
      }
      return text::format(
          "perturber {} sits {} AU from body {}, below the {} AU floor — the two ids name the same point, so the "
          "body would perturb itself. Add the pair to `canonical_body_id` so the self-exclusion recognizes them as "
          "one body",
          perturber_, d, body_, text::exponent(1e-4));
    }
  }
  return "?";
}

namespace {
// The perturber list uses 1 and 2 for Mercury and Venus, so their planet ids are mapped there for
// the self-exclusion. Other ids are compared as they are.
std::int32_t canonical_body_id(std::int32_t id) {
  if (id == 199) return 1;
  if (id == 299) return 2;
  return id;
}
}  // namespace

Result<BodyAcceleration, BodyAccelerationError> body_barycentric_acceleration(const SPKSet& spk, const GmTable& gm,
                                                                              std::int32_t body, Frame frame,
                                                                              double mjd_tdb) {
  // Barycentric state of an id in au, already rotated to the requested frame, so that differences
  // between two of them are in one set of axes.
  const auto placed = [&](std::int32_t id) -> Result<State6, BodyAccelerationError> {
    const auto s = spk.relative_state(id, 0, mjd_tdb);
    if (!s.ok()) return err(BodyAccelerationError::recenter(RecenterError::spk(s.error())));
    State6 v = to_au(s.value());
    rotate_in_place(v, frame);
    return v;
  };
  const auto self = placed(body);
  if (!self.ok()) return err(self.error());
  // Tested after the body is placed, so an SPK failure for the body is reported ahead of an
  // unsupported frame.
  if (frame != Frame::ICRF && frame != Frame::EclipticJ2000) {
    return err(BodyAccelerationError::recenter(RecenterError::unsupported_frame(frame)));
  }
  const std::int32_t b = canonical_body_id(body);
  // Names the perturber the loop would have asked for first: the Sun, or 1 when the body is the
  // Sun itself.
  if (gm.values.empty()) return err(BodyAccelerationError::missing_perturber_gm(body, b == 10 ? 1 : 10));
  BodyAcceleration out;
  for (std::int32_t p : {10, 1, 2, 399, 301, 4, 5, 6, 7, 8, 9}) {
    // Skipping comes before the GM lookup, so the body's own GM need not be in the table.
    if (canonical_body_id(p) == b) continue;
    const auto mu = gm.gm_au3_day2(p);
    // Unlike the sum in central_gm, a missing GM ends the calculation instead of dropping that
    // perturber.
    if (!mu) return err(BodyAccelerationError::missing_perturber_gm(body, p));
    const auto ps = placed(p);
    if (!ps.ok()) return err(ps.error());
    double d[3], dv[3];
    for (int k = 0; k < 3; ++k) {
      // Points from the body to the perturber, which makes the attraction below positive along d.
      d[k] = ps.value()[k] - self.value()[k];
      dv[k] = ps.value()[k + 3] - self.value()[k + 3];
    }
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Keeps the divisions by r cubed and r squared away from zero. The floor is about 14,960 km.
    if (r < 1e-4) return err(BodyAccelerationError::perturber_too_close(r, body, p));
    const double r3 = r * r * r;
    const double ddv = d[0] * dv[0] + d[1] * dv[1] + d[2] * dv[2];
    for (int k = 0; k < 3; ++k) {
      out.acceleration[k] += *mu * d[k] / r3;
      // Time derivative of mu * d / r^3. With mu 1, d (2, 0, 0) and dv (1, 0, 0), r3 is 8 and ddv
      // is 2, so the acceleration is 0.25 and the jerk (1 - 3) / 8 = -0.25: the pull weakens as
      // the perturber recedes.
      out.jerk[k] += *mu / r3 * (dv[k] - 3.0 * ddv / (r * r) * d[k]);
    }
  }
  return out;
}

}  // namespace trelline
