/*
 * Checks reading observation text and converting owned rows to and from engine arrays, using the
 * engine's own answers as the reference wherever it can. The reading tests call the engine export
 * directly on a text, then call read_ades on that text or on a path to it, and compare status,
 * message and rows. The row tests send owned rows through from_rows and back through to_rows or
 * from_c, and also look at the raw records in between, where absent values have fixed encodings.
 * Hand-made records then cover inputs that real files may not contain. Comparison helpers come
 * first, and later tests lean on them and on the sample record and sample rows defined between the
 * tests.
 */
#include "tarsel/observations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"
#include "testsupport/scratch_dir.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// NaN compares unequal to itself, so results are checked with isnan, has_value or their bit
// patterns and never with a plain equality against this constant.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using tarsel::testing::bits;

std::string data_path(const std::string& name) {
  return tarsel::testing::source_root() + "/tests/data/astrometry/" + name;
}

// Binary mode keeps carriage returns and other bytes as they are on disk, so the engine gets the
// same text here as through read_ades. A file that cannot be opened records a failure without
// ending the test and gives an empty string.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) ADD_FAILURE() << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes exactly size() bytes, embedded NULs and invalid UTF-8 included. The stream closes on
// return, so the file is complete before the caller hands its path on.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// A null text means absent and differs from an empty one: null against "" fails, null against null
// passes. Two non-null texts are compared by content, since the two sides own separate copies.
void expect_same_text(const char* a, const char* b, const char* field, std::size_t i) {
  if (a == nullptr || b == nullptr) {
    EXPECT_EQ(a == nullptr, b == nullptr) << field << " row " << i;
  } else {
    EXPECT_STREQ(a, b) << field << " row " << i;
  }
}

// These macros expect the enclosing function to name its records a and b and its row index i; the
// field name serves both as the member and as the label of a failure.
#define SAME_TEXT(f) expect_same_text(a.f, b.f, #f, i)
#define SAME_DOUBLE(f) EXPECT_EQ(bits(a.f), bits(b.f)) << #f << " row " << i

// Two engine rows equal field for field, doubles bit for bit.
void expect_same_optical(const TarselObservation& a, const TarselObservation& b, std::size_t i) {
  SAME_TEXT(perm_id);
  SAME_TEXT(prov_id);
  SAME_TEXT(trk_sub);
  SAME_TEXT(obs_id);
  SAME_TEXT(obs_sub_id);
  SAME_TEXT(trk_id);
  // The whole four bytes count, padding included: "G9" followed by two NULs does not equal "G9"
  // followed by a NUL and another byte.
  EXPECT_EQ(std::memcmp(a.stn, b.stn, 4), 0) << "stn row " << i;
  SAME_TEXT(mode);
  SAME_TEXT(prog);
  SAME_TEXT(sys);
  // An absent number is a NaN in the record. Compared as doubles two absent values would fail,
  // while their bit patterns are equal when both sides wrote the same NaN.
  SAME_DOUBLE(ctr);
  SAME_DOUBLE(pos1);
  SAME_DOUBLE(pos2);
  SAME_DOUBLE(pos3);
  SAME_TEXT(obs_time);
  SAME_DOUBLE(ra);
  SAME_DOUBLE(dec);
  SAME_DOUBLE(rms_ra);
  SAME_DOUBLE(rms_dec);
  SAME_DOUBLE(rms_corr);
  SAME_TEXT(ast_cat);
  SAME_DOUBLE(mag);
  SAME_DOUBLE(rms_mag);
  SAME_TEXT(band);
  SAME_TEXT(phot_cat);
  SAME_DOUBLE(phot_ap);
  SAME_DOUBLE(log_snr);
  SAME_DOUBLE(seeing);
  SAME_DOUBLE(exp);
  SAME_DOUBLE(rms_fit);
  EXPECT_EQ(a.n_stars, b.n_stars) << "n_stars row " << i;
  SAME_TEXT(notes);
  SAME_TEXT(remarks);
}

// Both measurement pairs are compared whatever the kind, so the pair a row does not use must hold
// the same NaN pattern on both sides too.
void expect_same_radar(const TarselRadarObservation& a, const TarselRadarObservation& b, std::size_t i) {
  SAME_TEXT(perm_id);
  SAME_TEXT(prov_id);
  SAME_TEXT(trk_sub);
  EXPECT_EQ(std::memcmp(a.trx, b.trx, 4), 0) << "trx row " << i;
  EXPECT_EQ(std::memcmp(a.rcv, b.rcv, 4), 0) << "rcv row " << i;
  SAME_TEXT(obs_time);
  EXPECT_EQ(a.kind, b.kind) << "kind row " << i;
  SAME_DOUBLE(delay);
  SAME_DOUBLE(rms_delay);
  SAME_DOUBLE(doppler);
  SAME_DOUBLE(rms_doppler);
  SAME_DOUBLE(frq);
  EXPECT_EQ(a.com, b.com) << "com row " << i;
  SAME_DOUBLE(log_snr);
  SAME_TEXT(remarks);
}

#undef SAME_TEXT
#undef SAME_DOUBLE

// The export called directly on the same text, owned for the comparison.
struct Direct {
  TarselObservation* rows = nullptr;
  std::size_t n = 0;
  TarselRadarObservation* radar = nullptr;
  std::size_t n_radar = 0;
  std::int32_t status = 0;
  std::string error;
  explicit Direct(const std::string& text) {
    status = tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar);
    // The message is copied into an owned string straight after the failing call, before another
    // engine call can replace it.
    if (status != 0) error = tarsel_last_error();
  }
  // Runs whatever the status was, so a refused text still gives back anything the call wrote. A
  // side that got no array is passed as null with a count of 0.
  ~Direct() {
    tarsel_observations_free(rows, n);
    tarsel_radar_observations_free(radar, n_radar);
  }
};

void expect_set_is(const ObservationSet& set, const Direct& direct) {
  // The counts are fatal checks because the loops below index the set's arrays up to the direct
  // call's counts. A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_EQ(set.optical_count(), direct.n);
  ASSERT_EQ(set.radar_count(), direct.n_radar);
  // A side without rows must also agree on being null, not merely on having a count of 0.
  EXPECT_EQ(set.optical() == nullptr, direct.rows == nullptr);
  EXPECT_EQ(set.radar() == nullptr, direct.radar == nullptr);
  for (std::size_t i = 0; i < direct.n; ++i) expect_same_optical(set.optical()[i], direct.rows[i], i);
  for (std::size_t i = 0; i < direct.n_radar; ++i) expect_same_radar(set.radar()[i], direct.radar[i], i);
}

// Real ADES pipe-separated and 80-column files, by path and by content.
TEST(ReadAdes, RealFilesEqualTheExportByPathAndByContent) {
  // The counts are written down because the two readings compared below come from the same engine
  // and would agree even if both lost rows. For example, 99942.dat must give 7819 optical rows and
  // no radar rows, while the first radar file gives 0 and 46.
  const struct {
    const char* name;
    std::size_t optical, radar;
  } files[] = {
      {"2008TC3.txt", 883, 0},
      {"99942.dat", 7819, 0},
      {"99942_RADAR_2005_2013.psv", 0, 46},
      {"ades/a4179_radar.psv", 0, 56},
      {"ades/2023MQ5.psv", 2, 0},
      {"ades/G96_20131004_1A_N20016_01_0001.mpcd.xml.psv", 92, 0},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = data_path(f.name);
    const std::string text = file_text(path);
    const Direct direct(text);
    ASSERT_EQ(direct.status, 0) << direct.error;
    EXPECT_EQ(direct.n, f.optical);
    EXPECT_EQ(direct.n_radar, f.radar);
    // The path is one line naming a regular file, so read_ades loads it from disk. The text passed
    // further down holds line feeds and so goes to the engine without any look at the file system.
    auto by_path = read_ades(path);
    ASSERT_TRUE(by_path) << by_path.error().message;
    expect_set_is(by_path.value(), direct);
    auto by_content = read_ades(text);
    ASSERT_TRUE(by_content) << by_content.error().message;
    expect_set_is(by_content.value(), direct);
  }
}

// A full 80-column record with blanks in it, which is what record_shaped looks for. It carries no
// line feed, so on its own it is first tried as a path; the tests add line ends where they need
// them.
const char* const kEros = "00433         A1893 10 29.4132  06 08 59.32 +53 39 04.2                 HA053802";

// Which reading each text gets: the file's, or the text's own (then the
// engine's answer on that very text, refusal included).
TEST(ReadAdes, PathOrContent) {
  const tarsel::testing::PerTestScratchDir dir("tarsel_read_ades");
  const std::filesystem::path file = dir.path() / "one.obs";
  // Two copies of the record make the file's answer differ from that of the single literal record.
  write_file(file, std::string(kEros) + "\n" + kEros + "\n");
  // engine_sees is the text that must reach the engine: the file's content in the first case, the
  // given text itself in the others. A directory exists on disk, so it is not reported as missing,
  // and yet is not a regular file to read. The text ending in 0xff names nothing, but as invalid
  // UTF-8 it is not reported as a missing file either.
  const struct {
    const char* what;
    std::string text;
    std::string engine_sees;
  } cases[] = {
      {"a one-line text naming a regular file is read from disk", file.string(), file_text(file.string())},
      {"a path with a line feed is never tried as a path", file.string() + "\n", file.string() + "\n"},
      {"a directory is content", dir.path().string(), dir.path().string()},
      {"a one-line record is content", kEros, kEros},
      {"an empty text is content", "", ""},
      {"text the engine refuses keeps its status and message", "ab\xff", "ab\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Direct direct(c.engine_sees);
    auto set = read_ades(c.text);
    // The direct call decides which outcome is expected, so the table does not state which texts
    // the engine accepts.
    if (direct.status == 0) {
      ASSERT_TRUE(set) << set.error().message;
      expect_set_is(set.value(), direct);
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().code, direct.status);
      // The message must match exactly: the "reading ..." prefix is put only before refusals of
      // text that came from a file.
      EXPECT_EQ(set.error().message, direct.error);
      EXPECT_TRUE(set.error().missing_files.empty());
    }
  }
  // The file's two rows against the one row of the literal record.
  auto from_file = read_ades(file.string());
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(from_file->optical_count(), 2u);
}

// One line that names nothing on disk and gives no observation was meant as
// a path: read as text, the engine would blame columns of the path instead.
TEST(ReadAdes, OneLineNamingNothingIsAMissingFile) {
  const tarsel::testing::PerTestScratchDir dir("tarsel_read_ades");
  // The refusal quotes the working directory, so the expected message is built from the one this
  // process has now.
  const std::string cwd = std::filesystem::current_path().string();
  // Column 15 of this path holds the 'r' of a radar record.
  const std::string radar_shaped = "observations2/radar/2024PT5.psv";
  std::string bad_record(kEros);
  // Index 32 is the first digit of "06", which becomes "x6". The length stays the same, so the
  // text keeps the shape of a record and only its content is defective.
  bad_record[32] = 'x';  // the hours of RA are no number
  // These lines are valid UTF-8 without a line feed, and none has the shape of a record:
  // "2024PT5.psv" has 11 characters and no blank. The one ending in a carriage return is still
  // taken as a path, and the message repeats it with that character.
  const struct {
    const char* what;
    std::string text;
  } missing[] = {
      {"an absolute path", (dir.path() / "missing.obs").string()},
      {"a relative path", "obs/2024_PT5.psv"},
      {"a bare file name", "2024PT5.psv"},
      {"a path whose columns read as a radar record", radar_shaped},
      {"a path ending in a carriage return", "2024PT5.psv\r"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.what);
    auto set = read_ades(c.text);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "no such file: " + c.text + " (working directory " + cwd + ")");
    // The engine's status is dropped along with its message; -1 is the code of a refusal made by
    // the wrapper itself.
    EXPECT_EQ(set.error().code, -1);
    EXPECT_TRUE(set.error().missing_files.empty());
  }
  // Text that reads as observations, or has the shape of a record, is still
  // text: a defective record keeps the engine's own refusal.
  const Direct eros(kEros);
  ASSERT_EQ(eros.status, 0) << eros.error;
  auto record = read_ades(kEros);
  ASSERT_TRUE(record) << record.error().message;
  expect_set_is(record.value(), eros);
  const Direct refused(bad_record);
  // Makes sure the changed digit really causes a refusal; otherwise the comparison of messages
  // below would prove nothing.
  ASSERT_NE(refused.status, 0);
  auto bad = read_ades(bad_record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, refused.error);
  EXPECT_EQ(bad.error().code, refused.status);
}

// These inputs are refused before the engine is called, so the expected messages are written out
// instead of being taken from a direct call.
TEST(ReadAdes, LocalRefusals) {
  const tarsel::testing::PerTestScratchDir dir("tarsel_read_ades");
  const std::filesystem::path not_utf8 = dir.path() / "latin1.obs";
  // 0xE9 opens a three-byte UTF-8 sequence, but a line feed follows where a continuation byte is
  // needed, so the file is not valid UTF-8.
  write_file(not_utf8, std::string(kEros) + " caf\xe9\n");
  const std::filesystem::path with_nul = dir.path() / "nul.obs";
  // The NUL is added as a one-character string because a literal would end at it. A NUL is itself
  // valid UTF-8, so this file passes the encoding check and is refused by the later search for NUL
  // bytes.
  write_file(with_nul, std::string(kEros) + std::string(1, '\0') + "\n");
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"a file that is not UTF-8", not_utf8.string(),
       "failed to read " + not_utf8.string() + ": stream did not contain valid UTF-8"},
      {"a file holding a NUL byte", with_nul.string(), "input contains a NUL byte"},
      {"content holding a NUL byte", std::string(kEros) + "\n" + std::string(1, '\0'), "input contains a NUL byte"},
      // Never looked up as a path, which the file system would cut at the NUL.
      {"a file's path followed by a NUL", with_nul.string() + std::string(1, '\0') + "x", "input contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = read_ades(c.text);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, c.message);
    EXPECT_EQ(set.error().code, -1);
    EXPECT_TRUE(set.error().missing_files.empty());
  }
}

TEST(ReadAdes, AnUnreadableFileGivesTheSystemError) {
  // A regular file by its type whose first bytes cannot be read (address 0
  // of this process is unmapped): the read itself fails, for any user, with
  // EIO on Linux; a sandbox may refuse the open instead, so the expected
  // error is the one this process meets.
  const int expected_errno = [] {
    const int fd = ::open("/proc/self/mem", O_RDONLY);
    // A refused open is an acceptable outcome here: its errno becomes the expected one, since
    // read_ades makes the same open call.
    if (fd < 0) return errno;
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    // errno is saved before close, which may overwrite it. The value 0 means that the read
    // succeeded, and then there is no system error to compare and the block below is skipped.
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    return err;
  }();
  if (expected_errno != 0) {
    auto mem = read_ades("/proc/self/mem");
    ASSERT_FALSE(mem);
    EXPECT_EQ(mem.error().message, "failed to read /proc/self/mem: " + std::string(std::strerror(expected_errno)) +
                                       " (os error " + std::to_string(expected_errno) + ")");
    EXPECT_EQ(mem.error().code, -1);
  }

  // Placed after the first half so that the superuser still runs that part; the test as a whole is
  // then reported as skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const tarsel::testing::PerTestScratchDir dir("tarsel_read_ades");
  const std::filesystem::path locked = dir.path() / "locked.obs";
  write_file(locked, std::string(kEros) + "\n");
  // Removing the file's permissions leaves its type visible, because looking that up needs access
  // to the directory only. The path is therefore still seen as a regular file, and it is the open
  // that fails with EACCES.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  auto set = read_ades(locked.string());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "failed to read " + locked.string() + ": " + std::strerror(EACCES) + " (os error " +
                                     std::to_string(EACCES) + ")");
  EXPECT_EQ(set.error().code, -1);
}

// ---------------------------------------------------------------------------
// Owned rows through engine arrays.

ObservationRow full_optical() {
  // Sets every field, so that a field dropped or swapped in either direction of the conversion
  // shows up as a difference.
  ObservationRow r;
  r.perm_id = "99942";
  r.prov_id = "2004 MN4";
  r.trk_sub = "t1";
  r.obs_id = "o1";
  r.obs_sub_id = "s1";
  r.trk_id = "k1";
  r.mode = "CCD";
  r.prog = "01";
  r.sys = "ICRF_KM";
  r.stn = "I41";
  r.ctr = 399;
  r.pos1 = 1.5;
  r.pos2 = -2.25;
  // Far below the range of a float: it would turn into 0 if the value passed through single
  // precision anywhere.
  r.pos3 = 1e-300;
  r.obs_time = "2021-03-06T04:05:06.789Z";
  r.ra = 123.456789012345;
  r.dec = -12.3456789;
  r.rms_ra = 0.15;
  r.rms_dec = 0.2;
  r.rms_corr = -0.125;
  r.ast_cat = "Gaia2";
  r.mag = 19.25;
  r.rms_mag = 0.1;
  r.band = "G";
  r.phot_cat = "Gaia3";
  r.phot_ap = 3.5;
  r.log_snr = 1.75;
  r.seeing = 1.2;
  r.exp = 30.0;
  r.rms_fit = 0.05;
  // Zero is a real count and must come back as present; an absent count is stored as -1.
  r.n_stars = 0;
  r.notes = "K";
  // Multi-byte UTF-8 text must come back byte for byte, since only invalid sequences are replaced
  // on reading.
  r.remarks = "caf\xC3\xA9 \xE2\x80\x94 remark";
  return r;
}

// Sets only the fields that have no absent state. The optional ones stay unset, and the
// two-character station leaves room for NUL padding.
ObservationRow bare_optical() {
  ObservationRow r;
  r.stn = "G9";
  r.obs_time = "2008-10-06T06:39:50Z";
  r.ra = 349.25;
  r.dec = 7.8;
  r.rms_ra = 1.0;
  r.rms_dec = 1.0;
  return r;
}

// Leaves log_snr and three of the optional texts unset; the Doppler row below fills exactly those,
// so the two rows together cover both states of each.
RadarObservationRow delay_row() {
  RadarObservationRow r;
  r.observable = RadarObservable::Delay;
  r.value = 192.0247104;
  r.sigma = 0.25;
  r.trx = "251";
  r.rcv = "253";
  r.obs_time = "2005-01-27T23:31:00Z";
  r.perm_id = "99942";
  r.frq = 2380.0;
  r.com = true;
  return r;
}

RadarObservationRow doppler_row() {
  RadarObservationRow r;
  r.observable = RadarObservable::Doppler;
  r.value = -100849.1434;
  r.sigma = 0.25;
  r.log_snr = 2.5;
  r.trx = "-14";
  r.rcv = "-14";
  r.obs_time = "2005-01-29T00:00:00Z";
  r.prov_id = "2004 MN4";
  r.trk_sub = "trk";
  r.remarks = "r";
  r.frq = 8560.0;
  // False is a stored value of its own, 0 in the record, and must not be confused with an unset
  // flag.
  r.com = false;
  return r;
}

// Required doubles are compared bit for bit. Optional ones can use plain equality, because an
// absent value is an empty optional here and not a NaN.
void expect_same_row(const ObservationRow& a, const ObservationRow& b) {
  EXPECT_EQ(a.perm_id, b.perm_id);
  EXPECT_EQ(a.prov_id, b.prov_id);
  EXPECT_EQ(a.trk_sub, b.trk_sub);
  EXPECT_EQ(a.obs_id, b.obs_id);
  EXPECT_EQ(a.obs_sub_id, b.obs_sub_id);
  EXPECT_EQ(a.trk_id, b.trk_id);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.prog, b.prog);
  EXPECT_EQ(a.sys, b.sys);
  EXPECT_EQ(a.stn, b.stn);
  EXPECT_EQ(a.ctr, b.ctr);
  EXPECT_EQ(a.pos1, b.pos1);
  EXPECT_EQ(a.pos2, b.pos2);
  EXPECT_EQ(a.pos3, b.pos3);
  EXPECT_EQ(a.obs_time, b.obs_time);
  EXPECT_EQ(bits(a.ra), bits(b.ra));
  EXPECT_EQ(bits(a.dec), bits(b.dec));
  EXPECT_EQ(bits(a.rms_ra), bits(b.rms_ra));
  EXPECT_EQ(bits(a.rms_dec), bits(b.rms_dec));
  EXPECT_EQ(a.rms_corr, b.rms_corr);
  EXPECT_EQ(a.ast_cat, b.ast_cat);
  EXPECT_EQ(a.mag, b.mag);
  EXPECT_EQ(a.rms_mag, b.rms_mag);
  EXPECT_EQ(a.band, b.band);
  EXPECT_EQ(a.phot_cat, b.phot_cat);
  EXPECT_EQ(a.phot_ap, b.phot_ap);
  EXPECT_EQ(a.log_snr, b.log_snr);
  EXPECT_EQ(a.seeing, b.seeing);
  EXPECT_EQ(a.exp, b.exp);
  EXPECT_EQ(a.rms_fit, b.rms_fit);
  EXPECT_EQ(a.n_stars, b.n_stars);
  EXPECT_EQ(a.notes, b.notes);
  EXPECT_EQ(a.remarks, b.remarks);
}

// An optional flag compares unequal when one side is false and the other unset, so a lost com
// value is noticed.
void expect_same_radar_row(const RadarObservationRow& a, const RadarObservationRow& b) {
  EXPECT_EQ(a.observable, b.observable);
  EXPECT_EQ(bits(a.value), bits(b.value));
  EXPECT_EQ(bits(a.sigma), bits(b.sigma));
  EXPECT_EQ(a.log_snr, b.log_snr);
  EXPECT_EQ(a.trx, b.trx);
  EXPECT_EQ(a.rcv, b.rcv);
  EXPECT_EQ(a.obs_time, b.obs_time);
  EXPECT_EQ(a.perm_id, b.perm_id);
  EXPECT_EQ(a.prov_id, b.prov_id);
  EXPECT_EQ(a.trk_sub, b.trk_sub);
  EXPECT_EQ(a.remarks, b.remarks);
  EXPECT_EQ(bits(a.frq), bits(b.frq));
  EXPECT_EQ(a.com, b.com);
}

TEST(ObservationSetRows, OpticalAndRadarRowsRoundTripThroughEngineArrays) {
  const std::vector<ObservationRow> optical = {full_optical(), bare_optical()};
  RadarObservationRow no_com = delay_row();
  // The third row completes the three states of com: true, false and absent.
  no_com.com.reset();
  const std::vector<RadarObservationRow> radar = {delay_row(), doppler_row(), no_com};
  auto set = ObservationSet::from_rows(optical, radar);
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->optical_count(), 2u);
  ASSERT_EQ(set->radar_count(), 3u);
  // The raw records are turned back into owned rows and compared with the input, so order and
  // content are both checked.
  for (std::size_t i = 0; i < optical.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_row(ObservationSet::to_rows(set->optical()[i]), optical[i]);
  }
  const auto back = RadarObservation::from_c(set->radar(), set->radar_count());
  ASSERT_EQ(back.size(), radar.size());
  for (std::size_t i = 0; i < radar.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_radar_row(back[i], radar[i]);
  }

  // What the engine holds: absent values as NaN, -1 and null; the Doppler
  // row's delay pair NaN and the delay row's Doppler pair NaN; com 255.
  const TarselObservation& bare = set->optical()[1];
  EXPECT_EQ(bare.perm_id, nullptr);
  EXPECT_EQ(bare.remarks, nullptr);
  EXPECT_TRUE(std::isnan(bare.ctr) && std::isnan(bare.mag) && std::isnan(bare.rms_fit));
  EXPECT_EQ(bare.n_stars, -1);
  // Comparing four bytes checks the padding as well as the code; a string comparison would stop at
  // the first NUL.
  EXPECT_EQ(std::memcmp(bare.stn, "G9\0\0", 4), 0);
  EXPECT_EQ(std::memcmp(set->optical()[0].stn, "I41\0", 4), 0);
  const TarselRadarObservation* r = set->radar();
  EXPECT_EQ(r[0].kind, TARSEL_RADAR_KIND_DELAY);
  EXPECT_TRUE(std::isnan(r[0].doppler) && std::isnan(r[0].rms_doppler));
  EXPECT_EQ(r[1].kind, TARSEL_RADAR_KIND_DOPPLER);
  EXPECT_TRUE(std::isnan(r[1].delay) && std::isnan(r[1].rms_delay));
  EXPECT_EQ(r[1].doppler, -100849.1434);
  EXPECT_TRUE(std::isnan(r[0].log_snr));
  // The field is signed, so the absent marker reads as -1; the cast shows the same byte as 255.
  EXPECT_EQ(static_cast<std::uint8_t>(r[2].com), 255);
  EXPECT_EQ(r[0].com, 1);
  EXPECT_EQ(r[1].com, 0);
}

// Real rows read back into owned rows and made into engine arrays again give
// the engine's arrays field for field.
TEST(ObservationSetRows, RealRowsRoundTripThroughEngineArrays) {
  for (const char* name : {"2008TC3.txt", "ades/G96_20131004_1A_N20016_01_0001.mpcd.xml.psv", "ades/a4179_radar.psv",
                           "99942_RADAR_2005_2013.psv"}) {
    SCOPED_TRACE(name);
    auto read = read_ades(data_path(name));
    ASSERT_TRUE(read) << read.error().message;
    std::vector<ObservationRow> optical;
    // Owned rows are rebuilt from the engine's records while read keeps its arrays, which are
    // still needed for the final comparison.
    for (std::size_t i = 0; i < read->optical_count(); ++i)
      optical.push_back(ObservationSet::to_rows(read->optical()[i]));
    const auto radar = RadarObservation::from_c(read->radar(), read->radar_count());
    auto again = ObservationSet::from_rows(optical, radar);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_EQ(again->optical_count(), read->optical_count());
    ASSERT_EQ(again->radar_count(), read->radar_count());
    // This holds only if the engine writes absent values just as the wrapper does. An absent
    // n_stars, for example, must have been -1 in the first array, because any negative count is
    // read as absent and written back as -1.
    for (std::size_t i = 0; i < read->optical_count(); ++i)
      expect_same_optical(again->optical()[i], read->optical()[i], i);
    for (std::size_t i = 0; i < read->radar_count(); ++i) expect_same_radar(again->radar()[i], read->radar()[i], i);
  }
}

TEST(ObservationSetRows, EachSideIsMadeOnlyWithRows) {
  // The temporary vector lives until the call returns, which is long enough: the set holds the
  // engine's array and not the caller's rows.
  auto radar_only = ObservationSet::from_rows({}, std::vector<RadarObservationRow>{delay_row()});
  ASSERT_TRUE(radar_only) << radar_only.error().message;
  EXPECT_EQ(radar_only->optical(), nullptr);
  EXPECT_EQ(radar_only->optical_count(), 0u);
  EXPECT_EQ(radar_only->radar_count(), 1u);
  auto optical_only = ObservationSet::from_rows(std::vector<ObservationRow>{bare_optical()}, {});
  ASSERT_TRUE(optical_only) << optical_only.error().message;
  EXPECT_EQ(optical_only->radar(), nullptr);
  EXPECT_EQ(optical_only->optical_count(), 1u);
  // With no rows on either side no engine array is made, and the result is an empty set rather
  // than a refusal.
  auto none = ObservationSet::from_rows({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->optical(), nullptr);
  EXPECT_EQ(none->radar(), nullptr);
}

// Station codes: four bytes, the fourth always NUL. An optical code longer
// than three bytes is refused; a radar code is cut to three.
TEST(ObservationSetRows, FourByteCodes) {
  // The refusal quotes the whole code as given, "C51X", not the three bytes that would have
  // fitted.
  const std::string too_long =
      "observatory code \"C51X\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
      "engine's observatory registry";
  const struct {
    const char* what;
    std::string stn, trx, rcv;
    // The expected literals spell out their NULs so that all four bytes can be compared. Codes
    // with a NUL inside are built with an explicit length, or the string would end at it.
    const char* stn_bytes;  // null: refused with `error`
    const char* trx_bytes;
    const char* rcv_bytes;
    std::string error;
  } cases[] = {
      {"three characters fill three bytes", "I41", "251", "253", "I41\0", "251\0", "253\0", ""},
      {"shorter codes are NUL-padded", "G9", "-1", "", "G9\0\0", "-1\0\0", "\0\0\0\0", ""},
      {"an empty station is four NULs", "", "251", "251", "\0\0\0\0", "251\0", "251\0", ""},
      {"a radar code of four characters is sent with its first three", "F51", "2510", "ABCD", "F51\0", "251\0", "ABC\0",
       ""},
      {"an optical code of four characters is refused", "C51X", "251", "251", nullptr, nullptr, nullptr, too_long},
      {"a NUL in the station is refused", std::string("F5\0", 3), "251", "251", nullptr, nullptr, nullptr,
       "stn contains a NUL byte"},
      {"a NUL among a radar code's first three bytes is refused", "F51", std::string({'2', '\0', '5'}), "251", nullptr,
       nullptr, nullptr, "trx contains a NUL byte"},
      {"a NUL past a radar code's first three bytes is cut away", "F51", "251", std::string("253\0", 4), "F51\0",
       "251\0", "253\0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObservationRow optical = bare_optical();
    optical.stn = c.stn;
    RadarObservationRow radar = delay_row();
    radar.trx = c.trx;
    radar.rcv = c.rcv;
    // Optical rows are converted first. A refused station therefore ends the call before the radar
    // row is looked at, while a refused trx comes after the optical array was made.
    auto set = ObservationSet::from_rows(std::vector<ObservationRow>{optical}, std::vector<RadarObservationRow>{radar});
    // A null stn_bytes marks refusal by either side, so it also stands for the case where only the
    // radar code is bad.
    if (c.stn_bytes == nullptr) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message, c.error);
      EXPECT_EQ(set.error().code, -1);
      continue;
    }
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(std::memcmp(set->optical()[0].stn, c.stn_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(set->radar()[0].trx, c.trx_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(set->radar()[0].rcv, c.rcv_bytes, 4), 0);
  }
}

// Every text field refuses a NUL byte under its own name; fields are taken
// in a fixed order, so the first refused one is the one reported. A failure
// on the radar side after the optical array was made leaves nothing behind
// (the sanitised run reports a leaked array).
TEST(ObservationSetRows, NulBytesAreRefusedNamingTheField) {
  // The explicit length of 3 keeps the byte after the NUL; without it the string would be just
  // "a".
  const std::string nul("a\0b", 3);
  using OpticalField = std::optional<std::string> ObservationRow::*;
  // Pointers to members let one loop put the NUL into each field in turn and check that the
  // message carries that field's own name.
  const struct {
    OpticalField field;
    const char* name;
  } optical_fields[] = {
      {&ObservationRow::perm_id, "perm_id"},
      {&ObservationRow::prov_id, "prov_id"},
      {&ObservationRow::trk_sub, "trk_sub"},
      {&ObservationRow::obs_id, "obs_id"},
      {&ObservationRow::obs_sub_id, "obs_sub_id"},
      {&ObservationRow::trk_id, "trk_id"},
      {&ObservationRow::mode, "mode"},
      {&ObservationRow::prog, "prog"},
      {&ObservationRow::sys, "sys"},
      {&ObservationRow::ast_cat, "ast_cat"},
      {&ObservationRow::band, "band"},
      {&ObservationRow::phot_cat, "phot_cat"},
      {&ObservationRow::notes, "notes"},
      {&ObservationRow::remarks, "remarks"},
  };
  for (const auto& f : optical_fields) {
    SCOPED_TRACE(f.name);
    // The later rows are good: the first refusal ends the conversion.
    std::vector<ObservationRow> rows = {full_optical(), full_optical(), bare_optical()};
    // The bad row is the middle one, so a good row has already been converted when the refusal
    // comes. No engine array exists yet, because the engine is called only after every row of a
    // side has converted.
    rows[1].*f.field = nul;
    auto set = ObservationSet::from_rows(rows, {});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, std::string(f.name) + " contains a NUL byte");
    EXPECT_EQ(set.error().code, -1);
  }
  using RadarField = std::optional<std::string> RadarObservationRow::*;
  const struct {
    RadarField field;
    const char* name;
  } radar_fields[] = {
      {&RadarObservationRow::perm_id, "perm_id"},
      {&RadarObservationRow::prov_id, "prov_id"},
      {&RadarObservationRow::trk_sub, "trk_sub"},
      {&RadarObservationRow::remarks, "remarks"},
  };
  for (const auto& f : radar_fields) {
    SCOPED_TRACE(f.name);
    std::vector<RadarObservationRow> radar = {doppler_row()};
    radar[0].*f.field = nul;
    auto set = ObservationSet::from_rows(std::vector<ObservationRow>{full_optical()}, radar);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, std::string(f.name) + " contains a NUL byte");
  }

  // Returns a word in place of a message when the rows are accepted, so a missing refusal fails
  // the comparison with a readable text.
  const auto refusal = [](std::vector<ObservationRow> optical, std::vector<RadarObservationRow> radar) {
    auto set = ObservationSet::from_rows(optical, radar);
    return set ? std::string("accepted") : set.error().message;
  };
  ObservationRow bad_time = bare_optical();
  bad_time.obs_time = nul;
  EXPECT_EQ(refusal({bad_time}, {}), "obs_time contains a NUL byte");
  RadarObservationRow bad_radar_time = delay_row();
  bad_radar_time.obs_time = nul;
  EXPECT_EQ(refusal({bare_optical()}, {bad_radar_time}), "obs_time contains a NUL byte");
  // The optional texts go first, then obs_time, then the station.
  ObservationRow order = bare_optical();
  // One row with four faults, taken away one at a time. sys is the ninth optional text and remarks
  // the last, so sys is reported first, then remarks, then obs_time. The station that is too long
  // is never reached.
  order.stn = "C51X";
  order.obs_time = nul;
  order.remarks = nul;
  order.sys = nul;
  EXPECT_EQ(refusal({order}, {}), "sys contains a NUL byte");
  order.sys.reset();
  EXPECT_EQ(refusal({order}, {}), "remarks contains a NUL byte");
  order.remarks.reset();
  EXPECT_EQ(refusal({order}, {}), "obs_time contains a NUL byte");
  RadarObservationRow radar_order = delay_row();
  radar_order.remarks = nul;
  radar_order.obs_time = nul;
  // A radar row follows the same order: the NUL in trx stays unreported as long as a text or the
  // time is refused before it.
  radar_order.trx = std::string("\0", 1);
  EXPECT_EQ(refusal({}, {radar_order}), "remarks contains a NUL byte");
  radar_order.remarks.reset();
  EXPECT_EQ(refusal({}, {radar_order}), "obs_time contains a NUL byte");

  auto field = ObservationSet::string_field(std::string("X"), "band");
  ASSERT_TRUE(field);
  ASSERT_TRUE(field->has_value());
  // The first dereference opens the call's result and the second the optional inside it. The
  // buffer includes the closing NUL.
  EXPECT_EQ(**field, (std::vector<char>{'X', '\0'}));
  auto absent = ObservationSet::radar_string_field(std::nullopt, "remarks");
  ASSERT_TRUE(absent);
  // An absent text is a success without a buffer and leaves a null pointer in the record, whereas
  // the empty text below gets a buffer holding just a NUL.
  EXPECT_FALSE(absent->has_value());
  auto empty = ObservationSet::string_field(std::string(), "notes");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, std::vector<char>{'\0'});
}

// Engine records made by hand, as a reader would meet them.
TEST(RadarObservationFromC, FabricatedRecords) {
  // Both measurement pairs hold different values, so a check can tell which pair was read. The
  // zeroed bytes mean kind 0, com 0 and null texts; log_snr has to be set to NaN because 0 would
  // count as present.
  const auto record = [] {
    TarselRadarObservation r;
    std::memset(&r, 0, sizeof r);
    r.delay = 1.5;
    r.rms_delay = 0.5;
    r.doppler = -7.25;
    r.rms_doppler = 0.125;
    r.frq = 2380.0;
    r.log_snr = kNaN;
    return r;
  };
  // 0xFF cannot occur in UTF-8. The arrays are writable because the record's text fields point to
  // non-const characters, and they outlive the cases that refer to them.
  char bad_utf8[] = "r\xff";
  char time[] = "2005-01-27T23:31:00Z";
  const struct {
    // Each case changes a fresh record through set and inspects the converted row through check;
    // what it does not touch keeps the values given above.
    const char* what;
    std::function<void(TarselRadarObservation&)> set;
    std::function<void(const RadarObservationRow&)> check;
  } cases[] = {
      {"kind 1 is Doppler with the Doppler pair", [](auto& r) { r.kind = 1; },
       [](const RadarObservationRow& row) {
         EXPECT_EQ(row.observable, RadarObservable::Doppler);
         EXPECT_EQ(row.value, -7.25);
         EXPECT_EQ(row.sigma, 0.125);
       }},
      {"kind 0 is delay with the delay pair", [](auto& r) { r.kind = 0; },
       [](const RadarObservationRow& row) {
         EXPECT_EQ(row.observable, RadarObservable::Delay);
         EXPECT_EQ(row.value, 1.5);
         EXPECT_EQ(row.sigma, 0.5);
       }},
      {"any other kind is delay", [](auto& r) { r.kind = 7; },
       [](const RadarObservationRow& row) {
         EXPECT_EQ(row.observable, RadarObservable::Delay);
         EXPECT_EQ(row.value, 1.5);
       }},
      {"com 1 is true", [](auto& r) { r.com = 1; }, [](const RadarObservationRow& row) { EXPECT_EQ(row.com, true); }},
      {"com 0 is false", [](auto& r) { r.com = 0; }, [](const RadarObservationRow& row) { EXPECT_EQ(row.com, false); }},
      {"com 255 is absent", [](auto& r) { r.com = static_cast<std::int8_t>(255); },
       [](const RadarObservationRow& row) { EXPECT_FALSE(row.com.has_value()); }},
      {"com 2 is absent", [](auto& r) { r.com = 2; },
       [](const RadarObservationRow& row) { EXPECT_FALSE(row.com.has_value()); }},
      {"log_snr NaN is absent", [](auto&) {},
       [](const RadarObservationRow& row) { EXPECT_FALSE(row.log_snr.has_value()); }},
      {"a present log_snr", [](auto& r) { r.log_snr = -0.5; },
       [](const RadarObservationRow& row) { EXPECT_EQ(row.log_snr, -0.5); }},
      {"codes end at their first NUL; four bytes without one are read whole",
       [](auto& r) {
         // The 9 after the NUL must be ignored, which leaves "25".
         const char trx[4] = {'2', '5', '\0', '9'};
         std::memcpy(r.trx, trx, 4);
         // Fills the field with no NUL at all; the reader stops at the field's four bytes and does
         // not run on into the next one.
         std::memcpy(r.rcv, "ABCD", 4);
       },
       [](const RadarObservationRow& row) {
         EXPECT_EQ(row.trx, "25");
         EXPECT_EQ(row.rcv, "ABCD");
       }},
      {"null texts are absent, a null time empty", [](auto&) {},
       [](const RadarObservationRow& row) {
         EXPECT_FALSE(row.perm_id || row.prov_id || row.trk_sub || row.remarks);
         EXPECT_EQ(row.obs_time, "");
       }},
      {"texts are copied, invalid UTF-8 replaced",
       [&](auto& r) {
         r.remarks = bad_utf8;
         r.obs_time = time;
         r.perm_id = time;
       },
       [](const RadarObservationRow& row) {
         // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, standing
         // here for the single bad byte.
         EXPECT_EQ(row.remarks, "r\xEF\xBF\xBD");
         EXPECT_EQ(row.obs_time, "2005-01-27T23:31:00Z");
         EXPECT_EQ(row.perm_id, "2005-01-27T23:31:00Z");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarselRadarObservation r = record();
    c.set(r);
    const auto rows = RadarObservation::from_c(&r, 1);
    ASSERT_EQ(rows.size(), 1u);
    c.check(rows[0]);
    EXPECT_EQ(rows[0].frq, 2380.0);
  }
  // A null array gives no rows whatever the count says, so the 3 is never used to read or reserve
  // anything.
  EXPECT_TRUE(RadarObservation::from_c(nullptr, 3).empty());
}

TEST(ObservationSetToRows, FabricatedRecords) {
  TarselObservation r;
  std::memset(&r, 0, sizeof r);
  // 0xC3 opens a two-byte sequence that the end of the text cuts short, and the result is one
  // replacement character.
  char bad_utf8[] = "x\xc3";
  r.notes = bad_utf8;
  std::memcpy(r.stn, "70\0Z", 4);
  r.mag = kNaN;
  // Negative zero is a present value. An equality test could not tell it from positive zero, so
  // its sign is checked below.
  r.rms_mag = -0.0;
  // Any negative count reads as absent, not just the -1 that the wrapper writes; 0 and above are
  // kept.
  const struct {
    std::int32_t n_stars;
    std::optional<std::int32_t> want;
  } stars[] = {{-1, std::nullopt}, {-5, std::nullopt}, {0, 0}, {17, 17}};
  for (const auto& s : stars) {
    r.n_stars = s.n_stars;
    const ObservationRow row = ObservationSet::to_rows(r);
    EXPECT_EQ(row.n_stars, s.want) << s.n_stars;
    EXPECT_EQ(row.notes, "x\xEF\xBF\xBD");
    EXPECT_EQ(row.stn, "70");
    EXPECT_FALSE(row.mag.has_value());
    ASSERT_TRUE(row.rms_mag.has_value());
    EXPECT_TRUE(std::signbit(*row.rms_mag));
    EXPECT_FALSE(row.perm_id.has_value());
    EXPECT_EQ(row.obs_time, "");
  }
}

// A set releases its arrays once, whichever of its two names is called, and
// a moved-from set has nothing left to release.
TEST(ObservationSetRelease, ReleaseAndDropAreOneOperation) {
  // The line feed makes this plain content, read without looking for a file of that name.
  auto set = read_ades(std::string(kEros) + "\n");
  ASSERT_TRUE(set) << set.error().message;
  ObservationSet moved = std::move(set.value());
  // The move took the pointer along with the array, so only moved is left to free it.
  EXPECT_EQ(set->optical(), nullptr);
  EXPECT_EQ(moved.optical_count(), 1u);
  moved.release();
  EXPECT_EQ(moved.optical(), nullptr);
  EXPECT_EQ(moved.optical_count(), 0u);
  // Called on a set that is already empty: with both pointers null there is nothing to free a
  // second time.
  moved.drop();
  auto other = ObservationSet::from_rows({}, std::vector<RadarObservationRow>{delay_row()});
  ASSERT_TRUE(other);
  // The same pair in the opposite order, this time on a set that holds only a radar array.
  other->drop();
  EXPECT_EQ(other->radar(), nullptr);
  other->release();
}

}}  // namespace
}  // namespace tarsel
