"""The observer handle's light-time corrected direction against
python3-jplephem on the same kernel.

`trelline_observable_probe` starts a particle on Mars' DE405 barycentric
state with Mars taken out of the force model, so that it follows Mars for
two days (they part by metres), and answers the handle's right ascension
and declination for a given light time, seen from the geocentre. The test
solves the light-time equation c tau = |Mars(t - tau) - Earth(t)| with
jplephem's own Mars and Earth, passes that tau, and compares the handle's
direction with jplephem's astrometric direction: 1 mas is about 300 m at
Mars' 0.37 au, far above the particle's drift and far below any error of
epoch, sign or light-time handling (Mars moves ~2000 km in the light time).
"""
import math
import pathlib
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

ROOT = pathlib.Path(__file__).resolve().parents[2]
KERNELS = ROOT / "tests" / "data" / "kernels"
SPK_PATH = KERNELS / "de405s_littleendian.bsp"
GM_PATH = KERNELS / "gm_de440.tpc"

C_AU_DAY = 173.1446326742403
MJD_J2000 = 51544.5
JD_J2000 = 2451545.0
T0 = 52878.0  # 2003-08-27, Mars at opposition
MAS = math.pi / (180 * 3600 * 1000)


def barycentric(kernel, body, mjd):
    days = mjd - MJD_J2000
    if body == 399:
        return kernel[0, 3].compute(JD_J2000, days) + kernel[3, 399].compute(JD_J2000, days)
    return kernel[0, 4].compute(JD_J2000, days) + kernel[4, 499].compute(JD_J2000, days)


def test_handle_direction_matches_jplephem_light_time(build_dir):
    probe = build_dir / "trelline" / "trelline_observable_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    kernel = SPK.open(str(SPK_PATH))
    try:
        au_km = 149597870.7
        epochs = [T0 + 0.3, T0 + 1.0, T0 + 1.7]
        queries = []
        for t in epochs:
            earth = barycentric(kernel, 399, t) / au_km
            tau = 0.0
            for _ in range(50):
                mars = barycentric(kernel, 499, t - tau) / au_km
                new = np.linalg.norm(mars - earth) / C_AU_DAY
                if abs(new - tau) < 1e-16:
                    break
                tau = new
            # Converged to the last bit of a few-minute light time.
            assert abs(np.linalg.norm(barycentric(kernel, 499, t - tau) / au_km - earth) / C_AU_DAY - tau) < 1e-14
            d = barycentric(kernel, 499, t - tau) / au_km - earth
            ra = math.atan2(d[1], d[0]) % (2 * math.pi)
            dec = math.asin(d[2] / np.linalg.norm(d))
            queries.append((t, tau, ra, dec))
    finally:
        kernel.close()
    out = subprocess.run([str(probe), str(SPK_PATH), str(GM_PATH), "499", repr(T0), "2"],
                         input="".join(f"{t!r} {tau!r}\n" for t, tau, _, _ in queries),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(queries), out
    for (t, tau, ra, dec), line in zip(queries, out):
        assert not line.startswith("ERR"), line
        got_ra, got_dec = (float(x) for x in line.split())
        assert abs((got_ra - ra) * math.cos(dec)) < MAS, (t, (got_ra - ra) / MAS)
        assert abs(got_dec - dec) < MAS, (t, (got_dec - dec) / MAS)
