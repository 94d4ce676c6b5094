"""Apophis determined from its real observations through the determine export:
ten years of optical astrometry (2004-2015) and the radar delays and Dopplers
of 2005-2013, read by the library's ADES reader, on DE405 with the measured
(IERS C04) Earth orientation. The outcome is the engine's batch determination
on the same inputs, and it meets JPL's solution 199."""
import ctypes as C
import json
import math
import subprocess

import pytest

import tarsel_ctypes as T
from conftest import ROOT
from test_observers_ephemeris import observers
from test_od_records import assert_matches_engine, read_ades, real_config

ASTROMETRY = ROOT / "tests" / "data" / "astrometry"
DEG = math.pi / 180.0
JD_MJD = 2400000.5


def solution_199_conditioned():
    """JPL solution 199 as heliocentric ecliptic cometary elements (q, e, i,
    node, peri in degrees, tp MJD TDB) with its covariance, both conditioned on
    A2 = 0 (mean x - S_xA A2 / S_AA, covariance S_xx - S_xA S_Ax / S_AA): the
    fit here solves no transverse acceleration. Returns (epoch, elements,
    covariance as 36 numbers)."""
    o = json.loads((ROOT / "tests" / "data" / "orbits" / "sbdb_apophis.json").read_text())["orbit"]
    assert o["orbit_id"] == "199"
    el = {e["name"]: float(e["value"]) for e in o["elements"]}
    a2 = next(float(p["value"]) for p in o["model_pars"] if p["name"] == "A2")
    cov = o["covariance"]
    assert cov["labels"] == ["e", "q", "tp", "node", "peri", "i", "A2"]
    ours = [1, 0, 5, 3, 4, 2, 6]  # the file's rows in our order q, e, i, node, peri, tp
    m = [[0.0] * 7 for _ in range(7)]
    for r in range(7):
        for k in range(7):
            m[ours[r]][ours[k]] = float(cov["data"][r][k])
    x = [el["q"], el["e"], el["i"], el["om"], el["w"], el["tp"] - JD_MJD]
    # The file's angles and their covariance are in degrees already.
    x = [x[r] - m[r][6] * a2 / m[6][6] for r in range(6)]
    p = [m[r][k] - m[r][6] * m[6][k] / m[6][6] for r in range(6) for k in range(6)]
    return float(o["epoch"]) - JD_MJD, x, p


def state(epoch, elements, covariance, rep, frame, origin):
    s = T.TarselState()
    s.epoch_mjd_tdb = epoch
    s.elements[:] = list(elements)
    if covariance is not None:
        s.covariance[:] = list(covariance)
        s.has_covariance = 1
    s.representation, s.frame, s.origin = rep, frame, origin
    return s


def transform(lib, ctx, s, rep, frame, origin):
    out = T.TarselState()
    assert lib.tarsel_transform_coordinates_single(ctx, C.byref(s), rep, frame, origin, C.byref(out)) == 0, \
        T.last_error(lib)
    return out


def filtered_arc(tmp, first="2004 03 15", last="2015 01 03"):
    """The 80-column records of solution 199's arc (dates inclusive)."""
    lines = (ASTROMETRY / "99942.dat").read_text().splitlines(keepends=True)
    kept = [line for line in lines if first <= line[15:25] <= last]
    path = tmp / "99942_arc.dat"
    path.write_text("".join(kept))
    return path


def run_probe(probe, *args):
    p = subprocess.run([str(probe), *[str(a) for a in args]], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    return p


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def apophis(lib, build_dir, tmp_path_factory):
    """Both determinations (optical only, then with the radar) through the
    export and in the probe (alongside), once for the module: four fits over
    ten years of observations, with the refinement's two the reason this
    module takes its twenty-odd seconds. The seed is solution 199 as a
    barycentric state with its covariance."""
    probe = build_dir / "tarsel-c" / "tarsel_od_probe"
    tmp = tmp_path_factory.mktemp("apophis")
    d = tmp / "data"
    run_probe(probe, "data-measured", d)
    options = T.TarselDataDirOptions()
    options.refresh, options.tier = 2, 3
    ctx = lib.tarsel_context_from_data_dir_with(str(d).encode(), C.byref(options))
    assert ctx, T.last_error(lib)

    epoch, ref, ref_cov = solution_199_conditioned()
    seed = transform(lib, ctx, state(epoch, ref, ref_cov, 2, 1, 10), 0, 0, 0)
    seed_text = ",".join(repr(v) for v in [seed.epoch_mjd_tdb, *seed.elements, *seed.covariance])
    orbit = T.TarselOrbit()
    orbit.state = seed
    orbit.non_grav_dt = math.nan

    arc = filtered_arc(tmp)
    rows, n, _, _ = read_ades(lib, arc)
    psv = ASTROMETRY / "99942_RADAR_2005_2013.psv"
    psv_optical, n_psv_optical, radar, n_radar = read_ades(lib, psv)
    keep = []
    config = real_config(epoch, keep)
    config.solve_for = 0  # the state alone, as the published solution's A2 is conditioned away
    # The probe's two runs go alongside the export's.
    runs = {name: subprocess.Popen([str(probe), "determine", str(d), str(arc), repr(epoch), str(psv) if count else "-",
                                    seed_text], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for name, count in (("optical", 0), ("radar", n_radar))}
    results = {}
    for name, radar_rows, count in (("optical", None, 0), ("radar", radar, n_radar)):
        out = T.TarselDetermineResults()
        assert lib.tarsel_determine(ctx, rows, n, radar_rows, count, C.byref(orbit), 1, C.byref(config),
                                    C.byref(out)) == 0, T.last_error(lib)
        stdout, stderr = runs[name].communicate()
        assert runs[name].returncode == 0, stdout + stderr
        results[name] = (out, json.loads(stdout))
    yield dict(ctx=ctx, probe=probe, data=d, results=results, rows=rows, n=n, n_radar=n_radar, orbit=orbit,
               config=config, ref=(epoch, ref, ref_cov))
    for out, _ in results.values():
        lib.tarsel_determine_results_free(C.byref(out))
    lib.tarsel_observations_free(rows, n)
    lib.tarsel_observations_free(psv_optical, n_psv_optical)
    lib.tarsel_radar_observations_free(radar, n_radar)
    lib.tarsel_context_free(ctx)


@pytest.mark.parametrize("kind", ["optical", "radar"])
def test_apophis_through_the_export_is_the_engine_batch(apophis, kind):
    out, engine = apophis["results"][kind]
    assert out.n_outcomes == 1 and len(engine) == 1
    o = out.outcomes[0]
    assert (o.object_id, o.delivered, o.status) == (b"99942", 1, 0)
    assert_matches_engine(o.result, engine[0])
    assert o.result.n_residuals == apophis["n"] + (apophis["n_radar"] if kind == "radar" else 0)


def cometary_of(lib, ctx, r):
    s = state(r.orbit.epoch_mjd_tdb, r.orbit.state, r.covariance, 0, r.orbit.frame, r.orbit.origin_naif_id)
    return transform(lib, ctx, s, 2, 1, 10)


def test_apophis_meets_solution_199(lib, apophis):
    ctx = apophis["ctx"]
    epoch, ref, ref_cov = apophis["ref"]
    sigma = {}
    for kind in ("optical", "radar"):
        r = apophis["results"][kind][0].outcomes[0].result
        assert r.covariance_representation == 0 and r.converged
        # Reported at the solution's epoch (1e-9 day: the epoch as stored).
        assert abs(r.orbit.epoch_mjd_tdb - epoch) < 1e-9
        ours = cometary_of(lib, ctx, r)
        a = ours.elements[0] / (1.0 - ours.elements[1])
        period = 2.0 * math.pi * math.sqrt(a ** 3) / 0.01720209895
        far = []
        for k in range(6):
            s_ours, s_ref = math.sqrt(ours.covariance[7 * k]), math.sqrt(ref_cov[7 * k])
            d = ours.elements[k] - ref[k]
            if 2 <= k <= 4:
                d = math.remainder(d, 360.0)
            if k == 5:  # perihelion before or after the epoch
                d = math.remainder(d, period)
            # Five combined sigmas: what remains is the force model's (DE405
            # against DE431, no asteroid perturbers) and the weighting's.
            if abs(d) >= 5.0 * math.hypot(s_ours, s_ref):
                far.append((kind, k, d, s_ours, s_ref))
        assert far == []
        sigma[kind] = [math.sqrt(ours.covariance[7 * k]) for k in range(6)]

    for k in range(6):
        s_ref = math.sqrt(ref_cov[7 * k])
        # The radar only adds information (1e-6: two linearisation points).
        assert sigma["optical"][k] >= sigma["radar"][k] * (1.0 - 1e-6), k
        # Our weighting (VFCC2017, nightly de-weighting) against JPL's own:
        # within a factor 2 for i and the node, 0.5 to 5 in the plane.
        assert 0.5 <= sigma["radar"][k] / s_ref <= (2.0 if k in (2, 3) else 5.0), k

    r = apophis["results"]["radar"][0].outcomes[0].result
    delays = [r.residuals[i].radar_residual for i in range(r.n_residuals)
              if r.residuals[i].has_radar and r.residuals[i].obs_id.endswith(b"_delay")]
    dopplers = [r.residuals[i].radar_residual for i in range(r.n_residuals)
                if r.residuals[i].has_radar and r.residuals[i].obs_id.endswith(b"_doppler")]
    assert (len(delays), len(dopplers)) == (17, 29)
    assert all(math.isfinite(x) for x in delays + dopplers)
    # Delay sigmas are 0.2 to 4.5 us, Doppler sigmas 0.1 to 0.25 Hz: a fit that
    # holds the radar does so within a few sigmas of the worst.
    assert math.sqrt(sum(x * x for x in delays) / 17) * 1e6 < 10.0
    assert math.sqrt(sum(x * x for x in dopplers) / 29) < 1.0


# The optical-only determination with rejection off, refined against the same
# observations from its own state and covariance: the refit is already at the
# minimum and moves less than 1e-3 sigma. Two more ten-year fits, the longest
# test of the module.
def test_refining_the_apophis_determination_barely_moves_it(lib, apophis):
    ctx, rows, n = apophis["ctx"], apophis["rows"], apophis["n"]
    config = T.TarselOdConfig.from_buffer_copy(apophis["config"])
    config.rejection.enabled = 0
    out = T.TarselDetermineResults()
    assert lib.tarsel_determine(ctx, rows, n, None, 0, C.byref(apophis["orbit"]), 1, C.byref(config),
                                C.byref(out)) == 0, T.last_error(lib)
    try:
        fit = out.outcomes[0].result
        assert fit.num_rejected == 0 and fit.converged
        orbit = T.TarselOrbit.from_buffer_copy(apophis["orbit"])
        orbit.state = state(fit.orbit.epoch_mjd_tdb, fit.orbit.state, fit.covariance, 0, fit.orbit.frame,
                            fit.orbit.origin_naif_id)
        refined = T.TarselOdResult()
        assert lib.tarsel_refine(ctx, C.byref(orbit), rows, n, C.byref(config), C.byref(refined)) == 0, \
            T.last_error(lib)
        moved = [abs(refined.orbit.state[i] - fit.orbit.state[i]) / math.sqrt(fit.covariance[7 * i])
                 for i in range(6)]
        lib.tarsel_od_result_free(C.byref(refined))
        assert max(moved) < 1e-3, moved
    finally:
        lib.tarsel_determine_results_free(C.byref(out))


# ---- planning on the determined orbit ----------------------------------------

AU_KM = 149597870.7
ARCSEC = 206264.806247
# Twelve stations that observed Apophis, each with its planned sigma (arcsec).
PLAN_STATIONS = (("C40", 1.0), ("568", 0.2), ("A84", 0.8), ("N42", 0.6), ("D20", 0.9), ("071", 0.7),
                 ("O44", 0.5), ("C20", 1.2), ("I22", 0.4), ("H45", 0.6), ("089", 0.8), ("T08", 0.3))


def summary(c):
    """The uncertainty summary's closed form: traces with the km and m/s
    factors, eigvalsh of the position block in km^2, slogdet."""
    import numpy as np
    c = np.asarray(c)
    eig = np.linalg.eigvalsh(c[:3, :3] * AU_KM ** 2)
    return (math.sqrt(np.trace(c[:3, :3])) * AU_KM, math.sqrt(np.trace(c[3:, 3:]) * 2997942777720.7),
            math.sqrt(max(eig[2], 0.0)), math.sqrt(max(eig[0], 0.0)), np.linalg.slogdet(c)[1])


def exported(out, prefix):
    return tuple(getattr(out, f"{prefix}_{n}") for n in
                 ("position_sigma_km", "velocity_sigma_m_s", "semi_major_km", "semi_minor_km", "log_det"))


@pytest.fixture(scope="module")
def planned(lib, apophis):
    """The radar fit of Apophis as the planner takes it: Cartesian about the
    solar-system barycentre (by the library's transform), with its
    covariance, and the Basic tier (planets only) for every prediction."""
    import numpy as np
    ctx = apophis["ctx"]
    r = apophis["results"]["radar"][0].outcomes[0].result
    s = state(r.orbit.epoch_mjd_tdb, r.orbit.state, r.covariance, 0, r.orbit.frame, r.orbit.origin_naif_id)
    orbit = T.TarselOrbit()
    orbit.state = transform(lib, ctx, s, 0, 0, 0)
    orbit.non_grav_dt = math.nan
    config = T.TarselPlanningConfig(force_model=1, epsilon=1e-13, num_threads=-1)
    c0 = np.array(list(orbit.state.covariance)).reshape(6, 6)
    return ctx, orbit, config, c0


def plan(lib, ctx, orbit, config, rows):
    arr = (T.TarselPlannedObservation * len(rows))(*rows)
    out = T.TarselPlanResult()
    status = lib.tarsel_evaluate_plan(ctx, C.byref(orbit), b"99942", arr, len(rows), C.byref(config), C.byref(out))
    return status, out


def optical_row(mjd, code, sigma):
    row = T.TarselPlannedObservation()
    row.epoch_mjd_tdb, row.kind, row.optical_code = mjd, 0, code.encode()
    row.optical_sigma_ra_arcsec = row.optical_sigma_dec_arcsec = sigma
    return row


def planner_ephemeris_config():
    """Predictions made as the planner makes them: Basic tier, ecliptic
    integration, 1e-13, divisor 1000, three light-time iterations to 1e-10
    day."""
    config = T.TarselEphemerisConfig()
    config.propagation.force_model, config.propagation.frame = 1, 1
    config.propagation.epsilon, config.propagation.encounter_timescale_divisor = 1e-13, 1000.0
    config.max_light_time_iterations, config.light_time_tolerance_days = 3, 1e-10
    return config


def sky_partials(lib, ctx, orbit, sites):
    """J (2 x 6 per site: RA cos Dec and Dec in radians by the initial state)
    from central differences of the library's ephemerides at displaced
    initial states."""
    import numpy as np
    # au, au/day: ten times larger steps change J by 3e-6 at most, ten times
    # smaller ones by 4e-5 (the integrator's noise over the step).
    steps = (1e-6,) * 3 + (1e-8,) * 3
    orbits = []
    for k in range(6):
        for sign in (1.0, -1.0):
            o = T.TarselOrbit()
            C.pointer(o)[0] = orbit
            o.state.has_covariance = 0
            o.state.elements[k] = orbit.state.elements[k] + sign * steps[k]
            orbits.append(o)
    config = planner_ephemeris_config()
    arr = (T.TarselOrbit * len(orbits))(*orbits)
    obs = (T.TarselObserverState * len(sites))(*sites)
    out = T.TarselEphemerisResult()
    assert lib.tarsel_generate_ephemeris(ctx, arr, len(orbits), obs, len(sites), C.byref(config),
                                         C.byref(out)) == 0, T.last_error(lib)
    assert out.n_entries == len(orbits) * len(sites)
    e = [(out.entries[i].ra, out.entries[i].dec) for i in range(out.n_entries)]
    lib.tarsel_ephemeris_result_free(C.byref(out))
    jacobians = []
    for j in range(len(sites)):
        jac = np.zeros((2, 6))
        for k in range(6):
            (ra_p, dec_p), (ra_m, dec_m) = e[(2 * k) * len(sites) + j], e[(2 * k + 1) * len(sites) + j]
            cos_dec = math.cos(math.radians(0.5 * (dec_p + dec_m)))
            jac[0, k] = math.radians(math.remainder(ra_p - ra_m, 360.0)) * cos_dec / (2 * steps[k])
            jac[1, k] = math.radians(dec_p - dec_m) / (2 * steps[k])
        jacobians.append(jac)
    return jacobians


# Twelve optical rows at real stations over 2009-2010: the prior summary is
# its closed form, and every cumulative covariance is the inverse of the prior
# information plus J^T W J of the rows so far (W the inverse squared sigmas in
# radians, J over RA cos Dec and Dec). The fit's own covariance barely moves
# under twelve rows (1e-4), so the same orbit is also planned with its
# covariance widened a million times, where the rows' information dominates.
@pytest.mark.parametrize("widening", [1.0, 1e6])
def test_plan_on_apophis_is_the_information_filter(lib, planned, widening):
    import numpy as np
    ctx, orbit, config, c0 = planned
    orbit = T.TarselOrbit.from_buffer_copy(orbit)
    c0 = c0 * widening
    orbit.state.covariance[:] = list(c0.ravel())
    epochs = [54900.0 + 50.0 * k + 0.3 for k in range(len(PLAN_STATIONS))]
    # Listed out of epoch order: the planner sorts them.
    order = list(range(len(PLAN_STATIONS)))[::-1]
    rows = [optical_row(epochs[i], *PLAN_STATIONS[i]) for i in order]
    status, out = plan(lib, ctx, orbit, config, rows)
    assert status == 0, T.last_error(lib)
    try:
        want = summary(c0)
        got = exported(out, "prior")
        # Independent eigen factorisations of the same matrix: a few ulps
        # (the smallest axis carries the rounding of the largest eigenvalue,
        # a few ulps here: the axes are within 1e4).
        assert got[2] / got[3] < 1e4
        assert all(abs(g - w) <= 1e-12 * abs(w) for g, w in zip(got[:4], want[:4])), (got, want)
        # ln det from two LU factorisations differs by the determinant's
        # relative error, up to the condition number (1.6e11) times an ulp.
        assert abs(got[4] - want[4]) <= 1e-11 * abs(want[4]) + 1e-4 * 1.6e11 * 2.2e-16

        sites = [observers(lib, ctx, [code], [t]) for t, (code, _) in zip(epochs, PLAN_STATIONS)]
        assert all(s == 0 for s, _ in sites)
        sites = [rows_[0] for _, rows_ in sites]
        assert [out.candidates[i].obs_code.decode() for i in range(out.n_candidates)] == \
            [code for code, _ in PLAN_STATIONS]
        # J from central differences of the light-time-solved predictions,
        # independent of any partials. The planner's variational partials
        # differ from them by up to 3e-4 (seen under the widened covariance,
        # and between the ephemeris export's own partials and the same
        # differences): 1e-5 holds under the fit's own covariance, where
        # the rows add 1e-4 of the information; widened, the rows carry the
        # posterior and 1e-3 bounds the partials' difference while still
        # catching a wrong weight, cos Dec factor or order.
        oracles = ((sky_partials(lib, ctx, orbit, sites), 1e-5 if widening == 1.0 else 1e-3),)
        for jacobians, tol in oracles:
            info = np.linalg.inv(c0)
            for j, (jac, (_, sigma)) in enumerate(zip(jacobians, PLAN_STATIONS)):
                info = info + jac.T @ np.diag([(ARCSEC / sigma) ** 2] * 2) @ jac
                cumulative = summary(np.linalg.inv(info))
                c = out.candidates[j]
                got = (c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s, c.cumulative_semi_major_km,
                       c.cumulative_semi_minor_km)
                assert all(abs(g - w) <= tol * w for g, w in zip(got, cumulative[:4])), (j, tol, got, cumulative)
                # ln det moves by the sum of the six eigenvalues' relative errors.
                assert abs(c.cumulative_log_det - cumulative[4]) <= 6 * tol + 1e-7, (j, tol)
        assert exported(out, "posterior") == (c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s,
                                              c.cumulative_semi_major_km, c.cumulative_semi_minor_km,
                                              c.cumulative_log_det)
        assert out.posterior_log_det < out.prior_log_det
        if widening > 1.0:  # the rows carry the answer here
            assert out.posterior_position_sigma_km < 0.6 * out.prior_position_sigma_km
    finally:
        lib.tarsel_plan_result_free(C.byref(out))


def radar_row(mjd, tx, rx, snr=math.nan):
    row = T.TarselPlannedObservation()
    row.epoch_mjd_tdb, row.kind = mjd, 1
    row.radar_transmit_station, row.radar_receive_station, row.radar_mode = tx, rx, 0
    row.radar_bandwidth_hz, row.radar_freq_resolution_hz, row.radar_snr = 1.0e6, 0.1, snr
    row.radar_target_h_mag = row.radar_target_visual_albedo = math.nan
    row.radar_target_spin_period_hours = math.nan
    row.radar_target_diameter_km, row.radar_target_radar_albedo, row.radar_integration_s = 0.37, 0.1, 600.0
    return row


# The station table's literals: power (W), linear gain, system temperature
# (K), carrier frequency (Hz).
GOLDSTONE = (450000.0, 25118864.315095823, 15.0, 8.56e9)
GREEN_BANK = (0.0, 39810717.05534969, 18.0, 8.56e9)


def radar_equation(tx, rx, diameter_km, radar_albedo, t_int_s, freq_resolution_hz, range_km):
    wavelength = 299792458.0 / tx[3]
    cross_section = math.pi / 4.0 * (1000.0 * diameter_km) ** 2 * radar_albedo
    return (math.sqrt(t_int_s) * tx[0] * tx[1] * rx[1] * wavelength ** 2 * cross_section /
            (math.sqrt(freq_resolution_hz) * (4.0 * math.pi) ** 3 * (1000.0 * range_km) ** 4 * 1.380649e-23 * rx[2]))


# One radar row for each pair the presets allow (Goldstone transmitting,
# Goldstone or Green Bank receiving) on the determined orbit in 2010: the SNR
# is the radar equation at the row's range; a given SNR ignores the target;
# Arecibo, either way round, is refused as defunct.
def test_radar_rows_on_apophis(lib, planned):
    ctx, orbit, config, _ = planned
    t = 55400.5
    status, out = plan(lib, ctx, orbit, config, [radar_row(t, 0, 0), radar_row(t + 1.0, 0, 1)])
    assert status == 0, T.last_error(lib)
    try:
        assert out.n_candidates == 2
        for c, rx in zip((out.candidates[0], out.candidates[1]), (GOLDSTONE, GREEN_BANK)):
            assert c.kind == 1 and c.radar_mode == 0 and c.radar_range_km > 0.1 * AU_KM
            want = radar_equation(GOLDSTONE, rx, 0.37, 0.1, 600.0, 0.1, c.radar_range_km)
            # The same products in another order: a few ulps apart.
            assert abs(c.radar_snr - want) <= 1e-12 * want
    finally:
        lib.tarsel_plan_result_free(C.byref(out))

    plain = radar_row(t, 0, 1, snr=15.0)
    noisy = radar_row(t, 0, 1, snr=15.0)
    noisy.radar_target_diameter_km, noisy.radar_target_radar_albedo = -1.0, 0.0  # never read
    noisy.radar_target_h_mag, noisy.radar_target_visual_albedo = 19.0, -3.0
    noisy.radar_integration_s = math.nan
    (s1, a), (s2, b) = plan(lib, ctx, orbit, config, [plain]), plan(lib, ctx, orbit, config, [noisy])
    assert (s1, s2) == (0, 0), T.last_error(lib)
    assert a.candidates[0].radar_snr == b.candidates[0].radar_snr == 15.0
    assert a.posterior_log_det == b.posterior_log_det < a.prior_log_det
    lib.tarsel_plan_result_free(C.byref(a))
    lib.tarsel_plan_result_free(C.byref(b))

    for tx, rx, role in ((2, 0, "transmit"), (0, 2, "receive")):
        status, out = plan(lib, ctx, orbit, config, [radar_row(t, tx, rx)])
        assert status == -3
        assert T.last_error(lib) == ("planning failed: Propagation error: invalid radar measurement spec: "
                                     f"{role} station 251 is defunct (since 2020) \u2014 cannot be scheduled")
        assert not out.candidates


# The export hands the engine's plan evaluation over unchanged: the probe runs
# evaluate_plan on the same orbit, rows and settings, and every number of the
# record is the engine's, bit for bit.
def test_plan_export_is_the_engine_planner(lib, apophis, planned):
    ctx, orbit, config, _ = planned
    epochs = [54900.0 + 50.0 * k + 0.3 for k in range(len(PLAN_STATIONS))]
    rows = [optical_row(t, code, sigma) for t, (code, sigma) in zip(epochs, PLAN_STATIONS)][::-1]
    status, out = plan(lib, ctx, orbit, config, rows)
    assert status == 0, T.last_error(lib)
    seed = ",".join(repr(v) for v in [orbit.state.epoch_mjd_tdb, *orbit.state.elements, *orbit.state.covariance])
    text = ";".join(f"{r.epoch_mjd_tdb!r}:{r.optical_code.decode()}:{r.optical_sigma_ra_arcsec!r}" for r in rows)
    engine = json.loads(run_probe(apophis["probe"], "plan", apophis["data"], seed, text).stdout)
    try:
        assert out.orbit_id == engine["label"].encode() == b"99942"
        assert list(exported(out, "prior")) == engine["prior"]
        assert list(exported(out, "posterior")) == engine["posterior"]
        assert out.active_width == 6 and out.n_candidates == len(engine["candidates"]) == len(rows)
        for i, e in enumerate(engine["candidates"]):
            c = out.candidates[i]
            assert (c.candidate_index, c.obs_code.decode(), bool(c.observable), c.kind) == \
                (e["index"], e["obs_code"], e["observable"], 0)
            assert [c.along_track_sigma_arcsec, c.cross_track_sigma_arcsec, c.ra_sigma_arcsec, c.dec_sigma_arcsec,
                    c.position_angle_deg, c.marginal_volume_reduction, c.marginal_position_improvement,
                    c.post_along_track_sigma_arcsec, c.post_cross_track_sigma_arcsec] == e["values"], i
            assert [c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s, c.cumulative_semi_major_km,
                    c.cumulative_semi_minor_km, c.cumulative_log_det] == e["cumulative"], i
            assert math.isnan(c.radar_snr) and c.radar_mode == -1 and not c.radar_provenance
        assert [[r.epoch_mjd_tdb, r.ra_deg, r.dec_deg] for r in out.ephemeris[:out.n_ephemeris]] == \
            engine["ephemeris"]
        assert out.n_ephemeris == len(rows)
    finally:
        lib.tarsel_plan_result_free(C.byref(out))


# ---- debiasing without a home directory ---------------------------------------

NO_HOME_SCRIPT = r"""
import ctypes as C, sys
sys.path.insert(0, sys.argv[1])
import tarsel_ctypes as T
lib = T.load(sys.argv[2])
ctx = lib.tarsel_context_new_minimal(sys.argv[3].encode(), sys.argv[4].encode())
rows, radar = C.POINTER(T.TarselObservation)(), C.POINTER(T.TarselRadarObservation)()
n, n_radar = C.c_size_t(), C.c_size_t()
text = open(sys.argv[5], "rb").read()
assert lib.tarsel_read_ades(text, C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)) == 0
for resolution in (0, 1):
    config = T.TarselOdConfig()
    config.debiasing.enabled, config.debiasing.resolution = 1, resolution
    out = T.TarselDetermineResults()
    print(lib.tarsel_determine(ctx, rows, n.value, None, 0, None, 0, C.byref(config), C.byref(out)))
    print(T.last_error(lib))
lib.tarsel_observations_free(rows, n.value)
lib.tarsel_context_free(ctx)
"""


# Debiasing from the default data directory for a process with no home
# directory (no HOME, no XDG_DATA_HOME, no TARSEL_DATA_DIR, a user id without
# a passwd entry): the settings are refused with the load text naming the
# file tried, for each resolution; the process does not crash.
def test_debiasing_without_a_home_directory_is_refused(libtarsel_path):
    import os
    import shutil
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("running as a user without a passwd entry needs root and setpriv")
    uid = next(u for u in range(54321, 60000) if not _has_passwd_entry(u))
    preload = " ".join(subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                                      check=True).stdout.strip() for name in ("libasan.so", "libstdc++.so"))
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_DATA_HOME", "TARSEL_DATA_DIR")}
    # The boundary-sanitised library needs its runtime loaded first.
    env.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0:handle_sigill=1")
    kernels = ROOT / "tests" / "data" / "kernels"
    p = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "/usr/bin/python3", "-c",
                        NO_HOME_SCRIPT, str(ROOT / "tarsel-c" / "tests"), str(libtarsel_path),
                        str(kernels / "de430-2015-03-02.bsp"), str(kernels / "gm_de440.tpc"),
                        str(ASTROMETRY / "2008TC3.txt")], capture_output=True, text=True, env=env, cwd="/")
    assert p.returncode == 0, p.stdout + p.stderr
    way_out = ("; provide a debiasing table there, name one in debiasing.bias_dat_path, or turn debiasing off "
               "(debiasing.enabled = false) to determine without it")
    assert p.stdout.splitlines() == [
        "-1", "failed to load debiasing table from <default data directory>/bias.dat: "
              "platform data directory unavailable; set TARSEL_DATA_DIR" + way_out,
        "-1", "failed to load debiasing table from <default data directory>/bias_hires.dat: "
              "platform data directory unavailable; set TARSEL_DATA_DIR" + way_out]


def _has_passwd_entry(uid):
    import pwd
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


def test_apophis_residual_and_fit_summary_rows_in_every_format(lib, apophis, parquet_checker, tmp_path):
    """The radar fit's residual table (optical rows and the delays and
    Dopplers together) and its fit summary, written by the result-file
    writers and read back in the three formats; the radar rows are the ones
    the 2008 TC3 table of the writers' own tests cannot show."""
    from test_result_files import (FIT_COLUMNS, RESIDUAL_COLUMNS, check_all_formats, fit_expected, fit_rows,
                                   fit_summary_of, read_csv, record_fields, residual_expected)
    out, _ = apophis["results"]["radar"]
    o = out.outcomes[0]
    r = o.result
    fields = [record_fields(r.residuals[i]) for i in range(r.n_residuals)]
    paths = check_all_formats(lib, parquet_checker, tmp_path, "residuals", r.residuals, r.n_residuals,
                              [residual_expected(f) for f in fields], RESIDUAL_COLUMNS, residual=True)
    names = [name for name, _ in RESIDUAL_COLUMNS]
    _, written = read_csv(paths["csv"], [k for _, k in RESIDUAL_COLUMNS])
    kinds = [row[names.index("radar_kind")] for row in written]
    assert (kinds.count("delay"), kinds.count("doppler")) == (17, 29)
    assert len(written) == apophis["n"] + apophis["n_radar"]
    assert sum(row[names.index("selected")] for row in written) == r.num_selected

    summary = fit_summary_of(o.object_id, r)
    paths = check_all_formats(lib, parquet_checker, tmp_path, "fit_summary", fit_rows([summary]), 1,
                              [fit_expected(summary)], FIT_COLUMNS)
    _, written = read_csv(paths["csv"], [k for _, k in FIT_COLUMNS])
    assert written[0][:6] == ["99942", "delivered", bool(r.converged), r.iterations, r.num_obs, r.num_selected]
