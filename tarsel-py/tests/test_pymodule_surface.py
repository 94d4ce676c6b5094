"""What importing the module gives: every function and class in table order
under __all__, the signatures the interpreter reports, the functions whose
bodies have not landed yet raising NotImplementedError naming themselves, and
the Session class's shell (its slots, its constructors' argument checks)."""
import inspect

import pytest

from pymodule_support import import_module, run_python

IMPACT_ARGUMENTS = (
    "(epochs, elements, covariances, has_covariance, representations, frames, origins, end_mjd_tdb, a1s, a2s, "
    "a3s, method_tags, method_sigma_n_sigma, method_sigma_samples_per_plane, method_mc_n_samples, method_mc_seed, "
    "method_gm_threshold, method_gm_max_depth, method_gm_components_per_split, method_auto_threshold_first, "
    "method_auto_threshold_mixture, method_auto_threshold_ip_skip, method_auto_gmm_max_depth, "
    "method_auto_gmm_components_per_split, body_filter_naif=None, ng_alphas=None, ng_r0s=None, ng_ms=None, "
    "ng_ns=None, ng_ks=None, non_grav_dts=None, non_grav_dt_variances=None, has_srp=None, srp_amrat=None, "
    "srp_cr=None, srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None, non_grav_cross=None, "
    "wide_columns=None, wide_state=None, wide_pair_a=None, wide_pair_b=None, wide_pair_value=None)")

# (name, text signature), in the module's table order.
FUNCTIONS = [
    ("_initialize", "(data_dir=None, de440_path=None, gm_path=None, refresh=True)"),
    ("_download_data", "(data_dir=None)"),
    ("_default_data_dir", "()"),
    ("_version_string", "()"),
    ("_versions", "()"),
    ("_transform_coordinates", "(epochs, elements, covariances, has_covariance, representations, frames, "
                               "origins, target_rep, target_frame, target_origin)"),
    ("_query_sbdb", "(names, cache_dir=None)"),
    ("_query_horizons", "(names, obs_code, times, cache_dir=None)"),
    ("_query_horizons_vectors", "(command, epoch_mjd_tdb, cache_dir=None)"),
    ("_query_observations", "(designations, cache_dir=None)"),
    ("_query_radar", "(designations, cache_dir=None)"),
    ("_propagate",
     "(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, origins, "
     "times_mjd_tdb, force_model, uncertainty_method, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, "
     "phot_slope2=None, num_threads=None, epsilon=None, thrust_arcs=None, ng_alphas=None, ng_r0s=None, "
     "ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, non_grav_dt_variances=None, has_srp=None, "
     "srp_amrat=None, srp_cr=None, srp_amrat_variance=None, has_non_grav_cov=None, non_grav_cov=None, "
     "has_phot_cov=None, phot_cov=None, non_grav_cross=None, wide_columns=None, wide_state=None, "
     "wide_pair_a=None, wide_pair_b=None, wide_pair_value=None, gm_threshold=1.0, gm_max_depth=3, "
     "gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8, mc_n_samples=1000, "
     "mc_seed=None, auto_threshold_first=0.1, auto_threshold_mixture=10.0, auto_threshold_ip_skip=1e-12, "
     "auto_gmm_max_depth=3, auto_gmm_components_per_split=3, propagation_config_dict=None, "
     "with_tagged_covariance=False, builtsystem=None)"),
    ("_compute_impact_probabilities", IMPACT_ARGUMENTS),
    ("_compute_b_planes", IMPACT_ARGUMENTS),
    ("_get_observers", "(obs_codes, epochs_mjd_tdb, frame, origin)"),
    ("_generate_ephemeris",
     "(orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, origins, "
     "a1s, a2s, a3s, phot_h, phot_slope1, phot_system, obs_codes, obs_epochs, force_model, epsilon=None, "
     "uncertainty_method=0, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, "
     "non_grav_dt_variances=None, has_srp=None, srp_amrat=None, srp_cr=None, srp_amrat_variance=None, "
     "has_non_grav_cov=None, non_grav_cov=None, has_phot_cov=None, phot_cov=None, non_grav_cross=None, "
     "wide_columns=None, wide_state=None, wide_pair_a=None, wide_pair_b=None, wide_pair_value=None, "
     "phot_slope2=None, gm_threshold=1.0, gm_max_depth=3, gm_components_per_split=3, sigma_n_sigma=1.0, "
     "sigma_samples_per_plane=8, mc_n_samples=1000, mc_seed=None, auto_threshold_first=0.1, "
     "auto_threshold_mixture=10.0, auto_threshold_ip_skip=1e-12, auto_gmm_max_depth=3, "
     "auto_gmm_components_per_split=3, ephemeris_config_dict=None, builtsystem=None)"),
    ("_get_states", "(target_naif_id, center_naif_id, epochs_mjd_tdb, frame)"),
    ("_read_ades", "(path_or_content)"),
    ("_determine", "(obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None, builtsystem=None)"),
    ("_evaluate_single", "(orbit_dict, obs_dict, config_dict, builtsystem=None)"),
    ("_refine_single", "(orbit_dict, obs_dict, config_dict, builtsystem=None)"),
    ("_evaluate_plan", "(orbit_dict, planned_dict, config_dict, orbit_id=None)"),
    ("_convert_epochs", "(mjd, from_scale, to_scale)"),
    ("_iso_to_mjd", "(iso, scale)"),
    ("_mjd_to_iso", "(mjd, scale)"),
    ("_split_gaussian", "(mean, covariance, k)"),
    ("_eigenvector_max_6x6", "(matrix)"),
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

CLASSES = [
    ("Session", "(ades_path_or_content, config_dict)"),
    ("BuiltSystem", "(force_model, frame, encounter_timescale_divisor=0.0)"),
]

# The functions that carry a description after their signature.
DESCRIBED = {"_initialize", "_version_string", "_versions", "_propagate", "_get_observers"}


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


def test_all_lists_the_functions_in_table_order_then_the_classes(m):
    assert m.__all__ == [name for name, _ in FUNCTIONS] + [name for name, _ in CLASSES]
    assert m.__doc__ == ""
    for name in m.__all__:
        assert getattr(m, name).__name__ == name


@pytest.mark.parametrize("name,signature", FUNCTIONS, ids=[n for n, _ in FUNCTIONS])
def test_function_signature_and_docstring(m, name, signature):
    f = getattr(m, name)
    assert f.__text_signature__ == signature
    assert str(inspect.signature(f)) == signature
    # Every argument may be passed by position or keyword.
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values())
    assert f.__self__ is m and f.__module__ == "_tarsel_rs"
    assert bool(f.__doc__) == (name in DESCRIBED), f.__doc__


@pytest.mark.parametrize("name,signature", CLASSES, ids=[n for n, _ in CLASSES])
def test_class_signature_and_slots(m, name, signature):
    cls = getattr(m, name)
    assert isinstance(cls, type) and cls.__module__ == "_tarsel_rs"
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__
    # Construction is all in __new__; instances take no part in cyclic
    # garbage collection.
    assert cls.__init__ is object.__init__
    assert not cls.__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC


def test_propagate_describes_its_methods(m):
    for text in ("FirstOrder 0", "SecondOrder 1", "SigmaPoint 2", "MonteCarlo 3", "Auto 4", "ValueError",
                 "thrust_arcs"):
        assert text in m._propagate.__doc__


def test_session_constructors_check_their_arguments_then_the_context(m):
    # This interpreter may or may not hold a context by now; the argument
    # checks come first either way.
    with pytest.raises(TypeError, match="ades_path_or_content"):
        m.Session(5, {})
    with pytest.raises(TypeError, match="config_dict"):
        m.Session("", [])
    with pytest.raises(TypeError, match="obs_dict"):
        m.Session.from_observations_dict([], [])
    assert str(inspect.signature(m.Session.from_observations_dict)) == "(obs_dict, config_dict)"


def test_default_data_dir_takes_no_arguments(m):
    with pytest.raises(TypeError):
        m._default_data_dir(1)


def test_module_is_made_once(build_dir):
    r = run_python(build_dir, """
        import importlib, sys
        import _tarsel_rs as a
        del sys.modules["_tarsel_rs"]
        b = importlib.import_module("_tarsel_rs")
        assert a is b and a.Session is b.Session and len(a.__all__) == 44
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
