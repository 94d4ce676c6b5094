"""The DOP853 stepper against python3-scipy's DOP853 on a point mass.

The probe `trelline_integrator_probe` prints the engine's coefficients, takes
one step, or runs a whole orbit arc; scipy integrates the same first-order
system independently. Its right-hand side evaluates the acceleration in the
same IEEE operations as the engine's test point mass, so that one step
differs only by the order of the weighted sums.
"""
import math
import subprocess

import numpy as np
import pytest
from scipy.integrate import DOP853, solve_ivp
from scipy.integrate._ivp import dop853_coefficients as published

MU = 0.00029591220828411956  # au^3/day^2


def point_mass(mu):
    def fun(t, y):
        x, yy, z = y[0], y[1], y[2]
        r2 = x * x + yy * yy + z * z
        f = -mu / (r2 * math.sqrt(r2))
        return np.array([y[3], y[4], y[5], f * x, f * yy, f * z])

    return fun


def periapsis_state(q, e, mu):
    """The test suite's tilted periapsis state (force_models_test.hpp)."""
    speed = math.sqrt(mu * (1.0 + e) / q)
    cw, sw, ci, si = math.cos(0.7), math.sin(0.7), math.cos(0.4), math.sin(0.4)
    return np.array([q * cw, q * sw * ci, q * sw * si, -speed * sw, speed * cw * ci, speed * cw * si])


@pytest.fixture(scope="module")
def probe(build_dir):
    exe = build_dir / "trelline" / "trelline_integrator_probe"
    if not exe.exists():
        pytest.fail(f"integrator probe not built: {exe}")

    def run(commands):
        out = subprocess.run([str(exe)], input="".join(c + "\n" for c in commands),
                             capture_output=True, text=True, check=True)
        lines = out.stdout.splitlines()
        assert len(lines) == len(commands), out.stderr[-2000:]
        for line in lines:
            assert not line.startswith("ERR"), line
        return lines

    return run


def test_coefficients_equal_scipys_table(probe):
    (line,) = probe(["coefficients"])
    ours = [float(v) for v in line.split()[1:]]
    theirs = list(published.C[:12])
    for i in range(1, 12):
        theirs += list(published.A[i, :i])
    theirs += list(published.B)
    theirs += list(published.E5[:12])
    # scipy keeps the 3rd-order estimator as b - bhh on stages 1, 9 and 12.
    bhh = published.B - published.E3[:12]
    theirs += [bhh[0], bhh[8], bhh[11]]
    assert len(ours) == len(theirs)
    for k, (a, b) in enumerate(zip(ours, theirs)):
        if k >= len(ours) - 3:
            # b - (b - bhh) rounds once: the published bhh is within an ulp.
            assert a == pytest.approx(float(b), rel=2 ** -52, abs=0), k
        else:
            assert a == float(b), k
    assert np.all(published.E3[1:5] == 0) and published.E3[12] == 0


@pytest.mark.parametrize("q,e,h", [(1.0, 0.0, 5.0), (0.5, 0.5, 2.0), (0.3, 0.8, 0.7), (0.9, 1.4, 10.0)])
def test_one_step_equals_scipys_step(probe, q, e, h):
    y0 = periapsis_state(q, e, MU)
    # Loose tolerances: both accept the step as proposed.
    (line,) = probe([f"step {MU!r} " + " ".join(repr(float(v)) for v in y0) + f" {h!r} 1e-2"])
    words = line.split()
    assert words[0] == "accepted"
    ours = np.array([float(v) for v in words[1:]])
    solver = DOP853(point_mass(MU), 0.0, y0, 1e3, first_step=h, rtol=1e-2, atol=1e-2)
    solver.step()
    assert solver.t == h
    # The weighted sums differ only in their order: a few ulps of each half.
    for part in (slice(0, 3), slice(3, 6)):
        scale = np.linalg.norm(solver.y[part])
        assert np.max(np.abs(ours[part] - solver.y[part])) <= 1e-15 * scale, (ours, solver.y)


def test_ten_orbits_take_no_more_than_one_and_a_half_times_scipys_steps(probe):
    q, e = 0.5, 0.5
    span = 10 * 2 * math.pi * math.sqrt((q / (1 - e)) ** 3 / MU)
    (line,) = probe([f"run {MU!r} {q!r} {e!r} {span!r} 1e-12"])
    words = line.split()
    steps, rejected, evaluations = int(words[1]), int(words[2]), int(words[3])
    ours = np.array([float(v) for v in words[4:]])
    sol = solve_ivp(point_mass(MU), (0.0, span), periapsis_state(q, e, MU), method="DOP853", rtol=1e-12,
                    atol=1e-14)
    assert sol.success
    scipy_steps = len(sol.t) - 1
    assert steps <= 1.5 * scipy_steps, (steps, rejected, evaluations, scipy_steps, sol.nfev)
    # Both end near each other; each is checked against the closed form in
    # the C++ tests (2e-9 au for this arc).
    assert np.linalg.norm(ours[:3] - sol.y[:3, -1]) < 1e-8
