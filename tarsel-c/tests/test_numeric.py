"""The Gaussian split and the dominant-eigenpair export, against NumPy's
symmetric eigen-decomposition and the moments of the mixture."""
import ctypes as C
import math

import numpy as np
import pytest

import tarsel_ctypes

START = 1.0 / math.sqrt(6.0)


@pytest.fixture(scope="module")
def lib(libtarsel_path):
    return tarsel_ctypes.load(libtarsel_path)


def doubles(values):
    flat = np.ascontiguousarray(values, dtype=np.float64).ravel()
    return (C.c_double * len(flat))(*flat)


def split(lib, mean, cov, k):
    """Status, weights (k), means (k x 6) and covariances (k x 6 x 6); the
    outputs start as a sentinel so that untouched ones are visible."""
    sentinel = -12345.0
    weights = doubles(np.full(max(k, 1), sentinel))
    means = doubles(np.full(6 * max(k, 1), sentinel))
    covs = doubles(np.full(36 * max(k, 1), sentinel))
    status = lib.tarsel_split_gaussian(doubles(mean), doubles(cov), k, weights, means, covs)
    return (status, np.array(weights[:]), np.array(means[:]).reshape(-1, 6),
            np.array(covs[:]).reshape(-1, 6, 6))


def eigenpair(lib, matrix):
    value = C.c_double(-1.0)
    vector = (C.c_double * 6)()
    status = lib.tarsel_eigenvector_max_6x6(doubles(matrix), C.byref(value), vector)
    assert status == 0
    return value.value, np.array(vector[:])


def rotation(rng):
    q, r = np.linalg.qr(rng.standard_normal((6, 6)))
    return q * np.sign(np.diag(r))


def with_spectrum(rng, spectrum):
    q = rotation(rng)
    m = q @ np.diag(spectrum) @ q.T
    return 0.5 * (m + m.T)  # exactly symmetric, as a stored covariance is


def spd(rng, scale):
    """A covariance of size `scale` whose second eigenvalue is at most 0.8 of
    the first, so the power iteration settles well within its 200 steps."""
    top = scale * (1.0 + rng.uniform())
    return with_spectrum(rng, [top] + list(top * rng.uniform(1e-3, 0.8, 5)))


def dominant(cov):
    values, vectors = np.linalg.eigh(cov)
    return values[-1], vectors[:, -1]


def set_error(lib, kind):
    """Leaves a known split message as the thread's last error."""
    cov = -np.eye(6) if kind == "NegativeVarianceAlongDirection" else np.diag([1.0, 1.0, math.nan, 1.0, 1.0, 1.0])
    assert split(lib, np.zeros(6), cov, 2)[0] == -1
    assert tarsel_ctypes.last_error(lib) == f"split_gaussian failed: {kind}"


@pytest.mark.parametrize("scale", [1.0, 1e-10])
@pytest.mark.parametrize("k", [1, 2, 3, 4, 5])
def test_split_keeps_mean_and_covariance(lib, k, scale):
    rng = np.random.default_rng(1000 * k + int(-math.log10(scale)))
    cov = spd(rng, scale)
    mean = math.sqrt(scale) * rng.standard_normal(6)
    status, weights, means, covs = split(lib, mean, cov, k)
    assert status == 0
    np.testing.assert_array_equal(weights, np.full(k, 1.0 / k))
    mix_mean = weights @ means
    deviations = means - mean
    mix_cov = sum(w * (c + np.outer(d, d)) for w, c, d in zip(weights, covs, deviations))
    # Every output carries a few roundings of the input's largest entries
    # (eps ~ 1.1e-16 each), whatever size a single entry has: so the error is
    # measured against the covariance's scale, and against sigma for the mean.
    cov_scale = np.abs(cov).max()
    assert np.abs(mix_cov - cov).max() <= 1e-12 * cov_scale
    assert np.abs(mix_mean - mean).max() <= 1e-12 * max(np.abs(mean).max(), math.sqrt(cov_scale))

    # The components are spread along the dominant eigenvector, all with the
    # same covariance.
    lam, u = dominant(cov)
    for c in covs:
        np.testing.assert_array_equal(c, covs[0])
    if k > 1:
        # Eigenvector from a 1e-12 stopping residual over a gap >= 0.2 lambda:
        # good to ~5e-12; the steps are compared relative to sigma.
        offsets = np.arange(k) - (k - 1) / 2
        step = math.sqrt((k - 1) / np.sum(offsets ** 2)) * math.sqrt(lam)
        sign = 1.0 if deviations[-1] @ u > 0 else -1.0
        want = mean + np.outer(offsets * step, sign * u)
        assert np.abs(means - want).max() <= 1e-10 * math.sqrt(lam)
        want_cov = cov - lam * (k - 1) / k * np.outer(u, u)
        assert np.abs(covs[0] - want_cov).max() <= 1e-10 * cov_scale


def test_split_into_one_returns_the_input(lib):
    rng = np.random.default_rng(5)
    cov = spd(rng, 3.0)
    mean = rng.standard_normal(6)
    status, weights, means, covs = split(lib, mean, cov, 1)
    assert status == 0
    assert weights.tolist() == [1.0]
    np.testing.assert_array_equal(means[0], mean)
    np.testing.assert_array_equal(covs[0], cov)


def test_split_into_three_steps_one_sigma_each_way(lib):
    # A diagonal covariance: the dominant axis is the z axis with variance 4,
    # so the means are m -/+ 2 e_z and the covariance loses 2/3 * 4 along z.
    cov = np.diag([1.0, 0.5, 4.0, 0.25, 0.125, 2.0])
    mean = np.array([1.0, 2.0, 3.0, -1.0, 0.5, 0.0])
    status, weights, means, covs = split(lib, mean, cov, 3)
    assert status == 0
    shift = np.array([0.0, 0.0, 2.0, 0.0, 0.0, 0.0])
    # The iteration stops at a 1e-12 residual, so u is e_z to ~1e-12.
    np.testing.assert_allclose(means, [mean - shift, mean, mean + shift], rtol=0, atol=1e-11)
    want_cov = cov.copy()
    want_cov[2, 2] = 4.0 / 3.0
    np.testing.assert_allclose(covs[0], want_cov, rtol=0, atol=1e-11)


INFINITE_ENTRY = np.eye(6)
INFINITE_ENTRY[4, 1] = math.inf
HUGE_ASYMMETRIC = np.full((6, 6), 1e200)
HUGE_ASYMMETRIC[0, 1] = 2e200


@pytest.mark.parametrize("name, mean, cov, kind", [
    ("nan_in_covariance", np.zeros(6), np.diag([1.0, 1.0, math.nan, 1.0, 1.0, 1.0]), "NonFiniteInput"),
    ("infinity_in_covariance", np.zeros(6), INFINITE_ENTRY, "NonFiniteInput"),
    ("nan_in_mean", np.array([0.0, 0.0, 0.0, math.nan, 0.0, 0.0]), np.eye(6), "NonFiniteInput"),
    # Negative definite: the variance along the dominant axis is -1.
    ("negative_definite", np.zeros(6), -np.eye(6), "NegativeVarianceAlongDirection"),
    # Not symmetric, with products that overflow: the iteration ends on a
    # zero vector, which gives no direction.
    ("overflowing_asymmetric", np.zeros(6), HUGE_ASYMMETRIC, "InvalidDirection"),
])
def test_split_refusals_name_their_kind_and_write_nothing(lib, name, mean, cov, kind):
    status, weights, means, covs = split(lib, mean, cov, 3)
    assert status == -1
    assert tarsel_ctypes.last_error(lib) == f"split_gaussian failed: {kind}"
    assert np.all(weights == -12345.0) and np.all(means == -12345.0) and np.all(covs == -12345.0)


def test_split_argument_errors_leave_the_last_error(lib):
    out = (C.c_double * 36)()
    mean, cov = doubles(np.zeros(6)), doubles(np.eye(6))
    calls = {
        "k_zero": (mean, cov, 0, out, out, out),
        "null_mean": (None, cov, 1, out, out, out),
        "null_covariance": (mean, None, 1, out, out, out),
        "null_weights": (mean, cov, 1, None, out, out),
        "null_means": (mean, cov, 1, out, None, out),
        "null_covariances": (mean, cov, 1, out, out, None),
    }
    for kind in ("NegativeVarianceAlongDirection", "NonFiniteInput"):
        set_error(lib, kind)
        for name, args in calls.items():
            assert lib.tarsel_split_gaussian(*args) == -1, name
            assert tarsel_ctypes.last_error(lib) == f"split_gaussian failed: {kind}", name


def test_eigenpair_of_diagonal_and_zero_matrices(lib):
    value, vector = eigenpair(lib, np.diag([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]))
    # Stopping residual 1e-12 relative; the gap to 5 is 1, so the vector is
    # good to ~6e-12.
    assert value == pytest.approx(6.0, abs=1e-12)
    np.testing.assert_allclose(vector, np.eye(6)[5], rtol=0, atol=1e-11)
    assert vector[5] > 0
    value, vector = eigenpair(lib, np.zeros((6, 6)))
    assert value == 0.0
    assert vector.tolist() == [0.4082482904638631] * 6


@pytest.mark.parametrize("seed", range(20))
def test_eigenpair_matches_numpy_for_covariances(lib, seed):
    rng = np.random.default_rng(seed)
    cov = spd(rng, 10.0 ** rng.uniform(-8, 4))
    want_value, want_vector = dominant(cov)
    value, vector = eigenpair(lib, cov)
    # A 1e-12 stopping residual over a gap >= 0.2 lambda: vector to ~5e-12,
    # eigenvalue to its square; 1e-10 leaves margin.
    assert abs(value - want_value) <= 1e-10 * want_value
    # The iteration never flips the start vector's component along a positive
    # dominant eigenvector: the answer points to the start vector's side.
    assert vector @ np.full(6, START) > 0
    assert np.abs(vector - np.sign(want_vector @ np.ones(6)) * want_vector).max() <= 1e-10


def test_eigenpair_when_the_start_vector_misses_the_dominant_axis(lib):
    # I + 9 u u^T with u orthogonal to the start vector: the dominant pair is
    # (10, u); the start vector itself is an eigenvector of 1. u is orthogonal
    # to the start vector, so the first component is made positive.
    u = np.array([1.0, -1.0, 0.0, 0.0, 0.0, 0.0]) / math.sqrt(2.0)
    value, vector = eigenpair(lib, np.eye(6) + 9.0 * np.outer(u, u))
    # A backward-stable decomposition: rounding of |M| = 10.
    assert value == pytest.approx(10.0, abs=1e-12)
    np.testing.assert_allclose(vector, u, rtol=0, atol=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_eigenpair_when_plus_and_minus_lambda_dominate(lib, seed):
    rng = np.random.default_rng(100 + seed)
    m = with_spectrum(rng, [5.0, -5.0, 1.0, 2.0, -3.0, 0.5])
    value, vector = eigenpair(lib, m)
    # Of +5 and -5 the positive one is answered, with a true eigenvector;
    # rounding of |M| = 5 bounds both.
    assert value == pytest.approx(5.0, abs=1e-12)
    assert np.linalg.norm(vector) == pytest.approx(1.0, abs=1e-14)
    assert np.linalg.norm(m @ vector - value * vector) <= 1e-12
    assert vector @ np.ones(6) > 0


def test_eigenpair_of_a_non_finite_matrix_is_nan(lib):
    m = np.eye(6)
    m[1, 4] = math.nan
    value, _ = eigenpair(lib, m)
    assert math.isnan(value)


def test_eigenpair_null_pointers_leave_the_last_error(lib):
    set_error(lib, "NegativeVarianceAlongDirection")
    matrix, value, vector = doubles(np.eye(6)), C.c_double(), (C.c_double * 6)()
    for args in [(None, C.byref(value), vector), (matrix, None, vector), (matrix, C.byref(value), None)]:
        assert lib.tarsel_eigenvector_max_6x6(*args) == -1
        assert tarsel_ctypes.last_error(lib) == "split_gaussian failed: NegativeVarianceAlongDirection"
