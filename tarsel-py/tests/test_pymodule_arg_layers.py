"""The argument layers of _generate_ephemeris, _compute_impact_probabilities
and _compute_b_planes, driven through the seam, whose copies hand back what
the layer converted instead of computing."""
import inspect
import sys

import numpy as np
import pytest

from pymodule_support import HELD_BOUND, held_growth, import_module, import_seam

N = 3


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


class BuiltSystem:
    pass


class DerivedSystem(BuiltSystem):
    pass


@pytest.fixture(scope="module", autouse=True)
def builtsystem_class(seam):
    seam.set_builtsystem_type(BuiltSystem)


def f64(*shape):
    return np.zeros(shape or (N,), dtype=np.float64)


def i32():
    return np.zeros(N, dtype=np.int32)


# (name, default spelling, a good value, a value of the wrong kind)
GENERATE = [
    ("orbit_ids", None, ["a", "b"], "ab"),
    ("object_ids", None, ("a", "b"), [1]),
    ("epochs", None, f64(), [0.0, 1.0]),
    ("elements", None, f64(N, 6), f64(N)),
    ("covariances", None, f64(N, 6, 6), f64(N, 6)),
    ("has_covariance", None, np.zeros(N, bool), np.zeros(N, np.uint8)),
    ("representations", None, i32(), np.zeros(N, np.int64)),
    ("frames", None, i32(), f64()),
    ("origins", None, i32(), None),
    ("a1s", None, f64(), np.zeros(N, np.float32)),
    ("a2s", None, f64(), None),
    ("a3s", None, f64(), 1.0),
    ("phot_h", None, f64(), f64(N, 1)),
    ("phot_slope1", None, f64(), f64().astype(">f8")),
    ("phot_system", None, i32(), np.zeros(N, np.uint32)),
    ("obs_codes", None, ["500", "I41"], ["500", 5]),
    ("obs_epochs", None, f64(), "x"),
    ("force_model", None, 2, 2.0),
    ("epsilon", "None", 1e-10, "1e-10"),
    ("uncertainty_method", "0", 3, None),
    ("ng_alphas", "None", f64(), [1.0]),
    ("ng_r0s", "None", f64(), 1.0),
    ("ng_ms", "None", f64(), f64(1, 1)),
    ("ng_ns", "None", f64(), i32()),
    ("ng_ks", "None", f64(), "x"),
    ("non_grav_dts", "None", f64(), 0),
    ("non_grav_dt_variances", "None", f64(), []),
    ("has_srp", "None", np.zeros(N, np.uint8), np.zeros(N, bool)),
    ("srp_amrat", "None", f64(), {}),
    ("srp_cr", "None", f64(), ()),
    ("srp_amrat_variance", "None", f64(), object()),
    ("has_non_grav_cov", "None", np.zeros(N, bool), np.zeros(N, np.int8)),
    ("non_grav_cov", "None", f64(N, 3, 3), f64(N, 9)),
    ("has_phot_cov", "None", np.zeros(N, bool), [True]),
    ("phot_cov", "None", f64(N, 3, 3), f64(N, 3, 3, 1)),
    ("non_grav_cross", "None", [None, [0.5] * 18], [None, "x"]),
    ("wide_columns", "None", [["A1"], None], [["A1"], [1]]),
    ("wide_state", "None", [[1.0] * 6, None], ["x"]),
    ("wide_pair_a", "None", [None, ["DT"]], "DT"),
    ("wide_pair_b", "None", [None, ("A1",)], [["A1", None]]),
    ("wide_pair_value", "None", [None, [0.25]], [None, [None]]),
    ("phot_slope2", "None", f64(), 0.15),
    ("gm_threshold", "1.0", 2.5, None),
    ("gm_max_depth", "3", 4, 4.0),
    ("gm_components_per_split", "3", 5, None),
    ("sigma_n_sigma", "1.0", 3, "3"),
    ("sigma_samples_per_plane", "8", np.uint8(6), None),
    ("mc_n_samples", "1000", 2**64 - 1, 1000.0),
    ("mc_seed", "None", 42, 4.2),
    ("auto_threshold_first", "0.1", 0.2, [0.2]),
    ("auto_threshold_mixture", "10.0", 11.0, None),
    ("auto_threshold_ip_skip", "1e-12", 1e-13, None),
    ("auto_gmm_max_depth", "3", 7, "7"),
    ("auto_gmm_components_per_split", "3", 8, None),
    ("ephemeris_config_dict", "None", {"a": 1}, []),
    ("builtsystem", "None", DerivedSystem(), object()),
]

IMPACT = [
    ("epochs", None, f64(), [1.0]),
    ("elements", None, f64(N, 6), f64(N, 6, 1)),
    ("covariances", None, f64(N, 6, 6), None),
    ("has_covariance", None, np.zeros(N, bool), f64()),
    ("representations", None, i32(), np.zeros(N, np.int64)),
    ("frames", None, i32(), [0]),
    ("origins", None, i32(), 10),
    ("end_mjd_tdb", None, 61000, None),
    ("a1s", None, f64(), None),
    ("a2s", None, f64(), i32()),
    ("a3s", None, f64(), "x"),
    ("method_tags", None, [0, 3], [0.0]),
    ("method_sigma_n_sigma", None, np.array([1.0, 2.0]), ["1"]),
    ("method_sigma_samples_per_plane", None, [8, 9], [8.0]),
    ("method_mc_n_samples", None, (10, 20), "10"),
    ("method_mc_seed", None, [None, 7], [None, "7"]),
    ("method_gm_threshold", None, [1.0, 2], None),
    ("method_gm_max_depth", None, [3, 4], [None]),
    ("method_gm_components_per_split", None, [3, 3], 3),
    ("method_auto_threshold_first", None, [0.1, 0.2], [[0.1]]),
    ("method_auto_threshold_mixture", None, [10.0, 11.0], {1: 2}),
    ("method_auto_threshold_ip_skip", None, [1e-12, 0.0], None),
    ("method_auto_gmm_max_depth", None, [3, 3], [1.5]),
    ("method_auto_gmm_components_per_split", None, [3, 3], None),
    ("body_filter_naif", "None", [399, 10], ["399"]),
    ("ng_alphas", "None", f64(), 1.0),
    ("ng_r0s", "None", f64(), None and 1),
    ("ng_ms", "None", f64(), [1.0]),
    ("ng_ns", "None", f64(), i32()),
    ("ng_ks", "None", f64(), "x"),
    ("non_grav_dts", "None", f64(), f64(N, 1)),
    ("non_grav_dt_variances", "None", f64(), np.zeros(N, np.float16)),
    ("has_srp", "None", np.zeros(N, np.uint8), np.zeros(N, bool)),
    ("srp_amrat", "None", f64(), 0),
    ("srp_cr", "None", f64(), 0),
    ("srp_amrat_variance", "None", f64(), 0),
    ("has_non_grav_cov", "None", np.zeros(N, bool), 0),
    ("non_grav_cov", "None", f64(N, 3, 3), f64(N, 3)),
    ("non_grav_cross", "None", [[0.0] * 18, None], [[0.0] * 18, 5]),
    ("wide_columns", "None", [["A2"]], ["A2"]),
    ("wide_state", "None", [None], [["x"]]),
    ("wide_pair_a", "None", [["A1"]], [[b"A1"]]),
    ("wide_pair_b", "None", [["A2"]], [[None]]),
    ("wide_pair_value", "None", [[1.0]], ["1.0"]),
]

FUNCTIONS = [("_generate_ephemeris", GENERATE), ("_compute_impact_probabilities", IMPACT),
             ("_compute_b_planes", IMPACT)]


def test_tables_have_the_documented_sizes():
    assert (len(GENERATE), len(IMPACT)) == (56, 44)
    assert sum(d is None for _, d, _, _ in GENERATE) == 18
    assert sum(d is None for _, d, _, _ in IMPACT) == 24


def expected_signature(table):
    params = []
    for name, default, _, _ in table:
        value = inspect.Parameter.empty if default is None else eval(default)
        params.append(inspect.Parameter(name, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=value))
    return inspect.Signature(params)


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_signatures(seam, m, function, table):
    for module in (seam, m):
        fn = getattr(module, function)
        assert inspect.signature(fn) == expected_signature(table)
        parts = [n if d is None else f"{n}={d}" for n, d, _, _ in table]
        assert fn.__doc__ is None or fn.__doc__ == ""  # the text signature alone
        assert fn.__text_signature__ == "(" + ", ".join(parts) + ")"


def required(table):
    return [good for _, d, good, _ in table if d is None]


def defaults_of(table):
    out = []
    for _, default, good, _ in table:
        out.append(good if default is None else eval(default))
    return out


def expected_echo(value):
    """What the echo body hands back for a good value: views, the dict and
    the BuiltSystem are the caller's own objects; lists come back as lists."""
    if isinstance(value, (np.ndarray, dict, BuiltSystem)) or value is None:
        return value
    if isinstance(value, (list, tuple, np.ndarray)):
        return [expected_echo(v) for v in value]
    if isinstance(value, float):
        return float(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    return value


# Values the float kinds turn into floats.
CONVERTED = {"sigma_n_sigma": 3.0, "end_mjd_tdb": 61000.0, "method_gm_threshold": [1.0, 2.0],
             "method_sigma_n_sigma": [1.0, 2.0]}


def same_value(a, b):
    if isinstance(b, np.ndarray) or isinstance(b, (dict, BuiltSystem)):
        return a is b
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_required_arguments_alone_give_the_defaults(seam, function, table):
    out = getattr(seam, function)(*required(table))
    expected = defaults_of(table)
    assert len(out) == len(table)
    for (name, default, _, _), got, want in zip(table, out, expected):
        if default is not None and default != "None":
            assert got == want and type(got) is type(want), name
        elif default == "None":
            assert got is None, name
    # The documented defaults, spelled out once more.
    if function == "_generate_ephemeris":
        by_name = dict(zip([n for n, *_ in table], out))
        assert [by_name[k] for k in ("uncertainty_method", "gm_threshold", "gm_max_depth", "gm_components_per_split",
                                     "sigma_n_sigma", "sigma_samples_per_plane", "mc_n_samples", "mc_seed",
                                     "auto_threshold_first", "auto_threshold_mixture", "auto_threshold_ip_skip",
                                     "auto_gmm_max_depth", "auto_gmm_components_per_split")] == \
            [0, 1.0, 3, 3, 1.0, 8, 1000, None, 0.1, 10.0, 1e-12, 3, 3]


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_every_good_value_by_position_and_keyword(seam, function, table):
    fn = getattr(seam, function)
    values = [good for _, _, good, _ in table]
    by_position = fn(*values)
    names = [n for n, *_ in table]
    shuffled = list(zip(names, values))
    np.random.default_rng(3).shuffle(shuffled)
    by_keyword = fn(**dict(shuffled))
    mixed = fn(*values[:10], **dict(zip(names[10:], values[10:])))
    for name, good, a, b, c in zip(names, values, by_position, by_keyword, mixed):
        want = CONVERTED.get(name, expected_echo(good))
        assert same_value(a, want) and same_value(b, want) and same_value(c, want), name


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_none_defaulted_arguments_passed_as_none_are_absent(seam, function, table):
    fn = getattr(seam, function)
    nones = {n: None for n, d, _, _ in table if d == "None"}
    assert fn(*required(table), **nones) == fn(*required(table))


def cases(table):
    for i, (name, default, _, bad) in enumerate(table):
        if bad is None and default is not None and default != "None":
            yield i, name  # None for a non-None default
        elif bad is not None or default is None:
            yield i, name


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_each_wrong_kind_names_its_argument(seam, function, table):
    fn = getattr(seam, function)
    goods = [good for _, _, good, _ in table]
    for i, (name, default, _, bad) in enumerate(table):
        if bad is None and default == "None":
            continue  # None is absent there
        values = list(goods)
        values[i] = bad
        with pytest.raises(TypeError) as info:
            fn(*values)
        assert str(info.value).startswith(f"argument '{name}': "), (name, str(info.value))
        assert isinstance(info.value.__cause__, TypeError), name


@pytest.mark.parametrize("function, table, first, second", [
    ("_generate_ephemeris", GENERATE, "epochs", "frames"),
    ("_generate_ephemeris", GENERATE, "orbit_ids", "builtsystem"),
    ("_compute_impact_probabilities", IMPACT, "epochs", "end_mjd_tdb"),
    ("_compute_b_planes", IMPACT, "method_tags", "wide_pair_value"),
])
def test_the_earlier_bad_argument_is_named(seam, function, table, first, second):
    names = [n for n, *_ in table]
    values = [good for _, _, good, _ in table]
    for name in (second, first):
        values[names.index(name)] = table[names.index(name)][3]
    # Keywords in reverse order: the table order decides, not the call's.
    with pytest.raises(TypeError) as info:
        getattr(seam, function)(**dict(reversed(list(zip(names, values)))))
    assert str(info.value).startswith(f"argument '{first}': ")


@pytest.mark.parametrize("function, table, name, value", [
    ("_generate_ephemeris", GENERATE, "mc_n_samples", -1),
    ("_generate_ephemeris", GENERATE, "gm_max_depth", 2**64),
    ("_generate_ephemeris", GENERATE, "force_model", 2**31),
    ("_generate_ephemeris", GENERATE, "uncertainty_method", -2**31 - 1),
    ("_compute_b_planes", IMPACT, "method_mc_n_samples", [1, -1]),
    ("_compute_impact_probabilities", IMPACT, "method_mc_seed", [None, -1]),
    ("_compute_impact_probabilities", IMPACT, "method_tags", [2**31]),
    ("_compute_impact_probabilities", IMPACT, "body_filter_naif", [2**40]),
])
def test_out_of_range_numbers_raise_overflow_without_the_name(seam, function, table, name, value):
    kwargs = {n: good for n, _, good, _ in table}
    kwargs[name] = value
    with pytest.raises(OverflowError) as info:
        getattr(seam, function)(**kwargs)
    assert name not in str(info.value)


def test_unencodable_text_passes_its_own_error(seam):
    values = required(GENERATE)
    values[0] = ["\ud800"]
    with pytest.raises(UnicodeEncodeError):
        seam._generate_ephemeris(*values)


@pytest.mark.parametrize("function", ["_compute_impact_probabilities", "_compute_b_planes"])
def test_builtsystem_is_not_an_argument_of_the_impact_functions(seam, function):
    with pytest.raises(TypeError) as info:
        getattr(seam, function)(*required(IMPACT), builtsystem=None)
    assert "builtsystem" in str(info.value) and function in str(info.value)


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_binding_errors(seam, function, table):
    fn = getattr(seam, function)
    goods = [good for _, _, good, _ in table]
    with pytest.raises(TypeError, match=function):
        fn(*goods, 1)  # one too many
    with pytest.raises(TypeError, match=function):
        fn(*required(table)[:-1])  # the last required is missing
    with pytest.raises(TypeError, match="multiple values"):
        fn(*required(table), **{table[0][0]: goods[0]})


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_builtsystem_class_source(seam):
    values = required(GENERATE)
    exact = BuiltSystem()
    assert seam._generate_ephemeris(*values, builtsystem=exact)[-1] is exact
    try:
        seam.set_builtsystem_type(None)
        with pytest.raises(BaseException) as info:
            seam._generate_ephemeris(*values, builtsystem=exact)
        assert not isinstance(info.value, Exception)  # the panic exception
    finally:
        seam.set_builtsystem_type(BuiltSystem)


@pytest.mark.parametrize("function, table", FUNCTIONS)
def test_a_failure_at_the_last_argument_leaves_the_arrays_as_they_were(seam, function, table):
    import gc
    # Fresh arrays: the shared table's are also held by other tests' leftovers.
    values = [v.copy() if isinstance(v, np.ndarray) else v for _, _, v, _ in table]
    arrays = [v for v in values if isinstance(v, np.ndarray)]
    arrays[0].flags.writeable = False  # a read-only array stays read-only
    values[-1] = object() if function == "_generate_ephemeris" else [5]
    gc.collect()
    before = [(sys.getrefcount(a), a.flags.writeable) for a in arrays]
    for _ in range(3):
        with pytest.raises(TypeError):
            getattr(seam, function)(*values)
    gc.collect()
    assert [(sys.getrefcount(a), a.flags.writeable) for a in arrays] == before


@pytest.mark.parametrize("function, table", [(f, t) for f, t in FUNCTIONS if f == "_generate_ephemeris"])
def test_module_entries_convert_then_hand_the_values_to_the_body(m, function, table):
    fn = getattr(m, function)
    # The body's first check after every conversion: the context when this
    # process has none yet, else the observer requests.
    with pytest.raises((RuntimeError, ValueError), match="tarsel not initialized|'obs_codes' has 2 rows but 3 are"):
        fn(*required(table))
    with pytest.raises(TypeError, match="argument 'epochs'"):
        fn(**{**{n: g for n, _, g, _ in table}, "epochs": [1.0]})


def leak_cases(seam):
    gen = [good for _, _, good, _ in GENERATE]
    imp = [good for _, _, good, _ in IMPACT]
    gen_bad_last = gen[:-1] + [object()]
    imp_bad_last = imp[:-1] + [[5]]
    gen_bad_list = list(gen)
    gen_bad_list[36] = [["A1"], [1]]
    border = [None, [0.5] * 18]
    wide = dict(wide_columns=[["A1", "DT"]], wide_state=[[1.0] * 12], wide_pair_a=[["DT"]], wide_pair_b=[["A1"]],
                wide_pair_value=[[0.5]])
    n = 2
    cols = dict(epochs=np.zeros(n), elements=np.zeros((n, 6)), covariances=np.zeros((n, 6, 6)),
                has_covariance=np.ones(n, bool), representations=np.zeros(n, np.int32),
                frames=np.zeros(n, np.int32), origins=np.full(n, 10, np.int32), a1s=np.zeros(n), a2s=np.zeros(n),
                a3s=np.zeros(n), has_srp=np.ones(n, np.uint8), srp_amrat=np.ones(n),
                srp_amrat_variance=np.ones(n), non_grav_cross=border)
    return {
        "generate": (seam._generate_ephemeris, gen, {}),
        "generate bad last": (seam._generate_ephemeris, gen_bad_last, {}),
        "generate bad list item": (seam._generate_ephemeris, gen_bad_list, {}),
        "generate overflow": (seam._generate_ephemeris, gen[:47] + [-1], {}),
        "impact": (seam._compute_impact_probabilities, imp, {}),
        "impact bad last": (seam._compute_impact_probabilities, imp_bad_last, {}),
        "b-planes": (seam._compute_b_planes, imp, {}),
        "b-planes keywords": (seam._compute_b_planes, [], {n: g for n, _, g, _ in IMPACT}),
        "b-planes unknown keyword": (seam._compute_b_planes, imp, {"builtsystem": None}),
        "propagation dict": (seam.propagation_config, [{"advanced": {"integrator": "dop853", "epsilon": 1.0},
                                                        "events": {"body_filter_naif": [399]},
                                                        "uncertainty_method": "monte_carlo"}], {}),
        "propagation dict bad": (seam.propagation_config, [{"advanced": {"integrator": "RK\"4"}}], {}),
        "propagation dict type": (seam.propagation_config, [{"compute_stm": None}], {}),
        "ephemeris dict": (seam.ephemeris_config, [{"propagation": {"force_model": "basic"},
                                                    "compute_diagnostics": False}], {}),
        "ephemeris dict refused": (seam.ephemeris_config, [{"propagation": {"events": {"impacts": False}}}], {}),
        "wide rows": (seam.wide_rows, [1], wide),
        "wide rows bad label": (seam.wide_rows, [1], {**wide, "wide_pair_b": [["a1"]]}),
        "wide rows short": (seam.wide_rows, [2], wide),
        "force inputs": (seam.force_inputs, [], cols),
        "force inputs short": (seam.force_inputs, [], {**cols, "srp_cr": np.ones(1)}),
        "force inputs bad origin": (seam.force_inputs, [], {**cols, "origins": np.full(n, 3, np.int32)}),
    }


def call_quietly(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception:
        return None


def test_no_leaks(seam):
    """10,000 calls of each case, good and bad input: no reference and
    (within 64 KiB of interpreter noise) no memory is kept."""
    # About 8 s under the boundary sanitiser: 20 x 10,000 calls, most of
    # them 44- or 56-argument conversions; fewer calls would let a small
    # per-call leak hide in the 64 KiB allowance.
    import gc

    for name, (fn, args, kwargs) in leak_cases(seam).items():
        watched = [*args, *kwargs.values()]
        for v in list(watched):
            if isinstance(v, list):
                watched += [x for x in v if x is not None]
        # Small ints and interned texts are shared with the whole interpreter:
        # their counts move with anything, so only the containers are watched.
        watched = [o for o in watched if not isinstance(o, (int, float, str))]
        for _ in range(100):
            call_quietly(fn, args, kwargs)
        gc.collect()
        singletons = (None, True, False)
        before = [sys.getrefcount(o) for o in watched]
        before_singletons = [sys.getrefcount(o) for o in singletons]

        def run(times):
            for _ in range(times):
                call_quietly(fn, args, kwargs)

        grown = held_growth(run, 10_000)
        after = [sys.getrefcount(o) for o in watched]
        after_singletons = [sys.getrefcount(o) for o in singletons]
        assert after == before, (name, after, before)
        # The interpreter itself takes and drops references to None, True and
        # False (the collector, the measurement); one reference a call kept or
        # dropped would show as 10,000.
        assert all(abs(a - b) < 100 for a, b in zip(after_singletons, before_singletons)), \
            (name, after_singletons, before_singletons)
        assert grown < HELD_BOUND, (name, grown)
