// Owned orbits and their C records: one orbit or a list of them for the
// engine's calls and writers, the coordinate transform's rows both ways, and
// an orbit batch the engine read from a file turned back into owned orbits.
// Nothing here calls the engine except the UTC-to-TDB epoch conversion; the
// callers make the engine call and free what the engine allocates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/body.hpp"
#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/param_column.hpp"

namespace tarsel {

struct StateRecord {
  Epoch epoch{0.0, TimeScale::Tdb};
  std::array<double, 6> elements{};
  Representation representation{Representation::Cartesian};
  Frame frame{Frame::Icrf};
  Body origin{Body::Kind::Sun};
  std::optional<std::array<double, 36>> covariance;      // 6x6, row-major
  std::optional<std::array<double, 18>> non_grav_cross;  // 6x3 over A1..A3, row-major

  // The record's codes checked; the epoch is TDB.
  static CallResult<StateRecord> from_c(const TarselState& record);
};

struct NonGravParams {
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double ng_alpha = 0.0, ng_r0 = 0.0, ng_m = 0.0, ng_n = 0.0, ng_k = 0.0;
  std::optional<double> non_grav_dt;
  std::optional<double> non_grav_dt_variance;
  std::optional<std::array<double, 9>> covariance;  // 3x3 over A1..A3
};

struct SRPForceParams {
  double srp_amrat = 0.0;  // m^2/kg
  double srp_cr = 0.0;
  std::optional<double> srp_amrat_variance;
};

enum class PhotometricSystem : std::int32_t { HG = 0, HG1G2 = 1, HG12 = 2 };

struct Photometry {
  double h = 0.0;
  double slope1 = 0.0;
  double slope2 = 0.0;
  PhotometricSystem system = PhotometricSystem::HG;
};

struct ConstantRTN {
  double alpha_rad = 0.0;
  double beta_rad = 0.0;
};
struct VelocityTangent {};
struct InertialFixed {
  std::array<double, 3> direction{};
};
using Steering = std::variant<ConstantRTN, VelocityTangent, InertialFixed>;

struct ThrustArc {
  double start_mjd_tdb = 0.0;
  double end_mjd_tdb = 0.0;
  double thrust_n = 0.0;
  double mass_kg = 0.0;
  std::optional<double> isp_s;
  Steering steering = VelocityTangent{};
  Body central_body{Body::Kind::Sun};
  double sharpness = 0.0;
};

struct ThrustParams {
  std::vector<ThrustArc> arcs;
  std::vector<std::array<double, 3>> dv_corrections;
  std::vector<std::array<double, 9>> correction_covariances;
};

struct ConvertedOrbit;
struct ConvertedOrbits;
struct OrbitStorage;

struct Orbit {
  StateRecord state;
  NonGravParams non_grav;
  std::optional<SRPForceParams> srp;
  std::optional<Photometry> photometry;
  std::optional<std::array<double, 9>> phot_covariance;  // 3x3 over (H, slope1, slope2)
  std::optional<std::string> orbit_id;
  std::optional<std::string> object_id;
  std::optional<ThrustParams> thrust;
  std::optional<WideCrossCovariance> wide_cross;

  CallResult<ConvertedOrbit> to_c() const;
  // The same record written in place, pointing into `storage`, whose
  // buffers are reused: a caller converting many orbits one by one keeps
  // one storage and makes no copy of each record. On a refusal `record` is
  // left part-written.
  std::optional<CallError> to_c_into(TarselOrbit& record, OrbitStorage& storage) const;
  static CallResult<ConvertedOrbits> list_to_c(std::span<const Orbit> orbits);
};

// What a converted record points into. The buffers move with the storage, so
// a record stays valid while its storage lives, wherever that is kept.
struct OrbitStorage {
  std::vector<TarselThrustArc> thrust_arcs;
  std::vector<std::array<double, 3>> dv_corrections;
  std::vector<std::array<double, 9>> correction_covariances;
  std::vector<TarselStateParamCross> state_param_cross;
  std::vector<TarselParamPairCross> param_pair_cross;
  std::vector<char> orbit_id;  // NUL-terminated; empty for a null pointer
  std::vector<char> object_id;
};

struct ConvertedOrbit {
  TarselOrbit record;
  OrbitStorage storage;

  ConvertedOrbit() = default;
  ConvertedOrbit(ConvertedOrbit&&) = default;
  ConvertedOrbit& operator=(ConvertedOrbit&&) = default;
  // A copy's record would point into the original's storage.
  ConvertedOrbit(const ConvertedOrbit&) = delete;
  ConvertedOrbit& operator=(const ConvertedOrbit&) = delete;
};

struct ConvertedOrbits {
  std::vector<TarselOrbit> records;  // contiguous, as the batch exports take them
  std::vector<OrbitStorage> storage;

  ConvertedOrbits() = default;
  ConvertedOrbits(ConvertedOrbits&&) = default;
  ConvertedOrbits& operator=(ConvertedOrbits&&) = default;
  ConvertedOrbits(const ConvertedOrbits&) = delete;
  ConvertedOrbits& operator=(const ConvertedOrbits&) = delete;
};

// One step at a time over a list of orbits: each orbit's storage goes to the
// caller's list, a failure to the caller's error slot, which ends the walk.
class OrbitsToC {
 public:
  OrbitsToC(std::span<const Orbit> orbits, std::vector<OrbitStorage>& storage, std::optional<CallError>& error)
      : orbits_(orbits), storage_(storage), error_(error) {}
  std::optional<TarselOrbit> next();

 private:
  std::span<const Orbit> orbits_;
  std::vector<OrbitStorage>& storage_;
  std::optional<CallError>& error_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// The transform's input rows; a failed epoch of element i ends the walk with
// "batch element {i}: {error}".
class TransformInput {
 public:
  explicit TransformInput(std::span<const StateRecord> states) : states_(states) {}
  std::optional<CallResult<TarselState>> next();
  static CallResult<std::vector<TarselState>> from_batch(std::span<const StateRecord> states);

  // One row written in place, for a caller whose columns are already checked:
  // the epoch TDB, the covariance row-major or null for none. The bytes are
  // those next() writes for the same state, without an owned state between.
  static void fill_row(TarselState& out, double epoch_tdb, const std::array<double, 6>& elements,
                       const std::array<double, 36>* covariance, Representation representation, Frame frame,
                       Body origin);

 private:
  std::span<const StateRecord> states_;
  std::size_t at_ = 0;
};

// The transform's output rows back as owned states, same error form.
class TransformOutput {
 public:
  explicit TransformOutput(std::span<const TarselState> rows) : rows_(rows) {}
  std::optional<CallResult<StateRecord>> next();
  static CallResult<std::vector<StateRecord>> to_states(std::span<const TarselState> rows);

  // Row i's codes checked in place, with the error next() gives for it, for a
  // caller that reads the row's numbers straight into its own columns.
  static std::optional<CallError> check_row(const TarselState& row, std::size_t i);

 private:
  std::span<const TarselState> rows_;
  std::size_t at_ = 0;
};

struct OrbitBatch {
  std::vector<Orbit> orbits;
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;

  // The three lists taken over; they must have the same length.
  static CallResult<OrbitBatch> make(std::vector<Orbit> orbits, std::vector<std::string> orbit_ids,
                                     std::vector<std::optional<std::string>> object_ids);
};

struct OrbitsBatch {
  // An engine batch read into owned orbits; the batch stays the caller's.
  static CallResult<OrbitBatch> to_orbits(const TarselOrbitBatch& batch);
};

// Everything the orbit-file writers read: the rows, the two id arrays and
// the memory behind them.
class OrbitsWriterInput {
 public:
  static CallResult<OrbitsWriterInput> from_orbits(const OrbitBatch& batch);

  OrbitsWriterInput(OrbitsWriterInput&&) = default;
  OrbitsWriterInput& operator=(OrbitsWriterInput&&) = default;
  OrbitsWriterInput(const OrbitsWriterInput&) = delete;
  OrbitsWriterInput& operator=(const OrbitsWriterInput&) = delete;

  // Points into this value; valid while it lives and is not moved.
  TarselOrbitBatch batch();

 private:
  OrbitsWriterInput() = default;
  ConvertedOrbits orbits_;
  std::vector<std::vector<char>> id_strings_;
  std::vector<char*> orbit_ids_;
  std::vector<char*> object_ids_;
};

}  // namespace tarsel
