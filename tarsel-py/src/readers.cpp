/*
 * Turns Python arguments and dictionaries of columns into tarsel's own values: body lists,
 * uncertainty methods, covariance blocks and rows of events, residuals and ephemerides. Where a
 * Python object is refused, the function returns an empty optional or false with a Python
 * exception already set, and its callers pass that straight up without adding to it. Columns go
 * through one shared lookup that tells an absent key, which gets a fill value, from a present
 * column of the wrong length, which is an error. The row builders read and convert their columns
 * first, settle the row count and the length checks next, and only then fill rows by plain index.
 * Keys and target fields are paired by position in several tables, so those must be edited
 * together.
 */
#include "readers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace tarsel_py {

namespace {

using tarsel::Body;

// The message prefix is a template argument, so each caller below fixes its own wording at compile
// time. The first id that from_naif_id does not know ends the loop and discards what was
// collected, so a caller gets the complete list or none of it. An empty input list is valid and
// gives an empty vector.
template <const char* Message>
std::optional<std::vector<Body>> bodies_from_ids(const std::vector<std::int32_t>& ids) {
  std::vector<Body> out;
  out.reserve(ids.size());
  for (std::int32_t id : ids) {
    auto body = Body::from_naif_id(id);
    if (!body) {
      PyErr_Format(PyExc_ValueError, "%s%d", Message, static_cast<int>(id));
      return std::nullopt;
    }
    out.push_back(*body);
  }
  return out;
}

// These are named arrays because a string literal cannot be passed as a template argument, while
// an array with static storage can. Each text ends in a space, since the id is appended directly
// after it.
constexpr char kOrigin[] = "unknown NAIF id for origin: ";
constexpr char kExcluded[] = "unknown NAIF id in excluded_perturbers: ";
constexpr char kBodyFilter[] = "unknown NAIF id in body_filter: ";

// Looks up one optional column. An absent key is no error: it gives a DictColumn built from the
// fill value alone. A present column must hold exactly n values, neither more nor fewer. The
// length_format must take the key, the actual length and the expected length, in that order,
// because it goes to PyErr_Format unchecked.
template <class T>
std::optional<DictColumn<T>> column_view(PyObject* dict, const char* key, std::size_t n, T fill,
                                         const char* length_format) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "expected a dict, got '%s'", Py_TYPE(dict)->tp_name);
    return std::nullopt;
  }
  PyObject* value = nullptr;
  // Two outcomes are kept apart here: false means the lookup failed, while success with a null
  // value means the key is absent. Only the second may fall back to the fill value.
  if (!dict_lookup(dict, key, value)) return std::nullopt;
  if (value == nullptr) return DictColumn<T>(fill);
  auto view = extract_array<T, 1>(value, key);
  if (!view) return std::nullopt;
  if (view->size() != n) {
    PyErr_Format(PyExc_ValueError, length_format, key, view->size(), n);
    return std::nullopt;
  }
  return DictColumn<T>(*view);
}

// Copies the column by index through DictColumn, so a filled column and a real one take the same
// path. The result has n entries in both cases: with n = 3, an absent key and a fill of 0.0 give
// three zeros. Callers rely on this when they index rows without a bounds check.
template <class T>
std::optional<std::vector<T>> read_column(PyObject* dict, const char* key, std::size_t n, T fill,
                                          const char* length_format) {
  auto column = column_view<T>(dict, key, n, fill, length_format);
  if (!column) return std::nullopt;
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (*column)[i];
  return out;
}

// Both formats consume a string and two sizes in the order used by column_view. They differ only
// in what the expected length is called.
constexpr char kAnyLength[] = "'%s' length %zu != n %zu";
constexpr char kOrbitLength[] = "'%s' length %zu != orbit count %zu";

// The borrowed values of the keys a dictionary must hold, in order;
// ValueError "missing '{key}'" for the first one absent.
bool required_values(PyObject* dict, std::span<const char* const> keys, PyObject** values) {
  // The values array must have room for one pointer per key. The loop stops at the first absent
  // key, so the entries after it stay unwritten and must not be read when this returns false.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!dict_lookup(dict, keys[k], values[k])) return false;
    if (values[k] == nullptr) {
      PyErr_Format(PyExc_ValueError, "missing '%s'", keys[k]);
      return false;
    }
  }
  return true;
}

}  // namespace

// The str test has to come first: a Python str also satisfies PySequence_Check, so "500" would
// otherwise pass and later be read as three one-character items. In both refusals the TypeError is
// set before name_argument_error is called with the argument's name.
bool check_sequence(PyObject* object, const char* name) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not split into a sequence");
    name_argument_error(name);
    return false;
  }
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(object)->tp_name);
    name_argument_error(name);
    return false;
  }
  return true;
}

// Wraps the single id in a one-element list to share the lookup and the error text. A successful
// result holds one body per id, so front() has an element to return.
std::optional<Body> origin_from_naif_id(std::int32_t id) {
  auto bodies = bodies_from_ids<kOrigin>({id});
  if (!bodies) return std::nullopt;
  return bodies->front();
}

// This and the next two functions share one conversion and differ only in the message prefix,
// which tells the Python caller which argument held the unknown id.
std::optional<std::vector<Body>> origins_from_ids(const std::vector<std::int32_t>& ids) {
  return bodies_from_ids<kOrigin>(ids);
}

std::optional<std::vector<Body>> excluded_perturbers_from_list(const std::vector<std::int32_t>& ids) {
  return bodies_from_ids<kExcluded>(ids);
}

std::optional<std::vector<Body>> body_filter_from_list(const std::vector<std::int32_t>& ids) {
  return bodies_from_ids<kBodyFilter>(ids);
}

// Reads the number out of a name such as "orbit_12". Leading zeros and one plus sign are accepted,
// so "orbit_007" and "orbit_+7" both give 7, while "orbit_", "orbit_+" and "orbit_7a" give
// nothing. An empty result is an ordinary answer here: no Python exception is set.
std::optional<std::uint64_t> parse_orbit_index(std::string_view text) {
  constexpr std::string_view prefix = "orbit_";
  // Demanding more characters than the prefix leaves at least one for digits, which the call to
  // front() below needs.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  // Only a lone plus sign after the prefix gets here with nothing left. Without this test it would
  // be read as 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. The
    // largest value is 18446744073709551615: with value at 1844674407370955161, a next digit of 5
    // still passes, but 6 lowers the limit to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Replaces each free-standing "orbit_N" in a message with the caller's own id at index N. With ids
// {"A", "B"}, "orbit_1 failed" becomes "B failed", while "orbit_7", "myorbit_1" and "orbit_1x"
// stay as they are. The search runs over the message and not over the output, so an inserted id
// that itself looks like "orbit_0" is not replaced again.
std::string with_caller_orbit_ids(std::string_view message, const std::vector<std::string>& orbit_ids) {
  constexpr std::string_view prefix = "orbit_";
  // Decides what may not touch a match on either side. Only ASCII letters, digits and the
  // underscore count, so the result does not depend on the locale.
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t at = message.find(prefix, i);
    if (at == std::string_view::npos) break;
    // Starts past the prefix, so end is always beyond at and the outer loop moves forward even
    // when no digits follow.
    std::size_t end = at + prefix.size();
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    const bool whole = (at == 0 || !word(message[at - 1])) && (end == message.size() || !word(message[end])) &&
                       end > at + prefix.size();
    // The index as a plain number (orbit_ids.size() for none) keeps the
    // compiler from seeing an optional read before it is set.
    std::size_t index = orbit_ids.size();
    if (whole) {
      // A number too large for 64 bits fails to parse and leaves index at orbit_ids.size(), which
      // the range test below treats as no match.
      if (const auto parsed = parse_orbit_index(message.substr(at, end - at))) index = *parsed;
    }
    // Copies the text between the previous match and this one, before the replacement, to keep the
    // message in order.
    out.append(message.substr(i, at - i));
    // An empty caller id would erase the reference from the message, so the "orbit_N" text is kept
    // in that case, as it is for an index past the list.
    if (index < orbit_ids.size() && !orbit_ids[index].empty()) {
      out += orbit_ids[index];
    } else {
      out.append(message.substr(at, end - at));
    }
    i = end;
  }
  // Adds what follows the last match, or the entire message if the prefix never occurred.
  out.append(message.substr(std::min(i, message.size())));
  return out;
}

// Maps the integer tag from Python to one method variant. Only the knobs belonging to the chosen
// tag are read, and their values are passed on without a range check. Any other tag sets a
// ValueError that lists the accepted numbers, so that text has to change together with the cases.
std::optional<tarsel::UncertaintyMethod> uncertainty_method_from_tag(std::int32_t tag, const MethodKnobs& k) {
  switch (tag) {
    case 0:
      return tarsel::FirstOrder{};
    case 1:
      return tarsel::SecondOrder{};
    case 2:
      return tarsel::SigmaPoint{k.sigma_n_sigma, k.sigma_samples_per_plane};
    case 3:
      return tarsel::MonteCarlo{k.mc_n_samples, k.mc_seed};
    case 4:
      // The five values are passed by position: three thresholds, then the mixture depth and the
      // components per split. Swapping two of them could still compile and would only show up as
      // different behaviour.
      return tarsel::Auto{k.auto_threshold_first, k.auto_threshold_mixture, k.auto_threshold_ip_skip,
                          k.auto_gmm_max_depth, k.auto_gmm_components_per_split};
    case 5:
      return tarsel::GaussianMixture{k.gm_threshold, k.gm_max_depth, k.gm_components_per_split};
    default:
      PyErr_Format(PyExc_ValueError,
                   "unsupported uncertainty_method %d; expected 0 (FIRST_ORDER), 1 (SECOND_ORDER), 2 (SIGMA_POINT), "
                   "3 (MONTE_CARLO), 4 (AUTO), or 5 (GAUSSIAN_MIXTURE)",
                   static_cast<int>(tag));
      return std::nullopt;
  }
}

// The actual count comes before the expected one, both here and in the message. Equality is
// required, so a longer list is refused as well as a shorter one.
bool check_aligned_with_method_tags(const char* name, std::size_t entries, std::size_t tags) {
  if (entries == tags) return true;
  PyErr_Format(PyExc_ValueError, "%s must be positionally aligned with method_tags: got %zu entries for %zu method tags",
               name, entries, tags);
  return false;
}

bool check_aligned_with_kinds(const char* name, std::size_t entries, std::size_t kinds) {
  if (entries == kinds) return true;
  PyErr_Format(PyExc_ValueError,
               "%s must be positionally aligned with kinds: got %zu entries for %zu planned observations", name,
               entries, kinds);
  return false;
}

// Builds one method per tag from parallel lists. Each knob list must have as many entries as there
// are tags, even where a tag ignores that knob: tags {0, 3} need two seeds, although only the
// second is used. Two empty sides are fine and give an empty result.
std::optional<std::vector<tarsel::UncertaintyMethod>> methods_from_arrays(const std::vector<std::int32_t>& tags,
                                                                          const MethodKnobLists& k) {
  const std::size_t n = tags.size();
  // Pairs each length with the argument name that the Python caller knows. The order of this table
  // decides which mismatch is reported when several lists are wrong.
  const std::pair<const char*, std::size_t> lengths[] = {
      {"method_sigma_n_sigma", k.sigma_n_sigma.size()},
      {"method_sigma_samples_per_plane", k.sigma_samples_per_plane.size()},
      {"method_mc_n_samples", k.mc_n_samples.size()},
      {"method_mc_seed", k.mc_seed.size()},
      {"method_gm_threshold", k.gm_threshold.size()},
      {"method_gm_max_depth", k.gm_max_depth.size()},
      {"method_gm_components_per_split", k.gm_components_per_split.size()},
      {"method_auto_threshold_first", k.auto_threshold_first.size()},
      {"method_auto_threshold_mixture", k.auto_threshold_mixture.size()},
      {"method_auto_threshold_ip_skip", k.auto_threshold_ip_skip.size()},
      {"method_auto_gmm_max_depth", k.auto_gmm_max_depth.size()},
      {"method_auto_gmm_components_per_split", k.auto_gmm_components_per_split.size()},
  };
  // This has to finish before the loop below, which indexes the knob lists without bounds checks.
  for (const auto& [name, length] : lengths) {
    if (!check_aligned_with_method_tags(name, length, n)) return std::nullopt;
  }
  std::vector<tarsel::UncertaintyMethod> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Filled by position, so the order must follow the members of MethodKnobs: sigma, Monte Carlo,
    // mixture, then auto. A new knob needs a value here and a length entry in the table above.
    const MethodKnobs knobs{k.sigma_n_sigma[i],        k.sigma_samples_per_plane[i], k.mc_n_samples[i],
                            k.mc_seed[i],              k.gm_threshold[i],            k.gm_max_depth[i],
                            k.gm_components_per_split[i], k.auto_threshold_first[i], k.auto_threshold_mixture[i],
                            k.auto_threshold_ip_skip[i], k.auto_gmm_max_depth[i],    k.auto_gmm_components_per_split[i]};
    auto method = uncertainty_method_from_tag(tags[i], knobs);
    if (!method) return std::nullopt;
    out.push_back(std::move(*method));
  }
  return out;
}

// An absent key reads as n NaN values, so a missing quantity stays distinguishable from a real
// zero.
std::optional<std::vector<double>> read_column_checked(PyObject* dict, const char* key, std::size_t n) {
  return read_column<double>(dict, key, n, std::numeric_limits<double>::quiet_NaN(), kAnyLength);
}

// Unlike read_column_checked, an absent key reads as zeros here, and a wrong length is reported
// against the orbit count.
std::optional<std::vector<double>> read_orbit_column_checked(PyObject* dict, const char* key, std::size_t n) {
  return read_column<double>(dict, key, n, 0.0, kOrbitLength);
}

// Without the "has_srp" key each of the n flags is 0, so a dictionary that does not mention it
// reads as having the flag off.
std::optional<std::vector<std::uint8_t>> srp_flags_column(PyObject* dict, std::size_t n) {
  return read_column<std::uint8_t>(dict, "has_srp", n, 0, kOrbitLength);
}

// Applies the same lookup, NaN fill and length rule as read_column_checked, but hands back the
// column view instead of filling a vector.
std::optional<DictColumn<double>> column_view_checked(PyObject* dict, const char* key, std::size_t n) {
  return column_view<double>(dict, key, n, std::numeric_limits<double>::quiet_NaN(), kAnyLength);
}

std::optional<DictColumn<double>> orbit_column_view_checked(PyObject* dict, const char* key, std::size_t n) {
  return column_view<double>(dict, key, n, 0.0, kOrbitLength);
}

std::optional<DictColumn<std::uint8_t>> srp_flags_view(PyObject* dict, std::size_t n) {
  return column_view<std::uint8_t>(dict, "has_srp", n, 0, kOrbitLength);
}

// Validates the flags and covariance blocks together, so that at() can index them for rows below n
// without further checks. If either argument is missing or None, the other is ignored and the
// result holds no covariance. Arrays longer than n are accepted.
std::optional<PhotCovariance> PhotCovariance::check(PyObject* has, PyObject* covariance, std::size_t n) {
  PhotCovariance out;
  if (has == nullptr || has == Py_None || covariance == nullptr || covariance == Py_None) return out;
  auto has_view = extract_array<bool, 1>(has, "has_phot_covariance");
  if (!has_view) return std::nullopt;
  auto cov_view = extract_array<double, 3>(covariance, "phot_covariance");
  if (!cov_view) return std::nullopt;
  if (has_view->size() < n) {
    PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", "has_phot_covariance", has_view->size(), n);
    return std::nullopt;
  }
  bool any = false;
  // Looks for one set flag among the first n and stops there. If none is set, the covariance array
  // may be short or have small blocks, because at() returns before touching it.
  for (std::size_t i = 0; i < n && !any; ++i) any = has_view->at(i);
  if (any) {
    if (cov_view->size() < n) {
      PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", "phot_covariance", cov_view->size(), n);
      return std::nullopt;
    }
    // Larger blocks are allowed and only their leading 3x3 part is used: a 6x6 block passes, a 2x3
    // block does not.
    if (cov_view->dim(1) < 3 || cov_view->dim(2) < 3) {
      PyErr_Format(PyExc_ValueError, "'%s' blocks must be at least %dx%d, got %zux%zu", "phot_covariance", 3, 3,
                   cov_view->dim(1), cov_view->dim(2));
      return std::nullopt;
    }
  }
  // The views are stored only after all checks have passed, so an object that holds them meets the
  // conditions at() depends on.
  out.has_ = has_view;
  out.covariance_ = cov_view;
  return out;
}

// The index must be below the n given to check(). The flag is tested before the block is read,
// since blocks of unflagged rows may not exist. The block is written row by row, so r = 1 and c =
// 2 land at position 5.
std::optional<std::array<double, 9>> PhotCovariance::at(std::size_t i) const {
  if (!has_ || !covariance_ || !has_->at(i)) return std::nullopt;
  std::array<double, 9> block;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) block[3 * r + c] = covariance_->at(i, r, c);
  }
  return block;
}

// A None item becomes an entry without a seed instead of being skipped. This keeps the positions
// in step with the method tags, which methods_from_arrays pairs by index.
std::optional<std::vector<std::optional<std::uint64_t>>> extract_method_mc_seed(PyObject* object) {
  std::vector<std::optional<std::uint64_t>> out;
  const bool ok = for_each_item(object, "method_mc_seed", [&](PyObject* item) {
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    auto value = extract_u64(item, "method_mc_seed");
    if (!value) return false;
    out.emplace_back(*value);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::int32_t>> extract_method_tags(PyObject* object) {
  std::vector<std::int32_t> out;
  const bool ok = for_each_item(object, "method_tags", [&](PyObject* item) {
    auto value = extract_i32(item, "method_tags");
    if (value) out.push_back(*value);
    return value.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> extract_obs_codes(PyObject* object) {
  return extract_text_sequence(object, "obs_codes");
}

// An omitted argument means tag 0, which uncertainty_method_from_tag turns into FirstOrder. The
// range of a given tag is not checked here but in that function.
std::optional<std::int32_t> extract_uncertainty_method(PyObject* object) {
  if (object == nullptr) return 0;
  return extract_i32(object, "uncertainty_method");
}

// The two optional layers mean different things: an empty outer one is a failure with an exception
// set, an empty inner one means that no arcs were given. An empty Python sequence gives a present,
// empty vector, so it differs from None.
std::optional<std::optional<std::vector<Ref>>> extract_thrust_arcs(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<std::vector<Ref>>();
  std::vector<Ref> out;
  const bool ok = for_each_item(object, "thrust_arcs", [&](PyObject* item) {
    // A None item keeps its place as an empty Ref, so the other arcs do not shift to another
    // index.
    out.push_back(item == Py_None ? Ref() : Ref::borrow(item));
    return true;
  });
  if (!ok) return std::nullopt;
  return std::optional<std::vector<Ref>>(std::move(out));
}

// Uses the same two layers as extract_thrust_arcs: outer for failure, inner for an omitted or None
// argument. An explicit 0 is passed on as 0 and is not treated as omitted.
std::optional<std::optional<std::uint64_t>> extract_num_threads(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
  auto value = extract_u64(object, "num_threads");
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>(*value);
}

namespace {

// An optional 1-D column of element type T, copied; an empty vector when the
// key is absent; a present column of another length than n is refused.
template <class T>
std::optional<std::vector<T>> optional_sized_column(PyObject* dict, const char* key, std::size_t n, bool& present) {
  // The flag is needed because an absent key and a present column with n = 0 both return an empty
  // vector. It is set to true only after the length has been accepted.
  present = false;
  PyObject* value = nullptr;
  if (!dict_lookup(dict, key, value)) return std::nullopt;
  if (value == nullptr) return std::vector<T>{};
  auto view = extract_array<T, 1>(value, key);
  if (!view) return std::nullopt;
  std::vector<T> out = copy_1d(*view);
  if (out.size() != n) {
    PyErr_Format(PyExc_ValueError, "'%s' length %zu != n %zu", key, out.size(), n);
    return std::nullopt;
  }
  present = true;
  return out;
}

// A kind code of the events dictionary (-1 for none); a value that names no
// kind reads as absent.
std::uint8_t kind_code(std::int16_t value) {
  // Codes 0 to 254 pass unchanged, and anything else becomes 255: -1, 255 and 300 all do. Without
  // the range test the cast would wrap, and 256 would turn into the valid-looking code 0.
  return value >= 0 && value < 255 ? static_cast<std::uint8_t>(value) : std::uint8_t{255};
}

}  // namespace

// The number of rows is the length of "orbit_ids". The other required columns may be longer, with
// the excess ignored, while an optional numeric column that is present must match the row count
// exactly. Nothing is returned until all rows are filled, so an error never yields a partial list.
std::optional<std::vector<tarsel::EventRow>> events_from_dict(PyObject* dict) {
  static constexpr const char* required_keys[5] = {"orbit_ids", "event_types", "bodies", "body_naif_ids", "epochs"};
  PyObject* values[5];
  if (!required_values(dict, required_keys, values)) return std::nullopt;
  auto orbit_ids = extract_text_sequence(values[0], "orbit_ids");
  if (!orbit_ids) return std::nullopt;
  auto event_types = extract_text_sequence(values[1], "event_types");
  if (!event_types) return std::nullopt;
  auto bodies = extract_text_sequence(values[2], "bodies");
  if (!bodies) return std::nullopt;
  auto naif_ids = extract_array<std::int32_t, 1>(values[3], "body_naif_ids");
  if (!naif_ids) return std::nullopt;
  auto epochs = extract_array<double, 1>(values[4], "epochs");
  if (!epochs) return std::nullopt;
  const std::size_t n = orbit_ids->size();

  // A malformed "object_ids" is ignored: the identifiers are then empty.
  std::vector<std::string> object_ids;
  {
    PyObject* value = nullptr;
    // A failed lookup is still an error. Only a value that was found but cannot be read as text is
    // tolerated.
    if (!dict_lookup(dict, "object_ids", value)) return std::nullopt;
    if (value != nullptr) {
      auto read = extract_text_sequence(value, "object_ids");
      if (read) {
        object_ids = std::move(*read);
      } else {
        // The failed read left an exception set. It must be cleared, because returning normally to
        // Python with an exception pending is itself an error.
        PyErr_Clear();
      }
    }
  }
  // The row loop picks these by number: 0 is the distance in au, 1 the distance in km and 2 the
  // relative velocity.
  static constexpr const char* distance_keys[3] = {"distance_au", "distance_km", "relative_velocity_au_day"};
  std::vector<double> distances[3];
  for (int k = 0; k < 3; ++k) {
    auto column = read_column_checked(dict, distance_keys[k], n);
    if (!column) return std::nullopt;
    distances[k] = std::move(*column);
  }
  // The rest of the propagation's events dictionary, each column optional.
  static constexpr const char* extra_keys[] = {
      "two_body_energy",      "jacobi_constant",      "jacobi_constant_sigma", "jacobi_constant_l1",
      "jacobi_constant_l2",   "impact_latitude_deg",  "impact_longitude_deg",  "impact_altitude_km",
      "shadow_fraction",      "illumination",         "relative_x",            "relative_y",
      "relative_z",           "relative_vx",          "relative_vy",           "relative_vz",
      "effective_radius_au",  "effective_radius_km",  "sigma_distance_au",     "ip_linear",
      "ip_second_order",      "nonlinearity",         "ip_agm",                "ip_mc",
      "kappa",                "threshold_below",      "threshold_above"};
  // This count also sizes the list of target fields in the row loop, where entry k receives the
  // column of key k.
  constexpr std::size_t n_extra = std::size(extra_keys);
  std::vector<double> extras[n_extra];
  for (std::size_t k = 0; k < n_extra; ++k) {
    auto column = read_column_checked(dict, extra_keys[k], n);
    if (!column) return std::nullopt;
    extras[k] = std::move(*column);
  }
  bool has_periapses = false, has_previous = false, has_resolved = false;
  auto periapses = optional_sized_column<std::int32_t>(dict, "n_periapses", n, has_periapses);
  if (!periapses) return std::nullopt;
  auto previous = optional_sized_column<std::int16_t>(dict, "previous_kind", n, has_previous);
  if (!previous) return std::nullopt;
  auto resolved = optional_sized_column<std::int16_t>(dict, "regime_resolved_kind", n, has_resolved);
  if (!resolved) return std::nullopt;

  // The required columns are read by row: each must reach row n - 1 ("bodies"
  // only for rows that name their body by text).
  const std::pair<const char*, std::size_t> lengths[] = {
      {"event_types", event_types->size()}, {"body_naif_ids", naif_ids->size()}, {"epochs", epochs->size()}};
  // Only a shorter column is refused, because the loop below reads indices 0 to n - 1 and nothing
  // beyond.
  for (const auto& [key, length] : lengths) {
    if (length < n) {
      PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, length, n);
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Rows with an id of 1 or more never look at "bodies". With ids {0, 399}, one text is enough;
    // with {399, 0}, row 1 needs a second text and a single one is refused.
    if (naif_ids->at(i) < 1 && i >= bodies->size()) {
      PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", "bodies", bodies->size(), n);
      return std::nullopt;
    }
  }

  std::vector<tarsel::EventRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::EventRow& r = rows[i];
    const std::int32_t id = naif_ids->at(i);
    if (id >= 1) {
      // The numeric id takes precedence over the text. An id that from_naif_id does not know
      // raises nothing here, unlike in bodies_from_ids: the row just carries no body.
      r.body = Body::from_naif_id(id);
    } else if (!(*bodies)[i].empty()) {
      // Text that cannot be parsed is no error either, and r.body keeps its default.
      auto parsed = Body::parse((*bodies)[i]);
      if (parsed) r.body = *parsed;
    }
    r.event_type = (*event_types)[i];
    r.orbit_id = (*orbit_ids)[i];
    // The length of "object_ids" is not checked against n, so rows past its end get an empty
    // identifier.
    r.object_id = i < object_ids.size() ? object_ids[i] : std::string();
    // The epochs are labelled TDB without conversion, so the caller must supply them in that
    // scale.
    r.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    r.distance_au = distances[0][i];
    r.distance_km = distances[1][i];
    r.relative_velocity_au_day = distances[2][i];
    // Must list the fields in the order of extra_keys. A swap would compile and store values under
    // the wrong name, and a missing entry would leave a null pointer that the loop below writes
    // through.
    double* targets[n_extra] = {
        &r.two_body_energy,     &r.jacobi_constant,      &r.jacobi_constant_sigma, &r.jacobi_constant_l1,
        &r.jacobi_constant_l2,  &r.impact_latitude_deg,  &r.impact_longitude_deg,  &r.impact_altitude_km,
        &r.shadow_fraction,     &r.illumination,         &r.relative_x,            &r.relative_y,
        &r.relative_z,          &r.relative_vx,          &r.relative_vy,           &r.relative_vz,
        &r.effective_radius_au, &r.effective_radius_km,  &r.sigma_distance_au,     &r.ip_linear,
        &r.ip_second_order,     &r.nonlinearity,         &r.ip_agm,                &r.ip_mc,
        &r.kappa,               &r.threshold_below,      &r.threshold_above};
    for (std::size_t k = 0; k < n_extra; ++k) *targets[k] = extras[k][i];
    // A negative count leaves the field at its default. Cast directly, -1 would become 4294967295.
    if (has_periapses && (*periapses)[i] >= 0) r.n_periapses = static_cast<std::uint32_t>((*periapses)[i]);
    // The flag guards the index: for an absent key the vector is empty, and reading entry i would
    // run past its end.
    if (has_previous) r.previous_kind = kind_code((*previous)[i]);
    if (has_resolved) r.resolved_kind = kind_code((*resolved)[i]);
  }
  return rows;
}

// The position in the table is the numeric value of the status, so "chi_squared" gives 1.
// Inserting or reordering names changes what the later ones mean unless the enum changes with
// them. The comparison is exact and case-sensitive, and unknown or empty text gives NotEvaluated
// instead of an error.
tarsel::ResidualStatus rejection_reason_from_name(std::string_view name) {
  static constexpr std::string_view names[16] = {
      "accepted",         "chi_squared",          "sigma_clip",
      "cooks_distance",   "adaptive",             "unsupported_observatory",
      "cmc2003",          "radar_observations_unsupported", "occultation_observations_unsupported",
      "outside_arc",      "non_finite_chi2",      "missing_jacobian",
      "spacecraft_kernel_missing", "observer_construction_failed", "never_absorbed",
      "per_observation_site_required"};
  for (std::size_t code = 0; code < std::size(names); ++code) {
    if (name == names[code]) return static_cast<tarsel::ResidualStatus>(code);
  }
  return tarsel::ResidualStatus::NotEvaluated;
}

// Assembles the radar part of row i from separate columns. Any column may be shorter than i: the
// numbers then read as NaN and the degrees of freedom as 0.
tarsel::RadarResidual radar_residual_row_at(std::string_view kind, std::size_t i,
                                            const std::vector<double>& residuals, const std::vector<double>& chi2s,
                                            const std::vector<double>& probabilities,
                                            const std::vector<double>& variances,
                                            const std::vector<std::uint32_t>& dofs) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  auto at = [i](const std::vector<double>& column) { return i < column.size() ? column[i] : nan; };
  tarsel::RadarResidual out;
  // Compares with "doppler" while ignoring ASCII case, so "Doppler" and "DOPPLER" match. The
  // length test comes first and keeps the index inside the text. Any other text, known or not, is
  // taken as Delay.
  bool doppler = kind.size() == 7;
  for (std::size_t k = 0; doppler && k < 7; ++k) {
    char c = kind[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    doppler = c == "doppler"[k];
  }
  out.radar_kind = doppler ? tarsel::RadarResidual::Kind::Doppler : tarsel::RadarResidual::Kind::Delay;
  out.radar_residual = at(residuals);
  out.radar_chi2 = at(chi2s);
  out.radar_probability = at(probabilities);
  out.radar_dof = i < dofs.size() ? static_cast<std::int32_t>(dofs[i]) : 0;
  // The variance is stored only when finite, so an absent or NaN value leaves the field at its
  // default instead of writing NaN into it.
  if (const double v = at(variances); std::isfinite(v)) out.radar_variance = v;
  return out;
}

namespace {

// An optional column of any length; absent reads as empty.
std::optional<std::vector<double>> loose_float_column(PyObject* dict, const char* key) {
  // The length is not checked here, since no row count is passed in. residual_rows_from_dict
  // compares the lengths after reading all columns.
  PyObject* value = nullptr;
  if (!dict_lookup(dict, key, value)) return std::nullopt;
  if (value == nullptr) return std::vector<double>{};
  auto view = extract_array<double, 1>(value, key);
  if (!view) return std::nullopt;
  return copy_1d(*view);
}

// An optional sequence of str or None (None reads as ""); absent is empty.
std::optional<std::vector<std::string>> loose_text_column(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  if (!dict_lookup(dict, key, value)) return std::nullopt;
  std::vector<std::string> out;
  if (value == nullptr) return out;
  const bool ok = for_each_item(value, key, [&](PyObject* item) {
    // None still takes up an entry, so later texts keep their row and the length check counts it.
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    auto s = extract_text(item, key);
    if (s) out.push_back(std::move(*s));
    return s.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

// An optional sequence of unsigned 32-bit counts; absent is empty. With
// none_is_zero a None item reads as 0, the count of a row past the end.
std::optional<std::vector<std::uint32_t>> loose_count_column(PyObject* dict, const char* key,
                                                             bool none_is_zero = false) {
  PyObject* value = nullptr;
  if (!dict_lookup(dict, key, value)) return std::nullopt;
  std::vector<std::uint32_t> out;
  if (value == nullptr) return out;
  const bool ok = for_each_item(value, key, [&](PyObject* item) {
    if (none_is_zero && item == Py_None) {
      out.push_back(0);
      return true;
    }
    auto v = extract_u64(item, key);
    if (!v) return false;
    // Checks the range before narrowing, because the cast would wrap: 4294967296 would become a
    // count of 0.
    if (*v > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<std::uint32_t>(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// Works in three stages: read all columns, compare their lengths with the row count, then fill the
// rows. Only "ra_residuals_arcsec" and "selected" are required. Other absent columns turn into
// NaN, empty text or a fixed default in the row loop.
std::optional<std::vector<tarsel::ResidualRow>> residual_rows_from_dict(PyObject* dict) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Read in the order of the dictionary's documented keys. The row count is
  // the length of the right-ascension column, so it is required: without it
  // every other column would be dropped and an empty file written.
  {
    // Only the presence of the key matters here and the pointer is then dropped. The read below
    // would accept an absent key as an empty column, which would mean zero rows.
    PyObject* value = nullptr;
    static constexpr const char* count_key[1] = {"ra_residuals_arcsec"};
    if (!required_values(dict, count_key, &value)) return std::nullopt;
  }
  auto ra = loose_float_column(dict, "ra_residuals_arcsec");
  if (!ra) return std::nullopt;
  auto dec = loose_float_column(dict, "dec_residuals_arcsec");
  if (!dec) return std::nullopt;
  auto chi2 = loose_float_column(dict, "chi2");
  if (!chi2) return std::nullopt;
  auto probability = loose_float_column(dict, "probability");
  if (!probability) return std::nullopt;
  std::vector<std::uint8_t> selected;
  {
    PyObject* value = nullptr;
    static constexpr const char* selected_key[1] = {"selected"};
    if (!required_values(dict, selected_key, &value)) return std::nullopt;
    // The fit dictionary's flags are a bool array; taking them as they are
    // lets its residual columns reach the writers under the writer's keys
    // alone. Any other dtype but uint8 is still refused.
    if (PyArray_Check(value) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)) == NPY_BOOL) {
      auto view = extract_array<bool, 1>(value, "selected");
      if (!view) return std::nullopt;
      selected.resize(view->size());
      // Both branches end in the same byte vector, with 1 for a selected row here. The row loop
      // later treats any non-zero byte as selected.
      for (std::size_t i = 0; i < selected.size(); ++i) selected[i] = view->at(i) ? 1 : 0;
    } else {
      auto view = extract_array<std::uint8_t, 1>(value, "selected");
      if (!view) return std::nullopt;
      selected = copy_1d(*view);
    }
  }
  // The row loop uses these by number, from 0 for "obs_ids" to 5 for "radar_kinds", so the order
  // must not change on its own.
  static constexpr const char* text_keys[6] = {"obs_ids",           "object_ids",        "obs_codes",
                                               "ast_cats",          "rejection_reasons", "radar_kinds"};
  std::vector<std::string> texts[6];
  for (int k = 0; k < 6; ++k) {
    auto column = loose_text_column(dict, text_keys[k]);
    if (!column) return std::nullopt;
    texts[k] = std::move(*column);
  }
  auto epochs = loose_float_column(dict, "epochs");
  if (!epochs) return std::nullopt;
  auto dofs = loose_count_column(dict, "dofs");
  if (!dofs) return std::nullopt;
  // The fit dictionary holds None for a row without a radar part, where the
  // count is not read.
  auto radar_dofs = loose_count_column(dict, "radar_dofs", true);
  if (!radar_dofs) return std::nullopt;
  // The order carries meaning: entries 0 to 16 go to the fields listed in the row loop, and
  // entries 17 to 20 are the radar residual, chi-squared, probability and variance. A new
  // non-radar key placed among the first group moves the radar indices up.
  static constexpr const char* float_keys[] = {
      "residual_cov_ras",         "residual_cov_decs",          "residual_cov_corrs",
      "rejection_criterions",     "rejection_thresholds",       "rejection_effective_thresholds",
      "rejection_information_losses", "cooks_distances",        "leverages",
      "fractional_informations",  "along_tracks",               "cross_tracks",
      "along_track_errors",       "cross_track_errors",         "track_position_angles",
      "influence_information_losses", "along_cross_covariances", "radar_residuals",
      "radar_chi2s",              "radar_probabilities",        "radar_variances"};
  constexpr std::size_t n_float = std::size(float_keys);
  std::vector<double> floats[n_float];
  for (std::size_t k = 0; k < n_float; ++k) {
    auto column = loose_float_column(dict, float_keys[k]);
    if (!column) return std::nullopt;
    floats[k] = std::move(*column);
  }
  const std::size_t n = ra->size();
  // Every column given has a value per row: a shorter one would give its
  // last rows NaN, or empty texts, and a longer one would lose its extra
  // values, without a word.
  const auto same_length = [&](const char* key, std::size_t size) {
    // Looks the key up again because size alone is ambiguous: an absent column and a present empty
    // one both have size 0. With n = 3, absent "epochs" passes, while an empty array is refused
    // with length 0 != n 3.
    PyObject* value = nullptr;
    if (!dict_lookup(dict, key, value)) return false;
    if (value == nullptr || size == n) return true;
    PyErr_Format(PyExc_ValueError, "'%s' length %zu != n %zu", key, size, n);
    return false;
  };
  // The chain stops at the first mismatch, so that one is reported and no further lookup runs with
  // an exception pending.
  if (!same_length("dec_residuals_arcsec", dec->size()) || !same_length("chi2", chi2->size()) ||
      !same_length("probability", probability->size()) || !same_length("selected", selected.size())) {
    return std::nullopt;
  }
  for (int k = 0; k < 6; ++k) {
    if (!same_length(text_keys[k], texts[k].size())) return std::nullopt;
  }
  if (!same_length("epochs", epochs->size()) || !same_length("dofs", dofs->size()) ||
      !same_length("radar_dofs", radar_dofs->size())) {
    return std::nullopt;
  }
  for (std::size_t k = 0; k < n_float; ++k) {
    if (!same_length(float_keys[k], floats[k].size())) return std::nullopt;
  }
  // After the length checks, a column has either n values or, if its key was absent, none. The
  // bounds test therefore supplies NaN for absent columns only.
  auto at = [](const std::vector<double>& column, std::size_t i) { return i < column.size() ? column[i] : nan; };
  auto text_at = [](const std::vector<std::string>& column, std::size_t i) {
    return i < column.size() ? column[i] : std::string();
  };
  std::vector<tarsel::ResidualRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::ResidualRow& r = rows[i];
    r.ra_residual = (*ra)[i];
    r.dec_residual = at(*dec, i);
    r.chi2 = at(*chi2, i);
    r.probability = at(*probability, i);
    r.selected = i < selected.size() && selected[i] != 0;
    r.obs_id = text_at(texts[0], i);
    // The object id, and the catalogue below, are assigned only when there is text, so an empty or
    // None entry leaves the field at its default.
    if (std::string id = text_at(texts[1], i); !id.empty()) r.object_id = std::move(id);
    r.obs_code = text_at(texts[2], i);
    if (std::string cat = text_at(texts[3], i); !cat.empty()) r.ast_cat = std::move(cat);
    r.rejection_reason = rejection_reason_from_name(text_at(texts[4], i));
    r.obs_epoch = at(*epochs, i);
    // A row gets 2 degrees of freedom when the "dofs" column is absent. The radar count, by
    // contrast, falls back to 0.
    r.dof = i < dofs->size() ? static_cast<std::int32_t>((*dofs)[i]) : 2;
    // Must follow the first 17 entries of float_keys one for one. The loop below pairs them by
    // index alone.
    double* targets[17] = {&r.residual_cov_ra,
                           &r.residual_cov_dec,
                           &r.residual_cov_corr,
                           &r.rejection_criterion,
                           &r.rejection_threshold,
                           &r.rejection_effective_threshold,
                           &r.rejection_information_loss,
                           &r.cooks_distance,
                           &r.leverage,
                           &r.fractional_information,
                           &r.along_track,
                           &r.cross_track,
                           &r.along_track_error,
                           &r.cross_track_error,
                           &r.track_position_angle,
                           &r.influence_information_loss,
                           &r.along_cross_covariance};
    for (std::size_t k = 0; k < 17; ++k) *targets[k] = at(floats[k], i);
    // The kind text decides whether a row has a radar part at all. Without it the radar columns
    // are ignored for this row, even if they hold numbers.
    if (std::string kind = text_at(texts[5], i); !kind.empty()) {
      r.radar = radar_residual_row_at(kind, i, floats[17], floats[18], floats[19], floats[20], *radar_dofs);
    }
  }
  return rows;
}

// The row count comes from "orbit_ids". The other four required columns may be longer but not
// shorter, while the optional ones must match exactly when present.
std::optional<std::vector<tarsel::EphemerisRow>> ephemeris_rows_from_dict(PyObject* dict) {
  static constexpr const char* required_keys[5] = {"orbit_ids", "obs_codes", "epoch_mjd_tdb", "ra_deg", "dec_deg"};
  PyObject* values[5];
  if (!required_values(dict, required_keys, values)) return std::nullopt;
  auto orbit_ids = extract_text_sequence(values[0], "orbit_ids");
  if (!orbit_ids) return std::nullopt;
  auto obs_codes = extract_text_sequence(values[1], "obs_codes");
  if (!obs_codes) return std::nullopt;
  auto epochs = extract_array<double, 1>(values[2], "epoch_mjd_tdb");
  if (!epochs) return std::nullopt;
  auto ra = extract_array<double, 1>(values[3], "ra_deg");
  if (!ra) return std::nullopt;
  auto dec = extract_array<double, 1>(values[4], "dec_deg");
  if (!dec) return std::nullopt;
  const std::size_t n = orbit_ids->size();
  // Kept apart from float_keys because absence means something different: these four read as 0.0,
  // while the twelve below read as NaN.
  static constexpr const char* orbit_keys[4] = {"rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day"};
  static constexpr const char* float_keys[12] = {
      "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
      "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle", "sky_rate"};
  std::vector<double> orbit_columns[4];
  std::vector<double> float_columns[12];
  for (int k = 0; k < 4; ++k) {
    auto column = read_orbit_column_checked(dict, orbit_keys[k], n);
    if (!column) return std::nullopt;
    orbit_columns[k] = std::move(*column);
  }
  for (int k = 0; k < 12; ++k) {
    auto column = read_column_checked(dict, float_keys[k], n);
    if (!column) return std::nullopt;
    float_columns[k] = std::move(*column);
  }
  // The required columns are read by row: each must reach row n - 1.
  const std::pair<const char*, std::size_t> lengths[] = {{"obs_codes", obs_codes->size()},
                                                         {"epoch_mjd_tdb", epochs->size()},
                                                         {"ra_deg", ra->size()},
                                                         {"dec_deg", dec->size()}};
  // Runs before any row is filled, since the loop below reads these columns at each index up to n
  // - 1.
  for (const auto& [key, length] : lengths) {
    if (length < n) {
      PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, length, n);
      return std::nullopt;
    }
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<tarsel::EphemerisRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::EphemerisRow& r = rows[i];
    r.orbit_id = (*orbit_ids)[i];
    r.obs_code = (*obs_codes)[i];
    // As with the events, the epoch is labelled TDB without conversion, which matches the key it
    // was read from.
    r.epoch = tarsel::Epoch{epochs->at(i), tarsel::TimeScale::Tdb};
    r.ra = ra->at(i);
    r.dec = dec->at(i);
    r.rho = orbit_columns[0][i];
    r.vrho = orbit_columns[1][i];
    r.vra = orbit_columns[2][i];
    r.vdec = orbit_columns[3][i];
    // The order must match float_keys, because column k is written through pointer k.
    double* targets[12] = {&r.light_time, &r.phase_angle,     &r.elongation,  &r.heliocentric_distance,
                           &r.mag,        &r.mag_sigma,       &r.zenith_angle, &r.azimuth,
                           &r.hour_angle, &r.lunar_elongation, &r.position_angle, &r.sky_rate};
    for (int k = 0; k < 12; ++k) *targets[k] = float_columns[k][i];
    // No column is read for this state, so it is filled with NaN to keep it from passing for a
    // real position.
    r.aberrated_state.fill(nan);
  }
  return rows;
}

}  // namespace tarsel_py
