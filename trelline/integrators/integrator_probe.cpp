// Answers DOP853 questions read from standard input, one command per line
// and one output line per command, so that the Python tests can compare the
// stepper with an independent one on a point mass. Commands:
//   coefficients               c_1..c_12, a_ij (i = 2..12, j < i, by rows),
//                              b_1..b_12, er_1..er_12, bhh1..bhh3
//   step <mu> <x y z vx vy vz> <h> <rtol>
//                              one attempted step from t = 0: "accepted" or
//                              "rejected", then x y z vx vy vz after it
//   run <mu> <q> <e> <span> <rtol>
//                              the run from periapsis over span days with the
//                              derived first step: accepted steps, rejected
//                              attempts, evaluations, x y z vx vy vz at the end
// Numbers are printed with %.17g; a failure prints "ERR <message>".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "trelline/integrators/dop853_coefficients.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace {

using namespace trelline;

void print_numbers(const double* v, int n, std::string& out) {
  char buf[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, " %.17g", v[i]);
    out += buf;
  }
}

Integrator<double> dop853_integrator(double rtol, double initial_step) {
  Dop853Config c;
  c.rtol = rtol;
  c.initial_step = initial_step;
  c.dt_min = 1e-12;
  return Integrator<double>(Dop853Integrator<double>(c));
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string out;
  if (command == "coefficients") {
    out = "coefficients";
    print_numbers(dop853::kC.data(), 12, out);
    for (int i = 1; i < 12; ++i) print_numbers(dop853::kA[i].data(), i, out);
    print_numbers(dop853::kB.data(), 12, out);
    print_numbers(dop853::kE5.data(), 12, out);
    const double bhh[3] = {dop853::kBhh1, dop853::kBhh2, dop853::kBhh3};
    print_numbers(bhh, 3, out);
    return out;
  }
  if (command == "step") {
    testing::PointMass m;
    IntegrationState<double> s;
    double h, rtol;
    in >> m.mu >> s.position[0] >> s.position[1] >> s.position[2] >> s.velocity[0] >> s.velocity[1] >>
        s.velocity[2] >> h >> rtol;
    if (!in) return "ERR step needs mu, six state numbers, h and rtol";
    s.acceleration = m.acceleration<double>(s.position, s.velocity, 0.0).value();
    Integrator<double> integ = dop853_integrator(rtol, h);
    auto r = integ.step_adaptive(s, m, h, 0.0);
    if (!r.ok()) return "ERR " + r.error().to_string();
    out = r->accepted() ? "accepted" : "rejected";
    print_numbers(r->state.position.data(), 3, out);
    print_numbers(r->state.velocity.data(), 3, out);
    return out;
  }
  if (command == "run") {
    testing::PointMass m;
    double q, e, span, rtol;
    in >> m.mu >> q >> e >> span >> rtol;
    if (!in) return "ERR run needs mu, q, e, span and rtol";
    const testing::ConicStart o = testing::periapsis_state(q, e, m.mu);
    IntegrationState<double> s{0.0, o.r, o.v, m.acceleration<double>(o.r, o.v, 0.0).value()};
    IntegratorConfig cfg;
    cfg.integrator = IntegratorMethod::DOP853;
    cfg.epsilon = rtol;
    IntegrationRun<double> run = cfg.for_orbit<double>(o.r, o.v);
    auto r = testing::step_to(run.integrator, s, m, span, [](const StepOutcome<double>&) {});
    if (!r.ok()) return "ERR " + r.error().to_string();
    out = "run " + std::to_string(r->accepted) + " " + std::to_string(r->rejected) + " " +
          std::to_string(run.integrator.evaluations());
    print_numbers(s.position.data(), 3, out);
    print_numbers(s.velocity.data(), 3, out);
    return out;
  }
  return "ERR unknown command: " + command;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line) << "\n";
  return 0;
}
