"""The module as an import: what importing it loads, where it finds the
engine, how a failed engine load surfaces, the cached module object, the
refusal of sub-interpreters, and the shape of its function table."""
import inspect
import shutil

import pytest

from pymodule_support import import_module, module_file, run_python


def test_import_loads_no_engine_and_a_second_init_returns_the_same_module(build_dir):
    proc = run_python(build_dir, """
        import ctypes, sys
        import _tarsel_rs as m
        maps = open('/proc/self/maps').read()
        print('engine mapped at import:', 'libtarsel' in maps)
        init = ctypes.PyDLL(m.__file__).PyInit__tarsel_rs
        init.restype = ctypes.py_object
        before = sys.getrefcount(m)
        again = init()
        print('same object:', again is m)
        print('refcount raised:', sys.getrefcount(m) > before)
        print('engine mapped after init:', 'libtarsel' in open('/proc/self/maps').read())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["engine mapped at import: False", "same object: True",
                                        "refcount raised: True", "engine mapped after init: False"]


def test_a_sub_interpreter_import_is_refused(build_dir):
    proc = run_python(build_dir, """
        import _testcapi
        import _tarsel_rs
        status = _testcapi.run_in_subinterp("import _tarsel_rs")
        print('status', status)
        # The first interpreter keeps its module.
        print(_tarsel_rs._versions()[0] != '')
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["status -1", "True"]
    assert "ImportError" in proc.stderr and "sub-interpreters" in proc.stderr


def test_a_bad_engine_path_raises_the_panic_and_a_fixed_one_then_works(build_dir, libtarsel_path, tmp_path):
    proc = run_python(build_dir, f"""
        import os
        import _tarsel_rs as m
        try:
            try:
                m._versions()
            except Exception:
                print('caught as Exception')
        except BaseException as e:
            print('panic', type(e).__name__, issubclass(type(e), Exception), type(e).__name__ in dir(m))
            print('names path', {str(tmp_path / "nowhere.so")!r} in str(e))
        os.environ['TARSEL_LIB'] = {str(libtarsel_path)!r}
        print('fixed', m._versions()[0] != '')
    """, env={"TARSEL_LIB": str(tmp_path / "nowhere.so")})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["panic EngineFault False False", "names path True", "fixed True"]


def test_the_module_beside_a_libtarsel_loads_that_library(build_dir, libtarsel_path, tmp_path):
    shutil.copy(module_file(build_dir), tmp_path)
    shutil.copy(libtarsel_path, tmp_path / "libtarsel.so")
    env = {"TARSEL_LIB": None}
    proc = run_python(build_dir, f"""
        import _tarsel_rs as m
        assert m.__file__.startswith({str(tmp_path)!r}), m.__file__
        m._versions()
        maps = [line.split()[-1] for line in open('/proc/self/maps') if 'libtarsel' in line]
        print(sorted(set(maps)))
    """, env=env, pythonpath=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr([str(tmp_path / "libtarsel.so")])


EXPECTED_FUNCTIONS = [
    ("_initialize", "(data_dir=None, de440_path=None, gm_path=None, refresh=True)"),
    ("_download_data", "(data_dir=None)"),
    ("_version_string", "()"),
    ("_versions", "()"),
    ("_transform_coordinates", "(epochs, elements, covariances, has_covariance, representations, frames, "
                               "origins, target_rep, target_frame, target_origin)"),
    ("_query_sbdb", "(names, cache_dir=None)"),
    ("_query_horizons", "(names, obs_code, times, cache_dir=None)"),
    ("_query_radar", "(designations, cache_dir=None)"),
    ("_get_observers", "(obs_codes, epochs_mjd_tdb, frame, origin)"),
    ("_read_ades", "(path_or_content)"),
    ("_determine", "(obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None, builtsystem=None)"),
    ("_evaluate_single", "(orbit_dict, obs_dict, config_dict, builtsystem=None)"),
    ("_refine_single", "(orbit_dict, obs_dict, config_dict, builtsystem=None)"),
    ("_convert_epochs", "(mjd, from_scale, to_scale)"),
    ("_iso_to_mjd", "(iso, scale)"),
    ("_mjd_to_iso", "(mjd, scale)"),
    ("_split_gaussian", "(mean, covariance, k)"),
    ("_read_orbits_parquet", "(path)"),
    ("_read_orbits_json", "(path)"),
    ("_read_orbits_csv", "(path)"),
    ("_write_orbits_parquet", "(path, batch)"),
    ("_write_orbits_json", "(path, batch)"),
    ("_write_orbits_csv", "(path, batch)"),
    ("_write_ephemeris_parquet", "(path, entries)"),
    ("_write_ephemeris_json", "(path, entries)"),
    ("_write_ephemeris_csv", "(path, entries)"),
    ("_write_events_parquet", "(path, events)"),
    ("_write_events_json", "(path, events)"),
    ("_write_events_csv", "(path, events)"),
    ("_write_residuals_parquet", "(path, residuals)"),
    ("_write_residuals_json", "(path, residuals)"),
    ("_write_residuals_csv", "(path, residuals)"),
]


def test_functions_are_listed_in_table_order_with_their_signatures(build_dir):
    m = import_module(build_dir)
    assert m.__doc__ == ""
    classes = [c for c in ("Session", "BuiltSystem") if hasattr(m, c)]
    assert m.__all__ == [name for name, _ in EXPECTED_FUNCTIONS] + classes
    for name, signature in EXPECTED_FUNCTIONS:
        fn = getattr(m, name)
        assert fn.__module__ == "_tarsel_rs"
        assert fn.__text_signature__ == signature, name
        assert str(inspect.signature(fn)) == signature, name


@pytest.mark.parametrize("call, text", [
    (lambda m: m._versions(1), "takes no arguments"),
    (lambda m: m._iso_to_mjd([]), "missing required argument 'scale'"),
    (lambda m: m._iso_to_mjd([], "utc", "x"), "takes 2 positional arguments but 3 were given"),
    (lambda m: m._iso_to_mjd([], scale="utc", bogus=1), "unexpected keyword argument 'bogus'"),
    (lambda m: m._iso_to_mjd([], "utc", scale="utc"), "multiple values for argument 'scale'"),
    (lambda m: m._split_gaussian(mean=None, covariance=None, k=1), "argument 'mean': "),
])
def test_the_argument_matcher_refuses_bad_argument_lists(build_dir, call, text):
    m = import_module(build_dir)
    with pytest.raises(TypeError, match=text):
        call(m)


def test_keywords_and_positions_mix(build_dir):
    import numpy as np
    m = import_module(build_dir)
    a = np.array([51544.5])
    assert m._convert_epochs(a, to_scale="tdb", from_scale="tdb").tolist() == [51544.5]
    assert m._convert_epochs(mjd=a, from_scale="TDB", to_scale="tdb").tolist() == [51544.5]
