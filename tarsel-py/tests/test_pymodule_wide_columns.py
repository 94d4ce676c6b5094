"""The wide cross-covariance output columns and the result-record collectors,
driven through the seam: which keys appear, one element per row, the labels
in column order, every written label parsed back to its column, and carriers
read from the per-orbit lists written back and read again unchanged."""
import numpy as np
import pytest

from pymodule_support import import_seam

KEYS = ["non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"]
BORDER = [float(k) for k in range(18)]


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


def six(base):
    return [base + k / 10 for k in range(6)]


def test_no_row_carrying_anything_writes_no_key(seam):
    assert seam.wide_columns([], "") == {}
    assert seam.wide_columns([(None, None, None), (None, [], []), (None, None, [])], "") == {}


def test_a_bordered_row_among_plain_ones(seam):
    d = seam.wide_columns([(None, None, None), (BORDER, None, None), (None, [], [])], "")
    assert list(d) == KEYS
    assert d["non_grav_cross"] == [None, BORDER, None]
    for key in KEYS[1:]:
        assert d[key] == [None, None, None], key


def test_carrier_columns_and_pairs_in_column_order(seam):
    states = [("thrust[1].x", six(3)), ("DT", six(2)), ("A1", six(1))]
    pairs = [("thrust[1].x", "A1", 0.5), ("DT", "DT", 0.25), ("AMRAT", "A3", 0.125)]
    d = seam.wide_columns([(None, states, pairs)], "")
    assert d["non_grav_cross"] == [None]
    assert d["wide_columns"] == [["A1", "DT", "thrust[1].x"]]
    assert d["wide_state"] == [six(1) + six(2) + six(3)]
    # Each pair keyed with the column that comes first, pairs ascending.
    assert d["wide_pair_a"] == [["A1", "A3", "DT"]]
    assert d["wide_pair_b"] == [["thrust[1].x", "AMRAT", "DT"]]
    assert d["wide_pair_value"] == [[0.5, 0.125, 0.25]]


def test_pairs_only_leave_the_state_lists_none(seam):
    d = seam.wide_columns([(None, None, [("A2", "A1", 1.5)])], "")
    assert d["wide_columns"] == [None] and d["wide_state"] == [None]
    assert (d["wide_pair_a"], d["wide_pair_b"], d["wide_pair_value"]) == ([["A1"]], [["A2"]], [[1.5]])


def test_prefix_goes_in_front_of_every_key(seam):
    d = seam.wide_columns([(BORDER, [("AMRAT", six(0))], None)], "orbit_")
    assert list(d) == ["orbit_" + k for k in KEYS]
    assert d["orbit_wide_columns"] == [["AMRAT"]]


LABELS = [((0, 0, 0, 0), "A1"), ((0, 1, 0, 0), "A2"), ((0, 2, 0, 0), "A3"), ((1, 0, 0, 0), "DT"),
          ((2, 0, 0, 0), "AMRAT"), ((3, 0, 0, 0), "thrust[0].x"), ((3, 0, 12, 1), "thrust[12].y"),
          ((3, 0, 4294967295, 2), "thrust[4294967295].z"), ((3, 0, 2, 3), "thrust[2].?")]


@pytest.mark.parametrize("column,label", LABELS, ids=[label for _, label in LABELS])
def test_labels_and_their_round_trip(seam, column, label):
    assert seam.param_column_label(*column) == label
    if label.endswith("?"):
        # No column has that axis: the reader refuses it.
        with pytest.raises(RuntimeError, match="unknown parameter-column tag"):
            seam.wide_columns([(None, [(label, six(0))], None)], "")
    else:
        # The reader's parse gives back the column the label was written from.
        assert seam.wide_columns([(None, [(label, six(0))], None)], "")["wide_columns"] == [[label]]


def test_collectors(seam):
    assert seam.collect("collect_optional_vectors", [None, (1.0, 2.0, 3.0)]) == [None, [1.0, 2.0, 3.0]]
    nine = [float(k) for k in range(9)]
    assert seam.collect("collect_optional_matrices", [nine, None]) == [nine, None]
    assert seam.collect("disposition_names", [1, 0, 2]) == ["solved", "fixed", "considered"]
    bands = [("G", 3, 0.5, -0.25, 0.125), ("V", 0, 0.0, float("inf"), 2.0)]
    assert seam.collect("band_names", bands) == ["G", "V"]
    assert seam.collect("band_counts", bands) == [3, 0]
    assert seam.collect("band_offsets_applied", bands) == [0.5, 0.0]
    assert seam.collect("band_mean_residuals", bands) == [-0.25, float("inf")]
    assert seam.collect("band_rms_values", bands) == [0.125, 2.0]
    gates = [(k, k % 2 == 0, f"reason {k}") for k in range(5)]
    assert seam.collect("gate_model_names", gates) == ["auto", "honly", "hg", "hg12", "hg1g2"]
    assert seam.collect("gate_passed_flags", gates) == [True, False, True, False, True]
    assert seam.collect("gate_reasons", gates) == [f"reason {k}" for k in range(5)]
    for name in ("collect_optional_vectors", "disposition_names", "band_names", "gate_reasons"):
        assert seam.collect(name, []) == []


# Rows as the propagation family receives them: each a dict of the six
# per-orbit entries (an entry left out is None).
SPECIAL = [-0.0, 5e-324, float("inf"), -float("inf"), float("nan"), 1.7976931348623157e308]
ROUND_TRIP_ROWS = [
    {},
    {"non_grav_cross": BORDER},
    {"wide_columns": ["A1"], "wide_state": six(1)},
    {"wide_pair_a": ["DT"], "wide_pair_b": ["A2"], "wide_pair_value": [0.75]},
    # Columns out of order and one given twice (the last is kept), every
    # label kind, and pairs given with the later column first.
    {"non_grav_cross": [-k / 7 for k in range(18)],
     "wide_columns": ["thrust[4294967295].z", "AMRAT", "A3", "thrust[0].x", "A3", "DT", "thrust[12].y", "A2"],
     "wide_state": [float(k) for k in range(48)],
     "wide_pair_a": ["thrust[12].y", "A1", "DT", "A1", "AMRAT"],
     "wide_pair_b": ["A1", "thrust[12].y", "DT", "A3", "thrust[4294967295].z"],
     "wide_pair_value": [0.5, 0.25, 2.0, -3.0, 1e-300]},
    # Values a text form could bend: signed zero, the smallest subnormal,
    # infinities, NaN, the largest double.
    {"wide_columns": ["A1"], "wide_state": SPECIAL,
     "wide_pair_a": ["A1", "A2"], "wide_pair_b": ["A1", "DT"], "wide_pair_value": [float("nan"), -0.0]},
    # Empty lists are no carrier: the row reads back as one carrying nothing.
    {"wide_columns": [], "wide_state": [], "wide_pair_a": [], "wide_pair_b": [], "wide_pair_value": []},
]


def as_lists(rows):
    return {key: [row.get(key) for row in rows] for key in KEYS}


def same(a, b):
    # repr tells -0.0 from 0.0 and shows NaN where NaN, which == does not.
    return repr(a) == repr(b)


@pytest.mark.parametrize("picked", [list(range(len(ROUND_TRIP_ROWS))), [0, 2, 0], [4], [6, 0], [1, 5, 3]],
                         ids=["all", "one carrier", "rich", "empty", "mixed"])
def test_written_carriers_read_back_equal(seam, picked):
    rows = [ROUND_TRIP_ROWS[k] for k in picked]
    lists = as_lists(rows)
    read = seam.wide_rows(len(rows), **lists)
    written = seam.wide_rewrite(len(rows), "", **lists)
    # Reading what was written gives the carriers and borders read from the
    # input, and writing them again gives the same lists.
    assert same(seam.wide_rows(len(rows), **written), read)
    assert same(seam.wide_rewrite(len(rows), "", **written), written)
    # The keys appear exactly when some row carries a term.
    assert list(written) == (KEYS if any(r != (None, None) for r in read) else [])
    prefixed = seam.wide_rewrite(len(rows), "orbit_", **lists)
    assert same({k[len("orbit_"):]: v for k, v in prefixed.items()}, written)


def test_random_carriers_read_back_equal(seam):
    rng = np.random.default_rng(56)
    labels = [label for _, label in LABELS if not label.endswith("?")]
    rows = []
    for _ in range(200):
        row = {}
        if rng.random() < 0.5:
            row["non_grav_cross"] = rng.normal(size=18).tolist()
        k = int(rng.integers(0, 5))
        if k:
            row["wide_columns"] = rng.choice(labels, size=k).tolist()
            row["wide_state"] = (rng.normal(size=6 * k) * 10.0 ** rng.integers(-300, 300, size=6 * k)).tolist()
        p = int(rng.integers(0, 5))
        if p:
            row["wide_pair_a"] = rng.choice(labels, size=p).tolist()
            row["wide_pair_b"] = rng.choice(labels, size=p).tolist()
            row["wide_pair_value"] = rng.normal(size=p).tolist()
        rows.append(row)
    lists = as_lists(rows)
    written = seam.wide_rewrite(len(rows), "", **lists)
    assert same(seam.wide_rows(len(rows), **written), seam.wide_rows(len(rows), **lists))
