// Orbit Parquet files: bit-identical round trips (every parameter group, wide
// carriers, two row groups), files laid out by other writers (columns
// reordered, inserted, missing identifiers, other types), the refusals of the
// reader and the writer with their exact renderings, and writes that leave
// the old file when refused.
#include "trelline/io/orbits_parquet.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testsupport/scratch_files.hpp"
#include "trelline/io/element_domain_fixture_test.hpp"
#include "trelline/io/parquet/metadata.hpp"
#include "trelline/io/parquet/reader.hpp"
#include "trelline/io/wide_cross_columns.hpp"

namespace trelline::io {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
using parquet::WriteColumn;
using parquet::WriteType;
using tarsel::testing::slurp;
using tarsel::testing::spit;
using tarsel::testing::temp_path;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles compared by their bits: the format stores every value unchanged,
// NaN payloads and the sign of zero included.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
// Two absent values are equal, and an absent one differs from a present 0.0. The has_value
// comparison comes first, so b is dereferenced only where both hold a value.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
template <std::size_t R, std::size_t C>
bool same_matrix(const auto& a, const auto& b) {
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t j = 0; j < C; ++j) {
      if (!same(a[i][j], b[i][j])) return false;
    }
  }
  return true;
}

// A symmetric matrix of arbitrary bit patterns (subnormals, NaN payloads,
// infinities and huge values among them).
template <std::size_t N>
quennic::Matrix<N> awkward_symmetric(std::mt19937_64& rng) {
  quennic::Matrix<N> m{};
  for (std::size_t i = 0; i < N; ++i) {
    // The lower triangle is drawn and mirrored, which takes N(N+1)/2 numbers: 21 for a 6x6 and 6
    // for a 3x3. The symmetry is needed, because the file has columns cov_ij for j <= i alone, so
    // an upper half that differed could not come back.
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = std::bit_cast<double>(rng());
      m[i][j] = v;
      m[j][i] = v;
    }
  }
  return m;
}

Vector6 awkward_vector(std::mt19937_64& rng) {
  Vector6 v{};
  for (std::size_t k = 0; k < 6; ++k) v[k] = std::bit_cast<double>(rng());
  return v;
}

// The carriers the format holds: none, empty, DT only, AMRAT only, both,
// pairs only, everything.
std::optional<WideCrossCovariance> carrier(int kind, std::mt19937_64& rng) {
  // Kind 0 is no carrier and kind 1 an empty one. They differ in memory but both read back as no
  // carrier, which expect_same_orbit allows for. generated_batch passes k % 7, so the kinds 0 to 6
  // come in turn.
  if (kind == 0) return std::nullopt;
  WideCrossCovariance w;
  const bool dt = kind == 2 || kind == 4 || kind == 6;
  const bool amrat = kind == 3 || kind == 4 || kind == 6;
  if (dt) w.set_state_param(ParamColumn::dt(), awkward_vector(rng));
  if (amrat) w.set_state_param(ParamColumn::amrat(), awkward_vector(rng));
  if (kind == 5) w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), std::bit_cast<double>(rng()));
  if (kind == 6) {
    // The column table lists state terms and pair terms together. State entries are skipped since
    // the two vectors above already cover them; the loop sets the pair terms, so that kind 6 fills
    // the nineteen columns.
    for (const auto& c : WIDE_CROSS_COLUMNS) {
      if (!c.state) w.set_param_pair(c.a, c.b, std::bit_cast<double>(rng()));
    }
  }
  return w;
}

using testing_fixture::fold_into_domain;

// One batch per representation over frames, origins, scales, covariance
// kinds, parameter groups and carriers.
Orbits generated_batch(Representation r, std::mt19937_64& rng) {
  // Four frames, six origins, two scales and four covariance kinds give 4 * 6 * 2 * 4 = 192 rows,
  // with k running from 1 to 192. The optional groups hang on remainders of k by different
  // numbers, so that they meet in many combinations.
  const Frame frames[] = {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic};
  // The origins include awkward cases for the text column: asteroid numbers -1 and 2147483647, the
  // largest signed 32-bit value, and an observatory whose code is the text sun. That one has to
  // come back as the observatory and not as Origin::sun().
  const Origin origins[] = {Origin::sun(), Origin::asteroid_of_any_number(-1),
                            Origin::asteroid_of_any_number(2147483647), Origin::observatory("sun").value(),
                            Origin::earth(), Origin::asteroid(433).value()};
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  // The parameter groups wait here until the batch exists, because they are set on an Orbits by
  // index. Entry i belongs to ids[i] and coords[i], so the three vectors must be filled together.
  struct Extra {
    std::optional<NonGravParams> ng;
    std::optional<SRPForceParams> srp;
    std::optional<PhotometricParams> phot;
    std::optional<std::string> object_id;
    std::optional<WideCrossCovariance> wide;
  };
  std::vector<Extra> extras;
  int k = 0;
  for (const Frame f : frames) {
    for (const Origin& o : origins) {
      for (const TimeScale s : {TimeScale::UTC, TimeScale::TDB}) {
        // Kind 0 has no state covariance, 1 a plain 6x6, 2 a 6x6 with extension, and 3 a 6x6 whose
        // parameter block comes from the Marsden covariance when the row has non-gravitational
        // parameters.
        for (int cov_kind = 0; cov_kind < 4; ++cov_kind) {
          ++k;
          Coordinates c;
          c.representation = r;
          c.t = Epoch{60000.0 + k * 0.1, s};
          c.frame = f;
          c.origin = o;
          for (std::size_t e = 0; e < 6; ++e) c.elements[e] = std::bit_cast<double>(rng());
          // Random bits would hardly ever give a negative zero, so one is planted on each eleventh
          // row before folding. A comparison with == would miss a lost sign; same does not.
          if (k % 11 == 0) c.elements[4] = -0.0;
          // Arbitrary bit patterns can break the rules the reader puts on elements, such as e not
          // below zero or i within [0, π], and one such row would make it refuse the file.
          fold_into_domain(c);
          Extra x;
          if (cov_kind >= 1) c.covariance = awkward_symmetric<6>(rng);
          if (cov_kind == 2 || (cov_kind == 0 && k % 2 == 0)) {
            // An extension without a state covariance is not written.
            ExtendedCovariance ext;
            for (auto& row : ext.cross) {
              for (double& v : row) v = std::bit_cast<double>(rng());
            }
            ext.params = awkward_symmetric<3>(rng);
            c.extended_covariance = ext;
          }
          if (k % 3 != 0) {
            NonGravParams ng;
            ng.a1 = 1e-8 * k;
            ng.a2 = -2.5e-9;
            ng.a3 = 0.0;
            if (k % 2 == 0) ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
            // DT is set with its variance, or alone, or not at all. A variance without a value is
            // not generated, because the reader refuses that combination.
            if (k % 5 == 0) {
              ng.dt = 12.5;
              ng.dt_variance = 0.25;
            } else if (k % 5 == 1) {
              ng.dt = -3.0;
            }
            // This covariance is given where the row has a 6x6 and no extension, so the file's
            // parameter block must come from it with zero cross terms, as joint spells out.
            if (cov_kind == 3) ng.covariance = awkward_symmetric<3>(rng);
            x.ng = ng;
          }
          if (k % 4 == 1) x.srp = SRPForceParams{k % 8 == 1 ? std::optional<double>(1e-6) : std::nullopt, 0.01, 1.2};
          if (k % 3 == 1) {
            PhotometricParams p;
            // With k % 3 == 1, k % 9 is 1, 4 or 7, and integer division by 3 gives model 0, 1 or
            // 2. A g2 goes with HG1G2 alone, since the reader refuses slope2 on HG and HG12.
            p.model = static_cast<PhotometricParams::Model>(k % 9 / 3);
            p.h = 15.5 + k;
            p.g1 = 0.15;
            if (p.model == PhotometricParams::Model::HG1G2) p.g2 = 0.3;
            if (k % 2 == 0) p.covariance = awkward_symmetric<3>(rng);
            x.phot = p;
          }
          if (cov_kind >= 1) x.wide = carrier(k % 7, rng);
          if (cov_kind == 0 && k % 7 == 1) x.wide = WideCrossCovariance{};  // empty: needs no covariance
          // Quotes, a comma, a line break and a character outside ASCII must pass through as plain
          // text, neither escaped nor split. The very first row gets an empty orbit_id, which is a
          // value and not a null.
          if (k % 2 == 0) x.object_id = "obj, \"" + std::to_string(k) + "\"\nline ☃";
          ids.push_back(k == 1 ? "" : "id " + std::to_string(k));
          coords.push_back(c);
          extras.push_back(x);
        }
      }
    }
  }
  Orbits orbits = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < extras.size(); ++i) {
    orbits.set_non_grav_params(i, extras[i].ng);
    orbits.set_srp_params(i, extras[i].srp);
    orbits.set_photometry(i, extras[i].phot);
    orbits.set_object_id(i, extras[i].object_id);
    orbits.set_wide_cross(i, extras[i].wide);
  }
  return orbits;
}

// The joint 9x9 covariance of an orbit as the file carries it: the state
// covariance extended by its ExtendedCovariance, or by the Marsden
// covariance with zero cross terms.
std::optional<std::array<std::array<double, 9>, 9>> joint(const Orbits& o, std::size_t i) {
  const Coordinates& c = o.coordinates(i);
  // Without a state covariance no matrix reaches the file, even if the orbit carries an extension,
  // so such an orbit counts as having none.
  if (!c.covariance) return std::nullopt;
  std::array<std::array<double, 9>, 9> m{};
  // Blocks that are not set keep one fixed NaN. As same compares bits, the filler equals itself
  // and two plain 6x6 orbits agree, while a block present on one side alone shows up as a
  // difference.
  for (auto& row : m) row.fill(kNaN);
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) m[a][b] = (*c.covariance)[a][b];
  }
  const auto& ng = o.non_grav_params(i);
  // The extension is preferred over the Marsden covariance. An orbit read back from a 9x9 can have
  // both, and its cross terms are found in the extension alone.
  if (c.extended_covariance) {
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 3; ++b) m[a][6 + b] = m[6 + b][a] = c.extended_covariance->cross[a][b];
    }
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) m[6 + a][6 + b] = c.extended_covariance->params[a][b];
    }
  } else if (ng && ng->covariance) {
    // The file holds these zeros as real values, so they replace the NaN filler here; otherwise
    // the orbit read back, whose extension has zero cross terms, would not match.
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 3; ++b) m[a][6 + b] = m[6 + b][a] = 0.0;
    }
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) m[6 + a][6 + b] = (*ng->covariance)[a][b];
    }
  }
  return m;
}

// Everything the format carries of orbit i, compared bit for bit.
void expect_same_orbit(const Orbits& a, const Orbits& b, std::size_t i) {
  // The trace puts the row index into the messages of the checks below. A failed ASSERT leaves
  // this function but not the calling test, so the other orbits are still compared.
  SCOPED_TRACE(i);
  const Coordinates& x = a.coordinates(i);
  const Coordinates& y = b.coordinates(i);
  EXPECT_EQ(b.orbit_id(i), a.orbit_id(i));
  EXPECT_EQ(b.object_id(i), a.object_id(i));
  EXPECT_TRUE(same(x.t.mjd, y.t.mjd));
  EXPECT_EQ(x.t.scale, y.t.scale);
  EXPECT_EQ(x.frame, y.frame);
  EXPECT_EQ(x.origin, y.origin);
  EXPECT_EQ(x.representation, y.representation);
  for (std::size_t e = 0; e < 6; ++e) EXPECT_TRUE(same(x.elements[e], y.elements[e])) << e;
  const auto ja = joint(a, i), jb = joint(b, i);
  ASSERT_EQ(ja.has_value(), jb.has_value());
  if (ja) {
    // The second pair of parentheses is needed because the comma in <9, 9> would otherwise split
    // the macro's argument.
    EXPECT_TRUE((same_matrix<9, 9>(*ja, *jb)));
    // A 9x9 on disk always comes back as an extension.
    EXPECT_EQ(y.extended_covariance.has_value(), x.extended_covariance.has_value() ||
                                                     (a.non_grav_params(i) && a.non_grav_params(i)->covariance));
  } else {
    EXPECT_FALSE(y.extended_covariance.has_value());
  }
  const auto& ng = a.non_grav_params(i);
  const auto& nb = b.non_grav_params(i);
  ASSERT_EQ(ng.has_value(), nb.has_value());
  if (ng) {
    EXPECT_TRUE(same(nb->a1, ng->a1) && same(nb->a2, ng->a2) && same(nb->a3, ng->a3));
    EXPECT_TRUE(same(nb->alpha, ng->alpha) && same(nb->r0, ng->r0) && same(nb->m, ng->m) && same(nb->n, ng->n) &&
                same(nb->k, ng->k));
    EXPECT_TRUE(same(nb->dt, ng->dt));
    EXPECT_TRUE(same(nb->dt_variance, ng->dt_variance));
    // The Marsden covariance read back is the A block of the 9x9.
    ASSERT_EQ(nb->covariance.has_value(), y.extended_covariance.has_value());
    if (nb->covariance) EXPECT_TRUE((same_matrix<3, 3>(*nb->covariance, y.extended_covariance->params)));
  }
  EXPECT_EQ(b.srp_params(i).has_value(), a.srp_params(i).has_value());
  // EXPECT lets the function go on after a mismatch, so both sides are tested again before they
  // are dereferenced.
  if (a.srp_params(i) && b.srp_params(i)) {
    EXPECT_TRUE(same(a.srp_params(i)->area_to_mass, b.srp_params(i)->area_to_mass));
    EXPECT_TRUE(same(a.srp_params(i)->reflectivity, b.srp_params(i)->reflectivity));
    EXPECT_TRUE(same(a.srp_params(i)->amrat_variance, b.srp_params(i)->amrat_variance));
  }
  const auto& p = a.photometry(i);
  const auto& q = b.photometry(i);
  ASSERT_EQ(p.has_value(), q.has_value());
  if (p) {
    EXPECT_EQ(q->model, p->model);
    EXPECT_TRUE(same(q->h, p->h) && same(q->g1, p->g1));
    EXPECT_TRUE(same(q->g2, p->g2));
    ASSERT_EQ(q->covariance.has_value(), p->covariance.has_value());
    if (p->covariance) EXPECT_TRUE((same_matrix<3, 3>(*q->covariance, *p->covariance)));
  }
  const auto& w = a.wide_cross(i);
  const auto& v = b.wide_cross(i);
  // An empty carrier is no carrier on disk.
  ASSERT_EQ(v.has_value(), w && !w->empty());
  if (v) {
    // Terms are compared by position, so the reader must bring them back in the order the carrier
    // keeps, not just with the same values. The sizes are asserted first because the loop indexes
    // both lists.
    ASSERT_EQ(v->state_param_cross().size(), w->state_param_cross().size());
    for (std::size_t k = 0; k < v->state_param_cross().size(); ++k) {
      EXPECT_EQ(v->state_param_cross()[k].column, w->state_param_cross()[k].column);
      for (std::size_t e = 0; e < 6; ++e) {
        EXPECT_TRUE(same(v->state_param_cross()[k].cov[e], w->state_param_cross()[k].cov[e]));
      }
    }
    ASSERT_EQ(v->param_pair_cross().size(), w->param_pair_cross().size());
    for (std::size_t k = 0; k < v->param_pair_cross().size(); ++k) {
      EXPECT_EQ(v->param_pair_cross()[k].a, w->param_pair_cross()[k].a);
      EXPECT_EQ(v->param_pair_cross()[k].b, w->param_pair_cross()[k].b);
      EXPECT_TRUE(same(v->param_pair_cross()[k].cov, w->param_pair_cross()[k].cov));
    }
  }
  // Thrust parameters have no column and the writer refuses an orbit that carries them, so none
  // can appear on reading.
  EXPECT_FALSE(b.thrust_params(i).has_value());
}

// ASSERT needs a function returning void, so a failure is recorded with EXPECT and an empty batch
// is returned, on which a caller's ASSERT on the size stops the test. A fault is an exception and
// passes through.
Orbits read_back(const std::string& path) {
  auto read = read_orbits_parquet(path);
  EXPECT_TRUE(read.ok()) << read.error().debug_string();
  return read.ok() ? std::move(read).value() : Orbits::from_coordinates({}, {}).value();
}

TEST(OrbitsParquetRoundTrip, GeneratedBatchesComeBackBitIdentical) {
  std::mt19937_64 rng(16104);
  for (Representation r : {Representation::Cartesian, Representation::Keplerian, Representation::Cometary,
                           Representation::Spherical}) {
    const Orbits orbits = generated_batch(r, rng);
    const std::string path = temp_path("round_trip.parquet");
    auto written = write_orbits_parquet(path, orbits);
    ASSERT_TRUE(written.ok()) << written.error().debug_string();
    const Orbits back = read_back(path);
    ASSERT_EQ(back.size(), orbits.size());
    ASSERT_EQ(back.representation(), r);
    for (std::size_t i = 0; i < orbits.size(); ++i) expect_same_orbit(orbits, back, i);
  }
}

// The file is the writer's table of the batch's columns, byte for byte:
// the file path lays the columns out on its own, and any cell it fills
// differently (a null's value, an origin's name, a code) changes the bytes.
TEST(OrbitsParquetRoundTrip, FileHoldsExactlyTheBatchColumnsTable) {
  std::mt19937_64 rng(16105);
  for (Representation r : {Representation::Cartesian, Representation::Keplerian, Representation::Cometary,
                           Representation::Spherical}) {
    const Orbits orbits = generated_batch(r, rng);
    const std::string path = temp_path("as_table.parquet");
    ASSERT_TRUE(write_orbits_parquet(path, orbits).ok());
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second table is built in memory from the same orbits through orbits_parquet_columns and
    // write_parquet. Comparing bytes covers the footer and the page layout too, not just the
    // values.
    auto cols = orbits_parquet_columns(orbits);
    ASSERT_TRUE(cols.ok());
    auto table = parquet::write_parquet(cols.value());
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(file == table.value()) << "representation " << static_cast<int>(r);
  }
}

// A batch one row past the default row group: two row groups, read as one
// batch in file order. It takes some seconds: a million orbits are built,
// written and read, which no smaller batch can stand in for, as the row
// group size is the writer's fixed property.
TEST(OrbitsParquetRoundTrip, TwoRowGroups) {
  // This is 2^20 + 1 rows, so the second group holds a single row.
  constexpr std::size_t n = 1'048'577;
  std::mt19937_64 rng(2);
  std::vector<std::string> ids(n);
  std::vector<Coordinates> coords(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = std::to_string(i);
    Coordinates& c = coords[i];
    c.representation = Representation::Keplerian;
    c.t = Epoch{50000.0 + static_cast<double>(i) * 1e-3, i % 2 ? TimeScale::UTC : TimeScale::TDB};
    for (std::size_t e = 0; e < 6; ++e) c.elements[e] = std::bit_cast<double>(rng());
    fold_into_domain(c);
  }
  // Full groups on the rows around the boundary and a few far apart.
  const std::size_t rich[] = {0, 1, 1'048'575, 1'048'576, 500'000};
  // With rows counted from zero, 1'048'575 is the last row of the first group and 1'048'576 the
  // one row of the second. The covariance goes in here, before from_coordinates; the other groups
  // are set on the finished batch.
  for (std::size_t i : rich) coords[i].covariance = awkward_symmetric<6>(rng);
  Orbits orbits = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i : rich) {
    NonGravParams ng;
    ng.a1 = 1e-9 * static_cast<double>(i + 1);
    ng.dt = 4.0;
    ng.dt_variance = 0.5;
    ng.covariance = awkward_symmetric<3>(rng);
    orbits.set_non_grav_params(i, ng);
    orbits.set_srp_params(i, SRPForceParams{0.1, 0.02, 1.3});
    orbits.set_photometry(i, PhotometricParams{PhotometricParams::Model::HG1G2, 17.0, 0.2, 0.4, awkward_symmetric<3>(rng)});
    orbits.set_wide_cross(i, carrier(6, rng));
    orbits.set_object_id(i, "o" + std::to_string(i));
  }
  const std::string path = temp_path("two_groups.parquet");
  ASSERT_TRUE(write_orbits_parquet(path, orbits).ok());
  auto file = parquet::ParquetReader::open_file(path);
  ASSERT_TRUE(file.ok());
  // If the writer's group size changed, the boundary would move and the rows picked above would no
  // longer sit on it; these two checks catch that.
  ASSERT_EQ(file.value().num_row_groups(), 2u);
  EXPECT_EQ(file.value().metadata().row_groups[0].num_rows, 1'048'576);
  const Orbits back = read_back(path);
  ASSERT_EQ(back.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing a million rows in full through gtest macros would be slow, so the sweep tests a
    // few fields and stops at the first difference. That is enough to catch rows shifted or
    // swapped at the boundary.
    if (back.orbit_id(i) != orbits.orbit_id(i) || !same(back.coordinates(i).t.mjd, orbits.coordinates(i).t.mjd) ||
        back.coordinates(i).t.scale != orbits.coordinates(i).t.scale ||
        !same(back.coordinates(i).elements[5], orbits.coordinates(i).elements[5]) ||
        back.coordinates(i).covariance.has_value() != orbits.coordinates(i).covariance.has_value()) {
      ADD_FAILURE() << "row " << i << " differs";
      break;
    }
  }
  for (std::size_t i : rich) expect_same_orbit(orbits, back, i);
  // These rows stand close to full ones and carry no groups themselves, so they show that nothing
  // spills over from a neighbour.
  for (std::size_t i : {2u, 1'048'574u, 1'048'573u}) expect_same_orbit(orbits, back, i);
}

TEST(OrbitsParquetSchema, ColumnsTypesAndNullabilityInFileOrder) {
  const auto s = orbits_parquet_schema(Representation::Cometary);
  ASSERT_EQ(s.size(), 101u);
  const std::pair<std::size_t, std::string_view> named[] = {
      {0, "orbit_id"}, {3, "time_scale"}, {4, "q"},        {9, "tp"},          {10, "frame"},
      {12, "cov_dim"}, {13, "cov_00"},    {34, "cov_60"},  {57, "cov_88"},     {58, "covariance_representation"},
      {59, "a1"},      {63, "non_grav_dt_variance"},        {68, "ng_k"},       {69, "phot_system"},
      {72, "slope2"},  {78, "phot_cov_22"}, {81, "srp_amrat_variance"},         {82, "wcs_dt_0"},
      {88, "wcs_amrat_0"}, {94, "wcp_a1_dt"}, {100, "wcp_dt_amrat"}};
  for (const auto& [p, name] : named) EXPECT_EQ(s[p].name, name) << p;
  for (std::size_t p = 0; p < 101; ++p) {
    // The columns that cannot be null are orbit_id at 0 and those from 2 to 11: epoch, scale, six
    // elements, frame and origin. object_id at 1 may be null, and so may the columns from cov_dim
    // at 12 onwards.
    EXPECT_EQ(s[p].nullable, !(p == 0 || (p >= 2 && p <= 11))) << p;
    // Position 12 is the one UInt8 column and seven positions are text; the remaining 93 are
    // Float64.
    const WriteType t = p == 12                                                       ? WriteType::UInt8
                        : (p <= 1 || p == 3 || p == 10 || p == 11 || p == 58 || p == 69) ? WriteType::Utf8
                                                                                           : WriteType::Float64;
    EXPECT_EQ(s[p].type, t) << p;
  }
  // cov_ij sits at 13 + i(i+1)/2 + j.
  for (std::size_t i = 0; i < 9; ++i) {
    // The lower triangle is stored row by row. Row 6 starts after 21 cells, so cov_60 is at 13 +
    // 21 + 0 = 34, and cov_88 comes last at 13 + 36 + 8 = 57, as in the list above. The 6x6 part
    // therefore fills 13 to 33 without gaps.
    for (std::size_t j = 0; j <= i; ++j) {
      EXPECT_EQ(s[13 + i * (i + 1) / 2 + j].name, "cov_" + std::to_string(i) + std::to_string(j));
    }
  }
  // The written file's footer says the same.
  std::mt19937_64 rng(1);
  const std::string path = temp_path("schema.parquet");
  ASSERT_TRUE(write_orbits_parquet(path, generated_batch(Representation::Cometary, rng)).ok());
  auto file = parquet::ParquetReader::open_file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file.value().columns().size(), 101u);
  for (std::size_t p = 0; p < 101; ++p) {
    const auto& c = file.value().columns()[p];
    EXPECT_EQ(c.dotted_path(), s[p].name);
    EXPECT_EQ(c.repetition == parquet::Repetition::Optional, s[p].nullable);
    const parquet::ColumnType want = s[p].type == WriteType::UInt8  ? parquet::ColumnType::UInt8
                                     : s[p].type == WriteType::Utf8 ? parquet::ColumnType::Utf8
                                                                    : parquet::ColumnType::Float64;
    EXPECT_EQ(parquet::column_type_of(c), want) << p;
  }
}

// --- files laid out by other writers ----------------------------------------------

// A small batch of every group, as the writer's columns, for tests to alter.
Orbits small_batch(Representation r) {
  // The tests below rely on which row holds what. A has a 6x6 and SRP; B a 6x6, a Marsden
  // covariance and a DT term; C has HG photometry and D an object identifier, both without
  // covariance. The fixed seed gives the same numbers on each call, so the results of two calls
  // can be compared.
  std::mt19937_64 rng(7);
  std::vector<std::string> ids = {"A", "B", "C", "D"};
  std::vector<Coordinates> coords(4);
  for (std::size_t i = 0; i < 4; ++i) {
    coords[i].representation = r;
    coords[i].t = Epoch{60000.5 + static_cast<double>(i), TimeScale::TDB};
    coords[i].origin = Origin::sun();
    // For a Keplerian batch these values already lie in the domain the reader accepts: e runs from
    // 0.5 to 1.25 and i from 0.75 to 1.5, while a stays positive. No folding is needed.
    for (std::size_t e = 0; e < 6; ++e) coords[i].elements[e] = 0.25 * static_cast<double>(e + 1 + i);
  }
  coords[0].covariance = awkward_symmetric<6>(rng);
  coords[1].covariance = awkward_symmetric<6>(rng);
  Orbits o = Orbits::from_coordinates(ids, coords).value();
  NonGravParams ng;
  ng.a1 = 1e-8;
  ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
  ng.covariance = awkward_symmetric<3>(rng);
  o.set_non_grav_params(1, ng);
  o.set_srp_params(0, SRPForceParams{std::nullopt, 0.01, 1.2});
  o.set_photometry(2, PhotometricParams{PhotometricParams::Model::HG, 15.0, 0.15, std::nullopt, std::nullopt});
  WideCrossCovariance w;
  w.set_state_param(ParamColumn::dt(), awkward_vector(rng));
  o.set_wide_cross(1, w);
  o.set_object_id(3, "obj");
  return o;
}

// Gives a table that a test may alter before write_table stores it. The orbit checks have run by
// then, so the alterations can produce files that write_orbits_parquet would refuse.
std::vector<WriteColumn> columns_of(const Orbits& o) {
  auto cols = orbits_parquet_columns(o);
  EXPECT_TRUE(cols.ok());
  return cols.ok() ? std::move(cols).value() : std::vector<WriteColumn>{};
}

// Gives a reference into the vector, which an insertion or removal of columns can make stale. A
// wrong name throws, so a mistyped case stops the test and does not pass as an unaltered table.
WriteColumn& col(std::vector<WriteColumn>& cols, std::string_view name) {
  for (auto& c : cols) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no column " + std::string(name));
}

// A column that the writer made required, such as t, has to become nullable before it can hold a
// null. An empty valid stands for no nulls, so it is first filled with ones; then the one row is
// marked. For a null the cell itself is set to 0.0.
void set_f64(std::vector<WriteColumn>& cols, std::string_view name, std::size_t row, std::optional<double> v) {
  WriteColumn& c = col(cols, name);
  c.nullable = true;
  if (c.valid.empty()) c.valid.assign(c.f64.size(), 1);
  c.valid[row] = v.has_value();
  c.f64[row] = v.value_or(0.0);
}

// Works as set_f64 does, but on the text cells. An empty string stays a value; nullopt makes a
// null.
void set_text(std::vector<WriteColumn>& cols, std::string_view name, std::size_t row, std::optional<std::string> v) {
  WriteColumn& c = col(cols, name);
  c.nullable = true;
  if (c.valid.empty()) c.valid.assign(c.text.size(), 1);
  c.valid[row] = v.has_value();
  c.text[row] = v.value_or("");
}

void drop_column(std::vector<WriteColumn>& cols, std::string_view name) {
  std::erase_if(cols, [&](const WriteColumn& c) { return c.name == name; });
}

// Uses the plain table writer and not write_orbits_parquet, so that a broken layout reaches the
// reader. A small rows_per_group splits the rows over several groups: with four rows, 3 gives rows
// 0 to 2 and then row 3.
std::string write_table(const std::vector<WriteColumn>& cols, std::size_t rows_per_group = 1'048'576) {
  const std::string path = temp_path("altered.parquet");
  parquet::WriteLimits limits;
  limits.rows_per_row_group = rows_per_group;
  auto w = parquet::write_parquet_file(path, cols, limits);
  EXPECT_TRUE(w.ok()) << w.error().debug_string();
  return path;
}

// Success and refusal both come back as text, so a case that unexpectedly reads shows "no error"
// against the rendering it wanted. A fault is not turned into text; it is thrown through.
std::string read_error(const std::vector<WriteColumn>& cols, std::size_t rows_per_group = 1'048'576) {
  auto read = read_orbits_parquet(write_table(cols, rows_per_group));
  if (read.ok()) return "no error";
  return read.error().debug_string();
}

TEST(OrbitsParquetReading, ColumnsAreFoundByNameWhereverOtherWritersPutThem) {
  const Orbits orbits = small_batch(Representation::Keplerian);
  auto cols = columns_of(orbits);
  struct Case {
    const char* what;
    std::function<void(std::vector<WriteColumn>&)> alter;
    bool object_ids;
  };
  const Case cases[] = {
      {"written order", [](auto&) {}, true},
      {"reversed", [](auto& c) { std::reverse(c.begin(), c.end()); }, true},
      {"shuffled", [](auto& c) { std::shuffle(c.begin(), c.end(), std::mt19937_64(5)); }, true},
      {"column inserted at 5",
       [](auto& c) {
         // This column lands between the first and the second element, so a reader going by
         // position would take it for an element.
         WriteColumn extra;
         extra.name = "extra";
         extra.type = WriteType::Float64;
         extra.f64 = {1, 2, 3, 4};
         c.insert(c.begin() + 5, extra);
       },
       true},
      {"a second column of a name: the first counts",
       [](auto& c) {
         // The copy holds -1.0 where the first column has positive values, so reading the later
         // one would change the elements.
         WriteColumn late = c[4];  // `a`
         for (double& v : late.f64) v = -1.0;
         c.push_back(late);
       },
       true},
      {"an x column beside a and ma: still Keplerian",
       [](auto& c) {
         // An x alone is half of the Cartesian pair; without vx it must not outweigh a and ma,
         // though Cartesian is tried first.
         WriteColumn x = c[4];
         x.name = "x";
         c.push_back(x);
       },
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto altered = cols;
    k.alter(altered);
    const Orbits back = read_back(write_table(altered));
    ASSERT_EQ(back.size(), orbits.size());
    EXPECT_EQ(back.representation(), Representation::Keplerian);
    for (std::size_t i = 0; i < orbits.size(); ++i) expect_same_orbit(orbits, back, i);
  }
  // Without orbit_id, the first column gives the identifiers and no orbit
  // has an object identifier.
  auto altered = cols;
  drop_column(altered, "orbit_id");
  // Once orbit_id is gone the order starts object_id, t, time_scale, and rotating by two moves the
  // first two to the end. The identifiers are then the scale texts, TDB in each row. object_id is
  // still in the file and holds obj for D, yet no orbit gets one.
  std::rotate(altered.begin(), altered.begin() + 2, altered.end());  // `time_scale` comes first
  const Orbits back = read_back(write_table(altered));
  ASSERT_EQ(back.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(back.orbit_id(i), "TDB");
    EXPECT_FALSE(back.object_id(i).has_value());
  }
}

TEST(OrbitsParquetReading, NoIdentifierColumnTakesTheFirstColumn) {
  auto cols = columns_of(small_batch(Representation::Cartesian));
  drop_column(cols, "orbit_id");
  WriteColumn names;
  names.name = "designation";
  names.type = WriteType::Utf8;
  names.text = {"p", "q", "r", "s"};
  // object_id keeps its place in the table, with obj on row 3, so the check on row 3 below shows
  // that it is passed over when orbit_id is missing.
  cols.insert(cols.begin(), names);
  const Orbits back = read_back(write_table(cols));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back.orbit_id(2), "r");
  EXPECT_FALSE(back.object_id(3).has_value());
}

// A layout the reader cannot take apart is a fault, not an error value.
TEST(OrbitsParquetReading, MissingOrMistypedLayoutColumnsFault) {
  const auto cols = columns_of(small_batch(Representation::Cartesian));
  struct Case {
    const char* column;
    WriteType type;
    const char* fault;
  };
  const Case cases[] = {
      {"cov_dim", WriteType::Float64, "cov_dim column must be UInt8"},
      {"t", WriteType::Int32, "t column must be Float64"},
      {"frame", WriteType::Float64, "frame column must be Utf8"},
      {"cov_54", WriteType::Utf8, "cov_54 column must be Float64"},
      {"vz", WriteType::UInt8, "vz column must be Float64"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column);
    auto altered = cols;
    // The column changes type but keeps its name and place. The typed arrays below all get four
    // cells, whichever one the new type reads from, so the table itself can be written and the
    // fault comes from the orbit reader.
    WriteColumn& c = col(altered, k.column);
    c.type = k.type;
    c.valid.assign(4, 1);
    c.nullable = true;
    c.f64.assign(4, 0.0);
    c.i32.assign(4, 7);
    c.u8.assign(4, 6);
    c.text.assign(4, "x");
    const std::string path = write_table(altered);
    // EXPECT_THROW could check the class but not the text, so the exception is caught by hand. A
    // returned result, even a refusal, counts as a failure here.
    try {
      (void)read_orbits_parquet(path);
      ADD_FAILURE() << "no fault";
    } catch (const OrbitParquetFault& f) {
      EXPECT_EQ(std::string(f.what()), k.fault);
    }
  }
  auto altered = cols;
  drop_column(altered, "origin");
  EXPECT_THROW((void)read_orbits_parquet(write_table(altered)), OrbitParquetFault);
}

TEST(OrbitsParquetReading, FileFailures) {
  auto missing = read_orbits_parquet(temp_path("no_such.parquet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().debug_string(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  const std::string junk = temp_path("junk.parquet");
  // For this file the test fixes just the start of the rendering, because the rest is the Parquet
  // reader's own message.
  spit(junk, "not a parquet file at all");
  auto bad = read_orbits_parquet(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().debug_string().starts_with("Parquet(")) << bad.error().debug_string();
  // A table without row groups is an empty batch, whatever its columns.
  const std::string empty = temp_path("empty_table.parquet");
  // An empty batch is written without a row group, so there is no row to read, and the reader
  // returns an empty batch.
  ASSERT_TRUE(write_orbits_parquet(empty, Orbits::from_coordinates({}, {}).value()).ok());
  EXPECT_EQ(read_back(empty).size(), 0u);
}

// The representation from the column names, wherever they stand; the first
// pair found in the order Cartesian, Keplerian, Cometary, Spherical wins.
TEST(OrbitsParquetReading, RepresentationFromColumnNames) {
  using V = std::vector<std::string>;
  const std::pair<V, std::optional<Representation>> cases[] = {
      {{"ma", "a", "vx", "x"}, Representation::Cartesian},
      {{"x", "a", "ma"}, Representation::Keplerian},
      {{"tp", "q", "e"}, Representation::Cometary},
      {{"r", "lon", "x"}, Representation::Spherical},
      {{"q", "lon", "vx"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [names, want] : cases) {
    // The first case holds two whole pairs and Cartesian wins. In the second, x without vx does
    // not count, which leaves a and ma. The last but one has one half of three pairs and fits
    // none.
    auto got = detect_representation_columns(names);
    ASSERT_EQ(got.ok(), want.has_value());
    if (want) {
      EXPECT_EQ(got.value(), *want);
    } else {
      EXPECT_EQ(got.error().debug_string(), "UnknownRepresentation");
    }
  }
}

// A file whose row groups hold no row fails; one without row groups is an
// empty batch. The zero-row group is added to the footer of an empty file
// (other writers emit such groups; ours does not).
TEST(OrbitsParquetReading, ARowGroupOfNoRowsIsNoRepresentation) {
  auto empty = parquet::write_parquet(columns_of(Orbits::from_coordinates({}, {}).value()));
  ASSERT_TRUE(empty.ok());
  const std::vector<std::uint8_t>& bytes = empty.value();
  std::uint32_t len = 0;
  // A Parquet file ends with the footer, its length as four little-endian bytes and the magic
  // PAR1. The length therefore starts eight bytes before the end, and the footer len bytes before
  // that. Copying it into an integer assumes a little-endian machine.
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  auto meta = parquet::read_file_metadata(std::span(bytes).subspan(bytes.size() - 8 - len, len));
  ASSERT_TRUE(meta.ok());
  parquet::FileMetaData m = meta.value();
  parquet::RowGroup g;
  // Entry 0 of the schema is the root; the entries after it are the flat columns. The order must
  // match, since chunk k - 1 of the group belongs to schema entry k.
  for (std::size_t k = 1; k < m.schema.size(); ++k) {
    parquet::ColumnMetaData cm;
    cm.type = *m.schema[k].type;
    cm.encodings = {parquet::Encoding::Plain, parquet::Encoding::Rle};
    cm.path_in_schema = {m.schema[k].name};
    cm.data_page_offset = 4;
    parquet::ColumnChunk cc;
    cc.file_offset = 4;
    cc.meta_data = cm;
    g.columns.push_back(cc);
  }
  m.row_groups.push_back(g);
  // Of the old file just the four bytes of opening magic are kept. The new footer follows them at
  // once, so its length is file.size() - 4.
  std::vector<std::uint8_t> file(bytes.begin(), bytes.begin() + 4);
  parquet::write_file_metadata(m, file);
  const auto footer = static_cast<std::uint32_t>(file.size() - 4);
  // Writes the length lowest byte first: 300 would give 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(footer >> (8 * i)));
  for (char c : std::string("PAR1")) file.push_back(static_cast<std::uint8_t>(c));
  const std::string path = temp_path("zero_rows.parquet");
  spit(path, std::string(file.begin(), file.end()));
  // A row group exists, so the rule for files without groups does not apply, and the reader finds
  // no representation in a group without rows, although the column names are there.
  auto read = read_orbits_parquet(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().debug_string(), "UnknownRepresentation");
}

// Every refusal of a file's content, with its exact rendering.
TEST(OrbitsParquetReading, RefusalsRenderExactly) {
  const auto base = columns_of(small_batch(Representation::Cartesian));
  const auto kep = columns_of(small_batch(Representation::Keplerian));
  using Cols = std::vector<WriteColumn>;
  // Each case copies a readable table, alters it and compares the refusal word for word. from
  // points to the Cartesian or the Keplerian table; rows_per_group matters where a message counts
  // rows within a row group.
  struct Case {
    const char* what;
    const Cols* from;
    std::function<void(Cols&)> alter;
    std::string rendering;
    std::size_t rows_per_group = 1'048'576;
  };
  const std::string null_row = "row 0: null where the row needs a value";
  const Case cases[] = {
      // schema
      {"no representation pair", &base, [](Cols& c) { drop_column(c, "vx"); }, "UnknownRepresentation"},
      {"srp_cr stored as text counts as absent", &base,
       [](Cols& c) {
         // Row A has an SRP block. With srp_cr stored as text the reader treats the column as
         // missing, so the block looks half filled. The result is a refusal, not a fault as for
         // the columns the layout needs.
         WriteColumn& s = col(c, "srp_cr");
         s.type = WriteType::Utf8;
         s.text.assign(4, "1.2");
       },
       "InvalidEnumValue { field: \"srp_cr\", value: \"orbit A: partial SRP block — srp_amrat set but srp_cr "
       "missing\" }"},
      {"phot_system stored as a number counts as absent", &base,
       [](Cols& c) {
         WriteColumn& s = col(c, "phot_system");
         s.type = WriteType::Float64;
         s.f64.assign(4, 1.0);
       },
       "InvalidEnumValue { field: \"phot_system\", value: \"orbit C: h_mag/slope1/slope2 set but phot_system "
       "missing\" }"},
      // values
      // The file's angles are radians: an inclination of 10.58 degrees
      // written as degrees, and an eccentricity below zero.
      {"inclination in degrees", &kep, [](Cols& c) { col(c, "i").f64[1] = 10.58; },
       "ElementOutOfDomain { row: 2, orbit_id: \"B\", column: \"i\", reason: \"i = 10.58 is outside [0, π]: the "
       "file's angles are radians (10.58 rad would be 606.2°)\" }"},
      {"negative eccentricity", &kep, [](Cols& c) { col(c, "e").f64[3] = -0.5; },
       "ElementOutOfDomain { row: 4, orbit_id: \"D\", column: \"e\", reason: \"e = -0.5 is negative\" }"},
      {"frame icrf", &base, [](Cols& c) { col(c, "frame").text[2] = "icrf"; },
       "InvalidEnumValue { field: \"frame\", value: \"icrf\" }"},
      {"origin with a space", &base, [](Cols& c) { col(c, "origin").text[0] = "Moon "; },
       "InvalidEnumValue { field: \"origin\", value: \"Moon \" }"},
      {"cov_dim 7", &base, [](Cols& c) { col(c, "cov_dim").u8[0] = 7; },
       "InvalidEnumValue { field: \"cov_dim\", value: \"7 (expected 6, 9, 16, 19 or null)\" }"},
      {"time_scale utc", &base, [](Cols& c) { col(c, "time_scale").text[3] = "utc"; },
       "InvalidEnumValue { field: \"time_scale\", value: \"utc\" }"},
      {"null cov_11 under cov_dim 6", &base, [](Cols& c) { set_f64(c, "cov_11", 0, std::nullopt); },
       "InvalidEnumValue { field: \"cov_11\", value: \"row 0: null where the row needs a value\" }"},
      {"null cov_88 under cov_dim 19", &base, [](Cols& c) { set_f64(c, "cov_88", 1, std::nullopt); },
       "InvalidEnumValue { field: \"cov_88\", value: \"row 1: null where the row needs a value\" }"},
      // The first refusal in row order, then the code before the cells, then
      // cell order, wherever the columns stand in the file.
      {"null cov_54 on row 0 before null cov_00 on row 1", &base,
       [](Cols& c) {
         // cov_00 comes before cov_54 in the file, but its null is on a later row. The rendering
         // for row 0 shows that the check goes row by row and not column by column.
         set_f64(c, "cov_54", 0, std::nullopt);
         set_f64(c, "cov_00", 1, std::nullopt);
       },
       "InvalidEnumValue { field: \"cov_54\", value: \"row 0: null where the row needs a value\" }"},
      {"null cov_11 before null cov_88 on one row", &base,
       [](Cols& c) {
         // Row 1 carries a 9x9, so both cells are needed there. They are nulled in reverse, and
         // cov_11 is still the one reported.
         set_f64(c, "cov_88", 1, std::nullopt);
         set_f64(c, "cov_11", 1, std::nullopt);
       },
       "InvalidEnumValue { field: \"cov_11\", value: \"row 1: null where the row needs a value\" }"},
      {"cov_dim 7 on row 1 after null cov_54 on row 0", &base,
       [](Cols& c) {
         col(c, "cov_dim").u8[1] = 7;
         set_f64(c, "cov_54", 0, std::nullopt);
       },
       "InvalidEnumValue { field: \"cov_54\", value: \"row 0: null where the row needs a value\" }"},
      {"cov_dim 7 on a row whose cov_88 is null", &base,
       [](Cols& c) {
         // Within one row the code comes first: it decides which cells are needed, so an unknown
         // one is refused before the null cell is reported.
         col(c, "cov_dim").u8[1] = 7;
         set_f64(c, "cov_88", 1, std::nullopt);
       },
       "InvalidEnumValue { field: \"cov_dim\", value: \"7 (expected 6, 9, 16, 19 or null)\" }"},
      {"null t", &base, [](Cols& c) { set_f64(c, "t", 2, std::nullopt); },
       "InvalidEnumValue { field: \"t\", value: \"row 2: null where the row needs a value\" }"},
      {"null orbit_id", &base, [](Cols& c) { set_text(c, "orbit_id", 0, std::nullopt); },
       "InvalidEnumValue { field: \"orbit_id\", value: \"row 0: null where the row needs a value\" }"},
      {"null element", &base, [](Cols& c) { set_f64(c, "vy", 3, std::nullopt); },
       "InvalidEnumValue { field: \"vy\", value: \"row 3: null where the row needs a value\" }"},
      {"null time_scale", &base, [](Cols& c) { set_text(c, "time_scale", 0, std::nullopt); },
       "InvalidEnumValue { field: \"time_scale\", value: \"row 0: null where the row needs a value\" }"},
      // groups
      {"phot HG", &base, [](Cols& c) { col(c, "phot_system").text[2] = "HG"; },
       "InvalidEnumValue { field: \"phot_system\", value: \"orbit C: unknown phot_system 'HG' (expected hg, hg1g2, "
       "hg12)\" }"},
      {"hg with slope2 0.0", &base, [](Cols& c) { set_f64(c, "slope2", 2, 0.0); },
       "InvalidEnumValue { field: \"slope2\", value: \"orbit C: slope2 must be absent for HG (uses only G)\" }"},
      {"hg12 with slope2", &base,
       [](Cols& c) {
         col(c, "phot_system").text[2] = "hg12";
         set_f64(c, "slope2", 2, 0.5);
       },
       "InvalidEnumValue { field: \"slope2\", value: \"orbit C: slope2 must be absent for HG12 (uses only G₁₂)\" }"},
      {"hg1g2 without slope2", &base, [](Cols& c) { col(c, "phot_system").text[2] = "hg1g2"; },
       "InvalidEnumValue { field: \"slope2\", value: \"orbit C: slope2 (G₂) required for HG1G2\" }"},
      {"phot without h_mag", &base, [](Cols& c) { set_f64(c, "h_mag", 2, std::nullopt); },
       "InvalidEnumValue { field: \"h_mag\", value: \"orbit C: phot_system set but h_mag missing\" }"},
      {"3 of 6 phot cov", &base,
       [](Cols& c) {
         for (const char* n : {"phot_cov_00", "phot_cov_11", "phot_cov_22"}) set_f64(c, n, 2, 0.01);
       },
       "InvalidEnumValue { field: \"phot_cov\", value: \"orbit C: partial photometric covariance (3/6 columns)\" }"},
      {"h_mag without phot_system", &base, [](Cols& c) { set_f64(c, "h_mag", 3, 12.0); },
       "InvalidEnumValue { field: \"phot_system\", value: \"orbit D: h_mag/slope1/slope2 set but phot_system "
       "missing\" }"},
      {"phot cov without phot_system", &base, [](Cols& c) { set_f64(c, "phot_cov_21", 3, 1.0); },
       "InvalidEnumValue { field: \"phot_cov\", value: \"orbit D: photometric covariance columns set without "
       "phot_system\" }"},
      {"only srp_amrat_variance", &base, [](Cols& c) { set_f64(c, "srp_amrat_variance", 3, 1e-6); },
       "InvalidEnumValue { field: \"srp_amrat_variance\", value: \"orbit D: srp_amrat_variance set but "
       "srp_amrat/srp_cr missing\" }"},
      {"srp_cr alone", &base, [](Cols& c) { set_f64(c, "srp_cr", 3, 1.0); },
       "InvalidEnumValue { field: \"srp_amrat\", value: \"orbit D: partial SRP block — srp_cr set but srp_amrat "
       "missing\" }"},
      {"3 of 6 DT columns", &base,
       [](Cols& c) {
         // B has the whole DT vector; nulling its second half leaves the three present and three
         // absent names listed below.
         for (const char* n : {"wcs_dt_3", "wcs_dt_4", "wcs_dt_5"}) set_f64(c, n, 1, std::nullopt);
       },
       "PartialWideCrossColumns { orbit_id: \"B\", column: \"DT\", present: [\"wcs_dt_0\", \"wcs_dt_1\", "
       "\"wcs_dt_2\"], absent: [\"wcs_dt_3\", \"wcs_dt_4\", \"wcs_dt_5\"] }"},
      {"carrier under cov_dim 6", &base,
       [](Cols& c) {
         // The first twelve entries of the table are the six DT and six AMRAT columns. Both
         // vectors are filled completely so that the partial-block rule stays quiet, and what gets
         // refused is the code 6, which claims no terms.
         for (std::size_t k = 0; k < 12; ++k) set_f64(c, WIDE_CROSS_COLUMNS[k].name, 0, 1.0);
       },
       "CarrierWithoutCovDim { orbit_id: \"A\", cov_dim: Some(6) }"},
      {"carrier without cov_dim", &base,
       [](Cols& c) {
         for (std::size_t k = 0; k < 12; ++k) set_f64(c, WIDE_CROSS_COLUMNS[k].name, 2, 1.0);
       },
       "CarrierWithoutCovDim { orbit_id: \"C\", cov_dim: None }"},
      {"cov_dim 19 without terms", &base,
       [](Cols& c) {
         // DT is the sole term of B, so nulling its six cells leaves nothing for the code 19 to
         // claim.
         for (std::size_t k = 0; k < 6; ++k) set_f64(c, WIDE_CROSS_COLUMNS[k].name, 1, std::nullopt);
       },
       "CovDimClaimsAbsentCarrier { orbit_id: \"B\", cov_dim: 19 }"},
      {"4 of 5 g(r) in row 2", &base,
       [](Cols& c) {
         for (const char* n : {"ng_alpha", "ng_r0", "ng_m", "ng_n"}) set_f64(c, n, 2, 1.0);
       },
       "InvalidEnumValue { field: \"ng_alpha..ng_k\", value: \"row 2: partial Marsden g(r) shape on disk; "
       "present=[\\\"ng_alpha\\\", \\\"ng_r0\\\", \\\"ng_m\\\", \\\"ng_n\\\"] absent=[\\\"ng_k\\\"]; the wire schema requires all five "
       "(ng_alpha, ng_r0, ng_m, ng_n, ng_k) or none\" }"},
      {"4 of 5 g(r) in the first row of the second row group", &base,
       [](Cols& c) {
         // With three rows per group, row 3 of the file is row 0 of the second group, and the
         // message counts within the group. The DT variance case with two rows per group gives row
         // 1 in the same way.
         for (const char* n : {"ng_alpha", "ng_r0", "ng_m", "ng_n"}) set_f64(c, n, 3, 1.0);
       },
       "InvalidEnumValue { field: \"ng_alpha..ng_k\", value: \"row 0: partial Marsden g(r) shape on disk; "
       "present=[\\\"ng_alpha\\\", \\\"ng_r0\\\", \\\"ng_m\\\", \\\"ng_n\\\"] absent=[\\\"ng_k\\\"]; the wire schema requires all five "
       "(ng_alpha, ng_r0, ng_m, ng_n, ng_k) or none\" }",
       3},
      {"DT variance alone", &base, [](Cols& c) { set_f64(c, "non_grav_dt_variance", 2, 0.5); },
       "InvalidEnumValue { field: \"non_grav_dt_variance\", value: \"row 2: non_grav_dt_variance set but "
       "non_grav_dt missing — a DT uncertainty with no DT value\" }"},
      {"DT variance alone in the second row group", &base,
       [](Cols& c) { set_f64(c, "non_grav_dt_variance", 3, 0.5); },
       "InvalidEnumValue { field: \"non_grav_dt_variance\", value: \"row 1: non_grav_dt_variance set but "
       "non_grav_dt missing — a DT uncertainty with no DT value\" }",
       2},
      {"cartesian tag in a Keplerian file on a row without covariance", &kep,
       [](Cols& c) { set_text(c, "covariance_representation", 3, "cartesian"); },
       "InvalidEnumValue { field: \"covariance_representation\", value: \"row 3 has 'cartesian' but state "
       "representation is 'keplerian'\" }"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Cols cols = *k.from;
    k.alter(cols);
    EXPECT_EQ(read_error(cols, k.rows_per_group), k.rendering);
  }
  // The unaltered tables read, so every refusal above is its alteration's.
  EXPECT_EQ(read_error(base), "no error");
  EXPECT_EQ(read_error(base, 3), "no error");
  EXPECT_EQ(read_error(kep), "no error");
}

TEST(OrbitsParquetReading, GroupsAndDefaultsAsRead) {
  auto cols = columns_of(small_batch(Representation::Cartesian));
  // A1 alone without g(r) columns: the inverse-square law; DT without A
  // coefficients: no Marsden parameters.
  set_f64(cols, "a3", 2, 5e-9);
  set_f64(cols, "non_grav_dt", 3, 2.0);
  // Only the DT-AMRAT pair, claimed by cov_dim 16.
  for (std::size_t k = 0; k < 6; ++k) set_f64(cols, WIDE_CROSS_COLUMNS[k].name, 1, std::nullopt);
  // B still carries the writer's code 19, since the alterations leave cov_dim alone. One pair term
  // is enough for such a code; with none the file would be refused as CovDimClaimsAbsentCarrier.
  set_f64(cols, "wcp_dt_amrat", 1, 0.125);
  const Orbits back = read_back(write_table(cols));
  ASSERT_TRUE(back.non_grav_params(2).has_value());
  const NonGravParams& ng = *back.non_grav_params(2);
  // The file sets a3 alone on this row; the null a1 reads as zero, and the five null shape cells
  // give 1, 1, 2, 0 and 0.
  EXPECT_EQ(ng.a1, 0.0);
  EXPECT_EQ(ng.a3, 5e-9);
  EXPECT_TRUE(ng.alpha == 1.0 && ng.r0 == 1.0 && ng.m == 2.0 && ng.n == 0.0 && ng.k == 0.0);
  EXPECT_FALSE(ng.covariance.has_value());
  EXPECT_FALSE(back.non_grav_params(3).has_value());
  ASSERT_TRUE(back.wide_cross(1).has_value());
  EXPECT_TRUE(back.wide_cross(1)->state_param_cross().empty());
  ASSERT_EQ(back.wide_cross(1)->param_pair_cross().size(), 1u);
  EXPECT_EQ(back.wide_cross(1)->param_pair_cross()[0].a, ParamColumn::dt());
  EXPECT_EQ(back.wide_cross(1)->param_pair_cross()[0].cov, 0.125);
  // cov_dim 16 and 6 give the same 6x6; a null cov_dim ignores numbers in
  // the covariance columns, and 6 ignores cov_60 ... cov_88.
  auto plain = columns_of(small_batch(Representation::Cartesian));
  set_f64(plain, "cov_77", 0, 3.0);
  set_f64(plain, "cov_33", 2, 3.0);
  const Orbits p = read_back(write_table(plain));
  EXPECT_FALSE(p.coordinates(0).extended_covariance.has_value());
  EXPECT_FALSE(p.coordinates(2).covariance.has_value());
  // small_batch uses a fixed seed, so a second call gives the very matrix that was written. Its
  // cells are arbitrary bit patterns, which is why the comparison goes by bits.
  EXPECT_TRUE((same_matrix<6, 6>(*p.coordinates(0).covariance, *small_batch(Representation::Cartesian).coordinates(0).covariance)));
}

// --- writing ------------------------------------------------------------------------

TEST(OrbitsParquetWriting, RefusalsComeBeforeTheFileIsTouched) {
  const std::string path = temp_path("refused.parquet");
  struct Case {
    const char* what;
    std::function<void(Orbits&)> alter;
    std::string rendering;
  };
  const Case cases[] = {
      {"thrust on the last orbit and state-A1 on the first",
       [](Orbits& o) {
         // The refused term stands on the first orbit and the thrust on the last, and thrust is
         // still what gets reported: its check runs over the whole batch before the terms are
         // looked at.
         o.set_thrust_params(3, ThrustParams{});
         WideCrossCovariance w;
         w.set_state_param(ParamColumn::marsden(0), Vector6{});
         o.set_wide_cross(0, w);
       },
       "ThrustParamsNotWritable { orbit_id: \"D\" }"},
      {"state-A1",
       [](Orbits& o) {
         WideCrossCovariance w;
         w.set_state_param(ParamColumn::dt(), Vector6{});
         w.set_state_param(ParamColumn::marsden(0), Vector6{});
         o.set_wide_cross(0, w);
       },
       "WideCrossTermNotWritable { orbit_id: \"A\", entry: \"state↔A1\" }"},
      {"A1-A2",
       [](Orbits& o) {
         // The pair is given as A2, A1 and reported as A1↔A2, so the order of the arguments does
         // not show in the entry.
         WideCrossCovariance w;
         w.set_param_pair(ParamColumn::marsden(1), ParamColumn::marsden(0), 1.0);
         o.set_wide_cross(1, w);
       },
       "WideCrossTermNotWritable { orbit_id: \"B\", entry: \"A1↔A2\" }"},
      {"thrust state term",
       [](Orbits& o) {
         WideCrossCovariance w;
         w.set_state_param(ParamColumn::thrust(4, 1), Vector6{});
         o.set_wide_cross(0, w);
       },
       "WideCrossTermNotWritable { orbit_id: \"A\", entry: \"state↔thrust[4].y\" }"},
      {"terms without state covariance",
       [](Orbits& o) {
         // A3-AMRAT is one of the seven pairs the format has, so the term itself passes; C lacks
         // the state covariance, and that is refused.
         WideCrossCovariance w;
         w.set_param_pair(ParamColumn::marsden(2), ParamColumn::amrat(), 1.0);
         o.set_wide_cross(2, w);
       },
       "WideCrossWithoutStateCovariance { orbit_id: \"C\" }"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts from a file holding this text and looks for it afterwards, which shows that
    // a refusal leaves an existing file as it was.
    spit(path, "old");
    Orbits o = small_batch(Representation::Cartesian);
    k.alter(o);
    auto w = write_orbits_parquet(path, o);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().debug_string(), k.rendering);
    EXPECT_EQ(slurp(path), "old");
  }
  // Refused by the table (text that is not UTF-8): still nothing written.
  Orbits o = small_batch(Representation::Cartesian);
  // The byte 0xff never occurs in UTF-8. This refusal comes from the table stage, after the orbit
  // checks have passed, and the old file must still survive it.
  o.set_object_id(0, std::string("\xff"));
  auto w = write_orbits_parquet(path, o);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().debug_string().starts_with("Arrow(")) << w.error().debug_string();
  EXPECT_EQ(slurp(path), "old");
  auto io = write_orbits_parquet(temp_path("no_dir/x.parquet"), small_batch(Representation::Cartesian));
  ASSERT_FALSE(io.ok());
  EXPECT_TRUE(io.error().debug_string().starts_with("Io(Os { code: 2")) << io.error().debug_string();
  // The writer works through a temporary twin, so after these failures no name with .tmp may
  // remain beside the target.
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(OrbitsParquetWriting, ColumnRules) {
  Orbits o = small_batch(Representation::Cartesian);
  // g(r) of the inverse-square law: five nulls; k = 1e-9: five values.
  NonGravParams plain;
  plain.alpha = 1.0, plain.r0 = 1.0, plain.m = 2.0, plain.n = 0.0, plain.k = 0.0;
  o.set_non_grav_params(0, plain);
  NonGravParams off = plain;
  off.k = 1e-9;
  o.set_non_grav_params(2, off);
  // HG with a slope2 value writes a null slope2.
  o.set_photometry(3, PhotometricParams{PhotometricParams::Model::HG, 14.0, 0.2, 0.7, std::nullopt});
  const auto cols = columns_of(o);
  auto value = [&](std::string_view name, std::size_t row) -> std::optional<double> {
    for (const auto& k : cols) {
      if (k.name == name) return k.valid.empty() || k.valid[row] ? std::optional<double>(k.f64[row]) : std::nullopt;
    }
    return std::nullopt;
  };
  auto code = [&](std::size_t row) -> std::optional<int> {
    const auto& k = cols[12];
    return k.valid[row] ? std::optional<int>(k.u8[row]) : std::nullopt;
  };
  for (const char* n : {"ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"}) {
    EXPECT_FALSE(value(n, 0).has_value()) << n;
    EXPECT_TRUE(value(n, 2).has_value()) << n;
  }
  EXPECT_EQ(*value("ng_k", 2), 1e-9);
  // The value 0.7 is dropped, since the reader would refuse an hg row with a slope2 on disk.
  EXPECT_FALSE(value("slope2", 3).has_value());
  EXPECT_EQ(*value("h_mag", 3), 14.0);
  // cov_dim: 6 with nothing else; 19 for the Marsden covariance and DT
  // terms; null without covariance.
  EXPECT_EQ(code(0), 6);
  EXPECT_EQ(code(1), 19);
  EXPECT_EQ(code(2), std::nullopt);
  EXPECT_FALSE(value("cov_60", 0).has_value());
  // Row 6 of the matrix belongs to A1 and column 5 to the last state element, so this is a cross
  // term. B has no extension, just a Marsden covariance, and its cross terms are written as 0.0,
  // not as null.
  EXPECT_EQ(value("cov_65", 1), 0.0);
  EXPECT_TRUE(value("wcs_dt_5", 1).has_value());
  EXPECT_FALSE(value("wcs_amrat_0", 1).has_value());
  EXPECT_EQ(cols[58].text[0], "cartesian");
  EXPECT_FALSE(cols[58].valid[2]);
  // An empty carrier on an orbit without covariance is written as nothing,
  // and an extension without a state covariance gives no covariance at all.
  Coordinates lone = o.coordinates(3);
  lone.extended_covariance = ExtendedCovariance{};
  // This batch takes over the coordinates of D without its photometry, so the columns from cov_dim
  // at 12 to the end are expected to be null.
  Orbits one = Orbits::from_coordinates({"L"}, {lone}).value();
  one.set_wide_cross(0, WideCrossCovariance{});
  const auto lone_cols = columns_of(one);
  ASSERT_EQ(lone_cols.size(), 101u);
  for (std::size_t k = 12; k < 101; ++k) EXPECT_FALSE(lone_cols[k].valid[0]) << lone_cols[k].name;
  // The empty batch: the Cartesian schema and no rows, read back empty.
  const std::string path = temp_path("empty.parquet");
  ASSERT_TRUE(write_orbits_parquet(path, Orbits::from_coordinates({}, {}).value()).ok());
  auto file = parquet::ParquetReader::open_file(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().num_row_groups(), 0u);
  ASSERT_EQ(file.value().columns().size(), 101u);
  // With no orbit to take a representation from, the file gets the Cartesian names; x is the first
  // element column.
  EXPECT_EQ(file.value().columns()[4].dotted_path(), "x");
  EXPECT_EQ(read_back(path).size(), 0u);
}

TEST(OrbitParquetError, Renderings) {
  EXPECT_EQ(OrbitParquetError::invalid_enum_value("f", "a \"q\" \\ \t\x01 — ₁₂ ↔").debug_string(),
            "InvalidEnumValue { field: \"f\", value: \"a \\\"q\\\" \\\\ \\t\\u{1} — ₁₂ ↔\" }");
  EXPECT_EQ(OrbitParquetError::partial_wide_cross_columns("X", "AMRAT", {}, {"wcs_amrat_0"}).debug_string(),
            "PartialWideCrossColumns { orbit_id: \"X\", column: \"AMRAT\", present: [], absent: [\"wcs_amrat_0\"] }");
  EXPECT_EQ(OrbitParquetError::cov_dim_claims_absent_carrier("X", 16).debug_string(),
            "CovDimClaimsAbsentCarrier { orbit_id: \"X\", cov_dim: 16 }");
  EXPECT_EQ(OrbitParquetError::orbits_error(OrbitsError::empty()).debug_string(), "OrbitsError(Empty)");
  EXPECT_EQ(OrbitParquetError::unknown_representation().debug_string(), "UnknownRepresentation");
}

}}  // namespace
}  // namespace trelline::io
