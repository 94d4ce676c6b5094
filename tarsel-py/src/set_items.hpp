// Result-dictionary entries under fixed keys that several result builders
// share. Each takes over a caller's object or converts a plain value, and
// returns false with the Python exception set when the insertion fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding.hpp"

namespace tarsel_py {

bool set_item_com(PyObject* dict, Ref value);
bool set_item_non_grav(PyObject* dict, Ref value);
bool set_item_stts(PyObject* dict, Ref value);
bool set_item_bytes_none(PyObject* dict);
bool set_item_bytes(PyObject* dict, std::uint64_t bytes);
bool set_item_body(PyObject* dict, const std::string& body);
bool set_item_candidate_radar_provenance(PyObject* dict, const std::vector<std::vector<std::string>>& provenance);
bool set_item_radar_kinds(PyObject* dict, const std::vector<std::string>& kinds);
bool set_item_radar_dofs(PyObject* dict, const std::vector<std::optional<std::int32_t>>& dofs);
bool set_item_perturber_origins(PyObject* dict, const std::vector<std::int32_t>& naif_ids);
bool set_item_sensitivity_n_params(PyObject* dict, const std::vector<std::uint32_t>& counts);

}  // namespace tarsel_py
