#include "trelline/coordinates/body_orientation.hpp"

#include <cmath>

#include "trelline/coordinates/elements.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;

// ICRF -> EclipticJ2000.
constexpr Rotation3 kIcrfToEcliptic = {
    {{1, 0, 0}, {0, kCosObliquity, kSinObliquity}, {0, -kSinObliquity, kCosObliquity}}};

struct IauRow {
  Origin::Tag tag;
  std::int32_t naif;
  double alpha[2];
  int n_alpha;
  double delta[2];
  int n_delta;
  double w[3];
  int n_w;
};

// IAU rotation elements without periodic terms; degrees, T in Julian
// centuries and d in days from J2000 TDB.
constexpr IauRow kIauRotation[] = {
    {Origin::Tag::Sun, 10, {286.13, 0}, 1, {63.87, 0}, 1, {84.176, 14.1844, 0}, 2},
    {Origin::Tag::Mercury, 199, {281.0103, -0.0328}, 2, {61.4155, -0.0049}, 2, {329.5988, 6.1385108, 0}, 2},
    {Origin::Tag::Venus, 299, {272.76, 0}, 1, {67.16, 0}, 1, {160.2, -1.4813688, 0}, 2},
    {Origin::Tag::Earth, 399, {0.0, -0.641}, 2, {90.0, -0.557}, 2, {190.147, 360.9856235, 0}, 2},
    {Origin::Tag::Moon, 301, {269.9949, 0.0031}, 2, {66.5392, 0.013}, 2, {38.3213, 13.17635815, -1.4e-12}, 3},
    {Origin::Tag::MarsBarycenter, 499, {317.269202, -0.10927547}, 2, {54.432516, -0.05827105}, 2,
     {176.049863, 350.891982443297, 0}, 2},
    {Origin::Tag::JupiterBarycenter, 599, {268.056595, -0.006499}, 2, {64.495303, 0.002413}, 2, {284.95, 870.536, 0}, 2},
    {Origin::Tag::SaturnBarycenter, 699, {40.589, -0.036}, 2, {83.537, -0.004}, 2, {38.9, 810.7939024, 0}, 2},
    {Origin::Tag::UranusBarycenter, 799, {257.311, 0}, 1, {-15.175, 0}, 1, {203.81, -501.1600928, 0}, 2},
    {Origin::Tag::NeptuneBarycenter, 899, {299.36, 0}, 1, {43.46, 0}, 1, {253.18, 536.3128492, 0}, 2},
    {Origin::Tag::PlutoBarycenter, 999, {132.993, 0}, 1, {-6.163, 0}, 1, {302.695, 56.3625225, 0}, 2},
};

double horner(const double* c, int n, double x) {
  double acc = 0.0;
  for (int k = n - 1; k >= 0; --k) acc = acc * x + c[k];
  return acc;
}

std::string no_model(const Origin& o) {
  return text::format("no body-orientation model available for {}", o.diagnostic_name());
}

}  // namespace

Result<Rotation3, std::string> iau_body_rotation(const Origin& origin, double t) {
  for (const IauRow& row : kIauRotation) {
    if (row.tag != origin.tag()) continue;
    const double T = (t - 51544.5) / 36525.0;
    const double d = t - 51544.5;
    const double alpha = horner(row.alpha, row.n_alpha, T) * kDeg;
    const double delta = horner(row.delta, row.n_delta, T) * kDeg;
    const double w = horner(row.w, row.n_w, d) * kDeg;
    const Rotation3 r = mat_mul(rot_z(w), mat_mul(rot_x(kHalfPi - delta), rot_z(alpha + kHalfPi)));
    return mat_mul(kIcrfToEcliptic, transpose(r));
  }
  return err(no_model(origin));
}

bool bpc_covers(const BPCSet& set, std::int32_t body_frame, std::int32_t reference_frame, double t) {
  const BpcPairEntry* e = set.entry(body_frame, reference_frame);
  if (e == nullptr) return false;
  const double tau = seconds_past_j2000(t);
  for (std::size_t i = 0; i < e->segments.size(); ++i) {
    if (e->starts[i] <= tau && tau <= e->ends[i]) return true;
  }
  return false;
}

Result<Rotation3, BpcError> bpc_body_rotation(const BPCSet& set, std::int32_t body_frame,
                                              std::int32_t reference_frame, double t) {
  const BpcPairEntry* e = set.entry(body_frame, reference_frame);
  if (e == nullptr) return err(BpcError{BpcError::Kind::MissingPair, BpcPair{body_frame, reference_frame}, t, {}});
  const auto ea = BPCSet::euler_angles_at(*e, t);
  if (!ea.ok()) return err(ea.error());
  const double c1 = std::cos(ea->angles[0]), s1 = std::sin(ea->angles[0]);
  const double c2 = std::cos(ea->angles[1]), s2 = std::sin(ea->angles[1]);
  const double c3 = std::cos(ea->angles[2]), s3 = std::sin(ea->angles[2]);
  const Rotation3 p = {{{c1 * c3 - s1 * c2 * s3, -s1 * c2 * c3 - c1 * s3, s1 * s2},
                        {s1 * c3 + c1 * c2 * s3, c1 * c2 * c3 - s1 * s3, -c1 * s2},
                        {s2 * s3, s2 * c3, c2}}};
  if (reference_frame == 17) return p;
  return mat_mul(kIcrfToEcliptic, p);  // any other reference frame is taken as the ICRF
}

Rotation3 pole_rotation(const PoleOnlyModel& pole) {
  const double nx = pole.pole[0], ny = pole.pole[1], nz = pole.pole[2];
  if (std::fabs(nz - 1.0) < 1e-14) return Rotation3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  if (std::fabs(nz + 1.0) < 1e-14) return Rotation3{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  const double h = std::sqrt(nx * nx + ny * ny);
  const double kx = -ny / h, ky = nx / h, g = nz;
  return Rotation3{{{g + (1 - g) * kx * kx, (1 - g) * kx * ky, -nx},
                    {(1 - g) * kx * ky, g + (1 - g) * ky * ky, -ny},
                    {nx, ny, nz}}};
}

Result<Rotation3, std::string> body_orientation(const OrientationModel& model, double t) {
  if (const auto* pole = std::get_if<PoleOnlyModel>(&model)) return pole_rotation(*pole);
  const auto& m = std::get<OrientedModel>(model);
  const Origin& body = m.body;
  const auto kernel = [&](std::int32_t bf, std::int32_t rf) -> Result<Rotation3, std::string> {
    auto r = bpc_body_rotation(*m.bpc, bf, rf, t);
    if (!r.ok()) return err(text::format("BPC has no coverage for {} at MJD TDB {}", body.diagnostic_name(), t));
    return r.value();
  };
  Result<Rotation3, std::string> to_ecliptic = Rotation3{};
  switch (body.tag()) {
    case Origin::Tag::SolarSystemBarycenter:
    case Origin::Tag::Asteroid: return err(no_model(body));
    case Origin::Tag::Observatory: return err(text::format("{} is not a celestial body", body.diagnostic_name()));
    case Origin::Tag::Earth:
      if (m.bpc && bpc_covers(*m.bpc, 3000, 17, t)) {
        to_ecliptic = kernel(3000, 17);
      } else {
        to_ecliptic = mat_mul(kIcrfToEcliptic, iau_earth_rotation(t).rotation);
      }
      break;
    case Origin::Tag::Moon:
      if (m.bpc && bpc_covers(*m.bpc, 31008, 1, t)) {
        to_ecliptic = kernel(31008, 1);
      } else {
        to_ecliptic = iau_body_rotation(body, t);
      }
      break;
    default: to_ecliptic = iau_body_rotation(body, t); break;
  }
  if (!to_ecliptic.ok()) return to_ecliptic;
  switch (m.integration_frame) {
    case Frame::ICRF: return mat_mul(transpose(to_ecliptic.value()), kIcrfToEcliptic);
    case Frame::EclipticJ2000: return transpose(to_ecliptic.value());
    case Frame::ITRF93: return err(std::string("ITRF93 is not a valid integration frame"));
    case Frame::Galactic: return err(std::string("Galactic frame not supported for body-fixed rotations"));
  }
  return err(std::string("unknown integration frame"));
}

}  // namespace trelline
