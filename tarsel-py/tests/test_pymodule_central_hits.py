"""Impact probabilities of objects aimed at a body's centre.

An object starts 0.01 au sunward of the Earth (or the Moon), closing at a few
km/s, aimed a given distance from the body's centre, with a 100 km (1 sigma)
position uncertainty. Independent truth: the two-body focused radius
R sqrt(1 + v_esc^2 / v_inf^2) (v_inf from the start's energy about the body)
sets which aims hit; an aim thousands of km inside it hits with certainty, one
far outside it misses with certainty, and between them every method must
fall from 1 to 0 without jumps, Monte Carlo agreeing with the others within
its binomial spread.
"""
import re
import warnings

import numpy as np
import pytest

from pymodule_support import initialised_module

AU = 149597870.7
DAY = 86400.0
T0 = 52000.0  # MJD TDB, inside the fixture's planetary kernel
EARTH, MOON = 399, 301
RADIUS_KM = {EARTH: 6378.137, MOON: 1737.4}
GM_KM3_S2 = {EARTH: 398600.435, MOON: 4902.8}
FIRST, SECOND, MONTE_CARLO, AUTO, MIXTURE = 0, 1, 3, 4, 5
SIGMA_KM = 100.0


@pytest.fixture(scope="module")
def m(build_dir, tmp_path_factory):
    module, _ = initialised_module(build_dir, tmp_path_factory)
    return module


def start(m, body, aim_km, speed_km_s):
    """0.01 au sunward of the body along x, closing at speed_km_s, aimed aim_km along z."""
    s = m._get_states(body, 10, np.array([T0]), 0)
    b = np.array([s[k][0] for k in "x y z vx vy vz".split()])
    v = speed_km_s / AU * DAY
    return np.concatenate([b[:3] + np.array([0.01, 0.0, aim_km / AU]), b[3:] - np.array([v, 0.0, 0.0])])


def start_through_moon(m, aim_km, speed_km_s):
    """The state at T0 that passes 20,000 km sunward of the Moon 1.5 days
    later closing at speed_km_s, aimed aim_km along z: found by running that
    state back to T0, since over 1.5 days the Earth's pull on the object and
    on the Moon differ enough to move a straight-line aim by ~20,000 km."""
    t1 = T0 + 1.5
    s = m._get_states(MOON, 10, np.array([t1]), 0)
    b = np.array([s[k][0] for k in "x y z vx vy vz".split()])
    v = speed_km_s / AU * DAY
    near = np.concatenate([b[:3] + np.array([20000.0 / AU, 0.0, aim_km / AU]), b[3:] - np.array([v, 0.0, 0.0])])
    p = m._propagate(
        orbit_ids=["aim"], object_ids=[""], epochs=np.array([t1]), elements=near[None, :],
        covariances=np.zeros((1, 6, 6)), has_covariance=np.zeros(1, bool), representations=np.zeros(1, np.int32),
        frames=np.zeros(1, np.int32), origins=np.full(1, 10, np.int32), times_mjd_tdb=np.array([T0]),
        force_model=2, uncertainty_method=0, a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1),
        phot_h=np.zeros(1), phot_slope1=np.zeros(1), phot_system=np.full(1, -1, np.int32))
    return np.array([p[k][0] for k in "x y z vx vy vz".split()]), int(p["origins"][0])


def probabilities(m, state, tags, n_samples=100, seed=7, body=EARTH, origin=10):
    """One row per method tag, keyed by tag, for the first passage of `body` within
    six days (at 5 km/s the object needs 3.5)."""
    k = len(tags)
    cov = np.eye(6) * 1e-20
    cov[:3, :3] = np.eye(3) * (SIGMA_KM / AU) ** 2
    i32 = lambda *v: np.array(v, np.int32)  # noqa: E731
    r = m._compute_impact_probabilities(
        epochs=np.array([T0]), elements=state[None, :], covariances=cov[None], has_covariance=np.array([True]),
        representations=i32(0), frames=i32(0), origins=i32(origin), end_mjd_tdb=T0 + 6, a1s=np.zeros(1),
        a2s=np.zeros(1), a3s=np.zeros(1), method_tags=list(tags), method_sigma_n_sigma=[1.0] * k,
        method_sigma_samples_per_plane=[8] * k, method_mc_n_samples=[n_samples] * k, method_mc_seed=[seed] * k,
        method_gm_threshold=[1.0] * k, method_gm_max_depth=[3] * k, method_gm_components_per_split=[3] * k,
        method_auto_threshold_first=[0.1] * k, method_auto_threshold_mixture=[10.0] * k,
        method_auto_threshold_ip_skip=[1e-12] * k, method_auto_gmm_max_depth=[3] * k,
        method_auto_gmm_components_per_split=[3] * k)
    rows = {}
    for i in range(len(r["method_tag"])):
        if r["body_naif_id"][i] == body:
            rows.setdefault(int(r["method_tag"][i]), {key: r[key][i] for key in r})
    return rows


def method_probability(row):
    """What a method reports: the mixture's value when it split, else the
    second-order value when there is one, else ip_linear (which Monte Carlo
    fills with its own)."""
    for key in ("ip_agm", "ip_second_order"):
        if not np.isnan(row[key]):
            return row[key]
    return row["ip_linear"]


def focused_radius_km(m, body, speed_km_s):
    """R sqrt(1 + 2 GM / (R v_inf^2)), v_inf from the start's two-body energy."""
    r0 = 0.01 * AU
    v_inf2 = speed_km_s ** 2 - 2.0 * GM_KM3_S2[body] / r0
    return RADIUS_KM[body] * np.sqrt(1.0 + 2.0 * GM_KM3_S2[body] / (RADIUS_KM[body] * v_inf2))


@pytest.mark.parametrize("body,speed", [(EARTH, 5.0), (EARTH, 10.0), (EARTH, 20.0), (MOON, 10.0)])
@pytest.mark.parametrize("aim_fraction", [0.0, 0.005, 0.03, 0.1, 0.3])
def test_an_aim_deep_inside_the_focused_radius_is_a_certain_hit(m, body, speed, aim_fraction):
    aim = aim_fraction * RADIUS_KM[body]
    state, origin = start_through_moon(m, aim, speed) if body == MOON else (start(m, body, aim, speed), 10)
    rows = probabilities(m, state, [FIRST, SECOND, MONTE_CARLO, AUTO, MIXTURE], n_samples=60, body=body,
                         origin=origin)
    for tag in (FIRST, SECOND, MONTE_CARLO, AUTO, MIXTURE):
        assert tag in rows, (tag, sorted(rows))
        row = rows[tag]
        assert row["body_naif_id"] == body
        # Every sample lies tens of sigma inside the focused radius: a
        # probability below 1 - 1e-3 would be a wrong answer, not a rounding.
        assert method_probability(row) > 0.999, (tag, row)
        assert row["ip_linear"] > 0.999, (tag, row)
    assert rows[MONTE_CARLO]["mc_n_impacts"] == rows[MONTE_CARLO]["mc_n_samples"] == 60


def test_the_sweep_across_the_focused_radius_falls_without_jumps(m):
    """Aims from 0 to 12,000 km at 10 km/s: every method falls from 1 to 0,
    monotonically, through the focused radius (9,560 km); Monte Carlo (400
    samples) agrees with the linear value within its binomial spread."""
    speed = 10.0
    rf = focused_radius_km(m, EARTH, speed)
    aims = [0.0, 3000.0, 6000.0, 8000.0, 9000.0, 9300.0, 9450.0, 9550.0, 9650.0, 9800.0, 10000.0, 12000.0]
    tags = [FIRST, SECOND, MONTE_CARLO, AUTO, MIXTURE]
    table = {tag: [] for tag in tags}
    for aim in aims:
        rows = probabilities(m, start(m, EARTH, aim, speed), tags, n_samples=400, seed=11)
        for tag in tags:
            table[tag].append(method_probability(rows[tag]) if tag in rows else 0.0)
    for tag in tags:
        p = np.array(table[tag])
        assert p[0] > 0.999 and p[-1] < 1e-3, (tag, p)
        # Monotone to the Monte Carlo noise (3 binomial sigma of 400 draws at
        # p = 1/2 is 0.075); the analytic methods are smooth.
        slack = 0.08 if tag == MONTE_CARLO else 1e-6
        assert np.all(np.diff(p) <= slack), (tag, p)
    # The fall happens at the focused radius: the linear probability at the
    # aims within 4 sigma of it is strictly between 0.001 and 0.999 only there.
    for aim, p in zip(aims, table[FIRST]):
        if abs(aim - rf) > 4.0 * SIGMA_KM:
            assert p < 1e-3 or p > 0.999, (aim, p, rf)
    lin, mc = np.array(table[FIRST]), np.array(table[MONTE_CARLO])
    for tag in (SECOND, AUTO, MIXTURE):
        # The analytic methods agree with each other to the second-order
        # terms of a 100 km Gaussian on a ~10,000 km geometry.
        assert np.max(np.abs(np.array(table[tag]) - lin)) < 0.05, (tag, table[tag], lin)
    # Four binomial sigma of 400 draws, plus 0.02 for the linear model.
    spread = 4.0 * np.sqrt(np.maximum(lin * (1 - lin), 0.0025) / 400) + 0.02
    assert np.all(np.abs(mc - lin) <= spread), (lin, mc, spread)



def propagated(m, state, targets, advanced=None, n_samples=0):
    """`state` propagated to `targets` (MJD TDB) under the `advanced`
    integration settings: plainly, or with n_samples Monte Carlo samples of
    the 100 km position uncertainty. Returns the result and the texts of the
    RuntimeWarnings the call issued."""
    cov = np.eye(6) * 1e-20
    cov[:3, :3] = np.eye(3) * (SIGMA_KM / AU) ** 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = m._propagate(
            orbit_ids=["aim"], object_ids=[""], epochs=np.array([T0]), elements=state[None, :],
            covariances=cov[None], has_covariance=np.array([n_samples > 0]), representations=np.zeros(1, np.int32),
            frames=np.zeros(1, np.int32), origins=np.full(1, 10, np.int32), times_mjd_tdb=np.array(targets),
            force_model=2, uncertainty_method=MONTE_CARLO if n_samples > 0 else FIRST, a1s=np.zeros(1),
            a2s=np.zeros(1), a3s=np.zeros(1), phot_h=np.zeros(1), phot_slope1=np.zeros(1),
            phot_system=np.full(1, -1, np.int32), mc_n_samples=max(n_samples, 1), mc_seed=7,
            propagation_config_dict={"advanced": dict(advanced or {})})
    return r, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def smallest_step_limit(m, state, targets):
    """The smallest max_steps with which the plain run reaches every target
    (the limit holds per driver call, one call per target)."""
    lo, hi = 1, 4096
    while lo < hi:
        mid = (lo + hi) // 2
        try:
            propagated(m, state, targets, {"max_steps": mid})
            hi = mid
        except RuntimeError:
            lo = mid + 1
    return lo


def test_a_sample_that_enters_the_body_is_a_hit_whatever_its_fall_through_the_body_would_cost(m):
    """A central hit under the tightest step limit its nominal legs pass:
    each sample runs in one call to a day past the last target, and the fall
    through the Earth's centre alone needs more steps than that limit; a
    sample's run ends where it enters the Earth, so every sample counts as
    the hit it is, and none fails."""
    state = start(m, EARTH, 0.0, 10.0)
    targets = [T0 + 1.5, T0 + 6.0]
    limit = smallest_step_limit(m, state, targets)
    with pytest.raises(RuntimeError, match="Max steps exceeded"):
        propagated(m, state, [T0 + 7.0], {"max_steps": limit})
    r, warned = propagated(m, state, targets, {"max_steps": limit}, n_samples=40)
    ev = r["events"]
    ip = [ev["ip_mc"][i] for i, kind in enumerate(ev["event_types"])
          if kind == "possible_impact" and ev["body_naif_ids"][i] == EARTH]
    assert ip == [1.0], (ip, warned)
    # (The nominal legs' own fall through the centre keeps steps at the
    # encounter-timescale floor, which its own warning reports.)
    assert not [w for w in warned if "MonteCarloSampleRunsFailed" in w], warned


def test_failed_sample_runs_and_steps_kept_at_the_floor_are_runtime_warnings(m):
    """A near miss. Its samples run in one call to a day past the target,
    more steps than the nominal leg's limit allows: each fails, and the
    result says so. A one-day step floor through the encounter keeps steps
    far over the tolerance, and the result says how many and how far."""
    state = start(m, EARTH, 12000.0, 10.0)
    limit = smallest_step_limit(m, state, [T0 + 6.0])
    _, warned = propagated(m, state, [T0 + 6.0], {"max_steps": limit}, n_samples=8)
    assert len(warned) == 1, warned
    # The warning names the orbit by the id the caller gave it.
    assert warned[0].startswith(
        'propagation warning: MonteCarloSampleRunsFailed { orbit_id: "aim", n_failed: 8, n_samples: 8, '
        'first_error: "Monte Carlo sample 0: Max steps exceeded'), warned

    _, warned = propagated(m, state, [T0 + 6.0])
    assert not warned
    _, warned = propagated(m, state, [T0 + 6.0], {"dt_min": 1.0})
    assert len(warned) == 1, warned
    found = re.fullmatch(r'propagation warning: StepsAcceptedAtFloor \{ orbit_id: "aim", n_steps: (\d+), '
                         r'worst_error_ratio: (\S+) \}', warned[0])
    assert found, warned
    # Past 4^7 = 16384 the controller retries a step; only the floor kept it.
    assert int(found.group(1)) >= 1 and float(found.group(2)) > 16384.0, warned
