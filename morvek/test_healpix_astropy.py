"""The nested HEALPix index of the engine against astropy-healpix, an
independent implementation: identical indices at every depth 0 to 29 for
10,000 random directions per depth (uniform on the sphere, crowded near the
poles and the polar-cap boundaries |z| = 2/3), the poles themselves and the
meridians RA 0 and RA 2 pi.

A direction exactly on a corner where pixels meet (the equator at multiples
of 45 degrees, the cap boundary at odd multiples) belongs to one of them by
each library's own tie rule; the engine keeps the published algorithm's rule
there, and such a direction must get one of the pixels that meet at it."""
import math
import subprocess

import astropy.units as units
import astropy_healpix
import numpy as np
import pytest

DEPTHS = range(30)
PER_DEPTH = 10_000


SPECIAL_LAT = [-math.pi / 2, -1.2, -math.asin(2 / 3), -0.3, 0.0, 0.4, math.asin(2 / 3), 1.5, math.pi / 2]
SPECIAL_LON = [0.0, 2 * math.pi, math.pi / 4, math.pi / 2, 0.75 * math.pi, math.pi, 1.5 * math.pi, 0.7]
# 1e-13 rad: far inside a pixel of depth 29 (about 2e-9 rad across), far
# outside the rounding of the directions (1e-16 rad).
NUDGE = 1e-13


def random_directions(rng):
    """(lon, lat) arrays in radians for one depth."""
    n_uniform, n_pole, n_cap = 6000, 3000, 1000
    lon = rng.uniform(0.0, 2 * math.pi, PER_DEPTH)
    lat = np.arcsin(rng.uniform(-1.0, 1.0, PER_DEPTH))
    sign = np.where(rng.uniform(size=PER_DEPTH) < 0.5, -1.0, 1.0)
    # 1e-12 to 1e-1 rad from a pole: the caps' pixels are narrowest there and
    # 1 - |sin(lat)| has no digits left to give.
    pole = slice(n_uniform, n_uniform + n_pole)
    lat[pole] = sign[pole] * (math.pi / 2 - 10.0 ** rng.uniform(-12, -1, n_pole))
    # Within 1e-6 rad of the boundary between the equatorial belt and a cap.
    cap = slice(n_uniform + n_pole, n_uniform + n_pole + n_cap)
    lat[cap] = sign[cap] * (math.asin(2 / 3) + rng.uniform(-1e-6, 1e-6, n_cap))
    return lon, lat


def special_directions():
    lon = np.repeat(SPECIAL_LON, len(SPECIAL_LAT))
    lat = np.tile(SPECIAL_LAT, len(SPECIAL_LON))
    return lon, lat


def probe_indices(probe, cases):
    """The probe's indices for [(depth, lon, lat)], one array per case."""
    # repr() round-trips every double exactly, so both sides see the same bits.
    text = "".join(f"{lo!r} {la!r} {depth}\n" for depth, lon, lat in cases for lo, la in zip(lon, lat))
    run = subprocess.run([str(probe)], input=text, capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    got = run.stdout.split()
    assert len(got) == sum(len(lon) for _, lon, _ in cases)
    out, at = [], 0
    for _, lon, _ in cases:
        out.append(np.array([int(x) for x in got[at:at + len(lon)]], dtype=np.int64))
        at += len(lon)
    return out


def reference(depth, lon, lat):
    hp = astropy_healpix.HEALPix(nside=2**depth, order="nested")
    return np.asarray(hp.lonlat_to_healpix(lon * units.rad, np.clip(lat, -math.pi / 2, math.pi / 2) * units.rad),
                      dtype=np.int64)


@pytest.fixture(scope="module")
def probe(build_dir):
    path = build_dir / "morvek" / "morvek_healpix_probe"
    if not path.exists():
        pytest.fail(f"HEALPix probe not built: {path}")
    return path


def test_random_directions_agree_with_astropy_healpix(probe):
    rng = np.random.default_rng(20260101)
    cases = [(depth, *random_directions(rng)) for depth in DEPTHS]
    for (depth, lon, lat), mine in zip(cases, probe_indices(probe, cases)):
        ref = reference(depth, lon, lat)
        bad = np.nonzero(mine != ref)[0]
        assert bad.size == 0, (f"depth {depth}: {bad.size} differ, first lon {lon[bad[0]]!r} lat {lat[bad[0]]!r}: "
                               f"{mine[bad[0]]} against {ref[bad[0]]}")


def test_poles_meridians_and_corners(probe):
    cases = [(depth, *special_directions()) for depth in DEPTHS]
    for (depth, lon, lat), mine in zip(cases, probe_indices(probe, cases)):
        ref = reference(depth, lon, lat)
        for i in np.nonzero(mine != ref)[0]:
            where = f"depth {depth} lon {lon[i]!r} lat {lat[i]!r}"
            # Only a corner may differ: the pixels around it are several, and
            # the engine's is one of them.
            around = {int(reference(depth, np.array([lon[i] + a * NUDGE]), np.array([lat[i] + b * NUDGE]))[0])
                      for a in (-1, 0, 1) for b in (-1, 0, 1)}
            assert len(around) > 1, f"{where}: {mine[i]} against {ref[i]} inside one pixel"
            assert int(mine[i]) in around, f"{where}: {mine[i]} is none of the pixels meeting there, {sorted(around)}"
        # The poles and the meridians RA 0 and 2 pi off the corners agree.
        plain = (np.abs(lat) == math.pi / 2) | (((lon == 0) | (lon == 2 * math.pi)) & (lat != 0))
        assert np.array_equal(mine[plain], ref[plain]), f"depth {depth}"


def test_directions_without_a_pixel(probe):
    lines = "0 nan 3\n0 1.5707963267948968 3\nnan 0 3\ninf 0 3\n0 0 30\n0 0 -1\n0 1.5707963267948966 3\n"
    run = subprocess.run([str(probe)], input=lines, capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["none"] * 6 + ["63"]
