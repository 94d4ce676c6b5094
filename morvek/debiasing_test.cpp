#include "morvek/debiasing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/scratch_dir.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

constexpr double kArcsec = std::numbers::pi / 648000;
constexpr double kDeg = std::numbers::pi / 180;

// A fresh directory per test for the table files it writes.
class TableFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("tarsel-debias");
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<tarsel::testing::PerTestScratchDir> scratch_;
  fs::path dir_;
};

// `count` numbers base, base + 1, ... separated by blanks.
std::string numbers(int count, double base) {
  std::string line;
  for (int k = 0; k < count; ++k) line += (k ? " " : "") + std::to_string(base + k);
  return line;
}

// A data line of `columns` entries, four numbers each.
std::string tile_line(int columns, double base) { return numbers(4 * columns, base) + "\n"; }

const std::string kHeader = "! NSIDE= 64\n! a b c d e f\n";

TEST_F(TableFiles, ReadsTheResolutionCodesAndTiles) {
  const auto table = DebiasingTable::load(write("bias.dat", kHeader + tile_line(6, 0) + tile_line(6, 100)));
  ASSERT_TRUE(table) << table.error().to_string();
  EXPECT_EQ(table->nside(), 64u);
  EXPECT_EQ(table->depth(), 6);
  EXPECT_EQ(table->codes(), "abcdef");
  EXPECT_EQ(table->tile_count(), 2u);
  ASSERT_EQ(table->entries().size(), 12u);
  // Tile-major, four numbers per column in the order ra, dec, pm_ra, pm_dec.
  EXPECT_EQ(table->entries()[1], (DebiasEntry{4, 5, 6, 7}));
  EXPECT_EQ(*table->entry(1, 5), (DebiasEntry{120, 121, 122, 123}));
  EXPECT_EQ(table->entry(2, 0), nullptr);
  EXPECT_EQ(table->entry(0, 6), nullptr);
  EXPECT_EQ(table->column_of('c'), 2);
  EXPECT_EQ(table->column_of('g'), -1);
}

struct ParseCase {
  const char* what;
  std::string text;
  std::string error = {};  // the printed error, empty when the table reads
  std::size_t error_line = 0;
  std::uint32_t nside = 0;
  std::string codes = {};
  std::size_t tiles = 0;
};

TEST_F(TableFiles, LineKindsAndTheirFailures) {
  const std::string six = tile_line(6, 1);
  const std::string invalid_nside = "invalid debiasing table: invalid NSIDE";
  const std::string before_codes = "invalid debiasing table: data line before catalog codes header";
  const std::vector<ParseCase> cases = {
      {"plus sign", "! NSIDE=+64\n! a b c d e f\n" + six, "", 0, 64, "abcdef", 1},
      {"minus sign", "! NSIDE=-64\n! a b c d e f\n" + six, invalid_nside, 1},
      {"empty value", "! NSIDE=\n! a b c d e f\n" + six, invalid_nside, 1},
      {"sign alone", "! NSIDE=+\n", invalid_nside, 1},
      {"two numbers", "! NSIDE=6 4\n", invalid_nside, 1},
      {"non-digit", "! NSIDE=64x\n", invalid_nside, 1},
      {"above 32 bits", "! NSIDE=4294967296\n", invalid_nside, 1},
      // NSIDE must be 2^depth with depth 0 to 29: HEALPix is defined there.
      {"zero", "! comment\n! NSIDE=0\n", invalid_nside, 2},
      {"not a power of two", "! NSIDE=48\n", invalid_nside, 1},
      {"largest 32-bit value", "! NSIDE=4294967295\n", invalid_nside, 1},
      {"depth 30", "! NSIDE=1073741824\n", invalid_nside, 1},
      {"depth 29", "! NSIDE=536870912\n! a b c d e f\n" + six, "", 0, 536870912, "abcdef", 1},
      {"depth 0, leading zeros", "! NSIDE=  0001 \n! a b c d e f\n" + six, "", 0, 1, "abcdef", 1},
      {"later NSIDE replaces", "! NSIDE=64\n! a b c d e f\n" + six + "! NSIDE=128\n" + six, "", 0, 128, "abcdef", 2},
      {"no blank after the mark is a comment", "!NSIDE=64\n! a b c d e f\n", "invalid debiasing table: missing NSIDE header"},
      {"empty file", "", "invalid debiasing table: missing NSIDE header"},
      {"codes without NSIDE", "! a b c d e f\n", "invalid debiasing table: missing NSIDE header"},
      // Without the resolution the codes line is a comment, so the first data
      // line has no codes to belong to.
      {"codes and data without NSIDE", "! a b c d e f\n" + six, before_codes, 2},
      {"codes before NSIDE are a comment", "! a b c d e f\n! NSIDE=64\n" + six, before_codes, 3},
      {"five codes are a comment", "! NSIDE=64\n! a b c d e\n" + tile_line(5, 0), before_codes, 3},
      {"a two-byte code makes a comment", "! NSIDE=64\n! a b c d e ff\n" + six, before_codes, 3},
      {"a two-byte character makes a comment", "! NSIDE=64\n! a b c d e \xc3\xa9\n" + six, before_codes, 3},
      {"NSIDE without codes", "! NSIDE=64\n! only a comment\n", "invalid debiasing table: missing catalog codes header"},
      {"codes without tiles", kHeader, "invalid debiasing table: no data tiles found"},
      {"short line first", kHeader + "1 2 3\n" + six, "invalid debiasing table: no data tiles found"},
      // A line of another count ends the reading: neither the bad number nor
      // the bytes that are not UTF-8 after it are read.
      {"short line ends the table", kHeader + six + six + numbers(23, 0) + "\n1.0x\n\xff\xfe\n" + six, "", 0,
       64, "abcdef", 2},
      {"long line ends the table", kHeader + six + numbers(25, 0) + "\n" + six, "", 0, 64, "abcdef", 1},
      {"bad float", kHeader + six + "1 2 1.0x 4\n", "invalid debiasing table: bad float: 1.0x", 4},
      {"bad float on a short line", kHeader + "1 --2\n", "invalid debiasing table: bad float: --2", 3},
      {"two signs", kHeader + numbers(23, 0) + " +-1\n", "invalid debiasing table: bad float: +-1", 3},
      {"a second codes line is a comment", kHeader + "! g h i j k l\n" + six, "", 0, 64, "abcdef", 1},
      {"seven codes", "! NSIDE=2\n!  a b c d e f g \n" + tile_line(7, 0), "", 0, 2, "abcdefg", 1},
      // Lines are trimmed of Unicode white space (U+3000, U+00A0, CR) and
      // split at it; blank lines and lines starting with NUL are skipped.
      {"Unicode white space, blank and NUL lines",
       "\xe3\x80\x80! NSIDE=\xc2\xa0" "4\r\n\r\n   \n" + std::string("\0 1 2\n", 6) + "! a\xe2\x80\x83" "b c d e f\r\n" +
           "\xc2\xa0" + six.substr(0, six.size() - 1) + "\xe3\x80\x80\r\n",
       "", 0, 4, "abcdef", 1},
      {"a data line starting with NUL", kHeader + std::string("\0", 1) + "bad\n" + six, "", 0, 64, "abcdef", 1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto table = DebiasingTable::load(write("bias.dat", c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(table) << "read " << table->tile_count() << " tiles";
      EXPECT_EQ(table.error().to_string(), c.error);
      EXPECT_EQ(table.error().kind(), DebiasError::Kind::InvalidContent);
      EXPECT_EQ(table.error().line(), c.error_line);
      EXPECT_EQ(table.error().file(), dir_ / "bias.dat");
      continue;
    }
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(table->nside(), c.nside);
    EXPECT_EQ(table->codes(), c.codes);
    EXPECT_EQ(table->tile_count(), c.tiles);
  }
}

TEST_F(TableFiles, NumbersReadAsSinglePrecision) {
  const auto table = DebiasingTable::load(write(
      "bias.dat", kHeader +
                      "+1.5 -2 1e3 .5   5. inf -Infinity NAN   0.1 1e39 -1e-50 3.4028235e38"
                      "   1.00000017881393432617187499 -0 2.5E-3 7   1 1 1 1   1 1 1 1\n"));
  ASSERT_TRUE(table) << table.error().to_string();
  const auto e = table->entries();
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(e[0], (DebiasEntry{1.5f, -2.0f, 1000.0f, 0.5f}));
  EXPECT_EQ(e[1].ra_bias, 5.0f);
  EXPECT_EQ(e[1].dec_bias, inf);
  EXPECT_EQ(e[1].pm_ra, -inf);
  EXPECT_TRUE(std::isnan(e[1].pm_dec));
  EXPECT_EQ(e[2].ra_bias, 0.1f);
  // Beyond the float range: infinite; below it: zero with its sign.
  EXPECT_EQ(e[2].dec_bias, inf);
  EXPECT_EQ(e[2].pm_ra, 0.0f);
  EXPECT_TRUE(std::signbit(e[2].pm_ra));
  EXPECT_EQ(e[2].pm_dec, 3.4028235e38f);
  // Just below the midpoint of two floats: a direct conversion rounds down,
  // one through double lands on the midpoint and rounds to even, upwards.
  EXPECT_EQ(e[3].ra_bias, 1.00000011920928955078125f);
  EXPECT_TRUE(std::signbit(e[3].dec_bias));
  EXPECT_EQ(e[3].pm_ra, 2.5e-3f);
}

TEST_F(TableFiles, InputOutputFailuresNameTheSystemError) {
  const auto missing = DebiasingTable::load(dir_ / "bias.dat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "debiasing I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind(), DebiasError::Kind::Io);
  EXPECT_EQ(missing.error().file(), dir_ / "bias.dat");
  ASSERT_TRUE(missing.error().io_error());
  EXPECT_EQ(missing.error().io_error()->os_code(), 2);

  fs::create_directories(dir_ / "bias_hires.dat");
  const auto directory = DebiasingTable::load(dir_, DebiasResolution::HIRES);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "debiasing I/O error: Is a directory (os error 21)");

  const auto not_utf8 = DebiasingTable::load(write("bias.dat", "! NSIDE=64\n! caf\xe9\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "debiasing I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(not_utf8.error().kind(), DebiasError::Kind::Io);

  const auto no_dir = DebiasError::data_directory("platform data directory unavailable; set TARSEL_DATA_DIR");
  EXPECT_EQ(no_dir.to_string(), "platform data directory unavailable; set TARSEL_DATA_DIR");
  EXPECT_EQ(no_dir.kind(), DebiasError::Kind::DataDirectory);
  EXPECT_EQ(invalid_nside_message(), "invalid NSIDE");
}

TEST_F(TableFiles, EachResolutionReadsItsOwnFile) {
  write("bias.dat", "! NSIDE=64\n! a b c d e f\n" + tile_line(6, 0));
  write("bias_hires.dat", "! NSIDE=256\n! a b c d e f\n" + tile_line(6, 0));
  EXPECT_EQ(debias_file_name(DebiasResolution::STANDARD), "bias.dat");
  EXPECT_EQ(debias_file_name(DebiasResolution::HIRES), "bias_hires.dat");
  EXPECT_EQ(DebiasingTable::load(dir_, DebiasResolution::STANDARD)->nside(), 64u);
  EXPECT_EQ(DebiasingTable::load(dir_, DebiasResolution::HIRES)->nside(), 256u);
}

// --- the shared table -------------------------------------------------------

TEST_F(TableFiles, SlotKeepsASuccessButNeverAFailure) {
  DebiasingTableSlot slot;
  int locates = 0;
  const fs::path file = dir_ / "bias.dat";
  const auto locate = [&]() -> trelline::Result<fs::path, DebiasError> {
    ++locates;
    return file;
  };
  const auto missing = slot.get(locate);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DebiasError::Kind::Io);

  write("bias.dat", "! NSIDE=64\n! a b c d e f\n");
  const auto malformed = slot.get(locate);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(), "invalid debiasing table: no data tiles found");

  write("bias.dat", kHeader + tile_line(6, 0));
  const auto first = slot.get(locate);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(locates, 3);

  // Once read, the table stays: the file is neither looked for nor read again.
  write("bias.dat", "garbage\n");
  const auto again = slot.get(locate);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(locates, 3);
}

TEST_F(TableFiles, SlotRetriesAfterTheDataDirectoryFails) {
  DebiasingTableSlot slot;
  bool directory_known = false;
  const fs::path file = write("bias.dat", kHeader + tile_line(6, 0));
  const auto locate = [&]() -> trelline::Result<fs::path, DebiasError> {
    if (!directory_known) return trelline::err(DebiasError::data_directory("no directory"));
    return file;
  };
  const auto failed = slot.get(locate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no directory");
  directory_known = true;
  EXPECT_TRUE(slot.get(locate));
}

TEST_F(TableFiles, ConcurrentFirstCallersShareOneRead) {
  DebiasingTableSlot slot;
  std::atomic<int> locates = 0;
  const fs::path file = write("bias.dat", kHeader + tile_line(6, 0));
  std::vector<const DebiasingTable*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto r = slot.get([&]() -> trelline::Result<fs::path, DebiasError> {
        ++locates;
        return file;
      });
      if (r) seen[i] = r->get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(locates.load(), 1);
  for (const auto* t : seen) EXPECT_TRUE(t != nullptr && t == seen[0]);
}

// Sets TARSEL_DATA_DIR for one test and restores it afterwards.
class DataDirVariable {
 public:
  explicit DataDirVariable(const fs::path& dir) {
    if (const char* v = std::getenv("TARSEL_DATA_DIR")) saved_ = v;
    ::setenv("TARSEL_DATA_DIR", dir.c_str(), 1);
  }
  ~DataDirVariable() {
    if (saved_) {
      ::setenv("TARSEL_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TARSEL_DATA_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The only test that touches the process-wide tables.
TEST_F(TableFiles, ProcessWideTablesComeFromTheDataDirectoryOnePerResolution) {
  const DataDirVariable env(dir_);
  EXPECT_EQ(*default_debiasing_table_file(DebiasResolution::STANDARD), dir_ / "bias.dat");
  EXPECT_EQ(*default_debiasing_table_file(DebiasResolution::HIRES), dir_ / "bias_hires.dat");

  const auto absent = load_debiasing_table();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().file(), dir_ / "bias.dat");

  // Provisioned later, the file is read on the next request.
  write("bias.dat", "! NSIDE=64\n! a b c d e f\n" + tile_line(6, 0));
  const auto standard = load_debiasing_table();
  ASSERT_TRUE(standard) << standard.error().to_string();
  EXPECT_EQ((*standard)->nside(), 64u);

  write("bias_hires.dat", "! NSIDE=256\n! a b c d e f\n" + tile_line(6, 0));
  const auto hires = load_debiasing_table(DebiasResolution::HIRES);
  ASSERT_TRUE(hires) << hires.error().to_string();
  EXPECT_EQ((*hires)->nside(), 256u);
  EXPECT_EQ(load_debiasing_table(DebiasResolution::STANDARD)->get(), standard->get());
  EXPECT_EQ(load_debiasing_table(DebiasResolution::HIRES)->get(), hires->get());
}

// --- the correction ---------------------------------------------------------

// Depth 0 (NSIDE 1): the twelve base faces. Face centres: faces 0-3 at
// latitude asin(2/3) and longitude 45 + 90 k degrees, faces 4-7 on the
// equator at 90 k degrees, faces 8-11 at latitude -asin(2/3) and 45 + 90 k.
struct Direction {
  double ra, dec;
};
Direction face_centre(int face) {
  const double lat = std::asin(2.0 / 3.0);
  if (face < 4) return {(45 + 90 * face) * kDeg, lat};
  if (face < 8) return {90 * (face - 4) * kDeg, 0.0};
  return {(45 + 90 * (face - 8)) * kDeg, -lat};
}

// Codes q, W, L, t, o and q again, i.e. UCAC4, Gaia3, 2MASS, PPMXL, USNOB1
// (and a second UCAC4 column that must never be used). Tile p, column c:
// ra_bias = p + 1 + c / 8 arcsec, dec_bias = -(p + 1) / 4 arcsec, pm_ra =
// 100 (c + 1) mas/yr, pm_dec = -50 mas/yr; column 2 (2MASS) of tile 5 is all
// zeros, and column 4 (USNOB1) of tile 6 holds nan. Tiles 0 to 8 only.
std::string correction_table() {
  std::string text = "! NSIDE=1\n! q W L t o q\n";
  for (int p = 0; p < 9; ++p) {
    for (int c = 0; c < 6; ++c) {
      if (p == 5 && c == 2) {
        text += "0 0 0 0 ";
      } else if (p == 6 && c == 4) {
        text += "nan 0 0 0 ";
      } else {
        text += std::to_string(p + 1 + c / 8.0) + " " + std::to_string(-(p + 1) / 4.0) + " " +
                std::to_string(100 * (c + 1)) + " -50 ";
      }
    }
    text += "\n";
  }
  return text;
}

FitObservation optical(double ra, double dec, std::optional<std::string> catalogue,
                       trelline::Epoch epoch = trelline::Epoch::from_mjd_tdb(51544.5)) {
  FitObservation obs;
  OpticalPayload p;
  p.ra = ra;
  p.dec = dec;
  p.ast_cat = std::move(catalogue);
  p.station = "F51";
  obs.kind = p;
  obs.epoch = epoch;
  return obs;
}

class Correction : public TableFiles {
 protected:
  void SetUp() override {
    TableFiles::SetUp();
    auto t = DebiasingTable::load(write("bias.dat", correction_table()));
    ASSERT_TRUE(t) << t.error().to_string();
    table_.emplace(std::move(*t));
  }
  std::optional<DebiasingTable> table_;
};

TEST_F(Correction, AtJ2000TheTabulatedBiasAloneIsSubtracted) {
  // Each face centre, each usable column: the record and the shift match the
  // tabulated entry of that face (no drift at MJD 51544.5 TDB).
  struct Column {
    const char* catalogue;
    int c;
  };
  for (int face = 0; face < 9; ++face) {
    for (const Column col : {Column{"UCAC4", 0}, Column{"Gaia3", 1}, Column{"PPMXL", 3}}) {
      SCOPED_TRACE(std::string(col.catalogue) + " in face " + std::to_string(face));
      const Direction d = face_centre(face);
      std::vector<FitObservation> obs{optical(d.ra, d.dec, col.catalogue)};
      apply_star_catalogue_debiasing(*table_, obs);
      const double ra_bias = face + 1 + col.c / 8.0, dec_bias = -(face + 1) / 4.0;
      ASSERT_TRUE(obs[0].catalogue_bias);
      EXPECT_EQ(*obs[0].catalogue_bias, (CatalogueBias{col.catalogue, ra_bias, dec_bias}));
      // The RA bias is an angle on the sky: the RA shift grows as 1/cos(Dec).
      // A few roundings of the positions: 4e-15 rad for RA up to 2 pi (ulp
      // 8.9e-16), 1e-15 rad for Dec up to pi / 2 (ulp 2.2e-16).
      EXPECT_NEAR(d.ra - obs[0].ra(), ra_bias * kArcsec / std::cos(d.dec), 4e-15);
      EXPECT_NEAR(d.dec - obs[0].dec(), dec_bias * kArcsec, 1e-15);
    }
  }
}

TEST_F(Correction, TheDriftRunsFromJ2000OnTheTdbScale) {
  const Direction d = face_centre(4);
  // Ten Julian years after J2000 (TDB): pm_ra = 200 mas/yr, pm_dec = -50.
  std::vector<FitObservation> obs{optical(d.ra, d.dec, "Gaia3", trelline::Epoch::from_mjd_tdb(51544.5 + 3652.5)),
                                  optical(d.ra, d.dec, "Gaia3", trelline::Epoch{51544.5, trelline::TimeScale::UTC})};
  apply_star_catalogue_debiasing(*table_, obs);
  EXPECT_EQ(*obs[0].catalogue_bias, (CatalogueBias{"Gaia3", 5.125 + 2.0, -1.25 - 0.5}));
  // J2000 UTC is 64.184 s of TDB later: 2.03e-6 Julian years of drift.
  // 2e-11 arcsec: TDB - TT's periodic part (under 1.7 ms, 1.1e-11 arcsec of
  // drift here) is left out of the 64.184 s.
  const double years = 64.184 / 86400 / 365.25;
  EXPECT_NEAR(obs[1].catalogue_bias->ra_bias - 5.125, years * 0.2, 2e-11);
  EXPECT_NEAR(obs[1].catalogue_bias->dec_bias + 1.25, -years * 0.05, 2e-11);
}

TEST_F(Correction, NearThePoleOnlyTheDeclinationMoves) {
  // North of 89.99 degrees (or south of -89.99) the RA shift is not applied
  // and recorded as 0. Faces 0 and 8 hold the caps' first quarter.
  const double pole = 1.570621793869697;
  struct Case {
    double dec;
    int face;
    bool ra_moves;
  };
  for (const Case c : {Case{89.995 * kDeg, 0, false}, Case{-89.995 * kDeg, 8, false}, Case{pole, 0, false},
                       Case{-pole, 8, false}, Case{std::nextafter(pole, 0.0), 0, true},
                       Case{std::numbers::pi / 2, 0, false}}) {
    SCOPED_TRACE(c.dec);
    std::vector<FitObservation> obs{optical(0.3, c.dec, "UCAC4")};
    apply_star_catalogue_debiasing(*table_, obs);
    ASSERT_TRUE(obs[0].catalogue_bias);
    EXPECT_EQ(obs[0].catalogue_bias->ra_bias, c.ra_moves ? c.face + 1 : 0.0);
    EXPECT_EQ(obs[0].catalogue_bias->dec_bias, -(c.face + 1) / 4.0);
    EXPECT_EQ(obs[0].ra() != 0.3, c.ra_moves);
    EXPECT_NEAR(c.dec - obs[0].dec(), -(c.face + 1) / 4.0 * kArcsec, 1e-15);  // as above
  }
}

TEST_F(Correction, WhatCannotBeCorrectedIsLeftAlone) {
  const Direction in4 = face_centre(4), in5 = face_centre(5), in6 = face_centre(6), in9 = face_centre(9);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  FitObservation radar;
  radar.kind = RadarDelayPayload{};
  std::vector<FitObservation> obs{
      optical(in4.ra, in4.dec, "Gaia3E"),     // a catalogue with a letter (X) the table lacks
      optical(in4.ra, in4.dec, "Gaia"),       // a name with no letter
      optical(in4.ra, in4.dec, "ucac4"),      // names are matched in their own letter case
      optical(in4.ra, in4.dec, std::nullopt),  // no catalogue named
      optical(in5.ra, in5.dec, "2MASS"),      // an entry of four zeros
      optical(in6.ra, in6.dec, "USNOB1"),     // a nan entry
      optical(in9.ra, in9.dec, "UCAC4"),      // a tile beyond the last line of the file
      optical(in4.ra, nan, "UCAC4"),          // declinations with no tile
      optical(in4.ra, std::nextafter(std::numbers::pi / 2, 2.0), "UCAC4"),
      optical(in4.ra, -2.0, "UCAC4"),
      optical(in4.ra, -inf, "UCAC4"),
      optical(nan, in4.dec, "UCAC4"),  // right ascensions with no tile
      optical(inf, in4.dec, "UCAC4"),
      optical(in4.ra, in4.dec, "UCAC4", trelline::Epoch::from_mjd_tdb(nan)),  // an epoch with no drift
      radar,
  };
  const std::vector<FitObservation> before = obs;
  apply_star_catalogue_debiasing(*table_, obs);
  for (std::size_t i = 0; i < obs.size(); ++i) {
    SCOPED_TRACE(i);
    // NaN fields compare unequal: compare the bytes of the positions.
    EXPECT_FALSE(obs[i].catalogue_bias);
    if (obs[i].is_optical()) {
      EXPECT_EQ(std::memcmp(&obs[i].optical().ra, &before[i].optical().ra, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&obs[i].optical().dec, &before[i].optical().dec, sizeof(double)), 0);
    } else {
      EXPECT_EQ(obs[i], before[i]);
    }
  }
}

TEST_F(Correction, EveryRunSubtractsAgainAndReplacesTheRecord) {
  const Direction d = face_centre(7);
  std::vector<FitObservation> obs{optical(d.ra, d.dec, "UCAC4")};
  obs[0].catalogue_bias = CatalogueBias{"an older record", 1, 2};
  apply_star_catalogue_debiasing(*table_, obs);
  apply_star_catalogue_debiasing(*table_, obs);
  EXPECT_EQ(*obs[0].catalogue_bias, (CatalogueBias{"UCAC4", 8.0, -2.0}));
  EXPECT_NEAR(d.ra - obs[0].ra(), 2 * 8.0 * kArcsec, 4e-15);  // as above; cos(0) = 1
  EXPECT_NEAR(d.dec - obs[0].dec(), 2 * -2.0 * kArcsec, 1e-15);
}

TEST_F(Correction, AllocatesNothing) {
  std::vector<FitObservation> obs;
  for (int i = 0; i < 1000; ++i) {
    const Direction d = face_centre(i % 9);
    obs.push_back(optical(d.ra, d.dec, i % 2 ? "Gaia3" : "UCAC4"));
  }
  // First without records (they are created), then with them (replaced).
  for (int run = 0; run < 2; ++run) {
    const tarsel::testing::AllocationCounter counter;
    apply_star_catalogue_debiasing(*table_, obs);
    EXPECT_EQ(counter.count(), 0u) << "run " << run;
  }
  for (const auto& o : obs) EXPECT_TRUE(o.catalogue_bias);
}

}}  // namespace
}  // namespace morvek
