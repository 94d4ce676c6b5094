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
    export and in the probe, once for the module: four fits over ten years of
    observations, the reason this module takes its ten-odd seconds."""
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
    results = {}
    for name, radar_rows, count in (("optical", None, 0), ("radar", radar, n_radar)):
        out = T.TarselDetermineResults()
        assert lib.tarsel_determine(ctx, rows, n, radar_rows, count, C.byref(orbit), 1, C.byref(config),
                                    C.byref(out)) == 0, T.last_error(lib)
        engine = json.loads(run_probe(probe, "determine", d, arc, repr(epoch), psv if count else "-",
                                      seed_text).stdout)
        results[name] = (out, engine)
    yield dict(ctx=ctx, results=results, ref=(epoch, ref, ref_cov), n=n, n_radar=n_radar)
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
