/*
 * Turns a request saying which parameters to solve, consider or hold fixed into column positions
 * for the fit, and reads such positions back into parameter names and dispositions. for_solve
 * checks the request against the orbit's first row and then compares two layouts: the compact one
 * of the solved columns and the wider one of everything the orbit declares with a covariance. The
 * resulting ParamLayout keeps the solved slots, the considered columns and, for both, the matching
 * wide column. parameter_at and solve_for_used work from those stored slots alone, so they need
 * neither the request nor the orbit.
 */
#include "morvek/od/param_layout.hpp"

#include <string>

#include "trelline/propagation/joint.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

// Names the solved parameters only. A request that merely considers parameters therefore reads
// "state_only", the same as one that holds them all fixed.
std::string SolveForParams::to_string() const {
  if (kind == Kind::Auto) return "auto";
  std::string s = "state";
  if (marsden == Disposition::Solved) s += "_and_non_grav";
  if (dt == Disposition::Solved) s += "_and_dt";
  if (amrat == Disposition::Solved) s += "_and_amrat";
  if (any_thrust(Disposition::Solved)) s += "_and_thrust";
  return s == "state" ? std::string("state_only") : s;
}

// Counts up to the first empty entry, so considered has to be filled from the front without gaps;
// anything after a gap would be ignored.
std::size_t ParamLayout::considered_count() const {
  std::size_t n = 0;
  while (n < considered.size() && considered[n].has_value()) ++n;
  return n;
}

namespace {

// Solved and considered parameters both need a declared prior, so the checks in for_solve treat
// them alike.
bool used(Disposition d) { return d != Disposition::Fixed; }

std::string considered_axes(const SolveForParams& r) {
  std::string axes;
  const auto add = [&](const char* name) {
    if (!axes.empty()) axes += ", ";
    axes += name;
  };
  if (r.marsden == Disposition::Considered) add("Marsden");
  if (r.dt == Disposition::Considered) add("DT");
  if (r.amrat == Disposition::Considered) add("AMRAT");
  if (r.any_thrust(Disposition::Considered)) add("thrust");
  return axes;
}

}  // namespace

trelline::Result<ParamLayout, OdError> ParamLayout::for_solve(const SolveForParams& request,
                                                             const trelline::Orbits& orbits) {
  using trelline::err;
  const SolveForParams& r = request;
  // Auto and the all-Fixed request never look at the orbit's parameter blocks.
  if (r.is_auto()) return ParamLayout{};
  const bool any_used = used(r.marsden) || used(r.dt) || used(r.amrat) || used(r.thrust[0]) ||
                        used(r.thrust[1]) || used(r.thrust[2]);
  if (!any_used) return ParamLayout{};

  // Only a solved DT needs Marsden solved with it; a considered DT passes this check.
  if (r.marsden != Disposition::Solved && r.dt == Disposition::Solved) {
    return err(OdError::invalid_solver_config(
        "the DT solve requires the Marsden solve (dt ⇒ marsden): DT is a parameter OF the Marsden model and its "
        "column is only emitted alongside the A-block"));
  }
  const bool any_solved = r.marsden == Disposition::Solved || r.dt == Disposition::Solved ||
                          r.amrat == Disposition::Solved || r.any_thrust(Disposition::Solved);
  if (!any_solved) {
    return err(OdError::consider_prior_unavailable(
        considered_axes(r) + " (a fit that solves no parameter beyond the state has no wide Jacobian to read H_c from)"));
  }

  // The callers hand exactly one orbit; an empty batch is refused as a value
  // rather than read past its end.
  if (orbits.size() == 0) return err(OdError::not_single_orbit());
  const auto& non_grav = orbits.non_grav_params(0);
  const auto& srp = orbits.srp_params(0);
  const auto& thrust = orbits.thrust_params(0);
  // Also covers a considered Marsden block: its wide columns exist only when the orbit declares
  // the covariance. The slot dereferences further down rely on these checks.
  if (used(r.marsden) && !(non_grav && non_grav->covariance)) {
    return err(OdError::prior_construction(
        "a Marsden solve requires NonGravParams with a covariance on the orbit (trelline emits the Marsden Jacobian "
        "block only when the covariance is declared) — set NonGravParams.covariance, or drop the marsden flag"));
  }
  if (used(r.dt)) {
    if (!(non_grav && non_grav->dt)) return err(OdError::non_grav_dt_missing());
    if (!non_grav->dt_variance) return err(OdError::dt_prior_missing());
  }
  if (used(r.amrat)) {
    if (!srp) return err(OdError::srp_params_missing());
    if (!srp->amrat_variance) return err(OdError::amrat_prior_missing());
  }
  const std::size_t declared_thrust = thrust ? thrust->correction_covariances.size() : 0;
  if (r.any_thrust(Disposition::Solved) || r.any_thrust(Disposition::Considered)) {
    if (!thrust) return err(OdError::thrust_params_missing());
    // Corrections are addressed by position, so the highest one used sets how many must be
    // declared. Using only thrust[2] needs three, even though one group is solved.
    const std::size_t requested = used(r.thrust[2]) ? 3 : used(r.thrust[1]) ? 2 : 1;
    if (declared_thrust < requested) return err(OdError::thrust_prior_mismatch(requested, declared_thrust));
  }

  std::size_t solved_thrust = 0;
  for (Disposition d : r.thrust) solved_thrust += d == Disposition::Solved ? 1 : 0;
  // solved is packed to the requested parameters, while declared has a column for everything that
  // carries a covariance on the orbit. The fit's matrix follows the first and the emitted Jacobian
  // the second.
  const trelline::WideLayout solved = trelline::wide_layout(
      r.marsden == Disposition::Solved, r.dt == Disposition::Solved, r.amrat == Disposition::Solved, solved_thrust);
  const bool declared_marsden = non_grav && non_grav->covariance;
  const trelline::WideLayout declared =
      trelline::wide_layout(declared_marsden, non_grav && non_grav->dt_variance, srp && srp->amrat_variance,
                            declared_thrust);
  // Both widths are limited, since unsolved declarations also take up emitted columns. State 6,
  // Marsden 3, DT 1, AMRAT 1 and two corrections of 3 make 17; a third correction would make 20
  // and be refused even if it is held fixed.
  if (solved.width > kMaxSolvedWidth || declared.width > kMaxSolvedWidth) {
    return err(OdError::invalid_solver_config(trelline::text::format(
        "total solved width {} (emitted {}) exceeds the engine maximum of {}; the 17-column budget is shared "
        "across state, Marsden, DT, AMRAT, and thrust axes",
        solved.width, declared.width, kMaxSolvedWidth)));
  }

  ParamLayout layout;
  layout.width = solved.width;
  // Only the first A column is stored; parameter_at takes the other two to be the next columns.
  if (solved.marsden_slot) layout.marsden_slot = (*solved.marsden_slot)[0];
  layout.dt_slot = solved.dt_slot;
  layout.amrat_slot = solved.amrat_slot;
  // k runs over declared corrections and i over solved groups, which are packed. With only
  // thrust[1] and thrust[2] solved, groups 0 and 1 get the indices 1 and 2.
  for (std::size_t k = 0, i = 0; k < 3; ++k) {
    if (r.thrust[k] != Disposition::Solved) continue;
    layout.thrust_slots[i] = solved.thrust_slots[i];
    layout.thrust_group_index[i] = k;
    ++i;
  }
  layout.thrust_groups = solved_thrust;

  // The six state columns need no mapping, so the table starts at column 6. If the orbit declares
  // Marsden, DT and AMRAT but only Marsden and AMRAT are solved, AMRAT is column 9 of the fit and
  // 10 of the Jacobian, so entry 3 holds 10.
  const auto map = [&](std::size_t column, std::size_t wide) { layout.solved_wide_column[column - 6] = wide; };
  if (solved.marsden_slot) {
    for (std::size_t a = 0; a < 3; ++a) map((*solved.marsden_slot)[a], (*declared.marsden_slot)[a]);
  }
  if (solved.dt_slot) map(*solved.dt_slot, *declared.dt_slot);
  if (solved.amrat_slot) map(*solved.amrat_slot, *declared.amrat_slot);
  for (std::size_t i = 0; i < layout.thrust_groups; ++i) {
    // Looked up by declared index and not by group rank, since the declared layout has a group for
    // each correction in order.
    const auto& to = declared.thrust_slots[layout.thrust_group_index[i]];
    for (std::size_t a = 0; a < 3; ++a) map(layout.thrust_slots[i][a], to[a]);
  }

  std::size_t n = 0;
  // The shared counter fills both arrays from the front and in step, which is what
  // considered_count depends on.
  const auto consider = [&](trelline::ParamColumn column, std::size_t wide) {
    layout.considered[n] = column;
    layout.considered_wide_column[n] = wide;
    ++n;
  };
  if (r.marsden == Disposition::Considered && declared.marsden_slot) {
    for (std::size_t a = 0; a < 3; ++a) consider(trelline::ParamColumn::marsden(a), (*declared.marsden_slot)[a]);
  }
  if (r.dt == Disposition::Considered && declared.dt_slot) consider(trelline::ParamColumn::dt(), *declared.dt_slot);
  if (r.amrat == Disposition::Considered && declared.amrat_slot) {
    consider(trelline::ParamColumn::amrat(), *declared.amrat_slot);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (r.thrust[k] != Disposition::Considered) continue;
    // All three axes of a considered correction are entered separately, each with its own wide
    // column.
    for (std::uint8_t a = 0; a < 3; ++a) consider(trelline::ParamColumn::thrust(k, a), declared.thrust_slots[k][a]);
  }
  return layout;
}

}  // namespace morvek

namespace morvek {

// Gives no value for the six state columns and for columns at or past the width, so a caller must
// handle the empty case.
std::optional<trelline::ParamColumn> ParamLayout::parameter_at(std::size_t column) const {
  if (column >= width) return std::nullopt;
  if (marsden_slot && column >= *marsden_slot && column < *marsden_slot + 3) {
    return trelline::ParamColumn::marsden(column - *marsden_slot);
  }
  if (dt_slot && column == *dt_slot) return trelline::ParamColumn::dt();
  if (amrat_slot && column == *amrat_slot) return trelline::ParamColumn::amrat();
  for (std::size_t g = 0; g < thrust_groups && g < thrust_slots.size(); ++g) {
    for (std::uint8_t a = 0; a < 3; ++a) {
      // Named by the declared segment, not the solved group's rank: solving
      // only a later segment must not borrow an earlier segment's columns.
      if (thrust_slots[g][a] == column) return trelline::ParamColumn::thrust(thrust_group_index[g], a);
    }
  }
  return std::nullopt;
}

// Recovers the dispositions from the layout itself. For Marsden, DT and AMRAT a solved slot wins
// over a considered column; for thrust it is the other way round.
SolveForParams ParamLayout::solve_for_used() const {
  using Kind = trelline::ParamColumn::Kind;
  const auto considers = [&](Kind kind) {
    for (std::size_t j = 0; j < considered_count(); ++j) {
      // Matches on the kind alone, so one considered A column is enough to report the whole
      // Marsden block as considered.
      if (considered[j]->kind == kind) return true;
    }
    return false;
  };
  const auto pick = [&](bool solved, Kind kind) {
    return solved ? Disposition::Solved : considers(kind) ? Disposition::Considered : Disposition::Fixed;
  };
  SolveForParams out = SolveForParams::state_only();
  out.marsden = pick(marsden_slot.has_value(), Kind::Marsden);
  out.dt = pick(dt_slot.has_value(), Kind::DT);
  out.amrat = pick(amrat_slot.has_value(), Kind::AMRAT);
  for (std::size_t k = 0; k < thrust_groups && k < 3; ++k) {
    if (thrust_group_index[k] < 3) out.thrust[thrust_group_index[k]] = Disposition::Solved;
  }
  // Has to run after the solved groups are marked, because the later write wins: a considered axis
  // of a solved correction turns that correction to Considered.
  for (std::size_t j = 0; j < considered_count(); ++j) {
    const trelline::ParamColumn& c = *considered[j];
    if (c.kind == Kind::Thrust && c.index < 3) out.thrust[c.index] = Disposition::Considered;
  }
  return out;
}

}  // namespace morvek
