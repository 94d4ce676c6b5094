"""The coordinate transform and the Gaussian split through the module: the
same bits as the C exports called through ctypes, the row checks that keep
every read inside the caller's arrays, the interpreter lock released around
the engine, and the split's mixture moments."""

import numpy as np
import pytest

from pymodule_support import capi_context, import_module, in_threads, initialised_module, lock_share
import tarsel_ctypes as T  # noqa: E402  (found through pymodule_support)


@pytest.fixture(scope="module")
def env(build_dir, tmp_path_factory):
    return initialised_module(build_dir, tmp_path_factory)


@pytest.fixture(scope="module")
def m(env):
    return env[0]


@pytest.fixture(scope="module")
def capi(env, libtarsel_path):
    """The same data directory opened a second time, through the C interface
    with the module's options (strict offline, Standard tier)."""
    lib = T.load(libtarsel_path)
    with capi_context(lib, env[1]) as handle:
        yield lib, handle


def sample_rows(n, seed):
    """Heliocentric and barycentric Cartesian states of bound orbits (au,
    au/day) at epochs the fixture kernel covers, every other one with a
    covariance."""
    rng = np.random.default_rng(seed)
    r = rng.uniform(0.8, 3.5, n)
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    speed = 0.017202 / np.sqrt(r) * rng.uniform(0.8, 1.1, n)
    tangent = np.cross(direction, rng.normal(size=(n, 3)))
    tangent /= np.linalg.norm(tangent, axis=1)[:, None]
    elements = np.hstack([direction * r[:, None], tangent * speed[:, None]])
    a = rng.normal(size=(n, 6, 6)) * 1e-6
    covariances = a @ np.transpose(a, (0, 2, 1))
    return dict(
        epochs=rng.uniform(50800.0, 54500.0, n),
        elements=elements,
        covariances=covariances,
        has_covariance=np.arange(n) % 2 == 0,
        representations=np.zeros(n, np.int32),
        frames=rng.integers(0, 2, n).astype(np.int32),
        origins=rng.choice(np.array([10, 0], np.int32), n),
    )


def capi_transform(lib, handle, rows, target_rep, target_frame, target_origin):
    n = len(rows["epochs"])
    states = (T.TarselState * n)()
    for i in range(n):
        s = states[i]
        s.epoch_mjd_tdb = rows["epochs"][i]
        s.elements[:] = list(rows["elements"][i, :6])
        if rows["has_covariance"][i]:
            s.covariance[:] = list(rows["covariances"][i, :6, :6].reshape(36))
            s.has_covariance = 1
        s.representation = int(rows["representations"][i])
        s.frame = int(rows["frames"][i])
        s.origin = int(rows["origins"][i])
    out = (T.TarselState * n)()
    status = lib.tarsel_transform_coordinates(handle, states, n, target_rep, target_frame, target_origin, out)
    assert status == 0, T.last_error(lib)
    return out


ARGS = ["epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins"]


def call(m, rows, target_rep, target_frame, target_origin):
    return m._transform_coordinates(*[rows[k] for k in ARGS], target_rep, target_frame, target_origin)


@pytest.mark.parametrize("target", [(0, 0, 10), (1, 1, 10), (2, 0, 0), (3, 1, 10), (1, 0, 399), (0, 1, 301)])
def test_the_module_gives_the_exports_bits(m, capi, target):
    lib, handle = capi
    rows = sample_rows(40, seed=sum(target))
    # Cometary and Keplerian inputs too: the rows turned into each
    # representation by the engine itself.
    keplerian = dict(rows)
    keplerian.update({k: v for k, v in call(m, rows, 1, 0, 10).items() if k in ARGS})
    for source in (rows, keplerian):
        got = call(m, source, *target)
        expected = capi_transform(lib, handle, source, *target)
        assert list(got) == ["epochs", "elements", "covariances", "has_covariance", "representations", "frames",
                             "origins"]
        for i, s in enumerate(expected):
            assert got["epochs"][i] == s.epoch_mjd_tdb
            assert got["elements"][i].tobytes() == np.array(s.elements[:]).tobytes()
            assert bool(got["has_covariance"][i]) == bool(s.has_covariance)
            assert got["covariances"][i].tobytes() == (
                np.array(s.covariance[:]).reshape(6, 6) if s.has_covariance else np.zeros((6, 6))).tobytes()
            assert (got["representations"][i], got["frames"][i], got["origins"][i]) == (
                s.representation, s.frame, s.origin)


def test_views_of_any_layout_read_the_same_rows(m):
    rows = sample_rows(12, seed=3)
    wide = np.zeros((12, 14))
    wide[:, ::2][:, :6] = rows["elements"]
    strided = dict(rows)
    strided["elements"] = wide[:, ::2]  # (12, 7): the seventh column is ignored
    strided["covariances"] = np.ascontiguousarray(np.transpose(rows["covariances"], (0, 2, 1))).transpose(0, 2, 1)
    strided["epochs"] = np.repeat(rows["epochs"], 2)[::2]
    plain = call(m, rows, 1, 1, 10)
    other = call(m, strided, 1, 1, 10)
    for key in plain:
        np.testing.assert_array_equal(plain[key], other[key])


def test_rows_without_covariance_and_no_rows(m):
    rows = sample_rows(5, seed=4)
    rows["has_covariance"] = np.zeros(5, bool)
    rows["covariances"] = np.zeros((0, 6, 6))  # never read when no row is flagged
    out = call(m, rows, 0, 0, 0)
    assert not out["has_covariance"].any() and not out["covariances"].any()
    empty = {k: v[:0] for k, v in sample_rows(3, seed=5).items()}
    out = call(m, empty, 0, 0, 10)
    assert [(k, v.shape, v.dtype.name) for k, v in out.items()] == [
        ("epochs", (0,), "float64"), ("elements", (0, 6), "float64"), ("covariances", (0, 6, 6), "float64"),
        ("has_covariance", (0,), "bool"), ("representations", (0,), "int32"), ("frames", (0,), "int32"),
        ("origins", (0,), "int32")]


def shortened(key, value):
    rows = sample_rows(4, seed=6)
    rows[key] = value(rows[key])
    return rows


@pytest.mark.parametrize("rows, targets, error, text", [
    (shortened("elements", lambda a: a[:3]), (0, 0, 10), ValueError, "'elements' has 3 rows but 4 are needed"),
    (shortened("elements", lambda a: a[:, :5]), (0, 0, 10), ValueError,
     "'elements' needs at least 6 columns, got 5"),
    (shortened("covariances", lambda a: a[:2]), (0, 0, 10), ValueError,
     "'covariances' has 2 rows but 4 are needed"),
    (shortened("covariances", lambda a: a[:, :5, :]), (0, 0, 10), ValueError,
     "'covariances' blocks must be at least 6x6, got 5x6"),
    (shortened("has_covariance", lambda a: a[:1]), (0, 0, 10), ValueError,
     "'has_covariance' has 1 rows but 4 are needed"),
    (shortened("representations", lambda a: a[:0]), (0, 0, 10), ValueError,
     "'representations' has 0 rows but 4 are needed"),
    (shortened("frames", lambda a: a[:3]), (0, 0, 10), ValueError, "'frames' has 3 rows but 4 are needed"),
    (shortened("origins", lambda a: a[:3]), (0, 0, 10), ValueError, "'origins' has 3 rows but 4 are needed"),
    (sample_rows(4, 7), (0, 3, 10), RuntimeError, "unknown frame code: 3 (code -1)"),
    (sample_rows(4, 7), (4, 0, 10), RuntimeError, "unknown representation code: 4 (code -1)"),
    (sample_rows(4, 7), (0, 0, 2000000), ValueError, "unknown NAIF id for origin: 2000000"),
    (sample_rows(4, 7), (0, 0, -10), ValueError, "unknown NAIF id for origin: -10"),
    (shortened("representations", lambda a: np.array([0, 0, 4, 0], np.int32)), (0, 0, 10), RuntimeError,
     "unknown representation code: 4 (code -1)"),
    (shortened("frames", lambda a: np.array([0, 0, 0, 3], np.int32)), (0, 0, 10), RuntimeError,
     "unknown frame code: 3 (code -1)"),
    (shortened("origins", lambda a: np.array([10, 3, 10, 10], np.int32)), (0, 0, 10), ValueError,
     "unknown NAIF id for origin: 3"),
    (shortened("epochs", lambda a: np.array([1e9, 1e9, 1e9, 1e9])), (0, 0, 0), RuntimeError, "(code -2)"),
])
def test_refused_rows(m, rows, targets, error, text):
    with pytest.raises(error) as info:
        call(m, rows, *targets)
    assert str(info.value).endswith(text) if error is RuntimeError else str(info.value) == text


def test_a_large_batch_gives_the_rows_of_small_ones(m):
    # Past about 16,000 rows (8 MiB of engine rows) the rows live in mapped
    # memory rather than on the heap; the small batches are the ones checked
    # bit for bit against the export above.
    rows = sample_rows(20_000, seed=9)
    whole = call(m, rows, 1, 1, 399)
    parts = [call(m, {k: v[i:i + 1000] for k, v in rows.items()}, 1, 1, 399) for i in range(0, 20_000, 1000)]
    for key in whole:
        assert whole[key].tobytes() == np.concatenate([p[key] for p in parts]).tobytes(), key


# A few seconds: the 200,000 rows make the engine call long enough that the
# counting thread's rate is measured over seconds, not scheduler slices.
@pytest.mark.serial
def test_the_engine_runs_without_the_interpreter_lock(m):
    n = 200_000
    rows = sample_rows(1000, seed=8)
    big = {k: np.concatenate([v] * (n // 1000)) for k, v in rows.items()}
    big["has_covariance"] = np.zeros(n, bool)

    share, out = lock_share(lambda: call(m, big, 1, 1, 10))
    assert out["elements"].shape == (n, 6)
    # The rows are read and the result arrays filled under the lock; the
    # engine call, most of the time, is not. A quarter of the solo rate
    # leaves room for a loaded machine.
    assert share >= 0.25, share


def test_eight_threads_get_the_serial_results(m):
    inputs = [sample_rows(300, seed=20 + i) for i in range(8)]
    serial = [call(m, rows, 2, 1, 0) for rows in inputs]
    results = in_threads(lambda i: call(m, inputs[i], 2, 1, 0), 8)
    for a, b in zip(serial, results):
        for key in a:
            np.testing.assert_array_equal(a[key], b[key])


def test_not_initialised_is_checked_after_the_arguments(build_dir):
    from pymodule_support import run_python
    proc = run_python(build_dir, """
        import numpy as np
        import _tarsel_rs as m
        z = np.zeros(0)
        i = np.zeros(0, np.int32)
        try:
            m._transform_coordinates(z, z, z, np.zeros(0, bool), i, i, i, 0, 0, 10)
        except TypeError as e:
            print(e)
        try:
            m._transform_coordinates(z, np.zeros((0, 6)), np.zeros((0, 6, 6)), np.zeros(0, bool), i, i, i, 0, 9, 10)
        except RuntimeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("argument 'elements': ")
    assert lines[1] == "tarsel not initialized. Call tarsel.initialize() first."


# ---- the Gaussian split ------------------------------------------------------

def random_gaussian(seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(6, 6)) * np.array([1.0, 0.5, 2.0, 1e-3, 3e-3, 2e-3])
    return rng.normal(size=6), a @ a.T


def mixture_moments(out):
    w, mu, cov = out["weights"], out["means"], out["covariances"]
    mean = w @ mu
    d = mu - mean
    return mean, np.einsum("k,kij->ij", w, cov) + np.einsum("k,ki,kj->ij", w, d, d)


@pytest.mark.parametrize("k", range(1, 9))
def test_every_split_keeps_the_mean_and_covariance(m, k):
    mean, cov = random_gaussian(k)
    out = m._split_gaussian(mean, cov, k)
    assert list(out) == ["weights", "means", "covariances"]
    assert out["weights"].shape == (k,) and out["means"].shape == (k, 6) and out["covariances"].shape == (k, 6, 6)
    np.testing.assert_array_equal(out["weights"], np.full(k, 1.0 / k))
    got_mean, got_cov = mixture_moments(out)
    # 1e-12 of the scale: sums of k terms of rounded products.
    assert np.max(np.abs(got_mean - mean)) <= 1e-12 * np.max(np.abs(mean))
    assert np.max(np.abs(got_cov - cov)) <= 1e-12 * np.max(np.abs(cov))
    for c in out["covariances"][1:]:
        np.testing.assert_array_equal(c, out["covariances"][0])


def test_the_two_way_split_halves_the_variance_along_the_dominant_axis(m):
    mean, cov = random_gaussian(42)
    values, vectors = np.linalg.eigh(cov)
    lam, v = values[-1], vectors[:, -1]
    out = m._split_gaussian(mean, np.asfortranarray(cov), 2)
    offsets = out["means"] - mean
    # The eigenvector's sign is the engine's; the pair is symmetric.
    np.testing.assert_allclose(offsets[0], -offsets[1], rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.abs(offsets[1] @ v), np.sqrt(lam / 2), rtol=1e-9)  # power iteration's accuracy
    np.testing.assert_allclose(out["covariances"][0], cov - lam / 2 * np.outer(v, v), rtol=0,
                               atol=1e-9 * lam)


def test_k_zero_and_one_stay_simple(m):
    mean, cov = random_gaussian(1)
    out = m._split_gaussian(mean, cov, 0)
    assert [a.shape for a in out.values()] == [(0,), (0, 6), (0, 6, 6)]
    out = m._split_gaussian(mean[::-1], cov.T, np.int64(1))
    np.testing.assert_array_equal(out["weights"], [1.0])
    np.testing.assert_allclose(out["means"][0], mean[::-1], rtol=0, atol=1e-15)
    np.testing.assert_allclose(out["covariances"][0], cov.T, rtol=0, atol=1e-15 * np.max(cov))


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(5), np.eye(6), 2), ValueError, "mean must have 6 elements"),
    ((np.zeros(5), np.eye(7), 2), ValueError, "mean must have 6 elements"),
    ((np.zeros(6), np.zeros((6, 7)), 2), ValueError, "covariance must be 6x6"),
    ((np.zeros(6), np.eye(6).astype(np.float32), 2), TypeError, "argument 'covariance': "),
    ((np.zeros(6), np.eye(6), -1), OverflowError, ""),
    ((np.zeros(6), np.eye(6), 2**64), OverflowError, ""),
    ((np.zeros(6), np.eye(6), 2.0), TypeError, "argument 'k': "),
    ((np.full(6, np.nan), np.eye(6), 3), RuntimeError, "(code -1)"),
    ((np.zeros(6), np.diag([1.0, np.nan, 1, 1, 1, 1]), 1), RuntimeError, "(code -1)"),
])
def test_split_refusals(build_dir, args, error, text):
    m = import_module(build_dir)
    with pytest.raises(error) as info:
        m._split_gaussian(*args)
    if error is RuntimeError:
        assert str(info.value).endswith(text)
    else:
        assert str(info.value).startswith(text)
