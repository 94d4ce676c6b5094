// The orbit dictionary of parallel columns, its converters both ways and the
// small-body database query that returns it.
#include "orbit_dict.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "functions.hpp"
#include "readers.hpp"
#include "result_memory.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/param_column.hpp"
#include "tarsel_sys/utf8.hpp"

namespace tarsel_py {

namespace {

using tarsel::Body;
using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel::Frame;
using tarsel::Orbit;
using tarsel::OrbitBatch;
using tarsel::Representation;
using tarsel_sys::EngineApi;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

const char* system_name(tarsel::PhotometricSystem s) {
  switch (s) {
    case tarsel::PhotometricSystem::HG:
      return "HG";
    case tarsel::PhotometricSystem::HG1G2:
      return "HG1G2";
    case tarsel::PhotometricSystem::HG12:
      return "HG12";
  }
  return "HG";
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A new C-contiguous array left uninitialised, for a column every row
// writes whole.
Ref empty_array(int type, std::initializer_list<npy_intp> dims) {
  std::vector<npy_intp> shape(dims);
  return Ref::steal(PyArray_EMPTY(static_cast<int>(shape.size()), shape.data(), type, 0));
}

// A sequence whose items are str or None.
std::optional<std::vector<std::optional<std::string>>> optional_texts(PyObject* object, const char* name) {
  if (PyUnicode_Check(object) || !PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(object)->tp_name);
    name_argument_error(name);
    return std::nullopt;
  }
  Ref fast = Ref::steal(PySequence_Fast(object, name));
  if (!fast) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (item == Py_None) {
      out.emplace_back();
      continue;
    }
    auto text = extract_text(item, name);
    if (!text) return std::nullopt;
    out.emplace_back(std::move(*text));
  }
  return out;
}

// The value under a key; null and no error when absent.
PyObject* lookup(PyObject* dict, const char* key, bool& failed) {
  Ref text = Ref::steal(PyUnicode_FromString(key));
  if (!text) {
    failed = true;
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, text.get());
  failed = value == nullptr && PyErr_Occurred() != nullptr;
  return value;
}

PyObject* required(PyObject* dict, const char* key, bool& failed) {
  PyObject* value = lookup(dict, key, failed);
  if (value == nullptr && !failed) {
    PyErr_Format(PyExc_ValueError, "missing '%s' key", key);
    failed = true;
  }
  return value;
}

bool rows_at_least(const char* key, std::size_t rows, std::size_t n) {
  if (rows >= n) return true;
  PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, rows, n);
  return false;
}

// One orbit's values as the dictionary holds them, from either an owned
// orbit or an engine record.
struct OrbitRow {
  double epoch_tdb = 0.0;
  const double* elements = nullptr;    // 6
  const double* covariance = nullptr;  // 36 row-major, or null for none
  Representation representation{Representation::Cartesian};
  Frame frame{Frame::Icrf};
  std::int32_t origin = 0;
  double marsden[8] = {};
  double non_grav_dt = kNaN;  // NaN when absent, as for the variances below
  double non_grav_dt_variance = kNaN;
  bool has_srp = false;
  double srp_amrat = kNaN;
  double srp_cr = kNaN;
  double srp_amrat_variance = kNaN;
  std::int32_t phot_system = -1;  // a PhotometricSystem code, -1 for no photometry
  double phot_h = kNaN;
  double phot_slope1 = 0.0;
  double phot_slope2 = 0.0;
  const double* phot_covariance = nullptr;  // 9 row-major, or null for none
  std::string_view orbit_id;
  std::optional<std::string_view> object_id;
};

// Whether every byte of the text is ASCII, read eight bytes at a time (the
// last eight overlapping the ones before them).
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n < 8) {
    unsigned char high = 0;
    for (std::size_t k = 0; k < n; ++k) high |= static_cast<unsigned char>(p[k]);
    return high < 0x80;
  }
  std::uint64_t word = 0;
  std::uint64_t high = 0;
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    std::memcpy(&word, p + k, 8);
    high |= word;
  }
  std::memcpy(&word, p + n - 8, 8);
  return ((high | word) & kHigh) == 0;
}

// The str of an id: its bytes decoded as UTF-8, or when they are not valid
// UTF-8 the engine's lossy repair of them, as an owned orbit holds them.
// An ASCII id of two or more bytes, nearly always the case, is copied into
// a new str as it is, without the decoder's second look at each byte; the
// decoder still makes the shorter ones, giving the interpreter's own empty
// and one-character strs.
Ref id_str(std::string_view text) {
  if (text.size() > 1 && is_ascii(text)) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str == nullptr) return Ref{};
    std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    return Ref::steal(str);
  }
  Ref str = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (str || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return str;
  PyErr_Clear();
  return str_lossy(tarsel_sys::utf8_lossy(text));
}

constexpr const char* kMarsdenKeys[8] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};

// The dictionary's columns, made at their final size and filled row by row.
// Every row writes each of its cells, absent values included, so the arrays
// are made uninitialised and filled in one pass; their data and the names
// the rows take are looked up once, not per row. The large arrays take their
// data from what earlier results' columns gave back (result_memory.hpp),
// already touched, so a cell a row did not write would show an old value.
class OrbitDictColumns {
 public:
  explicit OrbitDictColumns(std::size_t n) {
    const auto rows = static_cast<npy_intp>(n);
    PooledArrays pooled;
    if (!pooled.active()) return;
    epoch_ = empty_array(NPY_FLOAT64, {rows});
    elements_ = empty_array(NPY_FLOAT64, {rows, 6});
    covariance_ = empty_array(NPY_FLOAT64, {rows, 6, 6});
    has_covariance_ = empty_array(NPY_UINT8, {rows});
    origin_ = empty_array(NPY_INT32, {rows});
    for (Ref& column : marsden_) column = empty_array(NPY_FLOAT64, {rows});
    dt_ = empty_array(NPY_FLOAT64, {rows});
    dt_variance_ = empty_array(NPY_FLOAT64, {rows});
    has_srp_ = empty_array(NPY_UINT8, {rows});
    srp_amrat_ = empty_array(NPY_FLOAT64, {rows});
    srp_cr_ = empty_array(NPY_FLOAT64, {rows});
    srp_variance_ = empty_array(NPY_FLOAT64, {rows});
    phot_h_ = empty_array(NPY_FLOAT64, {rows});
    phot_slope1_ = empty_array(NPY_FLOAT64, {rows});
    phot_slope2_ = empty_array(NPY_FLOAT64, {rows});
    has_phot_covariance_ = empty_array(NPY_BOOL, {rows});
    phot_covariance_ = empty_array(NPY_FLOAT64, {rows, 3, 3});
    representation_ = Ref::steal(PyList_New(rows));
    frame_ = Ref::steal(PyList_New(rows));
    phot_system_ = Ref::steal(PyList_New(rows));
    orbit_ids_ = Ref::steal(PyList_New(rows));
    object_ids_ = Ref::steal(PyList_New(rows));
    for (const Ref* r : {&epoch_, &elements_, &covariance_, &has_covariance_, &origin_, &dt_, &dt_variance_,
                         &has_srp_, &srp_amrat_, &srp_cr_, &srp_variance_, &phot_h_, &phot_slope1_, &phot_slope2_,
                         &has_phot_covariance_, &phot_covariance_, &representation_, &frame_, &phot_system_,
                         &orbit_ids_, &object_ids_}) {
      if (!*r) return;
    }
    for (const Ref& column : marsden_) {
      if (!column) return;
    }
    for (int k = 0; k < 4; ++k) {
      const Representation representation{static_cast<Representation::Value>(k)};
      representation_names_[k] = literal_str(representation_name(representation));
      if (representation_names_[k] == nullptr) return;
    }
    for (int k = 0; k < 3; ++k) {
      frame_names_[k] = literal_str(frame_name(Frame{static_cast<Frame::Value>(k)}));
      system_names_[k] = literal_str(system_name(static_cast<tarsel::PhotometricSystem>(k)));
      if (frame_names_[k] == nullptr || system_names_[k] == nullptr) return;
    }
    data_ = Data{array_data<double>(epoch_),       array_data<double>(elements_),
                 array_data<double>(covariance_),  array_data<std::uint8_t>(has_covariance_),
                 array_data<std::int32_t>(origin_), {},
                 array_data<double>(dt_),          array_data<double>(dt_variance_),
                 array_data<std::uint8_t>(has_srp_), array_data<double>(srp_amrat_),
                 array_data<double>(srp_cr_),      array_data<double>(srp_variance_),
                 array_data<double>(phot_h_),      array_data<double>(phot_slope1_),
                 array_data<double>(phot_slope2_), array_data<npy_bool>(has_phot_covariance_),
                 array_data<double>(phot_covariance_)};
    for (int k = 0; k < 8; ++k) data_.marsden[k] = array_data<double>(marsden_[k]);
    made_ = true;
  }

  // False with the exception set when a column could not be made.
  bool made() const { return made_; }

  // Row i; false with the exception set.
  bool set(std::size_t i, const OrbitRow& row) {
    const Data& d = data_;
    d.epoch[i] = row.epoch_tdb;
    std::copy(row.elements, row.elements + 6, d.elements + 6 * i);
    set_block<36>(d.covariance + 36 * i, row.covariance);
    d.has_covariance[i] = row.covariance != nullptr ? 1 : 0;
    d.origin[i] = row.origin;
    for (int k = 0; k < 8; ++k) d.marsden[k][i] = row.marsden[k];
    d.dt[i] = row.non_grav_dt;
    d.dt_variance[i] = row.non_grav_dt_variance;
    d.has_srp[i] = row.has_srp ? 1 : 0;
    d.srp_amrat[i] = row.has_srp ? row.srp_amrat : kNaN;
    d.srp_cr[i] = row.has_srp ? row.srp_cr : kNaN;
    d.srp_variance[i] = row.has_srp ? row.srp_amrat_variance : kNaN;
    const bool photometry = row.phot_system >= 0;
    d.phot_h[i] = photometry ? row.phot_h : kNaN;
    d.phot_slope1[i] = photometry ? row.phot_slope1 : 0.0;
    d.phot_slope2[i] = photometry ? row.phot_slope2 : 0.0;
    set_block<9>(d.phot_covariance + 9 * i, row.phot_covariance);
    d.has_phot_covariance[i] = row.phot_covariance != nullptr ? 1 : 0;
    set_names(i, static_cast<int>(row.representation.value), static_cast<int>(row.frame.value), row.phot_system);
    return set_ids(i, row.orbit_id, row.object_id);
  }

  // Row i's ids; false with the exception set.
  bool set_ids(std::size_t i, std::string_view orbit_id, std::optional<std::string_view> object_id) {
    const auto index = static_cast<Py_ssize_t>(i);
    Ref id = id_str(orbit_id);
    if (!id) return false;
    PyList_SET_ITEM(orbit_ids_.get(), index, id.release());
    Ref object = object_id ? id_str(*object_id) : Ref::borrow(Py_None);
    if (!object) return false;
    PyList_SET_ITEM(object_ids_.get(), index, object.release());
    return true;
  }

  // Row i but its ids from an engine record whose codes were checked, with
  // its origin's NAIF id as an owned state gives it back, as the owned orbit
  // of the record would give them; written straight from the record, which
  // a large read spends most of its time in.
  void set_record(std::size_t i, const TarselOrbit& r, std::int32_t origin) {
    const Data& d = data_;
    const TarselState& s = r.state;
    d.epoch[i] = s.epoch_mjd_tdb;
    std::copy(s.elements, s.elements + 6, d.elements + 6 * i);
    const bool covariance = s.has_covariance != 0;
    set_block<36>(d.covariance + 36 * i, covariance ? s.covariance : nullptr);
    d.has_covariance[i] = covariance ? 1 : 0;
    d.origin[i] = origin;
    const double marsden[8] = {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k};
    for (int k = 0; k < 8; ++k) d.marsden[k][i] = marsden[k];
    // Absent unless finite, the variances also unless positive.
    d.dt[i] = std::isfinite(r.non_grav_dt) ? r.non_grav_dt : kNaN;
    d.dt_variance[i] = positive_variance(r.non_grav_dt_variance);
    const bool srp = r.has_srp != 0;
    d.has_srp[i] = srp ? 1 : 0;
    d.srp_amrat[i] = srp ? r.srp_amrat : kNaN;
    d.srp_cr[i] = srp ? r.srp_cr : kNaN;
    d.srp_variance[i] = srp ? positive_variance(r.srp_amrat_variance) : kNaN;
    const bool photometry = r.phot_system >= 0 && r.phot_system <= 2;
    d.phot_h[i] = photometry ? r.phot_h : kNaN;
    d.phot_slope1[i] = photometry ? r.phot_slope1 : 0.0;
    d.phot_slope2[i] = photometry ? r.phot_slope2 : 0.0;
    const bool phot_covariance = r.has_phot_covariance != 0;
    set_block<9>(d.phot_covariance + 9 * i, phot_covariance ? r.phot_covariance : nullptr);
    d.has_phot_covariance[i] = phot_covariance ? 1 : 0;
    set_names(i, s.representation, s.frame, photometry ? r.phot_system : -1);
  }

  // The dictionary, the columns moved into it; null with the exception set.
  PyObject* finish() {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    if (!set_item(d, "orbit_ids", std::move(orbit_ids_)) || !set_item(d, "object_ids", std::move(object_ids_)) ||
        !set_item(d, "epoch_mjd_tdb", std::move(epoch_)) || !set_item(d, "elements", std::move(elements_)) ||
        !set_item(d, "covariance", std::move(covariance_)) ||
        !set_item(d, "has_covariance", std::move(has_covariance_)) ||
        !set_item(d, "representation", std::move(representation_)) || !set_item(d, "frame", std::move(frame_)) ||
        !set_item(d, "origin", std::move(origin_))) {
      return nullptr;
    }
    for (int k = 0; k < 8; ++k) {
      if (!set_item(d, kMarsdenKeys[k], std::move(marsden_[k]))) return nullptr;
    }
    if (!set_item(d, "non_grav_dt", std::move(dt_)) ||
        !set_item(d, "non_grav_dt_variance", std::move(dt_variance_)) || !set_item(d, "has_srp", std::move(has_srp_)) ||
        !set_item(d, "srp_amrat", std::move(srp_amrat_)) || !set_item(d, "srp_cr", std::move(srp_cr_)) ||
        !set_item(d, "srp_amrat_variance", std::move(srp_variance_)) || !set_item(d, "phot_h", std::move(phot_h_)) ||
        !set_item(d, "phot_slope1", std::move(phot_slope1_)) || !set_item(d, "phot_slope2", std::move(phot_slope2_)) ||
        !set_item(d, "phot_system", std::move(phot_system_)) ||
        !set_item(d, "has_phot_covariance", std::move(has_phot_covariance_)) ||
        !set_item(d, "phot_covariance", std::move(phot_covariance_))) {
      return nullptr;
    }
    return dict.release();
  }

 private:
  static double positive_variance(double v) { return std::isfinite(v) && v > 0.0 ? v : kNaN; }

  // N doubles from src, or N zeros when src is null.
  template <std::size_t N>
  static void set_block(double* dst, const double* src) {
    if (src != nullptr) {
      std::copy(src, src + N, dst);
    } else {
      std::fill(dst, dst + N, 0.0);
    }
  }

  // The row's representation, frame and photometric-system names by code
  // (-1 for no system: None), each the process's one str.
  void set_names(std::size_t i, int representation, int frame, int phot_system) {
    const auto index = static_cast<Py_ssize_t>(i);
    PyObject* rep_text = representation_names_[representation];
    PyObject* frame_text = frame_names_[frame];
    PyObject* system = phot_system >= 0 ? system_names_[phot_system] : Py_None;
    Py_INCREF(rep_text);
    PyList_SET_ITEM(representation_.get(), index, rep_text);
    Py_INCREF(frame_text);
    PyList_SET_ITEM(frame_.get(), index, frame_text);
    Py_INCREF(system);
    PyList_SET_ITEM(phot_system_.get(), index, system);
  }

  bool made_ = false;
  Ref epoch_, elements_, covariance_, has_covariance_, origin_;
  Ref marsden_[8];
  Ref dt_, dt_variance_, has_srp_, srp_amrat_, srp_cr_, srp_variance_;
  Ref phot_h_, phot_slope1_, phot_slope2_, has_phot_covariance_, phot_covariance_;
  Ref representation_, frame_, phot_system_, orbit_ids_, object_ids_;
  // Borrowed from the process's names, by code.
  PyObject* representation_names_[4] = {};
  PyObject* frame_names_[3] = {};
  PyObject* system_names_[3] = {};
  struct Data {
    double* epoch;
    double* elements;
    double* covariance;
    std::uint8_t* has_covariance;
    std::int32_t* origin;
    double* marsden[8];
    double* dt;
    double* dt_variance;
    std::uint8_t* has_srp;
    double* srp_amrat;
    double* srp_cr;
    double* srp_variance;
    double* phot_h;
    double* phot_slope1;
    double* phot_slope2;
    npy_bool* has_phot_covariance;
    double* phot_covariance;
  } data_{};
};

// The names the dictionary takes in any ASCII case; none with the exception
// set for another.
std::optional<Representation> parse_representation(const std::string& text) {
  const std::string name = ascii_lower(text);
  static constexpr std::pair<const char*, Representation::Value> table[] = {
      {"cartesian", Representation::Cartesian},
      {"keplerian", Representation::Keplerian},
      {"cometary", Representation::Cometary},
      {"spherical", Representation::Spherical}};
  for (const auto& [known, value] : table) {
    if (name == known) return Representation{value};
  }
  PyErr_Format(PyExc_ValueError, "unknown representation '%s'", name.c_str());
  return std::nullopt;
}

std::optional<Frame> parse_frame(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "icrf") return Frame{Frame::Icrf};
  if (name == "ecliptic" || name == "eclipticj2000" || name == "ecliptic_j2000") return Frame{Frame::EclipticJ2000};
  if (name == "itrf93" || name == "itrf_93") return Frame{Frame::Itrf93};
  PyErr_Format(PyExc_ValueError, "unknown frame '%s'", name.c_str());
  return std::nullopt;
}

std::optional<tarsel::PhotometricSystem> parse_system(const std::string& text) {
  const std::string name = ascii_upper(text);
  if (name == "HG") return tarsel::PhotometricSystem::HG;
  if (name == "HG1G2") return tarsel::PhotometricSystem::HG1G2;
  if (name == "HG12") return tarsel::PhotometricSystem::HG12;
  PyErr_Format(PyExc_ValueError, "unknown phase function '%s' (expected HG, HG1G2 or HG12)", name.c_str());
  return std::nullopt;
}

// Reads and checks every column of an orbit dictionary, then fills one orbit
// per row: sink.begin(n) comes once the columns passed, then sink.slot()
// gives each row's orbit to fill and sink.filled(orbit) takes it. A refused column or row sets the exception and gives false; nothing of
// a row is handed on before all columns passed their checks.
template <class Sink>
bool walk_orbit_dict(PyObject* dict, std::vector<std::string>& orbit_ids_out,
                     std::vector<std::optional<std::string>>& object_ids_out, Sink& sink) {
  bool failed = false;
  PyObject* ids_object = required(dict, "orbit_ids", failed);
  if (failed) return false;
  auto orbit_ids = extract_text_sequence(ids_object, "orbit_ids");
  if (!orbit_ids) return false;
  const std::size_t n = orbit_ids->size();
  PyObject* object_ids_object = required(dict, "object_ids", failed);
  if (failed) return false;
  auto object_ids = optional_texts(object_ids_object, "object_ids");
  if (!object_ids) return false;
  PyObject* epoch_object = required(dict, "epoch_mjd_tdb", failed);
  if (failed) return false;
  auto epochs = extract_array<double, 1>(epoch_object, "epoch_mjd_tdb");
  if (!epochs) return false;
  PyObject* elements_object = required(dict, "elements", failed);
  if (failed) return false;
  auto elements = extract_array<double, 2>(elements_object, "elements");
  if (!elements) return false;
  std::optional<ArrayView<double, 3>> covariance;
  std::optional<ArrayView<std::uint8_t, 1>> has_covariance;
  if (PyObject* value = lookup(dict, "covariance", failed)) {
    covariance = extract_array<double, 3>(value, "covariance");
    if (!covariance) return false;
  } else if (failed) {
    return false;
  }
  if (PyObject* value = lookup(dict, "has_covariance", failed)) {
    has_covariance = extract_array<std::uint8_t, 1>(value, "has_covariance");
    if (!has_covariance) return false;
  } else if (failed) {
    return false;
  }
  PyObject* rep_object = required(dict, "representation", failed);
  if (failed) return false;
  auto representations = extract_text_runs(rep_object, "representation");
  if (!representations) return false;
  PyObject* frame_object = required(dict, "frame", failed);
  if (failed) return false;
  auto frames = extract_text_runs(frame_object, "frame");
  if (!frames) return false;
  PyObject* origin_object = required(dict, "origin", failed);
  if (failed) return false;
  auto origins = extract_array<std::int32_t, 1>(origin_object, "origin");
  if (!origins) return false;
  if (object_ids->size() != n) {
    PyErr_SetString(PyExc_ValueError, "orbit_ids / object_ids length mismatch");
    return false;
  }
  // The numeric columns are read in place, row by row.
  std::optional<DictColumn<double>> marsden[8];
  for (int k = 0; k < 8; ++k) {
    marsden[k] = orbit_column_view_checked(dict, kMarsdenKeys[k], n);
    if (!marsden[k]) return false;
  }
  auto dt = column_view_checked(dict, "non_grav_dt", n);
  if (!dt) return false;
  auto dt_variance = column_view_checked(dict, "non_grav_dt_variance", n);
  if (!dt_variance) return false;
  auto has_srp = srp_flags_view(dict, n);
  if (!has_srp) return false;
  auto srp_amrat = column_view_checked(dict, "srp_amrat", n);
  if (!srp_amrat) return false;
  auto srp_cr = column_view_checked(dict, "srp_cr", n);
  if (!srp_cr) return false;
  auto srp_variance = column_view_checked(dict, "srp_amrat_variance", n);
  if (!srp_variance) return false;
  // Empty when the key is absent: no row has a system then.
  std::vector<std::optional<std::string>> systems;
  if (PyObject* value = lookup(dict, "phot_system", failed)) {
    auto read = optional_texts(value, "phot_system");
    if (!read) return false;
    if (read->size() != n) {
      PyErr_Format(PyExc_ValueError, "'phot_system' length %zu != n %zu", read->size(), n);
      return false;
    }
    systems = std::move(*read);
  } else if (failed) {
    return false;
  }
  auto phot_h = column_view_checked(dict, "phot_h", n);
  if (!phot_h) return false;
  auto slope1 = orbit_column_view_checked(dict, "phot_slope1", n);
  if (!slope1) return false;
  auto slope2 = orbit_column_view_checked(dict, "phot_slope2", n);
  if (!slope2) return false;
  PyObject* has_phot = lookup(dict, "has_phot_covariance", failed);
  if (failed) return false;
  PyObject* phot_cov = lookup(dict, "phot_covariance", failed);
  if (failed) return false;
  auto phot_covariance = PhotCovariance::check(has_phot, phot_cov, n);
  if (!phot_covariance) return false;

  // Every column read by row is long enough before any row is read.
  if (!rows_at_least("epoch_mjd_tdb", epochs->size(), n) || !rows_at_least("elements", elements->size(), n) ||
      !rows_at_least("representation", representations->size(), n) ||
      !rows_at_least("frame", frames->size(), n) || !rows_at_least("origin", origins->size(), n)) {
    return false;
  }
  if (n > 0 && elements->dim(1) < 6) {
    PyErr_Format(PyExc_ValueError, "'elements' needs at least 6 columns, got %zu", elements->dim(1));
    return false;
  }
  const bool covariances_used = covariance && has_covariance;
  if (covariances_used) {
    if (!rows_at_least("has_covariance", has_covariance->size(), n)) return false;
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = has_covariance->at(i) != 0;
    if (any) {
      if (!rows_at_least("covariance", covariance->size(), n)) return false;
      if (covariance->dim(1) < 6 || covariance->dim(2) < 6) {
        PyErr_Format(PyExc_ValueError, "'covariance' blocks must be at least 6x6, got %zux%zu", covariance->dim(1),
                     covariance->dim(2));
        return false;
      }
    }
  }

  sink.begin(n);
  // Each name and origin is parsed once per run of equal values: a column
  // mostly repeats one.
  Representation representation{Representation::Cartesian};
  Frame frame{Frame::Icrf};
  tarsel::Body origin{tarsel::Body::Kind::Sun};
  const std::string* system_text = nullptr;
  tarsel::PhotometricSystem system = tarsel::PhotometricSystem::HG;
  for (std::size_t i = 0; i < n; ++i) {
    Orbit& orbit = sink.slot();
    if (i == 0 || representations->run[i] != representations->run[i - 1]) {
      auto parsed = parse_representation((*representations)[i]);
      if (!parsed) return false;
      representation = *parsed;
    }
    orbit.state.representation = representation;
    if (i == 0 || frames->run[i] != frames->run[i - 1]) {
      auto parsed = parse_frame((*frames)[i]);
      if (!parsed) return false;
      frame = *parsed;
    }
    orbit.state.frame = frame;
    orbit.state.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    for (std::size_t j = 0; j < 6; ++j) orbit.state.elements[j] = elements->at(i, j);
    if (i == 0 || origins->at(i) != origins->at(i - 1)) {
      auto body = origin_from_naif_id(origins->at(i));
      if (!body) return false;
      origin = *body;
    }
    orbit.state.origin = origin;
    if (covariances_used && has_covariance->at(i) != 0) {
      std::array<double, 36> block;
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) block[6 * r + c] = covariance->at(i, r, c);
      }
      orbit.state.covariance = block;
    }
    auto& ng = orbit.non_grav;
    ng.a1 = (*marsden[0])[i];
    ng.a2 = (*marsden[1])[i];
    ng.a3 = (*marsden[2])[i];
    ng.ng_alpha = (*marsden[3])[i];
    ng.ng_r0 = (*marsden[4])[i];
    ng.ng_m = (*marsden[5])[i];
    ng.ng_n = (*marsden[6])[i];
    ng.ng_k = (*marsden[7])[i];
    const double delay = (*dt)[i];
    if (std::isfinite(delay)) ng.non_grav_dt = delay;
    const double delay_variance = (*dt_variance)[i];
    if (std::isfinite(delay_variance) && delay_variance > 0.0) ng.non_grav_dt_variance = delay_variance;
    // Photometry only with a name and a finite H; its covariance only with it.
    if (i < systems.size() && systems[i] && std::isfinite((*phot_h)[i])) {
      if (system_text == nullptr || *systems[i] != *system_text) {
        auto parsed = parse_system(*systems[i]);
        if (!parsed) return false;
        system = *parsed;
        system_text = &*systems[i];
      }
      orbit.photometry = tarsel::Photometry{(*phot_h)[i], (*slope1)[i], (*slope2)[i], system};
      orbit.phot_covariance = phot_covariance->at(i);
    }
    if ((*has_srp)[i] != 0) orbit.srp = orbit_dict_srp_params_at(*srp_amrat, *srp_cr, *srp_variance, i);
    sink.filled(orbit);
  }
  orbit_ids_out = std::move(*orbit_ids);
  object_ids_out = std::move(*object_ids);
  return true;
}

// Builds the owned list, each orbit in place: an orbit is about a kilobyte,
// and moving each one into the list cost as much as filling it.
struct OrbitListSink {
  std::vector<Orbit>& orbits;
  void begin(std::size_t n) { orbits.reserve(n); }
  Orbit& slot() { return orbits.emplace_back(); }
  void filled(Orbit&) {}
};

// Converts each orbit to its engine record as soon as it is filled, through
// one orbit reused for every row, so no list of owned orbits is made. The
// first orbit the engine's conversion refuses is kept, and the later rows are
// still read, so an error of the dictionary wins as before.
struct OrbitRecordSink {
  EngineRows<TarselOrbit>& records;
  std::optional<CallError>& refused;
  std::optional<Orbit> scratch;
  tarsel::OrbitStorage storage;
  std::size_t filled_rows = 0;
  // The one allocation, at the records' final size. Its pages are first
  // touched with the lock released: for a large batch that is a good part of
  // the write, and other Python threads can run meanwhile.
  void begin(std::size_t n) {
    records = EngineRows<TarselOrbit>(n);
    WithoutGil unlocked;
    records.touch();
  }
  Orbit& slot() { return scratch.emplace(); }
  void filled(Orbit& orbit) {
    if (refused) return;
    // Straight into the array; the record points into `storage` only for
    // the ids, thrust and wide columns, which an orbit of the dictionary does
    // not have (its ids go to the writer apart).
    refused = orbit.to_c_into(records[filled_rows], storage);
    if (!refused) ++filled_rows;
  }
};

}  // namespace

PyObject* orbits_to_dict(const OrbitBatch& batch) {
  const std::size_t n = batch.orbits.size();
  OrbitDictColumns columns(n);
  if (!columns.made()) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const Orbit& orbit = batch.orbits[i];
    const auto& state = orbit.state;
    auto tdb = tarsel::to_mjd_tdb(state.epoch.scale, state.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    OrbitRow row;
    row.epoch_tdb = *tdb;
    row.elements = state.elements.data();
    if (state.covariance) row.covariance = state.covariance->data();
    row.representation = state.representation;
    row.frame = state.frame;
    row.origin = static_cast<std::int32_t>(state.origin.naif_id());
    const auto& ng = orbit.non_grav;
    const double marsden[8] = {ng.a1, ng.a2, ng.a3, ng.ng_alpha, ng.ng_r0, ng.ng_m, ng.ng_n, ng.ng_k};
    std::copy(marsden, marsden + 8, row.marsden);
    row.non_grav_dt = ng.non_grav_dt.value_or(kNaN);
    row.non_grav_dt_variance = ng.non_grav_dt_variance.value_or(kNaN);
    if (orbit.srp) {
      row.has_srp = true;
      row.srp_amrat = orbit.srp->srp_amrat;
      row.srp_cr = orbit.srp->srp_cr;
      row.srp_amrat_variance = orbit.srp->srp_amrat_variance.value_or(kNaN);
    }
    if (orbit.photometry) {
      row.phot_system = static_cast<std::int32_t>(orbit.photometry->system);
      row.phot_h = orbit.photometry->h;
      row.phot_slope1 = orbit.photometry->slope1;
      row.phot_slope2 = orbit.photometry->slope2;
    }
    if (orbit.phot_covariance) row.phot_covariance = orbit.phot_covariance->data();
    if (i < batch.orbit_ids.size()) row.orbit_id = batch.orbit_ids[i];
    if (i < batch.object_ids.size() && batch.object_ids[i]) row.object_id = *batch.object_ids[i];
    if (!columns.set(i, row)) return nullptr;
  }
  return columns.finish();
}

namespace {

// Rows the engine counted but did not hand over would silently vanish.
std::optional<CallError> check_orbit_array(const TarselOrbitBatch& batch) {
  if (batch.orbits == nullptr && batch.count != 0) {
    return CallError::local("C ABI returned a null orbits array with count " + std::to_string(batch.count));
  }
  return std::nullopt;
}

// Record i as an owned orbit would check it. A row with the codes of the
// row before it passes as that row did; a file's rows mostly share them.
std::optional<CallError> check_orbit_record(const TarselOrbitBatch& batch, std::size_t i) {
  const TarselOrbit& r = batch.orbits[i];
  const TarselState* previous = i > 0 ? &batch.orbits[i - 1].state : nullptr;
  if (previous == nullptr || r.state.representation != previous->representation ||
      r.state.frame != previous->frame || r.state.origin != previous->origin) {
    auto state = tarsel::StateRecord::from_c(r.state);
    if (!state) return std::move(state).error();
  }
  if (r.n_state_param_cross != 0 || r.n_param_pair_cross != 0) {
    auto wide = tarsel::ParamColumn::list_from_c(r.state_param_cross, r.n_state_param_cross, r.param_pair_cross,
                                                 r.n_param_pair_cross);
    if (!wide) return std::move(wide).error();
  }
  return std::nullopt;
}

}  // namespace

PyObject* orbit_records_to_dict(const TarselOrbitBatch& batch) {
  if (auto error = check_orbit_array(batch)) return to_py_err(*error);
  const std::size_t n = batch.count;
  OrbitDictColumns columns(n);
  if (!columns.made()) return nullptr;
  // Each record is checked as it is read, so the records are walked once;
  // the first refused one gives the error an owned batch would.
  // The origin's NAIF id as an owned state would give it back, found again
  // only when it changes between rows.
  std::optional<std::int32_t> origin_code;
  std::int32_t origin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto error = check_orbit_record(batch, i)) return to_py_err(*error);
    const TarselOrbit& r = batch.orbits[i];
    const TarselState& s = r.state;
    if (origin_code != s.origin) {
      auto body = tarsel::Body::from_naif_id(s.origin);
      if (!body) return to_py_err(CallError::local("C ABI returned unknown NAIF id for origin: " +
                                                    std::to_string(s.origin)));
      origin = static_cast<std::int32_t>(body->naif_id());
      origin_code = s.origin;
    }
    columns.set_record(i, r, origin);
  }
  // The ids apart: the records are not read again, and the strs are made
  // one after another.
  for (std::size_t i = 0; i < n; ++i) {
    const char* orbit_id = batch.orbit_ids == nullptr ? nullptr : batch.orbit_ids[i];
    const char* object_id = batch.object_ids == nullptr ? nullptr : batch.object_ids[i];
    // A missing orbit id reads as empty, a missing object id as None.
    std::optional<std::string_view> object;
    if (object_id != nullptr) object = std::string_view(object_id);
    if (!columns.set_ids(i, orbit_id != nullptr ? std::string_view(orbit_id) : std::string_view(), object)) {
      return nullptr;
    }
  }
  return columns.finish();
}

std::optional<OrbitBatch> orbit_batch_from_dict(PyObject* dict) {
  std::vector<Orbit> orbits;
  OrbitListSink sink{orbits};
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  if (!walk_orbit_dict(dict, orbit_ids, object_ids, sink)) return std::nullopt;
  auto batch = OrbitBatch::make(std::move(orbits), std::move(orbit_ids), std::move(object_ids));
  if (!batch) {
    to_py_err(batch.error());
    return std::nullopt;
  }
  return std::move(*batch);
}

TarselOrbitBatch OrbitRecords::batch() {
  // The writers' ids: an interior NUL gives the empty string, a missing
  // object id a null pointer.
  const std::size_t n = records.size();
  orbit_id_pointers.assign(n, nullptr);
  object_id_pointers.assign(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (orbit_ids[i].find('\0') != std::string::npos) orbit_ids[i].clear();
    orbit_id_pointers[i] = orbit_ids[i].data();
    if (object_ids[i]) {
      if (object_ids[i]->find('\0') != std::string::npos) object_ids[i]->clear();
      object_id_pointers[i] = object_ids[i]->data();
    }
  }
  return TarselOrbitBatch{n == 0 ? nullptr : records.get(),
                          orbit_id_pointers.empty() ? nullptr : orbit_id_pointers.data(),
                          object_id_pointers.empty() ? nullptr : object_id_pointers.data(), n};
}

std::optional<OrbitRecords> orbit_records_from_dict(PyObject* dict) {
  OrbitRecords out;
  OrbitRecordSink sink{out.records, out.refused, std::nullopt, {}, 0};
  if (!walk_orbit_dict(dict, out.orbit_ids, out.object_ids, sink)) return std::nullopt;
  return out;
}

PyObject* query_sbdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"names", "cache_dir"};
  Arguments a("_query_sbdb", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto object_names = extract_text_sequence(a[0], "names");
  if (!object_names) return nullptr;
  std::optional<std::string> cache_dir;
  if (a.given(1)) {
    cache_dir = extract_text(a[1], "cache_dir");
    if (!cache_dir) return nullptr;
  }
  // No names: an empty batch, without asking the engine.
  if (object_names->empty()) return orbit_records_to_dict(TarselOrbitBatch{});
  return orbit_dict_from_engine([&](TarselOrbitBatch* out) -> std::optional<CallError> {
    auto c_names = tarsel::ObjectIdCStrings::collect(*object_names);
    if (!c_names) return std::move(c_names).error();
    auto cache = tarsel::cache_dir_to_c_string(cache_dir);
    if (!cache) return std::move(cache).error();
    std::vector<const char*> pointers;
    for (const std::string& name : *c_names) pointers.push_back(name.c_str());
    const EngineApi& api = EngineApi::ensure_loaded();
    const std::int32_t status =
        api.tarsel_query_sbdb(pointers.data(), pointers.size(), *cache ? (*cache)->c_str() : nullptr, out);
    if (status != 0) return CallError::from_last_error(status);
    return std::nullopt;
  });
}

}  // namespace tarsel_py
