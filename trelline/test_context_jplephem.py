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
