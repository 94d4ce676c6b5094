#include "morvek/planning/radar_model.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kAu_m = 149597870700.0;

RadarMeasurementSpec goldstone_spec() {
  RadarMeasurementSpec s;
  s.transmit = goldstone_station();
  s.receive = goldstone_station();
  s.target.size = RadarTargetSize::diameter(0.5);
  s.target.radar_albedo = 0.1;
  s.target.spin_period_hours = 2.0;
  s.target.integration_s = 600.0;
  s.bandwidth_hz = 1e6;
  s.freq_resolution_hz = 1.0;
  s.mode = RadarMode::Both;
  return s;
}

TEST(RadarModel, DiameterFromMagnitudeMatchesTheGivenDiameter) {
  // H = 20, p_V = 0.25: D = 1329 / 0.5 * 1e-4 = 0.2658 km exactly in decimal.
  RadarMeasurementSpec from_h = goldstone_spec();
  from_h.target.size = RadarTargetSize::from_magnitude();
  from_h.target.h_mag = 20.0;
  from_h.target.visual_albedo = 0.25;
  RadarMeasurementSpec given = goldstone_spec();
  given.target.size = RadarTargetSize::diameter(0.2658);
  std::vector<std::string> notes_h, notes_d;
  const auto a = radar_snr(from_h, 0.05 * kAu_m, notes_h);
  const auto b = radar_snr(given, 0.05 * kAu_m, notes_d);
  ASSERT_TRUE(a.ok() && b.ok());
  // D enters as D^2 and, through the capped integration time, as D^-1/2:
  // a rounding-level difference in D (pow(10,-4) and the square root) only.
  EXPECT_NEAR(*a / *b, 1.0, 1e-13);
  ASSERT_EQ(notes_h.size(), 2u);
  EXPECT_EQ(notes_h[0], "diameter derived from H + p_V");
  EXPECT_EQ(notes_h[1], "coherent integration capped by spin (speckle decorrelation)");
  ASSERT_EQ(notes_d.size(), 1u);
  EXPECT_EQ(notes_d[0], "coherent integration capped by spin (speckle decorrelation)");
}

TEST(RadarModel, SpinLimitedIntegrationTime) {
  const double lambda = 299792458.0 / 8.56e9;
  const double t_c = lambda * 7200.0 / (2.0 * std::numbers::pi * 1000.0);
  EXPECT_NEAR(t_c, 0.040133, 5e-7);  // the quoted value has 5 significant digits
  struct Case {
    std::optional<double> spin_h;
    double integration_s;
    double expected;
    const char* note;  // nullptr: no note
  };
  const Case cases[] = {
      {2.0, 60.0, t_c, "coherent integration capped by spin (speckle decorrelation)"},
      {2.0, 0.01, 0.01, nullptr},
      {std::nullopt, 60.0, 60.0, "spin period unknown \u2014 coherent integration uncapped"},
      {0.0, 60.0, 60.0, "spin period unknown \u2014 coherent integration uncapped"},
      {-3.0, 60.0, 60.0, "spin period unknown \u2014 coherent integration uncapped"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes{"earlier"};
    const double t = spin_limited_integration_time(c.spin_h, c.integration_s, lambda, 1.0, notes);
    EXPECT_DOUBLE_EQ(t, c.expected);
    ASSERT_EQ(notes.size(), c.note ? 2u : 1u);
    EXPECT_EQ(notes[0], "earlier");  // notes are appended, never replaced
    if (c.note) {
      EXPECT_EQ(notes[1], c.note);
    }
  }
}

TEST(RadarModel, SnrFollowsTheRadarEquation) {
  const RadarMeasurementSpec s = goldstone_spec();
  const double r = 0.05 * kAu_m;
  std::vector<std::string> notes;
  const auto snr = radar_snr(s, r, notes);
  ASSERT_TRUE(snr.ok()) << snr.error();

  // Written out independently: SNR = P G_t G_r lambda^2 sigma sqrt(t) /
  // ((4 pi)^3 R^4 k T_sys sqrt(df)), sigma = eta pi D^2 / 4, t capped by the
  // speckle decorrelation time lambda P / (2 pi D).
  const double pi = std::acos(-1.0);
  const double lambda = 299792458.0 / 8.56e9;
  const double d = 500.0;
  const double sigma = 0.1 * pi * d * d / 4.0;
  const double t = std::min(600.0, lambda * 2.0 * 3600.0 / (2.0 * pi * d));
  const double g = std::pow(10.0, 7.4);
  const double expected = 450000.0 * g * g * lambda * lambda * sigma * std::sqrt(t) /
                          (std::pow(4.0 * pi, 3) * std::pow(r, 4) * 1.380649e-23 * 15.0 * std::sqrt(1.0));
  // Same equation in another order of operations: rounding only.
  EXPECT_NEAR(*snr / expected, 1.0, 1e-12);
  EXPECT_GT(*snr, 1.0);
}

TEST(RadarModel, GivenSnrIsReturnedAsIsWithoutNotesOrStationChecks) {
  RadarMeasurementSpec s = goldstone_spec();
  s.transmit = arecibo_station();
  s.target = PlannedRadarTarget{};
  s.target.size = RadarTargetSize::given_snr(37.5);
  std::vector<std::string> notes;
  const auto snr = radar_snr(s, 1e9, notes);
  ASSERT_TRUE(snr.ok());
  EXPECT_EQ(*snr, 37.5);
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(s.validate().ok());  // the defunct station is still refused by validation
}

TEST(RadarModel, GreenBankTransmitterGivesZeroSnr) {
  RadarMeasurementSpec s = goldstone_spec();
  s.transmit = green_bank_station();
  ASSERT_TRUE(s.validate().ok());
  std::vector<std::string> notes;
  const auto snr = radar_snr(s, 0.05 * kAu_m, notes);
  ASSERT_TRUE(snr.ok());
  EXPECT_EQ(*snr, 0.0);
}

TEST(RadarModel, ErrorMessages) {
  struct Case {
    const char* name;
    void (*edit)(RadarMeasurementSpec&);
    bool in_validate;  // else in radar_snr
    const char* message;
  };
  const Case cases[] = {
      {"arecibo transmits", [](RadarMeasurementSpec& s) { s.transmit = arecibo_station(); }, true,
       "transmit station 251 is defunct (since 2020) \u2014 cannot be scheduled"},
      {"arecibo receives", [](RadarMeasurementSpec& s) { s.receive = arecibo_station(); }, true,
       "receive station 251 is defunct (since 2020) \u2014 cannot be scheduled"},
      {"no radar", [](RadarMeasurementSpec& s) {
         s.receive.code = "568";
         s.receive.capability = StationCapability::no_radar();
       }, true, "receive station 568 has no radar capability"},
      {"transmitter checked first", [](RadarMeasurementSpec& s) {
         s.receive.capability = StationCapability::no_radar();
         s.transmit.capability = StationCapability::defunct(1999);
       }, true, "transmit station 253 is defunct (since 1999) \u2014 cannot be scheduled"},
      {"delay bandwidth 0", [](RadarMeasurementSpec& s) {
         s.mode = RadarMode::Delay;
         s.bandwidth_hz = 0.0;
         s.transmit = arecibo_station();  // settings are checked before stations
       }, true, "bandwidth_hz must be > 0 for a delay measurement, got 0"},
      {"doppler NaN resolution", [](RadarMeasurementSpec& s) {
         s.mode = RadarMode::Doppler;
         s.freq_resolution_hz = std::numeric_limits<double>::quiet_NaN();
       }, true, "freq_resolution_hz must be > 0 for a Doppler measurement, got NaN"},
      {"both negative resolution", [](RadarMeasurementSpec& s) { s.freq_resolution_hz = -2.5; }, true,
       "freq_resolution_hz must be > 0 for a Doppler measurement, got -2.5"},
      {"missing H", [](RadarMeasurementSpec& s) { s.target.size = RadarTargetSize::from_magnitude(); }, false,
       "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is a "
       "16x SNR error)"},
      {"missing p_V", [](RadarMeasurementSpec& s) {
         s.target.size = RadarTargetSize::from_magnitude();
         s.target.h_mag = 19.0;
       }, false, "H\u2192diameter needs visual_albedo (p_V); no default"},
      {"zero p_V", [](RadarMeasurementSpec& s) {
         s.target.size = RadarTargetSize::from_magnitude();
         s.target.h_mag = 19.0;
         s.target.visual_albedo = 0.0;
       }, false, "visual_albedo must be > 0, got 0"},
      {"missing radar albedo", [](RadarMeasurementSpec& s) { s.target.radar_albedo.reset(); }, false,
       "radar cross-section needs radar_albedo (OC, \u22480.1\u20130.2); no default"},
      {"zero radar albedo", [](RadarMeasurementSpec& s) { s.target.radar_albedo = 0.0; }, false,
       "radar_albedo must be > 0, got 0"},
      {"diameter 0", [](RadarMeasurementSpec& s) { s.target.size = RadarTargetSize::diameter(0.0); }, false,
       "diameter_km must be > 0, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadarMeasurementSpec s = goldstone_spec();
    c.edit(s);
    const auto v = s.validate();
    std::vector<std::string> notes;
    const auto snr = radar_snr(s, 1e10, notes);
    if (c.in_validate) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), c.message);
    } else {
      EXPECT_TRUE(v.ok());
      ASSERT_FALSE(snr.ok());
      EXPECT_EQ(snr.error(), c.message);
    }
  }
  EXPECT_EQ(missing_radar_albedo_error(), "radar cross-section needs radar_albedo (OC, \u22480.1\u20130.2); no default");
}

TEST(RadarModel, SettingsNotNeededByTheModeAreNotChecked) {
  RadarMeasurementSpec s = goldstone_spec();
  s.mode = RadarMode::Delay;
  s.freq_resolution_hz = 0.0;
  EXPECT_TRUE(s.validate().ok());
  // A modelled SNR over a zero resolution is infinite; it is returned, the
  // caller refuses it.
  std::vector<std::string> notes;
  const auto snr = radar_snr(s, 1e10, notes);
  ASSERT_TRUE(snr.ok());
  EXPECT_TRUE(std::isinf(*snr));
  s.mode = RadarMode::Doppler;
  s.freq_resolution_hz = 1.0;
  s.bandwidth_hz = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(s.validate().ok());
}

TEST(RadarModel, MeasurementSigmas) {
  const RadarSigmas base = radar_measurement_sigmas(50.0, 1e6, 2.0);
  // sqrt(2 * 50) = 10.
  EXPECT_DOUBLE_EQ(base.delay_s, 1.0 / (2e6 * 10.0));
  EXPECT_DOUBLE_EQ(base.doppler_hz, 0.2);
  const RadarSigmas wide = radar_measurement_sigmas(50.0, 2e6, 2.0);
  EXPECT_DOUBLE_EQ(wide.delay_s, base.delay_s / 2.0);
  EXPECT_DOUBLE_EQ(wide.doppler_hz, base.doppler_hz);
  const RadarSigmas strong = radar_measurement_sigmas(200.0, 1e6, 2.0);
  EXPECT_DOUBLE_EQ(strong.delay_s, base.delay_s / 2.0);
  EXPECT_DOUBLE_EQ(strong.doppler_hz, base.doppler_hz / 2.0);
}

TEST(RadarModel, FoldingAddsRankOneTermsAndBothIsTheirSum) {
  trelline::Matrix6 info{};
  Eigen::Matrix<double, 6, 6> start;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) start(i, k) = info[i][k] = (i == k ? 4.0 : 0.0) + 0.1 * (i + k);
  const std::array<double, 6> jd{1.5e3, -2e2, 7.0, 3e5, -1e4, 2.0};
  const std::array<double, 6> jf{-0.3, 4.0, 9e1, 1.0, 2e3, -6e4};
  const double sd = 2e-6, sf = 0.25;
  const Eigen::Map<const Eigen::Matrix<double, 6, 1>> ed(jd.data()), ef(jf.data());
  const Eigen::Matrix<double, 6, 6> both = start + ed * ed.transpose() / (sd * sd) + ef * ef.transpose() / (sf * sf);
  const trelline::Matrix6 delay = fold_scalar_information(info, jd, sd);
  const trelline::Matrix6 folded = fold_scalar_information(delay, jf, sf);
  const trelline::Matrix6 doppler = fold_scalar_information(info, jf, sf);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) {
      // Sums of three terms of mixed magnitude: a few roundings of the
      // largest term (|w j_i j_k| up to 1e22) bound the difference.
      const double scale = std::abs(ed(i) * ed(k)) / (sd * sd) + std::abs(ef(i) * ef(k)) / (sf * sf) + 4.0;
      EXPECT_NEAR(folded[i][k], both(i, k), 4e-16 * scale);
      EXPECT_NEAR(delay[i][k] + doppler[i][k] - info[i][k], both(i, k), 4e-16 * scale);
      EXPECT_EQ(folded[i][k], folded[k][i]);  // stays symmetric
    }
}

TEST(RadarModel, StationPresets) {
  const RadarStation g = goldstone_station(), b = green_bank_station(), a = arecibo_station();
  EXPECT_EQ(g.code, "253");
  EXPECT_EQ(b.code, "256");
  EXPECT_EQ(a.code, "251");
  // Linear gains from their decibel values: exact to the last digits quoted.
  EXPECT_NEAR(g.gain / std::pow(10.0, 7.4), 1.0, 1e-15);
  EXPECT_NEAR(b.gain / std::pow(10.0, 7.6), 1.0, 1e-15);
  EXPECT_NEAR(a.gain / std::pow(10.0, 7.3), 1.0, 1e-15);
  EXPECT_EQ(a.capability.kind, StationCapability::Kind::Defunct);
  EXPECT_EQ(a.capability.since, 2020);
  EXPECT_EQ(b.transmit_power_w, 0.0);
  EXPECT_EQ(a.frequency_hz, 2.38e9);
  EXPECT_EQ(std::get<trelline::ObserverSite::Code>(g.site.site).code, "253");
}

}}  // namespace
}  // namespace morvek
