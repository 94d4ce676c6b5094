"""What the extension module adds to orbit determination and ADES reading:

- _determine of Apophis (ten years of optical astrometry, 2004-2015, and the
  2005-2013 radar delays and Dopplers, seeded with JPL solution 199 made
  Cartesian) beside tarsel_determine through ctypes on the same records and
  the same settings record; the module's time includes reading the
  observation, radar, orbit and configuration dictionaries and building the
  fit dictionary;
- _read_ades of the whole 99942.dat beside tarsel_read_ades (and the free of
  its rows) on the same text; the module's time includes its columns.

Run by hand, not in CI, from a plain Release build (no sanitiser), pinned to
one core:

    build/tarsel-c/tarsel_od_probe data-measured /tmp/od-data
    taskset -c 5 /usr/bin/python3 bench/od_calls_python.py build /tmp/od-data

Medians of runs made in turn (module, export, module, ...)."""
import ctypes as C
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT), str(ROOT / "tarsel-c" / "tests")]
import tarsel_ctypes as T  # noqa: E402
from test_od_apophis import solution_199_conditioned  # noqa: E402
from test_od_records import PERTURBERS  # noqa: E402

ASTROMETRY = ROOT / "tests" / "data" / "astrometry"


def alternating_medians(first, second, runs):
    """Medians of two calls made in turn, so that load drifting on a shared
    machine weighs on both alike."""
    times = ([], [])
    for _ in range(runs):
        for fn, out in zip((first, second), times):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def read(lib, text):
    rows, n = C.POINTER(T.TarselObservation)(), C.c_size_t()
    radar, n_radar = C.POINTER(T.TarselRadarObservation)(), C.c_size_t()
    assert lib.tarsel_read_ades(text, C.byref(rows), C.byref(n), C.byref(radar), C.byref(n_radar)) == 0, \
        T.last_error(lib)
    return rows, n.value, radar, n_radar.value


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    data_dir = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    sys.path.insert(0, str(build / "tarsel-py"))
    import _tarsel_rs as m
    import _tarsel_seam as seam
    m._initialize(data_dir, refresh=False)
    lib = T.load(build / "tarsel-c" / "libtarsel.so")
    options = T.TarselDataDirOptions()
    options.refresh, options.tier = 2, 3
    ctx = lib.tarsel_context_from_data_dir_with(data_dir.encode(), C.byref(options))
    assert ctx, T.last_error(lib)

    # _read_ades of the whole file.
    text = (ASTROMETRY / "99942.dat").read_text(encoding="utf-8")
    raw = text.encode()

    def capi_read():
        rows, n, radar, n_radar = read(lib, raw)
        lib.tarsel_observations_free(rows, n)
        lib.tarsel_radar_observations_free(radar, n_radar)

    n_records = len(m._read_ades(text)["stn"])
    module, direct = alternating_medians(lambda: m._read_ades(text), capi_read, max(runs, 20))
    print(f"_read_ades of 99942.dat ({n_records} records): {module * 1e3:.2f} ms")
    print(f"tarsel_read_ades through ctypes, same text:  {direct * 1e3:.2f} ms "
          f"(module - export = {(module - direct) / n_records * 1e6:.2f} us per observation)")

    # _determine of the Apophis arc with the radar.
    lines = text.splitlines(keepends=True)
    arc = "".join(line for line in lines if "2004 03 15" <= line[15:25] <= "2015 01 03")
    obs = m._read_ades(arc)
    radar_text = (ASTROMETRY / "99942_RADAR_2005_2013.psv").read_bytes()
    radar = m._read_ades(radar_text.decode())["radar"]
    epoch, ref, ref_cov = solution_199_conditioned()
    seed = m._transform_coordinates(np.array([epoch]), np.array([ref]), np.array(ref_cov).reshape(1, 6, 6),
                                    np.array([True]), np.array([2], np.int32), np.array([1], np.int32),
                                    np.array([10], np.int32), 0, 0, 0)
    config = {"debiasing": {"enabled": False}, "excluded_perturbers_naif": [2000000 + a for a in PERTURBERS],
              "solve_for": "state_only", "output_epoch": {"mode": "explicit", "mjd_tdb": epoch}}
    rows, n, _, _ = read(lib, arc.encode())
    optical_of_radar, n_optical_of_radar, radar_rows, n_radar = read(lib, radar_text)
    start = T.TarselOrbit()
    start.state.epoch_mjd_tdb = float(seed["epochs"][0])
    start.state.elements[:] = seed["elements"][0].tolist()
    start.state.covariance[:] = seed["covariances"][0].ravel().tolist()
    start.state.has_covariance = 1
    start.non_grav_dt = start.non_grav_dt_variance = start.phot_h = start.srp_amrat_variance = float("nan")
    start.phot_system = -1
    start.orbit_id = b"orbit_0"
    record = T.TarselOdConfig.from_buffer_copy(seam.od_config_record(config))

    def capi_determine():
        out = T.TarselDetermineResults()
        assert lib.tarsel_determine(ctx, rows, n, radar_rows, n_radar, C.byref(start), 1, C.byref(record),
                                    C.byref(out)) == 0, T.last_error(lib)
        lib.tarsel_determine_results_free(C.byref(out))

    def module_determine():
        assert m._determine(obs, config, {"solution 199": seed}, radar)["objects"][0]["delivered"]

    module, direct = alternating_medians(module_determine, capi_determine, runs)
    print(f"_determine of Apophis ({n} optical, {n_radar} radar): {module:.3f} s")
    print(f"tarsel_determine through ctypes, same records:   {direct:.3f} s "
          f"(module / export = {module / direct:.4f})")
    lib.tarsel_observations_free(rows, n)
    lib.tarsel_observations_free(optical_of_radar, n_optical_of_radar)
    lib.tarsel_radar_observations_free(radar_rows, n_radar)
    lib.tarsel_context_free(ctx)


if __name__ == "__main__":
    main()
