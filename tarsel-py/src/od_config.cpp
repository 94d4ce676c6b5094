/*
 * Reads the nested Python configuration dict of an orbit determination into an OdConfig.
 * od_config_from_dict starts from a default-constructed OdConfig and hands each sub-dictionary to
 * a reader of its own, which fetches single values through the config_ functions; an absent key
 * generally leaves the default in place, and a key that no reader asks for is passed over in
 * silence. Failures come back as false or an empty optional with the Python exception set. A wrong
 * type raises a TypeError or OverflowError with the dotted key path in front, a refused value a
 * ValueError. The path lives in a per-thread stack, so an error has to be named while the guards
 * of its enclosing dictionaries are still in scope.
 */
#include "od_config.hpp"

#include "readers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel_py {

namespace {

using tarsel::Disposition;
using tarsel::OdConfig;

// A borrowed value of the key, null when absent; false on a lookup error.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) return false;
  out = PyDict_GetItemWithError(dict, key_text.get());
  // Null without a pending exception means that the key is absent. A value of None is not absent:
  // it comes back as an object, and each reader decides whether to accept it.
  return out != nullptr || !PyErr_Occurred();
}

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// The keys of the sub-dictionaries being read, outermost first, so that a
// wrong type deep in the dict names its whole path ("rejection.lambda"). Per
// thread: the reader runs with the interpreter lock held, but a conversion
// may run Python code that reads another dict.
thread_local std::vector<std::string> t_key_path;

// Pushes a path segment for the length of a scope, so that each early return of a reader takes it
// off again. Copying is ruled out because a second copy would pop a segment that belongs to an
// enclosing dict.
class WithinKey {
 public:
  explicit WithinKey(std::string key) { t_key_path.push_back(std::move(key)); }
  ~WithinKey() { t_key_path.pop_back(); }
  WithinKey(const WithinKey&) = delete;
  WithinKey& operator=(const WithinKey&) = delete;
};

// Joins the open segments and the key with dots. With "weighting" and "additional_layers[1]" on
// the stack, the key "sigma[0]" gives "weighting.additional_layers[1].sigma[0]".
std::string key_path(std::string_view key) {
  std::string out;
  for (const std::string& k : t_key_path) {
    // An index segment ("[2]") joins its key without a dot.
    if (!out.empty() && k.front() != '[') out += '.';
    out += k;
  }
  if (!out.empty() && !key.empty() && key.front() != '[') out += '.';
  out += key;
  return out;
}

// A pending TypeError or OverflowError of a typed read becomes the same type
// with "{key path}: " in front, its cause carried over; any other exception
// (a refused value already names its key) passes unchanged. Always false.
bool named(std::string_view key) {
  // Needs a pending exception. Since only these two types get the prefix, a ValueError from
  // value_error or from a str that cannot be encoded goes through as it is. It must run once per
  // failure: the type is kept, so a second call would put the path in front again.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  reraise_with_prefix(key_path(key).c_str(), nullptr);
  return false;
}

std::string indexed(std::string_view key, std::size_t i) {
  return std::string(key) + "[" + std::to_string(i) + "]";
}

bool to_text(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(value));
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_f64(PyObject* value, double& out) {
  const double v = PyFloat_AsDouble(value);
  // -1.0 is both a legitimate value and the conversion's error marker, so the pending exception
  // decides. Integers and objects with __float__ convert as well, and NaN and infinity pass, which
  // leaves range checks to the callers.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i32(PyObject* value, std::int32_t& out) {
  // Going through __index__ accepts Python and NumPy integers but refuses every float, even 3.0,
  // instead of truncating it.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // On overflow the conversion returns -1 and sets the flag but no exception, so the error is
  // raised here. The value 2147483648 fits a long long and is caught by the range test instead.
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool to_u64(PyObject* value, std::uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals the largest legitimate value, 2^64 - 1, so the pending exception is
  // checked too. A negative number also ends here as an OverflowError, and its message is replaced
  // so that all integer readers report a range error in the same words.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return false;
  }
  out = v;
  return true;
}

// ASCII A-Z lowered, nothing else touched.
std::string lowered(std::string text) {
  // Done by hand so that the result does not depend on the C locale and the bytes of multi-byte
  // UTF-8 characters stay untouched.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A choice key: absent gives none, present a lowered str.
bool config_naming(PyObject* dict, const char* key, std::optional<std::string>& out) {
  // For an absent key `out` keeps what it held, so a caller that reuses one variable for several
  // keys has to reset it in between. Lowering makes the choices case-insensitive, which is why the
  // readers compare with lower-case names only.
  if (!config_string(dict, key, out)) return false;
  if (out) *out = lowered(std::move(*out));
  return true;
}

// Returns false in every case so that a reader can refuse a value with `return value_error(...)`.
bool value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Present and not None.
bool present(PyObject* dict, const char* key, bool& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  out = value != nullptr && value != Py_None;
  return true;
}

// Walks the sequence under `key`, which must not be a str; a wrong type
// names the key, or the key and the item's index.
template <class F>
bool for_each_in_sequence(PyObject* object, std::string_view key, F&& item_fn) {
  // A str would otherwise be walked character by character and fail, if at all, with a misleading
  // message about its items.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not split into a sequence");
    return named(key);
  }
  // This lets through lists, tuples and arrays but refuses sets, dicts and generators, although
  // those could be iterated too.
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(object));
    return named(key);
  }
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return named(key);
  std::size_t i = 0;
  // The iterator returns null both at its end and on an error, so the loop stops for either and
  // the pending exception is checked afterwards.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    // The callback must have set an exception when it returns false. The counter names the
    // culprit: a wrong second item of "sigma" is reported as "sigma[1]".
    if (!item_fn(item.get())) return named(indexed(key, i));
    ++i;
  }
  return !PyErr_Occurred() || named(key);
}

// Matches the exact lower-case words. The callers pass the text as given, so "Solved" is refused
// here, unlike the choices read through config_naming.
std::optional<Disposition> disposition_named(std::string_view text) {
  if (text == "fixed") return Disposition::Fixed;
  if (text == "solved") return Disposition::Solved;
  if (text == "considered") return Disposition::Considered;
  return std::nullopt;
}

// Reads layer i into `out`, which is assigned only on success. Each kind refuses the fields that
// belong to the other one rather than ignoring them, so a setting that would have no effect is
// reported to the user.
bool read_weighting_layer(PyObject* layer, std::size_t i, tarsel::WeightingLayer& out) {
  if (!PyDict_Check(layer)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(layer));
    // The item itself has the wrong type, so it is named before its segment is pushed; from the
    // guard below onwards, errors are named as keys inside the layer.
    return named(indexed("additional_layers", i));
  }
  const WithinKey within(indexed("additional_layers", i));
  std::optional<std::string> kind;
  if (!config_naming(layer, "kind", kind)) return false;
  if (!kind) return value_error("weighting layer missing 'kind'");
  const std::string index = std::to_string(i);
  if (*kind == "nightly_deweighting") {
    std::optional<std::string> code;
    if (!config_string(layer, "obs_code", code)) return false;
    // An absent or empty code is accepted, since this kind applies to every station anyway; only a
    // code that asks for one station is refused.
    if (code && !code->empty()) {
      return value_error("weighting layer " + index + " (nightly_deweighting): obs_code " + quoted(*code) +
                         " is not supported — nightly de-weighting groups per station internally and always applies "
                         "to every station; use an observatory_rule layer for per-station sigmas");
    }
    // present() counts None as not given, so a layer dict that carries every field with None in
    // the unused ones is still accepted.
    for (const char* key : {"sigma", "start_epoch_mjd_tdb", "end_epoch_mjd_tdb", "scale"}) {
      bool set = false;
      if (!present(layer, key, set)) return false;
      if (set) {
        return value_error("weighting layer " + index + " (nightly_deweighting): field " + quoted(key) +
                           " is not read by this layer kind; remove it or use an observatory_rule layer");
      }
    }
    // The gap stays at 0.5 days unless the key overrides it.
    tarsel::NightlyDeweighting nightly{0.5};
    if (!config_f64(layer, "max_gap_days", nightly.max_gap_days)) return false;
    out = nightly;
    return true;
  }
  if (*kind == "observatory_rule") {
    bool set = false;
    if (!present(layer, "max_gap_days", set)) return false;
    if (set) {
      return value_error("weighting layer " + index +
                         " (observatory_rule): field \"max_gap_days\" is not read by this layer kind; remove it or "
                         "use a nightly_deweighting layer");
    }
    tarsel::ObservatoryRule rule;
    std::optional<std::string> code;
    if (!config_string(layer, "obs_code", code)) return false;
    if (!code) return value_error("observatory_rule layer missing obs_code");
    rule.obs_code = *code;
    PyObject* sigma = nullptr;
    if (!lookup(layer, "sigma", sigma)) return false;
    if (sigma == nullptr) return value_error("observatory_rule layer missing sigma");
    std::vector<double> pair;
    // All items are collected before they are counted, so the message below can state the length
    // received. A non-number is reported first, with its index.
    if (!for_each_in_sequence(sigma, "sigma", [&](PyObject* item) {
          double v = 0.0;
          if (!to_f64(item, v)) return false;
          pair.push_back(v);
          return true;
        })) {
      return false;
    }
    if (pair.size() != 2) {
      return value_error("observatory_rule sigma must be 2-element list, got " + std::to_string(pair.size()));
    }
    for (double s : pair) {
      // Refuses zero, negative, infinite and NaN sigmas. The message shows both numbers whichever
      // one is at fault: a pair of 0.5 and 0 is printed as [0.5, 0.0].
      if (!(std::isfinite(s) && s > 0.0)) {
        return value_error("weighting layer " + index + " (observatory_rule, obs_code " + quoted(rule.obs_code) +
                           "): sigma must be finite and > 0 arcsec, got [" + shortest_double(pair[0]) + ", " +
                           shortest_double(pair[1]) + "]");
      }
    }
    rule.sigma = {pair[0], pair[1]};
    // An absent key and None both leave the bound unset.
    for (auto [key, slot] : {std::pair{"start_epoch_mjd_tdb", &rule.start_epoch_mjd_tdb},
                             std::pair{"end_epoch_mjd_tdb", &rule.end_epoch_mjd_tdb}}) {
      PyObject* value = nullptr;
      if (!lookup(layer, key, value)) return false;
      if (value != nullptr && value != Py_None) {
        double v = 0.0;
        if (!to_f64(value, v)) return named(key);
        *slot = v;
      }
    }
    if (!config_f64(layer, "scale", rule.scale)) return false;
    out = std::move(rule);
    return true;
  }
  return value_error("unknown weighting layer kind: " + *kind);
}

bool read_weighting(PyObject* dict, tarsel::WeightingConfig& w) {
  // A "weighting" dict starts from this preset of defaults and not from what `w` held, and the
  // keys below then override single fields.
  w = tarsel::WeightingConfig::default_layers();
  if (!config_bool(dict, "enabled", w.enabled)) return false;
  std::optional<std::string> preset;
  if (!config_naming(dict, "preset", preset)) return false;
  if (preset) {
    if (*preset == "none") {
      w.preset = tarsel::WeightingPreset::None;
    } else if (*preset == "vfcc2017") {
      w.preset = tarsel::WeightingPreset::Vfcc2017;
    } else if (*preset == "neodys") {
      w.preset = tarsel::WeightingPreset::Neodys;
    } else {
      return value_error("unknown weighting preset: " + *preset);
    }
  }
  if (!config_f64(dict, "default_sigma_arcsec", w.default_sigma_arcsec)) return false;
  PyObject* policy = nullptr;
  // Read by hand instead of through config_naming because None is accepted here and keeps the
  // default, while config_naming raises a TypeError for None.
  if (!lookup(dict, "sigma_policy", policy)) return false;
  if (policy != nullptr && policy != Py_None) {
    std::string text;
    if (!to_text(policy, text)) return named("sigma_policy");
    text = lowered(std::move(text));
    if (text == "default_only") {
      w.sigma_policy = tarsel::SigmaPolicy::DefaultOnly;
    } else if (text == "floor") {
      w.sigma_policy = tarsel::SigmaPolicy::Floor;
    } else {
      return value_error("unknown sigma_policy: " + text);
    }
  }
  PyObject* layers = nullptr;
  if (!lookup(dict, "additional_layers", layers)) return false;
  if (layers != nullptr && layers != Py_None) {
    // Any iterable will do here, a generator included, as the layers are walked once and
    // collected.
    Ref iterator = Ref::steal(PyObject_GetIter(layers));
    if (!iterator) return named("additional_layers");
    std::vector<tarsel::WeightingLayer> out;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      tarsel::WeightingLayer layer = tarsel::NightlyDeweighting{0.5};
      // The number of layers collected so far is the index of the current item, because each
      // success appends exactly one.
      if (!read_weighting_layer(item.get(), out.size(), layer)) return false;
      out.push_back(std::move(layer));
    }
    if (PyErr_Occurred()) return named("additional_layers");
    // Assigned only once all layers have been read, and as a replacement: an empty list removes
    // the default layers, while an absent key or None keeps them.
    w.additional_layers = std::move(out);
  }
  return true;
}

bool read_debiasing(PyObject* dict, tarsel::DebiasingConfig& d) {
  if (!config_bool(dict, "enabled", d.enabled)) return false;
  std::optional<std::string> resolution;
  if (!config_naming(dict, "resolution", resolution)) return false;
  if (resolution) {
    if (*resolution == "standard") {
      d.resolution = 0;
    } else if (*resolution == "hires") {
      d.resolution = 1;
    } else {
      return value_error("unknown debiasing resolution: " + *resolution);
    }
  }
  PyObject* path = nullptr;
  if (!lookup(dict, "bias_dat_path", path)) return false;
  // None keeps the path that the configuration already had.
  if (path != nullptr && path != Py_None) {
    std::string text;
    if (!to_text(path, text)) return named("bias_dat_path");
    d.bias_dat_path = std::move(text);
  }
  return true;
}

bool read_origin(PyObject* dict, std::optional<tarsel::Body>& origin) {
  std::optional<std::string> mode;
  if (!config_naming(dict, "mode", mode)) return false;
  // Once the sub-dictionary is given there is no default mode, so an empty dict is an error and
  // not a silent "auto".
  if (!mode) return value_error("origin.mode is required");
  if (*mode == "auto") {
    origin.reset();
    return true;
  }
  if (*mode == "explicit") {
    std::optional<std::int32_t> id;
    if (!config_naif_id(dict, id)) return false;
    // config_naif_id leaves the id unset for None as well as for an absent key, so both end in
    // this message. An id in a dict whose mode is "auto" is not looked at.
    if (!id) return value_error("origin.naif_id is required when mode = 'explicit'");
    auto body = tarsel::Body::from_naif_id(*id);
    if (!body) return value_error("unknown NAIF id in origin.naif_id: " + std::to_string(*id));
    origin = *body;
    return true;
  }
  return value_error("unknown origin.mode: " + *mode);
}

bool read_output_epoch(PyObject* dict, tarsel::OutputEpoch& epoch) {
  std::optional<std::string> mode;
  if (!config_naming(dict, "mode", mode)) return false;
  if (!mode) return value_error("output_epoch.mode is required");
  if (*mode == "midarc" || *mode == "mid_arc") {
    epoch = tarsel::MidArc{};
  } else if (*mode == "last" || *mode == "last_observation") {
    epoch = tarsel::LastObservation{};
  } else if (*mode == "iod" || *mode == "iod_epoch") {
    epoch = tarsel::InitialOrbitEpoch{};
  } else if (*mode == "epoch" || *mode == "explicit") {
    // The date is read for the explicit mode only; with another mode, an "mjd_tdb" in the dict has
    // no effect.
    PyObject* mjd = nullptr;
    if (!lookup(dict, "mjd_tdb", mjd)) return false;
    if (mjd == nullptr) return value_error("output_epoch.mjd_tdb is required when mode = 'explicit'");
    double value = 0.0;
    if (!to_f64(mjd, value)) return named("mjd_tdb");
    epoch = tarsel::ExplicitEpoch{value};
  } else {
    return value_error("unknown output_epoch.mode: " + *mode);
  }
  return true;
}

bool read_solve_for_flags(PyObject* dict, tarsel::SolveForFlags& flags) {
  PyObject* thrust = nullptr;
  if (!lookup(dict, "thrust", thrust)) return false;
  if (thrust != nullptr) {
    std::vector<std::string> entries;
    if (!for_each_in_sequence(thrust, "thrust", [&](PyObject* item) {
          std::string text;
          if (!to_text(item, text)) return false;
          entries.push_back(std::move(text));
          return true;
        })) {
      return false;
    }
    constexpr std::size_t kMaxThrust = 3;
    // The limit is checked before the loop that writes the slots, which keeps the index k at 2 or
    // below. The entries are gathered first so that the message can give their number.
    if (entries.size() > kMaxThrust) {
      return value_error("solve_for_flags['thrust'] has " + std::to_string(entries.size()) +
                         " entries but the engine's maximum is " + std::to_string(kMaxThrust) +
                         " — the 17-column wide budget is shared across the state, Marsden, DT, AMRAT and thrust "
                         "axes");
    }
    // The position in the list is the slot. A list of "solved" and "fixed" sets slots 0 and 1, and
    // slot 2 keeps its default.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      auto d = disposition_named(entries[k]);
      if (!d) {
        return value_error("solve_for_flags['thrust'][" + std::to_string(k) + "]: unknown disposition " +
                           quoted(entries[k]) + "; expected \"fixed\", \"solved\" or \"considered\"");
      }
      flags.thrust_dispositions[k] = *d;
    }
  }
  for (auto [key, slot] : {std::pair{"marsden", &flags.marsden}, std::pair{"dt", &flags.dt},
                           std::pair{"amrat", &flags.amrat}}) {
    // disposition_from_py gives Fixed for an absent key, so these three slots are assigned on
    // every successful read, whatever they held before.
    auto d = disposition_from_py(dict, key);
    if (!d) return false;
    *slot = *d;
  }
  return true;
}

bool read_photometry(PyObject* dict, tarsel::PhotometryConfig& p) {
  std::optional<std::string> model;
  if (!config_naming(dict, "model", model)) return false;
  if (model) {
    // The model is handed on as an integer code, so the numbers in these branches have to agree
    // with what the engine expects; several spellings map to 1.
    if (*model == "auto") {
      p.model = 0;
    } else if (*model == "h" || *model == "honly" || *model == "h_only") {
      p.model = 1;
    } else if (*model == "hg") {
      p.model = 2;
    } else if (*model == "hg12") {
      p.model = 3;
    } else if (*model == "hg1g2") {
      p.model = 4;
    } else {
      return value_error("unknown photometry model: " + *model);
    }
  }
  // The chain stops at the first failure, so the pending exception is the one for that key. Fields
  // read earlier may already be changed, which is harmless because the caller reads into a local
  // that it then drops.
  return config_f64(dict, "sigma_lightcurve", p.sigma_lightcurve) &&
         config_bool(dict, "include_rejected", p.include_rejected) &&
         config_int(dict, "max_irls_iterations", p.max_irls_iterations) && config_f64(dict, "huber_k", p.huber_k);
}

bool read_rejection(PyObject* dict, tarsel::RejectionConfig& r) {
  if (!config_bool(dict, "enabled", r.enabled)) return false;
  std::optional<std::string> kind;
  if (!config_naming(dict, "kind", kind)) return false;
  // Without "kind" the default stays, and the numeric settings below are read whichever kind is in
  // force.
  if (kind) {
    if (*kind == "adaptive") {
      r.kind = TARSEL_REJECTION_KIND_ADAPTIVE;
    } else if (*kind == "cmc2003") {
      r.kind = TARSEL_REJECTION_KIND_CMC2003;
    } else {
      return value_error("rejection.kind must be 'adaptive' or 'cmc2003' (got '" + *kind + "')");
    }
  }
  return config_f64(dict, "chi2_base", r.chi2_base) && config_f64(dict, "lambda", r.lambda) &&
         config_f64(dict, "max_threshold", r.max_threshold) && config_f64(dict, "chi2_rej", r.chi2_rej) &&
         config_f64(dict, "chi2_rec", r.chi2_rec) && config_int(dict, "max_passes", r.max_passes);
}

// Reads a sub-dictionary with `body` when the key is present; a wrong type
// inside names the key path through it.
template <class F>
bool with_subdict(PyObject* dict, const char* key, F&& body) {
  PyObject* sub = nullptr;
  if (!config_subdict(dict, key, sub)) return false;
  // An absent key succeeds without running the body, so the defaults stand. None is not treated as
  // absent: config_subdict refuses it with a TypeError.
  if (sub == nullptr) return true;
  // Pushed only after config_subdict has checked the value's type, since an error about the
  // sub-dictionary itself is named by its key alone and would otherwise show the key twice.
  const WithinKey within(key);
  return body(sub);
}

}  // namespace

bool config_f64(PyObject* dict, const char* key, double& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  // The three outcomes in order: absent leaves `out` unchanged and succeeds, a good value is
  // stored, and a failed conversion gets the key path in front and yields false.
  return value == nullptr || to_f64(value, out) || named(key);
}

bool config_int(PyObject* dict, const char* key, std::uint32_t& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) return true;
  std::uint64_t v = 0;
  if (!to_u64(value, v)) return named(key);
  // to_u64 accepts more than the target can hold. Without this test 4294967296 would be cast down
  // to 0.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return named(key);
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool config_usize(PyObject* dict, const char* key, std::uint64_t& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  return value == nullptr || to_u64(value, out) || named(key);
}

bool config_bool(PyObject* dict, const char* key, bool& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) return true;
  // Numbers and strings are refused instead of being judged by their truth value, so neither 1 nor
  // "false" passes as a flag.
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  // NumPy's bool scalar is not a subclass of Python's bool and needs a check of its own. It uses
  // NumPy's C function table, which has to be loaded by then.
  if (PyArray_IsScalar(value, Bool)) {
    out = PyArrayScalar_VAL(value, Bool) != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", type_name(value));
  return named(key);
}

bool config_string(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) return true;
  std::string text;
  // Read into a local first, so a failed conversion leaves `out` as it was.
  if (!to_text(value, text)) return named(key);
  out = std::move(text);
  return true;
}

bool config_subdict(PyObject* dict, const char* key, PyObject*& out) {
  // Null with a true result means that the key is absent, null with false that an exception is
  // pending. A returned dict is borrowed from the outer one.
  out = nullptr;
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) return true;
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(value));
    return named(key);
  }
  out = value;
  return true;
}

bool config_naif_id(PyObject* dict, std::optional<std::int32_t>& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, "naif_id", value)) return false;
  // None counts as absent here, and the caller decides whether the id is required.
  if (value == nullptr || value == Py_None) return true;
  std::int32_t id = 0;
  if (!to_i32(value, id)) return named("naif_id");
  out = id;
  return true;
}

// An empty result always comes with an exception set; an absent key is not a failure but gives
// Fixed.
std::optional<Disposition> disposition_from_py(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return std::nullopt;
  if (value == nullptr) return Disposition::Fixed;
  // Tested ahead of the text conversion, which would also refuse a bool but only with a TypeError
  // about str. This message explains what to pass instead.
  if (PyBool_Check(value)) {
    value_error(std::string("solve_for_flags[") + key +
                "] is a bool; pass \"solved\", \"considered\" or \"fixed\" — True/False cannot say whether an unsolved "
                "axis is considered (its uncertainty reaches the posterior) or fixed (it contributes nothing)");
    return std::nullopt;
  }
  std::string text;
  if (!to_text(value, text)) {
    named(key);
    return std::nullopt;
  }
  auto d = disposition_named(text);
  if (!d) {
    value_error(std::string("solve_for_flags[") + key + "]: unknown disposition " + quoted(text) +
                "; expected \"fixed\", \"solved\" or \"considered\"");
  }
  return d;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters where char is signed: bytes of 0x80 and above would be negative
  // there, compare below 0x20 and be escaped. As it is, UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need well over 300 places after it, so 400 characters are enough for any finite
  // value.
  char buffer[400];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double, and the fixed format avoids exponents: 1e-7 gives 0.0000001.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  // Whole numbers come out without a point, so 2 is shown as 2.0 and remains recognisable as a
  // floating-point value.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::optional<OdConfig> od_config_from_dict(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(dict));
    return std::nullopt;
  }
  // A dict read from inside a conversion of another starts a path of its own.
  struct FreshPath {
    // The enclosing path is set aside and put back by the destructor on every way out, so an error
    // in this dict is not reported under keys of another one.
    std::vector<std::string> saved = std::exchange(t_key_path, {});
    ~FreshPath() { t_key_path = std::move(saved); }
  } fresh_path;
  OdConfig c;
  std::optional<std::string> text;
  if (!config_naming(dict, "force_model", text)) return std::nullopt;
  if (text) {
    if (*text == "approximate") {
      c.force_model = 0;
    } else if (*text == "basic") {
      c.force_model = 1;
    } else if (*text == "standard") {
      c.force_model = 2;
    } else {
      value_error("unknown force_model: " + *text);
      return std::nullopt;
    }
  }
  // Each reader returns false with its exception set, and the || chain stops there, so no further
  // key is read while an exception is pending.
  if (!config_f64(dict, "epsilon", c.epsilon) ||
      !config_usize(dict, "max_light_time_iterations", c.max_light_time_iterations) ||
      !config_usize(dict, "num_threads", c.num_threads)) {
    return std::nullopt;
  }
  // Required because config_naming does not touch `text` for an absent key. With force_model
  // "standard" and no "frame", the old text would be compared with the frame names and refused as
  // "unknown frame: standard".
  text.reset();
  if (!config_naming(dict, "frame", text)) return std::nullopt;
  if (text) {
    if (*text == "icrf") {
      c.frame = tarsel::Frame{tarsel::Frame::Icrf};
    } else if (*text == "ecliptic" || *text == "eclipticj2000" || *text == "ecliptic_j2000") {
      c.frame = tarsel::Frame{tarsel::Frame::EclipticJ2000};
    } else if (*text == "itrf93" || *text == "itrf_93") {
      c.frame = tarsel::Frame{tarsel::Frame::Itrf93};
    } else {
      value_error("unknown frame: " + *text);
      return std::nullopt;
    }
  }
  if (!with_subdict(dict, "weighting", [&](PyObject* s) { return read_weighting(s, c.weighting); }) ||
      !with_subdict(dict, "debiasing", [&](PyObject* s) { return read_debiasing(s, c.debiasing); })) {
    return std::nullopt;
  }
  PyObject* excluded = nullptr;
  if (!lookup(dict, "excluded_perturbers_naif", excluded)) return std::nullopt;
  // None is not skipped here: it fails the sequence check and raises a TypeError that names the
  // key.
  if (excluded != nullptr) {
    std::vector<std::int32_t> ids;
    if (!for_each_in_sequence(excluded, "excluded_perturbers_naif", [&](PyObject* item) {
          std::int32_t id = 0;
          if (!to_i32(item, id)) return false;
          ids.push_back(id);
          return true;
        })) {
      return std::nullopt;
    }
    auto bodies = excluded_perturbers_from_list(ids);
    if (!bodies) return std::nullopt;
    // The given list replaces the default exclusions instead of adding to them.
    c.excluded_perturbers = std::move(*bodies);
  }
  if (!with_subdict(dict, "origin", [&](PyObject* s) { return read_origin(s, c.origin); }) ||
      !with_subdict(dict, "iod",
                    [&](PyObject* s) {
                      return config_int(s, "max_triplet_attempts", c.iod.max_triplet_attempts) &&
                             config_f64(s, "max_triplet_span_days", c.iod.max_triplet_span_days) &&
                             config_f64(s, "opposition_gap_days", c.iod.opposition_gap_days) &&
                             config_f64(s, "max_iod_arc_days", c.iod.max_iod_arc_days) &&
                             config_f64(s, "curvature_snr_threshold", c.iod.curvature_snr_threshold) &&
                             config_f64(s, "max_iod_fractional_sigma_a", c.iod.max_iod_fractional_sigma_a);
                    }) ||
      !with_subdict(dict, "output_epoch", [&](PyObject* s) { return read_output_epoch(s, c.output_epoch); }) ||
      !config_int(dict, "max_iterations", c.max_iterations) ||
      !config_f64(dict, "convergence_tol", c.convergence_tol) ||
      !config_bool(dict, "allow_arc_truncation", c.allow_arc_truncation) ||
      !config_bool(dict, "coorbital_enabled", c.coorbital_enabled)) {
    return std::nullopt;
  }
  text.reset();
  if (!config_naming(dict, "solve_for", text)) return std::nullopt;
  if (text) {
    if (*text == "auto") {
      c.solve_for = tarsel::SolveForAuto{};
    } else if (*text == "state" || *text == "state_only") {
      c.solve_for = tarsel::SolveForStateOnly{};
    } else if (*text == "state_and_nongrav" || *text == "state_and_non_grav") {
      c.solve_for = tarsel::SolveForStateAndNonGrav{};
    } else {
      value_error("unknown solve_for: " + *text);
      return std::nullopt;
    }
  }
  // Has to come after "solve_for": both write c.solve_for, and the flags win when both are given.
  // Even an empty dict replaces the earlier choice, with the marsden, dt and amrat axes fixed.
  if (!with_subdict(dict, "solve_for_flags",
                    [&](PyObject* s) {
                      tarsel::SolveForFlags flags;
                      if (!read_solve_for_flags(s, flags)) return false;
                      c.solve_for = flags;
                      return true;
                    }) ||
      !config_bool(dict, "allow_unbracketed_maneuvers", c.allow_unbracketed_maneuvers) ||
      !with_subdict(dict, "photometry",
                    [&](PyObject* s) {
                      // Starts from a default PhotometryConfig and is stored only when every key
                      // has been read. An empty "photometry" dict therefore still stores a
                      // configuration, while an absent key leaves c.photometry alone.
                      tarsel::PhotometryConfig p;
                      if (!read_photometry(s, p)) return false;
                      c.photometry = p;
                      return true;
                    }) ||
      !with_subdict(dict, "auto_escalation",
                    [&](PyObject* s) {
                      auto& a = c.auto_escalation;
                      return config_f64(s, "reduced_chi2", a.reduced_chi2) &&
                             config_f64(s, "at_ct_ratio", a.at_ct_ratio) &&
                             config_f64(s, "min_arc_days", a.min_arc_days) && config_int(s, "min_n_obs", a.min_n_obs);
                    }) ||
      !with_subdict(dict, "acceptability",
                    [&](PyObject* s) {
                      auto& a = c.acceptability;
                      return config_f64(s, "reduced_chi2", a.reduced_chi2) &&
                             config_f64(s, "rms_arcsec", a.rms_arcsec) && config_f64(s, "at_ct_ratio", a.at_ct_ratio) &&
                             config_f64(s, "min_arc_days", a.min_arc_days) &&
                             config_f64(s, "fractional_sigma_a", a.fractional_sigma_a);
                    }) ||
      !config_bool(dict, "fit_station_biases", c.fit_station_biases) ||
      !with_subdict(dict, "station_radec",
                    [&](PyObject* s) {
                      return config_f64(s, "sigma_prior_arcsec", c.station_radec.sigma_prior_arcsec) &&
                             config_usize(s, "min_obs_per_station", c.station_radec.min_obs_per_station);
                    }) ||
      !config_bool(dict, "use_span_grouping", c.use_span_grouping) ||
      !with_subdict(dict, "rejection", [&](PyObject* s) { return read_rejection(s, c.rejection); }) ||
      !config_bool(dict, "auto_force_model", c.auto_force_model)) {
    return std::nullopt;
  }
  // Cleared for the same reason as before "frame": a leftover "solve_for" value would be taken for
  // a representation name.
  text.reset();
  if (!config_naming(dict, "output_representation", text)) return std::nullopt;
  if (text) {
    using R = tarsel::Representation;
    if (*text == "cartesian") {
      c.output_representation = R{R::Cartesian};
    } else if (*text == "keplerian") {
      c.output_representation = R{R::Keplerian};
    } else if (*text == "cometary") {
      c.output_representation = R{R::Cometary};
    } else if (*text == "spherical") {
      c.output_representation = R{R::Spherical};
    } else {
      value_error("unknown output_representation: " + *text);
      return std::nullopt;
    }
  }
  return c;
}

}  // namespace tarsel_py
