/*
 * Gathers the nuisance side of a weighted least-squares fit, eliminates it block by block to leave
 * an N x N orbit system, and recovers nuisance values and covariances afterwards. The
 * per-parameter sums share one flat index, block offset plus position in the block, taken from the
 * layout. A pass adds the observations, then the priors once, then reduces; back-substitution and
 * covariances read the inverses and T columns that the reduction leaves behind. The free functions
 * at the end choose steps and damping, turn the solution into station records and apply it to
 * residuals.
 */
#include "morvek/nuisance/schur_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "trelline/fatal.hpp"

namespace morvek {

template <int N>
SchurBlockSystem<N>::SchurBlockSystem(std::span<const std::unique_ptr<NuisanceModel>> models, NuisanceLayout layout)
    : models_(models), layout_(std::move(layout)) {
  // Reads layout_, since the parameter has been moved from. Groups are looked up by model number
  // throughout, so the counts must agree and the order must match. models_ is only a span: the
  // caller's list must outlive this object.
  if (layout_.groups.size() != models_.size()) {
    throw trelline::FatalError("SchurBlockSystem: the layout was made from another list of models");
  }
  const std::size_t nb = layout_.total;
  n_xb_.assign(nb, quennic::Vector<N>{});
  g_b_.assign(nb, 0.0);
  c_b_.assign(nb, ConsiderRow{});
  t_.assign(nb, quennic::Vector<N>{});
  n_kk_.reserve(layout_.blocks.size());
  for (const NuisanceBlock& blk : layout_.blocks) n_kk_.push_back(DenseMatrix::zeros(blk.size, blk.size));
  n_kk_inv_ = n_kk_;
  entries_.reserve(2 * models_.size());  // at most two entries per model and observation
}

// The priors are summed into the same blocks as the observations, so they are wiped too and
// add_priors must run again. Clearing the inverses and T columns keeps results of an earlier
// reduction from leaking into the next pass.
template <int N>
void SchurBlockSystem<N>::reset() {
  std::fill(n_xb_.begin(), n_xb_.end(), quennic::Vector<N>{});
  std::fill(g_b_.begin(), g_b_.end(), 0.0);
  std::fill(c_b_.begin(), c_b_.end(), ConsiderRow{});
  std::fill(t_.begin(), t_.end(), quennic::Vector<N>{});
  for (DenseMatrix& m : n_kk_) std::fill(m.data.begin(), m.data.end(), 0.0);
  for (DenseMatrix& m : n_kk_inv_) std::fill(m.data.begin(), m.data.end(), 0.0);
}

// Overwrites the scratch list although it is const, so calls on one object must not overlap
// between threads, not even two calls of correction.
template <int N>
void SchurBlockSystem<N>::collect(const NuisanceObservationView& view) const {
  entries_.clear();
  for (std::size_t mi = 0; mi < models_.size(); ++mi) {
    const auto p = models_[mi]->partials(view);
    if (!p) continue;
    // at() throws if a model reports a group that the layout does not hold.
    const GroupSlot slot = layout_.groups[mi].at(p->group);
    for (std::size_t e = 0; e < p->count; ++e) {
      // The slot offset moves a model's own index to its place in the shared block. With two
      // position biases ahead of the clock, the clock's index 0 becomes position 2; in a block
      // starting at 3 that is column 5.
      entries_.push_back(Entry{slot.block, slot.offset + p->indices[e], p->ra_row[e], p->dec_row[e]});
    }
  }
}

template <int N>
void SchurBlockSystem<N>::add_observation(const NuisanceObservationView& view,
                                          const std::array<quennic::Vector<N>, 2>& j,
                                          const std::array<ConsiderRow, 2>& jc, const Matrix2& w,
                                          const std::array<double, 2>& r) {
  collect(view);
  for (const Entry& e : entries_) {
    // w = W beta; W row major (w00, w01, w10, w11).
    const double w0 = w[0] * e.beta_ra + w[1] * e.beta_dec;
    const double w1 = w[2] * e.beta_ra + w[3] * e.beta_dec;
    const std::size_t col = layout_.blocks[e.block].offset + e.position;
    for (int a = 0; a < N; ++a) n_xb_[col][a] += j[0][a] * w0 + j[1][a] * w1;
    // This sum and the gradient below stand for B^T W J_c and B^T W r, which equal w^T J_c and w^T
    // r only because W is symmetric.
    for (std::size_t c = 0; c < kConsideredColumns; ++c) c_b_[col][c] += jc[0][c] * w0 + jc[1][c] * w1;
    g_b_[col] += w0 * r[0] + w1 * r[1];
    DenseMatrix& blk = n_kk_[e.block];
    // Runs over all ordered pairs, so both triangles are filled and models sharing a station get
    // their cross terms: three entries in one block make nine additions.
    for (const Entry& f : entries_) {
      if (f.block != e.block) continue;  // different stations never meet
      blk(e.position, f.position) += f.beta_ra * w0 + f.beta_dec * w1;
    }
  }
}

// Adds onto the current sums, so a second call without reset would count the priors twice. A false
// return can come after earlier models were already added; reset before using the sums again.
template <int N>
bool SchurBlockSystem<N>::add_priors() {
  for (std::size_t mi = 0; mi < models_.size(); ++mi) {
    const NuisanceModel& model = *models_[mi];
    const std::span<const std::size_t> sizes = model.block_sizes();
    const std::vector<GroupSlot>& slots = layout_.groups[mi];
    const PriorInformation info = model.prior_information();
    if (const auto* d = std::get_if<PriorDiagonal>(&info)) {
      std::size_t total = 0;
      for (const std::size_t s : sizes) total += s;
      if (d->information.size() != total) return false;
      // i runs on across groups because the diagonal is one flat list: with sizes 2 and 2, group 1
      // takes elements 2 and 3.
      std::size_t i = 0;
      for (std::size_t g = 0; g < sizes.size(); ++g) {
        DenseMatrix& blk = n_kk_[slots[g].block];
        for (std::size_t q = 0; q < sizes[g]; ++q, ++i) blk(slots[g].offset + q, slots[g].offset + q) += d->information[i];
      }
    } else if (const auto* b = std::get_if<PriorBlocks>(&info)) {
      if (b->blocks.size() != sizes.size()) return false;
      for (std::size_t g = 0; g < sizes.size(); ++g) {
        const DenseMatrix& add = b->blocks[g];
        if (add.rows != sizes[g] || add.cols != sizes[g] || add.data.size() != sizes[g] * sizes[g]) return false;
        DenseMatrix& blk = n_kk_[slots[g].block];
        for (std::size_t p = 0; p < sizes[g]; ++p)
          for (std::size_t q = 0; q < sizes[g]; ++q) blk(slots[g].offset + p, slots[g].offset + q) += add(p, q);
      }
    } else {
      return false;
    }
  }
  return true;
}

// Scalar example: N_xx = 5, N_xk = 2, N_kk = 4, g_x = 3, g_k = 2 give T = 0.5, M = 5 - 0.5 * 2 = 4
// and g = 3 - 0.5 * 2 = 2. The sums themselves stay unchanged. After an absent result the inverses
// and T columns are only partly renewed and must not be used.
template <int N>
std::optional<ReducedNormal<N>> SchurBlockSystem<N>::reduce(const quennic::Matrix<N>& n_xx,
                                                            const quennic::Vector<N>& g_x,
                                                            const std::array<ConsiderRow, N>& consider_cross) {
  ReducedNormal<N> out{n_xx, g_x, consider_cross};
  for (std::size_t k = 0; k < layout_.blocks.size(); ++k) {
    auto inv = small_inverse(n_kk_[k]);
    if (!inv) return std::nullopt;
    n_kk_inv_[k] = std::move(*inv);
    const std::size_t o = layout_.blocks[k].offset;
    const std::size_t s = layout_.blocks[k].size;
    const DenseMatrix& ik = n_kk_inv_[k];
    // T_k column q = sum_p N_xk column p * inv(p, q).
    for (std::size_t q = 0; q < s; ++q) {
      quennic::Vector<N>& t = t_[o + q];
      // The column may still hold an earlier reduction, and the loop below only adds.
      t = {};
      for (std::size_t p = 0; p < s; ++p) {
        const double f = ik(p, q);
        for (int a = 0; a < N; ++a) t[a] += n_xb_[o + p][a] * f;
      }
    }
    for (std::size_t q = 0; q < s; ++q) {
      const quennic::Vector<N>& t = t_[o + q];
      const quennic::Vector<N>& x = n_xb_[o + q];
      for (int a = 0; a < N; ++a) {
        for (int b = 0; b < N; ++b) out.m[a][b] -= t[a] * x[b];
        out.g[a] -= t[a] * g_b_[o + q];
        for (std::size_t c = 0; c < kConsideredColumns; ++c) out.consider_cross[a][c] -= t[a] * c_b_[o + q][c];
      }
    }
  }
  return out;
}

// Uses the undamped nuisance equations, whatever damping produced dx. Continuing the scalar
// example, dx = 2 / 4 = 0.5 gives y = 2 - 2 * 0.5 = 1 and b = 1 / 4 = 0.25, which satisfies both
// original equations.
template <int N>
std::vector<double> SchurBlockSystem<N>::back_substitute(const quennic::Vector<N>& dx) const {
  std::vector<double> b(layout_.total, 0.0);
  for (std::size_t k = 0; k < layout_.blocks.size(); ++k) {
    const std::size_t o = layout_.blocks[k].offset;
    const std::size_t s = layout_.blocks[k].size;
    const DenseMatrix& ik = n_kk_inv_[k];
    for (std::size_t p = 0; p < s; ++p) {
      double y = g_b_[o + p];
      for (int a = 0; a < N; ++a) y -= n_xb_[o + p][a] * dx[a];
      for (std::size_t q = 0; q < s; ++q) b[o + q] += ik(q, p) * y;
    }
  }
  return b;
}

// b must be in layout order and of full length, as back_substitute returns it. A view for which no
// model has partials gives exactly (0, 0), which bias_corrected_residual takes as nothing to
// correct.
template <int N>
std::array<double, 2> SchurBlockSystem<N>::correction(const NuisanceObservationView& view,
                                                      std::span<const double> b) const {
  collect(view);
  std::array<double, 2> d{0.0, 0.0};
  for (const Entry& e : entries_) {
    const double v = b[layout_.blocks[e.block].offset + e.position];
    d[0] += e.beta_ra * v;
    d[1] += e.beta_dec * v;
  }
  return d;
}

template <int N>
std::vector<DenseMatrix> SchurBlockSystem<N>::block_covariances(const quennic::Matrix<N>& p) const {
  std::vector<DenseMatrix> out;
  out.reserve(layout_.blocks.size());
  for (std::size_t k = 0; k < layout_.blocks.size(); ++k) {
    const std::size_t o = layout_.blocks[k].offset;
    const std::size_t s = layout_.blocks[k].size;
    DenseMatrix c = n_kk_inv_[k];
    for (std::size_t q = 0; q < s; ++q) {
      quennic::Vector<N> pt{};  // P t_q
      for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b) pt[a] += p[a][b] * t_[o + q][b];
      for (std::size_t r = 0; r < s; ++r) {
        double v = 0.0;
        for (int a = 0; a < N; ++a) v += t_[o + r][a] * pt[a];
        c(r, q) += v;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

template <int N>
std::optional<quennic::Vector<N>> damped_schur_step(const quennic::Matrix<N>& m, const quennic::Vector<N>& g,
                                                    double lambda) {
  quennic::Matrix<N> a = m;
  // Scales each diagonal element by 1 + lambda, so a zero diagonal element stays zero and damping
  // cannot repair it.
  for (int i = 0; i < N; ++i) a[i][i] += lambda * m[i][i];
  return quennic::solve<N>(a, g);
}

template <int N>
double step_quadratic_form(const quennic::Matrix<N>& m, const quennic::Vector<N>& dx) {
  double q = 0.0;
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b) q += dx[a] * (0.5 * (m[a][b] + m[b][a])) * dx[b];
  return q;
}

// Each branch applies only the bound it can cross, which assumes lambda is already in range: 9
// falls to 3, 2e-6 stops at 1e-6, and 5000 stops at 1e4.
double next_schur_damping(double lambda, double previous_cost, double cost) {
  if (previous_cost > cost) return std::max(lambda / 3.0, kSchurMinDamping);
  return std::min(3.0 * lambda, kSchurMaxDamping);
}

std::vector<StationBias> station_bias_estimates(std::span<const std::unique_ptr<NuisanceModel>> models,
                                               const NuisanceLayout& layout, std::span<const double> b,
                                               std::span<const DenseMatrix> block_covariances) {
  if (layout.groups.size() != models.size() || b.size() != layout.total ||
      block_covariances.size() != layout.blocks.size()) {
    throw trelline::FatalError("station_bias_estimates: the layout, the nuisance vector and the blocks disagree");
  }
  std::vector<StationBias> all;
  for (std::size_t mi = 0; mi < models.size(); ++mi) {
    const NuisanceModel& model = *models[mi];
    const std::span<const std::size_t> sizes = model.block_sizes();
    std::vector<double> values;
    std::vector<DenseMatrix> covs;
    values.reserve(model.n_params());
    covs.reserve(sizes.size());
    for (std::size_t g = 0; g < sizes.size(); ++g) {
      const GroupSlot slot = layout.groups[mi][g];
      // Values are addressed in the flat vector but covariances within their block: a clock at
      // slot offset 2 in block 1, which starts at 3, reads b[5] and element (2, 2) of that block.
      const std::size_t at = layout.blocks[slot.block].offset + slot.offset;
      const DenseMatrix& ck = block_covariances[slot.block];
      DenseMatrix sub = DenseMatrix::zeros(sizes[g], sizes[g]);
      for (std::size_t p = 0; p < sizes[g]; ++p) {
        values.push_back(b[at + p]);
        for (std::size_t q = 0; q < sizes[g]; ++q) sub(p, q) = ck(slot.offset + p, slot.offset + q);
      }
      covs.push_back(std::move(sub));
    }
    auto records = model.estimates(values, covs);
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  return merge_station_biases(all);
}

std::vector<std::optional<std::size_t>> station_point_indices(
    std::span<const std::string> observation_stations,
    const std::map<std::string, std::size_t, std::less<>>& points_per_station) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(observation_stations.size());
  // The keys view the caller's strings, which outlive this map.
  std::map<std::string_view, std::size_t, std::less<>> next;
  for (const std::string& code : observation_stations) {
    // The counter starts at 0 and advances even when no point is left: with two points, three
    // observations get 0, 1 and absent.
    const std::size_t n = next[code]++;
    const auto it = points_per_station.find(code);
    if (it != points_per_station.end() && n < it->second) {
      out.emplace_back(n);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::optional<CorrectedResidual> bias_corrected_residual(const std::array<double, 2>& r, const std::array<double, 2>& d,
                                                         const Matrix2& w) {
  // Negative zero also compares equal here, while a NaN does not and carries through to the
  // result.
  if (d[0] == 0.0 && d[1] == 0.0) return std::nullopt;
  CorrectedResidual out;
  const double x = r[0] - d[0];
  const double y = r[1] - d[1];
  out.residual = {x, y};
  out.chi2 = x * (w[0] * x + w[1] * y) + y * (w[2] * x + w[3] * y);
  out.probability = two_dof_upper_tail(out.chi2);
  return out;
}

// The template bodies live in this source file, so a width missing from MORVEK_SCHUR_WIDTHS
// compiles in a caller but fails to link. The header's extern declarations use the same list.
#define MORVEK_INSTANTIATE_SCHUR(N)                                                                         \
  template class SchurBlockSystem<N>;                                                                      \
  template std::optional<quennic::Vector<N>> damped_schur_step<N>(const quennic::Matrix<N>&,               \
                                                                  const quennic::Vector<N>&, double);      \
  template double step_quadratic_form<N>(const quennic::Matrix<N>&, const quennic::Vector<N>&);
MORVEK_SCHUR_WIDTHS(MORVEK_INSTANTIATE_SCHUR)
#undef MORVEK_INSTANTIATE_SCHUR

}  // namespace morvek
