"""Apophis determined from Python: ten years of optical astrometry (2004-2015)
read with _read_ades, the 2005-2013 radar delays and Dopplers passed as the
radar dictionary that _read_ades returns for the radar file, seeded with JPL
solution 199 made Cartesian with _transform_coordinates, on DE405 with the
measured Earth orientation. The determine export called through ctypes on
the same records and the same settings record is the oracle."""
import json
import math
import subprocess

import pytest

from pymodule_support import ROOT, run_python

ASTROMETRY = ROOT / "tests" / "data" / "astrometry"

SCRIPT = r"""
import ctypes as C, json, math, sys
import numpy as np
sys.path.insert(0, TESTS)
import tarsel_ctypes as T
import _tarsel_rs as m
import _tarsel_seam as seam

m._initialize(DATA_DIR, refresh=False)
lines = open(ASTROMETRY + "/99942.dat", encoding="utf-8").read().splitlines(keepends=True)
arc = "".join(line for line in lines if "2004 03 15" <= line[15:25] <= "2015 01 03")
obs = m._read_ades(arc)
radar = m._read_ades(ASTROMETRY + "/99942_RADAR_2005_2013.psv")["radar"]
epoch, ref, ref_cov = SEED
seed = m._transform_coordinates(np.array([epoch]), np.array([ref]), np.array(ref_cov).reshape(1, 6, 6),
                                np.array([True]), np.array([2], np.int32), np.array([1], np.int32),
                                np.array([10], np.int32), 0, 0, 0)
config = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": PERTURBERS, "solve_for": "state_only",
          "output_epoch": {"mode": "explicit", "mjd_tdb": epoch}}
import time
t0 = time.perf_counter()
out = m._determine(obs, config, {"solution 199": seed}, radar)
t_module = time.perf_counter() - t0
fit = out["objects"][0]

lib = T.load(LIB)
options = T.TarselDataDirOptions()
options.refresh, options.tier = 2, 3
ctx = lib.tarsel_context_from_data_dir_with(DATA_DIR.encode(), C.byref(options))
assert ctx, T.last_error(lib)
def read(data):
    rows, n = C.POINTER(T.TarselObservation)(), C.c_size_t()
    rr, nr = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
    assert lib.tarsel_read_ades(data, C.byref(rows), C.byref(n), C.byref(rr), C.byref(nr)) == 0
    return rows, n.value, rr, nr.value
rows, n, _, _ = read(arc.encode())
_, _, radar_rows, n_radar = read(open(ASTROMETRY + "/99942_RADAR_2005_2013.psv", "rb").read())
start = T.TarselOrbit()
start.state.epoch_mjd_tdb = float(seed["epochs"][0])
start.state.elements[:] = seed["elements"][0].tolist()
start.state.covariance[:] = seed["covariances"][0].ravel().tolist()
start.state.has_covariance = 1
start.state.representation, start.state.frame, start.state.origin = 0, 0, 0
start.non_grav_dt = start.non_grav_dt_variance = start.phot_h = start.srp_amrat_variance = math.nan
start.phot_system = -1
start.orbit_id = b"orbit_0"
record = T.TarselOdConfig.from_buffer_copy(seam.od_config_record(config))
direct = T.TarselDetermineResults()
# The optical-only fit, which the published solution's gates are also about,
# runs beside the export's (both let go of the interpreter), so it adds no
# time on two cores: the radar fit above cannot stand in for it.
optical = {}
import threading
worker = threading.Thread(target=lambda: optical.update(m._determine(obs, config, {"solution 199": seed})))
worker.start()
t0 = time.perf_counter()
assert lib.tarsel_determine(ctx, rows, n, radar_rows, n_radar, C.byref(start), 1, C.byref(record),
                            C.byref(direct)) == 0, T.last_error(lib)
t_export = time.perf_counter() - t0
worker.join()
def cometary(f):
    out = m._transform_coordinates(np.array([f["orbit_epoch"]]), np.array([[f[k] for k in (
        "orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]]),
        np.array(f["covariance"]).reshape(1, 6, 6), np.array([True]), np.array([0], np.int32),
        np.array([f["orbit_frame"]], np.int32), np.array([f["orbit_origin"]], np.int32), 2, 1, 10)
    return {"epoch": f["orbit_epoch"], "converged": f["converged"],
            "covariance_representation": f["covariance_representation"],
            "elements": out["elements"][0].tolist(), "covariance": out["covariances"][0].ravel().tolist()}
c = direct.outcomes[0].result
res = [c.residuals[i] for i in range(c.n_residuals)]
def same(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))
stats = ["num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2", "rms_ra", "rms_dec",
         "rms_combined", "weighted_rms_ra", "weighted_rms_dec", "weighted_rms_combined", "mean_ra", "mean_dec",
         "std_ra", "std_dec", "rms_along_track", "rms_cross_track"]
state = [fit[k] for k in ("orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz")]
report = {
    "seconds": [t_module, t_export], "n_optical": len(obs["stn"]), "n_radar": len(radar["obs_time"]), "delivered": fit["delivered"],
    "object_id": fit["object_id"], "unmatched": out["unmatched_orbit_ids"], "n_residuals": len(fit["obs_ids"]),
    "radar_kinds": [k for k in fit["radar_kinds"] if k is not None],
    "cometary": {"radar": cometary(fit), "optical": cometary(optical["objects"][0])},
    "optical_residuals": len(optical["objects"][0]["obs_ids"]),
    "radar_residuals": {kind: [x for x, k in zip(fit["radar_residuals"].tolist(), fit["radar_kinds"]) if k == kind]
                        for kind in ("delay", "doppler")},
    "bitwise": {
        "epoch": c.orbit.epoch_mjd_tdb == fit["orbit_epoch"],
        "state": list(c.orbit.state) == state,
        "covariance": list(c.covariance) == fit["covariance"],
        "summary": all(getattr(c, k) == fit["summary_" + k] for k in stats),
        "obs_ids": [r.obs_id.decode() for r in res] == fit["obs_ids"],
        "ra": same([r.ra_residual_arcsec for r in res], fit["ra_residuals"].tolist()),
        "dec": same([r.dec_residual_arcsec for r in res], fit["dec_residuals"].tolist()),
        "radar": same([r.radar_residual if r.has_radar else math.nan for r in res],
                      fit["radar_residuals"].tolist()),
        "selected": [bool(r.selected) for r in res] == fit["selecteds"].tolist(),
    },
}
lib.tarsel_determine_results_free(C.byref(direct))
lib.tarsel_context_free(ctx)
print(json.dumps(report))
"""


def test_apophis_with_radar_equals_the_export(build_dir, libtarsel_path, tmp_path):
    # About twenty-five seconds: two ten-year determinations with the radar
    # (the module's and the export's). The radar route and the seeded
    # determination of real data are what the 2008 TC3 case cannot show.
    apophis_case = __import__("test_od_apophis")
    epoch, ref, ref_cov = apophis_case.solution_199_conditioned()
    perturbers = [2000000 + a for a in __import__("test_od_records").PERTURBERS]
    data = tmp_path / "data"
    probe = build_dir / "tarsel-c" / "tarsel_od_probe"
    subprocess.run([str(probe), "data-measured", str(data)], check=True, capture_output=True, text=True)
    prelude = (f"TESTS = {str(ROOT / 'tarsel-c' / 'tests')!r}\nLIB = {str(libtarsel_path)!r}\n"
               f"DATA_DIR = {str(data)!r}\nASTROMETRY = {str(ASTROMETRY)!r}\n"
               f"SEED = {(epoch, list(ref), list(ref_cov))!r}\nPERTURBERS = {perturbers!r}\n")
    proc = run_python(build_dir, prelude + SCRIPT, timeout=900)
    assert proc.returncode == 0, proc.stderr
    r = json.loads(proc.stdout.splitlines()[-1])
    assert r["n_radar"] == 46
    assert r["delivered"] is True and r["object_id"] == "99942" and r["unmatched"] == []
    assert r["n_residuals"] == r["n_optical"] + 46
    assert sorted(set(r["radar_kinds"])) == ["delay", "doppler"] and len(r["radar_kinds"]) == 46
    assert all(r["bitwise"].values()), r["bitwise"]
    print("determination seconds (module, export):", r["seconds"])

    # The published solution's gates, on the module's own fits (the optical
    # fit is the module's alone; the radar fit is the export's bit for bit).
    period_of = lambda q, e: 2.0 * math.pi * math.sqrt((q / (1.0 - e)) ** 3) / 0.01720209895
    sigma = {}
    assert r["optical_residuals"] == r["n_optical"]
    for kind in ("optical", "radar"):
        fit = r["cometary"][kind]
        assert fit["covariance_representation"] == "cartesian" and fit["converged"], (kind, fit)
        # Reported at the solution's epoch (1e-9 day: the epoch as stored).
        assert abs(fit["epoch"] - epoch) < 1e-9
        ours, cov = fit["elements"], fit["covariance"]
        far = []
        for k in range(6):
            s_ours, s_ref = math.sqrt(cov[7 * k]), math.sqrt(ref_cov[7 * k])
            d = ours[k] - ref[k]
            if 2 <= k <= 4:
                d = math.remainder(d, 360.0)
            if k == 5:  # perihelion before or after the epoch
                d = math.remainder(d, period_of(ours[0], ours[1]))
            # Five combined sigmas: what remains is the force model's (DE405
            # against DE431, no asteroid perturbers) and the weighting's.
            if abs(d) >= 5.0 * math.hypot(s_ours, s_ref):
                far.append((kind, k, d, s_ours, s_ref))
        assert far == []
        sigma[kind] = [math.sqrt(cov[7 * k]) for k in range(6)]
    for k in range(6):
        s_ref = math.sqrt(ref_cov[7 * k])
        # The radar only adds information (1e-6: two linearisation points).
        assert sigma["optical"][k] >= sigma["radar"][k] * (1.0 - 1e-6), k
        # Our weighting (VFCC2017, nightly de-weighting) against JPL's own:
        # within a factor 2 for i and the node, 0.5 to 5 in the plane.
        assert 0.5 <= sigma["radar"][k] / s_ref <= (2.0 if k in (2, 3) else 5.0), k
    delays, dopplers = r["radar_residuals"]["delay"], r["radar_residuals"]["doppler"]
    assert (len(delays), len(dopplers)) == (17, 29)
    assert all(math.isfinite(x) for x in delays + dopplers)
    # Delay sigmas are 0.2 to 4.5 us, Doppler sigmas 0.1 to 0.25 Hz: a fit that
    # holds the radar does so within a few sigmas of the worst.
    assert math.sqrt(sum(x * x for x in delays) / 17) * 1e6 < 10.0
    assert math.sqrt(sum(x * x for x in dopplers) / 29) < 1.0
