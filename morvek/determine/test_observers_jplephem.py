"""ICRF_KM observers against the Earth read by jplephem (Debian's python3-jplephem).

The probe places an observer given in km relative to the Earth's centre at
TDB epochs; the reference is the Earth of the same DE405 kernel as jplephem
evaluates it (Earth-Moon barycentre from the Solar System barycentre, then
the Earth from the Earth-Moon barycentre) plus the same offset, with the
Earth's velocity. The epochs are TDB on both sides, so no time-scale
conversion enters either.
"""
import pathlib
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

HERE = pathlib.Path(__file__).resolve().parent
KERNEL = HERE.parent.parent / "tests" / "data" / "kernels" / "de405_casacore_1959_2060.bsp"
AU_KM = 149597870.7

# MJD TDB across the kernel: 1960, 1985, 2000 noon, 2021, 2059, with fractions.
EPOCHS = [36934.0, 46066.375, 51544.5, 59300.123456789, 73000.75]
OFFSETS_KM = [(6378.137, 0.0, 0.0), (-42164.0, 1234.5, -6789.25), (0.0, 0.0, 0.0)]

# Both sides evaluate the same Chebyshev coefficients from the date in two
# parts: what is left is rounding (1e-16 of 1 au); 1e-12 au (15 cm) is far
# below any wrong leg, unit or time scale (a 69 s scale slip moves the Earth
# ~2000 km).
POSITION_TOL_AU = 1e-12
# The same for velocities: 1e-12 au/day is 1.7 mm/s.
VELOCITY_TOL_AU_PER_DAY = 1e-12


def run_probe(build_dir, offset):
    probe = build_dir / "morvek" / "morvek_observers_probe"
    if not probe.exists():
        pytest.fail(f"observers probe not built: {probe}")
    args = [str(probe), str(KERNEL)] + [repr(v) for v in offset] + [repr(e) for e in EPOCHS]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines()]
    assert len(rows) == len(EPOCHS), out
    for row in rows:
        assert row[1] != "error", " ".join(row)
    return np.array([[float(v) for v in row] for row in rows])


@pytest.fixture(scope="module")
def kernel():
    k = SPK.open(str(KERNEL))
    yield k
    k.close()


@pytest.mark.parametrize("offset", OFFSETS_KM)
def test_icrf_km_observer_is_earth_plus_offset(build_dir, kernel, offset):
    ours = run_probe(build_dir, offset)
    for row, mjd in zip(ours, EPOCHS):
        assert row[0] == mjd
        # The Julian date in two parts: a single double near 2.46e6 days
        # rounds the epoch by up to 40 microseconds, 8e-12 au of Earth motion.
        p1, v1 = kernel[0, 3].compute_and_differentiate(2400000.5, mjd)
        p2, v2 = kernel[3, 399].compute_and_differentiate(2400000.5, mjd)
        position = (p1 + p2 + np.array(offset)) / AU_KM  # km to au
        velocity = (v1 + v2) / AU_KM  # km/day to au/day
        assert np.max(np.abs(row[1:4] - position)) < POSITION_TOL_AU, (mjd, row[1:4] - position)
        assert np.max(np.abs(row[4:7] - velocity)) < VELOCITY_TOL_AU_PER_DAY, (mjd, row[4:7] - velocity)
