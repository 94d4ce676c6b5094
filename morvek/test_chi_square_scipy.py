"""The chi-square upper tail against scipy.stats.chi2.sf (Debian's python3-scipy)."""
import subprocess

import numpy as np
import pytest
from scipy.stats import chi2


def run_probe(build_dir, pairs):
    probe = build_dir / "morvek" / "morvek_chi_square_probe"
    if not probe.exists():
        pytest.fail(f"chi-square probe not built: {probe}")
    stdin = "".join(f"{k} {x!r}\n" for k, x in pairs)
    out = subprocess.run([str(probe)], input=stdin, capture_output=True, text=True, check=True).stdout
    return np.array([float(v) for v in out.split()])


@pytest.mark.parametrize("k", [1, 2, 3, 6, 10, 100, 1000, 3000, 20000, 100000, 10**6, 10**8])
def test_matches_scipy(build_dir, k):
    # 400 values over (0, 3k + 50], the first ones near zero where the series
    # starts, the last ones far in the tail.
    xs = np.linspace(0.0, 3 * k + 50, 401)[1:]
    ours = run_probe(build_dir, [(k, float(x)) for x in xs])
    ref = chi2.sf(xs, k)
    mask = ref > 1e-300
    assert mask.sum() > 100
    # Relative 1e-10: the exponent s ln y - y - ln Gamma(s) is a difference of
    # terms up to 1e5 for k = 20000, whose rounding leaves about 1e-11; beyond
    # that the difference is taken analytically.
    rel = np.abs(ours[mask] - ref[mask]) / ref[mask]
    worst = int(np.argmax(rel))
    assert rel.max() < 1e-10, (k, xs[mask][worst], ours[mask][worst], ref[mask][worst])
    # Below 1e-300 only that the value is tiny and not negative.
    assert np.all(ours[~mask] >= 0.0) and np.all(ours[~mask] < 1e-290)
