/*
 * Converts between Python dictionaries of columns and rows in memory: orbit batches in both
 * directions, and ephemeris, event and residual rows from dictionary to rows. The readers look up
 * their keys, turn each column into a vector or an array view, check or pad its length, and then
 * build one row per index. The row count comes from the orbit ids, or from the right ascension
 * residuals for residual rows. A step that fails leaves a Python exception set and returns empty,
 * null or false, which the callers pass on, so all of it needs the interpreter lock.
 */
#include "file_dicts.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::Body;
using tarsel::CallError;
using tarsel::Frame;
using tarsel::Orbit;
using tarsel::Representation;

// Stands for "no value" in both directions: the writer puts it where an optional is empty, and the
// readers fill absent columns with it and drop non-finite values from optional fields.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A borrowed value under a key; null when absent. `failed` reports a lookup
// that raised (a key whose hash or comparison fails).
PyObject* lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = PyDict_GetItemString(dict, key) ;
  // The flag is set here but not cleared, so a caller can share one flag among many lookups as
  // long as it tests it after each.
  if (value == nullptr && PyErr_Occurred()) failed = true;
  return value;
}

// The null result lets a caller write `return missing(...), std::nullopt` in one statement; the
// comma drops the null. The text is the whole message, so length mismatches are reported through
// it too.
PyObject* missing(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// A sequence of str (or, with `allow_none`, of str or None, None reading as
// absent); a bare str is refused rather than split into characters.
std::optional<std::vector<std::optional<std::string>>> read_texts(PyObject* object, bool allow_none) {
  // A str passes PySequence_Check itself, so it needs its own test. A generator fails the check
  // and is refused, although PySequence_Fast could have iterated over it.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(object));
    return std::nullopt;
  }
  // This is the object itself for a list or tuple, otherwise a new list. The items read below are
  // borrowed from it, so it has to stay alive through the loop.
  Ref fast = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!fast) return std::nullopt;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    // Tested before the str check, which would refuse None. With `allow_none` false, None falls
    // through and raises the TypeError.
    if (allow_none && item == Py_None) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(item));
      return std::nullopt;
    }
    Py_ssize_t length = 0;
    // The buffer belongs to the str object, so it is copied; passing the length keeps embedded
    // null characters. The call fails for text that has no UTF-8 form, such as a lone surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(item, &length);
    if (data == nullptr) return std::nullopt;
    out.emplace_back(std::string(data, static_cast<std::size_t>(length)));
  }
  return out;
}

// With `allow_none` false, read_texts stores no empty entry, which is why each one can be
// dereferenced without a test.
std::optional<std::vector<std::string>> read_strs(PyObject* object) {
  auto texts = read_texts(object, false);
  if (!texts) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(texts->size());
  for (auto& text : *texts) out.push_back(std::move(*text));
  return out;
}

// An optional float64 column of exactly n values; `fill` where absent.
// `orbit_count` picks the wording of the length error.
std::optional<std::vector<double>> read_sized(PyObject* dict, const char* key, std::size_t n, double fill,
                                              bool orbit_count) {
  bool failed = false;
  PyObject* value = lookup(dict, key, failed);
  if (failed) return std::nullopt;
  // An absent column turns into n copies of `fill`, so callers can index it like a given one.
  if (value == nullptr) return std::vector<double>(n, fill);
  auto view = extract_array<double, 1>(value, key);
  if (!view) return std::nullopt;
  // Unlike enough_rows, this demands the exact length: for n = 3 a column of 4 is refused, not
  // cut.
  if (view->size() != n) {
    if (orbit_count) {
      PyErr_Format(PyExc_ValueError, "'%s' length %zu != orbit count %zu", key, view->size(), n);
    } else {
      PyErr_Format(PyExc_ValueError, "'%s' length %zu != n %zu", key, view->size(), n);
    }
    return std::nullopt;
  }
  // The copy no longer depends on the caller's array.
  return copy_1d(*view);
}

// NaN as the fill suits columns where absence must remain visible: for n = 2 an absent column
// reads as NaN, NaN.
std::optional<std::vector<double>> read_column_checked(PyObject* d, const char* key, std::size_t n) {
  return read_sized(d, key, n, kNaN, false);
}
// Zero as the fill suits columns that need a usable number in each row, such as the force
// coefficients and the photometric slopes.
std::optional<std::vector<double>> read_orbit_column_checked(PyObject* d, const char* key, std::size_t n) {
  return read_sized(d, key, n, 0.0, true);
}

// A required column must hold at least n rows: longer ones are cut, shorter
// ones refused before anything is read past them.
bool enough_rows(const char* key, std::size_t rows, std::size_t n) {
  // With n = 3, five rows pass and the last two go unread, while two rows raise the ValueError.
  if (rows >= n) return true;
  PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, rows, n);
  return false;
}

// Works on ASCII letters alone, so the result does not depend on the process locale, and the bytes
// of other UTF-8 characters, which lie outside 'A' to 'Z', stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
// The same byte by byte change in the other direction, used for the phase function names, which
// are compared in capitals.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The four names are ones that representation_from_name accepts, so a written batch can be read
// back. The return after the switch covers a value outside the four cases.
const char* representation_name(Representation r) {
  switch (r.value) {
    case Representation::Cartesian:
      return "cartesian";
    case Representation::Keplerian:
      return "keplerian";
    case Representation::Cometary:
      return "cometary";
    case Representation::Spherical:
      return "spherical";
  }
  return "cartesian";
}

// Each name is among the spellings frame_from_name accepts; a new frame has to be added to both
// functions.
const char* frame_name(Frame f) {
  switch (f.value) {
    case Frame::Icrf:
      return "icrf";
    case Frame::EclipticJ2000:
      return "ecliptic_j2000";
    case Frame::Itrf93:
      return "itrf93";
  }
  return "icrf";
}

// Must stay in step with the names parse_photometry compares against.
const char* system_name(tarsel::PhotometricSystem system) {
  switch (system) {
    case tarsel::PhotometricSystem::HG:
      return "HG";
    case tarsel::PhotometricSystem::HG1G2:
      return "HG1G2";
    case tarsel::PhotometricSystem::HG12:
      return "HG12";
  }
  return "HG";
}

// Case is ignored. The error message shows the lowered text, not the caller's spelling.
std::optional<Representation> representation_from_name(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "cartesian") return Representation{Representation::Cartesian};
  if (name == "keplerian") return Representation{Representation::Keplerian};
  if (name == "cometary") return Representation{Representation::Cometary};
  if (name == "spherical") return Representation{Representation::Spherical};
  PyErr_Format(PyExc_ValueError, "unknown representation '%s'", name.c_str());
  return std::nullopt;
}

// More spellings are read than frame_name writes: "ecliptic" and "EclipticJ2000" both come back as
// "ecliptic_j2000".
std::optional<Frame> frame_from_name(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "icrf") return Frame{Frame::Icrf};
  if (name == "ecliptic" || name == "eclipticj2000" || name == "ecliptic_j2000") return Frame{Frame::EclipticJ2000};
  if (name == "itrf93" || name == "itrf_93") return Frame{Frame::Itrf93};
  PyErr_Format(PyExc_ValueError, "unknown frame '%s'", name.c_str());
  return std::nullopt;
}

// No photometry for a missing name or a non-finite H; otherwise the name
// must be one of the three systems. False with the exception set.
bool parse_photometry(const std::optional<std::string>& name, double h, double slope1, double slope2,
                      std::optional<tarsel::Photometry>& out) {
  // Cleared first, so that an early return leaves no earlier photometry in `out`.
  out.reset();
  // Comes before the name is examined, so an unknown name raises nothing when H is NaN.
  if (!name || !std::isfinite(h)) return true;
  const std::string upper = ascii_upper(*name);
  // Left without a value because the branch that does not assign it returns.
  tarsel::PhotometricSystem system;
  if (upper == "HG") {
    system = tarsel::PhotometricSystem::HG;
  } else if (upper == "HG1G2") {
    system = tarsel::PhotometricSystem::HG1G2;
  } else if (upper == "HG12") {
    system = tarsel::PhotometricSystem::HG12;
  } else {
    PyErr_Format(PyExc_ValueError, "unknown phase function '%s' (expected HG, HG1G2 or HG12)", upper.c_str());
    return false;
  }
  // Filled by position: H, the two slopes, then the system.
  out = tarsel::Photometry{h, slope1, slope2, system};
  return true;
}

// Returns the empty optional of the failed lookup once the exception is set, so a caller has one
// thing to test.
std::optional<Body> origin_from_naif_id(std::int32_t id) {
  auto body = Body::from_naif_id(id);
  if (!body) PyErr_Format(PyExc_ValueError, "unknown NAIF id for origin: %d", static_cast<int>(id));
  return body;
}

// NaN and infinity are refused along with zero and negative numbers, so the NaN of an absent
// variance column ends up as "no variance".
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Block i of a 3-D float64 array, the first k x k entries row-major; the
// inner dimensions must hold them.
template <std::size_t K>
std::optional<std::array<double, K * K>> block(const ArrayView<double, 3>& view, std::size_t i, const char* key) {
  // Checked before any element is read. Larger blocks are accepted and their leading corner is
  // used: with K = 6 a 9 x 9 block gives its first six rows and columns.
  if (view.dim(0) <= i || view.dim(1) < K || view.dim(2) < K) {
    PyErr_Format(PyExc_ValueError, "'%s' has no %zux%zu block for row %zu", key, K, K, i);
    return std::nullopt;
  }
  std::array<double, K * K> out{};
  for (std::size_t r = 0; r < K; ++r) {
    // Entry (1, 2) of a 6 x 6 block lands at 1 * 6 + 2 = 8.
    for (std::size_t c = 0; c < K; ++c) out[r * K + c] = view.at(i, r, c);
  }
  return out;
}

}  // namespace

// Looks up and converts all columns before the first orbit is built, then checks the lengths, then
// fills the rows. The order of the steps decides which error the caller sees when several columns
// are wrong. An empty result means that a Python exception is set.
std::optional<tarsel::OrbitBatch> orbit_batch_from_dict(PyObject* d) {
  bool failed = false;
  PyObject* ids_object = lookup(d, "orbit_ids", failed);
  if (failed) return std::nullopt;
  if (ids_object == nullptr) return missing("missing 'orbit_ids' key"), std::nullopt;
  auto orbit_ids = read_strs(ids_object);
  if (!orbit_ids) return std::nullopt;
  // The orbit ids fix the row count that the other columns are measured against.
  const std::size_t n = orbit_ids->size();

  PyObject* object_ids_object = lookup(d, "object_ids", failed);
  if (failed) return std::nullopt;
  if (object_ids_object == nullptr) return missing("missing 'object_ids' key"), std::nullopt;
  // None is allowed here, unlike in the orbit ids: an orbit may have no object id.
  auto object_ids = read_texts(object_ids_object, true);
  if (!object_ids) return std::nullopt;

  PyObject* value = lookup(d, "epoch_mjd_tdb", failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return missing("missing 'epoch_mjd_tdb' key"), std::nullopt;
  auto epochs = extract_array<double, 1>(value, "epoch_mjd_tdb");
  if (!epochs) return std::nullopt;

  value = lookup(d, "elements", failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return missing("missing 'elements' key"), std::nullopt;
  auto elements = extract_array<double, 2>(value, "elements");
  if (!elements) return std::nullopt;

  std::optional<ArrayView<double, 3>> covariance;
  value = lookup(d, "covariance", failed);
  if (failed) return std::nullopt;
  // The assignment runs when the key exists; an empty optional after it means the conversion
  // failed. An absent key leaves `covariance` empty and is no error.
  if (value != nullptr && !(covariance = extract_array<double, 3>(value, "covariance"))) return std::nullopt;
  std::optional<ArrayView<std::uint8_t, 1>> has_covariance;
  value = lookup(d, "has_covariance", failed);
  if (failed) return std::nullopt;
  if (value != nullptr && !(has_covariance = extract_array<std::uint8_t, 1>(value, "has_covariance"))) {
    return std::nullopt;
  }

  value = lookup(d, "representation", failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return missing("missing 'representation' key"), std::nullopt;
  auto representations = read_strs(value);
  if (!representations) return std::nullopt;

  value = lookup(d, "frame", failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return missing("missing 'frame' key"), std::nullopt;
  auto frames = read_strs(value);
  if (!frames) return std::nullopt;

  value = lookup(d, "origin", failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return missing("missing 'origin' key"), std::nullopt;
  auto origins = extract_array<std::int32_t, 1>(value, "origin");
  if (!origins) return std::nullopt;

  // Object ids must match the orbit ids exactly; the rule that longer columns are cut does not
  // apply to them.
  if (object_ids->size() != n) return missing("orbit_ids / object_ids length mismatch"), std::nullopt;

  // Position k here is position k in `marsden`, and the row loop assigns the fields by these
  // numbers: 3 is ng_alpha and 7 is ng_k. A reordering has to be made in both places.
  static constexpr const char* kMarsden[8] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  std::array<std::vector<double>, 8> marsden;
  for (std::size_t k = 0; k < 8; ++k) {
    auto column = read_orbit_column_checked(d, kMarsden[k], n);
    if (!column) return std::nullopt;
    marsden[k] = std::move(*column);
  }
  // NaN for an absent column later leaves the optional field of the orbit unset.
  auto dt = read_column_checked(d, "non_grav_dt", n);
  if (!dt) return std::nullopt;
  auto dt_variance = read_column_checked(d, "non_grav_dt_variance", n);
  if (!dt_variance) return std::nullopt;

  // Without the column each flag is 0 and no orbit gets radiation pressure parameters, even if the
  // srp columns are present; their lengths are still checked.
  std::vector<std::uint8_t> has_srp(n, 0);
  value = lookup(d, "has_srp", failed);
  if (failed) return std::nullopt;
  if (value != nullptr) {
    auto flags = extract_array<std::uint8_t, 1>(value, "has_srp");
    if (!flags) return std::nullopt;
    if (flags->size() != n) {
      PyErr_Format(PyExc_ValueError, "'has_srp' length %zu != orbit count %zu", flags->size(), n);
      return std::nullopt;
    }
    has_srp = copy_1d(*flags);
  }
  auto srp_amrat = read_column_checked(d, "srp_amrat", n);
  if (!srp_amrat) return std::nullopt;
  auto srp_cr = read_column_checked(d, "srp_cr", n);
  if (!srp_cr) return std::nullopt;
  auto srp_variance = read_column_checked(d, "srp_amrat_variance", n);
  if (!srp_variance) return std::nullopt;

  // Starts as n empty names, which parse_photometry reads as "no photometry", so an absent column
  // needs no special case in the row loop.
  std::vector<std::optional<std::string>> phot_system(n);
  value = lookup(d, "phot_system", failed);
  if (failed) return std::nullopt;
  if (value != nullptr) {
    auto names = read_texts(value, true);
    if (!names) return std::nullopt;
    if (names->size() != n) {
      PyErr_Format(PyExc_ValueError, "'phot_system' length %zu != n %zu", names->size(), n);
      return std::nullopt;
    }
    phot_system = std::move(*names);
  }
  auto phot_h = read_column_checked(d, "phot_h", n);
  if (!phot_h) return std::nullopt;
  auto slope1 = read_orbit_column_checked(d, "phot_slope1", n);
  if (!slope1) return std::nullopt;
  auto slope2 = read_orbit_column_checked(d, "phot_slope2", n);
  if (!slope2) return std::nullopt;

  // Read as bool, while has_covariance and has_srp are read as 8-bit integers; orbits_to_dict
  // writes the flags in the same three types.
  std::optional<ArrayView<bool, 1>> has_phot_cov;
  value = lookup(d, "has_phot_covariance", failed);
  if (failed) return std::nullopt;
  if (value != nullptr && !(has_phot_cov = extract_array<bool, 1>(value, "has_phot_covariance"))) return std::nullopt;
  std::optional<ArrayView<double, 3>> phot_cov;
  value = lookup(d, "phot_covariance", failed);
  if (failed) return std::nullopt;
  if (value != nullptr && !(phot_cov = extract_array<double, 3>(value, "phot_covariance"))) return std::nullopt;

  // The columns indexed per row must reach row n - 1.
  if (!enough_rows("epoch_mjd_tdb", epochs->size(), n) || !enough_rows("elements", elements->size(), n) ||
      !enough_rows("representation", representations->size(), n) || !enough_rows("frame", frames->size(), n) ||
      !enough_rows("origin", origins->size(), n)) {
    return std::nullopt;
  }
  // With no orbits the second dimension does not matter, so an empty array of any width passes.
  if (n > 0 && elements->dim(1) < 6) {
    PyErr_Format(PyExc_ValueError, "'elements' needs at least 6 columns, got %zu", elements->dim(1));
    return std::nullopt;
  }
  // Flags without blocks, or blocks without flags, count as no covariance at all. The shape of the
  // blocks is checked later, in block(), and just for flagged rows.
  const bool with_covariance = covariance && has_covariance;
  if (with_covariance && !enough_rows("has_covariance", has_covariance->size(), n)) return std::nullopt;
  // The same pairing as for the state covariance: either column alone is ignored.
  const bool with_phot_cov = has_phot_cov && phot_cov;
  if (with_phot_cov && !enough_rows("has_phot_covariance", has_phot_cov->size(), n)) return std::nullopt;

  std::vector<Orbit> orbits;
  orbits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Built in place: an orbit is large, and a failed row ends the call.
    Orbit& orbit = orbits.emplace_back();
    auto representation = representation_from_name((*representations)[i]);
    if (!representation) return std::nullopt;
    auto frame = frame_from_name((*frames)[i]);
    if (!frame) return std::nullopt;
    orbit.state.representation = *representation;
    orbit.state.frame = *frame;
    // The number is taken as TDB without conversion, as the key name says.
    orbit.state.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    // Columns past the sixth are ignored.
    for (std::size_t k = 0; k < 6; ++k) orbit.state.elements[k] = elements->at(i, k);
    auto origin = origin_from_naif_id(origins->at(i));
    if (!origin) return std::nullopt;
    orbit.state.origin = *origin;
    // A row whose flag is 0 keeps its covariance unset, whatever numbers its block holds.
    if (with_covariance && has_covariance->at(i) != 0) {
      auto cov = block<6>(*covariance, i, "covariance");
      if (!cov) return std::nullopt;
      orbit.state.covariance = *cov;
    }
    auto& ng = orbit.non_grav;
    ng.a1 = marsden[0][i];
    ng.a2 = marsden[1][i];
    ng.a3 = marsden[2][i];
    ng.ng_alpha = marsden[3][i];
    ng.ng_r0 = marsden[4][i];
    ng.ng_m = marsden[5][i];
    ng.ng_n = marsden[6][i];
    ng.ng_k = marsden[7][i];
    // Zero and negative values are kept, since any finite number counts as given.
    if (std::isfinite((*dt)[i])) ng.non_grav_dt = (*dt)[i];
    // The variance has the stricter rule: 0 leaves the field unset, where a dt of 0 would be
    // stored.
    if (finite_positive((*dt_variance)[i])) ng.non_grav_dt_variance = (*dt_variance)[i];
    std::optional<std::array<double, 9>> phot_covariance;
    // Read before the photometry, so a block of the wrong shape is an error even for a row that
    // turns out to have no photometry.
    if (with_phot_cov && has_phot_cov->at(i)) {
      phot_covariance = block<3>(*phot_cov, i, "phot_covariance");
      if (!phot_covariance) return std::nullopt;
    }
    if (!parse_photometry(phot_system[i], (*phot_h)[i], (*slope1)[i], (*slope2)[i], orbit.photometry)) {
      return std::nullopt;
    }
    // The covariance stays only together with its photometry.
    if (orbit.photometry) orbit.phot_covariance = phot_covariance;
    // The flag alone decides whether the orbit gets the parameters; any value other than 0 counts
    // as set.
    if (has_srp[i] != 0) {
      tarsel::SRPForceParams srp{(*srp_amrat)[i], (*srp_cr)[i], std::nullopt};
      if (finite_positive((*srp_variance)[i])) srp.srp_amrat_variance = (*srp_variance)[i];
      orbit.srp = srp;
    }
  }
  // The three lists are moved into the batch and must not be used afterwards. A refusal comes back
  // as an error value, which is turned into a Python exception below.
  auto batch = tarsel::OrbitBatch::make(std::move(orbits), std::move(*orbit_ids), std::move(*object_ids));
  if (!batch) {
    to_py_err(batch.error());
    return std::nullopt;
  }
  return std::move(*batch);
}

// Writes the keys that orbit_batch_from_dict reads, so its dictionary can be fed back. Arrays and
// lists are allocated first, filled row by row and then moved into the dictionary. Returns a new
// reference, or null with the exception set.
PyObject* orbits_to_dict(const tarsel::OrbitBatch& batch) {
  const auto n = static_cast<npy_intp>(batch.orbits.size());
  Ref epoch = new_array(NPY_FLOAT64, {n});
  Ref elements = new_array(NPY_FLOAT64, {n, 6});
  Ref covariance = new_array(NPY_FLOAT64, {n, 6, 6});
  // The row loop writes this flag where it is 1 and skips the other rows, so the column has to
  // start as zeros. The same holds for has_srp, has_phot_cov, both slopes and the two covariance
  // arrays.
  Ref has_covariance = new_array(NPY_UINT8, {n});
  Ref origin = new_array(NPY_INT32, {n});
  // Has to match the order of `values` in the row loop, and the keys must be those the reader
  // looks up.
  static constexpr const char* kMarsden[8] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};
  std::array<Ref, 8> marsden;
  for (auto& column : marsden) column = new_array(NPY_FLOAT64, {n});
  Ref dt = new_array(NPY_FLOAT64, {n});
  Ref dt_variance = new_array(NPY_FLOAT64, {n});
  Ref has_srp = new_array(NPY_UINT8, {n});
  Ref srp_amrat = new_array(NPY_FLOAT64, {n});
  Ref srp_cr = new_array(NPY_FLOAT64, {n});
  Ref srp_variance = new_array(NPY_FLOAT64, {n});
  Ref phot_h = new_array(NPY_FLOAT64, {n});
  Ref slope1 = new_array(NPY_FLOAT64, {n});
  Ref slope2 = new_array(NPY_FLOAT64, {n});
  Ref has_phot_cov = new_array(NPY_BOOL, {n});
  Ref phot_cov = new_array(NPY_FLOAT64, {n, 3, 3});
  // The slots of a new list are null until they are filled, so each row has to store something in
  // all three lists before the dictionary is handed out.
  Ref representation = Ref::steal(PyList_New(n));
  Ref frame = Ref::steal(PyList_New(n));
  Ref phot_system = Ref::steal(PyList_New(n));
  // One check after all the allocations covers the single columns; the array of eight is checked
  // in the loop after it.
  for (const Ref* r : {&epoch, &elements, &covariance, &has_covariance, &origin, &dt, &dt_variance, &has_srp,
                       &srp_amrat, &srp_cr, &srp_variance, &phot_h, &slope1, &slope2, &has_phot_cov, &phot_cov,
                       &representation, &frame, &phot_system}) {
    if (!*r) return nullptr;
  }
  for (const Ref& column : marsden) {
    if (!column) return nullptr;
  }

  for (npy_intp i = 0; i < n; ++i) {
    const Orbit& orbit = batch.orbits[static_cast<std::size_t>(i)];
    const auto& state = orbit.state;
    // Converted from the orbit's own time scale, because the column is named and read back as TDB.
    auto mjd = tarsel::to_mjd_tdb(state.epoch.scale, state.epoch.mjd);
    if (!mjd) return to_py_err(mjd.error());
    array_data<double>(epoch)[i] = *mjd;
    for (int k = 0; k < 6; ++k) array_data<double>(elements)[i * 6 + k] = state.elements[static_cast<std::size_t>(k)];
    if (state.covariance) {
      for (int k = 0; k < 36; ++k) {
        // Row i starts at i * 36, so entry k = 7 of row 1 goes to position 43.
        array_data<double>(covariance)[i * 36 + k] = (*state.covariance)[static_cast<std::size_t>(k)];
      }
      array_data<std::uint8_t>(has_covariance)[i] = 1;
    }
    // The new string is stored unchecked and tested two lines below. A null stored here looks like
    // an unfilled slot, so the list can still be released after a failure.
    PyList_SET_ITEM(representation.get(), i, PyUnicode_InternFromString(representation_name(state.representation)));
    PyList_SET_ITEM(frame.get(), i, PyUnicode_InternFromString(frame_name(state.frame)));
    if (PyList_GET_ITEM(representation.get(), i) == nullptr || PyList_GET_ITEM(frame.get(), i) == nullptr) {
      return nullptr;
    }
    array_data<std::int32_t>(origin)[i] = static_cast<std::int32_t>(state.origin.naif_id());
    const auto& ng = orbit.non_grav;
    // The same order as kMarsden above, since entry k goes into column k.
    const double values[8] = {ng.a1, ng.a2, ng.a3, ng.ng_alpha, ng.ng_r0, ng.ng_m, ng.ng_n, ng.ng_k};
    for (std::size_t k = 0; k < 8; ++k) array_data<double>(marsden[k])[i] = values[k];
    // The inverse of the reader's test: an empty optional becomes NaN, and NaN leaves the field
    // unset when read.
    array_data<double>(dt)[i] = ng.non_grav_dt.value_or(kNaN);
    array_data<double>(dt_variance)[i] = ng.non_grav_dt_variance.value_or(kNaN);
    // The three columns start as NaN and are overwritten when the orbit has the parameters, so a
    // row without them cannot be mistaken for one with zeros.
    array_data<double>(srp_amrat)[i] = kNaN;
    array_data<double>(srp_cr)[i] = kNaN;
    array_data<double>(srp_variance)[i] = kNaN;
    if (orbit.srp) {
      array_data<std::uint8_t>(has_srp)[i] = 1;
      array_data<double>(srp_amrat)[i] = orbit.srp->srp_amrat;
      array_data<double>(srp_cr)[i] = orbit.srp->srp_cr;
      // May remain NaN for an orbit that has the parameters but no variance.
      array_data<double>(srp_variance)[i] = orbit.srp->srp_amrat_variance.value_or(kNaN);
    }
    // A NaN here is enough for parse_photometry to read the row as having no photometry.
    array_data<double>(phot_h)[i] = kNaN;
    if (orbit.photometry) {
      PyObject* name = PyUnicode_InternFromString(system_name(orbit.photometry->system));
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(phot_system.get(), i, name);
      array_data<double>(phot_h)[i] = orbit.photometry->h;
      array_data<double>(slope1)[i] = orbit.photometry->slope1;
      array_data<double>(slope2)[i] = orbit.photometry->slope2;
    } else {
      // The list takes over a reference, so None needs a new one of its own.
      PyList_SET_ITEM(phot_system.get(), i, Py_NewRef(Py_None));
    }
    // Tested apart from the photometry. On the way back, orbit_batch_from_dict drops a covariance
    // whose row has no photometry.
    if (orbit.phot_covariance) {
      for (int k = 0; k < 9; ++k) {
        array_data<double>(phot_cov)[i * 9 + k] = (*orbit.phot_covariance)[static_cast<std::size_t>(k)];
      }
      array_data<bool>(has_phot_cov)[i] = true;
    }
  }

  Ref ids = Ref::steal(PyList_New(n));
  Ref object_ids = Ref::steal(PyList_New(n));
  if (!ids || !object_ids) return nullptr;
  for (npy_intp i = 0; i < n; ++i) {
    Ref id = str_lossy(batch.orbit_ids[static_cast<std::size_t>(i)]);
    if (!id) return nullptr;
    PyList_SET_ITEM(ids.get(), i, id.release());
    const auto& object_id = batch.object_ids[static_cast<std::size_t>(i)];
    // None stands for a missing object id, which the reader accepts in this column.
    Ref item = object_id ? str_lossy(*object_id) : Ref::borrow(Py_None);
    if (!item) return nullptr;
    PyList_SET_ITEM(object_ids.get(), i, item.release());
  }

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first failure. Columns not yet moved are released by their own Refs,
  // and the dictionary by its Ref on the null return below.
  bool ok = set_item(d, "orbit_ids", std::move(ids)) && set_item(d, "object_ids", std::move(object_ids)) &&
            set_item(d, "epoch_mjd_tdb", std::move(epoch)) && set_item(d, "elements", std::move(elements)) &&
            set_item(d, "covariance", std::move(covariance)) &&
            set_item(d, "has_covariance", std::move(has_covariance)) &&
            set_item(d, "representation", std::move(representation)) && set_item(d, "frame", std::move(frame)) &&
            set_item(d, "origin", std::move(origin));
  // `ok` is part of the loop condition, so nothing more is set once an exception is pending.
  for (std::size_t k = 0; ok && k < 8; ++k) ok = set_item(d, kMarsden[k], std::move(marsden[k]));
  ok = ok && set_item(d, "non_grav_dt", std::move(dt)) && set_item(d, "non_grav_dt_variance", std::move(dt_variance)) &&
       set_item(d, "has_srp", std::move(has_srp)) && set_item(d, "srp_amrat", std::move(srp_amrat)) &&
       set_item(d, "srp_cr", std::move(srp_cr)) && set_item(d, "srp_amrat_variance", std::move(srp_variance)) &&
       set_item(d, "phot_h", std::move(phot_h)) && set_item(d, "phot_slope1", std::move(slope1)) &&
       set_item(d, "phot_slope2", std::move(slope2)) && set_item(d, "phot_system", std::move(phot_system)) &&
       set_item(d, "has_phot_covariance", std::move(has_phot_cov)) &&
       set_item(d, "phot_covariance", std::move(phot_cov));
  if (!ok) return nullptr;
  return dict.release();
}

namespace {

// A required key of a result dictionary; null with ValueError
// "missing '{key}'" when absent.
PyObject* required(PyObject* d, const char* key, bool& failed) {
  // After an absent key the flag is set as well, so testing `failed` alone tells the caller to
  // stop, and a value returned without it is not null.
  PyObject* value = lookup(d, key, failed);
  if (failed) return nullptr;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "missing '%s'", key);
    failed = true;
  }
  return value;
}

}  // namespace

// Reads keys such as "obs_codes" and "ra_deg", not the "obs_code" and "ra" that
// ephemeris_result_to_dict writes, so that function's result does not fit here as it is.
std::optional<std::vector<tarsel::EphemerisRow>> ephemeris_rows_from_dict(PyObject* d) {
  bool failed = false;
  PyObject* value = required(d, "orbit_ids", failed);
  if (failed) return std::nullopt;
  auto orbit_ids = read_strs(value);
  if (!orbit_ids) return std::nullopt;
  value = required(d, "obs_codes", failed);
  if (failed) return std::nullopt;
  auto codes = read_strs(value);
  if (!codes) return std::nullopt;
  // The row loop uses the views by number: 0 is the epoch, 1 the right ascension, 2 the
  // declination.
  static constexpr const char* kRequired[3] = {"epoch_mjd_tdb", "ra_deg", "dec_deg"};
  std::array<std::optional<ArrayView<double, 1>>, 3> views;
  for (std::size_t k = 0; k < 3; ++k) {
    value = required(d, kRequired[k], failed);
    if (failed) return std::nullopt;
    views[k] = extract_array<double, 1>(value, kRequired[k]);
    if (!views[k]) return std::nullopt;
  }
  const std::size_t n = orbit_ids->size();
  // These four read as 0 when absent, while the twelve of kFloat read as NaN.
  static constexpr const char* kOrbit[4] = {"rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day"};
  static constexpr const char* kFloat[12] = {"light_time_days", "phase_angle_deg", "elongation_deg",
                                             "heliocentric_distance_au", "mag", "mag_sigma", "zenith_angle",
                                             "azimuth", "hour_angle", "lunar_elongation", "position_angle",
                                             "sky_rate"};
  std::array<std::vector<double>, 16> columns;
  for (std::size_t k = 0; k < 16; ++k) {
    // k runs through both name lists: 3 is the last of kOrbit, 4 is kFloat[0] and 15 is
    // kFloat[11]. The split also picks the wording of a length error.
    auto column = k < 4 ? read_orbit_column_checked(d, kOrbit[k], n) : read_column_checked(d, kFloat[k - 4], n);
    if (!column) return std::nullopt;
    columns[k] = std::move(*column);
  }
  // The required columns may be longer than the orbit ids but not shorter; the sixteen optional
  // ones above had to match exactly.
  if (!enough_rows("obs_codes", codes->size(), n)) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!enough_rows(kRequired[k], views[k]->size(), n)) return std::nullopt;
  }
  std::vector<tarsel::EphemerisRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::EphemerisRow row;
    row.orbit_id = (*orbit_ids)[i];
    row.obs_code = (*codes)[i];
    row.epoch = tarsel::Epoch{views[0]->at(i), tarsel::TimeScale::Tdb};
    row.ra = views[1]->at(i);
    row.dec = views[2]->at(i);
    // The order must be kOrbit followed by kFloat, since column k is written through pointer k.
    // The pointers lead into the local row, so they are used before the row is moved away.
    double* fields[16] = {&row.rho, &row.vrho, &row.vra, &row.vdec, &row.light_time, &row.phase_angle,
                          &row.elongation, &row.heliocentric_distance, &row.mag, &row.mag_sigma,
                          &row.zenith_angle, &row.azimuth, &row.hour_angle, &row.lunar_elongation,
                          &row.position_angle, &row.sky_rate};
    for (std::size_t k = 0; k < 16; ++k) *fields[k] = columns[k][i];
    // The dictionary has no column for this state, so NaN marks it as not given.
    row.aberrated_state.fill(kNaN);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Event types, body names, NAIF ids and epochs are required beside the orbit ids. The object ids
// are the one column whose wrong content is forgiven; a body that cannot be identified is left as
// it is, without an error.
std::optional<std::vector<tarsel::EventRow>> events_from_dict(PyObject* d) {
  bool failed = false;
  PyObject* value = required(d, "orbit_ids", failed);
  if (failed) return std::nullopt;
  auto orbit_ids = read_strs(value);
  if (!orbit_ids) return std::nullopt;
  value = required(d, "event_types", failed);
  if (failed) return std::nullopt;
  auto types = read_strs(value);
  if (!types) return std::nullopt;
  value = required(d, "bodies", failed);
  if (failed) return std::nullopt;
  auto bodies = read_strs(value);
  if (!bodies) return std::nullopt;
  value = required(d, "body_naif_ids", failed);
  if (failed) return std::nullopt;
  auto naif_ids = extract_array<std::int32_t, 1>(value, "body_naif_ids");
  if (!naif_ids) return std::nullopt;
  value = required(d, "epochs", failed);
  if (failed) return std::nullopt;
  auto epochs = extract_array<double, 1>(value, "epochs");
  if (!epochs) return std::nullopt;
  // A bad object_ids column is ignored: the rows get empty identifiers.
  std::vector<std::string> object_ids;
  value = lookup(d, "object_ids", failed);
  if (failed) return std::nullopt;
  if (value != nullptr) {
    auto texts = read_strs(value);
    if (texts) {
      object_ids = std::move(*texts);
    } else {
      // Without this the exception from read_strs would stay pending while the function returns a
      // result.
      PyErr_Clear();
    }
  }
  const std::size_t n = orbit_ids->size();
  // The three optional columns must have exactly n values when present and read as NaN when
  // absent.
  auto distance_au = read_column_checked(d, "distance_au", n);
  if (!distance_au) return std::nullopt;
  auto distance_km = read_column_checked(d, "distance_km", n);
  if (!distance_km) return std::nullopt;
  auto velocity = read_column_checked(d, "relative_velocity_au_day", n);
  if (!velocity) return std::nullopt;
  // "bodies" is left out of this check, because rows identified by number do not read it.
  if (!enough_rows("event_types", types->size(), n) || !enough_rows("body_naif_ids", naif_ids->size(), n) ||
      !enough_rows("epochs", epochs->size(), n)) {
    return std::nullopt;
  }
  std::vector<tarsel::EventRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::EventRow row;
    const std::int32_t id = naif_ids->at(i);
    // A positive id identifies the body and the name is ignored. An id that from_naif_id does not
    // know leaves the body empty instead of raising, unlike the origin of an orbit.
    if (id >= 1) {
      row.body = Body::from_naif_id(id);
    } else {
      // Only these rows read the name, so only they need one.
      if (!enough_rows("bodies", bodies->size(), i + 1)) return std::nullopt;
      const std::string& name = (*bodies)[i];
      if (!name.empty()) {
        auto parsed = Body::parse(name);
        // A name that cannot be parsed raises nothing; the row keeps the body it was constructed
        // with.
        if (parsed) row.body = *parsed;
      }
    }
    row.event_type = (*types)[i];
    row.orbit_id = (*orbit_ids)[i];
    // The object ids may be shorter than the orbit ids; the rows past their end keep an empty one.
    if (i < object_ids.size()) row.object_id = object_ids[i];
    row.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    row.distance_au = (*distance_au)[i];
    row.distance_km = (*distance_km)[i];
    row.relative_velocity_au_day = (*velocity)[i];
    // The dictionary is not read for any of these fields, so they are set to NaN and cannot pass
    // for measured zeros. A new numeric field of the row belongs in this list unless a column
    // fills it.
    for (double* field : {&row.two_body_energy, &row.jacobi_constant, &row.jacobi_constant_sigma,
                          &row.jacobi_constant_l1, &row.jacobi_constant_l2, &row.impact_latitude_deg,
                          &row.impact_longitude_deg, &row.impact_altitude_km, &row.shadow_fraction,
                          &row.illumination, &row.relative_x, &row.relative_y, &row.relative_z, &row.relative_vx,
                          &row.relative_vy, &row.relative_vz, &row.effective_radius_au, &row.effective_radius_km,
                          &row.sigma_distance_au, &row.ip_linear, &row.ip_second_order, &row.nonlinearity,
                          &row.ip_agm, &row.ip_mc, &row.kappa, &row.threshold_below, &row.threshold_above}) {
      *field = kNaN;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// An optional column of the residuals dictionary: absent reads as empty.
std::optional<std::vector<double>> residual_floats(PyObject* d, const char* key) {
  // No length is checked here. The columns may differ in length, and at_or supplies the missing
  // values when the rows are built.
  bool failed = false;
  PyObject* value = lookup(d, key, failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return std::vector<double>{};
  auto view = extract_array<double, 1>(value, key);
  if (!view) return std::nullopt;
  return copy_1d(*view);
}

std::optional<std::vector<std::optional<std::string>>> residual_texts(PyObject* d, const char* key) {
  bool failed = false;
  PyObject* value = lookup(d, key, failed);
  if (failed) return std::nullopt;
  if (value == nullptr) return std::vector<std::optional<std::string>>{};
  // None entries are kept as empty optionals, which text_at later turns into empty strings.
  return read_texts(value, true);
}

std::optional<std::vector<std::uint32_t>> residual_counts(PyObject* d, const char* key) {
  bool failed = false;
  PyObject* value = lookup(d, key, failed);
  if (failed) return std::nullopt;
  std::vector<std::uint32_t> out;
  if (value == nullptr) return out;
  // The same refusal as in read_texts, since a str passes the sequence check.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(value));
    return std::nullopt;
  }
  Ref fast = Ref::steal(PySequence_Fast(value, "expected a sequence"));
  if (!fast) return std::nullopt;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    // Accepts anything that can act as an integer index, NumPy integers included, and raises a
    // TypeError for a float instead of rounding it.
    Ref index = Ref::steal(PyNumber_Index(PySequence_Fast_GET_ITEM(fast.get(), i)));
    if (!index) return std::nullopt;
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    // The failure value is also the largest valid number, so the pending exception is what tells
    // them apart. A negative count fails here with an OverflowError.
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    // 4294967295 still passes; 4294967296 would become 0 in the cast below and is refused instead.
    if (count > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>(count));
  }
  return out;
}

// Makes a short or empty column read as if it were padded: for two values, index 1 gives the
// second and index 2 the fallback.
template <class T>
T at_or(const std::vector<T>& column, std::size_t i, T fallback) {
  return i < column.size() ? column[i] : fallback;
}

// A position past the end, a None and an empty text all come out as the empty string, so callers
// cannot tell them apart.
std::string text_at(const std::vector<std::optional<std::string>>& column, std::size_t i) {
  return i < column.size() && column[i] ? *column[i] : std::string();
}

// The position in the table is cast to the enumeration, so the order of the names must follow its
// values: "adaptive" gives 4. The comparison is case-sensitive, and an unknown or empty text gives
// NotEvaluated.
tarsel::ResidualStatus rejection_code(const std::string& text) {
  static constexpr const char* kNames[12] = {"accepted",
                                             "chi_squared",
                                             "sigma_clip",
                                             "cooks_distance",
                                             "adaptive",
                                             "unsupported_observatory",
                                             "cmc2003",
                                             "radar_observations_unsupported",
                                             "occultation_observations_unsupported",
                                             "outside_arc",
                                             "non_finite_chi2",
                                             "missing_jacobian"};
  for (std::int32_t k = 0; k < 12; ++k) {
    if (text == kNames[k]) return static_cast<tarsel::ResidualStatus>(k);
  }
  return tarsel::ResidualStatus::NotEvaluated;
}

// The length test avoids making a lowered copy of text that cannot match the seven letters.
bool is_doppler(const std::string& kind) {
  if (kind.size() != 7) return false;
  return ascii_lower(kind) == "doppler";
}

}  // namespace

// The right ascension column sets the number of rows; if it is absent the result is empty. The
// other columns are cut to that length or padded with a fallback, so no length mismatch is
// reported.
std::optional<std::vector<tarsel::ResidualRow>> residual_rows_from_dict(PyObject* d) {
  auto ra = residual_floats(d, "ra_residuals_arcsec");
  if (!ra) return std::nullopt;
  auto dec = residual_floats(d, "dec_residuals_arcsec");
  if (!dec) return std::nullopt;
  auto chi2 = residual_floats(d, "chi2");
  if (!chi2) return std::nullopt;
  auto probability = residual_floats(d, "probability");
  if (!probability) return std::nullopt;
  bool failed = false;
  // The one key that must be present. It may still be too short, in which case the rows past its
  // end count as not selected.
  PyObject* value = required(d, "selected", failed);
  if (failed) return std::nullopt;
  auto selected_view = extract_array<std::uint8_t, 1>(value, "selected");
  if (!selected_view) return std::nullopt;
  const std::vector<std::uint8_t> selected = copy_1d(*selected_view);
  // The row loop reads these by number, from 0 for the observation ids to 5 for the radar kinds,
  // so a new name belongs at the end.
  static constexpr const char* kTexts[6] = {"obs_ids", "object_ids", "obs_codes", "ast_cats", "rejection_reasons",
                                            "radar_kinds"};
  std::array<std::vector<std::optional<std::string>>, 6> texts;
  for (std::size_t k = 0; k < 6; ++k) {
    auto column = residual_texts(d, kTexts[k]);
    if (!column) return std::nullopt;
    texts[k] = std::move(*column);
  }
  auto epochs = residual_floats(d, "epochs");
  if (!epochs) return std::nullopt;
  auto dofs = residual_counts(d, "dofs");
  if (!dofs) return std::nullopt;
  auto radar_dofs = residual_counts(d, "radar_dofs");
  if (!radar_dofs) return std::nullopt;
  // The first 17 names pair with the field pointers in the row loop; 17 and 18 are the radar
  // residual and its chi-squared, which are read by number.
  static constexpr const char* kFloats[19] = {
      "residual_cov_ras",     "residual_cov_decs",          "residual_cov_corrs",
      "rejection_criterions", "rejection_thresholds",       "rejection_effective_thresholds",
      "rejection_information_losses", "cooks_distances",    "leverages",
      "fractional_informations", "along_tracks",            "cross_tracks",
      "along_track_errors",   "cross_track_errors",         "track_position_angles",
      "influence_information_losses", "along_cross_covariances", "radar_residuals",
      "radar_chi2s"};
  std::array<std::vector<double>, 19> floats;
  for (std::size_t k = 0; k < 19; ++k) {
    auto column = residual_floats(d, kFloats[k]);
    if (!column) return std::nullopt;
    floats[k] = std::move(*column);
  }
  auto radar_probabilities = residual_floats(d, "radar_probabilities");
  if (!radar_probabilities) return std::nullopt;
  auto radar_variances = residual_floats(d, "radar_variances");
  if (!radar_variances) return std::nullopt;

  const std::size_t n = ra->size();
  std::vector<tarsel::ResidualRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::ResidualRow row;
    row.ra_residual = (*ra)[i];
    row.dec_residual = at_or(*dec, i, kNaN);
    row.chi2 = at_or(*chi2, i, kNaN);
    row.probability = at_or(*probability, i, kNaN);
    // The type is spelled out because the literal 0 is an int and would conflict with the column's
    // type in the deduction of T. The degrees of freedom below need it for the same reason.
    row.selected = at_or<std::uint8_t>(selected, i, 0) != 0;
    row.obs_id = text_at(texts[0], i);
    // Set when there is text, so None and an empty string both leave the optional id unset; the
    // catalogue below follows the same rule.
    if (std::string id = text_at(texts[1], i); !id.empty()) row.object_id = std::move(id);
    row.obs_code = text_at(texts[2], i);
    if (std::string cat = text_at(texts[3], i); !cat.empty()) row.ast_cat = std::move(cat);
    row.rejection_reason = rejection_code(text_at(texts[4], i));
    row.obs_epoch = at_or(*epochs, i, kNaN);
    // A row without a count gets 2 degrees of freedom; the radar count further down falls back to
    // 0.
    row.dof = static_cast<std::int32_t>(at_or<std::uint32_t>(*dofs, i, 2));
    // The order has to be that of the first 17 entries of kFloats, because value k is written
    // through pointer k.
    double* fields[17] = {&row.residual_cov_ra,
                          &row.residual_cov_dec,
                          &row.residual_cov_corr,
                          &row.rejection_criterion,
                          &row.rejection_threshold,
                          &row.rejection_effective_threshold,
                          &row.rejection_information_loss,
                          &row.cooks_distance,
                          &row.leverage,
                          &row.fractional_information,
                          &row.along_track,
                          &row.cross_track,
                          &row.along_track_error,
                          &row.cross_track_error,
                          &row.track_position_angle,
                          &row.influence_information_loss,
                          &row.along_cross_covariance};
    for (std::size_t k = 0; k < 17; ++k) *fields[k] = at_or(floats[k], i, kNaN);
    const std::string kind = text_at(texts[5], i);
    // A non-empty kind is what makes a row a radar row; without it the radar columns are ignored
    // for this index.
    if (!kind.empty()) {
      tarsel::RadarResidual radar;
      // Any text other than "doppler", in whatever case, is taken as a delay, unknown kinds
      // included.
      radar.radar_kind = is_doppler(kind) ? tarsel::RadarResidual::Kind::Doppler : tarsel::RadarResidual::Kind::Delay;
      radar.radar_residual = at_or(floats[17], i, kNaN);
      radar.radar_chi2 = at_or(floats[18], i, kNaN);
      radar.radar_probability = at_or(*radar_probabilities, i, kNaN);
      radar.radar_dof = static_cast<std::int32_t>(at_or<std::uint32_t>(*radar_dofs, i, 0));
      const double variance = at_or(*radar_variances, i, kNaN);
      // A missing or non-finite variance leaves the field unset. Zero and negative values are
      // kept, unlike the variances read for orbits.
      if (std::isfinite(variance)) radar.radar_variance = variance;
      row.radar = radar;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarsel_py
