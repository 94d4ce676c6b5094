/*
 * Converts orbital states between representations, frames and origins, and carries their
 * covariances along. A conversion that changes something takes one path: input elements to a
 * Cartesian state in the input frame, a shift of origin in ICRF if needed, a rotation to the
 * target frame, then the target elements. The same template runs on plain doubles, or on jets with
 * six partials when the record has a covariance, which yields the Jacobian in the same pass. GMs
 * and origin offsets come from the caller's TransformCache; the two entry points that take a
 * GmTable build a cache without an SPK store, so they cannot change the origin.
 */
#include "trelline/coordinates/transforms.hpp"

#include "quennic/quennic.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/fatal.hpp"

namespace trelline {

namespace {

using J6 = quennic::Jet1<6>;

// Only these two element sets depend on a central mass. For the others the GM stays 0.0 in
// transform_coordinates_inner, and convert does not read it.
bool needs_gm(Representation r) { return r == Representation::Keplerian || r == Representation::Cometary; }

Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

template <class T>
CartesianCoordinatesT<T> cartesian_from(const Epoch& t, Frame f, const Origin& o, const std::array<T, 6>& e) {
  CartesianCoordinatesT<T> c;
  c.t = t;
  c.x = e[0], c.y = e[1], c.z = e[2], c.vx = e[3], c.vy = e[4], c.vz = e[5];
  c.frame = f;
  c.origin = o;
  return c;
}

// Steps 6 to 9 of a conversion on the number type T.
template <class T>
Result<std::array<T, 6>, CoordinateError> convert(const Coordinates& in, const std::array<T, 6>& e,
                                                  Representation target_rep, Frame target_frame,
                                                  const Origin& target_origin, bool origin_changes, double gm_in,
                                                  double gm_out, TransformCache& cache) {
  // To a Cartesian state in the input frame, about the input origin.
  CartesianCoordinatesT<T> s;
  // The Keplerian and cometary branches can fail, and their error is wrapped as a propagation
  // error. The order of e in each branch must match the order in which the second switch writes
  // that representation, or chained conversions would mix up elements.
  switch (in.representation) {
    case Representation::Cartesian: s = cartesian_from<T>(in.t, in.frame, in.origin, e); break;
    case Representation::Keplerian: {
      KeplerianCoordinatesT<T> k;
      k.t = in.t, k.frame = in.frame, k.origin = in.origin;
      k.a = e[0], k.e = e[1], k.i = e[2], k.node = e[3], k.arg_periapsis = e[4], k.mean_anomaly = e[5];
      auto r = keplerian_to_cartesian<T>(k, gm_in);
      if (!r.ok()) return err(CoordinateError::propagation(r.error()));
      s = r.value();
      break;
    }
    case Representation::Cometary: {
      CometaryCoordinatesT<T> c;
      c.t = in.t, c.frame = in.frame, c.origin = in.origin;
      c.q = e[0], c.e = e[1], c.i = e[2], c.node = e[3], c.arg_periapsis = e[4], c.tp = e[5];
      auto r = cometary_to_cartesian<T>(c, gm_in);
      if (!r.ok()) return err(CoordinateError::propagation(r.error()));
      s = r.value();
      break;
    }
    case Representation::Spherical: {
      SphericalCoordinatesT<T> p;
      p.t = in.t, p.frame = in.frame, p.origin = in.origin;
      p.rho = e[0], p.lon = e[1], p.lat = e[2], p.rho_dot = e[3], p.lon_dot = e[4], p.lat_dot = e[5];
      s = spherical_to_cartesian<T>(p);
      break;
    }
  }
  s.t = in.t;

  // The offset is in ICRF axes, so the state must be in ICRF before it is added. The offset is the
  // old origin as seen from the new one: for Earth to Sun, an x of 0.002 au about the Earth plus
  // an Earth offset of 1.003 au gives 1.005 au about the Sun. It is a plain number, so it shifts
  // the values of a jet and leaves the partials alone.
  if (origin_changes) {
    if (s.frame != Frame::ICRF) {
      auto r = rotate_jet_state_frame<T>(s, Frame::ICRF);
      if (!r.ok()) return err(r.error());
      s = r.value();
    }
    const auto offset = origin_offset_cached(cache, in.origin, target_origin, in.t.mjd_tdb());
    if (!offset.ok()) return err(offset.error());
    const State6& o = offset.value();
    s.x += o[0], s.y += o[1], s.z += o[2], s.vx += o[3], s.vy += o[4], s.vz += o[5];
    s.origin = target_origin;
  }

  // Runs with or without an origin change. After a change the state is in ICRF, so this step also
  // brings it back when the target is the input frame.
  auto rotated = rotate_jet_state_frame<T>(s, target_frame);
  if (!rotated.ok()) return err(rotated.error());
  s = rotated.value();

  switch (target_rep) {
    case Representation::Cartesian: return std::array<T, 6>{s.x, s.y, s.z, s.vx, s.vy, s.vz};
    case Representation::Keplerian: {
      const auto k = cartesian_to_keplerian<T>(s, gm_out);
      return std::array<T, 6>{k.a, k.e, k.i, k.node, k.arg_periapsis, k.mean_anomaly};
    }
    case Representation::Cometary: {
      // Not through the Keplerian record: near e = 1 its a and M have lost
      // the digits q and tp need.
      const auto c = cartesian_to_cometary<T>(s, gm_out);
      return std::array<T, 6>{c.q, c.e, c.i, c.node, c.arg_periapsis, c.tp};
    }
    case Representation::Spherical: {
      const auto p = cartesian_to_spherical<T>(s);
      return std::array<T, 6>{p.rho, p.lon, p.lat, p.rho_dot, p.lon_dot, p.lat_dot};
    }
  }
  // Reached only if target_rep holds none of the four values above.
  return err(CoordinateError::unsupported_frame_rotation(in.frame, target_frame));
}

// Multiplies the angular elements by f and keeps the uncertainties in step. The cross block gets f
// once, on its angular rows, because its columns belong to the extra parameters: with f = pi/180,
// a cross term of 180 becomes pi.
Coordinates scale_angles(const Coordinates& c, double f) {
  if (c.representation == Representation::Cartesian) return c;
  Coordinates out = c;
  const auto idx = angular_indices(c.representation);
  for (int k : idx) out.elements[k] *= f;
  if (out.covariance) out.covariance = scale_covariance_axes(*out.covariance, idx, f);
  if (out.extended_covariance) {
    for (int k : idx) {
      for (double& v : out.extended_covariance->cross[k]) v *= f;
    }
  }
  return out;
}

}  // namespace

// Computes J P J^T in two products; j[k][m] in the second is the transpose. If J is the identity
// except for j[0][0] = 2, then p[0][0] = 3 becomes 12 and p[0][1] = 5 becomes 10.
Matrix6 transform_covariance_6x6(const Matrix6& j, const Matrix6& p) {
  Matrix6 jp{};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += j[i][m] * p[m][k];
      jp[i][k] = s;
    }
  }
  Matrix6 out{};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += jp[i][m] * j[k][m];
      out[i][k] = s;
    }
  }
  return out;
}

// Only the state side of the cross block changes, so J multiplies once from the left and params is
// copied. No extended covariance gives none back; one without its state covariance throws.
std::optional<ExtendedCovariance> transform_extended_covariance(const std::optional<ExtendedCovariance>& extended,
                                                                const std::optional<Matrix6>& covariance,
                                                                const Matrix6& jacobian) {
  if (!extended) return std::nullopt;
  if (!covariance) {
    throw FatalError(
        "transform_extended_covariance: an extended covariance was passed without the state covariance it extends");
  }
  ExtendedCovariance out;
  out.params = extended->params;
  for (int i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += jacobian[i][m] * extended->cross[m][c];
      out.cross[i][c] = s;
    }
  }
  return out;
}

Result<CartesianCoordinates, CoordinateError> rotate_cartesian_frame(const CartesianCoordinates& s, Frame target) {
  return rotate_jet_state_frame<double>(s, target);
}

Coordinates angles_to_radians(const Coordinates& c) { return scale_angles(c, kDegToRad); }
Coordinates angles_to_degrees(const Coordinates& c) { return scale_angles(c, kRadToDeg); }

Result<TransformResult, CoordinateError> transform_coordinates_inner(const Coordinates& in, Representation target_rep,
                                                                     Frame target_frame, const Origin& target_origin,
                                                                     TransformCache& cache) {
  const bool origin_changes = !(in.origin == target_origin);
  // Tested before any other work, so an origin change without a store is refused even if a cache
  // slot still holds the offset.
  if (origin_changes && cache.spk == nullptr) return err(CoordinateError::missing_spk(in.origin, target_origin));
  // Returns the input untouched, free of rounding, with an exact identity Jacobian flagged as
  // computed even when there is no covariance.
  if (target_rep == in.representation && target_frame == in.frame && !origin_changes) {
    return TransformResult{in, identity6(), true};
  }
  if (in.extended_covariance && !in.covariance) return err(CoordinateError::extended_covariance_without_state());

  // Each GM belongs to the origin on its own side: Keplerian about the Sun to cometary about the
  // barycentre reads the Sun's GM first, then the barycentre's sum.
  double gm_in = 0.0, gm_out = 0.0;
  if (needs_gm(in.representation)) {
    const auto g = central_gm(cache, in.origin);
    if (!g.ok()) return err(g.error());
    gm_in = g.value();
  }
  if (needs_gm(target_rep)) {
    const auto g = central_gm(cache, target_origin);
    if (!g.ok()) return err(g.error());
    gm_out = g.value();
  }

  TransformResult out;
  out.coordinates = in;
  out.coordinates.representation = target_rep;
  out.coordinates.frame = target_frame;
  out.coordinates.origin = target_origin;
  if (!in.covariance) {
    const std::array<double, 6> e{in.elements[0], in.elements[1], in.elements[2],
                                  in.elements[3], in.elements[4], in.elements[5]};
    const auto r = convert<double>(in, e, target_rep, target_frame, target_origin, origin_changes, gm_in, gm_out, cache);
    if (!r.ok()) return err(r.error());
    for (int k = 0; k < 6; ++k) out.coordinates.elements[k] = r.value()[k];
    out.coordinates.covariance.reset();
    out.coordinates.extended_covariance.reset();
    // This identity is only a filler; callers must check jacobian_computed before using it.
    out.jacobian = identity6();
    out.jacobian_computed = false;
    return out;
  }

  // Element k is seeded with a unit partial in slot k, so gradient j of output i is d(out i)/d(in
  // j): rows are outputs, columns are inputs.
  std::array<J6, 6> e;
  for (int k = 0; k < 6; ++k) e[k] = J6::variable(in.elements[k], k);
  const auto r = convert<J6>(in, e, target_rep, target_frame, target_origin, origin_changes, gm_in, gm_out, cache);
  if (!r.ok()) return err(r.error());
  for (int i = 0; i < 6; ++i) {
    out.coordinates.elements[i] = quennic::value(r.value()[i]);
    for (int j = 0; j < 6; ++j) out.jacobian[i][j] = quennic::gradient(r.value()[i], j);
  }
  out.jacobian_computed = true;
  out.coordinates.covariance = transform_covariance_6x6(out.jacobian, *in.covariance);
  out.coordinates.extended_covariance =
      transform_extended_covariance(in.extended_covariance, in.covariance, out.jacobian);
  return out;
}

Result<Coordinates, CoordinateError> transform_orbit_coordinates(const Coordinates& coords, Representation target_rep,
                                                                 Frame target_frame, const Origin& target_origin,
                                                                 const GmTable& gm) {
  TransformCache cache(gm);
  auto r = transform_coordinates_inner(coords, target_rep, target_frame, target_origin, cache);
  if (!r.ok()) return err(r.error());
  return std::move(r.value().coordinates);
}

Result<std::pair<Coordinates, Matrix17>, CoordinateError> transform_orbit_coordinates_with_params(
    const Coordinates& coords, Representation target_rep, Frame target_frame, const Origin& target_origin,
    const GmTable& gm, const Matrix17& c) {
  TransformCache cache(gm);
  // The Jacobian is only computed for a record with a covariance: without
  // one, carry the fit's state block through and drop it afterwards.
  Coordinates seeded = coords;
  // A record with an extended but no state covariance is left unseeded, so a real conversion still
  // reports that error instead of hiding it.
  if (!seeded.covariance && !seeded.extended_covariance) {
    Matrix6 block{};
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) block[i][k] = c[i][k];
    }
    seeded.covariance = block;
  }
  auto r = transform_coordinates_inner(seeded, target_rep, target_frame, target_origin, cache);
  if (!r.ok()) return err(r.error());
  if (!coords.covariance) r.value().coordinates.covariance.reset();
  const Matrix6& j = r.value().jacobian;
  // T C T^T with T = blockdiag(J, I_11).
  Matrix17 tc = c;
  // Rows 0 to 5 become J times C, read from c because tc is being overwritten. Rows 6 to 16 keep
  // their copy from c.
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 17; ++k) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += j[i][m] * c[m][k];
      tc[i][k] = s;
    }
  }
  // The second pass changes columns 0 to 5 of every row. With J the identity except j[0][0] = 2,
  // c[0][0] = 3 ends as 12, c[0][8] = 5 as 10, and c[8][8] is unchanged.
  Matrix17 out = tc;
  for (int i = 0; i < 17; ++i) {
    for (int k = 0; k < 6; ++k) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += tc[i][m] * j[k][m];
      out[i][k] = s;
    }
  }
  return std::make_pair(std::move(r.value().coordinates), out);
}

}  // namespace trelline
