/*
 * Turns the C configuration struct TarselOdConfig into a morvek::ODConfig, checking it on the way.
 * od_config_from_c starts from a default ODConfig and works through the settings in numbered
 * order, handing weighting, debiasing, photometry and rejection to helpers that return either a
 * value or an error text. The first error ends the conversion, so a caller gets a full
 * configuration or one message, not a half-filled result. Many numeric fields treat zero, a
 * negative number or NaN as "keep the default", while unknown selector codes are errors. Once
 * kernels are loaded, output_epoch_coverage_error can test the finished configuration's explicit
 * output epoch against the span that planetary_span derives from them.
 */
#include "od/od_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "orbit_records.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::err;
using trelline::text::format;

// Infinity counts as positive, so a caller that needs a finite number has to test for that as
// well, as the CMC2003 branch of rejection_config_from_c does.
bool positive(double v) { return v > 0.0; }  // false for NaN

// The four code bytes as a list: "[73, 52, 0, 49]".
std::string byte_list(const char (&code)[4], std::size_t n) {
  // The caller keeps n at 4 or below, the size of the array.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    // The step through unsigned char matters where plain char is signed: byte 0xC3 must print as
    // 195, but converting its value of -61 straight to unsigned would print 4294967235.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(code[i])));
  }
  return out + "]";
}

// NaN and both infinities mean an open end of the time range. Zero does not: it is a real epoch,
// MJD 0, so a zeroed rule gets two bounds at that day rather than none.
std::optional<trelline::Epoch> bound_from_c(double mjd) {
  if (!std::isfinite(mjd)) return std::nullopt;
  return trelline::Epoch::from_mjd_tdb(mjd);
}

// Converts one caller layer; kind 0 becomes an ObservatoryRule and kind 1 a NightlyDeweighting.
// The index i serves only to name the layer in error texts, as in
// "weighting.additional_layers[2]".
trelline::Result<morvek::WeightingLayer, std::string> layer_from_c(const TarselWeightingLayer& layer, std::size_t i) {
  const std::string where = format("weighting.additional_layers[{}]", i);
  if (layer.kind == 0) {
    // A four-character code fills the array and has no terminator, so the scan stops at 4 as well
    // as at the first NUL.
    std::size_t len = 0;
    while (len < 4 && layer.obs_code[len] != '\0') ++len;
    // Bytes after the first NUL would be dropped without notice, so they are refused. For {73, 52,
    // 0, 49} the scan gives len = 2, and the 49 at index 3 triggers the error.
    for (std::size_t k = len; k < 4; ++k) {
      if (layer.obs_code[k] != '\0') {
        return err(format("{}: obs_code has non-zero bytes after the NUL terminator ({}); pack the code left-aligned "
                          "and NUL-pad",
                          where, byte_list(layer.obs_code, 4)));
      }
    }
    // The length is passed explicitly because the array need not end in a NUL.
    const std::string code(layer.obs_code, len);
    // This runs before the character check below, which quotes the code as text in its message.
    // Bytes that are not UTF-8 cannot be shown that way, so they are listed as numbers instead.
    if (!utf8_error(code).empty()) {
      return err(format("{}: obs_code bytes {} are not valid UTF-8", where, byte_list(layer.obs_code, len)));
    }
    if (code.empty()) return err(format("{}: ObservatoryRule has empty obs_code", where));
    // The range 0x21 to 0x7E leaves out the space (0x20), control characters and DEL (0x7F). A
    // valid multi-byte UTF-8 character passes the earlier test but fails here, since its bytes are
    // 0x80 or higher.
    for (char c : code) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E) {
        return err(format("{}: obs_code {} must be printable ASCII with no whitespace — MPC station matching is "
                          "exact and case-sensitive",
                          where, trelline::text::quoted(code)));
      }
    }
    // Zero is not shorthand for 1.0 here, so a layer whose scale was left zeroed is an error
    // rather than an unscaled rule.
    if (!(std::isfinite(layer.scale) && layer.scale > 0.0)) {
      return err(format("{}: ObservatoryRule scale must be finite and > 0, got {}; use 1.0 for no scaling", where,
                        layer.scale));
    }
    morvek::ObservatoryRule rule;
    rule.obs_code = code;
    rule.sigma_ra_arcsec = layer.sigma_ra_arcsec;
    rule.sigma_dec_arcsec = layer.sigma_dec_arcsec;
    rule.start_epoch = bound_from_c(layer.start_epoch_mjd_tdb);
    rule.end_epoch = bound_from_c(layer.end_epoch_mjd_tdb);
    rule.scale = layer.scale;
    return morvek::WeightingLayer(std::move(rule));
  }
  if (layer.kind == 1) {
    // The nightly layer uses max_gap_days alone. The checks from here on refuse a value in the
    // other fields, so that a caller who sets one learns it has no effect instead of having it
    // ignored.
    for (char c : layer.obs_code) {
      if (c != '\0') {
        return err(format("{}: NIGHTLY_DEWEIGHTING does not support obs_code scoping (nightly de-weighting groups per "
                          "station internally and always applies to every station); leave obs_code zeroed, or use an "
                          "OBSERVATORY_RULE layer for per-station sigmas",
                          where));
      }
    }
    // Written as a negated equality so that NaN, which equals nothing, is refused too.
    if (!(layer.sigma_ra_arcsec == 0.0 && layer.sigma_dec_arcsec == 0.0)) {
      return err(format("{}: NIGHTLY_DEWEIGHTING does not read sigma_ra_arcsec/sigma_dec_arcsec; set them to 0.0, or "
                        "use an OBSERVATORY_RULE layer to assign sigmas",
                        where));
    }
    // NaN, infinity and 0.0 all count as "not set" for this kind. Accepting 0.0 lets a
    // zero-initialised layer through, whereas an observatory rule would read it as a real bound.
    for (double bound : {layer.start_epoch_mjd_tdb, layer.end_epoch_mjd_tdb}) {
      if (std::isfinite(bound) && bound != 0.0) {
        return err(format("{}: NIGHTLY_DEWEIGHTING does not support a time range (start/end_epoch_mjd_tdb are not "
                          "read); set them to NaN or 0.0",
                          where));
      }
    }
    if (!(layer.scale == 0.0)) {
      return err(format("{}: NIGHTLY_DEWEIGHTING does not read scale; set it to 0.0", where));
    }
    // Zero is refused rather than replaced by the 0.5 named in the message, so the caller has to
    // state the gap.
    if (!(std::isfinite(layer.max_gap_days) && layer.max_gap_days > 0.0)) {
      return err(format("{}: NIGHTLY_DEWEIGHTING max_gap_days must be finite and > 0 (days), got {}; the production "
                        "default is 0.5",
                        where, layer.max_gap_days));
    }
    return morvek::WeightingLayer(morvek::NightlyDeweighting{layer.max_gap_days});
  }
  return err(format("{}: unsupported weighting layer kind = {} (expected OBSERVATORY_RULE = {} / NIGHTLY_DEWEIGHTING = "
                    "{})",
                    where, layer.kind, 0, 1));
}

// Builds the weighting in three stages: the preset gives the base configuration, sigma_policy may
// override its policy, and the caller's layers are placed ahead of the preset's own. A new preset
// should fill out.layers before that last stage, or its layers will be missing from the chain and
// from the nightly count.
trelline::Result<morvek::WeightingConfig, std::string> weighting_from_c(const TarselOdConfig& c) {
  const auto& w = c.weighting;
  // Checked for every preset, although only preset 0 goes on to use the number. Negative infinity
  // is caught here by the sign test; positive infinity falls to the next check.
  if (std::isnan(w.default_sigma_arcsec) || w.default_sigma_arcsec < 0.0) {
    return err(format("weighting default_sigma_arcsec must be finite and >= 0 (0.0 means \"unset\", resolving to 1.0 "
                      "arcsec); got {}",
                      w.default_sigma_arcsec));
  }
  if (std::isinf(w.default_sigma_arcsec)) {
    return err(std::string("weighting default_sigma_arcsec must be finite (0.0 means \"unset\", resolving to 1.0 "
                           "arcsec); got inf"));
  }
  morvek::WeightingConfig out;
  // Presets 1 and 2 replace the whole of out, so default_sigma_arcsec has no influence on them.
  // With preset 0, a value of 0.0 becomes 1.0 arcsec and 0.7 stays 0.7.
  switch (w.preset) {
    case 0:
      out.default_sigma_arcsec = w.default_sigma_arcsec == 0.0 ? 1.0 : w.default_sigma_arcsec;
      out.sigma_policy = morvek::SigmaPolicy::DefaultOnly;
      break;
    case 1: out = morvek::vfcc2017_station_rules(); break;
    case 2: {
      auto loaded = morvek::load_neodys_station_weights();
      if (!loaded.ok()) return err(neodys_preset_error_text(loaded.error()));
      out = std::move(loaded).value();
      break;
    }
    default:
      return err(format("unsupported weighting.preset = {} (expected NONE = {} / VFCC2017 = {} / NEODYS = {})",
                        static_cast<unsigned>(w.preset), 0, 1, 2));
  }
  // A negative code matches none of these branches and leaves the policy that the preset chose.
  // Zero is therefore an explicit request for DefaultOnly, not a way to keep the preset's policy.
  if (w.sigma_policy == 0) {
    out.sigma_policy = morvek::SigmaPolicy::DefaultOnly;
  } else if (w.sigma_policy == 1) {
    out.sigma_policy = morvek::SigmaPolicy::Floor;
  } else if (w.sigma_policy > 1) {
    return err(format("unsupported weighting.sigma_policy = {}", w.sigma_policy));
  }
  // Caller layers come first in their given order, then the preset's: two caller layers and three
  // preset layers give a chain of five with the caller's at positions 0 and 1. A null pointer
  // counts as no layers, whatever n_additional_layers says.
  std::vector<morvek::WeightingLayer> chain;
  if (w.n_additional_layers > 0 && w.additional_layers != nullptr) {
    chain.reserve(w.n_additional_layers + out.layers.size());
    for (std::size_t i = 0; i < w.n_additional_layers; ++i) {
      auto layer = layer_from_c(w.additional_layers[i], i);
      if (!layer.ok()) return err(std::move(layer).error());
      chain.push_back(std::move(layer).value());
    }
  }
  for (auto& rule : out.layers) chain.push_back(std::move(rule));
  out.layers = std::move(chain);
  // Counted over the joined chain, so a caller's nightly layer and one brought by the preset add
  // up. For four observations in a night one pass gives a factor of 1/2, while two would give 1/4.
  std::size_t nightly = 0;
  for (const auto& layer : out.layers) nightly += std::holds_alternative<morvek::NightlyDeweighting>(layer) ? 1 : 0;
  if (nightly > 1) {
    return err(format("weighting layer chain contains {} NIGHTLY_DEWEIGHTING layers; each additional pass compounds "
                      "the per-night 1/sqrt(N) de-weighting multiplicatively — include exactly one",
                      nightly));
  }
  return out;
}

// Kept apart from the loading so that od_config_from_c can reject bad codes even when it leaves
// reading the table to its caller.
trelline::Result<morvek::DebiasResolution, std::string> debiasing_resolution_from_c(const TarselOdConfig& c) {
  const auto& d = c.debiasing;
  if (d.table_id != 0) return err(format("unsupported debiasing.table_id = {} (expected EFCC2020 = {})", d.table_id, 0));
  if (d.resolution != 0 && d.resolution != 1) {
    return err(format("unsupported debiasing.resolution = {} (expected STANDARD = {} / HIRES = {})", d.resolution, 0,
                      1));
  }
  return d.resolution == 1 ? morvek::DebiasResolution::HIRES : morvek::DebiasResolution::STANDARD;
}

// A null bias_dat_path selects the table from the data directory; otherwise the named path is read
// and data_dir plays no part.
trelline::Result<std::shared_ptr<const morvek::DebiasingTable>, std::string> debiasing_from_c(
    const TarselOdConfig& c, const std::optional<std::filesystem::path>& data_dir) {
  const auto& d = c.debiasing;
  auto resolution = debiasing_resolution_from_c(c);
  if (!resolution.ok()) return err(std::move(resolution).error());
  if (d.bias_dat_path == nullptr) return unnamed_debiasing_table(*resolution, data_dir);
  const std::string path_text(d.bias_dat_path);
  if (const std::string bad = utf8_error(path_text); !bad.empty()) {
    return err(format("debiasing.bias_dat_path is not valid UTF-8: {}", bad));
  }
  // The path names the table file itself; a directory reads the
  // resolution's file inside it.
  const std::filesystem::path path(path_text);
  // With an error_code, is_directory returns false on a failed lookup instead of throwing. A
  // missing path therefore goes to the single-file load, whose failure becomes the error text. The
  // resolution is passed on only for a directory; a path to a file decides the table by itself.
  std::error_code ec;
  auto loaded = std::filesystem::is_directory(path, ec) ? morvek::DebiasingTable::load(path, *resolution)
                                                        : morvek::DebiasingTable::load(path);
  if (!loaded.ok()) return err(debiasing_load_error_text(path_text, loaded.error()));
  return std::shared_ptr<const morvek::DebiasingTable>(
      std::make_shared<const morvek::DebiasingTable>(std::move(loaded).value()));
}

// The range check has to come before the cast, which relies on the Disposition enumerators being
// numbered like the C codes: 0 fixed, 1 solved, 2 considered. The name completes the field path in
// the message.
trelline::Result<morvek::Disposition, std::string> disposition_from_c(std::uint8_t v, const std::string& name) {
  if (v > 2) {
    return err(format("solve_for_flags.{} = {} is not a parameter disposition; the legal values are {} (fixed), {} "
                      "(solved) and {} (considered)",
                      name, static_cast<unsigned>(v), 0, 1, 2));
  }
  return static_cast<morvek::Disposition>(v);
}

}  // namespace

// Takes a bare resolution instead of the C struct, so it also works from the value that
// od_config_from_c stores in unnamed_table_left.
trelline::Result<std::shared_ptr<const morvek::DebiasingTable>, std::string> unnamed_debiasing_table(
    morvek::DebiasResolution resolution, const std::optional<std::filesystem::path>& data_dir) {
  // The table of this resolution in the data directory the caller named,
  // else in the default one; shared by the whole process. A caller who names
  // a directory means it for every file. HIRES never falls back to the
  // standard table.
  auto shared = data_dir ? morvek::load_debiasing_table(*data_dir, resolution)
                         : morvek::load_debiasing_table(resolution);
  if (shared.ok()) return std::move(shared).value();
  const morvek::DebiasError& e = shared.error();
  // Picks the most exact location for the message: the file named by the error, else the expected
  // file in the caller's directory, else a placeholder, because the default directory's path is
  // not known here.
  const std::string tried =
      !e.file().empty() ? e.file().string()
      : data_dir        ? (*data_dir / morvek::debias_file_name(resolution)).string()
                        : format("<default data directory>/{}", morvek::debias_file_name(resolution));
  return err(default_debiasing_load_error_text(tried, e));
}

std::string debiasing_load_error_text(std::string_view path, const morvek::DebiasError& error) {
  return format("failed to load debiasing table from {}: {}", path, error.to_string());
}

std::string default_debiasing_load_error_text(std::string_view tried, const morvek::DebiasError& error) {
  // Debiasing is on by default, so the caller may never have asked for this
  // table: say how to go on without it.
  return format("{}; provide a debiasing table there, name one in debiasing.bias_dat_path, or turn debiasing off "
                "(debiasing.enabled = false) to determine without it",
                debiasing_load_error_text(tried, error));
}

std::string neodys_preset_error_text(const morvek::StationWeightError& error) {
  return format("failed to load NEODyS weighting preset: {}", error.to_string());
}

// Code 0 is Cartesian, so a zeroed field selects that. Other codes outside 0 to 3 are errors and
// do not fall back to it.
trelline::Result<trelline::Representation, std::string> output_representation_from_code(std::int32_t code) {
  switch (code) {
    case 0: return trelline::Representation::Cartesian;
    case 1: return trelline::Representation::Keplerian;
    case 2: return trelline::Representation::Cometary;
    case 3: return trelline::Representation::Spherical;
    default: return err(format("unknown output_representation code: {}", code));
  }
}

// Only a bad model code fails. The numeric settings fall back to the literals below, so a
// sigma_lightcurve of 0.0, -1.0 or NaN becomes 0.2, and zero iterations become 30.
trelline::Result<morvek::PhotometryConfig, std::string> photometry_config_from_c(const TarselOdConfig& config) {
  const auto& p = config.photometry;
  if (p.model >= 5) return err(format("unknown photometry model code: {}", p.model));
  morvek::PhotometryConfig out;
  // Relies on the PhotometryModelChoice enumerators having the same numbers as the C codes; a
  // model added to one side needs the other side and the limit of 5 changed with it.
  out.model = static_cast<morvek::PhotometryModelChoice>(p.model);
  out.sigma_lightcurve = positive(p.sigma_lightcurve) ? p.sigma_lightcurve : 0.2;
  out.max_irls_iterations = p.max_irls_iterations != 0 ? p.max_irls_iterations : 30;
  out.huber_k = positive(p.huber_k) ? p.huber_k : 1.5;
  out.include_astrometric_rejects = p.include_rejected != 0;
  return out;
}

// When rejection is disabled the kind and thresholds are not looked at, so even an unknown kind is
// accepted.
trelline::Result<morvek::RejectionConfig, std::string> rejection_config_from_c(const TarselOdConfig& config) {
  const auto& r = config.rejection;
  if (r.enabled == 0) return morvek::RejectionConfig::none();
  // lambda differs from its neighbours: zero is a usable value, so only a negative number or NaN
  // selects 1.0. A zeroed struct thus gets 9.21 and 100.0 for the thresholds but a lambda of 0.
  if (r.kind == TARSEL_REJECTION_KIND_ADAPTIVE) {
    return morvek::RejectionConfig::adaptive(positive(r.chi2_base) ? r.chi2_base : 9.21,
                                             r.lambda >= 0.0 ? r.lambda : 1.0,
                                             positive(r.max_threshold) ? r.max_threshold : 100.0);
  }
  if (r.kind == TARSEL_REJECTION_KIND_CMC2003) {
    // Defaults are filled in before the two are compared, so setting one alone can fail. With
    // chi2_rej = 6.0 and chi2_rec left at 0.0, the pair becomes 6.0 and 7.0 and is refused below.
    const double rej = positive(r.chi2_rej) ? r.chi2_rej : 8.0;
    const double rec = positive(r.chi2_rec) ? r.chi2_rec : 7.0;
    // Infinity gets through positive(), so it is tested here; NaN has already been replaced by the
    // default.
    if (std::isinf(rej)) return err(format("CMC2003 config: chi2_rej must be finite and positive (got {})", rej));
    if (std::isinf(rec)) return err(format("CMC2003 config: chi2_rec must be finite and positive (got {})", rec));
    // Equal thresholds are refused as well. The gap between them keeps an observation whose
    // chi-square sits near the limit from switching between rejected and recovered on successive
    // passes.
    if (rec >= rej) {
      return err(format("CMC2003 config: chi2_rec ({}) must be strictly less than chi2_rej ({}) for hysteresis", rec,
                        rej));
    }
    morvek::RejectionConfig out;
    out.kind = morvek::RejectionConfig::Kind::Cmc2003;
    out.chi2_rej = rej;
    out.chi2_rec = rec;
    return out;
  }
  return err(format("unsupported rejection.kind = {} (expected TARSEL_REJECTION_KIND_ADAPTIVE = {} or "
                    "TARSEL_REJECTION_KIND_CMC2003 = {})",
                    static_cast<unsigned>(r.kind), TARSEL_REJECTION_KIND_ADAPTIVE, TARSEL_REJECTION_KIND_CMC2003));
}

// Fields the caller leaves unset keep the values of the default-constructed ODConfig. A non-null
// unnamed_table_left asks that a table without a path not be loaded here: its resolution is stored
// there and out.debiasing_table is left alone. The pointer's target is written only in that case,
// so the caller should clear it first, and it may already be set when a later step fails.
trelline::Result<morvek::ODConfig, std::string> od_config_from_c(
    const TarselOdConfig& c, const std::optional<std::filesystem::path>& data_dir,
    std::optional<morvek::DebiasResolution>* unnamed_table_left) {
  morvek::ODConfig out;
  // 1. Force-model tier.
  switch (c.force_model) {
    case 0: out.force_model = trelline::ForceModelTier::Approximate; break;
    case 1: out.force_model = trelline::ForceModelTier::Basic; break;
    case 2: out.force_model = trelline::ForceModelTier::Standard; break;
    // Tier 3 is a known code that is refused, so it has its own message pointing to tier 2 instead
    // of the "unknown" text.
    case 3:
      return err(std::string(
          "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
          "pass 2 for Standard tier"));
    default: return err(format("unknown force model tier: {}", c.force_model));
  }
  // 2.-3. Defaults, then the integrator and light-time settings.
  if (positive(c.epsilon)) out.epsilon = c.epsilon;
  if (c.max_light_time_iterations != 0) out.max_light_time_iterations = c.max_light_time_iterations;
  out.num_threads = c.num_threads;
  // 4. Weighting.
  if (c.weighting.enabled != 0) {
    // Weighting fields are checked only when weighting is enabled; otherwise the default ODConfig
    // weighting stands and bad codes in them go unreported.
    auto weighting = weighting_from_c(c);
    if (!weighting.ok()) return err(std::move(weighting).error());
    out.weighting = std::move(weighting).value();
  }
  // 5. Debiasing: a table is read only when it is asked for.
  if (c.debiasing.enabled != 0 && c.debiasing.bias_dat_path == nullptr && unnamed_table_left != nullptr) {
    // The codes are checked now, so a bad table_id or resolution is reported here and not when the
    // table is read later.
    auto resolution = debiasing_resolution_from_c(c);
    if (!resolution.ok()) return err(std::move(resolution).error());
    *unnamed_table_left = *resolution;
  } else if (c.debiasing.enabled != 0) {
    auto table = debiasing_from_c(c, data_dir);
    if (!table.ok()) return err(std::move(table).error());
    out.debiasing_table = std::move(table).value();
  }
  // 6. Excluded perturbers, in the given order with duplicates.
  if (c.n_excluded_perturbers > 0 && c.excluded_perturbers != nullptr) {
    out.excluded_perturbers.reserve(c.n_excluded_perturbers);
    for (std::size_t k = 0; k < c.n_excluded_perturbers; ++k) {
      // One unknown id fails the whole conversion; it is not skipped, since the fit would then
      // include a body the caller meant to leave out.
      const auto origin = origin_from_naif(c.excluded_perturbers[k]);
      if (!origin) return err(format("unknown NAIF id in excluded_perturbers: {}", c.excluded_perturbers[k]));
      out.excluded_perturbers.push_back(*origin);
    }
  }
  // 7. Initial-orbit limits.
  if (c.iod.max_triplet_attempts != 0) out.iod.max_triplet_attempts = c.iod.max_triplet_attempts;
  if (positive(c.iod.max_triplet_span_days)) out.iod.max_triplet_span_days = c.iod.max_triplet_span_days;
  // The sign carries the meaning: a positive value sets the gap, a negative one such as -1.0
  // clears the optional, and zero or NaN keeps the default.
  if (c.iod.opposition_gap_days > 0.0) {
    out.iod.opposition_gap_days = c.iod.opposition_gap_days;
  } else if (c.iod.opposition_gap_days < 0.0) {
    out.iod.opposition_gap_days.reset();
  }
  if (positive(c.iod.max_iod_arc_days)) out.iod.max_iod_arc_days = c.iod.max_iod_arc_days;
  if (positive(c.iod.curvature_snr_threshold)) out.iod.curvature_snr_threshold = c.iod.curvature_snr_threshold;
  if (positive(c.iod.max_iod_fractional_sigma_a)) {
    out.iod.max_iod_fractional_sigma_a = c.iod.max_iod_fractional_sigma_a;
  }
  // 8. Origin policy.
  if (c.origin.policy == 1) {
    // explicit_naif is read only under policy 1. Policy 0 keeps the default origin and ignores
    // whatever the field holds.
    const auto origin = origin_from_naif(c.origin.explicit_naif);
    if (!origin) return err(format("unknown NAIF body id for origin.explicit_naif: {}", c.origin.explicit_naif));
    out.iod.origin = *origin;
  } else if (c.origin.policy != 0) {
    return err(format("unknown origin.policy: {}", c.origin.policy));
  }
  // 9. Output epoch.
  using EpochKind = morvek::OutputEpoch::Kind;
  // Only mode 2 reads mjd_tdb; the 0.0 in the other modes is a filler. The epoch is not
  // range-checked here because that needs the loaded kernels, which output_epoch_coverage_error
  // receives.
  switch (c.output_epoch.mode) {
    case 0: out.output_epoch = morvek::OutputEpoch{EpochKind::MidArc, 0.0}; break;
    case 1: out.output_epoch = morvek::OutputEpoch{EpochKind::LastObservation, 0.0}; break;
    case 2: out.output_epoch = morvek::OutputEpoch::explicit_epoch(c.output_epoch.mjd_tdb); break;
    case 3: out.output_epoch = morvek::OutputEpoch{EpochKind::IodEpoch, 0.0}; break;
    default: return err(format("unknown output_epoch.mode: {}", c.output_epoch.mode));
  }
  // 10. Solver limits and the three-state flags.
  if (c.max_iterations != 0) out.max_iterations = c.max_iterations;
  if (positive(c.convergence_tol)) out.convergence_tol = c.convergence_tol;
  // Negative keeps the default, zero switches off and a positive value switches on. A zeroed
  // struct therefore turns these two flags off; a caller who wants the defaults must pass a
  // negative value.
  if (c.allow_arc_truncation >= 0) out.allow_arc_truncation = c.allow_arc_truncation > 0;
  if (c.coorbital_enabled >= 0) out.iod.coorbital_enabled = c.coorbital_enabled > 0;
  // 11. Solve-for.
  using morvek::Disposition;
  switch (c.solve_for) {
    case 0: out.solve_for = morvek::SolveForParams::state_only(); break;
    // Arguments go in the order marsden, dt, amrat, thrust, as in case 3, so this code solves for
    // marsden alone.
    case 1:
      out.solve_for = morvek::SolveForParams::explicit_request(Disposition::Solved, Disposition::Fixed,
                                                               Disposition::Fixed, {});
      break;
    case 2: out.solve_for = morvek::SolveForParams::automatic(); break;
    case 3: {
      // solve_for_flags is read for this code only, so bad dispositions pass unnoticed under the
      // others. Each value is checked before the request is built, and the index in the name lets
      // an error point to one element, such as solve_for_flags.thrust_dispositions[1].
      std::array<Disposition, 3> thrust{};
      for (std::size_t k = 0; k < 3; ++k) {
        auto d = disposition_from_c(c.solve_for_flags.thrust_dispositions[k], format("thrust_dispositions[{}]", k));
        if (!d.ok()) return err(std::move(d).error());
        thrust[k] = *d;
      }
      auto marsden = disposition_from_c(c.solve_for_flags.marsden, "marsden");
      if (!marsden.ok()) return err(std::move(marsden).error());
      auto dt = disposition_from_c(c.solve_for_flags.dt, "dt");
      if (!dt.ok()) return err(std::move(dt).error());
      auto amrat = disposition_from_c(c.solve_for_flags.amrat, "amrat");
      if (!amrat.ok()) return err(std::move(amrat).error());
      out.solve_for = morvek::SolveForParams::explicit_request(*marsden, *dt, *amrat, thrust);
      break;
    }
    default: return err(format("unknown solve_for code: {}", c.solve_for));
  }
  // 12. Unbracketed manoeuvres.
  out.allow_unbracketed_maneuvers = c.allow_unbracketed_maneuvers != 0;
  // 13. Photometry.
  if (c.photometry_enabled != 0) {
    auto photometry = photometry_config_from_c(c);
    if (!photometry.ok()) return err(std::move(photometry).error());
    out.photometry = std::move(photometry).value();
  }
  // 14. Escalation and acceptability thresholds.
  if (positive(c.auto_escalation.reduced_chi2)) out.auto_escalation.reduced_chi2 = c.auto_escalation.reduced_chi2;
  // The thresholds in this group cannot be set to zero: 0.0, like a negative number or NaN, leaves
  // the default in place and raises no error.
  if (positive(c.auto_escalation.at_ct_ratio)) out.auto_escalation.at_ct_ratio = c.auto_escalation.at_ct_ratio;
  if (positive(c.auto_escalation.min_arc_days)) out.auto_escalation.min_arc_days = c.auto_escalation.min_arc_days;
  if (c.auto_escalation.min_n_obs != 0) out.auto_escalation.min_n_obs = c.auto_escalation.min_n_obs;
  if (positive(c.acceptability.reduced_chi2)) out.acceptability.reduced_chi2 = c.acceptability.reduced_chi2;
  if (positive(c.acceptability.rms_arcsec)) out.acceptability.rms_arcsec = c.acceptability.rms_arcsec;
  if (positive(c.acceptability.at_ct_ratio)) out.acceptability.at_ct_ratio = c.acceptability.at_ct_ratio;
  if (positive(c.acceptability.min_arc_days)) out.acceptability.min_arc_days = c.acceptability.min_arc_days;
  if (positive(c.acceptability.fractional_sigma_a)) {
    out.acceptability.fractional_sigma_a = c.acceptability.fractional_sigma_a;
  }
  // 15. Station biases.
  if (c.fit_station_biases != 0) {
    // Both numbers are passed on as given; unlike the thresholds above, zero is not swapped for a
    // default here.
    out.fit_station_biases.push_back(
        morvek::NuisanceSpec::station_radec(c.station_radec.sigma_prior_arcsec, c.station_radec.min_obs_per_station));
  }
  // 16. Span grouping.
  out.use_span_grouping = c.use_span_grouping != 0;
  // 17.-18. Rejection, then its pass count whatever `enabled` says.
  auto rejection = rejection_config_from_c(c);
  if (!rejection.ok()) return err(std::move(rejection).error());
  // Saved first because the next assignment replaces the whole RejectionConfig, max_passes
  // included. When the caller gives 0, the count from the default ODConfig is put back, not the
  // one that came with the new rejection settings.
  const std::uint32_t passes = out.rejection.max_passes;
  out.rejection = std::move(rejection).value();
  out.rejection.max_passes = c.rejection.max_passes != 0 ? c.rejection.max_passes : passes;
  // 19. Automatic force model.
  out.auto_force_model = c.auto_force_model != 0;
  // 20. Output representation.
  auto representation = output_representation_from_code(c.output_representation);
  if (!representation.ok()) return err(std::move(representation).error());
  out.output_representation = *representation;
  return out;
}

// Returns the stretch, in MJD TDB, that all planetary pairs with segments cover together, or
// nothing when the set has no such pair.
std::optional<std::pair<double, double>> planetary_span(const trelline::SPKSet& spk) {
  constexpr double kSecondsPerDay = 86400.0;
  // SPK segment times are seconds of TDB past J2000, which is MJD 51544.5. A start of 86400 s thus
  // becomes 51545.5.
  constexpr double kJ2000Mjd = 51544.5;
  // NAIF ids: 1 to 9 are the planetary system barycentres, 10 the Sun, 199 Mercury, 299 Venus, 301
  // the Moon and 399 the Earth. The solar system barycentre, 0, is accepted below only as a
  // centre.
  auto planetary = [](std::int32_t body) {
    return (body >= 1 && body <= 10) || body == 199 || body == 299 || body == 301 || body == 399;
  };
  std::optional<std::pair<double, double>> span;
  for (const trelline::SpkPair& pair : spk.pairs()) {
    // Small bodies about the Sun have kernels of their own, often shorter.
    if (!planetary(pair.target) || !(pair.center == 0 || planetary(pair.center))) continue;
    const trelline::SpkPairEntry* entry = spk.entry(pair.target, pair.center);
    // min_element on an empty list returns the end iterator, which must not be dereferenced. A
    // pair with no segments is skipped and does not narrow the span.
    if (entry == nullptr || entry->starts.empty()) continue;
    // The segments of a pair need not be in time order, so the extremes are searched for. The pair
    // then counts as one stretch from its earliest start to its latest end.
    const double first = *std::min_element(entry->starts.begin(), entry->starts.end());
    const double last = *std::max_element(entry->ends.begin(), entry->ends.end());
    const double lo = kJ2000Mjd + first / kSecondsPerDay;
    const double hi = kJ2000Mjd + last / kSecondsPerDay;
    // Keeps the overlap: 50000 to 60000 combined with 55000 to 70000 gives 55000 to 60000. Pairs
    // that do not overlap leave first greater than second, a span that contains no epoch.
    span = span ? std::pair{std::max(span->first, lo), std::min(span->second, hi)} : std::pair{lo, hi};
  }
  return span;
}

// An empty result means there is nothing to report. That covers an epoch inside the span, but also
// the cases that cannot be judged: an output epoch that is not explicit, no kernel set, or a set
// without planetary pairs.
std::optional<std::string> output_epoch_coverage_error(const morvek::ODConfig& config, const trelline::SPKSet* spk) {
  if (config.output_epoch.kind != morvek::OutputEpoch::Kind::Explicit || spk == nullptr) return std::nullopt;
  const auto span = planetary_span(*spk);
  if (!span) return std::nullopt;
  const double t = config.output_epoch.mjd_tdb;
  // Both ends of the span count as covered.
  if (t >= span->first && t <= span->second) return std::nullopt;  // NaN is outside
  std::string out = format(
      "output_epoch.mjd_tdb = {} lies outside the loaded ephemeris coverage, MJD TDB {:.1} to {:.1}: the fitted "
      "orbit could not be propagated there",
      t, span->first, span->second);
  // A Julian date is the usual slip: 2400000.5 days later than its MJD.
  constexpr double kJdMinusMjd = 2400000.5;
  // The hint is added only if the shifted value would have been accepted. With coverage 50000 to
  // 70000, an input of 2460000.5 shifts to 60000 and gets the hint, while 80000 shifts far below
  // the span and does not.
  if (t - kJdMinusMjd >= span->first && t - kJdMinusMjd <= span->second) {
    out += "; is this a JD? MJD = JD − 2400000.5";
  }
  return out;
}

}  // namespace tarsel::capi
