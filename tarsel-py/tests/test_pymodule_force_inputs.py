"""Per-orbit force inputs: radiation pressure, the state-Marsden border, the
wide cross-covariance lists and the force-input records of a batch, driven
through the test-only seam."""
import math

import numpy as np
import pytest

from pymodule_support import assert_refused, import_seam

INF = float("inf")
NAN = float("nan")
A1, A2, A3, DT, AMRAT = (0, 0, 0, 0), (0, 1, 0, 0), (0, 2, 0, 0), (1, 0, 0, 0), (2, 0, 0, 0)


def thrust(segment, axis):
    return (3, 0, segment, axis)


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


def batch(n, **extra):
    rng = np.random.default_rng(7)
    columns = dict(
        epochs=60000.0 + np.arange(n, dtype=np.float64),
        elements=rng.normal(size=(n, 7)),
        covariances=rng.normal(size=(n, 6, 6)),
        has_covariance=np.array([i % 2 == 0 for i in range(n)], dtype=bool),
        representations=np.array([i % 4 for i in range(n)], dtype=np.int32),
        frames=np.array([i % 3 for i in range(n)], dtype=np.int32),
        origins=np.array([10, 399, 2000001][:n] + [10] * max(0, n - 3), dtype=np.int32),
        a1s=np.full(n, 1e-9), a2s=np.full(n, 2e-9), a3s=np.full(n, 3e-9),
    )
    columns.update(extra)
    return columns


def test_rows_carry_every_column(seam):
    cols = batch(3)
    out = seam.force_inputs(**cols)
    assert len(out) == 3
    for i, row in enumerate(out):
        assert row["epoch"] == (cols["epochs"][i], 1)  # TDB
        assert row["elements"] == tuple(cols["elements"][i, :6])  # the seventh column is not read
        assert row["representation"] == i % 4 and row["frame"] == i % 3
        assert row["origin"] == [10, 399, 2000001][i]
        if i % 2 == 0:
            assert row["covariance"] == tuple(cols["covariances"][i].ravel())
        else:
            assert row["covariance"] is None
        assert row["marsden"] == (1e-9, 2e-9, 3e-9)
        assert row["g"] == (0.0,) * 5
        assert (row["dt"], row["dt_variance"], row["non_grav_cov"], row["srp"], row["wide"],
                row["non_grav_cross"]) == (None,) * 6


def test_strided_views_read_the_right_rows(seam):
    big = batch(6)
    cols = {k: v[::2] for k, v in big.items()}
    cols["covariances"] = big["covariances"][::2, ::-1, :]  # reversed rows: any strides are read as given
    out = seam.force_inputs(**cols)
    assert [r["epoch"][0] for r in out] == list(big["epochs"][::2])
    assert out[0]["covariance"] == tuple(big["covariances"][0, ::-1, :].ravel())


@pytest.mark.parametrize("given, expected", [
    (dict(ng_alphas=1, ng_r0s=2, ng_ms=3, ng_ns=4, ng_ks=5), (1.0, 2.0, 3.0, 4.0, 5.0)),
    (dict(ng_alphas=1, ng_r0s=2, ng_ms=3, ng_ns=4), (0.0,) * 5),  # four of five: all five are 0.0
    (dict(ng_r0s=2, ng_ms=3, ng_ns=4, ng_ks=5), (0.0,) * 5),
])
def test_g_of_r_constants_need_all_five(seam, given, expected):
    cols = batch(2, **{k: np.full(2, float(v)) for k, v in given.items()})
    assert [r["g"] for r in seam.force_inputs(**cols)] == [expected] * 2


def test_dt_and_its_variance_are_decided_apart(seam):
    dts = np.array([-5.0, 0.0, NAN, INF, 1.0])
    variances = np.array([0.0, 5e-324, -1.0, 2.0, NAN])
    out = seam.force_inputs(**batch(5, non_grav_dts=dts, non_grav_dt_variances=variances))
    assert [r["dt"] for r in out] == [-5.0, 0.0, None, None, 1.0]
    assert [r["dt_variance"] for r in out] == [None, 5e-324, None, 2.0, None]


def test_non_grav_covariance_needs_both_columns(seam):
    cov = np.arange(2 * 4 * 4, dtype=np.float64).reshape(2, 4, 4)
    has = np.array([True, False])
    out = seam.force_inputs(**batch(2, has_non_grav_cov=has, non_grav_cov=cov))
    assert out[0]["non_grav_cov"] == tuple(cov[0, :3, :3].ravel())
    assert out[1]["non_grav_cov"] is None
    assert [r["non_grav_cov"] for r in seam.force_inputs(**batch(2, has_non_grav_cov=has))] == [None, None]


@pytest.mark.parametrize("columns, expected", [
    (dict(srp_amrat=[1.0, 2.0], srp_cr=[1.2, 1.3]), [None, None]),  # no flags: nobody
    (dict(has_srp=[1, 0]), [(0.0, 0.0, None), None]),
    (dict(has_srp=[2, 1], srp_amrat=[1.0, 2.0], srp_cr=[1.2, 1.3], srp_amrat_variance=[5e-324, 0.0]),
     [(1.0, 1.2, 5e-324), (2.0, 1.3, None)]),
    (dict(has_srp=[1, 1, 1, 1], srp_amrat_variance=[-1.0, INF, NAN, 0.25]),
     [(0.0, 0.0, None)] * 3 + [(0.0, 0.0, 0.25)]),
])
def test_radiation_pressure(seam, columns, expected):
    n = len(expected)
    arrays = {k: np.array(v, dtype=np.uint8 if k == "has_srp" else np.float64) for k, v in columns.items()}
    assert [r["srp"] for r in seam.force_inputs(**batch(n, **arrays))] == expected


# Columns too short for the rows that read them: (extra columns, message)
SHORT = [
    (dict(has_srp=np.ones(1, np.uint8)), "'has_srp' has 1 rows but 2 are needed"),
    (dict(has_srp=np.ones(2, np.uint8), srp_cr=np.ones(1)), "'srp_cr' has 1 rows but 2 are needed"),
    (dict(elements=np.zeros((2, 5))), "'elements' needs at least 6 columns, got 5"),
    (dict(elements=np.zeros((1, 6))), "'elements' has 1 rows but 2 are needed"),
    (dict(a3s=np.zeros(1)), "'a3s' has 1 rows but 2 are needed"),
    (dict(origins=np.zeros(1, np.int32)), "'origins' has 1 rows but 2 are needed"),
    (dict(covariances=np.zeros((2, 5, 6))), "'covariances' blocks must be at least 6x6, got 5x6"),
    (dict(covariances=np.zeros((1, 6, 6))), "'covariances' has 1 rows but 2 are needed"),
    (dict(non_grav_dts=np.zeros(1)), "'non_grav_dts' has 1 rows but 2 are needed"),
    (dict(has_non_grav_cov=np.ones(2, bool), non_grav_cov=np.zeros((2, 3, 2))),
     "'non_grav_cov' blocks must be at least 3x3, got 3x2"),
    (dict(ng_alphas=np.zeros(2), ng_r0s=np.zeros(2), ng_ms=np.zeros(2), ng_ns=np.zeros(2), ng_ks=np.zeros(1)),
     "'ng_ks' has 1 rows but 2 are needed"),
]


@pytest.mark.parametrize("extra, message", SHORT)
def test_short_columns_are_refused_before_any_row(seam, extra, message):
    with pytest.raises(ValueError) as info:
        seam.force_inputs(**batch(2, **extra))
    assert str(info.value) == message


def test_columns_no_row_reads_may_be_short(seam):
    # Unflagged rows read no values; a covariance block is read only when flagged.
    cols = batch(2, has_covariance=np.zeros(2, bool), covariances=np.zeros((0, 6, 6)),
                 has_srp=np.zeros(2, np.uint8), srp_amrat=np.zeros(0),
                 ng_alphas=np.zeros(0))  # four of the g(r) columns absent: none is read
    assert len(seam.force_inputs(**cols)) == 2


@pytest.mark.parametrize("column, code, message", [
    ("representations", 4, "unknown representation code: 4 (code -1)"),
    ("frames", 3, "unknown frame code: 3 (code -1)"),
])
def test_bad_codes(seam, column, code, message):
    cols = batch(2)
    cols[column] = np.array([0, code], dtype=np.int32)
    with pytest.raises(RuntimeError) as info:
        seam.force_inputs(**cols)
    assert str(info.value) == message


def test_bad_origin(seam):
    with pytest.raises(ValueError, match=r"^unknown NAIF id for origin: 3$"):
        seam.force_inputs(**batch(2, origins=np.array([10, 3], np.int32)))


WIDE_NAMES = ["non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"]
LENGTH_MESSAGE = ("{} has {} entries but the batch has {} orbit(s); these lists are positional against the orbit "
                  "batch, so a length mismatch would attach one orbit's cross terms to another")


@pytest.mark.parametrize("name", WIDE_NAMES)
def test_list_lengths(seam, name):
    with pytest.raises(ValueError) as info:
        seam.wide_rows(3, **{name: [None, None]})
    assert str(info.value) == LENGTH_MESSAGE.format(name, 2, 3)
    assert seam.wide_rows(2, **{name: [None, None]}) == [(None, None)] * 2


def test_first_short_list_is_named(seam):
    with pytest.raises(ValueError) as info:
        seam.wide_rows(2, wide_state=[None], non_grav_cross=[None])
    assert str(info.value) == LENGTH_MESSAGE.format("non_grav_cross", 1, 2)
    with pytest.raises(ValueError) as info:
        seam.force_inputs(**batch(2, wide_pair_a=[None]))
    assert str(info.value) == LENGTH_MESSAGE.format("wide_pair_a", 1, 2)


def test_non_grav_cross(seam):
    border = [float(k) for k in range(18)]
    assert seam.wide_rows(2, non_grav_cross=[None, border]) == [(None, None), (tuple(border), None)]
    for bad in (border[:17], border + [1.0], []):
        with pytest.raises(ValueError) as info:
            seam.wide_rows(2, non_grav_cross=[None, bad])
        assert str(info.value) == (
            f"non_grav_cross[1] has {len(bad)} values but the state-Marsden border is 6x3 = 18, row-major. A short "
            "or long row cannot be reshaped without guessing which element went missing")


VALUES = [float(k) for k in range(12)]


@pytest.mark.parametrize("lists, expected", [
    (dict(wide_columns=[["A1", "DT"]], wide_state=[VALUES]),
     ([(A1, tuple(VALUES[:6])), (DT, tuple(VALUES[6:]))], [])),
    # Sorted by kind, whatever the input order.
    (dict(wide_columns=[["thrust[2].z", "AMRAT"]], wide_state=[VALUES]),
     ([(AMRAT, tuple(VALUES[6:])), (thrust(2, 2), tuple(VALUES[:6]))], [])),
    (dict(wide_columns=[["A1", "A1"]], wide_state=[VALUES]), ([(A1, tuple(VALUES[6:]))], [])),  # the last is kept
    (dict(wide_pair_a=[["DT", "A1"]], wide_pair_b=[["A1", "DT"]], wide_pair_value=[[0.5, 0.7]]),
     ([], [(A1, DT, 0.7)])),
    (dict(wide_pair_a=[["A3"]], wide_pair_b=[["A3"]], wide_pair_value=[[2.0]]), ([], [(A3, A3, 2.0)])),
    (dict(wide_columns=[[]], wide_state=[[]], wide_pair_a=[[]], wide_pair_b=[[]], wide_pair_value=[[]]), None),
    (dict(wide_columns=[None], wide_state=[None], wide_pair_a=[None], wide_pair_b=[None], wide_pair_value=[None]),
     None),
])
def test_wide_rows(seam, lists, expected):
    assert seam.wide_rows(1, **lists) == [(None, expected)]


def test_wide_rows_accept_tuples_and_arrays(seam):
    out = seam.wide_rows(1, wide_columns=(("A2",),), wide_state=(np.arange(6.0),))
    assert out == [(None, ([(A2, (0.0, 1.0, 2.0, 3.0, 4.0, 5.0))], []))]


TOGETHER = ("row 0: wide_columns and wide_state must be supplied together \u2014 got {} and {}. One without the "
            "other is either tags with no covariances or covariances with no identity, and neither can be placed")
PAIRS_TOGETHER = ("row 0: wide_pair_a, wide_pair_b and wide_pair_value must be supplied together \u2014 a term "
                  "needs both endpoints and a value")


@pytest.mark.parametrize("lists, kind, message", [
    (dict(wide_columns=[["A1"]]), ValueError, TOGETHER.format("tags", "no values")),
    (dict(wide_columns=[["A1"]], wide_state=[None]), ValueError, TOGETHER.format("tags", "no values")),
    (dict(wide_state=[VALUES[:6]]), ValueError, TOGETHER.format("no tags", "values")),
    (dict(wide_columns=[["A1", "DT"]], wide_state=[VALUES[:11]]), ValueError,
     "row 0: wide_state has 11 values but wide_columns names 2 column(s), which need 12. The payload is row-major "
     "6-per-column; reshaping a mismatch would attach one parameter's covariances to another"),
    (dict(wide_pair_a=[["A1"]], wide_pair_b=[None], wide_pair_value=[None]), ValueError, PAIRS_TOGETHER),
    (dict(wide_pair_a=[["A1"]], wide_pair_value=[[1.0]]), ValueError, PAIRS_TOGETHER),
    (dict(wide_pair_a=[["A1", "A2"]], wide_pair_b=[["A2"]], wide_pair_value=[[1.0, 2.0]]), ValueError,
     "row 0: wide_pair_a / wide_pair_b / wide_pair_value have lengths 2 / 1 / 2. They are three parallel lists of "
     "one term each; unequal lengths mean any pairing of them would be invented"),
    (dict(wide_columns=[["a1"]], wide_state=[VALUES[:6]]), RuntimeError,
     'unknown parameter-column tag "a1"; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z> (code -1)'),
    (dict(wide_columns=[["A1"]], wide_state=[VALUES[:6]], wide_pair_a=[["A1"]], wide_pair_b=[["thrust[0].X"]],
          wide_pair_value=[[1.0]]), RuntimeError,
     'unknown parameter-column tag "thrust[0].X"; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z> '
     '(code -1)'),
    # The column checks come before the pair checks.
    (dict(wide_columns=[["A1"]], wide_pair_a=[["A1"]]), ValueError, TOGETHER.format("tags", "no values")),
    # The count check comes before label parsing.
    (dict(wide_columns=[["bad"]], wide_state=[[]]), ValueError,
     "row 0: wide_state has 0 values but wide_columns names 1 column(s), which need 6. The payload is row-major "
     "6-per-column; reshaping a mismatch would attach one parameter's covariances to another"),
])
def test_wide_row_refusals(seam, lists, kind, message):
    assert_refused(kind, message, seam.wide_rows, 1, **lists)


def test_row_index_in_messages_and_wide_in_records(seam):
    with pytest.raises(ValueError, match=r"^row 1: wide_columns and wide_state"):
        seam.wide_rows(2, wide_columns=[None, ["A1"]])
    out = seam.force_inputs(**batch(2, wide_columns=[None, ["DT"]], wide_state=[None, VALUES[:6]],
                                   non_grav_cross=[list(map(float, range(18))), None]))
    assert out[0]["wide"] is None and out[1]["wide"] == ([(DT, tuple(VALUES[:6]))], [])
    assert out[0]["non_grav_cross"] == tuple(map(float, range(18))) and out[1]["non_grav_cross"] is None


@pytest.mark.parametrize("name", WIDE_NAMES)
def test_list_kinds_are_typed(seam, name):
    text = name in ("wide_columns", "wide_pair_a", "wide_pair_b")
    wrong_item = [1.0] if text else ["x"]
    for bad in ("AB", [["A1"]] if not text else [[1]], [wrong_item], [3], 5):
        with pytest.raises(TypeError) as info:
            seam.wide_rows(1, **{name: bad})
        assert str(info.value).startswith(f"argument '{name}': ")
