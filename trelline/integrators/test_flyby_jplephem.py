"""An Earth flyby integrated with and without origin switching, the switched
run made barycentric with python3-jplephem's Earth.

The object passes 0.0005 au (75,000 km) from the Earth at 5 km/s at T_CA;
its start is that state moved back 30 days by the engine. Both runs go 60
days forward with one driver call per day (`trelline_context_probe`'s
`flyby` command on the fixture data directory, Basic tier, ICRF).
"""
import os
import subprocess

import numpy as np
import pytest
from jplephem.spk import SPK

AU_KM = 149597870.7
DAY = 86400.0
MJD_J2000 = 51544.5
T_CA = 53040.0  # MJD TDB, inside the fixture's DE405 excerpt
EARTH_TAG = 4
SSB_TAG = 0


@pytest.fixture(scope="module")
def data_dir(build_dir, tmp_path_factory):
    probe = build_dir / "trelline" / "trelline_context_probe"
    if not probe.exists():
        pytest.fail(f"probe not built: {probe}")
    d = tmp_path_factory.mktemp("datadir")
    subprocess.run([str(probe), "fixture", str(d)], check=True)
    return probe, d


def earth(kernel, mjd):
    """Barycentric au, au/day of the Earth: 0 -> 3 -> 399."""
    pos = np.zeros(3)
    vel = np.zeros(3)
    for center, target in ((0, 3), (3, 399)):
        p, v = kernel[center, target].compute_and_differentiate(MJD_J2000 + 2400000.5, mjd - MJD_J2000)
        pos += p
        vel += v / DAY
    return pos / AU_KM, vel / AU_KM * DAY


def flyby(probe, d, method, epsilon, switching, t0, days, state, trace=False):
    env = dict(os.environ)
    env.pop("SWITCH_TRACE", None)
    if trace:
        env["SWITCH_TRACE"] = "1"
    line = f"flyby {method} {epsilon!r} {switching} {t0!r} {days!r} " + " ".join(repr(float(x)) for x in state)
    run = subprocess.run([str(probe), "query", str(d), "1"], input=line + "\n", capture_output=True, text=True,
                         check=True, env=env)
    rows = []
    for out in run.stdout.splitlines():
        assert not out.startswith("ERR"), out
        f = out.split()
        rows.append((float(f[0]), int(f[1]), np.array([float(x) for x in f[2:]])))
    assert len(rows) == abs(int(days))
    return rows, [x for x in run.stderr.splitlines() if x.startswith("[switch_origin]")]


@pytest.fixture(scope="module")
def start(data_dir):
    probe, d = data_dir
    kernel = SPK.open(str(d / "de440.bsp"))
    pe, ve = earth(kernel, T_CA)
    offset = np.array([0.6, -0.8, 0.0]) * 0.0005
    direction = np.array([0.8, 0.6, 0.05])
    speed = 5.0 / AU_KM * DAY
    state = np.concatenate([pe + offset, ve + speed * direction / np.linalg.norm(direction)])
    rows, _ = flyby(probe, d, 0, 1e-12, 0, T_CA, -30, state)
    return rows[-1][0], rows[-1][2], kernel


# GR15 at 1e-9: the flyby amplifies the integration error about 70-fold,
# which both runs carry; 1e-9 au and 1e-11 au/day bound their difference.
# DOP853 at rtol 1e-13: 1e-8 au over the same flyby.
@pytest.mark.parametrize("method,epsilon,pos_tol,vel_tol", [(0, 1e-9, 1e-9, 1e-11), (1, 1e-13, 1e-8, 1e-10)])
def test_switched_run_agrees_with_the_barycentric_one(data_dir, start, method, epsilon, pos_tol, vel_tol):
    probe, d = data_dir
    t0, s0, kernel = start
    assert t0 == T_CA - 30.0
    plain, plain_trace = flyby(probe, d, method, epsilon, 0, t0, 60, s0, trace=True)
    switched, trace = flyby(probe, d, method, epsilon, 1, t0, 60, s0, trace=True)
    assert plain_trace == []
    assert len(trace) == 2, trace
    assert trace[0].endswith("MJD: SSB -> Earth"), trace
    assert trace[1].endswith("MJD: Earth -> SolarSystemBarycenter"), trace
    origins = [o for _, o, _ in switched]
    assert origins[0] == SSB_TAG and origins[-1] == SSB_TAG
    assert EARTH_TAG in origins
    for (t, o, p), (tp, op, q) in zip(switched, plain):
        assert t == tp and op == SSB_TAG
        if o == EARTH_TAG:
            pe, ve = earth(kernel, t)
            p = p + np.concatenate([pe, ve])
        np.testing.assert_allclose(p[:3], q[:3], rtol=0, atol=pos_tol, err_msg=f"t={t}")
        np.testing.assert_allclose(p[3:], q[3:], rtol=0, atol=vel_tol, err_msg=f"t={t}")
