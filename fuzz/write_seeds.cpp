// Writes the small kernel seeds of the SPK and binary PCK fuzz targets with
// the test kernel writer: every structure the readers accept (both byte
// orders, the old identification word without a format word, summary chains
// over several records, type 2 and type 13 segments, skipped segment types)
// in a few KB each, where the real kernels of tests/data are megabytes.
//
//   fuzz_write_seeds CORPUS_DIR   (writes CORPUS_DIR/spk/*.bsp, CORPUS_DIR/bpc/*.bpc)
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarsel::testing;

// A circular orbit of radius r km and period p s, phase zero at J2000.
Vec3Fn circle(double r, double p) {
  return [r, p](double t) {
    const double a = 2.0 * std::numbers::pi * t / p;
    return std::array<double, 3>{r * std::cos(a), r * std::sin(a), 0.1 * r * std::sin(a)};
  };
}

// Three slowly turning angles (radians).
Vec3Fn angles(double rate) {
  return [rate](double t) { return std::array<double, 3>{0.1 + 1e-9 * t, 0.4, 1.0 + rate * t}; };
}

DafArray type2(std::vector<std::int32_t> ints, const ChebyshevLayout& layout, const Vec3Fn& f) {
  const double end = layout.init + layout.intlen * static_cast<double>(layout.records);
  return DafArray{layout.init, end, std::move(ints), chebyshev_type2_array(layout, f), "fuzz seed"};
}

// A type 13 segment of `n` states of a circular orbit, `step` seconds apart.
DafArray type13(std::int32_t target, std::int32_t center, std::size_t n, double step, double degree) {
  const Vec3Fn f = circle(4.0e8, 3.0e7);
  std::vector<double> epochs;
  std::vector<std::array<double, 6>> states;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = -1.0e5 + step * static_cast<double>(i);
    const auto p = f(t);
    const auto q = f(t + 1.0);
    epochs.push_back(t);
    states.push_back({p[0], p[1], p[2], q[0] - p[0], q[1] - p[1], q[2] - p[2]});
  }
  return DafArray{epochs.front(), epochs.back(), spk_ints(target, center, 13),
                  hermite_type13_array(epochs, states, degree), "fuzz seed"};
}

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path spk = fs::path(argv[1]) / "spk";
  const fs::path bpc = fs::path(argv[1]) / "bpc";
  fs::create_directories(spk);
  fs::create_directories(bpc);

  // A chain to the barycentre: Earth -> Earth-Moon barycentre (type 2, three
  // records), that -> barycentre (type 2), the Sun (type 13) and a small
  // body about the Sun (type 13, lowest degree).
  const ChebyshevLayout emb{-2.0e5, 1.0e5, 2, 5};
  const ChebyshevLayout earth{-2.0e5, 2.0e5 / 3.0, 3, 3};
  {
    DafWriter w(spk_options(ByteOrder::Little));
    w.add(type2(spk_ints(3, 0, 2), emb, circle(1.5e8, 3.15e7)));
    w.add(type2(spk_ints(399, 3, 2), earth, circle(4.7e3, 2.36e6)));
    w.add(type13(10, 0, 9, 2.5e4, 5.0));
    w.add(type13(2000001, 10, 4, 6.0e4, 3.0));
    write(spk / "chain_type2_type13.bsp", w.bytes());
  }
  // Big-endian, one summary per record, so that the chain of summary records
  // is walked; two abutting segments of one pair.
  {
    DafOptions o = spk_options(ByteOrder::Big);
    o.summaries_per_record = 1;
    DafWriter w(o);
    w.add(type2(spk_ints(3, 0, 2), emb, circle(1.5e8, 3.15e7)));
    w.add(type2(spk_ints(3, 0, 2), ChebyshevLayout{0.0, 1.0e5, 2, 7}, circle(1.5e8, 3.15e7)));
    w.add(type2(spk_ints(301, 3, 2), earth, circle(3.8e5, 2.36e6)));
    write(spk / "big_endian_record_chain.bsp", w.bytes());
  }
  // The identification word of old kernels and no format word: the byte
  // order is inferred from ND and NI.
  {
    DafOptions o = spk_options(ByteOrder::Big);
    o.locidw = "NAIF/DAF";
    o.locfmt = "";
    DafWriter w(o);
    w.add(type2(spk_ints(10, 0, 2), emb, circle(1.0e6, 3.7e8)));
    write(spk / "old_word_no_format.bsp", w.bytes());
  }
  // A segment type the reader skips before one it reads.
  {
    DafWriter w(spk_options(ByteOrder::Little));
    w.add(DafArray{-1.0e5, 1.0e5, spk_ints(20000042, 10, 21), std::vector<double>(40, 0.5), "fuzz seed"});
    w.add(type2(spk_ints(10, 0, 2), emb, circle(1.0e6, 3.7e8)));
    write(spk / "skipped_type.bsp", w.bytes());
  }

  // Binary PCK: two abutting segments of one frame, another frame, and a
  // segment type the reader skips.
  const ChebyshevLayout first{-2.0e5, 1.0e5, 2, 6};
  const ChebyshevLayout second{0.0, 5.0e4, 4, 4};
  {
    DafWriter w(pck_options(ByteOrder::Little));
    w.add(type2(pck_ints(3000, 17, 2), first, angles(7.29e-5)));
    w.add(type2(pck_ints(3000, 17, 2), second, angles(7.29e-5)));
    w.add(type2(pck_ints(31006, 1, 2), first, angles(2.66e-6)));
    w.add(DafArray{-1.0e5, 1.0e5, pck_ints(31007, 1, 3), std::vector<double>(20, 0.25), "fuzz seed"});
    write(bpc / "frames_little_endian.bpc", w.bytes());
  }
  {
    DafOptions o = pck_options(ByteOrder::Big);
    o.summaries_per_record = 2;
    DafWriter w(o);
    w.add(type2(pck_ints(3000, 17, 2), first, angles(7.29e-5)));
    w.add(type2(pck_ints(3000, 17, 2), second, angles(7.29e-5)));
    w.add(type2(pck_ints(31006, 1, 2), ChebyshevLayout{-1.0e5, 2.0e5, 1, 1}, angles(2.66e-6)));
    write(bpc / "frames_big_endian.bpc", w.bytes());
  }
  return 0;
}
