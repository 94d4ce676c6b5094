// Orbit file exports through the library: C batches written to CSV and read
// back, files written by hand read into records, every refusal with its
// exact message, writes that fail without leaving half a file, and the
// release of batches.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "orbit_records.hpp"
#include "tarsel.h"
#include "testsupport/scratch_files.hpp"
#include "trelline/io/orbits_parquet.hpp"
#include "trelline/io/parquet/writer.hpp"
#include "trelline/time/mod.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

// Marks an absent number in the records here: DT, its variance, H and the AMRAT variance are NaN
// when their group is missing, because 0.0 would read as a real value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The gap between 1.0 and the next double, 2^-52; near_ulps scales it by the larger magnitude to
// get its tolerance.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// --- scratch files ---------------------------------------------------------------

using tarsel::testing::slurp;
using tarsel::testing::spit;
using tarsel::testing::temp_path;

std::string last_error() {
  const char* e = tarsel_last_error();
  return e != nullptr ? e : "<none>";
}

// Doubles compared by their bits, except that any NaN matches any NaN.
bool same(double a, double b) {
  // NaNs are matched first because their payload bits may differ while the meaning is the same.
  if (std::isnan(a) && std::isnan(b)) return true;
  // Comparing bit patterns keeps -0.0 apart from 0.0, which operator== would treat as equal. The
  // generators plant -0.0 in the elements just to see that its sign survives a file.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult same_array(const double* a, const double* b, std::size_t n) {
  // Stops at the first entry that differs and names its index with both values, so a failed matrix
  // comparison points at the cell: entry 11 of a 6x6 is row 1, column 5.
  for (std::size_t k = 0; k < n; ++k) {
    if (!same(a[k], b[k])) return ::testing::AssertionFailure() << "entry " << k << ": " << a[k] << " vs " << b[k];
  }
  return ::testing::AssertionSuccess();
}

// Equal within `ulps` units of the larger magnitude; two NaNs are equal.
::testing::AssertionResult near_ulps(double a, double b, double ulps) {
  // Two NaNs need their own test, since every comparison with NaN is false and the tolerance check
  // below would reject them. A NaN against a number fails that check for the same reason, which is
  // the wanted result.
  if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
  // The bound is relative: around 90.0 with ulps = 2 it is 2 * 2.22e-16 * 90, about 4e-14. Two
  // zeros pass because the comparison is "<=" and both sides are 0.
  if (std::fabs(a - b) <= ulps * kEps * std::max(std::fabs(a), std::fabs(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b << " differ by more than " << ulps << " ulps";
}

bool is_empty(const TarselOrbitBatch& b) {
  // All three pointers and the count must be cleared. A reader that reset the count alone would
  // leave a caller holding stale pointers, and this check would fail.
  return b.orbits == nullptr && b.orbit_ids == nullptr && b.object_ids == nullptr && b.count == 0;
}

// A batch that owns nothing but looks filled: readers must empty it before
// anything can fail.
TarselOrbitBatch sentinel_batch() {
  // Static storage keeps the pointers valid after the function returns. The count of 7 is larger
  // than the one-entry arrays on purpose, so a sentinel must never be walked or handed to the
  // release function: it was not allocated by the library.
  static TarselOrbit orbit{};
  static char* ids[1] = {nullptr};
  return TarselOrbitBatch{&orbit, ids, ids, 7};
}

// --- a caller's batch ------------------------------------------------------------

// Rows with the identifier strings they point into, kept alive together.
struct CallerBatch {
  // rows, ids and objects run in parallel, one entry per orbit, and add() is what keeps them the
  // same length. The two pointer vectors are derived from them and hold nothing useful until
  // view() has run.
  std::vector<TarselOrbit> rows;
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> objects;
  std::vector<char*> id_ptrs;
  std::vector<char*> object_ptrs;

  // Adding a row can reallocate the vectors and move short strings, so a view taken earlier must
  // be treated as stale afterwards. Tests add all their rows first and call view() last.
  void add(const TarselOrbit& row, std::string id, std::optional<std::string> object = std::nullopt) {
    rows.push_back(row);
    ids.push_back(std::move(id));
    objects.push_back(std::move(object));
  }
  TarselOrbitBatch view() {
    // The pointer arrays are rebuilt from scratch on each call, so a string changed since the last
    // view is picked up, and a pointer nulled through an earlier view is restored.
    id_ptrs.clear();
    object_ptrs.clear();
    for (auto& s : ids) id_ptrs.push_back(s.data());
    // An orbit without an object identifier gets a null entry, which is how a C batch says "none";
    // an empty string would be a different statement.
    for (auto& o : objects) object_ptrs.push_back(o ? o->data() : nullptr);
    // The returned struct only borrows: its pointers lead into this object's vectors, so the
    // CallerBatch has to outlive it and must not be copied from or resized while the view is in
    // use.
    return TarselOrbitBatch{rows.data(), id_ptrs.data(), object_ptrs.data(), rows.size()};
  }
};

// A row that converts to a bare orbit: no covariance, no Marsden block (DT
// NaN), no photometry, no radiation pressure.
TarselOrbit bare_row(int32_t representation) {
  // Value initialisation zeroes every flag, count and pointer. That alone does not make a bare
  // row: the fields whose absent value is NaN or -1 are set at the end of the function.
  TarselOrbit r{};
  r.state.epoch_mjd_tdb = 60000.5;
  r.state.representation = representation;
  r.state.frame = 1;
  r.state.origin = 10;
  // Each representation gets elements that make sense for it. The sixth one shows why a single set
  // would not do: it is an angle of 12.5 degrees in the Keplerian row but a date, 60123.25, in the
  // cometary one.
  const double kep[6] = {2.5, 0.1, 10.0, 80.0, 73.0, 12.5};
  const double com[6] = {1.2, 0.9, 10.0, 250.0, 120.0, 60123.25};
  const double sph[6] = {2.1, 130.0, 10.0, 0.01, 0.2, -0.05};
  const double car[6] = {1.0, 0.5, 0.1, -0.002, 0.015, 0.0003};
  // Codes 1, 2 and 3 select the Keplerian, cometary and spherical sets; 0, like any other code,
  // falls through to the Cartesian one.
  const double* e = representation == 1 ? kep : representation == 2 ? com : representation == 3 ? sph : car;
  for (int k = 0; k < 6; ++k) r.state.elements[k] = e[k];
  r.non_grav_dt = kNaN;
  r.non_grav_dt_variance = kNaN;
  // Zero is a valid photometric system code, so absence has to be written as -1. Leaving the zero
  // from the initialisation would turn a bare row into one with photometry.
  r.phot_system = -1;
  r.phot_h = kNaN;
  r.srp_amrat_variance = kNaN;
  return r;
}

// A value of any magnitude from subnormal to huge, never NaN or infinite.
double awkward(std::mt19937_64& rng) {
  // Reinterpreting 64 random bits spreads the values over the whole exponent range, where uniform
  // draws would cluster near the top. Infinities and NaNs, about one pattern in 2048, are replaced
  // by a fixed number, so a call always uses exactly one draw.
  double v = std::bit_cast<double>(rng());
  return std::isfinite(v) ? v : 1.234e-5;
}

// Symmetric n x n, row-major.
template <std::size_t N>
void fill_symmetric(double* m, std::mt19937_64& rng) {
  // Draws the lower triangle and mirrors it: 21 draws for N = 6, 6 draws for N = 3. The chained
  // assignment gives both cells the same bits. Symmetry matters because the CSV columns used in
  // these tests name only the lower triangle. The result is not meant to be positive definite.
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j <= i; ++j) m[N * i + j] = m[N * j + i] = awkward(rng);
  }
}

// The g(r) law of a comet (Marsden's constants), different from the plain
// 1/r^2 law a file gives a row without constants.
constexpr double kComet[5] = {0.1112620426, 2.808, 2.15, 5.093, 4.6142};

// One batch of a representation over frames, NAIF origins, covariance kinds
// and the parameter groups a CSV row carries. cov_kind: 0 none, 1 the 6x6,
// 2 the 6x6 with the element-A1..A3 cross block and the A1..A3 block, 3 the
// 6x6 and the A1..A3 block alone.
CallerBatch generated_batch(int32_t rep, std::mt19937_64& rng) {
  // With 4 frames, 8 origins and 4 covariance kinds a batch has 128 rows. The origins cover the
  // Sun, the barycentre, planets and the Moon, and asteroids up to 2999999, the highest id an
  // asteroid number can give.
  const int32_t origins[] = {10, 0, 399, 301, 5, 2000433, 2000001, 2999999};
  CallerBatch b;
  int k = 0;
  for (int32_t frame = 0; frame < 4; ++frame) {
    for (int32_t origin : origins) {
      for (int cov_kind = 0; cov_kind < 4; ++cov_kind) {
        // k runs from 1 to 128 and decides by remainders which groups a row carries. As cov_kind
        // is the innermost loop, cov_kind equals (k - 1) % 4, so a condition on k % 4 is also one
        // on the covariance kind. Reordering the loops changes which groups meet.
        ++k;
        TarselOrbit r = bare_row(rep);
        // Steps of 0.1 have mostly no exact binary form, so the epoch column needs all its digits
        // to come back bit for bit.
        r.state.epoch_mjd_tdb = 60000.0 + k * 0.1;
        r.state.frame = frame;
        r.state.origin = origin;
        // Shifting by 11 leaves a 53-bit integer, the full width of a double's significand, so no
        // digit is spare. The exponent then grows with the element: element 0 stays below 2^3 = 8,
        // element 1 below 2^8 = 256, element 5 below 2^28.
        for (int e = 0; e < 6; ++e) r.state.elements[e] = std::ldexp(static_cast<double>(rng() >> 11), -50 + 5 * e);
        // The readers refuse an inclination or a latitude outside its domain.
        if (rep != 0) r.state.elements[2] = std::fmod(r.state.elements[2], rep == 3 ? 90.0 : 180.0);
        // A missing element has to survive as NaN through the text and both angle conversions, and
        // the negative zero below must keep its sign. At k = 77 one row carries both.
        if (k % 7 == 0) r.state.elements[5] = kNaN;
        if (k % 11 == 0) r.state.elements[4] = -0.0;
        if (cov_kind >= 1) {
          r.state.has_covariance = 1;
          fill_symmetric<6>(r.state.covariance, rng);
        }
        if (cov_kind == 2) {
          r.state.has_non_grav_cross = 1;
          // Below 2^53 * 2^-80 = 2^-27, about 7.5e-9: small numbers, still with a full
          // significand.
          for (double& v : r.state.non_grav_cross) v = std::ldexp(static_cast<double>(rng() >> 11), -80);
        }
        if (cov_kind >= 2) {
          r.has_non_grav_cov = 1;
          fill_symmetric<3>(r.non_grav_cov, rng);
        }
        // Rows with an A1..A3 covariance get the coefficients in any case, so that block never
        // stands without its group. For k = 9 (kind 0) the group is absent, for k = 3 (kind 2) it
        // is present.
        if (k % 3 != 0 || cov_kind >= 2) {
          // Never zero for k >= 1. expect_read_back relies on this: it takes a nonzero a1 as the
          // sign that the row has a Marsden group.
          r.a1 = 1e-8 * k;
          r.a2 = -2.5e-9;
          r.a3 = 3e-10;
          // Odd rows leave the five constants at zero, the record's way of saying that no law is
          // given; such rows are expected back with the plain inverse-square law.
          if (k % 2 == 0) {
            r.ng_alpha = kComet[0], r.ng_r0 = kComet[1], r.ng_m = kComet[2], r.ng_n = kComet[3], r.ng_k = kComet[4];
          }
          // The variance condition, k % 10, is a subset of this one, so a variance never appears
          // without its DT. The reader refuses such a file with DTVarianceWithoutDT.
          if (k % 5 == 0) r.non_grav_dt = 12.5;
          if (k % 10 == 0) r.non_grav_dt_variance = 0.25;
        }
        // k % 4 == 1 picks exactly the rows with cov_kind 0, and every second one of them (k % 8
        // == 1) also has a variance. The others keep NaN there, so both forms of the group are
        // written.
        if (k % 4 == 1) {
          r.has_srp = 1;
          r.srp_amrat = 0.01 + 1e-3 * k;
          r.srp_cr = 1.2;
          if (k % 8 == 1) r.srp_amrat_variance = 1e-6;
        }
        if (k % 3 == 1) {
          // Cycles through the codes 0, 1 and 2: k = 1 gives 0, k = 4 gives 1, k = 7 gives 2 and k
          // = 10 starts over. The second slope is set for HG1G2 alone.
          r.phot_system = (k / 3) % 3;
          r.phot_h = 15.5 + 0.01 * k;
          r.phot_slope1 = 0.15;
          if (r.phot_system == TARSEL_PHOT_HG1G2) r.phot_slope2 = 0.3;
          if (k % 2 == 0) {
            r.has_phot_covariance = 1;
            fill_symmetric<3>(r.phot_covariance, rng);
          }
        }
        std::optional<std::string> object;
        // A comma, quotes, a line break and a two-byte character in one cell force the CSV writer
        // to quote and the reader to undo it. Odd rows have no object identifier at all.
        if (k % 2 == 0) object = "obj, \"" + std::to_string(k) + "\"\nline é";
        // The first orbit has an empty identifier, which must come back as an empty string. Every
        // fifth one ends in a quoted CR LF, which a reader that splits on line ends before parsing
        // quotes would break.
        b.add(r, k == 1 ? "" : "id " + std::to_string(k) + (k % 5 == 0 ? ",\"q\"\r\n" : ""), object);
      }
    }
  }
  return b;
}

// --- round trips -------------------------------------------------------------------

// What reading a written file gives, field by field. The state goes through
// the record conversions both ways (degrees to radians and back), which the
// file itself must not change: elements and covariances equal the in-memory
// round trip bit for bit.
void expect_read_back(const TarselOrbit& in, const TarselOrbit& ref, const TarselOrbit& out) {
  // Three records are compared: in is the caller's row, ref is that row after the in-memory
  // conversions alone, and out is what the file gave. Differences between out and ref are the
  // file's doing; differences between ref and in are rounding.
  const TarselState& a = in.state;
  const TarselState& b = out.state;
  EXPECT_TRUE(same(b.epoch_mjd_tdb, a.epoch_mjd_tdb));
  EXPECT_EQ(b.representation, a.representation);
  EXPECT_EQ(b.frame, a.frame);
  EXPECT_EQ(b.origin, a.origin);
  EXPECT_TRUE(same_array(b.elements, ref.state.elements, 6));
  // Degrees to radians and back: one rounding each way and the two rounded
  // factors, at most 4 ulps of the value.
  for (int e = 0; e < 6; ++e) EXPECT_TRUE(near_ulps(b.elements[e], a.elements[e], 4)) << e;
  // A differing flag ends this helper, since comparing the matrices would then only add noise. It
  // returns to the calling test, which goes on with the next orbit.
  ASSERT_EQ(b.has_covariance, a.has_covariance);
  EXPECT_TRUE(same_array(b.covariance, ref.state.covariance, 36));
  // A 9x9 covariance comes back as both blocks; the A1..A3 block alone is
  // written with zero cross terms, which read back as such.
  const bool nine = a.has_covariance != 0 && in.has_non_grav_cov != 0;
  // True for kinds 2 and 3. In kind 3 the caller gave no cross block, yet the flag comes back as
  // 1, because the row travelled as a 9x9 matrix.
  EXPECT_EQ(b.has_non_grav_cross, nine ? 1 : 0);
  // The cross block is compared with ref, not with the input, because its rows belong to the
  // elements and the angular ones are rescaled on the way. Without an input block every entry must
  // be +0.0; the bit test also rejects -0.0.
  if (a.has_non_grav_cross != 0) {
    EXPECT_TRUE(same_array(b.non_grav_cross, ref.state.non_grav_cross, 18));
  } else {
    for (double v : b.non_grav_cross) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
  }
  EXPECT_EQ(out.has_non_grav_cov, nine ? 1 : 0);
  if (nine) {
    // The A1..A3 block involves no element and so no angle: it is compared with the caller's own
    // numbers, bit for bit, without going through ref.
    EXPECT_TRUE(same_array(out.non_grav_cov, in.non_grav_cov, 9));
  }

  const bool marsden = in.a1 != 0.0 || in.has_non_grav_cov != 0;
  if (marsden) {
    EXPECT_TRUE(same(out.a1, in.a1) && same(out.a2, in.a2) && same(out.a3, in.a3));
    // A zero ng_alpha stands for "no law given", and such a row must come back as 1, 1, 2, 0, 0.
    // In Marsden's formula alpha * (r/r0)^-m * (1 + (r/r0)^n)^-k these give r^-2, for example 0.25
    // at r = 2.
    const bool comet = in.ng_alpha != 0.0;
    const double law[5] = {out.ng_alpha, out.ng_r0, out.ng_m, out.ng_n, out.ng_k};
    const double plain[5] = {1.0, 1.0, 2.0, 0.0, 0.0};
    EXPECT_TRUE(same_array(law, comet ? kComet : plain, 5));
    EXPECT_TRUE(same(out.non_grav_dt, in.non_grav_dt));
    EXPECT_TRUE(same(out.non_grav_dt_variance, in.non_grav_dt_variance));
  } else {
    // Without the group the coefficients and the law are zeros, not the plain law, while DT and
    // its variance are NaN. A default law here would make an absent group look present.
    EXPECT_EQ(out.a1, 0.0);
    EXPECT_EQ(out.ng_alpha, 0.0);
    EXPECT_TRUE(std::isnan(out.non_grav_dt));
    EXPECT_TRUE(std::isnan(out.non_grav_dt_variance));
  }

  EXPECT_EQ(out.phot_system, in.phot_system);
  EXPECT_TRUE(same(out.phot_h, in.phot_h));
  // The slopes are compared only when a system is given; without one they have no meaning. phot_h
  // is checked in both cases, as NaN has to match NaN for the absent group.
  if (in.phot_system >= 0) {
    EXPECT_TRUE(same(out.phot_slope1, in.phot_slope1));
    EXPECT_TRUE(same(out.phot_slope2, in.phot_slope2));
  }
  EXPECT_EQ(out.has_phot_covariance, in.has_phot_covariance);
  if (in.has_phot_covariance != 0) {
    EXPECT_TRUE(same_array(out.phot_covariance, in.phot_covariance, 9));
  }

  EXPECT_EQ(out.has_srp, in.has_srp);
  EXPECT_TRUE(same(out.srp_amrat, in.srp_amrat));
  EXPECT_TRUE(same(out.srp_cr, in.srp_cr));
  EXPECT_TRUE(same(out.srp_amrat_variance, in.srp_amrat_variance));

  // Identifiers live in the batch's own arrays, so the pointers inside the record stay null. The
  // arrays below are null as well because no row given to this helper has thrust arcs, and the
  // Parquet test compares and clears its wide terms before calling.
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.object_id, nullptr);
  EXPECT_EQ(out.thrust_arcs, nullptr);
  EXPECT_EQ(out.n_thrust_arcs, 0u);
  EXPECT_EQ(out.state_param_cross, nullptr);
  EXPECT_EQ(out.n_state_param_cross, 0u);
  EXPECT_EQ(out.param_pair_cross, nullptr);
  EXPECT_EQ(out.n_param_pair_cross, 0u);
}

TEST(OrbitCsvExports, GeneratedBatchesReadBackAsWritten) {
  // A fixed seed makes the rows the same on every run, so an index in a failure message can be
  // reproduced. The generator is shared by the four representations, which therefore get different
  // numbers.
  std::mt19937_64 rng(19108);
  for (int32_t rep : {0, 1, 2, 3}) {
    SCOPED_TRACE(rep);
    CallerBatch caller = generated_batch(rep, rng);
    const TarselOrbitBatch batch = caller.view();
    const std::string path = temp_path("round_trip.csv");
    ASSERT_EQ(tarsel_orbits_write_csv(path.c_str(), &batch), 0) << last_error();

    // Builds the reference by the same two conversions that the export functions use, without a
    // file between them. orbits_from_c_writer gives no engine batch for zero rows, hence the
    // has_value check before it is dereferenced.
    auto engine = orbits_from_c_writer(batch);
    ASSERT_TRUE(engine.ok() && engine.value().has_value());
    auto reference = orbit_batch_to_c(*engine.value());
    ASSERT_TRUE(reference.ok());

    TarselOrbitBatch back = sentinel_batch();
    ASSERT_EQ(tarsel_orbits_read_csv(path.c_str(), &back), 0) << last_error();
    ASSERT_EQ(back.count, batch.count);
    for (std::size_t i = 0; i < batch.count; ++i) {
      SCOPED_TRACE(i);
      // Identifiers are compared as C strings against the caller's, including the empty one of the
      // first row, which must not come back as null.
      EXPECT_STREQ(back.orbit_ids[i], batch.orbit_ids[i]);
      if (batch.object_ids[i] == nullptr) {
        EXPECT_EQ(back.object_ids[i], nullptr);
      } else {
        EXPECT_STREQ(back.object_ids[i], batch.object_ids[i]);
      }
      expect_read_back(batch.orbits[i], reference.value().orbits[i], back.orbits[i]);
    }

    // Cartesian elements are not rescaled, so what was read writes the same
    // file again, byte for byte.
    if (rep == 0) {
      // Representations with angles are left out: each pass through degrees and radians may round
      // again, and the text could then differ in the last digit.
      const std::string again = temp_path("again.csv");
      ASSERT_EQ(tarsel_orbits_write_csv(again.c_str(), &back), 0) << last_error();
      EXPECT_EQ(slurp(again), slurp(path));
    }
    tarsel_orbits_batch_free(&back);
    EXPECT_TRUE(is_empty(back));
    // The reference came straight from orbit_batch_to_c, so it is a library batch of its own and
    // is released separately from the one read back.
    release_orbit_batch(reference.value());
  }
}

TEST(OrbitCsvExports, EmptyBatchWritesAnEmptyFileThatReadsAsNoOrbits) {
  const std::string path = temp_path("empty.csv");
  // Old content shows that an empty batch really replaces the file. A writer that returned early
  // for zero rows would leave these bytes in place.
  spit(path, "old content\n");
  const TarselOrbitBatch none{};
  ASSERT_EQ(tarsel_orbits_write_csv(path.c_str(), &none), 0) << last_error();
  // Not even a header is written for zero orbits, and reading the zero-byte file is a success with
  // an empty batch, not an error.
  EXPECT_EQ(slurp(path), "");
  TarselOrbitBatch back = sentinel_batch();
  ASSERT_EQ(tarsel_orbits_read_csv(path.c_str(), &back), 0) << last_error();
  EXPECT_TRUE(is_empty(back));
  // A header without rows is no orbits too.
  spit(path, "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin\n");
  back = sentinel_batch();
  ASSERT_EQ(tarsel_orbits_read_csv(path.c_str(), &back), 0) << last_error();
  EXPECT_TRUE(is_empty(back));
  tarsel_orbits_batch_free(&back);
}

// --- files written by hand -----------------------------------------------------------

const std::string kKeplerianHeader = "orbit_id,object_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin";

// Reads a file that must succeed.
TarselOrbitBatch read_ok(const std::string& bytes) {
  const std::string path = temp_path("by_hand.csv");
  spit(path, bytes);
  // The helper returns a value, so it can only record a failure and go on; the caller then gets an
  // empty batch. Tests therefore assert the count before they index into the result, and free it
  // afterwards.
  TarselOrbitBatch out{};
  EXPECT_EQ(tarsel_orbits_read_csv(path.c_str(), &out), 0) << last_error();
  return out;
}

// Angles in the file are radians and become degrees; a UTC epoch becomes
// TDB; identifiers land in the batch's arrays, an empty object_id cell as no
// object identifier.
TEST(OrbitCsvExports, FileValuesBecomeRecordValues) {
  TarselOrbitBatch b = read_ok(kKeplerianHeader +
                               "\n"
                               "k1,,60000.5,UTC,2.5,0.1,1.5707963267948966,0.5,-1.0,3.141592653589793,EclipticJ2000,Sun\n"
                               "\"k,2\",433,60000.5,TDB,2.5,0.1,0.0,0.0,0.0,0.0,ICRF,Asteroid(999999)\n");
  // The first row covers unit and scale conversion, the second a quoted identifier with a comma
  // and the largest asteroid number: 2000000 + 999999 = 2999999.
  ASSERT_EQ(b.count, 2u);
  EXPECT_STREQ(b.orbit_ids[0], "k1");
  EXPECT_EQ(b.object_ids[0], nullptr);
  EXPECT_STREQ(b.orbit_ids[1], "k,2");
  EXPECT_STREQ(b.object_ids[1], "433");
  const TarselState& s = b.orbits[0].state;
  EXPECT_EQ(s.representation, 1);
  EXPECT_EQ(s.frame, 1);
  EXPECT_EQ(s.origin, 10);
  EXPECT_EQ(s.has_covariance, 0);
  // The UTC-TDB offset of the date, from the time scales themselves.
  EXPECT_TRUE(same(s.epoch_mjd_tdb, trelline::Epoch{60000.5, trelline::TimeScale::UTC}.mjd_tdb()));
  EXPECT_NEAR((s.epoch_mjd_tdb - 60000.5) * 86400.0, 69.184, 2e-3);  // TT-UTC = 37 s + 32.184 s; |TDB-TT| < 2 ms
  // The semi-major axis is a length and is not rescaled, so it has to match exactly, while the
  // angles below are allowed their conversion rounding.
  EXPECT_EQ(s.elements[0], 2.5);
  // One rounding of the radian value times the rounded factor: 2 ulps.
  EXPECT_TRUE(near_ulps(s.elements[2], 90.0, 2));
  EXPECT_TRUE(near_ulps(s.elements[4], -180.0 / M_PI, 2));
  EXPECT_TRUE(near_ulps(s.elements[5], 180.0, 2));
  EXPECT_EQ(b.orbits[1].state.origin, 2999999);
  EXPECT_EQ(b.orbits[1].state.frame, 0);
  // Nothing but the state: every parameter group absent.
  const TarselOrbit& o = b.orbits[0];
  EXPECT_EQ(o.a1, 0.0);
  EXPECT_TRUE(std::isnan(o.non_grav_dt));
  EXPECT_TRUE(std::isnan(o.non_grav_dt_variance));
  EXPECT_EQ(o.has_non_grav_cov, 0);
  EXPECT_EQ(o.phot_system, -1);
  EXPECT_TRUE(std::isnan(o.phot_h));
  EXPECT_EQ(o.has_srp, 0);
  EXPECT_TRUE(std::isnan(o.srp_amrat_variance));
  tarsel_orbits_batch_free(&b);
}

// The optional groups fill the record's parameter fields: Marsden
// coefficients without g(r) constants get the plain inverse-square law, and
// the A1..A3 block of a 9x9 covariance becomes non_grav_cov.
TEST(OrbitCsvExports, RowGroupsFillTheParameterFields) {
  std::string cov_names, cov_cells;
  // Builds the 45 names and cells of a 9x9 lower triangle, 9 * 10 / 2. Each value tells its own
  // place: cov_51 holds 51, cov_84 holds 84, and the diagonal cell cov_66 holds 106. A swapped
  // index thus shows up in the number itself.
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j <= i; ++j) {
      cov_names += ",cov_" + std::to_string(i) + std::to_string(j);
      cov_cells += "," + std::to_string(i == j ? 100 + i : 10 * i + j) + ".0";
    }
  }
  const std::string header = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin,a1,a2,a3,non_grav_dt,"
                             "non_grav_dt_variance,srp_amrat,srp_cr,srp_amrat_variance,phot_system,h_mag,slope1,"
                             "slope2,phot_cov_00,phot_cov_10,phot_cov_11,phot_cov_20,phot_cov_21,phot_cov_22,"
                             "ng_alpha,ng_r0,ng_m,ng_n,ng_k,cov_dim" +
                             cov_names + "\n";
  // One empty cell for each covariance column. The column count of the row without groups depends
  // on it, because the reader refuses a row whose length differs from the header's.
  const std::string blank45(45, ',');
  TarselOrbitBatch b = read_ok(
      header +
      // Marsden without constants or DT; SRP without variance; HG1G2 with
      // covariance; a 9x9 covariance.
      "m1,60000.5,TDB,1,2,3,0.1,0.2,0.3,ICRF,Sun,1e-8,2e-9,3e-10,,,0.01,1.3,,hg1g2,15.5,0.15,0.3,"
      "0.01,0.001,0.02,0.002,0.003,0.03,,,,,,9" +
      cov_cells +
      "\n"
      // Comet law, DT with variance, SRP with variance, HG12, 6x6 only.
      "m2,60000.5,TDB,1,2,3,0.1,0.2,0.3,ICRF,Sun,1e-8,0.0,0.0,12.5,0.25,0.02,1.1,1e-6,hg12,16.0,0.4,,"
      ",,,,,,0.1112620426,2.808,2.15,5.093,4.6142,6" +
      cov_cells +
      "\n"
      // Nothing but the state.
      "m3,60000.5,TDB,1,2,3,0.1,0.2,0.3,ICRF,Sun,,,,,,,,,,,,,,,,,,,,,,,," +
      blank45 + "\n");
  ASSERT_EQ(b.count, 3u);
  const TarselOrbit& m1 = b.orbits[0];
  EXPECT_EQ(m1.a1, 1e-8);
  EXPECT_EQ(m1.a2, 2e-9);
  EXPECT_EQ(m1.a3, 3e-10);
  const double plain[5] = {1.0, 1.0, 2.0, 0.0, 0.0};
  const double law1[5] = {m1.ng_alpha, m1.ng_r0, m1.ng_m, m1.ng_n, m1.ng_k};
  // The file leaves the five constants blank, but the record shows the plain law rather than
  // zeros, since the row does carry Marsden coefficients.
  EXPECT_TRUE(same_array(law1, plain, 5));
  EXPECT_TRUE(std::isnan(m1.non_grav_dt));
  EXPECT_TRUE(std::isnan(m1.non_grav_dt_variance));
  EXPECT_EQ(m1.state.has_covariance, 1);
  // One cell of the file, cov_51, fills both mirror positions of the 6x6: row 1, column 5 and row
  // 5, column 1.
  EXPECT_EQ(m1.state.covariance[6 * 1 + 5], 51.0);
  EXPECT_EQ(m1.state.covariance[6 * 5 + 1], 51.0);
  EXPECT_EQ(m1.state.has_non_grav_cross, 1);
  EXPECT_EQ(m1.state.non_grav_cross[3 * 4 + 2], 84.0);  // cell cov_84: element 4 against A3
  EXPECT_EQ(m1.has_non_grav_cov, 1);
  // Rows and columns 6 to 8 of the 9x9 matrix: diagonal 106, 107, 108, and the cells cov_76,
  // cov_86 and cov_87 on both sides of it.
  const double a_block[9] = {106.0, 76.0, 86.0, 76.0, 107.0, 87.0, 86.0, 87.0, 108.0};
  EXPECT_TRUE(same_array(m1.non_grav_cov, a_block, 9));
  EXPECT_EQ(m1.has_srp, 1);
  EXPECT_EQ(m1.srp_amrat, 0.01);
  EXPECT_EQ(m1.srp_cr, 1.3);
  EXPECT_TRUE(std::isnan(m1.srp_amrat_variance));
  EXPECT_EQ(m1.phot_system, TARSEL_PHOT_HG1G2);
  EXPECT_EQ(m1.phot_h, 15.5);
  EXPECT_EQ(m1.phot_slope1, 0.15);
  EXPECT_EQ(m1.phot_slope2, 0.3);
  EXPECT_EQ(m1.has_phot_covariance, 1);
  // The columns come in the order 00, 10, 11, 20, 21, 22, so the third cell, 0.02, is the middle
  // of the diagonal and not the end of the first row.
  const double phot[9] = {0.01, 0.001, 0.002, 0.001, 0.02, 0.003, 0.002, 0.003, 0.03};
  EXPECT_TRUE(same_array(m1.phot_covariance, phot, 9));

  const TarselOrbit& m2 = b.orbits[1];
  const double law2[5] = {m2.ng_alpha, m2.ng_r0, m2.ng_m, m2.ng_n, m2.ng_k};
  EXPECT_TRUE(same_array(law2, kComet, 5));
  EXPECT_EQ(m2.non_grav_dt, 12.5);
  EXPECT_EQ(m2.non_grav_dt_variance, 0.25);
  // The second row fills all 45 covariance cells too, but its cov_dim is 6: the cells beyond the
  // 6x6 are not taken over, and neither parameter block appears.
  EXPECT_EQ(m2.state.has_non_grav_cross, 0);
  EXPECT_EQ(m2.has_non_grav_cov, 0);
  EXPECT_EQ(m2.srp_amrat_variance, 1e-6);
  EXPECT_EQ(m2.phot_system, TARSEL_PHOT_HG12);
  // HG12 has one slope. The blank slope2 cell becomes 0.0 in the record, not NaN.
  EXPECT_EQ(m2.phot_slope2, 0.0);
  EXPECT_EQ(m2.has_phot_covariance, 0);

  const TarselOrbit& m3 = b.orbits[2];
  EXPECT_EQ(m3.a1, 0.0);
  EXPECT_EQ(m3.ng_alpha, 0.0);
  EXPECT_EQ(m3.has_srp, 0);
  EXPECT_EQ(m3.phot_system, -1);
  EXPECT_EQ(m3.state.has_covariance, 0);
  tarsel_orbits_batch_free(&b);
}

// --- refusals ---------------------------------------------------------------------------

struct ReadFailure {
  // What a reading that should be refused gave: the status, the error text taken right after the
  // call, and whether the output batch had been emptied.
  int32_t status;
  std::string message;
  bool out_empty;
};

ReadFailure read_failure(const std::string& bytes) {
  const std::string path = temp_path("refused.csv");
  spit(path, bytes);
  TarselOrbitBatch out = sentinel_batch();
  const int32_t status = tarsel_orbits_read_csv(path.c_str(), &out);
  // Braced initialisers are evaluated from left to right, and all of this happens before the
  // release below, which would empty the batch and falsify is_empty. The text "ok" makes an
  // unexpected success stand out in the message comparison.
  ReadFailure f{status, status == 0 ? std::string("ok") : last_error(), is_empty(out)};
  if (status == 0) tarsel_orbits_batch_free(&out);
  return f;
}

TEST(OrbitCsvExports, ReaderFailuresNameTheFaultBehindThePrefix) {
  const std::string h = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {h + "\no,1,tdb,1,2,3,4,5,6,ICRF,Sun\n",
       R"#(csv read failed: UnsupportedObserverFrame { frame: "time_scale=tdb", origin: "" })#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF,Moon \n",
       R"#(csv read failed: UnsupportedObserverFrame { frame: "", origin: "Moon " })#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF,Asteroid(2147483648)\n",
       R"#(csv read failed: UnsupportedObserverFrame { frame: "", origin: "Asteroid(2147483648)" })#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,7\n",
       R"#(csv read failed: UnknownCovDim { orbit_id: "o", value: 7 })#"},
      {h + "\no,1,TDB,\"1,5\",2,3,4,5,6,ICRF,Sun\n",
       R"#(csv read failed: Csv(Deserialize { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: Some(3), message: "invalid float literal" }))#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF\n",
       R"#(csv read failed: Csv(UnequalLengths { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: None, message: "found record with 10 fields, but the previous record has 11 fields" }))#"},
      {h + ",non_grav_dt_variance\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,1\n",
       R"#(csv read failed: DTVarianceWithoutDT { orbit_id: "o" })#"},
      {h + ",ng_alpha\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,1\n",
       R"#(csv read failed: PartialGFunction { orbit_id: "o", present: ["ng_alpha"], absent: ["ng_r0", "ng_m", "ng_n", "ng_k"] })#"},
      {h + ",x\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,1\n",
       R"#(csv read failed: Csv(Deserialize { pos: Some(Position { byte: 52, line: 2, record: 2 }), field: None, message: "duplicate field `x`" }))#"},
      {"orbit_id,t,x,y,z,frame,origin\no,1,1,2,3,ICRF,Sun\n",
       R"#(csv read failed: UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", origin: "" })#"},
      // The first orbits are fine: the failure names the row that is not.
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF,Sun\np,1,TDB,1,2,3,4,5,6,ICRF,Sun\nq,1,TDB,1,2,3,4,5,6,ICRF,Mars\n",
       R"#(csv read failed: UnsupportedObserverFrame { frame: "", origin: "Mars" })#"},
  };
  for (const auto& c : cases) {
    const ReadFailure f = read_failure(c.bytes);
    // -2 is the engine failure status, as opposed to -1 for bad arguments: the call was proper and
    // the content was at fault.
    EXPECT_EQ(f.status, -2) << c.bytes;
    EXPECT_EQ(f.message, c.expected) << c.bytes;
    EXPECT_TRUE(f.out_empty) << c.bytes;
  }
  const std::string missing = temp_path("no_such_file.csv");
  TarselOrbitBatch out = sentinel_batch();
  EXPECT_EQ(tarsel_orbits_read_csv(missing.c_str(), &out), -2);
  // The file that cannot be opened is named: the system's text alone does not say which.
  EXPECT_EQ(last_error(), "csv read failed: " + missing +
                              R"#(: Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))#");
  EXPECT_TRUE(is_empty(out));
}

// A file may name an asteroid by any 32-bit number; a record holds a NAIF
// id, which exists for 1 to 999,999 only. Others are refused by orbit index
// rather than overflowing or landing on a planet (-1999601 would give 399,
// the Earth).
TEST(OrbitCsvExports, AsteroidNumbersWithoutANaifIdAreRefused) {
  // The header comes with one good orbit, so the refused row is always index 1. An error that
  // reported a fixed 0 would not pass.
  const std::string h = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin\nfirst,1,TDB,1,2,3,4,5,6,ICRF,Sun\n";
  struct Case {
    const char* origin;
    int32_t naif;  // 0: refused
  };
  // Around the limits: 999999 is the last number accepted and 1000000 the first refused. The
  // extremes of a 32-bit integer parse but would overflow or leave the range when 2000000 is
  // added. A leading plus sign is accepted.
  const Case cases[] = {
      {"Asteroid(1)", 2000001},       {"Asteroid(433)", 2000433},
      {"Asteroid(999999)", 2999999},  {"Asteroid(1000000)", 0},
      {"Asteroid(0)", 0},             {"Asteroid(-1)", 0},
      {"Asteroid(-1999601)", 0},      {"Asteroid(2147483647)", 0},
      {"Asteroid(-2147483648)", 0},   {"Asteroid(+5)", 2000005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string bytes = h + "second,1,TDB,1,2,3,4,5,6,ICRF," + c.origin + "\n";
    if (c.naif != 0) {
      TarselOrbitBatch b = read_ok(bytes);
      ASSERT_EQ(b.count, 2u);
      EXPECT_EQ(b.orbits[1].state.origin, c.naif);
      tarsel_orbits_batch_free(&b);
      continue;
    }
    const ReadFailure f = read_failure(bytes);
    // "Asteroid(" has 9 characters, so this keeps what follows it, and pop_back drops the closing
    // parenthesis: "Asteroid(-1)" becomes "-1", the form the message prints.
    std::string number(c.origin + 9);
    number.pop_back();
    EXPECT_EQ(f.status, -2);
    EXPECT_EQ(f.message, "orbit 1: asteroid number " + number + " has no NAIF ID");
    EXPECT_TRUE(f.out_empty);
  }
  // An observatory code is an origin of the file too, and has no NAIF id.
  const ReadFailure f = read_failure(h + "second,1,TDB,1,2,3,4,5,6,ICRF,F51\n");
  // This refusal comes from the conversion to C records, after the CSV was read without complaint.
  // Its message therefore starts with the orbit index and lacks the "csv read failed: " prefix.
  EXPECT_EQ(f.status, -2);
  EXPECT_EQ(f.message,
            "orbit 1: Invalid argument: origin MPC observatory F51 has no NAIF ID and cannot be marshaled into a "
            "CoordinateState; MPC site codes are resolved through Observer, not through the SPK chain");
  EXPECT_TRUE(f.out_empty);
}

// A UTC date the time scales cannot convert (not finite, before 1960) is the
// row's fault, reported by orbit index, not an internal failure.
TEST(OrbitCsvExports, UtcEpochsWithoutATdbDateAreRefused) {
  const std::string h = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin\nfirst,60000,UTC,1,2,3,4,5,6,ICRF,Sun\n";
  // Two values that are not finite and two dates before 1960: MJD 0 is in November 1858, and
  // 36203.5 is the last day of 1957.
  for (const char* t : {"NaN", "inf", "0.0", "36203.5"}) {
    SCOPED_TRACE(t);
    const ReadFailure f = read_failure(h + "second," + t + ",UTC,1,2,3,4,5,6,ICRF,Sun\n");
    EXPECT_EQ(f.status, -2);
    // Only the orbit index is pinned here; the wording behind it is left open, as it may vary with
    // the kind of bad date.
    EXPECT_TRUE(f.message.starts_with("orbit 1: ")) << f.message;
    EXPECT_TRUE(f.out_empty);
  }
  // The same dates on the TDB scale are taken as they are.
  TarselOrbitBatch b = read_ok(h + "second,0.0,TDB,1,2,3,4,5,6,ICRF,Sun\n");
  ASSERT_EQ(b.count, 2u);
  // TDB needs no table of leap seconds, so even MJD 0.0 is copied without any lower limit.
  EXPECT_EQ(b.orbits[1].state.epoch_mjd_tdb, 0.0);
  tarsel_orbits_batch_free(&b);
}

TEST(OrbitCsvExports, ArgumentChecks) {
  const std::string path = temp_path("args.csv");
  const TarselOrbitBatch none{};
  TarselOrbitBatch out = sentinel_batch();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* message;
  };
  // The callables capture out by reference, so each one sees the sentinel that the loop puts back
  // before the call. The bad byte follows the six letters of "orbits", hence index 6. In the write
  // case \xc3 opens a two-byte sequence, but the dot after it cannot continue one.
  const Case cases[] = {
      {"read, null path", [&] { return tarsel_orbits_read_csv(nullptr, &out); }, "null pointer argument"},
      {"read, null out", [&] { return tarsel_orbits_read_csv(path.c_str(), nullptr); }, "null pointer argument"},
      {"read, bad path", [&] { return tarsel_orbits_read_csv("orbits\xff.csv", &out); },
       "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 6"},
      {"write, null path", [&] { return tarsel_orbits_write_csv(nullptr, &none); }, "null pointer argument"},
      {"write, null batch", [&] { return tarsel_orbits_write_csv(path.c_str(), nullptr); }, "null pointer argument"},
      {"write, bad path", [&] { return tarsel_orbits_write_csv("orbits\xc3.csv", &none); },
       "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& c : cases) {
    out = sentinel_batch();
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(last_error(), c.message) << c.name;
    // The reader empties the batch before it checks its arguments, so even a null or malformed
    // path leaves it empty. The null-out case is left out because out was never passed and still
    // holds the sentinel.
    if (std::string(c.name).starts_with("read, null path") || std::string(c.name).starts_with("read, bad")) {
      EXPECT_TRUE(is_empty(out)) << c.name;
    }
  }
  // Neither the accepted path nor the malformed one may exist afterwards: arguments are checked
  // before a file is touched.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists("orbits\xc3.csv"));
}

// Refusals made before the file is touched leave it as it was.
TEST(OrbitCsvExports, WriterRefusalsLeaveTheFileUntouched) {
  // These structs are only pointed to by the spoiled rows, so they are declared here, where they
  // outlive every case of the loop.
  TarselStateParamCross state_cross{{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {1e-4, 2e-4, 3e-4, 4e-4, 5e-4, 6e-4}};
  TarselParamPairCross pair{{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {TARSEL_PARAM_KIND_AMRAT, 0, 0, 0}, 1e-9};
  TarselThrustArc arc{};
  arc.start_mjd_tdb = 60010.0;
  arc.end_mjd_tdb = 60020.0;
  arc.thrust_n = 0.09;
  arc.mass_kg = 1200.0;
  arc.isp_s = kNaN;
  arc.steering_law = TARSEL_STEERING_CONSTANT_RTN;
  arc.sharpness = 50.0;
  arc.central_body = 10;
  // Each case spoils a good two-orbit batch and returns its view.
  struct Case {
    const char* name;
    std::function<TarselOrbitBatch(CallerBatch&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"wide cross then thrust",
       [&](CallerBatch& c) {
         // The first orbit has a wide term and the second a thrust arc, yet the message names the
         // second. This pins the order: thrust is looked for in the whole batch before any wide
         // term is reported.
         c.rows[0].param_pair_cross = &pair;
         c.rows[0].n_param_pair_cross = 1;
         c.rows[1].thrust_arcs = &arc;
         c.rows[1].n_thrust_arcs = 1;
         return c.view();
       },
       R"#(csv write failed: ThrustParamsNotWritable { orbit_id: "second", format: "CSV" })#"},
      {"wide cross only",
       [&](CallerBatch& c) {
         c.rows[1].state_param_cross = &state_cross;
         c.rows[1].n_state_param_cross = 1;
         return c.view();
       },
       R"#(csv write failed: WideCrossNotWritable { orbit_id: "second" })#"},
      {"null orbits",
       [](CallerBatch& c) {
         // The count stays at 2 while the pointer goes away, and the message quotes that length.
         // With a count of 0 null pointers are no fault, as the empty-batch test shows.
         TarselOrbitBatch b = c.view();
         b.orbits = nullptr;
         return b;
       },
       "orbits: non-zero length (2) with a null pointer"},
      {"null orbit_ids",
       [](CallerBatch& c) {
         TarselOrbitBatch b = c.view();
         b.orbit_ids = nullptr;
         return b;
       },
       "orbit_ids: non-zero length (2) with a null pointer"},
      {"null orbit_id",
       [](CallerBatch& c) {
         TarselOrbitBatch b = c.view();
         // Writes through the view into the caller's own pointer array. The change lasts only
         // because view() is not called again, as that would rebuild the array.
         b.orbit_ids[1] = nullptr;
         return b;
       },
       "orbit 1: null orbit_id; every orbit of a batch needs one"},
      {"bad orbit_id",
       [](CallerBatch& c) {
         c.ids[0] = "a\xff";
         return c.view();
       },
       "invalid UTF-8 in orbit_id[0]: invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad object_id",
       [](CallerBatch& c) {
         // The first two bytes of a three-byte sequence at the end of the string. It is reported
         // as incomplete, a different message from the one for a byte that can never be valid.
         c.objects[1] = "b\xe2\x82";
         return c.view();
       },
       "invalid UTF-8 in object_id[1]: incomplete utf-8 byte sequence from index 1"},
      {"unknown origin",
       [](CallerBatch& c) {
         // One past 2999999, the last id that stands for an asteroid here. The JSON writer, by
         // contrast, copies this number unchecked.
         c.rows[1].state.origin = 3000000;
         return c.view();
       },
       "orbit 1: Invalid argument: unknown NAIF ID: 3000000"},
  };
  const std::string path = temp_path("kept.csv");
  for (const auto& c : cases) {
    // The batch and the file are made anew for each case, so a case cannot inherit damage from the
    // one before it.
    spit(path, "keep me");
    CallerBatch caller;
    caller.add(bare_row(0), "first");
    caller.add(bare_row(0), "second", "2024 AB");
    const TarselOrbitBatch batch = c.spoil(caller);
    EXPECT_EQ(tarsel_orbits_write_csv(path.c_str(), &batch), -2) << c.name;
    EXPECT_EQ(last_error(), c.message) << c.name;
    EXPECT_EQ(slurp(path), "keep me") << c.name;
  }
}

TEST(OrbitCsvExports, MissingDirectoryIsNotCreated) {
  CallerBatch caller;
  caller.add(bare_row(1), "k");
  const TarselOrbitBatch batch = caller.view();
  // A missing parent directory is an error of the file, so the message carries the path. The
  // writer must not create the directory to get round it.
  const std::string dir = temp_path("no_such_dir");
  const std::string path = dir + "/orbits.csv";
  EXPECT_EQ(tarsel_orbits_write_csv(path.c_str(), &batch), -2);
  EXPECT_EQ(last_error(), "csv write failed: " + path +
                              R"#(: Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))#");
  EXPECT_FALSE(fs::exists(dir));
}

// A write that fails after its first rows leaves the old file byte for byte
// and no temporary file beside it. The size limit applies in a child only.
TEST(OrbitCsvExports, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string dir = temp_path("limited");
  // Clears what an earlier run may have left, because the test ends by counting the files in this
  // directory.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/orbits.csv";
  const std::string old(100, 'o');
  spit(path, old);
  std::mt19937_64 rng(7);
  // Generated before the fork so that the child, which gets a copy of the memory, and the parent
  // write the same 128 rows.
  CallerBatch caller = generated_batch(0, rng);
  const TarselOrbitBatch batch = caller.view();
  // The limit belongs to the whole process, and its hard part cannot be raised again without
  // privileges. In the test process itself it would also hit every later test that writes a file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Exceeding the limit normally kills the process with SIGXFSZ. With the signal ignored, the
    // write call fails with EFBIG instead, and the export gets the chance to report and clean up.
    const rlimit limit{20000, 20000};  // bytes: a header and a few rows
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int32_t status = tarsel_orbits_write_csv(path.c_str(), &batch);
    const std::string message = last_error();
    // The child cannot record a test failure in the parent, so the status and the text are folded
    // into its exit code. It leaves through _exit, which skips the exit handlers and buffered
    // output copied from the parent.
    const bool as_expected = status == -2 && message.starts_with("csv write failed: Csv(") &&
                             message.find("File too large") != std::string::npos;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a normal exit from death by a signal; the exit code below has a meaning only in the
  // first case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), old);
  // Exactly one entry may remain, the old file. A forgotten temporary would make it two.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  // Without the limit the same batch is written whole.
  ASSERT_EQ(tarsel_orbits_write_csv(path.c_str(), &batch), 0) << last_error();
  // Proves that the limit really cut the first attempt short: the full output is larger than the
  // 20000 bytes the child was allowed.
  EXPECT_GT(slurp(path).size(), 20000u);
}

// --- JSON files ------------------------------------------------------------------------------

// A finite value of any magnitude, subnormals and signed zeros included.
double finite_bits(std::mt19937_64& rng) {
  // Draws again until the pattern is finite, so one call may use several draws, whereas awkward()
  // substitutes a fixed number. The JSON writer refuses NaN and infinities, so a single one would
  // fail the whole batch.
  for (;;) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) return v;
  }
}

// Orbits over every representation, both named frames, origins the format
// copies unchecked, with and without covariance, and the groups the format
// drops (DT, radiation pressure, photometry, thrust).
CallerBatch generated_json_batch(std::mt19937_64& rng, TarselThrustArc* arc) {
  // The last three origins are no usable NAIF ids. They belong here because a JSON row copies the
  // integer as it is, where the CSV path refuses 3000000.
  const int32_t origins[] = {10, 0, 399, 2999999, 2000433, -7, 123456789, 3000000};
  // Quotes and backslashes need escapes in JSON, and so do control characters such as \x01 and
  // \x1f. The accented letter, the symbol and the clef take two, three and four bytes in UTF-8.
  const char* ids[] = {"", "plain", "with \"quotes\" and \\backslash\\", "tab\tnew\nline\r\x01\x1f\x7f",
                       "é ☄ 𝄞", "K24A00B"};
  CallerBatch b;
  int k = 0;
  for (int32_t rep = 0; rep < 4; ++rep) {
    // Only codes 0 and 1: the format has no names for the other two frames, and the writer would
    // refuse the batch.
    for (int32_t frame = 0; frame < 2; ++frame) {
      for (int32_t origin : origins) {
        for (int cov = 0; cov < 2; ++cov) {
          ++k;
          TarselOrbit r = bare_row(rep);
          r.state.frame = frame;
          r.state.origin = origin;
          r.state.epoch_mjd_tdb = finite_bits(rng);
          for (double& e : r.state.elements) e = finite_bits(rng);
          if (k % 5 == 0) r.state.elements[1] = -0.0;
          if (cov == 1) {
            r.state.has_covariance = 1;
            // All 36 entries are drawn independently, so the matrix is not symmetric. The JSON row
            // carries the full matrix, and a reader or writer that mirrored one triangle would be
            // caught.
            for (double& c : r.state.covariance) c = finite_bits(rng);
          } else {
            // Not written without the flag, so not refused either.
            r.state.covariance[3] = kNaN;
          }
          for (double* v : {&r.a1, &r.a2, &r.a3, &r.ng_alpha, &r.ng_r0, &r.ng_m, &r.ng_n, &r.ng_k}) {
            *v = k % 3 == 0 ? 0.0 : finite_bits(rng);
          }
          // The three branches spread the groups the format drops over different rows, with k % 4
          // == 0 left without any. They must vanish silently, unlike cross-covariances, which the
          // writer refuses and which are therefore not set here.
          if (k % 4 == 1) {
            r.non_grav_dt = 12.5;
            r.non_grav_dt_variance = 0.25;
            r.has_non_grav_cov = 1;
            r.non_grav_cov[0] = 1e-12;
          }
          if (k % 4 == 2) {
            r.has_srp = 1;
            r.srp_amrat = 0.01;
            r.srp_cr = 1.2;
            r.srp_amrat_variance = 1e-6;
          }
          if (k % 4 == 3) {
            r.phot_system = TARSEL_PHOT_HG1G2;
            r.phot_h = 15.5;
            r.phot_slope1 = 0.2;
            r.phot_slope2 = 0.3;
            r.has_phot_covariance = 1;
            r.phot_covariance[0] = 0.01;
          }
          if (k % 6 == 0) {
            // The row borrows the caller's arc, which has to live as long as the batch is used.
            r.thrust_arcs = arc;
            r.n_thrust_arcs = 1;
          }
          std::optional<std::string> object;
          if (k % 3 != 0) object = std::string(ids[(k + 2) % 6]) + std::to_string(k);
          // The first six rows use the strings bare, so k = 1 is "plain", which the round-trip
          // test looks for at the top of the file, and k = 6 is the empty identifier. Later rows
          // get their number appended.
          b.add(r, std::string(ids[k % 6]) + (k > 6 ? std::to_string(k) : ""), object);
        }
      }
    }
  }
  return b;
}

// What the format carries comes back bit for bit; everything else absent.
void expect_json_read_back(const TarselOrbit& in, const TarselOrbit& out) {
  EXPECT_TRUE(same(out.state.epoch_mjd_tdb, in.state.epoch_mjd_tdb));
  EXPECT_TRUE(same_array(out.state.elements, in.state.elements, 6));
  EXPECT_EQ(out.state.representation, in.state.representation);
  EXPECT_EQ(out.state.frame, in.state.frame);
  EXPECT_EQ(out.state.origin, in.state.origin);
  // Ends the helper on a mismatch, as the comparison below picks its branch by the input's flag.
  ASSERT_EQ(out.state.has_covariance, in.state.has_covariance);
  if (in.state.has_covariance != 0) {
    EXPECT_TRUE(same_array(out.state.covariance, in.state.covariance, 36));
  } else {
    // For rows without a covariance the generator planted a NaN in the unused matrix. Exact zero
    // bits here show that it did not leak through the file.
    for (double v : out.state.covariance) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
  }
  const double carried_in[8] = {in.a1, in.a2, in.a3, in.ng_alpha, in.ng_r0, in.ng_m, in.ng_n, in.ng_k};
  const double carried_out[8] = {out.a1, out.a2, out.a3, out.ng_alpha, out.ng_r0, out.ng_m, out.ng_n, out.ng_k};
  EXPECT_TRUE(same_array(carried_out, carried_in, 8));

  // From here on the record must hold the absent form of each group, whatever the input had: zeros
  // for flags, blocks and counts, -1 for the system, NaN for the optional numbers. This mirrors
  // the defaults that the JSON row conversion sets.
  EXPECT_EQ(out.state.has_non_grav_cross, 0);
  for (double v : out.state.non_grav_cross) EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::isnan(out.non_grav_dt));
  EXPECT_TRUE(std::isnan(out.non_grav_dt_variance));
  EXPECT_EQ(out.has_non_grav_cov, 0);
  for (double v : out.non_grav_cov) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out.phot_system, -1);
  EXPECT_TRUE(std::isnan(out.phot_h));
  EXPECT_EQ(out.phot_slope1, 0.0);
  EXPECT_EQ(out.phot_slope2, 0.0);
  EXPECT_EQ(out.has_phot_covariance, 0);
  for (double v : out.phot_covariance) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out.has_srp, 0);
  EXPECT_EQ(out.srp_amrat, 0.0);
  EXPECT_EQ(out.srp_cr, 0.0);
  EXPECT_TRUE(std::isnan(out.srp_amrat_variance));
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.object_id, nullptr);
  EXPECT_EQ(out.thrust_arcs, nullptr);
  EXPECT_EQ(out.n_thrust_arcs, 0u);
  EXPECT_EQ(out.dv_corrections, nullptr);
  EXPECT_EQ(out.n_dv_corrections, 0u);
  EXPECT_EQ(out.correction_covariances, nullptr);
  EXPECT_EQ(out.n_correction_covariances, 0u);
  EXPECT_EQ(out.state_param_cross, nullptr);
  EXPECT_EQ(out.n_state_param_cross, 0u);
  EXPECT_EQ(out.param_pair_cross, nullptr);
  EXPECT_EQ(out.n_param_pair_cross, 0u);
}

TEST(OrbitJsonExports, GeneratedBatchReadsBackBitIdentical) {
  std::mt19937_64 rng(44);
  TarselThrustArc arc{};
  arc.start_mjd_tdb = 60010.0;
  arc.end_mjd_tdb = 60020.0;
  CallerBatch caller = generated_json_batch(rng, &arc);
  const TarselOrbitBatch batch = caller.view();
  const std::string path = temp_path("round_trip.json");
  ASSERT_EQ(tarsel_orbits_write_json(path.c_str(), &batch), 0) << last_error();
  const std::string text = slurp(path);
  // Pins the layout as well as the content: two-space indentation, orbit_id as the first key, and
  // no newline after the closing bracket.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"orbit_id\": \"plain\",\n"));
  EXPECT_TRUE(text.ends_with("\n  }\n]"));

  TarselOrbitBatch back = sentinel_batch();
  ASSERT_EQ(tarsel_orbits_read_json(path.c_str(), &back), 0) << last_error();
  ASSERT_EQ(back.count, batch.count);
  for (std::size_t i = 0; i < batch.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(back.orbit_ids[i], batch.orbit_ids[i]);
    if (batch.object_ids[i] == nullptr) {
      EXPECT_EQ(back.object_ids[i], nullptr);
    } else {
      EXPECT_STREQ(back.object_ids[i], batch.object_ids[i]);
    }
    expect_json_read_back(batch.orbits[i], back.orbits[i]);
  }
  // What was read writes the same file again.
  const std::string again = temp_path("again.json");
  // The groups the format drops were already gone in the batch read back, and the numbers are not
  // converted in either direction, so the second text has to be identical.
  ASSERT_EQ(tarsel_orbits_write_json(again.c_str(), &back), 0) << last_error();
  EXPECT_EQ(slurp(again), text);
  tarsel_orbits_batch_free(&back);
  EXPECT_TRUE(is_empty(back));
}

TEST(OrbitJsonExports, EmptyBatchIsAnEmptyArray) {
  const std::string path = temp_path("empty.json");
  spit(path, "old content");
  const TarselOrbitBatch none{};
  ASSERT_EQ(tarsel_orbits_write_json(path.c_str(), &none), 0) << last_error();
  // No orbits is still a valid JSON document, an empty array, where the CSV writer leaves a file
  // of zero bytes.
  EXPECT_EQ(slurp(path), "[]");
  // Whatever the pointers, a count of 0 is no orbits.
  TarselOrbit row{};
  // The count decides before any pointer is looked at: one non-null and two null pointers are
  // accepted because no row will be read.
  const TarselOrbitBatch zero{&row, nullptr, nullptr, 0};
  ASSERT_EQ(tarsel_orbits_write_json(path.c_str(), &zero), 0) << last_error();
  EXPECT_EQ(slurp(path), "[]");
  for (const char* text : {"[]", " \n[ ]\r\n\t"}) {
    spit(path, text);
    TarselOrbitBatch back = sentinel_batch();
    ASSERT_EQ(tarsel_orbits_read_json(path.c_str(), &back), 0) << last_error();
    EXPECT_TRUE(is_empty(back));
  }
}

// Rows of a file: names without regard to case, optional keys left out or
// null, unknown keys skipped, rows as arrays, and a NUL in an identifier.
TEST(OrbitJsonExports, RowsAsFilesMayHoldThem) {
  const std::string path = temp_path("rows.json");
  // Four rows: an object with an unknown nested key, an object with its keys in another order, and
  // two positional arrays. An array may stop after the origin, as the third row does, or later;
  // the fourth goes on with a covariance and A1..A3.
  spit(path, R"([
  {"orbit_id": "k", "object_id": null, "epoch_mjd_tdb": 60000.5, "elements": [2.5, 0.1, 90.0, 80, 73, 12.5],
   "representation": "Keplerian", "frame": "ECLIPTIC_J2000", "origin": 2000433, "covariance": null,
   "note": {"nested": [1, {"deep": null}]}},
  {"frame": "EclipticJ2000", "origin": -5, "representation": "COMETARY", "elements": [1, 0.9, 10, 250, 120, 60123.25],
   "epoch_mjd_tdb": 1e5, "orbit_id": "nul\u0000inside", "object_id": "obj", "a2": -2.5e-9, "ng_alpha": 0.1,
   "ng_r0": 2.8, "ng_m": 2.15, "ng_n": 5.093, "ng_k": 4.6142},
  ["arr", "o", 60000.0, [1, 2, 3, 4, 5, 6], "spherical", "ecliptic", 10],
  ["arr2", null, 60000.0, [1, 2, 3, 4, 5, 6], "cartesian", "icrf", 0,
   [[1, 0, 0, 0, 0, 0], [0, 2, 0, 0, 0, 0], [0, 0, 3, 0, 0, 0], [0, 0, 0, 4, 0, 0], [0, 0, 0, 0, 5, 0],
    [0, 0, 0, 0, 0, 6]], 1e-8, 2e-9, 3e-10]
])");
  TarselOrbitBatch b{};
  ASSERT_EQ(tarsel_orbits_read_json(path.c_str(), &b), 0) << last_error();
  ASSERT_EQ(b.count, 4u);
  EXPECT_STREQ(b.orbit_ids[0], "k");
  EXPECT_EQ(b.object_ids[0], nullptr);
  EXPECT_EQ(b.orbits[0].state.representation, 1);
  EXPECT_EQ(b.orbits[0].state.frame, 1);
  EXPECT_EQ(b.orbits[0].state.origin, 2000433);
  EXPECT_EQ(b.orbits[0].state.elements[2], 90.0);
  EXPECT_EQ(b.orbits[0].state.has_covariance, 0);
  EXPECT_EQ(b.orbits[0].a1, 0.0);
  EXPECT_EQ(b.orbits[0].ng_k, 0.0);

  // A C string would end at the NUL and pass off "nul" as the whole identifier, so identifier_to_c
  // gives the empty string instead. The row itself is kept.
  EXPECT_STREQ(b.orbit_ids[1], "");
  EXPECT_STREQ(b.object_ids[1], "obj");
  EXPECT_EQ(b.orbits[1].state.representation, 2);
  EXPECT_EQ(b.orbits[1].state.frame, 1);
  // The origin is an integer to this format and is not looked up, so a negative one passes
  // through.
  EXPECT_EQ(b.orbits[1].state.origin, -5);
  EXPECT_EQ(b.orbits[1].state.epoch_mjd_tdb, 1e5);
  EXPECT_EQ(b.orbits[1].a1, 0.0);
  EXPECT_EQ(b.orbits[1].a2, -2.5e-9);
  EXPECT_EQ(b.orbits[1].ng_k, 4.6142);

  EXPECT_STREQ(b.orbit_ids[2], "arr");
  EXPECT_STREQ(b.object_ids[2], "o");
  EXPECT_EQ(b.orbits[2].state.representation, 3);
  EXPECT_EQ(b.orbits[2].state.frame, 1);

  EXPECT_EQ(b.object_ids[3], nullptr);
  EXPECT_EQ(b.orbits[3].state.has_covariance, 1);
  EXPECT_EQ(b.orbits[3].state.covariance[6 * 4 + 4], 5.0);
  EXPECT_EQ(b.orbits[3].a3, 3e-10);
  // The array ended after a3, so the five constants of the law take their absent value of zero. No
  // plain law is filled in, unlike in the CSV path.
  EXPECT_EQ(b.orbits[3].ng_alpha, 0.0);
  tarsel_orbits_batch_free(&b);
}

TEST(OrbitJsonExports, ReaderFailures) {
  // The closing brace is left off so that a case can append its own; with() adds it before it
  // makes its replacement.
  const std::string row = R"({"orbit_id": "a", "epoch_mjd_tdb": 60000.5, "elements": [1, 2, 3, 4, 5, 6], )"
                          R"("representation": "cartesian", "frame": "icrf", "origin": 10)";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = row + "}";
    // Replaces the first match only and expects to find one: find would otherwise return npos, for
    // which replace throws. The bracket added afterwards shifts every column by one.
    r.replace(r.find(from), from.size(), to);
    return "[" + r + "]";
  };
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Columns count from 1 and include the bracket. For the NaN case the bracket, 18 characters up
  // to the epoch key and 17 for the key itself make 36, so the bad literal starts at column 37. An
  // array row has 16 places: seven up to the origin, the covariance, A1..A3 and five constants.
  const Case cases[] = {
      {row + "}\n" + row + "}\n",
       "json parse: invalid type: object, expected an array of orbit rows at line 1 column 1"},
      {with("\"origin\": 10", "\"origin\": 10, \"a1\": null"),
       "json parse: invalid type: null, expected a number at line 1 column 149"},
      {with("\"origin\": 10", "\"origin\": 10.0"),
       "json parse: invalid type: floating point `10.0`, expected a signed 32-bit integer at line 1 column 139"},
      {with("[1, 2, 3, 4, 5, 6]", "[1, 2, 3, 4, 5]"),
       "json parse: invalid length 5, expected an array of 6 numbers at line 1 column 72"},
      {with("\"origin\": 10", "\"origin\": 10, \"frame\": \"icrf\""),
       "json parse: duplicate field `frame` at line 1 column 146"},
      {with("\"icrf\"", "\"itrf93\""), "unknown frame: itrf93"},
      {with("\"icrf\"", "\"ITRF93\""), "unknown frame: itrf93"},
      {with("\"cartesian\"", "\"Kepler\""), "unknown representation: kepler"},
      {with("60000.5", "NaN"), "json parse: syntax error while parsing value - invalid literal at line 1 column 37"},
      {with("\"origin\": 10", "\"origin\": 10, \"ng_alpha\": 1, \"ng_r0\": 2"),
       "json parse: partial g(r) constants: ng_alpha, ng_r0 given but ng_m, ng_n, ng_k missing; give all five or "
       "none at line 1 column 165"},
      {with("\"orbit_id\": \"a\", ", ""), "json parse: missing field `orbit_id` at line 1 column 121"},
      {R"([["a", null, 60000.5]])",
       "json parse: invalid length 3, expected struct OrbitRow with 16 elements at line 1 column 21"},
      {"[]x", "json parse: syntax error while parsing value - invalid literal; expected end of input at line 1 "
              "column 3"},
      {"", "json parse: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 1"},
  };
  const std::string path = temp_path("refused.json");
  for (const auto& c : cases) {
    spit(path, c.bytes);
    TarselOrbitBatch out = sentinel_batch();
    EXPECT_EQ(tarsel_orbits_read_json(path.c_str(), &out), -2) << c.bytes;
    EXPECT_EQ(last_error(), c.expected) << c.bytes;
    EXPECT_TRUE(is_empty(out)) << c.bytes;
  }
  TarselOrbitBatch out = sentinel_batch();
  EXPECT_EQ(tarsel_orbits_read_json(temp_path("no_such.json").c_str(), &out), -2);
  // JSON errors arrive complete with their own "open: " and path, and the export passes them on as
  // they are, without the prefix that CSV and Parquet errors get.
  EXPECT_EQ(last_error(), "open: " + temp_path("no_such.json") + ": No such file or directory (os error 2)");
  EXPECT_TRUE(is_empty(out));
}

// Every refusal comes before the file is created: no file where there was
// none, an existing one untouched.
TEST(OrbitJsonExports, WriterRefusalsLeaveNoFile) {
  // Only the number of these entries matters: the writer refuses them by count and never reads
  // their values.
  TarselStateParamCross states[2] = {{{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {}}, {{TARSEL_PARAM_KIND_AMRAT, 0, 0, 0}, {}}};
  TarselParamPairCross pair{{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {TARSEL_PARAM_KIND_AMRAT, 0, 0, 0}, 1e-9};
  // The ending shared by the two cross-covariance refusals, which point the user to the format
  // that can hold such terms.
  const std::string tail = ". Write parquet, which carries the full joint; this format holds the 6×6 only.";
  struct Case {
    const char* name;
    std::function<TarselOrbitBatch(CallerBatch&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"null orbits",
       [](CallerBatch& c) {
         TarselOrbitBatch b = c.view();
         b.orbits = nullptr;
         return b;
       },
       "null pointer in orbit batch"},
      {"null orbit_ids",
       [](CallerBatch& c) {
         TarselOrbitBatch b = c.view();
         b.orbit_ids = nullptr;
         return b;
       },
       "null pointer in orbit batch"},
      {"cross block before a null identifier",
       [](CallerBatch& c) {
         // Two faults in one row on purpose: the cross block must be reported and the null
         // identifier must not, because json_row_of looks at what the format cannot hold first.
         c.rows[1].state.has_non_grav_cross = 1;
         TarselOrbitBatch b = c.view();
         b.orbit_ids[1] = nullptr;
         return b;
       },
       "orbit 1: the JSON orbit format cannot represent a state↔Marsden cross-covariance "
       "(`state.has_non_grav_cross = 1`)" + tail},
      {"wide carrier",
       [&](CallerBatch& c) {
         c.rows[0].state_param_cross = states;
         c.rows[0].n_state_param_cross = 2;
         c.rows[0].param_pair_cross = &pair;
         c.rows[0].n_param_pair_cross = 1;
         return c.view();
       },
       "orbit 0: the JSON orbit format cannot represent a wide cross-covariance carrier (2 state column(s), 1 "
       "parameter pair(s))" + tail},
      {"null orbit_id",
       [](CallerBatch& c) {
         TarselOrbitBatch b = c.view();
         b.orbit_ids[1] = nullptr;
         return b;
       },
       "null orbit_id at index 1"},
      {"bad orbit_id",
       [](CallerBatch& c) {
         c.ids[1] = "b\xff";
         // Both identifiers are malformed, and the message has to be about orbit_id, which is
         // checked before object_id.
         c.objects[1] = "c\xff";
         return c.view();
       },
       "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad object_id",
       [](CallerBatch& c) {
         c.objects[1] = "\xe2\x82";
         return c.view();
       },
       "invalid UTF-8 in object_id[1]: incomplete utf-8 byte sequence from index 0"},
      {"ITRF93",
       [](CallerBatch& c) {
         // Code 2 is a known frame that merely has no name in this format, so the message suggests
         // CSV. Code 9 further down is no frame at all and gets the shorter message.
         c.rows[1].state.frame = 2;
         return c.view();
       },
       "orbit 1: the JSON orbit format has no frame \"ITRF93\"; it names only \"icrf\" and \"ecliptic_j2000\" "
       "(write CSV, which names every frame)"},
      {"Galactic",
       [](CallerBatch& c) {
         c.rows[0].state.frame = 3;
         return c.view();
       },
       "orbit 0: the JSON orbit format has no frame \"Galactic\"; it names only \"icrf\" and \"ecliptic_j2000\" "
       "(write CSV, which names every frame)"},
      {"frame code",
       [](CallerBatch& c) {
         c.rows[1].state.frame = 9;
         return c.view();
       },
       "orbit 1: unknown frame code: 9"},
      {"representation code",
       [](CallerBatch& c) {
         c.rows[1].state.representation = 7;
         return c.view();
       },
       "orbit 1: unknown representation code: 7"},
      {"NaN element",
       [](CallerBatch& c) {
         c.rows[1].state.elements[3] = kNaN;
         return c.view();
       },
       "orbit 1: elements[3] is NaN; the JSON orbit format holds finite numbers only"},
      {"infinite covariance",
       [](CallerBatch& c) {
         c.rows[0].state.has_covariance = 1;
         // Flat index 16 is reported as covariance[2][4]. The flag is set too, because entries
         // behind a cleared flag are neither written nor refused.
         c.rows[0].state.covariance[6 * 2 + 4] = -std::numeric_limits<double>::infinity();
         return c.view();
       },
       "orbit 0: covariance[2][4] is -inf; the JSON orbit format holds finite numbers only"},
      {"infinite a1",
       [](CallerBatch& c) {
         c.rows[1].a1 = std::numeric_limits<double>::infinity();
         return c.view();
       },
       "orbit 1: a1 is inf; the JSON orbit format holds finite numbers only"},
      {"NaN epoch",
       [](CallerBatch& c) {
         c.rows[0].state.epoch_mjd_tdb = kNaN;
         return c.view();
       },
       "orbit 0: epoch_mjd_tdb is NaN; the JSON orbit format holds finite numbers only"},
  };
  const std::string dir = temp_path("json_refusals");
  fs::create_directories(dir);
  const std::string fresh = dir + "/never.json";
  const std::string kept = dir + "/kept.json";
  for (const auto& c : cases) {
    CallerBatch caller;
    caller.add(bare_row(1), "first");
    caller.add(bare_row(1), "second", "2024 AB");
    const TarselOrbitBatch batch = c.spoil(caller);
    // Each case runs against two paths: one that does not exist and must not appear, and one with
    // content that must stay as it is.
    EXPECT_EQ(tarsel_orbits_write_json(fresh.c_str(), &batch), -2) << c.name;
    EXPECT_EQ(last_error(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(fresh)) << c.name;
    spit(kept, "keep me");
    EXPECT_EQ(tarsel_orbits_write_json(kept.c_str(), &batch), -2) << c.name;
    EXPECT_EQ(slurp(kept), "keep me") << c.name;
  }
  // Nothing beside the kept file: no temporary twin was ever made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(OrbitJsonExports, ArgumentsAndFiles) {
  const TarselOrbitBatch none{};
  TarselOrbitBatch out = sentinel_batch();
  EXPECT_EQ(tarsel_orbits_read_json(nullptr, &out), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
  // The output is reset even though the path was null, since the reset comes before the argument
  // checks.
  EXPECT_TRUE(is_empty(out));
  EXPECT_EQ(tarsel_orbits_read_json(temp_path("x.json").c_str(), nullptr), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
  out = sentinel_batch();
  EXPECT_EQ(tarsel_orbits_read_json("bad\xff.json", &out), -1);
  EXPECT_EQ(last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_TRUE(is_empty(out));
  EXPECT_EQ(tarsel_orbits_write_json(nullptr, &none), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
  EXPECT_EQ(tarsel_orbits_write_json(temp_path("x.json").c_str(), nullptr), -1);
  EXPECT_EQ(last_error(), "null pointer argument");
  EXPECT_EQ(tarsel_orbits_write_json("bad\xff.json", &none), -1);
  EXPECT_EQ(last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_FALSE(fs::exists("bad\xff.json"));

  const std::string dir = temp_path("no_such_json_dir");
  // An empty batch has nothing to refuse, so the call gets as far as creating the file, and the
  // error is about the file alone.
  EXPECT_EQ(tarsel_orbits_write_json((dir + "/o.json").c_str(), &none), -2);
  EXPECT_EQ(last_error(), "create: " + dir + "/o.json: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir));
}

// A write that fails part-way leaves the old file byte for byte and no
// temporary beside it. The size limit applies in a child only.
TEST(OrbitJsonExports, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string dir = temp_path("limited_json");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/orbits.json";
  const std::string old(100, 'o');
  spit(path, old);
  std::mt19937_64 rng(8);
  // A zeroed arc is enough: the JSON writer drops thrust arcs without reading them, so only the
  // pointer and the count have to be plausible.
  TarselThrustArc arc{};
  CallerBatch caller = generated_json_batch(rng, &arc);
  const TarselOrbitBatch batch = caller.view();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20000, 20000};  // bytes: a few rows of the batch
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int32_t status = tarsel_orbits_write_json(path.c_str(), &batch);
    const std::string message = last_error();
    // The prefix is the JSON layer's own, "json write: ", which the export hands on unchanged.
    const bool as_expected =
        status == -2 && message.starts_with("json write: ") && message.find("File too large") != std::string::npos;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), old);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  ASSERT_EQ(tarsel_orbits_write_json(path.c_str(), &batch), 0) << last_error();
  // As the whole file is larger than the child's limit, the failure above happened part-way
  // through and not at the first byte.
  EXPECT_GT(slurp(path).size(), 20000u);
}

// --- Parquet ---------------------------------------------------------------------------------

// Wide cross-covariance arrays of the kinds the Parquet file holds, owned
// beside the caller's batch.
struct WideArrays {
  // One inner vector per row of the batch, empty for rows without such terms. The rows hold raw
  // pointers into these vectors, so this object has to outlive every use of the batch and must not
  // be changed after add_wide_terms.
  std::vector<std::vector<TarselStateParamCross>> state;
  std::vector<std::vector<TarselParamPairCross>> pairs;
};

// Names a parameter column by its kind; for the Marsden kind the index chooses the coefficient, 0
// being A1.
TarselParamColumn param(uint32_t kind, uint32_t index = 0) { return TarselParamColumn{kind, index, 0, 0}; }

// Gives the rows with a covariance wide terms: DT only, AMRAT only, both,
// the A1-DT and DT-AMRAT pairs only, and everything.
void add_wide_terms(CallerBatch& b, WideArrays& w, std::mt19937_64& rng) {
  // Sized once at the start, so that w.state[i] and w.pairs[i] exist for every row, including
  // those skipped below.
  w.state.assign(b.rows.size(), {});
  w.pairs.assign(b.rows.size(), {});
  for (std::size_t i = 0; i < b.rows.size(); ++i) {
    TarselOrbit& r = b.rows[i];
    // Wide terms extend a state covariance, so rows without one get none. These are the rows with
    // i % 4 == 0, which combined with i % 6 still leaves every kind occurring.
    if (r.state.has_covariance == 0) continue;
    const std::size_t kind = i % 6;
    if (kind == 0) continue;
    // Appends one column for the given parameter: six random numbers, one for each state element.
    auto state = [&](uint32_t k) {
      TarselStateParamCross c{param(k), {}};
      for (double& v : c.values) v = awkward(rng);
      w.state[i].push_back(c);
    };
    if (kind == 1 || kind == 3 || kind == 5) state(TARSEL_PARAM_KIND_DT);
    if (kind == 2 || kind == 3 || kind == 5) state(TARSEL_PARAM_KIND_AMRAT);
    if (kind == 4 || kind == 5) {
      w.pairs[i].push_back({param(TARSEL_PARAM_KIND_MARSDEN, 0), param(TARSEL_PARAM_KIND_DT), awkward(rng)});
      w.pairs[i].push_back({param(TARSEL_PARAM_KIND_DT), param(TARSEL_PARAM_KIND_AMRAT), awkward(rng)});
    }
    // The pointers are taken only after the last push_back, as growing a vector moves its
    // contents. Rows without terms get a null pointer with a count of 0.
    r.state_param_cross = w.state[i].empty() ? nullptr : w.state[i].data();
    r.n_state_param_cross = w.state[i].size();
    r.param_pair_cross = w.pairs[i].empty() ? nullptr : w.pairs[i].data();
    r.n_param_pair_cross = w.pairs[i].size();
  }
}

TEST(OrbitParquetExports, GeneratedBatchesReadBackAsWritten) {
  std::mt19937_64 rng(19109);
  for (int32_t rep : {0, 1, 2, 3}) {
    SCOPED_TRACE(rep);
    CallerBatch caller = generated_batch(rep, rng);
    WideArrays wide;
    add_wide_terms(caller, wide, rng);
    const TarselOrbitBatch batch = caller.view();
    const std::string path = temp_path("round_trip.parquet");
    ASSERT_EQ(tarsel_orbits_write_parquet(path.c_str(), &batch), 0) << last_error();

    // The records through the engine batch and back, without a file: what
    // the file must give bit for bit.
    auto engine = orbits_from_c_writer(batch);
    ASSERT_TRUE(engine.ok() && engine.value().has_value());
    auto reference = orbit_batch_to_c(*engine.value());
    ASSERT_TRUE(reference.ok());

    TarselOrbitBatch back = sentinel_batch();
    ASSERT_EQ(tarsel_orbits_read_parquet(path.c_str(), &back), 0) << last_error();
    ASSERT_EQ(back.count, batch.count);
    // Counted per representation from what was read back. The generator gives 117 state columns
    // and 62 pairs in 128 rows, well above the limits checked at the end, which guard against a
    // generator that quietly stops making them.
    std::size_t state_terms = 0, pair_terms = 0;
    for (std::size_t i = 0; i < batch.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(back.orbit_ids[i], batch.orbit_ids[i]);
      if (batch.object_ids[i] == nullptr) {
        EXPECT_EQ(back.object_ids[i], nullptr);
      } else {
        EXPECT_STREQ(back.object_ids[i], batch.object_ids[i]);
      }
      state_terms += back.orbits[i].n_state_param_cross;
      pair_terms += back.orbits[i].n_param_pair_cross;
      // Checked against the caller's counts as well as the reference's: a conversion that dropped
      // a term would shorten both the reference and the file's batch, and those two would still
      // agree.
      EXPECT_EQ(back.orbits[i].n_state_param_cross, batch.orbits[i].n_state_param_cross);
      EXPECT_EQ(back.orbits[i].n_param_pair_cross, batch.orbits[i].n_param_pair_cross);
      const TarselOrbit& ref = reference.value().orbits[i];
      // A shallow copy whose pointers may be cleared for the comparison below. The arrays still
      // belong to back, which must keep its own pointers so that the release can find them.
      TarselOrbit out = back.orbits[i];
      ASSERT_EQ(out.n_state_param_cross, ref.n_state_param_cross);
      for (std::size_t k = 0; k < out.n_state_param_cross; ++k) {
        EXPECT_EQ(out.state_param_cross[k].column.kind, ref.state_param_cross[k].column.kind);
        // The values are compared with the reference and not with the caller's, because entries
        // that belong to angular elements are rescaled on the way.
        EXPECT_TRUE(same_array(out.state_param_cross[k].values, ref.state_param_cross[k].values, 6));
      }
      ASSERT_EQ(out.n_param_pair_cross, ref.n_param_pair_cross);
      for (std::size_t k = 0; k < out.n_param_pair_cross; ++k) {
        EXPECT_EQ(out.param_pair_cross[k].a.kind, ref.param_pair_cross[k].a.kind);
        EXPECT_EQ(out.param_pair_cross[k].b.kind, ref.param_pair_cross[k].b.kind);
        EXPECT_TRUE(same(out.param_pair_cross[k].value, ref.param_pair_cross[k].value));
      }
      // Everything else as the CSV round trip has it.
      out.state_param_cross = nullptr;
      // Once compared, the wide terms are hidden from the copy, because expect_read_back demands
      // that they be absent.
      out.n_state_param_cross = 0;
      out.param_pair_cross = nullptr;
      out.n_param_pair_cross = 0;
      expect_read_back(batch.orbits[i], ref, out);
    }
    // The batch carries wide terms of every kind the file holds.
    EXPECT_GT(state_terms, 20u);
    EXPECT_GT(pair_terms, 10u);
    tarsel_orbits_batch_free(&back);
    EXPECT_TRUE(is_empty(back));
    release_orbit_batch(reference.value());
  }
}

TEST(OrbitParquetExports, EmptyBatchReadsBackEmpty) {
  const std::string path = temp_path("empty.parquet");
  const TarselOrbitBatch none{};
  ASSERT_EQ(tarsel_orbits_write_parquet(path.c_str(), &none), 0) << last_error();
  TarselOrbitBatch back = sentinel_batch();
  ASSERT_EQ(tarsel_orbits_read_parquet(path.c_str(), &back), 0) << last_error();
  EXPECT_TRUE(is_empty(back));
}

// A file of one Cartesian orbit as the engine writes it, for tests to alter.
std::vector<trelline::io::parquet::WriteColumn> one_orbit_columns(trelline::TimeScale scale) {
  trelline::Coordinates c;
  c.t = trelline::Epoch{60000.25, scale};
  c.origin = trelline::Origin::sun();
  c.elements = {1.0, 0.5, 0.1, -0.002, 0.015, 0.0003};
  auto o = trelline::Orbits::from_coordinates({"one"}, {c});
  // Yields the columns the engine would write, still in memory, so that a test can change a single
  // cell or type and then write a file that the engine itself would not produce.
  auto cols = trelline::io::orbits_parquet_columns(o.value());
  EXPECT_TRUE(cols.ok());
  return std::move(cols).value();
}

std::string written(const std::vector<trelline::io::parquet::WriteColumn>& cols) {
  // Every call overwrites the same file, so it must be read before the next one is written. A test
  // that needs two altered files at once has to name its own paths.
  const std::string path = temp_path("altered.parquet");
  EXPECT_TRUE(trelline::io::parquet::write_parquet_file(path, cols).ok());
  return path;
}

TEST(OrbitParquetExports, FailuresAndFaultsBehindTheirPrefixes) {
  TarselOrbitBatch out = sentinel_batch();
  const TarselOrbitBatch none{};
  const std::string path = temp_path("args.parquet");
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t status;
    std::string message;
  };
  auto lower_case_scale = one_orbit_columns(trelline::TimeScale::UTC);
  // Columns are addressed by position: 2 is the epoch and 3 the time scale. A change in the order
  // of the engine's columns would make these two alterations hit something else.
  lower_case_scale[3].text[0] = "utc";
  auto integer_epoch = one_orbit_columns(trelline::TimeScale::TDB);
  // Both the declared type and the data are replaced, so the file is well-formed Parquet with a
  // layout the reader does not expect. That makes the reader throw, and the boundary turns it into
  // status -99.
  integer_epoch[2].type = trelline::io::parquet::WriteType::Int32;
  integer_epoch[2].i32 = {60000};
  const std::string scale_path = temp_path("scale.parquet");
  ASSERT_TRUE(trelline::io::parquet::write_parquet_file(scale_path, lower_case_scale).ok());
  const std::string epoch_path = temp_path("epoch.parquet");
  ASSERT_TRUE(trelline::io::parquet::write_parquet_file(epoch_path, integer_epoch).ok());
  const std::string junk = temp_path("junk.parquet");
  // Just the four magic bytes of the format, with no footer behind them.
  spit(junk, "PAR1");

  // An orbit whose wide terms the file cannot hold (A1 with the state).
  CallerBatch refused;
  TarselOrbit r = bare_row(0);
  r.state.has_covariance = 1;
  // In a row-major 6x6 matrix the diagonal lies at multiples of 7: 0, 7, 14 and so on up to 35.
  for (int k = 0; k < 6; ++k) r.state.covariance[7 * k] = 1.0;
  TarselStateParamCross a1{param(TARSEL_PARAM_KIND_MARSDEN, 0), {1, 2, 3, 4, 5, 6}};
  // The pointer refers to a1 in this test's frame, and add() copies the record but not the array,
  // so a1 has to stay alive until the cases have run.
  r.state_param_cross = &a1;
  r.n_state_param_cross = 1;
  refused.add(r, "first");
  const TarselOrbitBatch refused_view = refused.view();

  const Case cases[] = {
      {"read, null path", [&] { return tarsel_orbits_read_parquet(nullptr, &out); }, -1, "null pointer argument"},
      {"read, null out", [&] { return tarsel_orbits_read_parquet(path.c_str(), nullptr); }, -1,
       "null pointer argument"},
      {"read, bad path", [&] { return tarsel_orbits_read_parquet("orbits\xff.parquet", &out); }, -1,
       "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 6"},
      {"write, null path", [&] { return tarsel_orbits_write_parquet(nullptr, &none); }, -1, "null pointer argument"},
      {"write, null batch", [&] { return tarsel_orbits_write_parquet(path.c_str(), nullptr); }, -1,
       "null pointer argument"},
      {"write, bad path", [&] { return tarsel_orbits_write_parquet("orbits\xc3.parquet", &none); }, -1,
       "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 6"},
      {"read, no such file", [&] { return tarsel_orbits_read_parquet(path.c_str(), &out); }, -2,
       "parquet read failed: " + path + ": Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {"read, time scale in lower case", [&] { return tarsel_orbits_read_parquet(scale_path.c_str(), &out); }, -2,
       "parquet read failed: InvalidEnumValue { field: \"time_scale\", value: \"utc\" }"},
      {"read, integer epochs", [&] { return tarsel_orbits_read_parquet(epoch_path.c_str(), &out); }, -99,
       "panic in I/O"},
      {"write, state-A1 term", [&] { return tarsel_orbits_write_parquet(path.c_str(), &refused_view); }, -2,
       "parquet write failed: WideCrossTermNotWritable { orbit_id: \"first\", entry: \"state↔A1\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out = sentinel_batch();
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(last_error(), c.message);
    // Every read case that passes out must find it emptied, including the one that ends in an
    // exception: the reset happens before anything can throw.
    if (!std::string(c.name).starts_with("read, null out") && std::string(c.name).starts_with("read")) {
      EXPECT_TRUE(is_empty(out));
    }
  }
  // The same path served as the missing input and as the target of the refused write, so it also
  // shows that the refusal created nothing.
  EXPECT_FALSE(fs::exists(path));
  // Not Parquet: the library's own words behind the variant.
  out = sentinel_batch();
  EXPECT_EQ(tarsel_orbits_read_parquet(junk.c_str(), &out), -2);
  // Only the beginning is fixed, since the rest is the Parquet library's text and may change with
  // its version.
  EXPECT_TRUE(last_error().starts_with("parquet read failed: Parquet(")) << last_error();
  EXPECT_TRUE(is_empty(out));
}

// A UTC epoch in the file becomes the same instant on TDB in the record.
TEST(OrbitParquetExports, UtcEpochsComeBackOnTdb) {
  TarselOrbitBatch utc{}, tdb{};
  // The temporary path string lives until the end of the whole statement, so its c_str() stays
  // valid during the call. This file is read before the next statement overwrites it.
  ASSERT_EQ(tarsel_orbits_read_parquet(written(one_orbit_columns(trelline::TimeScale::UTC)).c_str(), &utc), 0)
      << last_error();
  ASSERT_EQ(tarsel_orbits_read_parquet(written(one_orbit_columns(trelline::TimeScale::TDB)).c_str(), &tdb), 0)
      << last_error();
  ASSERT_EQ(utc.count, 1u);
  // 69.184 s in 2023 (37 leap seconds and 32.184 s), plus the periodic TDB
  // term of under 2 ms; a day's MJD resolves about 1e-6 s at this epoch.
  const double seconds = (utc.orbits[0].state.epoch_mjd_tdb - tdb.orbits[0].state.epoch_mjd_tdb) * 86400.0;
  EXPECT_NEAR(seconds, 69.184, 2e-3);
  tarsel_orbits_batch_free(&utc);
  tarsel_orbits_batch_free(&tdb);
}

// --- release -------------------------------------------------------------------------------

TEST(OrbitBatchFree, NullEmptyAndTwiceAreHarmless) {
  tarsel_orbits_batch_free(nullptr);
  TarselOrbitBatch empty{};
  tarsel_orbits_batch_free(&empty);
  EXPECT_TRUE(is_empty(empty));

  TarselOrbitBatch b = read_ok("orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin\na,1,TDB,1,2,3,4,5,6,ICRF,Sun\n");
  ASSERT_EQ(b.count, 1u);
  // Releasing also clears the struct, count included. That is why the second call finds a batch of
  // no orbits and has nothing left to release; a copy of the struct made earlier would not be
  // protected this way.
  tarsel_orbits_batch_free(&b);
  EXPECT_TRUE(is_empty(b));
  tarsel_orbits_batch_free(&b);
  EXPECT_TRUE(is_empty(b));

  // A batch of no orbits owns nothing, whatever its pointers say: they are
  // cleared, not released (these point into this frame).
  TarselOrbit row{};
  char* ids[1] = {nullptr};
  TarselOrbitBatch caller{&row, ids, ids, 0};
  tarsel_orbits_batch_free(&caller);
  EXPECT_TRUE(is_empty(caller));
}

}}  // namespace
}  // namespace tarsel::capi
