"""Python's csv and json modules beside the library's writers on one table:
100,000 ephemeris rows and 100,000 residual rows of realistic values, written
to a scratch directory under $TMPDIR (else /tmp). Run by hand, not in CI:

    /usr/bin/python3 bench/result_files_python.py build/tarsel-c/libtarsel.so

Python writes the rows as dictionaries keyed by column (json.dump with
indent=2, csv.writer with repr of each double), the library from the C
records holding the same values. Medians of five runs, in milliseconds."""
import csv
import ctypes as C
import json
import math
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tarsel-c" / "tests"))
import tarsel_ctypes as T  # noqa: E402

N = 100_000
NAN = float("nan")

EPHEMERIS = ["epoch_mjd_tdb", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle", "elongation",
             "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation",
             "position_angle", "sky_rate"]
RESIDUAL_DOUBLES = [n for n, t in T.TarselResidualRow._fields_ if t is C.c_double]
STATUS = {0: "accepted", 4: "adaptive"}


def ephemeris_table(rng):
    codes = [b"500", b"I41", b"F51", b"G96", b"703"]
    rows = []
    for i in range(N):
        d = {"orbit_id": f"orbit_{i // 100}", "obs_code": codes[i % 5].decode()}
        for name in EPHEMERIS:
            d[name] = rng.uniform(-1.0, 1.0) * 10 ** rng.randrange(-3, 3)
        d["epoch_mjd_tdb"] = 60000.0 + 365.25 * i / N
        rows.append(d)
    records = (T.TarselEphemerisRow * N)()
    ids = [C.create_string_buffer(d["orbit_id"].encode()) for d in rows]
    for r, d, oid in zip(records, rows, ids):
        r.orbit_id = C.cast(oid, C.c_void_p)
        r.obs_code = d["obs_code"].encode()
        for name in EPHEMERIS:
            setattr(r, name, d[name])
    return rows, records, ids


def residual_table(rng):
    rows = []
    for i in range(N):
        radar = i % 50 == 49
        d = {"object_id": "99942", "obs_id": f"obs{1000000 + i}", "obs_code": "G96", "ast_cat": "" if radar else "Gaia2"}
        for name in RESIDUAL_DOUBLES:
            d[name] = rng.gauss(0.0, 0.3)
        for name in ("radar_residual", "radar_chi2", "radar_probability", "radar_variance"):
            if not radar:
                d[name] = NAN
        d.update(dof=2, selected=i % 20 != 19, rejection_reason=STATUS[4 if i % 20 == 19 else 0],
                 radar_dof=int(radar), has_radar=radar, radar_kind="delay" if radar else "")
        rows.append(d)
    records = (T.TarselResidualRow * N)()
    texts = []
    for r, d in zip(records, rows):
        oid, cat = d["obs_id"].encode(), d["ast_cat"].encode() or None
        texts += [oid, cat]
        r.obs_id, r.object_id, r.ast_cat, r.obs_code = oid, b"99942", cat, b"G96"
        for name in RESIDUAL_DOUBLES:
            setattr(r, name, d[name])
        r.dof, r.selected, r.radar_dof, r.has_radar = 2, int(d["selected"]), d["radar_dof"], int(d["has_radar"])
        r.rejection_reason = 4 if d["rejection_reason"] == "adaptive" else 0
    return rows, records, texts


def python_csv(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(rows[0].keys())
        for d in rows:
            w.writerow([repr(v) if isinstance(v, float) else v for v in d.values()])


def python_json(path, rows):
    with open(path, "w") as f:
        json.dump([{k: (v if not isinstance(v, float) or math.isfinite(v) else None) for k, v in d.items()}
                   for d in rows], f, indent=2, ensure_ascii=False)


def median_ms(fn, *args):
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
        os.remove(args[0])
    return 1000.0 * statistics.median(times)


def main():
    lib = T.load(sys.argv[1])
    rng = random.Random(44)
    with tempfile.TemporaryDirectory() as d:
        for family, (rows, records, _keep) in (("ephemeris", ephemeris_table(rng)),
                                              ("residuals", residual_table(rng))):
            def library(fmt):
                fn = getattr(lib, f"tarsel_{family}_write_{fmt}")

                def write(path):
                    assert fn(str(path).encode(), records, N) == 0, T.last_error(lib)
                return write
            p = pathlib.Path(d)
            print(f"{family}: library csv {median_ms(library('csv'), p / 'a.csv'):.0f} ms,"
                  f" json {median_ms(library('json'), p / 'a.json'):.0f} ms,"
                  f" parquet {median_ms(library('parquet'), p / 'a.parquet'):.0f} ms;"
                  f" python csv {median_ms(python_csv, p / 'b.csv', rows):.0f} ms,"
                  f" json {median_ms(python_json, p / 'b.json', rows):.0f} ms")


if __name__ == "__main__":
    main()
