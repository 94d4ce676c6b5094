"""Observer states and optical ephemerides through the C interface.

The context is the tests' fixture data directory with measured Earth
orientation (the IERS C04 kernel, 1962-2022) in place of the synthetic
historical one, so that sites can be checked against astropy, which places
them from its own IERS tables. The planetary kernel is read independently
with python3-jplephem; the ephemeris is checked against the JPL observer
table of Ceres.
"""
import ctypes as C
import json
import math
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

import tarsel_ctypes as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "tests" / "data" / "kernels"
AU_KM = 149597870.7
DAY = 86400.0
EPS = 84381.448 / 3600.0 * math.pi / 180.0
EARTH_RADIUS_KM = 6378.137


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return T.load(libtarsel_path)


@pytest.fixture(scope="module")
def ctx(lib, build_dir, tmp_path_factory):
    d = tmp_path_factory.mktemp("capi_observers")
    subprocess.run([str(build_dir / "trelline" / "trelline_context_probe"), "fixture", str(d)], check=True)
    # Measured Earth orientation serves every epoch before the fixture's
    # synthetic high-precision kernel takes over (MJD 54900).
    shutil.copyfile(KERNELS / "earth_itrf93_c04_1962_2022.bpc", d / "earth_620120_260806.bpc")
    options = T.TarselDataDirOptions(2, 2)  # strict offline, Basic
    handle = lib.tarsel_context_from_data_dir_with(str(d).encode(), C.byref(options))
    assert handle, T.last_error(lib)
    yield handle
    lib.tarsel_context_free(handle)


def observers(lib, ctx, codes, epochs, frame=0, origin=0):
    arr = (C.c_char_p * len(codes))(*[c.encode() for c in codes])
    ep = (C.c_double * len(epochs))(*epochs)
    out = T.TarselObserverResult()
    status = lib.tarsel_get_observers(ctx, arr, len(codes), ep, len(epochs), frame, origin, C.byref(out))
    if status != 0:
        return status, T.last_error(lib)
    rows = [T.TarselObserverState.from_buffer_copy(out.rows[i]) for i in range(out.n_rows)]
    lib.tarsel_observer_result_free(C.byref(out))
    return status, rows


def site_km(code):
    codes = json.loads((ROOT / "tests" / "data" / "obscodes" / "obscodes_extended.json").read_text())
    e = codes[code]
    lam = math.radians(float(e["longitude"]))
    rc, rs = float(e["rhocosphi"]), float(e["rhosinphi"])
    return np.array([EARTH_RADIUS_KM * rc * math.cos(lam), EARTH_RADIUS_KM * rc * math.sin(lam),
                     EARTH_RADIUS_KM * rs])


EPOCHS = [50800.3, 51544.75, 52300.1, 53100.6, 53900.45, 54500.9]  # TDB, 1997-2008


@pytest.mark.filterwarnings("ignore:leap-second file is expired")
def test_a_site_agrees_with_astropy_gcrs(lib, ctx):
    """astropy places the site from its own IERS-B Earth orientation (the same
    C04 series the kernel was made from) with full IAU 2006/2000A
    precession-nutation: 0.5 m and 0.1 mm/s leave room for the kernel's fit."""
    from astropy import units as u
    from astropy.coordinates import EarthLocation
    from astropy.time import Time
    from astropy.utils import iers
    iers.conf.auto_download = False
    status, rows = observers(lib, ctx, ["568"], EPOCHS, origin=399)
    assert status == 0, rows
    x, y, z = site_km("568")
    loc = EarthLocation.from_geocentric(x * u.km, y * u.km, z * u.km)
    for mjd, row in zip(EPOCHS, rows):
        pos, vel = loc.get_gcrs_posvel(Time(mjd, format="mjd", scale="tdb"))
        got = np.array(row.state[:])
        assert np.max(np.abs(got[:3] * AU_KM - pos.xyz.to_value(u.km))) < 0.5e-3, mjd
        assert np.max(np.abs(got[3:] * AU_KM / DAY - vel.xyz.to_value(u.km / u.s))) < 1e-7, mjd
        assert row.origin_naif_id == 399 and row.frame == 0 and row.obs_code == b"568"
        assert row.observing_night > 19970000


def test_frames_origins_and_order(lib, ctx):
    status, bary = observers(lib, ctx, ["568", "F51"], EPOCHS[:3])
    assert status == 0, bary
    # Code-major: the first code's three epochs, then the second's.
    assert [r.obs_code for r in bary] == [b"568"] * 3 + [b"F51"] * 3
    assert [r.epoch_mjd_tdb for r in bary] == EPOCHS[:3] * 2
    _, ecl = observers(lib, ctx, ["568", "F51"], EPOCHS[:3], frame=1)
    _, geo = observers(lib, ctx, ["568", "F51"], EPOCHS[:3], origin=399)
    spk = SPK.open(str(KERNELS / "de405s_littleendian.bsp"))
    c, s = math.cos(EPS), math.sin(EPS)
    rot = np.array([[1, 0, 0], [0, c, s], [0, -s, c]])
    for b, e, g in zip(bary, ecl, geo):
        sb = np.array(b.state[:])
        se = np.array(e.state[:])
        # One rotation by the obliquity: rounding only.
        np.testing.assert_allclose(se[:3], rot @ sb[:3], rtol=0, atol=1e-15)
        np.testing.assert_allclose(se[3:], rot @ sb[3:], rtol=0, atol=1e-15)
        # A two-part date about J2000 keeps the seconds jplephem forms small:
        # a whole JD, or a large second part, would blur the epoch by up to
        # a microsecond (centimetres of Earth motion).
        p3, v3 = spk[0, 3].compute_and_differentiate(2451545.0, b.epoch_mjd_tdb - 51544.5)
        p399, v399 = spk[3, 399].compute_and_differentiate(2451545.0, b.epoch_mjd_tdb - 51544.5)
        earth_km = p3 + p399
        earth_kms = (v3 + v399) / DAY
        # The same kernel read by jplephem: 1 mm.
        np.testing.assert_allclose(np.array(g.state[:3]) * AU_KM, sb[:3] * AU_KM - earth_km, rtol=0, atol=1e-6)
        np.testing.assert_allclose(np.array(g.state[3:]) * AU_KM / DAY, sb[3:] * AU_KM / DAY - earth_kms,
                                   rtol=0, atol=1e-9)
    spk.close()


@pytest.mark.parametrize("frame,name", [(2, "ITRF93"), (3, "Galactic")])
def test_body_fixed_and_galactic_frames_are_refused(lib, ctx, frame, name):
    status, message = observers(lib, ctx, ["568"], EPOCHS[:1], frame=frame)
    assert status == -1
    assert message == (f"Invalid argument: unsupported observer frame transition: ICRF -> {name} "
                       "(only ICRF <-> EclipticJ2000 is implemented)")


def ceres_orbit():
    text = (ROOT / "tests" / "data" / "orbits" / "ceres_vectors_2000.txt").read_text()
    row = text.split("$$SOE\n", 1)[1].splitlines()[0].split(",")
    o = T.TarselOrbit()
    o.state.epoch_mjd_tdb = 51544.0
    for i in range(6):
        o.state.elements[i] = float(row[2 + i])
    o.state.representation, o.state.frame, o.state.origin = 0, 1, 10
    o.phot_system, o.phot_h, o.phot_slope1 = 0, 3.53, 0.12
    return o


def test_ceres_against_the_jpl_observer_table(lib, ctx):
    from astropy.time import Time
    t = Time("2000-01-01T00:00:00", scale="utc").tdb.mjd
    status, rows = observers(lib, ctx, ["500"], [t])
    assert status == 0, rows
    orbit = ceres_orbit()
    config = T.TarselEphemerisConfig()
    config.propagation.force_model = 1
    config.propagation.frame = 1
    config.compute_diagnostics = 1
    out = T.TarselEphemerisResult()
    status = lib.tarsel_generate_ephemeris(ctx, C.byref(orbit), 1, rows[0], 1, C.byref(config), C.byref(out))
    assert status == 0, T.last_error(lib)
    e = out.entries[0]
    # The table prints 1e-5 degree; the engine itself agrees to 0.01".
    assert abs((e.ra - 188.70280) * math.cos(math.radians(e.dec)) * 3600) < 0.03
    assert abs((e.dec - 9.09829) * 3600) < 0.03
    # H-G with the table's H and G; the table's magnitude is 8.459.
    assert abs(e.mag - 8.459) < 0.003
    assert e.obs_code == b"500"
    lib.tarsel_ephemeris_result_free(C.byref(out))
    lib.tarsel_ephemeris_result_free(C.byref(out))  # twice: harmless
    assert not out.entries and out.n_entries == 0


def test_ceres_rows_written_as_result_files(lib, ctx, parquet_checker, tmp_path):
    """The result's rows handed unchanged to the three ephemeris writers read
    back the same, row for row, in every format."""
    import test_result_files as R
    epochs = [51544.0 + 7.5 * k for k in range(4)]
    status, sites = observers(lib, ctx, ["500", "F51", "I11"], epochs)
    assert status == 0, sites
    arr = (T.TarselObserverState * len(sites))(*sites)
    orbit = ceres_orbit()
    config = T.TarselEphemerisConfig()
    config.propagation.force_model = 1
    config.propagation.frame = 1
    out = T.TarselEphemerisResult()
    status = lib.tarsel_generate_ephemeris(ctx, C.byref(orbit), 1, arr, len(sites), C.byref(config), C.byref(out))
    assert status == 0, T.last_error(lib)
    try:
        assert out.n_entries == len(sites)
        expected = []
        for i in range(out.n_entries):
            e = out.entries[i]
            expected.append([C.string_at(e.orbit_id).decode(), R.code_of(bytes(e.obs_code)),
                             *[getattr(e, n) for n in R.EPHEMERIS_DOUBLES]])
        columns = [(n, "text" if k < 2 else "double") for k, n in enumerate(R.EPHEMERIS_COLUMNS)]
        R.check_all_formats(lib, parquet_checker, tmp_path, "ephemeris", out.entries, out.n_entries, expected, columns)
    finally:
        lib.tarsel_ephemeris_result_free(C.byref(out))
