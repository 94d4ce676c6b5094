/*
 * Turns the engine's propagation result into plain C records whose arrays and strings the caller
 * owns, and frees them again. The conversion runs in a fixed order: state rows matched to their
 * orbit's sensitivity chain, then exported events, then mixture chains, and last the engine result
 * itself, moved into a handle so that later queries can read it. An allocation failure returns a
 * status with a stored message, and a scope guard releases whatever had been built. The release
 * functions accept partly filled records, because unfilled slots are zeroed and hold null
 * pointers.
 */
#include "propagation_result.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "boundary.hpp"
#include "trelline/text/format.hpp"
#include "wide_records.hpp"

namespace tarsel::capi {

namespace {

using trelline::EventKind;
using trelline::EventRecord;
using trelline::text::format;
namespace ep = trelline::event_payload;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Kilometres per au, for the kinds whose engine record keeps only au.
constexpr double kKmPerAu = 149597870.7;

// Zeroed storage matters here: the release functions may walk an array that was only partly
// filled, and free does nothing on the null pointers left in the remaining slots. A count of zero
// also gives null, so a caller must look at the count before it treats null as a failed
// allocation.
template <class T>
T* calloc_array(std::size_t n) {
  return n == 0 ? nullptr : static_cast<T*>(std::calloc(n, sizeof(T)));
}

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double or_nan(const std::optional<double>& v) { return v ? *v : kNaN; }

// Row-major: element (2, 3) lands at out[15]. The destination must have room for 36 doubles.
void copy_matrix(const trelline::Matrix6& m, double* out) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) out[i * 6 + j] = m[i][j];
  }
}

// Every field a kind may leave unset: NaN, 255 for the kind codes, -1
// periapses.
TarselEventRow blank_event_row() {
  TarselEventRow r;
  // Clearing the whole record first makes its string pointers null, so a row can be released
  // before its strings are set.
  std::memset(&r, 0, sizeof r);
  // The list names the fields whose "not set" value is NaN. A double left out of it would read as
  // a plain 0 for kinds that do not fill it.
  double* doubles[] = {&r.epoch_mjd_tdb,         &r.distance_au,         &r.distance_km,
                       &r.relative_velocity_au_day, &r.kappa,           &r.threshold_below,
                       &r.threshold_above,       &r.two_body_energy,     &r.jacobi_constant,
                       &r.jacobi_constant_sigma, &r.jacobi_constant_l1,  &r.jacobi_constant_l2,
                       &r.impact_latitude_deg,   &r.impact_longitude_deg, &r.impact_altitude_km,
                       &r.shadow_fraction,       &r.illumination,        &r.relative_x,
                       &r.relative_y,            &r.relative_z,          &r.relative_vx,
                       &r.relative_vy,           &r.relative_vz,         &r.effective_radius_au,
                       &r.effective_radius_km,   &r.sigma_distance_au,   &r.ip_linear,
                       &r.ip_second_order,       &r.nonlinearity,        &r.ip_agm,
                       &r.ip_mc};
  for (double* d : doubles) *d = kNaN;
  r.previous_kind = 255;
  r.resolved_kind = 255;
  r.n_periapses = -1;
  return r;
}

// Without a geometry the three impact fields keep the NaN that blank_event_row gave them, so r
// must already be blanked.
void copy_geometry(const std::optional<trelline::BodyFixedGeometry>& g, TarselEventRow& r) {
  if (!g) return;
  r.impact_latitude_deg = g->latitude_deg;
  r.impact_longitude_deg = g->longitude_deg;
  r.impact_altitude_km = g->altitude_km;
}

// Shared by the start and the end of a capture. The periapsis count is not copied here: the end
// case sets it afterwards, and a start row keeps -1.
void copy_capture(const ep::Capture& c, TarselEventRow& r) {
  r.distance_au = c.distance_au;
  r.distance_km = c.distance_km;
  r.relative_velocity_au_day = c.relative_velocity_au_day;
  r.two_body_energy = c.two_body_energy;
  r.jacobi_constant = or_nan(c.jacobi_constant);
  r.jacobi_constant_sigma = or_nan(c.jacobi_constant_sigma);
  r.jacobi_constant_l1 = or_nan(c.jacobi_constant_l1);
  r.jacobi_constant_l2 = or_nan(c.jacobi_constant_l2);
}

// The kind's own fields of one exported event.
void fill_payload(const EventRecord& ev, TarselEventRow& r) {
  // Each case reads the payload that matches ev.kind() and dereferences it unchecked, so the kind
  // tested and the kind asked for must stay the same. Fields a case does not assign keep their
  // blank values, which is how a reader tells "not kept for this kind" from a real number.
  switch (ev.kind()) {
    case EventKind::CloseApproachStart:
    case EventKind::CloseApproachEnd: {
      const ep::ZoneCrossing& z = ev.kind() == EventKind::CloseApproachStart
                                      ? *ev.get_if<EventKind::CloseApproachStart>()
                                      : *ev.get_if<EventKind::CloseApproachEnd>();
      r.distance_au = z.distance_au;
      r.distance_km = z.distance_km;
      break;
    }
    case EventKind::Periapsis: {
      const trelline::CloseApproachRecord& p = *ev.get_if<EventKind::Periapsis>();
      r.distance_au = p.distance_au;
      r.distance_km = p.distance_km;
      r.relative_velocity_au_day = p.relative_velocity_au_day;
      r.relative_x = p.relative_position[0], r.relative_y = p.relative_position[1];
      r.relative_z = p.relative_position[2];
      r.relative_vx = p.relative_velocity[0], r.relative_vy = p.relative_velocity[1];
      r.relative_vz = p.relative_velocity[2];
      break;
    }
    case EventKind::AtmosphericEntry: {
      const ep::AtmosphericEntry& e = *ev.get_if<EventKind::AtmosphericEntry>();
      r.distance_au = e.distance_au;
      // The entry record is read only in au here, so kilometres are derived: 0.001 au becomes
      // 149597.8707 km.
      r.distance_km = e.distance_au * kKmPerAu;
      r.relative_velocity_au_day = norm(e.relative_velocity);
      copy_geometry(e.geometry, r);
      break;
    }
    case EventKind::AtmosphericExit:
      r.distance_au = ev.get_if<EventKind::AtmosphericExit>()->distance_au;
      break;
    case EventKind::Impact: {
      const ep::Impact& i = *ev.get_if<EventKind::Impact>();
      // Distance is the length of the relative position vector: (3e-5, 4e-5, 0) au gives 5e-5 au,
      // which the next line turns into about 7479.9 km.
      r.distance_au = norm(i.relative_position);
      r.distance_km = r.distance_au * kKmPerAu;
      r.relative_velocity_au_day = norm(i.relative_velocity);
      copy_geometry(i.geometry, r);
      break;
    }
    case EventKind::PossibleImpact: {
      const trelline::ImpactProbabilityRecord& p = *ev.get_if<EventKind::PossibleImpact>()->record;
      r.distance_au = p.miss_distance_au;
      r.distance_km = p.miss_distance_km;
      r.relative_velocity_au_day = p.relative_velocity_au_day;
      r.effective_radius_au = p.effective_radius_au;
      r.effective_radius_km = p.effective_radius_km;
      r.sigma_distance_au = p.sigma_distance_au;
      r.ip_linear = p.ip_linear;
      // The linear probability is a plain value in the record, while this and the other estimates
      // below are optional; an absent one is exported as NaN, which differs from a probability of
      // 0.
      r.ip_second_order = or_nan(p.ip_second_order);
      r.nonlinearity = or_nan(p.nonlinearity);
      r.ip_agm = or_nan(p.ip_agm);
      r.ip_mc = or_nan(p.ip_mc);
      break;
    }
    case EventKind::CovarianceRegimeChange: {
      const ep::CovarianceRegimeChange& c = *ev.get_if<EventKind::CovarianceRegimeChange>();
      r.previous_kind = static_cast<std::uint8_t>(c.previous_kind.tag);
      r.resolved_kind = static_cast<std::uint8_t>(c.resolved_kind.tag);
      r.kappa = c.kappa;
      r.threshold_below = c.threshold_below;
      r.threshold_above = c.threshold_above;
      // A regime change writes zeros here, not the NaN of a blank row, so its distance and
      // velocity must be told from measured values by the event type.
      r.distance_au = 0.0;
      r.distance_km = 0.0;
      r.relative_velocity_au_day = 0.0;
      break;
    }
    case EventKind::CaptureStart:
      copy_capture(*ev.get_if<EventKind::CaptureStart>(), r);
      break;
    case EventKind::CaptureEnd: {
      const ep::Capture& c = *ev.get_if<EventKind::CaptureEnd>();
      copy_capture(c, r);
      r.n_periapses = c.n_periapses;
      break;
    }
    case EventKind::ShadowEntry:
    case EventKind::ShadowExit: {
      const ep::Shadow& s = ev.kind() == EventKind::ShadowEntry ? *ev.get_if<EventKind::ShadowEntry>()
                                                                : *ev.get_if<EventKind::ShadowExit>();
      r.shadow_fraction = s.shadow_fraction;
      r.illumination = static_cast<double>(s.illumination);
      break;
    }
    case EventKind::EphemerisOverlap: {
      const ep::EphemerisOverlap& o = *ev.get_if<EventKind::EphemerisOverlap>();
      r.distance_au = o.distance_au;
      r.distance_km = o.distance_au * kKmPerAu;
      r.relative_velocity_au_day = o.relative_velocity_au_day;
      break;
    }
    case EventKind::CentralPeriapse: {
      const ep::CentralPeriapse& c = *ev.get_if<EventKind::CentralPeriapse>();
      r.distance_au = c.distance_au;
      r.distance_km = c.distance_km;
      break;
    }
    default:
      // A Lagrange-zone crossing names only its point: no distance is kept.
      break;
  }
}

// Releases a partly built result unless told to keep it.
struct ResultOwner {
  TarselPropagationResult& r;
  bool keep = false;
  ~ResultOwner() {
    if (!keep) release_propagation_result(r);
  }
};

}  // namespace

// Running sum of the block lengths with one extra entry for the end: lengths {3, 0, 2} give {0, 3,
// 3, 5}. Orbit t covers first[t] up to but not including first[t + 1], and an orbit without rows
// has two equal bounds.
std::vector<std::size_t> first_rows(const trelline::PropagationResult& result) {
  std::vector<std::size_t> first(result.rows_per_orbit.size() + 1, 0);
  for (std::size_t t = 0; t < result.rows_per_orbit.size(); ++t) {
    first[t + 1] = first[t] + static_cast<std::size_t>(result.rows_per_orbit[t]);
  }
  return first;
}

// Serves both a finished array and one abandoned halfway. The count may include rows not yet
// filled, since their string pointers are still null.
void release_event_rows(TarselEventRow* rows, std::size_t count) noexcept {
  for (std::size_t i = 0; rows != nullptr && i < count; ++i) {
    std::free(rows[i].event_type);
    std::free(rows[i].orbit_id);
    std::free(rows[i].object_id);
    std::free(rows[i].body);
  }
  std::free(rows);
}

// An empty optional means only that an allocation failed; a list with no exported event is a
// success and returns early. The strings in the rows belong to the caller, to be freed with
// release_event_rows.
std::optional<EventRows> event_rows_from_engine(const trelline::EventList& events,
                                                const std::map<std::string, std::string>& object_of) {
  std::size_t n = 0;
  // This count sizes the array, and the loop below skips by the same test, so k cannot pass n.
  for (const EventRecord& ev : events) n += ev.exported() ? 1 : 0;
  EventRows out;
  if (n == 0) return out;
  out.rows = calloc_array<TarselEventRow>(n);
  if (out.rows == nullptr) return std::nullopt;
  out.count = n;
  std::size_t k = 0;
  for (const EventRecord& ev : events) {
    if (!ev.exported()) continue;
    TarselEventRow& r = out.rows[k++];
    r = blank_event_row();
    const EventKind kind = ev.kind();
    const auto object = object_of.find(ev.orbit_id);
    r.event_type = to_c_string(ev.kind_text());
    r.orbit_id = to_c_string(ev.orbit_id);
    // An orbit id missing from the map gets an empty string, not null, so null here can only mean
    // a failed allocation.
    r.object_id = to_c_string(object == object_of.end() ? std::string_view() : std::string_view(object->second));
    bool allocated = r.event_type != nullptr && r.orbit_id != nullptr && r.object_id != nullptr;
    if (kind == EventKind::CovarianceRegimeChange) {
      r.body = to_c_string("");
      r.body_naif_id = 0;
      allocated = allocated && r.body != nullptr;
    } else if (kind == EventKind::CentralPeriapse) {
      // The body name stays null for this kind. That is not an allocation failure, so it is left
      // out of the check, and readers of the row must accept a null body.
      r.body_naif_id = -1;
    } else {
      r.body = to_c_string(ev.body_name);
      const std::optional<trelline::Origin> body = ev.body();
      // An observatory body has no NAIF id: naif_id() stops the export.
      r.body_naif_id = body ? body->naif_id() : -1;
      allocated = allocated && r.body != nullptr;
    }
    if (!allocated) {
      release_event_rows(out.rows, out.count);
      return std::nullopt;
    }
    r.epoch_mjd_tdb = ev.epoch().mjd_tdb();
    fill_payload(ev, r);
  }
  return out;
}

// Pointers and counts are cleared after the free, so releasing the same record again does nothing.
void release_orbit_covariance(TarselOrbitCovariance& c) noexcept {
  if (c.state_param_cross != nullptr && c.n_state_param_cross > 0) std::free(c.state_param_cross);
  if (c.param_pair_cross != nullptr && c.n_param_pair_cross > 0) std::free(c.param_pair_cross);
  c.state_param_cross = nullptr;
  c.n_state_param_cross = 0;
  c.param_pair_cross = nullptr;
  c.n_param_pair_cross = 0;
}

// Builds the record in a local and assigns it only on success, so out is untouched when false is
// returned. Whatever out held is overwritten without being freed, so it must not own arrays on
// entry. On success the caller owns the wide arrays and gives them back through
// release_orbit_covariance.
bool joint_of_row(const trelline::StateBatch& states, std::size_t row, TarselOrbitCovariance& out) noexcept {
  TarselOrbitCovariance c;
  std::memset(&c, 0, sizeof c);
  if (const auto& ext = states.extended_covariances()[row]) {
    c.has_non_grav_cross = 1;
    for (int i = 0; i < 6; ++i) {
      // Six state rows by three parameter columns, row-major: (5, 2) is stored at index 17, the
      // last of 18.
      for (int j = 0; j < 3; ++j) c.non_grav_cross[i * 3 + j] = ext->cross[i][j];
    }
  }
  if (const auto& wide = states.wide_cross(row)) {
    const std::optional<WideArrays> arrays = wide_cross_to_c(**wide);
    if (!arrays) return false;
    c.state_param_cross = arrays->state_param_cross;
    c.n_state_param_cross = arrays->n_state_param_cross;
    c.param_pair_cross = arrays->param_pair_cross;
    c.n_param_pair_cross = arrays->n_param_pair_cross;
  }
  out = c;
  return true;
}

// Meant for use after joint_of_row has failed on the same row; the sizes are read from the batch
// again, and are 0 where the row has no wide record.
std::string wide_allocation_message(const trelline::StateBatch& states, std::size_t row) {
  const auto& wide = states.wide_cross(row);
  return format(
      "allocation failed for the propagated state wide cross-covariance arrays ({} state column(s), {} parameter "
      "pair(s))",
      wide ? (*wide)->state_param_cross().size() : 0, wide ? (*wide)->param_pair_cross().size() : 0);
}

// Nested arrays and strings go before the arrays that point to them. The handle is made with new
// and so needs delete, while the arrays come from calloc and need free. The final reset leaves an
// empty result, on which a second call finds nothing to release.
void release_propagation_result(TarselPropagationResult& r) noexcept {
  for (std::size_t i = 0; r.rows != nullptr && i < r.n_rows; ++i) release_orbit_covariance(r.rows[i].joint);
  std::free(r.rows);
  for (std::size_t i = 0; r.object_ids != nullptr && i < r.n_rows; ++i) std::free(r.object_ids[i]);
  std::free(r.object_ids);
  release_event_rows(r.events, r.n_events);
  for (std::size_t i = 0; r.mixtures != nullptr && i < r.n_mixtures; ++i) {
    TarselMixtureChain& m = r.mixtures[i];
    std::free(m.orbit_id);
    std::free(m.ca_epochs_mjd_tdb);
    std::free(m.component_counts);
    std::free(m.component_offsets);
    std::free(m.components);
  }
  std::free(r.mixtures);
  delete r.handle;
  r = TarselPropagationResult{};
}

// On success out receives the pointers and owns them; on failure it is not written. The engine
// result is moved from only at the very end, since the steps before read states, events and
// mixtures out of it.
std::int32_t propagation_result_to_c(trelline::PropagationResult&& result, std::size_t n_epochs,
                                     const std::vector<std::string>& orbit_ids,
                                     const std::vector<std::string>& object_ids, TarselPropagationResult& out) {
  TarselPropagationResult c{};
  ResultOwner owner{c};
  const trelline::StateBatch& states = result.states;
  const std::size_t n = states.size();
  if (n > 0) {
    c.rows = calloc_array<TarselPropagationRow>(n);
    if (c.rows == nullptr) {
      set_last_error("allocation failed for states array");
      return kIoFailure;
    }
    c.object_ids = calloc_array<char*>(n);
    if (c.object_ids == nullptr) {
      set_last_error("allocation failed for object_ids array");
      return kIoFailure;
    }
    // Set only once both arrays exist, because the release walks each of them with this count.
    // With no rows both pointers stay null and the count 0.
    c.n_rows = n;
  }

  // Orbit t owns the rows [first[t], first[t + 1]); rows past the last block
  // belong to no chain.
  const std::vector<std::size_t> first = first_rows(result);
  // Rows arrive in block order, so t only moves forward. With bounds {0, 3, 3, 5}, row 3 steps t
  // from 0 past the empty orbit 1 to orbit 2, and m becomes 0. The advance has to be a loop, as a
  // single step would stop at the empty orbit. Row 5 would bring t to 3, where no upper bound
  // exists, so it is not owned.
  std::size_t t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (t + 1 < first.size() && i >= first[t + 1]) ++t;
    const bool owned = t + 1 < first.size();
    const std::size_t m = i - first[t];
    const trelline::SensitivityChain* chain = owned && t < result.chains.size() ? &result.chains[t] : nullptr;

    TarselPropagationRow& row = c.rows[i];
    const trelline::CartesianCoordinates& s = states.coordinates()[i];
    row.epoch_mjd_tdb = s.t.mjd_tdb();
    row.state[0] = s.x, row.state[1] = s.y, row.state[2] = s.z;
    row.state[3] = s.vx, row.state[4] = s.vy, row.state[5] = s.vz;
    // An observatory origin has no NAIF id: naif_id() stops the export.
    row.origin_naif_id = s.origin.naif_id();
    row.frame = static_cast<std::int32_t>(s.frame);
    if (const auto& cov = states.covariances()[i]) {
      copy_matrix(*cov, row.covariance);
      row.has_covariance = 1;
    }
    // The chain's lists are each checked against m on their own, since one may be shorter or empty
    // while another has an entry. The row was zeroed on allocation, so a skipped matrix reads as
    // zeros with its has_ flag at 0.
    if (chain != nullptr) {
      if (m < chain->stms.size()) {
        copy_matrix(chain->stms[m], row.stm);
        row.has_stm = 1;
      }
      if (m < chain->stts.size()) {
        if (const trelline::Stt* stt = chain->stts.get(m)) {
          std::memcpy(row.stt, stt->data(), sizeof row.stt);
          row.has_stt = 1;
        }
      }
      if (m < chain->resolved_kinds.size()) row.resolved_kind = static_cast<std::uint8_t>(chain->resolved_kinds[m].tag);
    }
    if (!joint_of_row(states, i, row.joint)) {
      set_last_error(wide_allocation_message(states, i));
      return kIoFailure;
    }
    c.object_ids[i] = to_c_string(states.orbit_ids()[i]);
    if (c.object_ids[i] == nullptr) {
      set_last_error("allocation failed for object_ids array");
      return kIoFailure;
    }
  }

  // A repeated orbit id keeps the later object id.
  std::map<std::string, std::string> object_of;
  // Ids are paired by position, and the pairing stops at the shorter of the two lists.
  for (std::size_t k = 0; k < orbit_ids.size() && k < object_ids.size(); ++k) {
    object_of.insert_or_assign(orbit_ids[k], object_ids[k]);
  }
  std::optional<EventRows> events = event_rows_from_engine(result.events, object_of);
  if (!events) {
    set_last_error("allocation failed for events array");
    return kIoFailure;
  }
  // From here the guard covers the event rows as well.
  c.events = events->rows;
  c.n_events = events->count;

  const std::size_t n_chains = result.mixtures.size();
  if (n_chains > 0) {
    c.mixtures = calloc_array<TarselMixtureChain>(n_chains);
    if (c.mixtures == nullptr) {
      set_last_error("allocation failed for mixtures array");
      return kIoFailure;
    }
    c.n_mixtures = n_chains;
  }
  for (std::size_t k = 0; k < n_chains; ++k) {
    TarselMixtureChain& chain = c.mixtures[k];
    chain.orbit_id = to_c_string(k < orbit_ids.size() ? std::string_view(orbit_ids[k]) : std::string_view());
    bool allocated = chain.orbit_id != nullptr;
    // An orbit without a mixture still gets its slot and its id, with null arrays and zero counts,
    // so the index k keeps naming the same orbit.
    if (allocated && result.mixtures[k]) {
      const trelline::MixtureChain& slot = *result.mixtures[k];
      const std::size_t n_ca = slot.epochs.size();
      std::size_t n_components = 0;
      // Uses the same bounds as the copy loop below: epochs without a component list add nothing,
      // and lists beyond the last epoch are ignored. The two must agree, or the copy would run
      // past the array.
      for (std::size_t j = 0; j < n_ca && j < slot.components.size(); ++j) n_components += slot.components[j].size();
      chain.ca_epochs_mjd_tdb = calloc_array<double>(n_ca);
      chain.component_counts = calloc_array<std::uint64_t>(n_ca);
      chain.component_offsets = calloc_array<std::uint64_t>(n_ca);
      chain.components = calloc_array<TarselMixtureComponent>(n_components);
      // Null is the expected pointer for an empty array, so it counts as a failure only when the
      // size is not zero.
      allocated = n_ca == 0 || (chain.ca_epochs_mjd_tdb != nullptr && chain.component_counts != nullptr &&
                                chain.component_offsets != nullptr);
      allocated = allocated && (n_components == 0 || chain.components != nullptr);
      if (allocated) {
        chain.n_close_approaches = n_ca;
        chain.n_components = n_components;
        std::size_t at = 0;
        for (std::size_t j = 0; j < n_ca; ++j) {
          const std::size_t count = j < slot.components.size() ? slot.components[j].size() : 0;
          chain.ca_epochs_mjd_tdb[j] = slot.epochs[j];
          chain.component_counts[j] = count;
          // Components of all close approaches lie in one flat array. Counts {2, 0, 3} give
          // offsets {0, 2, 2} and a total of 5, so an empty entry shares its offset with the next
          // one.
          chain.component_offsets[j] = at;
          for (std::size_t q = 0; q < count; ++q, ++at) {
            const trelline::MixtureComponent& src = slot.components[j][q];
            TarselMixtureComponent& dst = chain.components[at];
            dst.weight = src.weight;
            std::memcpy(dst.mean, src.mean.data(), sizeof dst.mean);
            std::memcpy(dst.covariance, src.covariance.data(), sizeof dst.covariance);
            dst.frame = static_cast<std::int32_t>(src.frame);
            dst.origin_naif_id = src.origin.naif_id();
          }
        }
      }
    }
    if (!allocated) {
      set_last_error("allocation failed for mixtures array");
      return kIoFailure;
    }
  }

  // Moving the result empties the object that states refers to, so nothing may read it after this
  // line. If new throws, the guard has not been told to keep and still frees the arrays.
  c.handle = new TarselPropagationHandle{std::move(result), n_epochs};
  // Ownership passes to out through the plain copy below; without this flag the guard would free
  // the arrays that out now points to.
  owner.keep = true;
  out = c;
  return kOk;
}

}  // namespace tarsel::capi
