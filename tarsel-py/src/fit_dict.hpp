// The fit result dictionary: one delivered orbit fit as flat Python keys,
// with its residual columns, statistics, verdicts and solve bookkeeping.
// Everything runs with the interpreter lock held; each returns false or
// null with the Python exception set.
#pragma once

#include <string_view>
#include <vector>

#include "binding.hpp"
#include "tarsel/od.hpp"
#include "tarsel/od_result.hpp"

namespace tarsel_py {

PyObject* fit_to_dict(const tarsel::OdResult& result);
// One object of a determination: its fit dictionary with "delivered" and
// "object_id", or its failure with the error and its kind.
PyObject* outcome_to_dict(const tarsel::DetermineOutcome& outcome);

// The 35 residual columns, inserted into `dict`.
bool residuals_to_dict(PyObject* dict, const std::vector<tarsel::ResidualRow>& rows);
// The 18 "summary_" keys.
bool fit_summary_to_dict(PyObject* dict, const tarsel::FitSummary& summary);
// The "solved_covariance" sub-dictionary.
PyObject* solve_for_layout_to_dict(const tarsel::SolveForLayout& layout);
// The nine "station_bias_" columns.
bool station_biases_to_dict(PyObject* dict, const std::vector<tarsel::StationBias>& rows);
// The "acceptability_" keys; the radar verdict only when there is one.
bool acceptability_to_dict(PyObject* dict, const tarsel::Acceptability& a);
PyObject* photometry_fit_to_dict(const tarsel::PhotometryFit& fit);

// The name written for a residual status: the engine's sixteen names, and
// "not_evaluated" for no status or any other code.
std::string_view rejection_reason_name(tarsel::ResidualStatus status);

}  // namespace tarsel_py
