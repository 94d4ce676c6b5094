"""Impact probabilities and B-planes through the C interface.

The context is the tests' fixture data directory at the Standard tier (its
synthetic asteroid perturbers complete the force model). The encounter is a
synthetic hyperbolic Earth flyby built from the Earth's state as the library
reports it: an object that would pass 20 Earth radii from the geocentre three
days later at 8 km/s if both moved on straight lines.
"""
import ctypes as C
import math
import subprocess

import numpy as np
import pytest

import tarsel_ctypes as T

AU_KM = 149597870.7
DAY = 86400.0
EARTH_RADIUS_KM = 6378.137
T0 = 52000.0  # MJD TDB, inside the fixture's planetary kernel
DAYS_TO_PERIGEE = 3.0
END = T0 + 6.0
EARLY = T0 + 0.5  # no encounter yet
MISS_KM = 20.0 * EARTH_RADIUS_KM
SPEED_KM_S = 8.0


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib, build_dir, tmp_path_factory):
    d = tmp_path_factory.mktemp("capi_impacts")
    subprocess.run([str(build_dir / "trelline" / "trelline_context_probe"), "fixture", str(d)], check=True)
    options = T.TarselDataDirOptions(2, 3)  # strict offline, Standard
    handle = lib.tarsel_context_from_data_dir_with(str(d).encode(), C.byref(options))
    assert handle, T.last_error(lib)
    yield handle
    lib.tarsel_context_free(handle)


def earth_at(lib, ctx, t):
    epochs = (C.c_double * 1)(t)
    res = T.TarselStateResult()
    assert lib.tarsel_get_states(ctx, 399, 0, epochs, 1, 0, C.byref(res)) == 0, T.last_error(lib)
    s = np.array(res.rows[0].state[:])
    lib.tarsel_state_result_free(C.byref(res))
    return s


def flyby(lib, ctx, sigma_au=None):
    e = earth_at(lib, ctx, T0)
    assert 0.01 < np.linalg.norm(e[3:]) < 0.02  # au/day: the Earth's orbital speed
    w = np.array([0.3, -0.8, 0.5])
    w /= np.linalg.norm(w)
    u = np.cross(w, [0.0, 0.0, 1.0])
    u /= np.linalg.norm(u)
    r = e[:3] + (MISS_KM * u - SPEED_KM_S * DAYS_TO_PERIGEE * DAY * w) / AU_KM
    v = e[3:] + SPEED_KM_S * w * DAY / AU_KM
    o = T.TarselOrbit()
    o.state.epoch_mjd_tdb = T0
    o.state.elements[:] = list(r) + list(v)
    o.state.representation = 0
    o.state.frame = 0
    o.state.origin = 0
    o.phot_system = -1
    if sigma_au is not None:
        o.state.has_covariance = 1
        cov = np.diag([sigma_au ** 2] * 3 + [1e-18] * 3)
        o.state.covariance[:] = list(cov.ravel())
    return o


def method(tag):
    m = T.TarselUncertaintyMethod()
    m.tag = tag
    return m


def methods_of(*tags):
    return (T.TarselUncertaintyMethod * len(tags))(*[method(t) for t in tags])


def filter_of(ids):
    return None if ids is None else (C.c_uint32 * len(ids))(*ids)


def impacts(lib, ctx, orbit, tags=(0,), ids=None, n_ids=None, end=END):
    out = T.TarselImpactProbabilityResult()
    ms = methods_of(*tags)
    f = filter_of(ids)
    n = n_ids if n_ids is not None else (len(ids) if ids else 0)
    status = lib.tarsel_compute_impact_probabilities(ctx, C.byref(orbit), 1, ms, len(tags), f, n, end,
                                                     C.byref(out))
    if status != 0:
        return status, T.last_error(lib)
    rows = [T.TarselImpactProbabilityRow.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    texts = [(r.orbit_id.decode(), r.object_id.decode(), r.body.decode()) for r in rows]
    assert bool(out.rows) == (out.n_rows > 0)
    lib.tarsel_compute_impact_probabilities_result_free(C.byref(out))
    return status, list(zip(rows, texts))


def b_planes(lib, ctx, orbit, tags=(0,), ids=None, n_ids=None, end=END):
    out = T.TarselBPlaneResult()
    ms = methods_of(*tags)
    f = filter_of(ids)
    n = n_ids if n_ids is not None else (len(ids) if ids else 0)
    status = lib.tarsel_compute_b_planes(ctx, C.byref(orbit), 1, ms, len(tags), f, n, end, C.byref(out))
    if status != 0:
        return status, T.last_error(lib)
    rows = [T.TarselBPlaneRow.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    bodies = [r.body.decode() for r in rows]
    assert bool(out.rows) == (out.n_rows > 0)
    lib.tarsel_compute_b_planes_result_free(C.byref(out))
    return status, list(zip(rows, bodies))


def phi(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def test_a_flyby_without_covariance_has_its_plane_and_no_ellipse(lib, ctx):
    status, rows = b_planes(lib, ctx, flyby(lib, ctx))
    assert status == 0, rows
    earth = [r for r, body in rows if body == "Earth"]
    assert len(earth) == 1
    r = earth[0]
    # The Earth's pull and the Sun's tide move the straight-line perigee.
    assert abs(r.b_mag_km - MISS_KM) < 0.5 * MISS_KM
    assert abs(r.epoch_mjd_tdb - (T0 + DAYS_TO_PERIGEE)) < 0.5
    # Relative speed at perigee: 8 km/s at infinity plus what the Earth adds
    # at 20 radii (about 0.4 km/s).
    assert 8.0 < r.v_inf_km_s < 9.0
    assert math.isclose(math.hypot(r.b_dot_t_km, r.b_dot_r_km), r.b_mag_km, rel_tol=1e-9)  # same vector
    for name in ("cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km",
                 "ellipse_angle_rad", "ip_linear"):
        assert math.isnan(getattr(r, name)), name


def test_a_covariance_gives_an_ellipse(lib, ctx):
    status, rows = b_planes(lib, ctx, flyby(lib, ctx, sigma_au=1e-6))
    assert status == 0, rows
    r = [r for r, body in rows if body == "Earth"][0]
    assert r.cov_tt_km2 > 0 and r.cov_rr_km2 > 0
    assert r.cov_tr_km2 ** 2 <= r.cov_tt_km2 * r.cov_rr_km2 * (1 + 1e-12)  # positive semi-definite
    assert r.semi_major_3sig_km >= r.semi_minor_3sig_km > 0
    # The 3-sigma axes are three times the square roots of the eigenvalues
    # of the 2x2 covariance; eigvalsh and the engine round differently.
    ev = np.linalg.eigvalsh([[r.cov_tt_km2, r.cov_tr_km2], [r.cov_tr_km2, r.cov_rr_km2]])
    assert math.isclose(r.semi_major_3sig_km, 3 * math.sqrt(ev[1]), rel_tol=1e-9)
    assert math.isclose(r.semi_minor_3sig_km, 3 * math.sqrt(ev[0]), rel_tol=1e-9)
    assert math.isnan(r.ip_linear)


def test_a_near_miss_carries_its_linear_probability(lib, ctx):
    status, rows = impacts(lib, ctx, flyby(lib, ctx, sigma_au=3e-4))
    assert status == 0, rows
    earth = [(r, t) for r, t in rows if t[2] == "Earth"]
    assert len(earth) == 1
    r, (orbit_id, object_id, body) = earth[0]
    assert (orbit_id, object_id, r.body_naif_id, r.method_tag) == ("orbit_0", "", 399, 0)
    d, R, s = r.miss_distance_au, r.effective_radius_au, r.sigma_distance_au
    assert 1.0 < (d - R) / s < 6.0  # a miss by a few sigma
    # The engine's Phi is a rational approximation good to 7.5e-8; the row
    # holds the difference of two of its values.
    assert abs(r.ip_linear - (phi((R - d) / s) - phi((-R - d) / s))) < 2e-7
    assert r.ip_linear > 0
    for name in ("ip_second_order", "nonlinearity", "ip_agm", "ip_mc", "impact_latitude_deg",
                 "impact_longitude_deg", "impact_altitude_km", "mc_confidence_interval", "skewness"):
        assert math.isnan(getattr(r, name)), name
    assert all(math.isnan(x) for x in r.distance_hessian)
    assert (r.mc_n_samples, r.mc_n_impacts, r.agm_components) == (0, 0, 0)


def test_two_methods_give_every_row_twice_in_method_order(lib, ctx):
    orbit = flyby(lib, ctx, sigma_au=3e-4)
    status, rows = impacts(lib, ctx, orbit, tags=(0, 1))
    assert status == 0, rows
    assert rows and len(rows) % 2 == 0
    half = len(rows) // 2
    for (a, ta), (b, tb) in zip(rows[:half], rows[half:]):
        assert (a.method_tag, b.method_tag) == (0, 1)
        assert ta == tb
        assert abs(a.epoch_mjd_tdb - b.epoch_mjd_tdb) < 1e-6  # one nominal trajectory, two integrations
    status, planes = b_planes(lib, ctx, orbit, tags=(0, 1))
    assert status == 0, planes
    assert planes and len(planes) % 2 == 0
    half = len(planes) // 2
    assert [r.method_tag for r, _ in planes] == [0] * half + [1] * half
    assert [b for _, b in planes[:half]] == [b for _, b in planes[half:]]


REFUSALS = [
    ("no methods", dict(tags=()), "methods array must be non-empty"),
    ("filter 2000000", dict(ids=[2000000]), "unknown NAIF id in body_filter: 2000000"),
    ("filter 3000000", dict(ids=[3000000]), "unknown NAIF id in body_filter: 3000000"),
    ("filter above int32", dict(ids=[0xFFFFFFFF]), "unknown NAIF id in body_filter: 4294967295"),
    ("method tag 6", dict(tags=(6,)), "unknown uncertainty method tag: 6"),
]


@pytest.mark.parametrize("export", [impacts, b_planes])
@pytest.mark.parametrize("name,kwargs,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_requests(lib, ctx, export, name, kwargs, message):
    assert export(lib, ctx, flyby(lib, ctx), end=EARLY, **kwargs) == (-1, message)


ACCEPTED = [
    ("filter 2000001", dict(ids=[2000001])),
    ("filter 2999999", dict(ids=[2999999])),
    ("null filter with a count", dict(ids=None, n_ids=3)),
    ("no filter", dict()),
]


@pytest.mark.parametrize("export", [impacts, b_planes])
@pytest.mark.parametrize("name,kwargs", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_requests_with_no_encounter_give_no_rows(lib, ctx, export, name, kwargs):
    assert export(lib, ctx, flyby(lib, ctx), end=EARLY, **kwargs) == (0, [])


def test_a_null_filter_with_a_count_filters_nothing(lib, ctx):
    orbit = flyby(lib, ctx)
    _, all_rows = b_planes(lib, ctx, orbit)
    _, nulled = b_planes(lib, ctx, orbit, ids=None, n_ids=3)
    _, moon = b_planes(lib, ctx, orbit, ids=[301])
    assert [(r.b_mag_km, b) for r, b in nulled] == [(r.b_mag_km, b) for r, b in all_rows]
    assert "Earth" in [b for _, b in all_rows]
    assert "Earth" not in [b for _, b in moon]


def test_null_pointers(lib, ctx):
    orbit = flyby(lib, ctx)
    ms = methods_of(0)
    im, bp = T.TarselImpactProbabilityResult(), T.TarselBPlaneResult()
    for c, o, m, out in [(None, orbit, ms, True), (ctx, None, ms, True), (ctx, orbit, None, True),
                         (ctx, orbit, ms, False)]:
        o = None if o is None else C.byref(o)
        assert lib.tarsel_compute_impact_probabilities(c, o, 1, m, 1, None, 0, EARLY,
                                                       C.byref(im) if out else None) == -1
        assert T.last_error(lib) == "null pointer argument"
        assert lib.tarsel_compute_b_planes(c, o, 1, m, 1, None, 0, EARLY, C.byref(bp) if out else None) == -1
        assert T.last_error(lib) == "null pointer argument"


def test_frees_on_null_and_twice(lib, ctx):
    lib.tarsel_compute_impact_probabilities_result_free(None)
    lib.tarsel_compute_b_planes_result_free(None)
    out = T.TarselBPlaneResult()
    ms = methods_of(0)
    orbit = flyby(lib, ctx)
    assert lib.tarsel_compute_b_planes(ctx, C.byref(orbit), 1, ms, 1, None, 0, END, C.byref(out)) == 0
    assert out.n_rows > 0
    lib.tarsel_compute_b_planes_result_free(C.byref(out))
    assert not out.rows and out.n_rows == 0
    lib.tarsel_compute_b_planes_result_free(C.byref(out))
    im = T.TarselImpactProbabilityResult()
    lib.tarsel_compute_impact_probabilities_result_free(C.byref(im))
    lib.tarsel_compute_impact_probabilities_result_free(C.byref(im))


def test_the_plane_is_the_periapsis_the_propagation_export_reports(lib, ctx):
    """The B-plane export runs the propagation export's own conversion with
    fixed settings; the same settings given to tarsel_propagate report the
    encounter at the same distance and speed (one computation twice: 1e-9
    relative is rounding)."""
    orbit = flyby(lib, ctx)
    status, rows = b_planes(lib, ctx, orbit)
    assert status == 0, rows
    plane = [r for r, body in rows if body == "Earth"][0]

    cfg = T.TarselPropagationConfig()
    cfg.force_model = 2
    cfg.frame = 1
    for flag in ("close_approaches", "impacts", "atmospheric", "possible_impacts", "shadow_events",
                 "dense_output"):
        setattr(cfg.events, flag, 1)
    cfg.origin_switching = 1
    arr = (T.TarselOrbit * 1)(orbit)
    ep = (C.c_double * 1)(END)
    out = T.TarselPropagationResult()
    assert lib.tarsel_propagate(ctx, arr, 1, ep, 1, C.byref(cfg), C.byref(out)) == 0, T.last_error(lib)
    events = [out.events[i] for i in range(out.n_events)]
    kinds = sorted({e.event_type.decode() for e in events})
    periapses = [e for e in events if e.body and e.body.decode() == "Earth" and
                 e.event_type.decode() in ("close_approach", "periapsis")]
    assert periapses, kinds
    p = periapses[0]
    assert math.isclose(plane.epoch_mjd_tdb, p.epoch_mjd_tdb, rel_tol=0, abs_tol=1e-9)
    assert math.isclose(plane.b_mag_km, p.distance_km, rel_tol=1e-9)
    assert math.isclose(plane.v_inf_km_s, p.relative_velocity_au_day * AU_KM / DAY, rel_tol=1e-9)
    lib.tarsel_propagation_result_free(C.byref(out))


def test_flyby_events_written_as_result_files(lib, ctx, parquet_checker, tmp_path):
    """The event rows of an Earth flyby handed unchanged to the three event
    writers read back the same in every format; object_id is not written."""
    import test_result_files as R
    orbit = flyby(lib, ctx)
    cfg = T.TarselPropagationConfig()
    cfg.force_model = 2
    cfg.frame = 1
    for flag in ("close_approaches", "impacts", "atmospheric", "possible_impacts", "shadow_events"):
        setattr(cfg.events, flag, 1)
    cfg.origin_switching = 1
    arr = (T.TarselOrbit * 1)(orbit)
    ep = (C.c_double * 1)(END)
    out = T.TarselPropagationResult()
    assert lib.tarsel_propagate(ctx, arr, 1, ep, 1, C.byref(cfg), C.byref(out)) == 0, T.last_error(lib)
    try:
        assert out.n_events > 0
        expected = [R.event_expected({name: getattr(out.events[i], name) for name, _ in R.EVENT_COLUMNS})
                    for i in range(out.n_events)]
        assert any(row[1] in ("close_approach", "periapsis") for row in expected)
        R.check_all_formats(lib, parquet_checker, tmp_path, "events", out.events, out.n_events, expected,
                            R.EVENT_COLUMNS)
    finally:
        lib.tarsel_propagation_result_free(C.byref(out))
