// What a fit solves besides the six state components: per force-model
// parameter group, whether it is held at the orbit's value, solved as a column
// of the least-squares problem, or only considered (its prior uncertainty
// reaches the posterior covariance without being solved).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace morvek {

enum class Disposition : std::uint8_t { Fixed = 0, Solved = 1, Considered = 2 };

struct SolveForParams {
  // Auto leaves the choice to the determination driver's escalation; a fit
  // handed Auto solves the state only.
  enum class Kind : std::uint8_t { Auto = 0, Explicit = 1 };

  Kind kind = Kind::Auto;
  // The dispositions of an explicit request; ignored for Auto.
  Disposition marsden = Disposition::Fixed;  // A1, A2, A3 together
  Disposition dt = Disposition::Fixed;       // the Marsden delay
  Disposition amrat = Disposition::Fixed;    // area-to-mass ratio
  // Thrust group k is the orbit's k-th declared velocity correction.
  std::array<Disposition, 3> thrust{Disposition::Fixed, Disposition::Fixed, Disposition::Fixed};

  static constexpr SolveForParams automatic() { return SolveForParams{}; }
  // The explicit request with every entry Fixed.
  static constexpr SolveForParams state_only() { return SolveForParams{.kind = Kind::Explicit}; }
  static constexpr SolveForParams explicit_request(Disposition marsden, Disposition dt, Disposition amrat,
                                                   std::array<Disposition, 3> thrust) {
    return SolveForParams{.kind = Kind::Explicit, .marsden = marsden, .dt = dt, .amrat = amrat, .thrust = thrust};
  }

  bool is_auto() const { return kind == Kind::Auto; }
  bool any_thrust(Disposition d) const { return thrust[0] == d || thrust[1] == d || thrust[2] == d; }

  // "auto", "state_only", or "state" followed by "_and_non_grav", "_and_dt",
  // "_and_amrat", "_and_thrust" for the solved groups; considered groups never
  // appear in the name.
  std::string to_string() const;

  friend bool operator==(const SolveForParams&, const SolveForParams&) = default;
};

inline std::string display(const SolveForParams& s) { return s.to_string(); }

}  // namespace morvek
