/*
 * Fetches small-body records from the SBDB web service and turns them into orbits. query_sbdb
 * takes each JSON document from the cache or the network, has sbdb_orbit_from_document convert it
 * to a one-row batch, and merges those rows in the order asked. The conversion reads elements,
 * covariance, force parameters and photometry, and moves the elements from the service's degrees
 * and Julian dates to radians and MJD in the engine's order. The covariance rows are parsed once
 * and shared by the later readers, so their epoch, labels and shape are settled before the force
 * parameters are read.
 */
#include "trelline/io/jpl/sbdb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "trelline/io/web_document.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"

namespace trelline {

namespace {

using nlohmann::json;
using text::format;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kJdToMjd = 2400000.5;

// Null stands both for "not an object" and for "no such key", so lookups chain without checks in
// between. The pointer looks into `j` and holds only while that document lives. A key holding JSON
// null still gives a non-null pointer, so the type needs its own test.
const json* member(const json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

const json* member_of(const json& j, const char* a, const char* b) {
  const json* x = member(j, a);
  return x ? member(*x, b) : nullptr;
}

const json* list_member(const json& j, const char* a, const char* b) {
  const json* x = member_of(j, a, b);
  return x && x->is_array() ? x : nullptr;
}

QueryError missing(std::string field) { return QueryError::missing_field("sbdb", std::move(field)); }

// An absent name and a text that is not a number both come back empty. A caller that must tell
// them apart looks the name up in the map itself, as sbdb_srp_params does.
std::optional<double> parsed(const SbdbParamMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return text::parse_decimal(it->second);
}

// A string holding a number, or a number.
std::optional<double> number_value(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

// "n": a JSON integer, or a text of decimal digits only (the service writes
// it as text), at least 1.
std::optional<std::size_t> place_of(const json& entry) {
  const json* n = member(entry, "n");
  if (n == nullptr) return std::nullopt;
  // Zero is refused because places count from 1. The 2^40 ceiling keeps the later `n + 5` far from
  // overflow where std::size_t has 64 bits.
  if (n->is_number_unsigned()) {
    const auto v = n->get<std::uint64_t>();
    if (v >= 1 && v < (std::uint64_t{1} << 40)) return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  if (n->is_number_integer()) {
    const auto v = n->get<std::int64_t>();
    if (v >= 1 && v < (std::int64_t{1} << 40)) return static_cast<std::size_t>(v);
    return std::nullopt;
  }
  if (n->is_string()) {
    const auto& s = n->get_ref<const std::string&>();
    // Twelve digits always fit in 64 bits, so std::stoull below cannot throw for range, and
    // 999999999999 is still under the 2^40 ceiling of the integer forms. The digit test also keeps
    // out signs and blanks, which std::stoull would accept.
    if (s.empty() || s.size() > 12 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const std::size_t v = std::stoull(s);
    if (v >= 1) return v;
  }
  return std::nullopt;
}

bool named(const json& entry, std::string_view name) {
  const json* n = member(entry, "name");
  return n && n->is_string() && n->get_ref<const std::string&>() == name;
}

std::optional<double> sigma_of(const json& entry) {
  const json* s = member(entry, "sigma");
  if (s == nullptr || !s->is_string()) return std::nullopt;
  return text::parse_decimal(s->get_ref<const std::string&>());
}

// The sigma of the first entry of that name whose sigma parses.
std::optional<double> first_sigma(const json& list, std::string_view name) {
  for (const json& e : list) {
    if (!named(e, name)) continue;
    if (auto s = sigma_of(e)) return s;
  }
  return std::nullopt;
}

// Out-of-range reads give NaN; the query refuses such shapes before reading.
double at(const SbdbCovarianceRows& rows, std::size_t i, std::size_t j) {
  if (i >= rows.size() || j >= rows[i].size()) return std::nan("");
  return rows[i][j];
}

// Tests the row count only. Whether the rows are long enough is settled by the shape checks in
// sbdb_orbit_from_document.
bool usable(const std::optional<SbdbCovarianceRows>& rows, std::optional<std::size_t> index) {
  return rows && index && *index < rows->size();
}

// The service's element order e, q, tp, node, peri, i, as engine indices.
constexpr std::array<std::size_t, 6> kServiceRowOf = {1, 0, 5, 3, 4, 2};  // engine q,e,i,node,peri,tp
// Indexed in engine order, like kServiceRowOf: only i, node and peri arrive in degrees. Engine
// index 2 (i), for example, reads service row 5 and is multiplied by pi/180.
constexpr std::array<double, 6> kScale = {1.0, 1.0, kDeg, kDeg, kDeg, 1.0};

// Follows the order of the list, not that of `names`. A matching entry without a valid place is
// passed over and the search goes on.
std::optional<std::size_t> first_place(const json& list, std::initializer_list<std::string_view> names) {
  for (const json& e : list) {
    bool match = false;
    for (auto n : names) match = match || named(e, n);
    if (!match) continue;
    if (auto p = place_of(e)) return p;
  }
  return std::nullopt;
}

}  // namespace

// Numbers are written out as text so that both forms pass through the same parser later. When a
// name repeats, the last entry with a text or number value wins; an entry with any other value is
// skipped and does not erase an earlier one.
SbdbParamMap sbdb_param_map(const json& list) {
  SbdbParamMap map;
  if (!list.is_array()) return map;
  for (const json& e : list) {
    const json* name = member(e, "name");
    if (name == nullptr || !name->is_string()) continue;
    const json* value = member(e, "value");
    if (value == nullptr) continue;
    std::string text;
    if (value->is_string()) {
      text = value->get<std::string>();
    } else if (value->is_number()) {
      text = format("{}", value->get<double>());
    } else {
      continue;
    }
    map[name->get<std::string>()] = std::move(text);
  }
  return map;
}

// `label` is what the error reports, which lets the same element name be told apart when it is
// read from the orbit and from the covariance.
Result<double, QueryError> sbdb_param_value(const SbdbParamMap& map, const std::string& name,
                                            const std::string& label) {
  if (auto v = parsed(map, name)) return *v;
  return err(missing(label));
}

// An absent matrix is a normal outcome and gives an empty optional, while a bad row or value
// inside one is an error. Rows may still differ in length here; sbdb_covariance_shape judges that.
Result<std::optional<SbdbCovarianceRows>, QueryError> sbdb_covariance_rows(const json& doc) {
  const json* data = member_of(doc, "orbit", "covariance");
  data = data ? member(*data, "data") : nullptr;
  if (data == nullptr || !data->is_array()) return std::optional<SbdbCovarianceRows>{};
  SbdbCovarianceRows rows;
  rows.reserve(data->size());
  for (const json& r : *data) {
    if (!r.is_array()) return err(missing("covariance.data row"));
    std::vector<double> row;
    row.reserve(r.size());
    for (const json& v : r) {
      auto x = number_value(v);
      if (!x) return err(missing("covariance.data value"));
      row.push_back(*x);
    }
    rows.push_back(std::move(row));
  }
  return std::optional<SbdbCovarianceRows>(std::move(rows));
}

// Checks the six element rows only, each for at least `needed` columns. Parameter rows further
// down are left to the caller, and longer rows pass.
Result<Unit, QueryError> sbdb_covariance_shape(const SbdbCovarianceRows& rows, std::size_t needed) {
  if (rows.size() < 6) return err(missing("covariance.data shape"));
  for (std::size_t i = 0; i < 6; ++i) {
    if (rows[i].size() < needed) return err(missing("covariance.data shape"));
  }
  return Unit{};
}

// Reorders and converts units in one step. m[2][0], i against q, is pi/180 times rows[5][1]; the
// variance m[2][2] takes the factor twice, (pi/180)^2 times rows[5][5].
Matrix6 sbdb_cometary_covariance(const SbdbCovarianceRows& rows) {
  Matrix6 m{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      m[a][b] = kScale[a] * kScale[b] * at(rows, kServiceRowOf[a], kServiceRowOf[b]);
    }
  }
  return m;
}

// Gives the matrix rows of A1, A2 and A3. The six element rows come first, so place 1 is row 6 and
// place 3 is row 8. A slot stays empty when the parameter is not listed or has no valid place. The
// indices are not compared with any matrix here; usable() does that.
std::array<std::optional<std::size_t>, 3> sbdb_marsden_indices(const json& model_pars) {
  std::array<std::optional<std::size_t>, 3> out{};
  if (!model_pars.is_array()) return out;
  static constexpr std::array<std::string_view, 3> kNames = {"A1", "A2", "A3"};
  for (const json& e : model_pars) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (!named(e, kNames[k])) continue;
      if (auto n = place_of(e)) out[k] = *n + 5;
    }
  }
  return out;
}

// Applies no unit scaling, unlike the element block, and gives NaN for an index outside the
// matrix.
double sbdb_covariance_diagonal(const SbdbCovarianceRows& rows, std::size_t i) { return at(rows, i, i); }

std::optional<NonGravParams> sbdb_non_grav_params(const json& doc, const std::optional<SbdbCovarianceRows>& rows) {
  const json* pars = list_member(doc, "orbit", "model_pars");
  if (pars == nullptr || pars->empty()) return std::nullopt;
  const SbdbParamMap map = sbdb_param_map(*pars);
  // A DT entry alone does not make a model: at least one of A1, A2 and A3 must be listed, and the
  // ones not listed then count as 0.
  if (!map.contains("A1") && !map.contains("A2") && !map.contains("A3")) return std::nullopt;
  NonGravParams p;
  p.a1 = parsed(map, "A1").value_or(0.0);
  p.a2 = parsed(map, "A2").value_or(0.0);
  p.a3 = parsed(map, "A3").value_or(0.0);
  const auto nm = parsed(map, "NM"), nk = parsed(map, "NK"), aln = parsed(map, "ALN"), r0 = parsed(map, "R0"),
             nn = parsed(map, "NN");
  if (nm && (!nk || *nk == 0.0)) {
    // An inverse-power law r^-NM, scaled as the service gives it.
    p.alpha = aln.value_or(1.0);
    // With k = 0 the bracket in Marsden's g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k equals 1, so n
    // has no effect. NM = 2 without ALN or R0 gives plain r^-2.
    p.r0 = r0.value_or(1.0);
    p.m = *nm;
    p.n = 0.0;
    p.k = 0.0;
  } else if (nm && nk && aln && r0 && nn) {
    // The general law is taken only when all five constants are given. A partial set with a
    // nonzero NK falls through to the defaults as a whole, so constants of two laws are never
    // mixed.
    p.alpha = *aln;
    p.r0 = *r0;
    p.m = *nm;
    p.n = *nn;
    p.k = *nk;
  } else {
    // The water-ice sublimation law.
    p.alpha = 0.1113;
    p.r0 = 2.808;
    p.m = 2.15;
    p.n = 5.093;
    p.k = 4.6142;
  }
  p.dt = parsed(map, "DT");

  const auto idx = sbdb_marsden_indices(*pars);
  // One usable parameter is enough to choose the matrix. The listed sigmas are then ignored, and a
  // parameter without a usable row gets zeros in its row and column.
  const bool index_path = rows && std::any_of(idx.begin(), idx.end(), [&](auto i) { return usable(rows, i); });
  if (index_path) {
    Matrix3 c{};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        c[a][b] = usable(rows, idx[a]) && usable(rows, idx[b]) ? at(*rows, *idx[a], *idx[b]) : 0.0;
      }
    }
    p.covariance = c;
  } else {
    static constexpr std::array<std::string_view, 3> kNames = {"A1", "A2", "A3"};
    Matrix3 c{};
    bool any = false;
    for (std::size_t k = 0; k < 3; ++k) {
      for (const json& e : *pars) {
        if (!named(e, kNames[k])) continue;
        if (auto s = sigma_of(e)) {
          // Sigmas say nothing about correlation, so only the diagonal is filled: a sigma of 0.2
          // becomes a variance of 0.04.
          c[k][k] = *s * *s;
          any = true;
        }
        break;  // the first entry of the name decides
      }
    }
    if (any) p.covariance = c;
  }

  if (p.dt) {
    const auto place = first_place(*pars, {"DT"});
    // DT uses the same place rule: place 4 is row 9, so the matrix needs at least ten rows.
    // Otherwise the listed sigma is squared, so that the field holds a variance either way.
    if (rows && place && *place + 5 < rows->size()) {
      p.dt_variance = sbdb_covariance_diagonal(*rows, *place + 5);
    } else if (auto s = first_sigma(*pars, "DT")) {
      p.dt_variance = *s * *s;
    }
  }
  return p;
}

Result<std::optional<SRPForceParams>, QueryError> sbdb_srp_params(const json& doc,
                                                                  const std::optional<SbdbCovarianceRows>& rows) {
  const json* pars = list_member(doc, "orbit", "model_pars");
  if (pars == nullptr || pars->empty()) return std::optional<SRPForceParams>{};
  const SbdbParamMap map = sbdb_param_map(*pars);
  auto it = map.find("AMRAT");
  if (it == map.end()) it = map.find("AMR");
  if (it == map.end()) return std::optional<SRPForceParams>{};
  const auto value = text::parse_decimal(it->second);
  // A value that is listed but unreadable is an error. Treating it as absent would silently drop
  // the force from the orbit.
  if (!value) return err(QueryError::api(format("sbdb: model_pars AMRAT value '{}' is not a number", it->second)));
  SRPForceParams p;
  p.area_to_mass = *value;
  p.reflectivity = 1.0;
  const auto place = first_place(*pars, {"AMRAT", "AMR"});
  if (rows && place && *place + 5 < rows->size()) {
    p.amrat_variance = sbdb_covariance_diagonal(*rows, *place + 5);
  } else {
    for (const json& e : *pars) {
      if (!named(e, "AMRAT") && !named(e, "AMR")) continue;
      if (auto s = sigma_of(e)) {
        p.amrat_variance = *s * *s;
        break;
      }
    }
  }
  return std::optional<SRPForceParams>(p);
}

// Covariance of the elements (rows, engine order) with A1, A2 and A3 (columns). Only the element
// side is scaled: cross[3][1], node against an A2 at place 2, is pi/180 times rows[3][7]. An
// unusable parameter leaves a zero column, and with none usable there is no block at all.
std::optional<std::array<std::array<double, 3>, 6>> sbdb_marsden_cross(const json& doc,
                                                                         const std::optional<SbdbCovarianceRows>& rows) {
  const json* pars = list_member(doc, "orbit", "model_pars");
  if (!rows || pars == nullptr) return std::nullopt;
  const auto idx = sbdb_marsden_indices(*pars);
  std::array<std::array<double, 3>, 6> cross{};
  bool any = false;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!usable(rows, idx[k])) continue;
    any = true;
    for (std::size_t a = 0; a < 6; ++a) cross[a][k] = kScale[a] * at(*rows, kServiceRowOf[a], *idx[k]);
  }
  if (!any) return std::nullopt;
  return cross;
}

std::optional<double> sbdb_g_sigma(const json& phys_par) {
  if (!phys_par.is_array()) return std::nullopt;
  return first_sigma(phys_par, "G");
}

std::optional<PhotometricParams> sbdb_photometry(const json& doc) {
  const json* list = member(doc, "phys_par");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  const SbdbParamMap map = sbdb_param_map(*list);
  const auto h = parsed(map, "H");
  // Without an absolute magnitude the slope values are of no use, so the result is empty even when
  // they are listed.
  if (!h) return std::nullopt;
  const auto g1 = parsed(map, "G_1"), g2 = parsed(map, "G_2"), g12 = parsed(map, "G_12"), g = parsed(map, "G");
  PhotometricParams p;
  p.h = *h;
  // The slots follow the diagonal of the covariance: H, then the first and second slope parameter.
  std::array<std::optional<double>, 3> sigma{first_sigma(*list, "H"), std::nullopt, std::nullopt};
  // The two-parameter model goes before G_12, and G_12 before G. The field g1 holds G_12 or G in
  // the latter two, so it can only be read together with `model`.
  if (g1 && g2) {
    p.model = PhotometricParams::Model::HG1G2;
    p.g1 = *g1;
    p.g2 = *g2;
    sigma[1] = first_sigma(*list, "G_1");
    sigma[2] = first_sigma(*list, "G_2");
  } else if (g12) {
    p.model = PhotometricParams::Model::HG12;
    p.g1 = *g12;
    sigma[1] = first_sigma(*list, "G_12");
  } else {
    p.model = PhotometricParams::Model::HG;
    // 0.15 is the customary slope of the H, G system. When it is assumed rather than read, it gets
    // no sigma.
    p.g1 = g.value_or(0.15);
    if (g) sigma[1] = sbdb_g_sigma(*list);
  }
  if (std::any_of(sigma.begin(), sigma.end(), [](auto s) { return s.has_value(); })) {
    Matrix3 c{};
    bool nonzero = false;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!sigma[k]) continue;
      c[k][k] = *sigma[k] * *sigma[k];
      // Sigmas that are all zero give no covariance instead of a zero matrix. The negated
      // comparison also counts NaN as nonzero. An H sigma of 0.1 alone gives 0.01 in the first
      // place and zeros elsewhere.
      nonzero = nonzero || !(c[k][k] == 0.0);
    }
    if (nonzero) p.covariance = c;
  }
  return p;
}

namespace {

// q, e, i, node, peri (radians), tp (MJD) from an element list.
Result<Vector6, QueryError> read_elements(const json& list, const std::string& label_prefix) {
  const SbdbParamMap map = sbdb_param_map(list);
  // The names stand in engine order, "om" being the node and "w" the argument of perihelion, so
  // that `k` fits kScale and the result alike. Reordering them alone would scale the wrong
  // elements.
  static constexpr std::array<const char*, 6> kNames = {"q", "e", "i", "om", "w", "tp"};
  Vector6 v{};
  for (std::size_t k = 0; k < 6; ++k) {
    auto x = sbdb_param_value(map, kNames[k], label_prefix + kNames[k]);
    if (!x.ok()) return err(std::move(x).error());
    v[k] = x.value() * kScale[k];
  }
  // The perihelion time arrives as a Julian date: 2460000.5 becomes MJD 60000.
  v[5] -= kJdToMjd;
  return v;
}

std::string trim_unicode(std::string_view s) {
  // ASCII white space and the multi-byte white space of UTF-8 texts
  // (no-break space, the U+2000 block, ideographic space and the like).
  static constexpr std::array<std::string_view, 20> kWide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\x20"};
  // Each helper removes at most one character and tells whether it did, so the empty loops below
  // run until that end has no white space left. An empty text stops them too.
  const auto strip_front = [&](std::string_view& t) {
    if (!t.empty() && (t.front() == '\t' || t.front() == '\n' || t.front() == '\v' || t.front() == '\f' ||
                       t.front() == '\r')) {
      t.remove_prefix(1);
      return true;
    }
    for (auto w : kWide) {
      if (t.starts_with(w)) {
        t.remove_prefix(w.size());
        return true;
      }
    }
    return false;
  };
  const auto strip_back = [&](std::string_view& t) {
    if (!t.empty() && (t.back() == '\t' || t.back() == '\n' || t.back() == '\v' || t.back() == '\f' ||
                       t.back() == '\r')) {
      t.remove_suffix(1);
      return true;
    }
    // Whole sequences are matched, never single bytes, so other characters stay intact: the UTF-8
    // letter C3 A0 ends in the same byte as the no-break space C2 A0 but is kept.
    for (auto w : kWide) {
      if (t.ends_with(w)) {
        t.remove_suffix(w.size());
        return true;
      }
    }
    return false;
  };
  while (strip_front(s)) {
  }
  while (strip_back(s)) {
  }
  return std::string(s);
}

std::optional<double> epoch_value(const json* v) {
  if (v == nullptr) return std::nullopt;
  return number_value(*v);
}

}  // namespace

Result<Orbits, QueryError> sbdb_orbit_from_document(const json& doc) {
  const json* fullname = member_of(doc, "object", "fullname");
  if (fullname == nullptr || !fullname->is_string()) return err(missing("object.fullname"));
  const std::string object_id = trim_unicode(fullname->get_ref<const std::string&>());
  const json* orbit_id = member_of(doc, "orbit", "orbit_id");
  // An answer without a textual orbit id gets "0", which makes the row's id end in "#0".
  const std::string solution =
      orbit_id && orbit_id->is_string() ? trim_unicode(orbit_id->get_ref<const std::string&>()) : "0";

  const auto epoch_jd = epoch_value(member_of(doc, "orbit", "epoch"));
  if (!epoch_jd) return err(missing("orbit.epoch"));
  const json* elements = list_member(doc, "orbit", "elements");
  if (elements == nullptr) return err(missing("orbit.elements"));
  auto els = read_elements(*elements, "element ");
  if (!els.ok()) return err(std::move(els).error());

  auto rows_r = sbdb_covariance_rows(doc);
  if (!rows_r.ok()) return err(std::move(rows_r).error());
  std::optional<SbdbCovarianceRows> rows = std::move(rows_r).value();

  Coordinates c;
  c.representation = Representation::Cometary;
  c.t = Epoch::from_mjd_tdb(*epoch_jd - kJdToMjd);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = els.value();

  // `rows` has a value only if orbit.covariance exists, so `*cov` can be read wherever `rows` has
  // been tested.
  const json* cov = member_of(doc, "orbit", "covariance");
  if (rows) {
    // The matrix belongs to the elements at its own epoch, which may not be
    // the epoch of the orbit's elements: pair it with its own elements, or
    // drop it.
    if (const json* cov_epoch = member(*cov, "epoch")) {
      const auto cov_jd = epoch_value(cov_epoch);
      if (!cov_jd) return err(missing("covariance.epoch"));
      if (*cov_jd != *epoch_jd) {
        const json* cov_elements = member(*cov, "elements");
        if (cov_elements != nullptr && cov_elements->is_array()) {
          auto moved = read_elements(*cov_elements, "covariance element ");
          if (!moved.ok()) return err(std::move(moved).error());
          // Epoch and elements move together. With the orbit at JD 2460000.5 and the covariance at
          // JD 2459000.5, the row is given at MJD 59000 with the covariance's elements.
          c.t = Epoch::from_mjd_tdb(*cov_jd - kJdToMjd);
          c.elements = moved.value();
        } else {
          // With the rows gone, the orbit keeps its own epoch and elements, gets no element
          // covariance, and the later readers fall back on the listed sigmas.
          rows.reset();
        }
      }
    }
  }
  if (rows) {
    if (const json* labels = member(*cov, "labels")) {
      static constexpr std::array<std::string_view, 6> kLabels = {"e", "q", "tp", "node", "peri", "i"};
      // The fixed reordering in kServiceRowOf relies on this label order; any other would put
      // variances on the wrong elements. A matrix without labels is accepted, and labels after the
      // sixth are not looked at.
      bool good = labels->is_array() && labels->size() >= 6;
      for (std::size_t k = 0; good && k < 6; ++k) {
        good = (*labels)[k].is_string() && (*labels)[k].get_ref<const std::string&>() == kLabels[k];
      }
      if (!good) return err(missing("covariance.labels"));
    }
    // Every row read (the six element rows and each usable parameter row)
    // must reach the largest column read from it.
    std::size_t needed = 6;
    std::vector<std::size_t> param_rows;
    if (const json* pars = list_member(doc, "orbit", "model_pars")) {
      for (auto i : sbdb_marsden_indices(*pars)) {
        if (usable(rows, i)) param_rows.push_back(*i);
      }
      for (auto names : {std::initializer_list<std::string_view>{"DT"}, {"AMRAT", "AMR"}}) {
        if (auto p = first_place(*pars, names); p && *p + 5 < rows->size()) param_rows.push_back(*p + 5);
      }
    }
    // With A2 at place 2 and DT at place 4, rows 7 and 9 are read and `needed` becomes 10. The
    // element rows and rows 7 and 9 must then each have ten columns, while an unused row 6 may be
    // shorter.
    for (auto r : param_rows) needed = std::max(needed, r + 1);
    if (auto shape = sbdb_covariance_shape(*rows, needed); !shape.ok()) return err(std::move(shape).error());
    for (auto r : param_rows) {
      if ((*rows)[r].size() < needed) return err(missing("covariance.data shape"));
    }
    c.covariance = sbdb_cometary_covariance(*rows);
  }

  auto ng = sbdb_non_grav_params(doc, rows);
  auto srp = sbdb_srp_params(doc, rows);
  if (!srp.ok()) return err(std::move(srp).error());
  if (rows && ng && ng->covariance) {
    // The cross block exists only when an A1, A2 or A3 row is usable, the same condition under
    // which ng->covariance was taken from the matrix. Both blocks therefore come from one source,
    // and variances made from sigmas never get a cross block.
    if (auto cross = sbdb_marsden_cross(doc, rows)) {
      ExtendedCovariance x;
      x.cross = *cross;
      x.params = *ng->covariance;
      c.extended_covariance = x;
    }
  }
  auto phot = sbdb_photometry(doc);

  auto batch = Orbits::from_coordinates({object_id + "#" + solution}, {c});
  if (!batch.ok()) return err(QueryError::orbits(batch.error()));
  Orbits out = std::move(batch).value();
  // The batch was built from an id and coordinates alone, so the remaining properties are set on
  // its single row afterwards.
  out.set_non_grav_params(0, ng);
  out.set_object_id(0, object_id);
  out.set_srp_params(0, srp.value());
  if (phot) out.set_photometry(0, phot);
  return out;
}

// All or nothing: the first designation that fails ends the query and the orbits already read are
// discarded, though their documents stay in the cache if there is one.
Result<Orbits, QueryError> query_sbdb(const std::vector<std::string>& designations,
                                      const std::optional<ResponseCache>& cache, const DownloadSettings& settings) {
  std::vector<Orbits> parts;
  for (const std::string& des : designations) {
    std::optional<json> doc;
    if (cache) doc = cache->load(kSbdbCacheService, des);
    // Noted before the download fills `doc`, because afterwards a cached document and a new one
    // look the same.
    const bool fresh = !doc;
    if (fresh) {
      QueryRequest req;
      req.base = settings.sbdb_host;
      req.path = "/sbdb.api";
      req.query = {{"sstr", des}, {"cov", "mat"}, {"phys-par", "true"}, {"full-prec", "true"}};
      req.total = settings.query_total;
      auto body = fetch_query_body(req, settings);
      if (!body.ok()) return err(QueryError::http(std::move(body).error()));
      auto parsed_doc = parse_answer(body.value());
      if (!parsed_doc.ok()) return err(QueryError::json(std::move(parsed_doc).error()));
      doc = std::move(parsed_doc).value();
    }
    // The service reports a failure as a JSON document with a "code". Testing it before the
    // conversion passes on the service's own message instead of a missing-field error. dump() is
    // used because it writes the code whether it is a number or a text.
    if (const json* code = member(*doc, "code")) {
      const json* message = member(*doc, "message");
      const std::string text = message && message->is_string() ? message->get<std::string>() : "unknown API error";
      return err(QueryError::api(format("{}: {} (code {})", des, text, code->dump())));
    }
    auto one = sbdb_orbit_from_document(*doc);
    if (!one.ok()) return err(std::move(one).error());
    // Stored only after the conversion has succeeded, so an error answer or an unusable document
    // is asked for again next time. What is kept is the raw document, which is converted anew on
    // each query.
    if (fresh && cache) cache->store(kSbdbCacheService, des, *doc);
    parts.push_back(std::move(one).value());
  }
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (const Orbits& p : parts) {
    ids.push_back(p.orbit_id(0));
    coords.push_back(p.coordinates(0));
  }
  auto batch = Orbits::from_coordinates(std::move(ids), std::move(coords));
  if (!batch.ok()) return err(QueryError::orbits(batch.error()));
  Orbits out = std::move(batch).value();
  // Row i of the merged batch is parts[i], since ids and coordinates were pushed in that order.
  // Only those two pass through from_coordinates, so a further property set in
  // sbdb_orbit_from_document has to be copied here as well or it is lost in the merge.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out.set_non_grav_params(i, parts[i].non_grav_params(0));
    out.set_object_id(i, parts[i].object_id(0));
    out.set_srp_params(i, parts[i].srp_params(0));
    out.set_photometry(i, parts[i].photometry(0));
  }
  return out;
}

}  // namespace trelline
