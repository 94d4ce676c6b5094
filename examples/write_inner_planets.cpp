// Writes the small SPK the example needs beside the planetary kernel: the
// DE405 kernel it carries holds Mercury and Venus as their barycentres only,
// and the force model integrates against the planets themselves. DE405
// gives these moonless planets at zero offset from their barycentres, so the
// kernel says exactly that, 1960 to 2060.
//
// Given a planetary kernel as well, it writes that kernel's segments followed
// by the two of Mercury and Venus into one file: the Python module builds a
// context from exactly one planetary kernel and one GM file, so this is the
// form in which it can use the example's data.
//
// Usage: tarsel_write_inner_planets OUTPUT.bsp [PLANETARY.bsp]
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "testsupport/kernel_writer.hpp"

namespace {

using tarsel::testing::ByteOrder;
using tarsel::testing::Bytes;
using tarsel::testing::DafArray;
using tarsel::testing::DafWriter;
using tarsel::testing::get_f64;
using tarsel::testing::get_i32;

Bytes read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) throw std::runtime_error(std::string("cannot read ") + path);
  return bytes;
}

void need(const Bytes& bytes, std::size_t offset, std::size_t size, const char* what) {
  if (offset > bytes.size() || size > bytes.size() - offset) {
    throw std::runtime_error(std::string("the planetary kernel is cut short in its ") + what);
  }
}

// Every segment of an SPK written in one of the two IEEE byte orders, with
// the summaries' addresses dropped: the writer assigns new ones.
std::vector<DafArray> spk_segments(const Bytes& f) {
  need(f, 0, 1024, "file record");
  if (std::string(f.begin(), f.begin() + 8) != "DAF/SPK ") throw std::runtime_error("not an SPK file");
  const std::string format(f.begin() + 88, f.begin() + 96);
  ByteOrder order;
  if (format == "LTL-IEEE") {
    order = ByteOrder::Little;
  } else if (format == "BIG-IEEE") {
    order = ByteOrder::Big;
  } else {
    throw std::runtime_error("the planetary kernel's byte order is not stated");
  }
  const std::int32_t nd = get_i32(f, 8, order), ni = get_i32(f, 12, order);
  if (nd != 2 || ni != 6) throw std::runtime_error("an SPK summary must hold 2 doubles and 6 integers");
  const std::size_t summary_words = 5;  // ND + (NI + 1) / 2
  std::vector<DafArray> arrays;
  std::int32_t record = get_i32(f, 76, order);
  for (int guard = 0; record > 0; ++guard) {
    if (guard > 100000) throw std::runtime_error("the summary records loop");
    const std::size_t base = (static_cast<std::size_t>(record) - 1) * 1024;
    need(f, base, 1024, "summary records");
    const auto count = static_cast<std::size_t>(get_f64(f, base + 16, order));
    if (count > 25) throw std::runtime_error("a summary record holds more than 25 summaries");
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t s = base + 24 + k * summary_words * 8;
      DafArray a;
      a.start = get_f64(f, s, order);
      a.end = get_f64(f, s + 8, order);
      for (int i = 0; i < 4; ++i) a.ints.push_back(get_i32(f, s + 16 + 4 * i, order));
      const std::int32_t first = get_i32(f, s + 32, order), last = get_i32(f, s + 36, order);
      if (first < 1 || last < first) throw std::runtime_error("a segment's addresses are out of order");
      const std::size_t words = static_cast<std::size_t>(last - first) + 1;
      need(f, (static_cast<std::size_t>(first) - 1) * 8, words * 8, "segment data");
      a.data.reserve(words);
      for (std::size_t w = 0; w < words; ++w) {
        a.data.push_back(get_f64(f, (static_cast<std::size_t>(first) - 1 + w) * 8, order));
      }
      a.name = "planetary segment";
      arrays.push_back(std::move(a));
    }
    record = static_cast<std::int32_t>(get_f64(f, base, order));
  }
  if (arrays.empty()) throw std::runtime_error("the planetary kernel holds no segment");
  return arrays;
}

Bytes merged(const char* planetary) {
  DafWriter w(tarsel::testing::spk_options());
  for (DafArray& a : spk_segments(read_all(planetary))) w.add(std::move(a));
  // The inner planets' kernel is one this program writes itself, in the
  // order just read.
  for (DafArray& a : spk_segments(tarsel::testing::inner_planets_at_barycentres_spk())) w.add(std::move(a));
  return w.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.bsp [PLANETARY.bsp]\n", argv[0]);
    return 2;
  }
  try {
    const Bytes bytes = argc == 3 ? merged(argv[2]) : tarsel::testing::inner_planets_at_barycentres_spk();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the kernel: %s\n", e.what());
    return 1;
  }
  return 0;
}
