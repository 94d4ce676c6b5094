// The propagation and ephemeris configuration dictionaries: partial
// overrides of a settings record, read key by key in a fixed order; the
// first bad value ends the parse with the Python exception set.
#pragma once

#include <optional>
#include <string>

#include "binding.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/propagation.hpp"

namespace tarsel_py {

// The readers of one key. Each returns the outer none with the exception
// set; the inner none when the key is absent (or None, where None counts as
// absent).
std::optional<std::optional<double>> ephem_config_f64(PyObject* dict, const char* key);
std::optional<std::optional<std::uint64_t>> ephem_config_usize(PyObject* dict, const char* key);
std::optional<std::optional<bool>> ephem_config_bool(PyObject* dict, const char* key);
std::optional<std::optional<std::string>> ephem_config_string(PyObject* dict, const char* key);
// A new reference to the sub-dict; an empty Ref when the key is absent.
std::optional<Ref> ephem_config_subdict(PyObject* dict, const char* key);

// The record as the ephemeris configuration starts: Standard tier, the
// ecliptic frame, FirstOrder, every event on at the five-minute cadence and
// the integrator's own defaults.
tarsel::PropagationConfig ephemeris_propagation_defaults();

// Applies the dict to a record its caller has filled; false with the
// exception set, fields of earlier keys keeping their new values.
bool propagation_config_from_dict(tarsel::PropagationConfig& config, PyObject* dict);

// The ValueError of a refused events or diagnostics setting, its message
// unchanged; returns null.
PyObject* propagation_subdict_error(const tarsel::CallError& error);

// The dict applied to `start`, the ephemeris defaults unless the caller has
// changed some of them first.
std::optional<tarsel::EphemerisConfig> ephemeris_config_from_dict(
    PyObject* dict, tarsel::PropagationConfig start = ephemeris_propagation_defaults());

}  // namespace tarsel_py
