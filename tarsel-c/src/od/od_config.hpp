// The orbit-determination settings record as the engine's configuration,
// shared by the determine, refine and evaluate exports. The conversion starts
// from the engine defaults and overrides them field by field, in the record's
// step order, and stops at the first bad field with its message.
//
// Kept as the record defines it: `frame` is read by nothing; in a zeroed
// record the two three-state fields mean false and tier 0 is Approximate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "morvek/debiasing.hpp"
#include "morvek/od_config.hpp"
#include "morvek/photometry/ladder.hpp"
#include "morvek/station_weights.hpp"
#include "tarsel.h"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// The engine configuration of a record, its prebuilt-system slot empty, or
// the message of the first bad field. Debiasing reads a table only when it
// is enabled: the named file (a directory reads the resolution's file inside
// it), else the resolution's file in `data_dir`, the data directory the
// caller's context was made from, else in the default data directory; a
// table that cannot be read fails the conversion rather than running
// undebiased. With `unnamed_table_left`, the unnamed table is not read: its
// resolution goes there (every field still checked in order) and the caller
// reads it later with unnamed_debiasing_table, from the directory it knows
// by then; a session does so at each refit, from that refit's context.
trelline::Result<morvek::ODConfig, std::string> od_config_from_c(
    const TarselOdConfig& config, const std::optional<std::filesystem::path>& data_dir = std::nullopt,
    std::optional<morvek::DebiasResolution>* unnamed_table_left = nullptr);

// The resolution's table in `data_dir`, else in the default data directory,
// shared by the process; or the failure naming the file and the way out.
trelline::Result<std::shared_ptr<const morvek::DebiasingTable>, std::string> unnamed_debiasing_table(
    morvek::DebiasResolution resolution, const std::optional<std::filesystem::path>& data_dir);

// The failure of the unnamed table (`tried` names its file): the reason, and
// how to determine without debiasing.
std::string default_debiasing_load_error_text(std::string_view tried, const morvek::DebiasError& error);

// "failed to load debiasing table from {path}: {error}".
std::string debiasing_load_error_text(std::string_view path, const morvek::DebiasError& error);

// "failed to load NEODyS weighting preset: {error}".
std::string neodys_preset_error_text(const morvek::StationWeightError& error);

// 0..3 to Cartesian, Keplerian, Cometary, Spherical; otherwise
// "unknown output_representation code: {code}".
trelline::Result<trelline::Representation, std::string> output_representation_from_code(std::int32_t code);

// The photometry block (read when photometry_enabled is non-zero).
trelline::Result<morvek::PhotometryConfig, std::string> photometry_config_from_c(const TarselOdConfig& config);

// The rejection block: settings for the kind, or None when disabled
// (max_passes is set by the caller, whatever `enabled` says).
trelline::Result<morvek::RejectionConfig, std::string> rejection_config_from_c(const TarselOdConfig& config);

// The span (MJD TDB) over which the kernel set holds the segments of the
// Sun, the planetary barycentres, Mercury, Venus, the Earth and the Moon:
// the intersection of each such pair's first start and last end (pairs of
// small bodies are not counted). Nothing when the set holds none of them.
std::optional<std::pair<double, double>> planetary_span(const trelline::SPKSet& spk);

// An explicit output epoch outside `planetary_span` would fail only after
// the whole fit, at the final propagation, and with a message blaming the
// initial orbit: the refusal to give before fitting, naming the key and the
// coverage, and asking whether a Julian date was meant when the value is
// one. Nothing for any other output epoch or an epoch inside the span.
std::optional<std::string> output_epoch_coverage_error(const morvek::ODConfig& config, const trelline::SPKSet* spk);

}  // namespace tarsel::capi
