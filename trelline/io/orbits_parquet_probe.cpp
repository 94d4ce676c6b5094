// Writes and reads orbit Parquet files for the Python tests, which check them
// with independent readers and read back files that those tools wrote.
//
// Usage:
//   trelline_orbits_parquet_probe write OUT.parquet
//     writes a fixed batch of every parameter group and prints the written
//     table as JSON: [{name, type, nullable, values}], values normalised
//     ("f:" + a double's bits in hex, "x:" + a text's UTF-8 bytes in hex,
//     "i:" + an integer, null for a null);
//   trelline_orbits_parquet_probe read IN.parquet
//     prints the batch read, every field normalised the same way, or
//     {"error": rendering} or {"fault": text}.
#include <bit>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "trelline/io/orbits_parquet.hpp"
#include "trelline/io/wire_names.hpp"

using namespace trelline;
using namespace trelline::io;
using nlohmann::json;

namespace {

// The bit pattern is cast to an integer and printed as sixteen hex digits, so -0.0 stays apart
// from 0.0 and a NaN survives, which a JSON number could not promise. For example 1.5 gives
// f:3ff8000000000000. Prefix, digits and terminator take 19 of the 24 bytes.
json f(double v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "f:%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return buf;
}
json f(const std::optional<double>& v) { return v ? f(*v) : json(nullptr); }
json x(const std::string& s) {
  std::string out = "x:";
  char buf[3];
  // The byte is read as unsigned char because a plain char may be signed, and 0xc3 would then
  // print as ffffffc3, cut to ff by the three-byte buffer. The text é comes out as x:c3a9.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Values a JavaScript reader keeps bit for bit: finite doubles of every
// magnitude, signed zeros, infinities and the one quiet NaN.
double value(std::mt19937_64& rng) {
  // Four of the sixteen residues pick a special value and stop; the others draw again for a random
  // bit pattern. A call therefore takes one or two numbers from the generator, and adding or
  // removing a call shifts the values drawn after it.
  const std::uint64_t r = rng();
  switch (r % 16) {
    case 0: return -0.0;
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
    case 3: return 5e-324;
  }
  const double v = std::bit_cast<double>(rng());
  return std::isfinite(v) ? v : 1.5;
}

Orbits fixed_batch() {
  // The fixed seed and the fixed order of draws give the same batch on each run.
  std::mt19937_64 rng(16101);
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  const Origin origins[] = {Origin::sun(), Origin::earth(), Origin::asteroid(433).value(),
                            Origin::observatory("F51").value()};
  for (int k = 0; k < 60; ++k) {
    Coordinates c;
    c.representation = Representation::Keplerian;
    c.t = Epoch{60000.0 + k * 0.37, k % 3 == 0 ? TimeScale::UTC : TimeScale::TDB};
    c.frame = static_cast<Frame>(k % 4);
    c.origin = origins[k % 4];
    for (double& e : c.elements) e = value(rng);
    // The reader refuses elements outside their domain: a negative e, a
    // closed orbit's a not above zero, an i outside [0, π].
    c.elements[1] = std::fabs(c.elements[1]);
    // Written as !(a > 0) so that a NaN is caught as well as zero. With e = 0.5, an a of -2
    // becomes 2, while -0.0 and NaN become 1.5. A NaN e fails the first test and leaves a as
    // drawn.
    if (c.elements[1] < 1.0 && !(c.elements[0] > 0.0)) c.elements[0] = c.elements[0] < 0.0 ? -c.elements[0] : 1.5;
    // The remainder lies in [0, π): 10.58 becomes 10.58 - 3π, about 1.155. An infinite value gives
    // NaN.
    c.elements[2] = std::fmod(std::fabs(c.elements[2]), std::numbers::pi);
    if (k % 4 != 0) {
      Matrix6 m{};
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j <= i; ++j) m[i][j] = m[j][i] = value(rng);
      c.covariance = m;
    }
    if (k % 4 == 2) {
      ExtendedCovariance e;
      for (auto& row : e.cross)
        for (double& v : row) v = value(rng);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j <= i; ++j) e.params[i][j] = e.params[j][i] = value(rng);
      c.extended_covariance = e;
    }
    ids.push_back(k == 5 ? "" : "orbit é " + std::to_string(k));
    coords.push_back(c);
  }
  Orbits o = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i % 2 == 0) o.set_object_id(i, "小惑星 " + std::to_string(i));
    if (i % 3 != 1) {
      NonGravParams ng;
      ng.a1 = value(rng), ng.a2 = value(rng), ng.a3 = value(rng);
      if (i % 2) ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
      if (i % 5 == 0) ng.dt = value(rng), ng.dt_variance = value(rng);
      o.set_non_grav_params(i, ng);
    }
    // Braces evaluate their elements left to right, so these draws come in a fixed order; ordinary
    // call arguments would leave the order open.
    if (i % 4 == 1) o.set_srp_params(i, SRPForceParams{i % 8 == 1 ? std::optional<double>(value(rng)) : std::nullopt,
                                                       value(rng), value(rng)});
    if (i % 3 == 0) {
      PhotometricParams p;
      // Here i is a multiple of 3, so i % 9 is 0, 3 or 6 and the division gives model 0, 1 or 2.
      p.model = static_cast<PhotometricParams::Model>(i % 9 / 3);
      p.h = value(rng), p.g1 = value(rng);
      if (p.model == PhotometricParams::Model::HG1G2) p.g2 = value(rng);
      if (i % 2 == 0) {
        Matrix3 m{};
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b <= a; ++b) m[a][b] = m[b][a] = value(rng);
        p.covariance = m;
      }
      o.set_photometry(i, p);
    }
    // The writer refuses wide terms on an orbit without state covariance. By i % 5 the carrier
    // then holds DT only (1), AMRAT only (2), both with an A3-AMRAT pair (3) or both with a
    // DT-AMRAT pair (4).
    if (o.coordinates(i).covariance && i % 5 != 0) {
      WideCrossCovariance w;
      Vector6 v{};
      for (double& e : v) e = value(rng);
      if (i % 5 != 2) w.set_state_param(ParamColumn::dt(), v);
      for (double& e : v) e = value(rng);
      if (i % 5 != 1) w.set_state_param(ParamColumn::amrat(), v);
      if (i % 5 == 3) w.set_param_pair(ParamColumn::marsden(2), ParamColumn::amrat(), value(rng));
      if (i % 5 == 4) w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), value(rng));
      o.set_wide_cross(i, w);
    }
  }
  return o;
}

json dump_columns(const std::vector<parquet::WriteColumn>& cols) {
  json out = json::array();
  for (const auto& c : cols) {
    json values = json::array();
    // The type says which array holds the cells, and the length of that array is the row count.
    // Whatever is neither Utf8 nor Float64 is read from u8, which fits the three types of the
    // schema.
    const std::size_t n = c.type == parquet::WriteType::Utf8 ? c.text.size()
                          : c.type == parquet::WriteType::Float64 ? c.f64.size()
                                                                  : c.u8.size();
    for (std::size_t r = 0; r < n; ++r) {
      // An empty valid means that no cell is null. This test comes first, as a null cell still has
      // a filler value in its array.
      if (!c.valid.empty() && !c.valid[r]) {
        values.push_back(nullptr);
      } else if (c.type == parquet::WriteType::Utf8) {
        values.push_back(x(c.text[r]));
      } else if (c.type == parquet::WriteType::Float64) {
        values.push_back(f(c.f64[r]));
      } else {
        values.push_back("i:" + std::to_string(c.u8[r]));
      }
    }
    const char* type = c.type == parquet::WriteType::Utf8 ? "Utf8" : c.type == parquet::WriteType::Float64 ? "Float64" : "Uint8";
    out.push_back({{"name", c.name}, {"type", type}, {"nullable", c.nullable}, {"values", values}});
  }
  return out;
}

template <std::size_t R, std::size_t C>
json matrix(const auto& m) {
  // Cells are listed row by row over the whole matrix, not one triangle, so an asymmetry would
  // show. Cell (i, j) stands at i * C + j.
  json out = json::array();
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < C; ++j) out.push_back(f(m[i][j]));
  return out;
}

json dump_orbits(const Orbits& o) {
  json out = json::array();
  for (std::size_t i = 0; i < o.size(); ++i) {
    const Coordinates& c = o.coordinates(i);
    json row;
    row["orbit_id"] = x(o.orbit_id(i));
    row["object_id"] = o.object_id(i) ? x(*o.object_id(i)) : json(nullptr);
    row["t"] = f(c.t.mjd);
    row["scale"] = std::string(time_scale_wire_name(c.t.scale));
    row["representation"] = static_cast<int>(c.representation);
    json el = json::array();
    for (double e : c.elements) el.push_back(f(e));
    row["elements"] = el;
    row["frame"] = std::string(frame_wire_name(c.frame));
    row["origin"] = origin_wire_name(c.origin);
    row["covariance"] = c.covariance ? matrix<6, 6>(*c.covariance) : json(nullptr);
    row["extended"] = c.extended_covariance ? json{matrix<6, 3>(c.extended_covariance->cross),
                                                   matrix<3, 3>(c.extended_covariance->params)}
                                            : json(nullptr);
    if (const auto& ng = o.non_grav_params(i)) {
      row["non_grav"] = {f(ng->a1), f(ng->a2), f(ng->a3), f(ng->alpha), f(ng->r0), f(ng->m), f(ng->n), f(ng->k),
                         f(ng->dt), f(ng->dt_variance),
                         ng->covariance ? matrix<3, 3>(*ng->covariance) : json(nullptr)};
    }
    if (const auto& s = o.srp_params(i)) row["srp"] = {f(s->area_to_mass), f(s->reflectivity), f(s->amrat_variance)};
    if (const auto& p = o.photometry(i)) {
      row["photometry"] = {static_cast<int>(p->model), f(p->h), f(p->g1), f(p->g2),
                           p->covariance ? matrix<3, 3>(*p->covariance) : json(nullptr)};
    }
    if (const auto& w = o.wide_cross(i)) {
      json terms = json::array();
      for (const auto& s : w->state_param_cross()) {
        json v = json::array();
        for (double e : s.cov) v.push_back(f(e));
        // A state term has two entries, the name and six values, and a pair term has three, so a
        // consumer can tell them apart by length.
        terms.push_back({display(s.column), v});
      }
      for (const auto& p : w->param_pair_cross()) terms.push_back({display(p.a), display(p.b), f(p.cov)});
      row["wide"] = terms;
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: trelline_orbits_parquet_probe write|read FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write") {
    const Orbits o = fixed_batch();
    auto w = write_orbits_parquet(argv[2], o);
    if (!w.ok()) {
      std::cerr << w.error().debug_string() << "\n";
      return 1;
    }
    // The columns are computed again from the batch, not read from the file, so the tests can hold
    // the file against them. value() holds here because the write has already passed the same
    // checks.
    std::cout << dump_columns(orbits_parquet_columns(o).value()).dump() << "\n";
    return 0;
  }
  // A refusal or a fault is an answer to the caller and still exits with 0; exit code 1 is for a
  // failed write and 2 for a wrong number of arguments. The fault arrives as an exception, so it
  // needs its own catch.
  try {
    auto r = read_orbits_parquet(argv[2]);
    if (!r.ok()) {
      std::cout << json{{"error", r.error().debug_string()}}.dump() << "\n";
      return 0;
    }
    std::cout << json{{"orbits", dump_orbits(r.value())}}.dump() << "\n";
  } catch (const OrbitParquetFault& e) {
    std::cout << json{{"fault", e.what()}}.dump() << "\n";
  }
  return 0;
}
