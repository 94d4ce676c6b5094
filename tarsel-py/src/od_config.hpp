// The orbit-determination configuration dictionary: one reader shared by
// every determination entry point, with its typed key readers. Everything
// runs with the interpreter lock held and asks nothing of the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "binding.hpp"
#include "tarsel/od.hpp"

namespace tarsel_py {

// The record the dictionary describes, or none with the Python exception
// set (ValueError for a refused value, TypeError/OverflowError from a typed
// read, its text prefixed "{key path}: "). The first failure in reading
// order is the one raised.
std::optional<tarsel::OdConfig> od_config_from_dict(PyObject* dict);

// Typed reads of one key: false with the exception set on failure, a
// TypeError or OverflowError prefixed with the key's path in the dict
// ("rejection.lambda: "); an absent key leaves `out` untouched.
bool config_f64(PyObject* dict, const char* key, double& out);
bool config_int(PyObject* dict, const char* key, std::uint32_t& out);
bool config_usize(PyObject* dict, const char* key, std::uint64_t& out);
bool config_bool(PyObject* dict, const char* key, bool& out);
bool config_string(PyObject* dict, const char* key, std::optional<std::string>& out);
// A borrowed reference to the sub-dictionary, null when absent.
bool config_subdict(PyObject* dict, const char* key, PyObject*& out);
// The "naif_id" key; None counts as absent.
bool config_naif_id(PyObject* dict, std::optional<std::int32_t>& out);

// "marsden", "dt" or "amrat" of a solve_for_flags dictionary: exactly
// "fixed", "solved" or "considered"; absent is fixed; a bool is refused
// because it cannot tell considered from fixed.
std::optional<tarsel::Disposition> disposition_from_py(PyObject* dict, const char* key);

// A text between double quotes with quotes, backslashes and control
// characters escaped, as the messages show codes and keys.
std::string quoted(std::string_view text);
// A double in its shortest round-trip form, integral values with ".0".
std::string shortest_double(double value);

}  // namespace tarsel_py
