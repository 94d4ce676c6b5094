// The column store's appends, the assembly of its rows' sensitivities into
// per-(orbit, observatory) records, the degree conversion and the warning
// texts.
#include "trelline/ephemeris_result.hpp"

#include <iterator>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// Radians to degrees.
constexpr double kDeg = 57.29577951308232;

// The observables whose values are angles or angular rates: ra, dec, vra,
// vdec in the order (rho, ra, dec, vrho, vra, vdec). Their derivatives of
// any order scale like them; those of rho and vrho stay.
constexpr int kAngularObservables[] = {1, 2, 4, 5};

// Moves the elements of `from` to the end of `to` in their order and leaves `from` empty. An empty
// `to` that was reserved for more than `from` holds keeps its own buffer: with room for 100 and 40
// arriving, 100 <= 40 is false, so the elements are moved one by one and later blocks still find
// the reserved space.
template <class T>
void move_append(std::vector<T>& to, std::vector<T>& from) {
  // Taking `from`'s storage is cheapest unless `to` was sized for more.
  if (to.empty() && to.capacity() <= from.size()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  // After the insert `from` still holds its moved-from elements, and after the assignment its
  // contents are unspecified by the standard. Clearing gives one known state on both branches.
  from.clear();
}

// Adds exactly one entry whether or not there is a value, so that the slot index stays equal to
// the row index.
template <class T>
void push_optional(SlotArray<T>& to, const std::optional<T>& value) {
  if (value) {
    to.push(*value);
  } else {
    to.push_absent();
  }
}

// Copies entry i of the store to the end of a record's array. A null from `get` means the entry is
// absent and is passed on as absent, which keeps the record's arrays as long as its epochs.
template <class T>
void push_entry(SlotArray<T>& to, const SlotArray<T>& from, std::size_t i) {
  if (const T* v = from.get(i)) {
    to.push(*v);
  } else {
    to.push_absent();
  }
}

// Scales the angular blocks of a flat second-derivative array in which each observable owns
// `slice` consecutive values. With slice = 36 and o = 4 (vra) the values 144 to 179 are scaled,
// while 108 to 143 (vrho) stay. Each call multiplies again, so an array must pass through here
// once.
template <class T>
void scale_slices(SlotArray<T>& array, std::size_t slice) {
  for (std::size_t e = 0; e < array.size(); ++e) {
    T* v = array.get(e);
    if (v == nullptr) continue;
    for (const int o : kAngularObservables) {
      const std::size_t first = static_cast<std::size_t>(o) * slice;
      for (std::size_t k = first; k < first + slice; ++k) (*v)[k] *= kDeg;
    }
  }
}

void scale_optional(std::vector<std::optional<double>>& column) {
  for (auto& v : column) {
    if (v) *v *= kDeg;
  }
}

// Gives Some("F51") for a code and None without one. The quoting escapes a quote character inside
// the code, so the end of the code stays recognisable in the message.
std::string optional_code(const std::optional<std::string>& code) {
  return code ? "Some(" + text::quote(*code) + ")" : std::string("None");
}

}  // namespace

// Picks the text at compile time from the type of the held alternative. The last branch has no
// type test of its own and serves ObserverOffSurface; a new alternative needs its own branch
// before it, or it lands there and fails to compile for want of those fields. The tests compare
// these texts character by character.
std::string EphemerisWarning::to_string() const {
  return std::visit(
      [](const auto& w) -> std::string {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Propagation>) {
          return text::format("propagation warning: {}", w.warning.debug_string());
        } else if constexpr (std::is_same_v<W, SensitivityRowSkipped>) {
          return text::format("sensitivity-chain row skipped (orbit_id = {}, obs_code = {}): {}", w.orbit_id,
                              optional_code(w.obs_code), w.reason);
        } else if constexpr (std::is_same_v<W, CachePlaceholder>) {
          return text::format("cache update: placeholder row (unusable astrometry) pushed for obs_code = {}: {}",
                              w.obs_code, w.reason);
        } else if constexpr (std::is_same_v<W, CacheMarginal>) {
          return text::format(
              "cache update: the sky covariances are marginal over the cache's own {}-wide state-parameter joint; "
              "the `input_cov` argument did not enter them (a 6x6 cannot express the state-parameter cross block "
              "or the parameter block)",
              w.joint_width);
        } else {
          return text::format(
              "obs code {} sits {:.1} km from Earth's center — neither the geocenter nor the {:.1}–{:.1} km shell "
              "a site on Earth occupies — and is not a registered spacecraft, so zenith angle, azimuth and hour "
              "angle were left unset for its rows (RA/Dec and the rest are unaffected). If this is a space-based "
              "observatory, register its code in SPACECRAFT_OBSERVERS; if it should be a ground site, check the "
              "observer state — a position supplied in metres rather than kilometres lands about here",
              w.obs_code, w.distance_km, w.shell_min_km, w.shell_max_km);
        }
      },
      value);
}

// Grows every row column and every slot array by one, which is what lets a single index address a
// row across the whole store. A column added to EphemerisRows has to be added here, in reserve and
// in append as well, or its indices drift from the others.
void EphemerisColumns::push_row(std::string orbit_id, const SphericalCoordinates& observables,
                                std::optional<Matrix6> covariance, const Observer& observer, double light_time,
                                RowSensitivity sensitivity) {
  EphemerisRows& r = rows;
  r.orbit_id.push_back(std::move(orbit_id));
  r.object_id.emplace_back();
  r.observables.push_back(observables);
  r.covariance.push_back(std::move(covariance));
  r.observer.emplace_back(observer);
  r.light_time.emplace_back(light_time);
  // These twelve columns share one type, so a list of pointers can walk them. An emplace_back
  // without arguments adds an empty optional, which the caller may later fill through .back().
  for (auto* column : {&r.phase_angle, &r.elongation, &r.heliocentric_distance, &r.observer_distance, &r.mag,
                       &r.mag_sigma, &r.zenith_angle, &r.azimuth, &r.hour_angle, &r.lunar_elongation,
                       &r.position_angle, &r.sky_rate}) {
    column->emplace_back();
  }
  r.aberrated_state.emplace_back();
  r.aberrated_covariance.emplace_back();
  // The parameter hides the member of the same name, hence the `this->` on the destination.
  push_optional(this->sensitivity.jacobians, sensitivity.jacobian);
  push_optional(this->sensitivity.jacobians_wide, sensitivity.jacobian_wide);
  push_optional(this->sensitivity.hessians, sensitivity.hessian);
  push_optional(this->sensitivity.hessians_wide, sensitivity.hessian_wide);
}

// Warnings are left out because their number does not follow the number of rows.
void EphemerisColumns::reserve(std::size_t n) {
  EphemerisRows& r = rows;
  r.orbit_id.reserve(n);
  r.object_id.reserve(n);
  r.observables.reserve(n);
  r.covariance.reserve(n);
  r.observer.reserve(n);
  r.light_time.reserve(n);
  for (auto* column : {&r.phase_angle, &r.elongation, &r.heliocentric_distance, &r.observer_distance, &r.mag,
                       &r.mag_sigma, &r.zenith_angle, &r.azimuth, &r.hour_angle, &r.lunar_elongation,
                       &r.position_angle, &r.sky_rate}) {
    column->reserve(n);
  }
  r.aberrated_state.reserve(n);
  r.aberrated_covariance.reserve(n);
  sensitivity.jacobians.reserve(n);
  sensitivity.jacobians_wide.reserve(n);
  sensitivity.hessians.reserve(n);
  sensitivity.hessians_wide.reserve(n);
}

// Row i of `other` becomes row size() + i, counted before the call. The columns are joined one
// after another, so the store is consistent again only once all of them have been moved.
void EphemerisColumns::append(EphemerisColumns&& other) {
  EphemerisRows& r = rows;
  EphemerisRows& o = other.rows;
  move_append(r.orbit_id, o.orbit_id);
  move_append(r.object_id, o.object_id);
  move_append(r.observables, o.observables);
  move_append(r.covariance, o.covariance);
  move_append(r.observer, o.observer);
  move_append(r.light_time, o.light_time);
  move_append(r.phase_angle, o.phase_angle);
  move_append(r.elongation, o.elongation);
  move_append(r.heliocentric_distance, o.heliocentric_distance);
  move_append(r.observer_distance, o.observer_distance);
  move_append(r.mag, o.mag);
  move_append(r.mag_sigma, o.mag_sigma);
  move_append(r.zenith_angle, o.zenith_angle);
  move_append(r.azimuth, o.azimuth);
  move_append(r.hour_angle, o.hour_angle);
  move_append(r.lunar_elongation, o.lunar_elongation);
  move_append(r.position_angle, o.position_angle);
  move_append(r.sky_rate, o.sky_rate);
  move_append(r.aberrated_state, o.aberrated_state);
  move_append(r.aberrated_covariance, o.aberrated_covariance);
  sensitivity.jacobians.append(std::move(other.sensitivity.jacobians));
  sensitivity.jacobians_wide.append(std::move(other.sensitivity.jacobians_wide));
  sensitivity.hessians.append(std::move(other.sensitivity.hessians));
  sensitivity.hessians_wide.append(std::move(other.sensitivity.hessians_wide));
  // Warnings are joined as they are, without looking for duplicates: two stores that each warn
  // about the same code yield two warnings.
  move_append(warnings, other.warnings);
}

// Works in passes: check the column lengths, index the orbits, find each row's record, then fill
// the records and move the rows out. The store is taken by value, so a caller that moves it in
// avoids copying the columns. Rows that get no record still stay in the result's rows.
EphemerisResult EphemerisResult::assemble(EphemerisColumns columns, const Orbits& orbits) {
  const std::size_t n = columns.rows.size();
  const SensitivityColumns& s = columns.sensitivity;
  // The checked columns are the ones read by row index below; `n` itself is the length of
  // orbit_id. A mismatch throws before anything is indexed, since a shorter column would be read
  // past its end.
  for (const std::size_t entries : {s.jacobians.size(), s.jacobians_wide.size(), s.hessians.size(),
                                    s.hessians_wide.size(), columns.rows.observer.size(),
                                    columns.rows.observables.size()}) {
    if (entries != n) {
      throw FatalError(text::format(
          "EphemerisResult::assemble: a column of the store differs in length from the rows (left: {}, right: {})",
          n, entries));
    }
  }

  // Identifier -> (input frame, object identifier); a later orbit of the
  // same identifier replaces an earlier one.
  std::unordered_map<std::string, std::pair<Frame, std::optional<std::string>>> lookup;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    lookup.insert_or_assign(orbits.orbit_id(i), std::make_pair(orbits.coordinates(i).frame, orbits.object_id(i)));
  }

  // NOTE: std::string compares through char_traits<char>, which orders as
  // unsigned char: the records come out in bytewise order of (id, code).
  std::map<std::pair<std::string, std::string>, ObservableSensitivity> records;
  std::vector<EphemerisWarning> skipped;
  // First the record of every row and the rows per record, so that each
  // record's arrays are sized once: a long ephemeris would otherwise move
  // its wide Jacobians at every growth.
  std::vector<ObservableSensitivity*> record_of(n, nullptr);
  // Keyed by address, so its iteration order is arbitrary. That does no harm, as it serves only
  // for counting and reserving; the output order comes from `records`.
  std::map<ObservableSensitivity*, std::size_t> rows_per_record;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = columns.rows.orbit_id[i];
    const std::optional<Observer>& observer = columns.rows.observer[i];
    if (!observer) {
      skipped.push_back({EphemerisWarning::SensitivityRowSkipped{id, std::nullopt, kRowHasNoObserver}});
      continue;
    }
    // The code is a fixed array of characters without a terminator, so its length has to be passed
    // along.
    std::string code(observer->code.data(), observer->code.size());
    const auto found = lookup.find(id);
    if (found == lookup.end()) {
      skipped.push_back({EphemerisWarning::SensitivityRowSkipped{id, std::move(code), kOrbitIdNotInInput}});
      continue;
    }
    // The key takes copies of id and code, which leaves `code` intact for the move into a newly
    // created record. For an existing record nothing is replaced.
    auto [at, created] = records.try_emplace({id, code});
    ObservableSensitivity& rec = at->second;
    if (created) {
      rec.orbit_id = id;
      rec.obs_code = std::move(code);
      rec.basis = found->second.first;
      rec.object_id = found->second.second;
    }
    record_of[i] = &rec;
    ++rows_per_record[&rec];
  }
  // One record holding every row (one orbit seen from one site): its
  // arrays are the store's, moved whole.
  if (rows_per_record.size() == 1 && rows_per_record.begin()->second == n) {
    ObservableSensitivity& r = *rows_per_record.begin()->first;
    r.epochs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) r.epochs.push_back(columns.rows.observables[i].t.mjd_tdb());
    r.jacobians = std::move(columns.sensitivity.jacobians);
    r.jacobians_wide = std::move(columns.sensitivity.jacobians_wide);
    r.hessians = std::move(columns.sensitivity.hessians);
    r.hessians_wide = std::move(columns.sensitivity.hessians_wide);
    // The slot arrays that `s` refers to have just been moved from. Clearing the row pointers
    // makes the gathering loop skip every row, so it neither reads them nor adds the epochs twice.
    record_of.assign(n, nullptr);
  }
  for (auto& [rec, count] : rows_per_record) {
    ObservableSensitivity& r = *rec;
    r.epochs.reserve(count);
    r.jacobians.reserve(count);
    r.jacobians_wide.reserve(count);
    r.hessians.reserve(count);
    r.hessians_wide.reserve(count);
  }
  // Going through the rows in ascending order keeps each record's entries in store order, with
  // entry e of every array belonging to epochs[e].
  for (std::size_t i = 0; i < n; ++i) {
    ObservableSensitivity* rec = record_of[i];
    if (rec == nullptr) continue;
    rec->epochs.push_back(columns.rows.observables[i].t.mjd_tdb());
    push_entry(rec->jacobians, s.jacobians, i);
    push_entry(rec->jacobians_wide, s.jacobians_wide, i);
    push_entry(rec->hessians, s.hessians, i);
    push_entry(rec->hessians_wide, s.hessians_wide, i);
  }

  EphemerisResult out;
  // The rows can leave the store only now, because the loops above still read their observables
  // and identifiers.
  out.rows = std::move(columns.rows);
  out.sensitivities.reserve(records.size());
  for (auto& [key, rec] : records) out.sensitivities.push_back(std::move(rec));
  out.warnings = std::move(columns.warnings);
  // The store's own warnings come first, then the skipped rows in row order.
  move_append(out.warnings, skipped);
  return out;
}

// Multiplies unconditionally and keeps no mark of having done so, so a second pass over the same
// result would scale it again. Distances, magnitudes, light times and the aberrated state with its
// covariance are not touched.
EphemerisResult EphemerisResult::to_degrees(EphemerisResult r) {
  EphemerisRows& rows = r.rows;
  for (SphericalCoordinates& o : rows.observables) {
    o.lon *= kDeg;
    o.lat *= kDeg;
    o.lon_dot *= kDeg;
    o.lat_dot *= kDeg;
  }
  // One factor per observable in the order (rho, ra, dec, vrho, vra, vdec). A covariance element
  // carries the units of both its indices and takes both factors: [0][1] grows by kDeg, [1][2] by
  // kDeg squared and [0][3] not at all.
  constexpr double s[6] = {1.0, kDeg, kDeg, 1.0, kDeg, kDeg};
  for (auto& c : rows.covariance) {
    if (!c) continue;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) (*c)[i][j] = (*c)[i][j] * s[i] * s[j];
    }
  }
  for (auto* column : {&rows.phase_angle, &rows.elongation, &rows.zenith_angle, &rows.azimuth, &rows.hour_angle,
                       &rows.lunar_elongation, &rows.position_angle, &rows.sky_rate}) {
    scale_optional(*column);
  }
  for (ObservableSensitivity& rec : r.sensitivities) {
    // Only whole rows are scaled, since the row is the observable being differentiated; the
    // columns belong to the variables it is differentiated by and keep their units.
    for (std::size_t e = 0; e < rec.jacobians.size(); ++e) {
      if (Matrix6* j = rec.jacobians.get(e)) {
        for (const int o : kAngularObservables) {
          for (double& v : (*j)[o]) v *= kDeg;
        }
      }
    }
    for (std::size_t e = 0; e < rec.jacobians_wide.size(); ++e) {
      if (WideJacobian* j = rec.jacobians_wide.get(e)) {
        for (const int o : kAngularObservables) {
          // Runs over all the columns of the row, including those past the matrix's width.
          for (double& v : j->matrix[o]) v *= kDeg;
        }
      }
    }
    // The slice is the number of second derivatives per observable: 6 x 6 = 36 here and 9 x 9 = 81
    // for the wide ones.
    scale_slices(rec.hessians, 36);
    scale_slices(rec.hessians_wide, 81);
  }
  return r;
}

// Searches the list for this kind of warning with the same code and returns early if there is one,
// so the distance reported first is the one that stays. The search is linear in the length of the
// list.
void warn_observer_off_surface(std::vector<EphemerisWarning>& warnings, std::string_view code, double distance_km) {
  for (const EphemerisWarning& w : warnings) {
    const auto* off = std::get_if<EphemerisWarning::ObserverOffSurface>(&w.value);
    if (off != nullptr && off->obs_code == code) return;
  }
  warnings.push_back(
      {EphemerisWarning::ObserverOffSurface{std::string(code), distance_km, kEarthShellMinKm, kEarthShellMaxKm}});
}

// Wraps each propagation warning in order and keeps repeats; unlike the function above it does not
// look at what the list already holds.
void append_propagation_warnings(std::vector<EphemerisWarning>& warnings, const std::vector<PropagationWarning>& from) {
  warnings.reserve(warnings.size() + from.size());
  for (const PropagationWarning& w : from) warnings.push_back({EphemerisWarning::Propagation{w}});
}

}  // namespace trelline
