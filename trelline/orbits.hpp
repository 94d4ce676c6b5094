// Orbit batches: the parallel columns in which orbits travel through the
// engine, the coordinate value of one orbit in any representation, and the
// records carried beside it (non-gravitational, radiation-pressure,
// photometric and thrust parameters, and cross covariances with solved
// parameters).
//
// Elements inside the engine, angles in radians and rates per day:
//   Cartesian  x, y, z (au), vx, vy, vz (au/day)
//   Keplerian  a (au, negative when hyperbolic), e, i, node, arg. periapsis, M
//   Cometary   q (au), e, i, node, arg. periapsis, tp (MJD TDB)
//   Spherical  rho (au), lon, lat, rho' (au/day), lon', lat' (per day), in
//              the record's own frame (RA and Dec in ICRF)
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// The 6x6 covariance extended by Marsden A1..A3 to 9x9: the 6x3 cross block
// (rows: the six elements; columns: A1, A2, A3) and the 3x3 params block,
// which must equal the orbit's NonGravParams covariance.
struct ExtendedCovariance {
  std::array<std::array<double, 3>, 6> cross{};
  Matrix3 params{};
  bool operator==(const ExtendedCovariance&) const = default;
};

// One orbit's coordinates in any representation.
struct Coordinates {
  Representation representation = Representation::Cartesian;
  Epoch t;
  Origin origin;
  Vector6 elements{};
  Frame frame = Frame::ICRF;
  std::optional<Matrix6> covariance;  // rows/columns in element order and units
  std::optional<ExtendedCovariance> extended_covariance;
  bool operator==(const Coordinates&) const = default;
};

// The element records of one state, over the number type T (double, or a
// jet whose partials carry a Jacobian). Units: au and days.
template <class T>
struct CartesianCoordinatesT {
  Epoch t;
  T x{}, y{}, z{};     // au
  T vx{}, vy{}, vz{};  // au/day
  Frame frame = Frame::ICRF;
  Origin origin;
  bool operator==(const CartesianCoordinatesT&) const = default;
};
template <class T>
struct KeplerianCoordinatesT {
  Epoch t;
  T a{}, e{}, i{}, node{}, arg_periapsis{}, mean_anomaly{};
  Frame frame = Frame::ICRF;
  Origin origin;
  bool operator==(const KeplerianCoordinatesT&) const = default;
};
template <class T>
struct CometaryCoordinatesT {
  Epoch t;
  T q{}, e{}, i{}, node{}, arg_periapsis{}, tp{};  // tp: MJD TDB
  Frame frame = Frame::ICRF;
  Origin origin;
  bool operator==(const CometaryCoordinatesT&) const = default;
};
template <class T>
struct SphericalCoordinatesT {
  Epoch t;
  T rho{}, lon{}, lat{}, rho_dot{}, lon_dot{}, lat_dot{};
  Frame frame = Frame::ICRF;
  Origin origin;
  bool operator==(const SphericalCoordinatesT&) const = default;
};

using CartesianCoordinates = CartesianCoordinatesT<double>;
using KeplerianCoordinates = KeplerianCoordinatesT<double>;
using CometaryCoordinates = CometaryCoordinatesT<double>;
using SphericalCoordinates = SphericalCoordinatesT<double>;

// The state record of Cartesian coordinates (epoch, position, velocity,
// frame, origin). Callers convert other representations first; being handed
// one is a fatal error.
CartesianCoordinates cartesian_state(const Coordinates& c);

// Diagnostic form: CartesianCoordinates { t: Epoch { mjd: ..., scale: TDB },
// x: ..., ..., frame: ICRF, origin: Sun, _units: trelline::coordinates::units::AU }.
// Alternate: the multi-line diagnostic form (text::DebugStruct).
std::string debug_string(const CartesianCoordinates& c, bool alternate = false);
std::string debug_string(const Epoch& e, bool alternate = false);

// The Marsden non-gravitational model: A1..A3 (au/day^2) scale
// g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k, optionally delayed by DT days.
struct NonGravParams {
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double alpha = 0.1112620426, r0 = 2.808, m = 2.15, n = 5.093, k = 4.6142;
  std::optional<double> dt;
  std::optional<Matrix3> covariance;  // of A1..A3
  std::optional<double> dt_variance;
  bool operator==(const NonGravParams&) const = default;
};

// Solar radiation pressure.
struct SRPForceParams {
  std::optional<double> amrat_variance;
  double area_to_mass = 0.0;  // m^2/kg
  double reflectivity = 0.0;  // C_R

  // A copy with a fitted increment added to the area-to-mass ratio; the
  // reflectivity and the variance stay.
  SRPForceParams with_amrat_increment(double increment) const {
    SRPForceParams out = *this;
    out.area_to_mass += increment;
    return out;
  }
  bool operator==(const SRPForceParams&) const = default;
};

// The photometric description of the object; propagation does not read it.
struct PhotometricParams {
  enum class Model : std::uint8_t { HG = 0, HG1G2 = 1, HG12 = 2 };
  Model model = Model::HG;
  double h = 0.0;
  double g1 = 0.0;               // G, G1 or G12
  std::optional<double> g2;      // G2 of the H-G1-G2 model
  std::optional<Matrix3> covariance;  // (H, slopes...) leading block
  bool operator==(const PhotometricParams&) const = default;
};

// The identity of one solved-parameter column, ordered by kind, then payload.
struct ParamColumn {
  enum class Kind : std::uint8_t { Marsden = 0, DT = 1, AMRAT = 2, Thrust = 3 };
  Kind kind = Kind::Marsden;
  std::size_t index = 0;  // Marsden: 0..2; Thrust: segment
  std::uint8_t axis = 0;  // Thrust: 0..2

  static constexpr ParamColumn marsden(std::size_t i) { return {Kind::Marsden, i, 0}; }
  static constexpr ParamColumn dt() { return {Kind::DT, 0, 0}; }
  static constexpr ParamColumn amrat() { return {Kind::AMRAT, 0, 0}; }
  static constexpr ParamColumn thrust(std::size_t segment, std::uint8_t axis) { return {Kind::Thrust, segment, axis}; }

  friend constexpr auto operator<=>(const ParamColumn&, const ParamColumn&) = default;
};
// "A1".."A3", "DT", "AMRAT", "thrust[4].y" ("?" for an axis above 2).
std::string display(const ParamColumn& c);

// Cross covariances of the state with solved parameters beyond A1..A3, and
// between parameter pairs, each kept sorted by key.
class WideCrossCovariance {
 public:
  struct StateParam {
    ParamColumn column;
    Vector6 cov{};  // against x..vz
    bool operator==(const StateParam&) const = default;
  };
  struct ParamPair {
    ParamColumn a, b;  // a <= b
    double cov = 0.0;
    bool operator==(const ParamPair&) const = default;
  };

  // Inserts or replaces the entry of a column.
  void set_state_param(ParamColumn column, const Vector6& cov);
  // Inserts or replaces the entry of a pair, stored in canonical order.
  void set_param_pair(ParamColumn a, ParamColumn b, double cov);

  // A copy whose state-parameter entries have the listed state components
  // multiplied by `factor`: the degree/radian conversion of the angular
  // elements. A component listed twice is scaled once; only the first four
  // listed are used (no representation has more angular elements). An index
  // outside 0..5 among them is a violated contract (FatalError).
  WideCrossCovariance scale_state_columns(std::initializer_list<int> indices, double factor) const;
  // A copy whose state-parameter vectors v become J v (v'[r] = sum_c J[r][c]
  // v[c], summed in order), the state rows mapped through the Jacobian of a
  // change of state representation; pair terms are copied.
  WideCrossCovariance transform_state_rows(const Matrix6& jacobian) const;

  const std::vector<StateParam>& state_param_cross() const { return state_param_; }
  const std::vector<ParamPair>& param_pair_cross() const { return param_pair_; }
  bool empty() const { return state_param_.empty() && param_pair_.empty(); }
  bool operator==(const WideCrossCovariance&) const = default;

 private:
  std::vector<StateParam> state_param_;
  std::vector<ParamPair> param_pair_;
};

class OrbitsError {
 public:
  enum class Kind : std::uint8_t { MixedRepresentation, LengthMismatch, Empty };

  static OrbitsError mixed_representation(Representation expected, Representation got) {
    return OrbitsError(Kind::MixedRepresentation, expected, got, 0, 0);
  }
  static OrbitsError length_mismatch(std::size_t ids, std::size_t coords) {
    return OrbitsError(Kind::LengthMismatch, {}, {}, ids, coords);
  }
  static OrbitsError empty() { return OrbitsError(Kind::Empty, {}, {}, 0, 0); }

  Kind kind() const { return kind_; }
  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const OrbitsError&) const = default;

 private:
  OrbitsError(Kind k, Representation e, Representation g, std::size_t ids, std::size_t coords)
      : kind_(k), expected_(e), got_(g), ids_(ids), coords_(coords) {}
  Kind kind_;
  Representation expected_, got_;
  std::size_t ids_, coords_;
};

// One orbit taken out of a batch, owning copies of all its records.
struct Orbit {
  std::string orbit_id;
  std::optional<std::string> object_id;
  Coordinates coordinates;
  std::optional<NonGravParams> non_grav;
  std::optional<PhotometricParams> photometry;
  std::optional<ThrustParams> thrust;
  std::optional<SRPForceParams> srp;
  std::optional<WideCrossCovariance> wide_cross;
};

// A batch of orbits sharing one representation, as parallel columns of
// length n. The columns are private so that their lengths cannot drift apart.
class Orbits {
 public:
  static Result<Orbits, OrbitsError> create(std::vector<std::string> orbit_ids, std::vector<Coordinates> coords);
  // The same checks without the refusal of an empty batch: the generators
  // build their one-orbit batches with it, and an empty request is an empty
  // batch.
  static Result<Orbits, OrbitsError> from_coordinates(std::vector<std::string> orbit_ids,
                                                      std::vector<Coordinates> coords);
  // The batch every rebuilt orbit goes through: identifiers, object
  // identifiers and coordinate records, every parameter column absent. The
  // lengths are checked first (identifiers against records, then object
  // identifiers against identifiers, each LengthMismatch carrying the
  // identifier count first), then the representations against the first
  // record's. An empty request is an empty batch.
  static Result<Orbits, OrbitsError> from_cartesian_states(std::vector<std::string> orbit_ids,
                                                           std::vector<std::optional<std::string>> object_ids,
                                                           std::vector<Coordinates> coords);
  // The same with every object identifier absent.
  static Result<Orbits, OrbitsError> from_cartesian_states_unnamed(std::vector<std::string> orbit_ids,
                                                                   std::vector<Coordinates> coords);

  std::size_t size() const { return ids_.size(); }
  // Cartesian for an empty batch.
  Representation representation() const {
    return coords_.empty() ? Representation::Cartesian : coords_.front().representation;
  }

  const std::string& orbit_id(std::size_t i) const { return ids_.at(i); }
  const std::optional<std::string>& object_id(std::size_t i) const { return object_ids_.at(i); }
  const Coordinates& coordinates(std::size_t i) const { return coords_.at(i); }
  const std::optional<NonGravParams>& non_grav_params(std::size_t i) const { return non_grav_.at(i); }
  const std::optional<PhotometricParams>& photometry(std::size_t i) const { return photometry_.at(i); }
  const std::optional<ThrustParams>& thrust_params(std::size_t i) const { return thrust_.at(i); }
  const std::optional<SRPForceParams>& srp_params(std::size_t i) const { return srp_.at(i); }
  const std::optional<WideCrossCovariance>& wide_cross(std::size_t i) const { return wide_.at(i); }

  const std::vector<std::string>& orbit_ids() const { return ids_; }
  const std::vector<Coordinates>& coordinates() const { return coords_; }

  // Per-orbit setters. An index not below size() throws std::out_of_range
  // and leaves the batch unchanged.
  void set_object_id(std::size_t i, std::optional<std::string> id);
  void set_non_grav_params(std::size_t i, std::optional<NonGravParams> p);
  void set_photometry(std::size_t i, std::optional<PhotometricParams> p);
  void set_thrust_params(std::size_t i, std::optional<ThrustParams> p);
  void set_srp_params(std::size_t i, std::optional<SRPForceParams> p);
  void set_wide_cross(std::size_t i, std::optional<WideCrossCovariance> w);

  // A copy of orbit i with all its records (std::out_of_range past the end).
  Orbit orbit(std::size_t i) const;

 private:
  Orbits() = default;
  void check_index(std::size_t i) const;

  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<Coordinates> coords_;
  std::vector<std::optional<NonGravParams>> non_grav_;
  std::vector<std::optional<PhotometricParams>> photometry_;
  std::vector<std::optional<ThrustParams>> thrust_;
  std::vector<std::optional<SRPForceParams>> srp_;
  std::vector<std::optional<WideCrossCovariance>> wide_;
};

}  // namespace trelline
