// The table runner the two gravity-file reader tests share: each case is a
// small file's text and either the refusal it must give or the degree, order
// and coefficients it must load.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "trelline/dynamics/forces/gravity/coefficients.hpp"

namespace trelline::testing_gravity {

// Expected Cbar (ICGEM cases) or (Cbar, Sbar) (SHADR cases) by (n, m).
template <class Expected>
struct FieldFileCase {
  std::string name;
  std::string text;
  std::string error;  // expected refusal; empty when the file loads
  std::size_t degree = 0;
  std::size_t order = 0;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, Expected>> coefficients;

  FieldFileCase(std::string name_, std::string text_, std::string error_, std::size_t degree_ = 0,
                std::size_t order_ = 0, std::vector<std::pair<std::pair<std::size_t, std::size_t>, Expected>> c = {})
      : name(std::move(name_)), text(std::move(text_)), error(std::move(error_)), degree(degree_), order(order_),
        coefficients(std::move(c)) {}
};

inline void expect_coefficient(const GravityField& f, std::size_t n, std::size_t m, double c) {
  EXPECT_EQ(f.cnm()[packed_slot(n, m)], c);
}
inline void expect_coefficient(const GravityField& f, std::size_t n, std::size_t m, std::pair<double, double> cs) {
  EXPECT_EQ(f.cnm()[packed_slot(n, m)], cs.first);
  EXPECT_EQ(f.snm()[packed_slot(n, m)], cs.second);
}

// Writes each case to `file_name` in a scratch folder and reads it with
// `read` (a reader's static read function).
template <class Expected, class Read>
void run_field_file_cases(const std::vector<FieldFileCase<Expected>>& cases, const std::string& file_name,
                          Read read) {
  tarsel::testing::ScratchDir dir("gravity");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read(dir.write_text(file_name, c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << "read a field of degree " << r.value().degree();
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value().degree(), c.degree);
    EXPECT_EQ(r.value().order(), c.order);
    EXPECT_EQ(r.value().cnm()[0], 1.0);
    for (const auto& [nm, expected] : c.coefficients) {
      SCOPED_TRACE(::testing::Message() << "n=" << nm.first << " m=" << nm.second);
      expect_coefficient(r.value(), nm.first, nm.second, expected);
    }
  }
}

}  // namespace trelline::testing_gravity
