"""Body states of a context loaded from the fixture data directory, against
python3-jplephem reading the same files.

`trelline_context_probe fixture DIR` writes the directory (the DE405 excerpt
as the planetary ephemeris, synthetic asteroid perturbers); `query DIR TIER`
loads a context from it and answers `state target center frame mjd` with
the store's body states in au and au/day. jplephem sums its own segments.
"""
import pathlib
import random
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

AU_KM = 149597870.7
DAY = 86400.0
MJD_J2000 = 51544.5
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365

# Positions: 1e-6 km (about one ulp of the largest coordinate, Pluto's
# barycentric distance) in au; velocities 1e-9 km/s in au/day: both far below
# any wrong-record, wrong-chain or wrong-unit fault.
POS_TOL_AU = 1e-6 / AU_KM
VEL_TOL_AU_DAY = 1e-9 / AU_KM * DAY


@pytest.fixture(scope="module")
def data_dir(build_dir, tmp_path_factory):
    probe = build_dir / "trelline" / "trelline_context_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    d = tmp_path_factory.mktemp("datadir")
    subprocess.run([str(probe), "fixture", str(d)], check=True)
    return probe, d


def query(probe, d, tier, lines):
    out = subprocess.run([str(probe), "query", str(d), str(tier)], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(lines), out[:3]
    return out


def chain_to_ssb(kernels, body, mjd):
    """Barycentric km, km/s by summing segments up to body 0. The instant is
    given as J2000 plus (mjd - 51544.5) days, the engine's own operations, so
    that no rounding of a full Julian date (40 us, a metre) enters."""
    pos = np.zeros(3)
    vel = np.zeros(3)
    while body != 0:
        for k in kernels:
            seg = next((s for s in k.segments if s.target == body), None)
            if seg is not None:
                break
        else:
            raise KeyError(body)
        p, v = seg.compute_and_differentiate(MJD_J2000 + 2400000.5, mjd - MJD_J2000)
        pos += p
        vel += v / DAY
        body = seg.center
    return pos, vel


def test_body_states_agree_with_jplephem(data_dir):
    probe, d = data_dir
    planets = SPK.open(str(d / "de440.bsp"))
    small = SPK.open(str(d / "sb441-n16.bsp"))
    rng = random.Random(7)
    pairs = [(399, 10), (301, 399), (499, 0), (10, 3), (2000001, 10), (2000004, 399), (5, 2000001)]
    cases = []
    for target, center in pairs:
        for frame in (0, 1):
            for _ in range(12):
                cases.append((target, center, frame, rng.uniform(50450.0, 55197.0)))
    lines = [f"state {t} {c} {f} {mjd!r}" for t, c, f, mjd in cases]
    out = query(probe, d, 1, lines)
    for (target, center, frame, mjd), line in zip(cases, out):
        assert not line.startswith("ERR"), line
        got = np.array([float(x) for x in line.split()])
        pt, vt = chain_to_ssb([planets, small], target, mjd)
        pc, vc = chain_to_ssb([planets, small], center, mjd)
        pos = (pt - pc) / AU_KM
        vel = (vt - vc) / AU_KM * DAY
        if frame == 1:
            rot = np.array([[1, 0, 0], [0, COS_EPS, SIN_EPS], [0, -SIN_EPS, COS_EPS]])
            pos, vel = rot @ pos, rot @ vel
        np.testing.assert_allclose(got[:3], pos, rtol=0, atol=POS_TOL_AU, err_msg=line)
        np.testing.assert_allclose(got[3:], vel, rtol=0, atol=VEL_TOL_AU_DAY, err_msg=line)


def test_uncovered_epoch_is_reported_not_crashed(data_dir):
    probe, d = data_dir
    out = query(probe, d, 1, ["state 399 10 0 40000.5", "state 2000001 10 0 60000.5"])
    for line in out:
        assert line.startswith("ERR body_state: could not place body"), line


def gm_table(path):
    """NAIF id -> GM (km^3/s^2) from the BODYnnn_GM assignments of a text PCK."""
    import re
    text = pathlib.Path(path).read_text()
    out = {}
    for m in re.finditer(r"BODY(\d+)_GM\s*=\s*\(\s*([-+0-9.EDed]+)\s*\)", text):
        out[int(m.group(1))] = float(m.group(2).replace("D", "E").replace("d", "e"))
    return out


# Bodies of the Approximate tier: the Sun, Mercury, Venus, the Earth and the
# Moon, and the Mars to Pluto system barycentres.
NEWTON_BODIES = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]
ORIGIN_NAIF = {0: None, 1: 10, 4: 399, 7: 5}
GM_FACTOR = 2.2297247205467538e-15  # km^3/s^2 -> au^3/day^2


def test_newtonian_accelerations_agree_with_numpy_sums(data_dir):
    """Approximate tier without relativity: point masses only. The expected
    value sums GM (r_i - r)/|r_i - r|^3 over jplephem's positions and, for an
    origin body O, subtracts O's own acceleration by every other body."""
    probe, d = data_dir
    planets = SPK.open(str(d / "de440.bsp"))
    gms = gm_table(d / "gm_de440.tpc")
    rng = random.Random(11)
    rot = np.array([[1, 0, 0], [0, COS_EPS, SIN_EPS], [0, -SIN_EPS, COS_EPS]])
    cases = []
    for _ in range(24):
        mjd = rng.uniform(50460.0, 55190.0)
        origin = rng.choice(list(ORIGIN_NAIF))
        frame = rng.choice([0, 1])
        kind = rng.choice(["belt", "near-earth", "outer"])
        if kind == "belt":
            bary = np.array([rng.uniform(-3, 3), rng.uniform(-3, 3), rng.uniform(-0.3, 0.3)])
        elif kind == "outer":
            bary = np.array([rng.uniform(-30, 30), rng.uniform(-30, 30), rng.uniform(-2, 2)])
        else:
            pe, _ = chain_to_ssb([planets], 399, mjd)
            bary = pe / AU_KM + np.array([rng.uniform(-0.02, 0.02) for _ in range(3)])
        cases.append((mjd, origin, frame, bary))
    lines = []
    for mjd, origin, frame, bary in cases:
        naif = ORIGIN_NAIF[origin]
        ro = np.zeros(3) if naif is None else chain_to_ssb([planets], naif, mjd)[0] / AU_KM
        rel = bary - ro
        if frame == 1:
            rel = rot @ rel
        lines.append(f"accel 0 {frame} {origin} 0 {rel[0]!r} {rel[1]!r} {rel[2]!r} 0.001 0.002 0.0 {mjd!r}")
    out = query(probe, d, 1, lines)
    for (mjd, origin, frame, bary), line in zip(cases, out):
        assert not line.startswith("ERR"), line
        got = np.array([float(x) for x in line.split()])
        pos = {b: chain_to_ssb([planets], b, mjd)[0] / AU_KM for b in NEWTON_BODIES}
        want = np.zeros(3)
        terms = []
        for b in NEWTON_BODIES:
            dvec = pos[b] - bary
            t = gms[b] * GM_FACTOR * dvec / np.linalg.norm(dvec) ** 3
            terms.append(t)
            want += t
        naif = ORIGIN_NAIF[origin]
        if naif is not None:
            for b in NEWTON_BODIES:
                if b == naif:
                    continue
                dvec = pos[b] - pos[naif]
                t = gms[b] * GM_FACTOR * dvec / np.linalg.norm(dvec) ** 3
                terms.append(t)
                want -= t
        if frame == 1:
            want = rot @ want
        # 2e-15 of the largest single term (about 8 ulps): up to 21 terms
        # summed in another order, each rounding by half an ulp, over
        # positions that agree with jplephem's to a few ulps. The worst case
        # seen is 1.1e-15.
        scale = max(np.linalg.norm(t) for t in terms)
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-15 * scale, err_msg=line)
