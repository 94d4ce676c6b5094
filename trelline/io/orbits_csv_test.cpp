// Orbit CSV files: bit-identical round trips of generated batches, the
// decoding of cells and headers, the optional parameter groups, and writes
// that fail without leaving half a file.
#include "trelline/io/orbits_csv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testsupport/scratch_files.hpp"

namespace trelline::io {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
namespace rn = row_number;

// Expected value for cells that read as NaN. Plain == is false for NaN even against itself, so
// comparisons with it go through same().
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tarsel::testing::slurp;
using tarsel::testing::spit;
using tarsel::testing::temp_path;

// Doubles compared by their bits, except that any NaN matches any NaN.
bool same(double a, double b) {
  // A NaN is written as text, which carries no payload bits, so two NaNs may differ in their bits
  // after a round trip. They are matched here, before the bit comparison.
  if (std::isnan(a) && std::isnan(b)) return true;
  // Comparing bits tells -0.0 from 0.0, which == would treat as equal, so a lost sign of zero
  // makes a round trip fail.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
// Presence must agree first. When both are empty, !a ends the test before either optional is
// dereferenced.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
// R and C are given by the caller because the two arguments are plain auto: the same code then
// compares the 6x6, 3x3 and 6x3 matrices, whatever their types, as long as they index as
// [row][column].
template <std::size_t R, std::size_t C>
bool same_matrix(const auto& a, const auto& b) {
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t j = 0; j < C; ++j) {
      if (!same(a[i][j], b[i][j])) return false;
    }
  }
  return true;
}

// A symmetric matrix of awkward values: subnormals, 1e-5 neighbours, huge ones.
template <std::size_t N>
quennic::Matrix<N> awkward_symmetric(std::mt19937_64& rng) {
  quennic::Matrix<N> m{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // Random bits reach the whole exponent range, subnormals included. Patterns whose exponent
      // bits are all ones are NaN or infinity; the next line turns those into 1.234e-5, so the
      // matrix holds finite cells only.
      double v = std::bit_cast<double>(rng());
      if (std::isnan(v) || std::isinf(v)) v = 1.234e-5;
      // Both triangles get the same value because the file has only lower-triangle cells: an upper
      // cell that differed from its mirror could not come back from a row.
      m[i][j] = v;
      m[j][i] = v;
    }
  }
  return m;
}

// One batch per representation over frames, origins, scales, covariance
// kinds and parameter groups.
Orbits generated_batch(Representation r, std::mt19937_64& rng) {
  // The loops below make 4 frames x 6 origins x 2 time scales x 4 covariance kinds = 192 orbits.
  // Adding a value to one of these lists shifts k for the later orbits, and with it which of them
  // get which parameter groups.
  const Frame frames[] = {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic};
  const Origin origins[] = {Origin::sun(), Origin::asteroid_of_any_number(-1), Origin::asteroid_of_any_number(2147483647),
                            Origin::observatory("sun").value(), Origin::earth(), Origin::asteroid(433).value()};
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  // The groups kept outside Coordinates. They are collected in step with ids and coords and
  // attached by index once the batch exists.
  struct Extra {
    std::optional<NonGravParams> ng;
    std::optional<SRPForceParams> srp;
    std::optional<PhotometricParams> phot;
    std::optional<std::string> object_id;
  };
  std::vector<Extra> extras;
  int k = 0;
  for (const Frame f : frames) {
    for (const Origin& o : origins) {
      for (const TimeScale s : {TimeScale::UTC, TimeScale::TDB}) {
        for (int cov_kind = 0; cov_kind < 4; ++cov_kind) {
          // Counted up before its first use, so k runs from 1 to 192 and cov_kind equals (k - 1) %
          // 4. The remainder tests on k below spread the groups over the covariance kinds: k = 4
          // has kind 3, for example, and k = 7 has kind 2.
          ++k;
          Coordinates c;
          c.representation = r;
          c.t = Epoch{60000.0 + k * 0.1, s};
          c.frame = f;
          c.origin = o;
          // Shifting by 11 leaves a 53-bit integer, which a double holds exactly, and ldexp scales
          // it without rounding. The exponent grows by 7 per element, so element 0 stays below
          // 2^13 and element 5 below 2^48. The values are never negative, which keeps a, e, q and
          // r out of the range the reader refuses.
          for (std::size_t e = 0; e < 6; ++e) c.elements[e] = std::ldexp(static_cast<double>(rng() >> 11), -40 + static_cast<int>(e) * 7);
          // Element 2 is the inclination of Keplerian and Cometary rows and the latitude of
          // Spherical ones. The double nearest π/2 is accepted for both and is the upper edge for
          // a latitude; a random value here would make the reader refuse the batch.
          c.elements[2] = 1.5707963267948966;
          // Element 5 is vz, ma, tp or vlat depending on the representation. A NaN there has to be
          // written and read back without an error.
          if (k % 7 == 0) c.elements[5] = kNaN;
          // Negative zero survives only if the writer keeps the sign; same() checks it by bits.
          if (k % 11 == 0) c.elements[4] = -0.0;
          Extra x;
          // Kind 0 has no covariance, kind 1 the 6x6 alone, kind 2 adds an extended block, and
          // kind 3 leaves the 3x3 parameter covariance to the Marsden parameters below.
          if (cov_kind >= 1) c.covariance = awkward_symmetric<6>(rng);
          if (cov_kind == 2) {
            ExtendedCovariance ext;
            for (auto& row : ext.cross) {
              // The cross terms form a 6x3 block, state elements by parameters, with no symmetry
              // of its own, so each cell gets an independent value below 2^-27.
              for (double& v : row) v = std::ldexp(static_cast<double>(rng() >> 11), -80);
            }
            ext.params = awkward_symmetric<3>(rng);
            c.extended_covariance = ext;
          }
          // Marsden parameters: DT and its variance, both g(r) laws.
          if (k % 3 != 0) {
            NonGravParams ng;
            ng.a1 = 1e-8 * k;
            ng.a2 = -2.5e-9;
            ng.a3 = 0.0;
            // The five constants are set together because the reader refuses a row that has only
            // some of them, as PartialGFunction. Odd k keeps whatever NonGravParams starts with.
            if (k % 2 == 0) {
              ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
            }
            // The variance goes with a DT value: a row with the variance alone is refused as
            // DTVarianceWithoutDT.
            if (k % 5 == 0) {
              ng.dt = 12.5;
              ng.dt_variance = 0.25;
            }
            // Reached when k is a multiple of 4 but not of 3, such as 4, 8 and 16. At k = 12 the
            // state covariance stands alone, since that orbit has no Marsden parameters.
            if (cov_kind == 3) ng.covariance = awkward_symmetric<3>(rng);
            x.ng = ng;
          }
          // k = 1, 9, 17 fill the leading optional of the group, while k = 5, 13, 21 leave it
          // empty, so the group is written both with and without it.
          if (k % 4 == 1) x.srp = SRPForceParams{k % 8 == 1 ? std::optional<double>(1e-6) : std::nullopt, 0.01, 1.2};
          if (k % 3 == 1) {
            PhotometricParams p;
            // Within this branch k % 9 is 1, 4 or 7, and integer division by 3 gives 0, 1 or 2: k
            // = 1, 4 and 7 take the three enumerators in turn.
            p.model = static_cast<PhotometricParams::Model>(k % 9 / 3);
            p.h = 15.5;
            p.g1 = 0.15;
            // The second slope is set for HG1G2 only: the reader demands it for that model and
            // refuses it for HG12.
            if (p.model == PhotometricParams::Model::HG1G2) p.g2 = 0.3;
            if (k % 2 == 0) p.covariance = awkward_symmetric<3>(rng);
            x.phot = p;
          }
          // The comma, quotes and line break force the writer to quote and escape the cell. Odd k
          // has no object_id, which must come back as absent and not as an empty string.
          if (k % 2 == 0) x.object_id = "obj, \"" + std::to_string(k) + "\"\nline";
          // The first orbit has an empty identifier, which is a valid value for this required
          // column and has to come back empty. Multiples of 5 add a comma, quotes and CRLF inside
          // the cell.
          ids.push_back(k == 1 ? "" : "id " + std::to_string(k) + (k % 5 == 0 ? ",\"q\"\r\n" : ""));
          coords.push_back(c);
          extras.push_back(x);
        }
      }
    }
  }
  // ids and coords were filled together, one of each per pass, so index i means the same orbit in
  // both and in extras.
  Orbits orbits = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < extras.size(); ++i) {
    orbits.set_non_grav_params(i, extras[i].ng);
    orbits.set_srp_params(i, extras[i].srp);
    orbits.set_photometry(i, extras[i].phot);
    orbits.set_object_id(i, extras[i].object_id);
  }
  return orbits;
}

// Writes one generated batch per representation, reads it back and compares orbit by orbit. One
// generator runs through the four batches, so their random values differ while the fixed seed
// keeps a failure reproducible.
TEST(OrbitsCsvRoundTrip, GeneratedBatchesComeBackBitIdentical) {
  std::mt19937_64 rng(15206);
  for (Representation r : {Representation::Cartesian, Representation::Keplerian, Representation::Cometary,
                           Representation::Spherical}) {
    const Orbits orbits = generated_batch(r, rng);
    const std::string path = temp_path("round_trip.csv");
    ASSERT_TRUE(write_orbits_csv(path, orbits).ok());
    auto read = read_orbits_csv(path);
    ASSERT_TRUE(read.ok()) << read.error().debug_string();
    const Orbits& back = read.value().orbits;
    ASSERT_EQ(back.size(), orbits.size());
    // The batch does not name its representation in a column: the reader infers it from the
    // element columns of the header.
    ASSERT_EQ(back.representation(), r);
    for (std::size_t i = 0; i < orbits.size(); ++i) {
      SCOPED_TRACE(i);
      const Coordinates& a = orbits.coordinates(i);
      const Coordinates& b = back.coordinates(i);
      EXPECT_EQ(back.orbit_id(i), orbits.orbit_id(i));
      EXPECT_EQ(back.object_id(i), orbits.object_id(i));
      EXPECT_TRUE(same(a.t.mjd, b.t.mjd));
      EXPECT_EQ(a.t.scale, b.t.scale);
      EXPECT_EQ(a.frame, b.frame);
      EXPECT_EQ(a.origin, b.origin);
      for (std::size_t e = 0; e < 6; ++e) EXPECT_TRUE(same(a.elements[e], b.elements[e])) << e;
      // Fatal, because the comparison below dereferences both optionals after looking only at a.
      ASSERT_EQ(a.covariance.has_value(), b.covariance.has_value());
      if (a.covariance) {
        // The inner parentheses are needed: without them the preprocessor would split the macro
        // argument at the comma in <6, 6>.
        EXPECT_TRUE((same_matrix<6, 6>(*a.covariance, *b.covariance)));
      }
      const auto& ng = orbits.non_grav_params(i);
      const RowExtras& x = read.value().extras[i];
      // The extension comes back from an ExtendedCovariance, or, with zero
      // cross terms, from the Marsden covariance alone.
      if (a.covariance && a.extended_covariance) {
        ASSERT_TRUE(b.extended_covariance.has_value());
        EXPECT_TRUE((same_matrix<6, 3>(a.extended_covariance->cross, b.extended_covariance->cross)));
        EXPECT_TRUE((same_matrix<3, 3>(a.extended_covariance->params, b.extended_covariance->params)));
      } else if (a.covariance && ng && ng->covariance) {
        ASSERT_TRUE(b.extended_covariance.has_value());
        EXPECT_TRUE((same_matrix<3, 3>(*ng->covariance, b.extended_covariance->params)));
        for (const auto& row : b.extended_covariance->cross) {
          // Zero bits mean exactly +0.0; a plain comparison with 0.0 would let -0.0 through.
          for (double v : row) EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0u);
        }
      } else {
        EXPECT_FALSE(b.extended_covariance.has_value());
      }
      // Checks both directions: a group that was lost fails, and so does one that appears on an
      // orbit that had none.
      ASSERT_EQ(x.non_grav.has_value(), ng.has_value());
      if (ng) {
        EXPECT_TRUE(same(x.non_grav->a1, ng->a1) && same(x.non_grav->a2, ng->a2) && same(x.non_grav->a3, ng->a3));
        EXPECT_TRUE(same(x.non_grav->alpha, ng->alpha) && same(x.non_grav->r0, ng->r0) &&
                    same(x.non_grav->m, ng->m) && same(x.non_grav->n, ng->n) && same(x.non_grav->k, ng->k));
        EXPECT_TRUE(same(x.non_grav->dt, ng->dt));
        EXPECT_TRUE(same(x.non_grav->dt_variance, ng->dt_variance));
      }
      EXPECT_EQ(x.srp, orbits.srp_params(i));
      const auto& p = orbits.photometry(i);
      ASSERT_EQ(x.photometry.has_value(), p.has_value());
      if (p) {
        EXPECT_EQ(x.photometry->model, p->model);
        EXPECT_TRUE(same(x.photometry->h, p->h) && same(x.photometry->g1, p->g1));
        EXPECT_EQ(x.photometry->g2, p->g2);
        ASSERT_EQ(x.photometry->covariance.has_value(), p->covariance.has_value());
        if (p->covariance) {
          EXPECT_TRUE((same_matrix<3, 3>(*x.photometry->covariance, *p->covariance)));
        }
      }
      // No orbit of the batch holds wide cross terms, and the reader does not set this group from
      // a row.
      EXPECT_FALSE(x.wide_cross.has_value());
    }
  }
}

// Pins the text itself, which a round trip cannot do, since a writer and reader that changed
// together would still agree.
TEST(OrbitsCsvWriting, HeaderOf82NamesAndTheNumberForm) {
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch{60310.5, TimeScale::TDB};
  // In declared order a, e, i, raan, ap, ma. The values probe the number form: 1e-5 is written out
  // as 0.00001, 1e16 keeps its exponent, and a whole number such as 0.0 keeps its decimal point.
  c.elements = {2.5, 0.1, 1.5707963267948966, 1e-5, 1e16, 0.0};
  c.origin = Origin::sun();
  const Orbits orbits = Orbits::from_coordinates({"k1"}, {c}).value();
  const std::string path = temp_path("keplerian.csv");
  ASSERT_TRUE(write_orbits_csv(path, orbits).ok());
  const std::string text = slurp(path);
  const std::string header = text.substr(0, text.find('\n'));
  // 101 fields less the 19 wide cross-covariance ones leave 82 names, hence 81 commas.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 81);
  EXPECT_TRUE(header.starts_with("orbit_id,object_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin,cov_dim,cov_00,"));
  EXPECT_TRUE(header.ends_with(",phot_cov_20,phot_cov_21,phot_cov_22"));
  // Skips the header and its single newline. A CRLF line end would already have failed the
  // ends_with check above, as the carriage return would be part of header.
  const std::string row = text.substr(header.size() + 1);
  EXPECT_TRUE(row.starts_with("k1,,60310.5,TDB,2.5,0.1,1.5707963267948966,0.00001,1e16,0.0,ICRF,Sun,,"));
  // No cell of this row contains a comma, so counting them counts the cells: absent optional
  // values still take up their place as empty cells.
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), 81);
  EXPECT_TRUE(row.ends_with("\n"));
}

// With no rows there is no header either, and the previous content is still replaced. Reading the
// resulting zero-byte file gives an empty batch, not an error about an unknown representation.
TEST(OrbitsCsvWriting, EmptyBatchLeavesAnEmptyFile) {
  const std::string path = temp_path("empty.csv");
  spit(path, "old content\n");
  const Orbits none = Orbits::from_coordinates({}, {}).value();
  ASSERT_TRUE(write_orbits_csv(path, none).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_TRUE(read_orbits_csv(path).value().orbits.size() == 0);
}

// The smallest batch that the writing tests can use: default coordinates about the Sun, with no
// covariance and no parameter groups.
Orbits two_orbits() {
  Coordinates c;
  c.origin = Origin::sun();
  return Orbits::from_coordinates({"first", "second"}, {c, c}).value();
}

// Orbit 0 has wide cross terms and orbit 1 has thrust. The error names orbit 1, so thrust is
// looked for through the batch before the wide terms of an earlier orbit are reported. Once the
// thrust is cleared, orbit 0 is named.
TEST(OrbitsCsvWriting, RefusalsComeBeforeTheFileIsTouched) {
  const std::string path = temp_path("refused.csv");
  spit(path, "keep me");
  Orbits orbits = two_orbits();
  WideCrossCovariance w;
  w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 1e-9);
  orbits.set_wide_cross(0, w);
  ThrustParams thrust;
  orbits.set_thrust_params(1, thrust);
  auto r = write_orbits_csv(path, orbits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug_string(), R"#(ThrustParamsNotWritable { orbit_id: "second", format: "CSV" })#");
  orbits.set_thrust_params(1, std::nullopt);
  r = write_orbits_csv(path, orbits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug_string(), R"#(WideCrossNotWritable { orbit_id: "first" })#");
  // Checked after both refusals: neither of them may have truncated or replaced the file.
  EXPECT_EQ(slurp(path), "keep me");
  // A carrier without terms writes like no carrier.
  orbits.set_wide_cross(0, WideCrossCovariance{});
  EXPECT_TRUE(write_orbits_csv(path, orbits).ok());
}

// The file cannot be created, so the failure is of kind Io; a failure while records are being
// written has kind Csv instead.
TEST(OrbitsCsvWriting, MissingDirectoryIsAnIoError) {
  const auto r = write_orbits_csv(temp_path("no/such/dir/out.csv"), two_orbits());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OrbitTextError::Kind::Io);
  EXPECT_EQ(r.error().debug_string(),
            R"#(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))#");
}

// A write that fails after its first rows leaves the old file byte for byte
// and no temporary file beside it. The size limit applies in a child only.
TEST(OrbitsCsvWriting, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string dir = temp_path("limited");
  // The test ends by counting directory entries, so anything left from an earlier run has to go
  // first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/orbits.csv";
  const std::string old(100, 'o');
  spit(path, old);
  std::mt19937_64 rng(1);
  const Orbits big = generated_batch(Representation::Cartesian, rng);
  // A process cannot undo this limit without privileges, because the hard limit is lowered too.
  // Only the child takes it on, so the other tests can still write large files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The batch of 192 orbits needs far more than 20000 bytes, so the limit strikes after some
    // rows are out. With SIGXFSZ ignored, the failing write returns an error instead of killing
    // the child.
    const rlimit limit{20000, 20000};  // bytes: a header and a few rows
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = write_orbits_csv(path, big);
    // Creating the file succeeds and writing the records fails, hence kind Csv and not Io. The
    // result travels to the parent as the exit status, since a failed expectation inside the child
    // would not be counted there.
    const bool as_expected = !r.ok() && r.error().kind() == OrbitTextError::Kind::Csv &&
                             r.error().debug_string().find("File too large") != std::string::npos;
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), old);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  // The one entry is orbits.csv itself; a leftover temporary would make it two.
  EXPECT_EQ(files, 1u);
}

TEST(OrbitsCsvWriting, ALinkIsWrittenThrough) {
  const std::string dir = temp_path("linked");
  fs::remove_all(dir);
  fs::create_directories(dir);
  spit(dir + "/real.csv", "old");
  // The link's target is relative, so it resolves against the folder of the link and not the
  // working directory. Renaming a temporary over the link's own name would turn the link into a
  // plain file and leave real.csv old, which the two checks below would catch.
  fs::create_symlink("real.csv", dir + "/link.csv");
  ASSERT_TRUE(write_orbits_csv(dir + "/link.csv", two_orbits()).ok());
  EXPECT_TRUE(fs::is_symlink(dir + "/link.csv"));
  EXPECT_TRUE(slurp(dir + "/real.csv").starts_with("orbit_id,"));
}

// The replacement takes the permission bits of the file it replaces; a new
// file gets the usual ones (0666 less the umask).
TEST(OrbitsCsvWriting, ReplacedFileKeepsItsPermissions) {
  const std::string dir = temp_path("modes");
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Several modes are tried so that one that happens to equal the default for new files cannot
  // pass by chance.
  for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0604}}) {
    const std::string path = dir + "/kept.csv";
    spit(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(write_orbits_csv(path, two_orbits()).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(slurp(path).starts_with("orbit_id,"));
  }
  // The umask can be read only by setting it, so it is set to 022 for a moment and put back at
  // once. With a umask of 022 the expected mode of the new file is 0666 & ~022 = 0644.
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  const std::string fresh = dir + "/fresh.csv";
  ASSERT_TRUE(write_orbits_csv(fresh, two_orbits()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~umask_now);
}

// Writes `text` to a new AtomicFile of `path` and returns it uncommitted.
AtomicFile atomic_with(const std::string& path, const std::string& text) {
  auto f = AtomicFile::create(path);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(::write(f.value().fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // AtomicFile can be moved but not copied, so the value has to be taken out of the Result as an
  // rvalue. The descriptor and the lock on the temporary go along to the caller.
  return std::move(f).value();
}

// Backdates every temporary twin in `dir` by two minutes, as a writer quiet
// for that long would leave it.
void backdate_twins(const std::string& dir) {
  // Entry 0 is the access time and entry 1 the modification time; both are moved back 120 seconds.
  const struct timespec when[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(".tmp")) ::utimensat(AT_FDCWD, e.path().c_str(), when, 0);
  }
}

// Recognises twins by the ending .tmp, so finished files in the same folder do not count.
std::size_t twins_in(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().string().ends_with(".tmp") ? 1 : 0;
  return n;
}

// Two processes. A writer that pauses for minutes inside its write keeps its
// twin through other writers of the same folder, of the same target and of
// a target with the same stem, and puts its file in place when it resumes.
// The twin of a writer that was killed goes with the next write of its
// target.
TEST(OrbitsCsvWriting, APausedWritersTwinOutlivesOtherWritersAndAKilledOnesGoes) {
  const std::string dir = temp_path("two_writers");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string target = dir + "/orbits.parquet";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "paused");
    // Two one-way channels: over ready the child reports that its twin exists, and over go the
    // parent lets it continue. Each side closes the ends it does not use.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      AtomicFile f = atomic_with(target, "child");
      // Done before the parent is told to go on, so that its writers meet a twin that already
      // looks two minutes old. Age alone must not get it removed.
      backdate_twins(dir);
      char c = 'r';
      // The read blocks until the parent writes to go, which is the pause. If the parent goes away
      // instead, the read returns 0, ok becomes false and nothing is committed.
      bool ok = ::write(ready[1], &c, 1) == 1 && ::read(go[0], &c, 1) == 1;
      ok = ok && f.commit().ok();
      ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    // Waits until the twin is written and backdated. The parent has closed its own copy of the
    // writing end, so a child that dies early makes this read return 0 and the test fails instead
    // of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(twins_in(dir), 1u);
    if (killed) {
      ::kill(child, SIGKILL);
      // The child must be reaped before the next writes: only then is it certain that the process
      // has ended and no longer holds its twin.
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    // Same folder and same stem as the target, but another extension: orbits.csv beside
    // orbits.parquet.
    ASSERT_TRUE(write_orbits_csv(dir + "/orbits.csv", two_orbits()).ok());
    AtomicFile same = atomic_with(target, "parent");
    ASSERT_TRUE(same.commit().ok());
    EXPECT_EQ(slurp(target), "parent");
    // The parent's own twin became the target on commit. What may remain is the child's: kept
    // while that process lives, removed once it was killed.
    EXPECT_EQ(twins_in(dir), killed ? 0u : 1u);
    if (!killed) {
      // The byte itself has no meaning, since the child only looks at the number of bytes read.
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      // The later commit wins: the child's file replaces the one the parent put in place in the
      // meantime.
      EXPECT_EQ(slurp(target), "child");
      EXPECT_EQ(twins_in(dir), 0u);
    }
    ::close(ready[0]);
    ::close(go[1]);
  }
}

// A FIFO cannot be replaced by renaming: it is written in place and stays a
// FIFO. A directory is refused and left as it was, with no temporary beside it.
TEST(OrbitsCsvWriting, FifoInPlaceAndDirectoryRefused) {
  const std::string dir = temp_path("special");
  fs::remove_all(dir);
  // Creates the parent folder as well, which leaves target_dir as the first of the two entries
  // counted later.
  fs::create_directories(dir + "/target_dir");
  const std::string fifo = dir + "/pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open before the write starts; the reader then comes
  // late, so that a file larger than the pipe's buffer has the writer wait
  // as a plain blocking write does.
  std::mt19937_64 rng(2);
  const Orbits big = generated_batch(Representation::Cartesian, rng);
  // Opening a FIFO for reading would normally wait for a writer. O_NONBLOCK returns at once, and
  // the open end counts as a reader, so the write below is not refused.
  const int reading = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reading, 0);
  // Tells the reader thread that the writer has returned. It is atomic because both threads use
  // it; received needs no lock because the main thread looks at it only after the join.
  std::atomic<bool> written{false};
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::fcntl(reading, F_SETFL, 0);
    char buffer[1 << 16];
    for (;;) {
      const bool done = written;  // before the read: then nothing more can come
      const ssize_t n = ::read(reading, buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (done || n < 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  const auto r = write_orbits_csv(fifo, big);
  // Set whether or not the write succeeded, so the reader always gets to stop. The result is
  // asserted only after the join, because leaving the test with a joinable thread would terminate
  // the program.
  written = true;
  reader.join();
  ::close(reading);
  ASSERT_TRUE(r.ok()) << r.error().debug_string();
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(received.starts_with("orbit_id,object_id,t,"));
  EXPECT_GT(received.size(), std::size_t{1} << 16);  // more than the pipe holds
  // The same batch written to a plain file is the reference for the bytes that came through the
  // pipe. It is removed afterwards so that the entry count below stays at two.
  ASSERT_TRUE(write_orbits_csv(dir + "/plain.csv", big).ok());
  EXPECT_EQ(received, slurp(dir + "/plain.csv"));
  fs::remove(dir + "/plain.csv");

  const auto d = write_orbits_csv(dir + "/target_dir", two_orbits());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), OrbitTextError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir + "/target_dir"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // the pipe and the directory

  // A FIFO that nothing reads would hold the writer for good: it is refused
  // at once and stays a FIFO.
  const std::string lonely = dir + "/lonely.csv";
  // This FIFO has no reading end open anywhere, unlike the one above, so a plain blocking open for
  // writing would never return.
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  const auto l = write_orbits_csv(lonely, two_orbits());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().debug_string(),
            R"#(Io(Custom { kind: Other, error: "a FIFO that no process has open for reading" }))#");
  EXPECT_TRUE(fs::is_fifo(lonely));
  // A device is written in place.
  EXPECT_TRUE(write_orbits_csv("/dev/null", two_orbits()).ok());
}

// --- reading ---------------------------------------------------------------------

const char* kCartesianHeader = "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin";

// Reduces a read to one string, "ok" or the error's debug text, so the tables below can compare
// whole errors, positions included. The same path is overwritten from case to case.
std::string read_error(const std::string& bytes) {
  const std::string path = temp_path("case.csv");
  spit(path, bytes);
  auto r = read_orbits_csv(path);
  return r.ok() ? std::string("ok") : r.error().debug_string();
}

TEST(OrbitsCsvReading, CellsAndHeaders) {
  // Eleven required columns without object_id. A column appended to it therefore has the
  // zero-based index 11, which is the field number the cov_dim errors report.
  const std::string h = kCartesianHeader;
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // Byte offsets point at the start of the record, not at the bad cell. The plain header has 49
  // characters and a newline, so record 2 begins at byte 50; ",cov_dim" adds 8 and gives 58, ",x"
  // adds 2 and gives 52. A repeated or missing column is reported at the first data record, so a
  // header with no rows reads as an empty batch.
  const Case cases[] = {
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,7\n", R"#(UnknownCovDim { orbit_id: "o", value: 7 })#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,16\n", R"#(WideCrossNotReadable { orbit_id: "o", format: "CSV" })#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,0X9\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 58, line: 2, record: 2 }), field: Some(11), message: "invalid digit found in string" }))#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,256\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 58, line: 2, record: 2 }), field: Some(11), message: "number too large to fit in target type" }))#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,0x\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 58, line: 2, record: 2 }), field: Some(11), message: "cannot parse integer from empty string" }))#"},
      {h + ",cov_dim\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,-6\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 58, line: 2, record: 2 }), field: Some(11), message: "invalid digit found in string" }))#"},
      {h + "\no,1,TDB,\"1,5\",2,3,4,5,6,ICRF,Sun\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: Some(3), message: "invalid float literal" }))#"},
      {h + "\no,1,TDB, 1.5,2,3,4,5,6,ICRF,Sun\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: Some(3), message: "invalid float literal" }))#"},
      {h + "\no,1,TDB,,2,3,4,5,6,ICRF,Sun\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: Some(3), message: "cannot parse float from empty string" }))#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF\n",
       R"#(Csv(UnequalLengths { pos: Some(Position { byte: 50, line: 2, record: 2 }), field: None, message: "found record with 10 fields, but the previous record has 11 fields" }))#"},
      {h + ",x\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,1\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 52, line: 2, record: 2 }), field: None, message: "duplicate field `x`" }))#"},
      {"orbit_id,t,time_scale,x,y,z,vx,vy,vz,origin\no,1,TDB,1,2,3,4,5,6,Sun\n",
       R"#(Csv(Deserialize { pos: Some(Position { byte: 44, line: 2, record: 2 }), field: None, message: "missing field `frame`" }))#"},
      {"orbit_id,t,x,y,z,frame,origin\no,1,1,2,3,ICRF,Sun\n",
       R"#(UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", origin: "" })#"},
      {"\n\r\n\n", R"#(UnsupportedObserverFrame { frame: "cannot infer orbit representation from CSV header", origin: "" })#"},
      {h + "\no,1,tdb,1,2,3,4,5,6,ICRF,Sun\n", R"#(UnsupportedObserverFrame { frame: "time_scale=tdb", origin: "" })#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,icrf,Sun\n", R"#(UnsupportedObserverFrame { frame: "icrf", origin: "" })#"},
      {h + "\no,1,TDB,1,2,3,4,5,6,ICRF,Moon \n", R"#(UnsupportedObserverFrame { frame: "", origin: "Moon " })#"},
      {h + ",covariance_representation\no,1,TDB,1,2,3,4,5,6,ICRF,Sun,keplerian\n",
       R"#(UnsupportedObserverFrame { frame: "covariance_representation 'keplerian' does not match state 'cartesian'", origin: "" })#"},
      {"", "ok"},
      {h + "\n", "ok"},
  };
  // The input is streamed into the failure message, because the cases share one line of code and
  // could not be told apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.expected) << c.bytes;
}

// The file's angles are radians: an inclination written in degrees, and the
// other elements outside their domain, are refused naming the row, the orbit
// and the column instead of being propagated.
TEST(OrbitsCsvReading, ElementsOutsideTheirDomain) {
  const std::string kep = "orbit_id,t,time_scale,a,e,i,raan,ap,ma,frame,origin\n";
  const std::string com = "orbit_id,t,time_scale,q,e,i,raan,ap,tp,frame,origin\n";
  const std::string sph = "orbit_id,t,time_scale,r,lon,lat,vr,vlon,vlat,frame,origin\n";
  // A valid row placed before a bad one, which shows that the reported row is counted and not
  // fixed at 1.
  const std::string good = "ok1,60000,TDB,2.46,0.19,0.18,0.6,5.4,1.2,ICRF,Sun\n";
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // Here row counts data rows from 1, unlike the record number of the CSV errors, where the header
  // is record 1. The sign rule for a depends on e: with e = 0.2 a negative a is refused, with e =
  // 1.3 it is accepted. The degrees in the messages are the cell times 180/π, so 10.58 gives
  // 606.2.
  const Case cases[] = {
      // 2024 YR4's inclination of 10.58 degrees, written as degrees on the second row.
      {kep + good + "yr4,60000,TDB,2.52,0.66,10.58,4.2,2.3,0.6,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 2, orbit_id: "yr4", column: "i", reason: "i = 10.58 is outside [0, π]: the file's angles are radians (10.58 rad would be 606.2°)" })#"},
      {kep + "o,60000,TDB,2.5,0.2,-0.1,0,0,0,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "o", column: "i", reason: "i = -0.1 is outside [0, π]: the file's angles are radians (-0.1 rad would be -5.7°)" })#"},
      {kep + "o,60000,TDB,2.5,-0.2,0.1,0,0,0,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "o", column: "e", reason: "e = -0.2 is negative" })#"},
      {kep + "o,60000,TDB,-2.5,0.2,0.1,0,0,0,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "o", column: "a", reason: "a = -2.5 au is not above zero, as a closed orbit (e = 0.2 < 1) needs" })#"},
      {kep + "o,60000,TDB,0,0.2,0.1,0,0,0,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "o", column: "a", reason: "a = 0.0 au is not above zero, as a closed orbit (e = 0.2 < 1) needs" })#"},
      {com + "c,60000,TDB,0,1.01,0.1,0,0,60100,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "c", column: "q", reason: "q = 0.0 au is not above zero" })#"},
      {com + "c,60000,TDB,1.2,0.9,3.2,0,0,60100,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "c", column: "i", reason: "i = 3.2 is outside [0, π]: the file's angles are radians (3.2 rad would be 183.3°)" })#"},
      {sph + "s,60000,TDB,1.5,0.3,1.6,0,0,0,ICRF,Sun\n",
       R"#(ElementOutOfDomain { row: 1, orbit_id: "s", column: "lat", reason: "lat = 1.6 is outside [-π/2, π/2]: the file's angles are radians (1.6 rad would be 91.7°)" })#"},
      // Inside the domain: hyperbolic orbits have a < 0, the edges are open to
      // a retrograde orbit and to a pole, and any angle may wrap.
      {kep + good + "h,60000,TDB,-1.5,1.3,3.141592653589793,-7,20,-3,ICRF,Sun\n", "ok"},
      {kep + "p,60000,TDB,1.5,0,0,0,0,0,ICRF,Sun\n", "ok"},
      {sph + "s,60000,TDB,1.5,7.5,-1.5707963267948966,0,0,0,ICRF,Sun\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.expected) << c.bytes;
}

TEST(OrbitsCsvReading, OptionalGroups) {
  const std::string base = std::string(kCartesianHeader);
  // Appends columns to the required ones. names and cells must hold the same number of entries, or
  // the reader would stop at the record's length before it looks at a group.
  auto row = [&](const std::string& names, const std::string& cells) {
    return base + "," + names + "\no,1,TDB,1,2,3,4,5,6,ICRF,Sun," + cells + "\n";
  };
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // Each group is taken whole or refused with the present and absent columns listed. The last two
  // cases show what may stand alone: a single Marsden coefficient, and DT without a variance.
  const Case cases[] = {
      {row("non_grav_dt_variance", "1"), R"#(DTVarianceWithoutDT { orbit_id: "o" })#"},
      {row("ng_alpha", "1"),
       R"#(PartialGFunction { orbit_id: "o", present: ["ng_alpha"], absent: ["ng_r0", "ng_m", "ng_n", "ng_k"] })#"},
      {row("ng_alpha,ng_r0,ng_m,ng_n,ng_k", "1,1,2,0,0"), R"#(GFunctionWithoutMarsdenCoefficients { orbit_id: "o" })#"},
      {row("phot_system,h_mag,slope1,slope2", "hg12,15,0.1,0.2"),
       R"#(InvalidPhotometricRow { orbit_id: "o", phot_system: "hg12", reason: "slope2 must be absent for the HG12 model (uses only G₁₂)" })#"},
      {row("phot_system,h_mag,slope1,phot_cov_00,phot_cov_10,phot_cov_11", "hg,15,0.1,1,0,1"),
       R"#(InvalidPhotometricRow { orbit_id: "o", phot_system: "hg", reason: "partial photometric covariance on disk (3/6 columns) — all six lower-triangle entries or none" })#"},
      {row("h_mag,phot_cov_00", "15,1"),
       R"#(InvalidPhotometricRow { orbit_id: "o", phot_system: "<unset>", reason: "photometric covariance columns set without phot_system" })#"},
      {row("phot_system,h_mag,slope1", "HG,15,0.1"), R"#(UnknownPhaseFunction { orbit_id: "o", phot_system: "HG" })#"},
      {row("phot_system,h_mag,slope1", "hg1g2,15,0.1"),
       R"#(InvalidPhotometricRow { orbit_id: "o", phot_system: "hg1g2", reason: "slope2 (G₂) is required for the HG1G2 model" })#"},
      {row("srp_cr,srp_amrat_variance", "1.2,1e-6"),
       R"#(PartialSRP { orbit_id: "o", present: ["srp_cr", "srp_amrat_variance"], absent: ["srp_amrat"] })#"},
      {row("srp_amrat_variance", "1e-6"),
       R"#(PartialSRP { orbit_id: "o", present: ["srp_amrat_variance"], absent: ["srp_amrat", "srp_cr"] })#"},
      {row("wcp_dt_amrat", "1e-9"), R"#(WideCrossNotReadable { orbit_id: "o", format: "CSV" })#"},
      {row("a2", "1e-9"), "ok"},
      {row("non_grav_dt", "5"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.expected) << c.bytes;

  const std::string path = temp_path("groups.csv");
  spit(path, row("a2,srp_amrat,srp_cr,phot_system,h_mag,slope1", "1e-9,0.01,1.3,hg,15.5,0.15"));
  const auto r = read_orbits_csv(path);
  ASSERT_TRUE(r.ok());
  const RowExtras& x = r.value().extras.at(0);
  ASSERT_TRUE(x.non_grav.has_value());
  // The row gives a2 only; a coefficient left out of a group that is present reads as zero.
  EXPECT_EQ(x.non_grav->a1, 0.0);
  EXPECT_EQ(x.non_grav->a2, 1e-9);
  // Without g(r) constants the plain inverse-square law, not comet constants.
  EXPECT_EQ(x.non_grav->alpha, 1.0);
  EXPECT_EQ(x.non_grav->r0, 1.0);
  EXPECT_EQ(x.non_grav->m, 2.0);
  EXPECT_EQ(x.non_grav->n, 0.0);
  EXPECT_EQ(x.non_grav->k, 0.0);
  EXPECT_FALSE(x.non_grav->dt.has_value());
  // The leading optional is empty because srp_amrat_variance has no column here: it is the one
  // part of this group that may be missing.
  EXPECT_EQ(x.srp, (SRPForceParams{std::nullopt, 0.01, 1.3}));
  ASSERT_TRUE(x.photometry.has_value());
  EXPECT_EQ(x.photometry->model, PhotometricParams::Model::HG);
}

TEST(OrbitsCsvReading, CovarianceCells) {
  std::string names, cells;
  for (std::size_t i = 0; i < 9; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      names += ",cov_" + std::to_string(i) + std::to_string(j);
      // Each cell holds its own name as a number, cov_84 holding 84, so a value found in the wrong
      // place shows where it came from. The loops make 9 * 10 / 2 = 45 cells.
      cells += "," + std::to_string(10 * i + j);
    }
  }
  const std::string head = std::string(kCartesianHeader) + ",cov_dim" + names + "\n";
  // The cell list starts with a comma, so dim fills the cov_dim cell directly before it, and an
  // empty dim leaves that cell empty.
  auto file = [&](const std::string& dim, const std::string& c) { return head + "o,1,TDB,1,2,3,4,5,6,ICRF,Sun," + dim + c + "\n"; };
  const std::string path = temp_path("cov.csv");
  // cov_dim 9 with all 45 cells: both matrices.
  spit(path, file("9", cells));
  auto r = read_orbits_csv(path);
  ASSERT_TRUE(r.ok()) << r.error().debug_string();
  const Coordinates& c9 = r.value().orbits.coordinates(0);
  ASSERT_TRUE(c9.covariance && c9.extended_covariance);
  // An upper-triangle position, filled from its mirror cell cov_51.
  EXPECT_EQ((*c9.covariance)[1][5], 51.0);
  EXPECT_EQ(c9.extended_covariance->cross[4][2], 84.0);  // cell cov_84: A3 against element 4
  // Parameters take rows and columns 6 to 8 of the 9x9, so params[0][2] mirrors the cell in row 6
  // + 2 and column 6 + 0, which is cov_86.
  EXPECT_EQ(c9.extended_covariance->params[0][2], 86.0);
  // cov_dim 6 with all 45: only the 6x6; no cov_dim: still the 6x6.
  spit(path, file("6", cells));
  r = read_orbits_csv(path);
  EXPECT_TRUE(r.value().orbits.coordinates(0).covariance.has_value());
  EXPECT_FALSE(r.value().orbits.coordinates(0).extended_covariance.has_value());
  spit(path, file("", cells));
  EXPECT_TRUE(read_orbits_csv(path).value().orbits.coordinates(0).covariance.has_value());
  // 20 of the 21 state cells: no covariance and no error.
  std::string short_cells = cells;
  // Empties cov_55 and keeps its comma, so the record still has as many fields as the header.
  // Cells with smaller numbers come first, so the first match of ",55" is the right cell.
  short_cells.replace(short_cells.find(",55"), 3, ",");
  spit(path, file("6", short_cells));
  r = read_orbits_csv(path);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().orbits.coordinates(0).covariance.has_value());
}

// What another CSV writer produces: shuffled columns, an extra column, a
// byte-order mark, CRLF line ends and identifiers that need quotes.
TEST(OrbitsCsvReading, ForeignLayout) {
  // The escape \xBF ends where it does because the o of origin is no hex digit. Putting a column
  // that starts with a letter from a to f first would make that letter part of the escape.
  const std::string bytes =
      "\xEF\xBB\xBForigin,note,vz,vy,vx,z,y,x,frame,time_scale,t,orbit_id\r\n"
      "Asteroid(+0433),\"a, b\",6,5,4,3,2,1e-3,EclipticJ2000,UTC,60000.25,\"id, \"\"x\"\"\r\nnext\"\r\n";
  const std::string path = temp_path("foreign.csv");
  spit(path, bytes);
  const auto r = read_orbits_csv(path);
  ASSERT_TRUE(r.ok()) << r.error().debug_string();
  const Orbits& o = r.value().orbits;
  ASSERT_EQ(o.size(), 1u);
  // Inside a quoted cell a doubled quote stands for one quote, and the line break is data, kept as
  // CRLF.
  EXPECT_EQ(o.orbit_id(0), "id, \"x\"\r\nnext");
  // Cells are matched by header name: x is the third of the position columns in this file and
  // still becomes element 0. The note column matches no field and is skipped, comma and all.
  EXPECT_EQ(o.coordinates(0).elements[0], 0.001);
  EXPECT_EQ(o.coordinates(0).elements[5], 6.0);
  // The number in the origin may carry a plus sign and leading zeros: +0433 is asteroid 433.
  EXPECT_EQ(o.coordinates(0).origin, Origin::asteroid(433).value());
  EXPECT_EQ(o.coordinates(0).t.scale, TimeScale::UTC);
  EXPECT_EQ(o.coordinates(0).frame, Frame::EclipticJ2000);
  EXPECT_FALSE(o.object_id(0).has_value());
}

TEST(OrbitRowDecoding, ByPositionAndEndOfRow) {
  CsvRecord short_record;
  // One cell short of the 101. The cells are also empty, which a required number would refuse, yet
  // the error is about the length.
  for (int k = 0; k < 100; ++k) short_record.push_cell("");
  const auto r = decode_orbit_row_by_position(Representation::Cometary, short_record);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid length 100, expected struct CometaryOrbitRow with 101 elements");
  // A record narrower than its header: missing optional cells are absent, a
  // missing required cell is the end of the row.
  CsvRecord header, record;
  for (std::string_view n : {"orbit_id", "t", "time_scale", "x", "y", "z", "vx", "vy", "vz", "frame", "origin", "a1"}) {
    header.push_cell(n);
  }
  // Eleven cells for twelve names, so a1 has no cell. read_orbits_csv refuses such a record as
  // UnequalLengths, which is why the decoder is called directly here.
  for (std::string_view c : {"o", "1", "TDB", "1", "2", "3", "4", "5", "6", "ICRF", "Sun"}) record.push_cell(c);
  auto ok = decode_orbit_row(Representation::Cartesian, header, record);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value().numbers[rn::kA1].has_value());
  CsvRecord shorter;
  for (std::string_view c : {"o", "1", "TDB", "1", "2", "3", "4", "5", "6", "ICRF"}) shorter.push_cell(c);
  auto bad = decode_orbit_row(Representation::Cartesian, header, shorter);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "end of row");
  // Both orbit_id and frame missing: orbit_id is named.
  CsvRecord h2, r2;
  for (std::string_view n : {"t", "time_scale", "x", "y", "z", "vx", "vy", "vz", "origin"}) h2.push_cell(n);
  for (std::string_view c : {"1", "TDB", "1", "2", "3", "4", "5", "6", "Sun"}) r2.push_cell(c);
  EXPECT_EQ(decode_orbit_row(Representation::Cartesian, h2, r2).error().message(), "missing field `orbit_id`");
  // cov_dim spellings.
  CsvRecord h3;
  h3.push_cell("cov_dim");
  // A plus sign is accepted before the digits or after the prefix 0x, and 0xff is the largest
  // value the 8-bit field can hold. The upper-case prefix 0X is refused, as the reading cases
  // above show.
  for (const auto& [cell, value] : std::vector<std::pair<std::string, int>>{{"9", 9}, {"+9", 9}, {"0x09", 9}, {"0x+9", 9}, {"0xff", 255}}) {
    CsvRecord r3;
    r3.push_cell(cell);
    const auto got = OrbitRowDecoder(Representation::Cartesian, h3).decode(r3);
    // Required fields are missing, so only the error text tells the cell passed.
    EXPECT_EQ(got.error().message(), "missing field `orbit_id`") << cell;
  }
}

// Number cells read to the double the compiler makes of the same text, or
// fail with the reader's words, in each kind of number field (epoch, element,
// optional number): the plain spellings and every one that needs more care.
TEST(OrbitRowDecoding, NumberCellsInEveryNumberField) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* cell;
    double value;         // NaN: any NaN
    const char* message;  // nullptr when the cell reads
  };
  // Out-of-range numbers are not errors: 1e999 reads as infinity and 1e-400 as zero. A sign is
  // taken once only, and blanks, hexadecimal floats and nan with a payload are refused.
  const Case cases[] = {
      {"1.2345678901234567e-10", 1.2345678901234567e-10, nullptr},
      {"0.1", 0.1, nullptr},
      {"-0", -0.0, nullptr},
      {"0.00001", 0.00001, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5.0, nullptr},
      {"1E+05", 1e5, nullptr},
      {"9007199254740993", 9007199254740992.0, nullptr},  // halfway, to even
      {"5e-324", 5e-324, nullptr},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, nullptr},
      {"1.7976931348623157e308", 1.7976931348623157e308, nullptr},
      {"+1.5", 1.5, nullptr},
      {"+inf", inf, nullptr},
      {"1e999", inf, nullptr},
      {"-1e999", -inf, nullptr},
      {"1e-400", 0.0, nullptr},
      {"-inf", -inf, nullptr},
      {"Infinity", inf, nullptr},
      {"NaN", kNaN, nullptr},
      {"nan", kNaN, nullptr},
      {"nan(1)", 0.0, "invalid float literal"},
      {"nan()", 0.0, "invalid float literal"},
      {"-+1", 0.0, "invalid float literal"},
      {"+-1", 0.0, "invalid float literal"},
      {"++1", 0.0, "invalid float literal"},
      {"--1", 0.0, "invalid float literal"},
      {"+", 0.0, "invalid float literal"},
      {"1.5 ", 0.0, "invalid float literal"},
      {"1.5e", 0.0, "invalid float literal"},
      {"0x1p3", 0.0, "invalid float literal"},
      {"1)", 0.0, "invalid float literal"},
      {"", 0.0, "cannot parse float from empty string"},
  };
  CsvRecord header;
  for (std::string_view n : {"orbit_id", "t", "time_scale", "x", "y", "z", "vx", "vy", "vz", "frame", "origin", "a1"}) {
    header.push_cell(n);
  }
  // Built once, since the column mapping depends on the header alone; decode() is const and serves
  // each record below.
  const OrbitRowDecoder decoder(Representation::Cartesian, header);
  const std::size_t fields[] = {1, 3, 11};  // t, x, a1
  for (const auto& c : cases) {
    for (std::size_t field : fields) {
      CsvRecord record;
      const std::string_view cells[] = {"o", "7", "TDB", "7", "7", "7", "7", "7", "7", "ICRF", "Sun", "7"};
      // One cell at a time holds the spelling under test. The remaining number cells are 7, so a
      // failure can only come from that cell.
      for (std::size_t k = 0; k < 12; ++k) record.push_cell(k == field ? std::string_view(c.cell) : cells[k]);
      const auto got = decoder.decode(record);
      // An empty optional cell is an absent value, not a failure.
      if (field == 11 && std::string_view(c.cell).empty()) {
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got.value().numbers[rn::kA1].has_value());
        // Only a1 is optional. The same empty cell in t or x goes on to the check for "cannot
        // parse float from empty string".
        continue;
      }
      if (c.message) {
        ASSERT_FALSE(got.ok()) << c.cell << " in field " << field;
        EXPECT_EQ(got.error().message(), c.message) << c.cell;
        // The error names the column by its zero-based place in the header, which here is the
        // index that was replaced.
        EXPECT_EQ(got.error().field(), std::optional<std::size_t>(field)) << c.cell;
        continue;
      }
      ASSERT_TRUE(got.ok()) << c.cell << " in field " << field << ": " << got.error().message();
      const OrbitRow& row = got.value();
      const double v = field == 1 ? row.t : field == 3 ? row.elements[0] : row.numbers[rn::kA1].value();
      // Compared with same(), so that "-0" has to keep its sign and any NaN is accepted for the
      // NaN spellings.
      EXPECT_TRUE(same(v, c.value)) << c.cell << " in field " << field << " read as " << v;
      // Every other cell kept its value.
      EXPECT_EQ(field == 1 ? row.elements[0] : row.t, 7.0) << c.cell;
    }
  }
}

}}  // namespace
}  // namespace trelline::io
