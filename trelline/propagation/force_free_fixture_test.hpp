// A force-free flyby for the tests and benchmarks of the second-order
// encounter estimates: a system in which every body stands still and no
// body pulls, so an object moves on a straight line and its encounters have
// closed forms.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace trelline::testing_fixture {

// A Basic-tier system whose every GM is the DE440 one times 1e-20 (so each
// Hill sphere keeps its size: it depends on GM ratios alone) on a synthetic
// ephemeris where every body stands still: the Sun at the barycentre, the
// Earth at (1 au, 0, 0), the Moon 384400 km above it along z, the other
// planets far away. An object moves on a straight line at any step.
inline const std::array<double, 3> kStillEarth{1.0, 0.0, 0.0};  // au from the barycentre

inline std::shared_ptr<const DynamicalSystem> force_free_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    namespace ts = tarsel::testing;
    static const ts::ScratchDir dir("force_free");
    // The GM table with every value scaled: each line "BODYn_GM = ( v )".
    std::ifstream f(std::string(ts::configured_source_root()) + "/tests/data/kernels/gm_de440.tpc");
    std::string scaled, line;
    while (std::getline(f, line)) {
      const std::size_t open = line.find('('), close = line.find(')');
      if (line.find("_GM ") != std::string::npos && open != std::string::npos && close != std::string::npos) {
        std::string value = line.substr(open + 1, close - open - 1);
        for (char& c : value) c = (c == 'D' || c == 'd') ? 'E' : c;
        char text[40];
        std::snprintf(text, sizeof text, " %.17E ", std::stod(value) * 1e-20);
        line = line.substr(0, open + 1) + text + line.substr(close);
      }
      scaled += line + "\n";
    }
    const std::string gm_path = dir.write_text("gm_scaled.tpc", scaled);

    ts::DafWriter w(ts::spk_options());
    ts::ChebyshevLayout layout;
    layout.init = seconds_past_j2000(36900.0);  // 1960
    layout.intlen = 100.0 * 365.25 * 86400.0;
    layout.ncoef = 1;
    const auto at = [&](std::int32_t target, std::int32_t center, std::array<double, 3> km) {
      w.add(ts::DafArray{layout.init, layout.init + layout.intlen, ts::spk_ints(target, center, 2),
                         ts::chebyshev_type2_array(layout, [km](double) { return km; }), "still body"});
    };
    at(10, 0, {0.0, 0.0, 0.0});
    at(1, 0, {-0.39 * kAuKilometres, 0.0, 0.0});
    at(199, 1, {0.0, 0.0, 0.0});
    at(2, 0, {0.0, -0.72 * kAuKilometres, 0.0});
    at(299, 2, {0.0, 0.0, 0.0});
    at(3, 0, {kStillEarth[0] * kAuKilometres, kStillEarth[1] * kAuKilometres, kStillEarth[2] * kAuKilometres});
    at(399, 3, {0.0, 0.0, 0.0});
    at(301, 3, {0.0, 0.0, 384400.0});
    at(4, 0, {0.0, 1.52 * kAuKilometres, 0.0});
    at(5, 0, {-5.2 * kAuKilometres, 0.0, 0.0});
    at(6, 0, {0.0, -9.5 * kAuKilometres, 0.0});
    at(7, 0, {19.2 * kAuKilometres, 0.0, 0.0});
    at(8, 0, {0.0, 30.1 * kAuKilometres, 0.0});
    at(9, 0, {-39.5 * kAuKilometres, 0.0, 0.0});
    const std::string spk_path = dir.write("still.bsp", w.bytes());
    static auto context = Context::minimal(spk_path, gm_path);
    if (!context.ok()) throw std::runtime_error(context.error().message());
    auto b = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return b->system_share();
  }();
  return sys;
}

}  // namespace trelline::testing_fixture
