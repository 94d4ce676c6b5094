"""The H-G1-G2 basis and the phase terms against an independent evaluation:
SciPy's clamped CubicSpline through the published nodes, and the H-G and
H-G12 formulas in closed form.

`trelline_photometry_probe` answers `basis <deg>` and `phase ...` lines.
"""
import math
import subprocess

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

# The published nodes (degrees), values and end slopes (per radian).
PHI1 = ([7.5, 30, 60, 90, 120, 150], [0.75, 0.33486, 0.134106, 0.0511048, 0.0214657, 0.0036397],
        -1.90986, -0.0913286)
PHI2 = ([7.5, 30, 60, 90, 120, 150], [0.925, 0.628842, 0.317555, 0.127164, 0.0223739, 0.000165057],
        -0.572958, -8.6573138e-8)
PHI3 = ([0, 0.3, 1, 2, 4, 8, 12, 20, 30],
        [1, 0.833812, 0.577354, 0.421448, 0.231742, 0.103482, 0.0617335, 0.016107, 0], -0.106301, 0.0)


def spline(table):
    x, y, d0, dn = table
    return CubicSpline(np.radians(x), y, bc_type=((1, d0), (1, dn)))


SPLINES = (spline(PHI1), spline(PHI2), spline(PHI3))


def oracle_basis(deg):
    a = math.radians(deg)
    s1, s2, s3 = SPLINES
    if deg < 7.5:
        p1, p2 = 1 - 6 * a / math.pi, 1 - 9 * a / (5 * math.pi)
    else:
        p1, p2 = float(s1(a)), float(s2(a))
    p3 = float(s3(a)) if deg <= 30 else 0.0
    return p1, p2, p3


@pytest.fixture(scope="module")
def probe(build_dir):
    exe = build_dir / "trelline" / "trelline_photometry_probe"
    if not exe.exists():
        pytest.fail(f"probe not built: {exe}")

    def run(lines):
        out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        assert len(out) == len(lines)
        return [[float(v) for v in line.split()] for line in out]

    return run


def test_basis_matches_scipy_splines(probe):
    # 0.01 degree steps over the whole system, 0 to 150 degrees.
    grid = [k / 100 for k in range(0, 15001)]
    got = probe([f"basis {d!r}" for d in grid])
    worst = 0.0
    for d, row in zip(grid, got):
        want = oracle_basis(d)
        worst = max(worst, max(abs(g - w) for g, w in zip(row[:3], want)))
    # 1e-12: two solutions of the same clamped spline differ by rounding.
    assert worst < 1e-12, worst


def test_basis_is_continuous_at_the_joins(probe):
    eps = 1e-9
    rows = probe([f"basis {d!r}" for d in (7.5 - eps, 7.5, 7.5 + eps, 30 - eps, 30, 30 + eps)])
    # Within 1e-9 degree the functions move by less than 1e-10.
    for k in range(3):
        assert abs(rows[0][k] - rows[2][k]) < 1e-10
        assert abs(rows[3][k] - rows[5][k]) < 1e-10
    assert rows[1][0] == 0.75 and rows[1][1] == 0.925
    assert rows[4][2] == 0.0


def test_phase_terms_in_closed_form(probe):
    cases = []
    for deg in [0.0, 0.5, 3.0, 7.5, 12.0, 25.0, 45.0, 80.0, 120.0, 149.0]:
        for g in [0.0, 0.15, 0.5]:
            cases.append(("hg", g, 0.0, deg))
        cases.append(("hg1g2", 0.5, 0.25, deg))
        cases.append(("hg1g2", 0.2, 0.6, deg))
        for g12 in [0.1, 0.2, 0.7]:
            cases.append(("hg12", g12, 0.0, deg))
    got = probe([f"phase {s} {a!r} {b!r} {d!r}" for s, a, b, d in cases])
    for (system, a, b, deg), (p,) in zip(cases, got):
        alpha = math.radians(deg)
        if system == "hg":
            t = math.tan(alpha / 2)
            phi = (1 - a) * math.exp(-3.332 * t ** 0.631) + a * math.exp(-1.862 * t ** 1.218)
        else:
            g1, g2 = a, b
            if system == "hg12":
                g1, g2 = (0.7527 * a + 0.06164, 0.627 - 0.9612 * a) if a < 0.2 else \
                         (0.9529 * a + 0.02162, 0.5572 - 0.6125 * a)
            p1, p2, p3 = oracle_basis(deg)
            phi = g1 * p1 + g2 * p2 + (1 - g1 - g2) * p3
        # 1e-12 mag: the same closed forms, rounded differently.
        assert abs(p - (-2.5 * math.log10(phi))) < 1e-12, (system, a, b, deg)


def hg_phi(g, deg):
    t = math.tan(math.radians(deg) / 2)
    return (1 - g) * math.exp(-3.332 * t ** 0.631) + g * math.exp(-1.862 * t ** 1.218)


def test_hg_phi_on_the_grid(probe):
    # 0.01 degree steps from opposition to 150 degrees, for slopes across
    # and beyond the usual range.
    grid = [k / 100 for k in range(0, 15001)]
    for g in (0.0, 0.15, 0.5, 1.0):
        got = probe([f"phi hg {g!r} 0 {d!r}" for d in grid])
        worst = max(abs(row[0] - hg_phi(g, d)) for d, row in zip(grid, got))
        # 1e-12: the same closed form; Phi comes back through P = -2.5 log10,
        # which costs a few units in the last place.
        assert worst < 1e-12, (g, worst)


def test_g12_join_is_the_published_mapping(probe):
    # Each side of G12 = 0.2 follows its own linear map; the published
    # coefficients are rounded, so the two maps meet only to about 1e-4.
    below, at, above = 0.2 - 1e-12, 0.2, 0.2 + 1e-12

    def mapped(g12):
        if g12 < 0.2:
            return 0.7527 * g12 + 0.06164, 0.627 - 0.9612 * g12
        return 0.9529 * g12 + 0.02162, 0.5572 - 0.6125 * g12

    for deg in (2.0, 7.5, 20.0, 60.0, 120.0):
        got = probe([f"phi hg12 {g!r} 0 {deg!r}" for g in (below, at, above)])
        want = []
        for g in (below, at, above):
            g1, g2 = mapped(g)
            p1, p2, p3 = oracle_basis(deg)
            want.append(g1 * p1 + g2 * p2 + (1 - g1 - g2) * p3)
        for (value,), w in zip(got, want):
            assert abs(value - w) < 1e-12, (deg, value, w)  # closed form, rounded differently
        # From 0.2 upward the map is continuous; across the join it moves
        # Phi by less than the rounding of its coefficients allows.
        assert abs(got[2][0] - got[1][0]) < 1e-12
        assert abs(got[0][0] - got[1][0]) < 1e-4 * 2


def test_opposition_and_unit_distances(probe):
    lines = []
    for system, s1, s2 in (("hg", 0.15, 0.0), ("hg", 0.6, 0.0), ("hg1g2", 0.3, 0.4), ("hg1g2", 0.9, 0.05),
                           ("hg12", 0.1, 0.0), ("hg12", 0.7, 0.0)):
        lines.append(f"phi {system} {s1!r} {s2!r} 0")
        lines.append(f"mag {system} 15.25 {s1!r} {s2!r} 1 1 0")
    got = probe(lines)
    for k in range(0, len(got), 2):
        # Exact but for the rounding of G1 + G2 + (1 - G1 - G2) and of the
        # probe's 10^(-P / 2.5).
        assert abs(got[k][0] - 1.0) < 1e-15, lines[k]
        assert abs(got[k + 1][0] - 15.25) < 1e-14, lines[k + 1]
