"""The shared readers of later module functions, driven through the
test-only seam: NAIF identifiers, orbit labels, uncertainty methods from tags
and knobs, dictionary columns, the orbit dictionary's per-row readers and
the named argument extractors."""
import math

import numpy as np
import pytest

from pymodule_support import edited, import_seam

INF = float("inf")
NAN = float("nan")


@pytest.fixture(scope="module")
def seam(build_dir):
    return import_seam(build_dir)


@pytest.mark.parametrize("text, expected", [
    ("orbit_7", 7), ("orbit_+7", 7), ("orbit_0", 0), ("orbit_007", 7),
    ("orbit_18446744073709551615", 2**64 - 1), ("orbit_18446744073709551616", None),
    ("orbit_", None), ("orbit_+", None), ("orbit_-", None), ("orbit_-1", None), ("orbit_x", None),
    ("orbit_1x", None), ("orbit_++1", None), ("Orbit_1", None), ("orbit 1", None), ("", None), ("orbit_ 1", None),
])
def test_parse_orbit_index(seam, text, expected):
    assert seam.parse_orbit_index(text) == expected


@pytest.mark.parametrize("kind, message", [
    ("origin", "unknown NAIF id for origin: {}"),
    ("excluded_perturbers", "unknown NAIF id in excluded_perturbers: {}"),
    ("body_filter", "unknown NAIF id in body_filter: {}"),
])
def test_naif_ids_to_bodies(seam, kind, message):
    good = [0, 10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9, 2000001, 2999999]
    assert seam.bodies(kind, good) == good
    for bad in [1, 2, 3, 2000000, 3000000, -10]:
        with pytest.raises(ValueError) as info:
            seam.bodies(kind, [10, bad, 2])
        assert str(info.value) == message.format(bad)  # the first failure wins


KNOBS = [1.5, 8, 1000, None, 2.5, 3, 4, 0.1, 10.0, 1e-12, 5, 6]


@pytest.mark.parametrize("tag, expected", [
    (0, ("FirstOrder", ())), (1, ("SecondOrder", ())), (2, ("SigmaPoint", (1.5, 8))),
    (3, ("MonteCarlo", (1000, None))), (4, ("Auto", (0.1, 10.0, 1e-12, 5, 6))),
    (5, ("GaussianMixture", (2.5, 3, 4))),
])
def test_uncertainty_method_from_tag(seam, tag, expected):
    assert seam.uncertainty_method_from_tag(tag, KNOBS) == expected
    seeded = list(KNOBS)
    seeded[3] = 2**64 - 1
    assert seam.uncertainty_method_from_tag(3, seeded) == ("MonteCarlo", (1000, 2**64 - 1))


@pytest.mark.parametrize("tag", [-1, 6, 2**31 - 1])
def test_unknown_method_tags(seam, tag):
    with pytest.raises(ValueError) as info:
        seam.uncertainty_method_from_tag(tag, KNOBS)
    assert str(info.value) == (f"unsupported uncertainty_method {tag}; expected 0 (FIRST_ORDER), 1 (SECOND_ORDER), "
                               "2 (SIGMA_POINT), 3 (MONTE_CARLO), 4 (AUTO), or 5 (GAUSSIAN_MIXTURE)")


KNOB_NAMES = ["method_sigma_n_sigma", "method_sigma_samples_per_plane", "method_mc_n_samples", "method_mc_seed",
              "method_gm_threshold", "method_gm_max_depth", "method_gm_components_per_split",
              "method_auto_threshold_first", "method_auto_threshold_mixture", "method_auto_threshold_ip_skip",
              "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split"]


def test_methods_from_arrays(seam):
    assert seam.methods_from_arrays([], *[[] for _ in KNOB_NAMES]) == []
    lists = [[k, k] for k in KNOBS]
    lists[3] = [None, 42]
    got = seam.methods_from_arrays([3, 2], *lists)
    assert got == [("MonteCarlo", (1000, None)), ("SigmaPoint", (1.5, 8))]
    lists = [[k] for k in KNOBS]
    assert seam.methods_from_arrays([3], *lists) == [("MonteCarlo", (1000, None))]
    # Two lists one too long: the first in the listed order is named.
    lists[5] = lists[5] * 2
    lists[9] = lists[9] * 2
    with pytest.raises(ValueError) as info:
        seam.methods_from_arrays([3], *lists)
    assert str(info.value) == ("method_gm_max_depth must be positionally aligned with method_tags: got 2 entries "
                               "for 1 method tags")
    with pytest.raises(ValueError, match="unsupported uncertainty_method 9;"):
        seam.methods_from_arrays([0, 9], *[[k, k] for k in KNOBS])


@pytest.mark.parametrize("reader, fill, length_text", [
    ("read_column_checked", NAN, "'k' length 2 != n 3"),
    ("read_orbit_column_checked", 0.0, "'k' length 2 != orbit count 3"),
])
def test_double_columns(seam, reader, fill, length_text):
    got = seam.read_column(reader, {}, "k", 3)
    assert len(got) == 3 and all((math.isnan(v) if math.isnan(fill) else v == fill) for v in got)
    base = np.array([1.0, 9.0, 2.0, 9.0, 3.0])
    assert seam.read_column(reader, {"k": base[::2]}, "k", 3) == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError) as info:
        seam.read_column(reader, {"k": np.zeros(2)}, "k", 3)
    assert str(info.value) == length_text
    for bad in [np.zeros(3, np.float32), [0.0, 0.0, 0.0], np.zeros((3, 1)), None]:
        with pytest.raises(TypeError, match="^argument 'k': "):
            seam.read_column(reader, {"k": bad}, "k", 3)


def test_srp_flags_column(seam):
    assert seam.read_column("srp_flags_column", {}, "", 2) == [0, 0]
    assert seam.read_column("srp_flags_column", {"has_srp": np.array([1, 0, 7], np.uint8)}, "", 3) == [1, 0, 7]
    with pytest.raises(ValueError) as info:
        seam.read_column("srp_flags_column", {"has_srp": np.zeros(1, np.uint8)}, "", 2)
    assert str(info.value) == "'has_srp' length 1 != orbit count 2"
    with pytest.raises(TypeError, match="^argument 'has_srp': "):
        seam.read_column("srp_flags_column", {"has_srp": np.zeros(2, bool)}, "", 2)


def test_srp_variance_is_present_only_when_positive_and_finite(seam):
    variances = [0.0, -1.0, NAN, INF, 1e-300, 5e-324, 2.5]
    got = seam.srp_params_at([0.01] * 7, [1.3] * 7, variances)
    assert [g[2] for g in got] == [None, None, None, None, 1e-300, 5e-324, 2.5]
    assert all(g[:2] == (0.01, 1.3) for g in got)


def test_photometric_covariance_rows(seam):
    cov = np.arange(2 * 4 * 5, dtype=float).reshape(2, 4, 5)
    has = np.array([False, True])
    got = seam.phot_covariance_at(has, cov, 2)
    assert got[0] is None and got[1] == cov[1, :3, :3].reshape(9).tolist()
    assert seam.phot_covariance_at(None, cov, 2) == [None, None]
    assert seam.phot_covariance_at(has, None, 2) == [None, None]
    for h, c, text in [
        (has[:1], cov, "'has_phot_covariance' has 1 rows but 2 are needed"),
        (has, cov[:1], "'phot_covariance' has 1 rows but 2 are needed"),
        (has, cov[:, :2, :], "'phot_covariance' blocks must be at least 3x3, got 2x5"),
    ]:
        with pytest.raises(ValueError) as info:
            seam.phot_covariance_at(h, c, 2)
        assert str(info.value) == text
    # No flagged row: the covariance rows are never read.
    assert seam.phot_covariance_at(np.zeros(2, bool), cov[:0], 2) == [None, None]


def test_check_aligned_with_kinds(seam):
    assert seam.check_aligned_with_kinds("obs_codes", 3, 3) is None
    with pytest.raises(ValueError) as info:
        seam.check_aligned_with_kinds("obs_codes", 2, 3)
    assert str(info.value) == ("obs_codes must be positionally aligned with kinds: got 2 entries for 3 planned "
                               "observations")


class Arc:
    pass


ARC = Arc()


@pytest.mark.parametrize("name, value, expected", [
    ("method_mc_seed", [None, 0, 2**64 - 1], [None, 0, 2**64 - 1]),
    ("method_mc_seed", (), []),
    ("method_tags", (0, 5, -1), [0, 5, -1]),
    ("obs_codes", ("500", "F51"), ["500", "F51"]),
    ("uncertainty_method", 4, 4),
    ("thrust_arcs", None, None),
    ("thrust_arcs", [None, ARC], [None, ARC]),
    ("num_threads", None, None),
    ("num_threads", 8, 8),
])
def test_named_extractors_accept(seam, name, value, expected):
    assert seam.extract(name, value) == expected


def test_the_uncertainty_method_defaults_to_zero_when_omitted(seam):
    assert seam.extract("uncertainty_method") == 0


@pytest.mark.parametrize("name, value, error", [
    ("method_mc_seed", [None, -1], OverflowError),
    ("method_mc_seed", [1.5], TypeError),
    ("method_mc_seed", "12", TypeError),
    ("method_tags", [2**31], OverflowError),
    ("method_tags", 3, TypeError),
    ("obs_codes", "500", TypeError),
    ("obs_codes", ["500", None], TypeError),
    ("uncertainty_method", None, TypeError),
    ("thrust_arcs", "arc", TypeError),
    ("thrust_arcs", ARC, TypeError),
    ("num_threads", -1, OverflowError),
    ("num_threads", 2.0, TypeError),
])
def test_named_extractors_refuse(seam, name, value, error):
    with pytest.raises(error) as info:
        seam.extract(name, value)
    assert type(info.value) is error
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{name}': ")


# ---- the ephemeris dictionary of the ephemeris writers -----------------------

ORBIT_COLUMNS = ["rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day"]
FLOAT_COLUMNS = ["light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag",
                 "mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle",
                 "sky_rate"]


def ephemeris(n=3, **changes):
    d = {"orbit_ids": [f"o{i}" for i in range(n)], "obs_codes": ["500"] * n,
         "epoch_mjd_tdb": np.arange(n) + 51544.5, "ra_deg": np.arange(n) * 10.0, "dec_deg": -np.arange(n) * 1.0}
    return edited(d, changes)


def test_ephemeris_rows_take_every_column_in_order(seam):
    d = ephemeris(3)
    for k, name in enumerate(ORBIT_COLUMNS + FLOAT_COLUMNS):
        d[name] = (np.arange(6.0) + 100 * k)[::2]  # strided views
    rows = seam.ephemeris_rows_from_dict(d)
    assert [r[:4] for r in rows] == [("o0", "500", 51544.5, 1), ("o1", "500", 51545.5, 1), ("o2", "500", 51546.5, 1)]
    for i, r in enumerate(rows):
        assert r[4][:2] == [10.0 * i, -1.0 * i]
        assert r[4][2:] == [100 * k + 2 * i for k in range(16)]
        assert r[5] is False and all(math.isnan(v) for v in r[6])


def test_missing_optional_ephemeris_columns(seam):
    (row,) = seam.ephemeris_rows_from_dict(ephemeris(1))
    values = row[4]
    assert values[2:6] == [0.0, 0.0, 0.0, 0.0]  # range and rates default to 0.0
    assert all(math.isnan(v) for v in values[6:])


@pytest.mark.parametrize("d, error, text", [
    (ephemeris(orbit_ids=KeyError), ValueError, "missing 'orbit_ids'"),
    (ephemeris(obs_codes=KeyError), ValueError, "missing 'obs_codes'"),
    (ephemeris(epoch_mjd_tdb=KeyError), ValueError, "missing 'epoch_mjd_tdb'"),
    (ephemeris(ra_deg=KeyError), ValueError, "missing 'ra_deg'"),
    (ephemeris(dec_deg=KeyError), ValueError, "missing 'dec_deg'"),
    (ephemeris(mag=np.zeros(2)), ValueError, "'mag' length 2 != n 3"),
    (ephemeris(rho_au=np.zeros(4)), ValueError, "'rho_au' length 4 != orbit count 3"),
    (ephemeris(obs_codes=["500"]), ValueError, "'obs_codes' has 1 rows but 3 are needed"),
    (ephemeris(dec_deg=np.zeros(2)), ValueError, "'dec_deg' has 2 rows but 3 are needed"),
    (ephemeris(orbit_ids="o0"), TypeError, "argument 'orbit_ids': "),
    (ephemeris(ra_deg=[0.0, 1.0, 2.0]), TypeError, "argument 'ra_deg': "),
    (ephemeris(mag=np.zeros(3, np.float32)), TypeError, "argument 'mag': "),
])
def test_ephemeris_refusals(seam, d, error, text):
    with pytest.raises(error) as info:
        seam.ephemeris_rows_from_dict(d)
    assert str(info.value).startswith(text)


def test_longer_required_ephemeris_columns_are_cut(seam):
    rows = seam.ephemeris_rows_from_dict(ephemeris(2, ra_deg=np.arange(5.0), obs_codes=["a", "b", "c"]))
    assert [r[1] for r in rows] == ["a", "b"] and [r[4][0] for r in rows] == [0.0, 1.0]


# ---- the events dictionary of the event writers ------------------------------

EXTRA_EVENT_COLUMNS = [
    "two_body_energy", "jacobi_constant", "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2",
    "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination",
    "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
    "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc",
    "kappa", "threshold_below", "threshold_above"]
DISTANCES = ["distance_au", "distance_km", "relative_velocity_au_day"]


def events(n=4, **changes):
    d = {"orbit_ids": [f"o{i}" for i in range(n)], "event_types": ["close_approach"] * n,
         "bodies": ["Earth", "Solar System Barycenter", "no such body", ""][:n],
         "body_naif_ids": np.array([399, 0, -1, -1][:n], np.int32), "epochs": np.arange(n) + 51544.5}
    return edited(d, changes)


def test_events_with_only_the_required_columns(seam):
    rows = seam.events_from_dict(events(4))
    # 399 by id; 0 only by name; an unknown name and an empty one: no body.
    assert [r[4] for r in rows] == [399, 0, None, None]
    assert [r[:4] for r in rows] == [("close_approach", f"o{i}", "", 51544.5 + i) for i in range(4)]
    assert all(all(math.isnan(v) for v in r[5]) for r in rows)
    assert all(r[6:] == (None, 255, 255) for r in rows)


def test_every_column_of_the_propagation_events_reaches_the_rows(seam):
    d = events(3, object_ids=["a", None, "c"])
    for k, name in enumerate(DISTANCES + EXTRA_EVENT_COLUMNS):
        d[name] = np.array([k, k + 0.5, k + 0.25])
    d["n_periapses"] = np.array([2, -1, 0], np.int32)
    d["previous_kind"] = np.array([1, -1, 3], np.int16)
    d["regime_resolved_kind"] = np.array([-1, 2, 700], np.int16)
    rows = seam.events_from_dict(d)
    for i, r in enumerate(rows):
        assert r[5] == [k + [0, 0.5, 0.25][i] for k in range(30)]
    assert [r[6] for r in rows] == [2, None, 0]
    assert [r[7:] for r in rows] == [(1, 255), (255, 2), (3, 255)]
    # A malformed "object_ids" (None inside) is dropped whole.
    assert [r[2] for r in rows] == ["", "", ""]
    d["object_ids"] = ["a"]
    assert [r[2] for r in seam.events_from_dict(d)] == ["a", "", ""]
    d["object_ids"] = 5
    assert [r[2] for r in seam.events_from_dict(d)] == ["", "", ""]


@pytest.mark.parametrize("d, error, text", [
    (events(orbit_ids=KeyError), ValueError, "missing 'orbit_ids'"),
    (events(event_types=KeyError), ValueError, "missing 'event_types'"),
    (events(bodies=KeyError), ValueError, "missing 'bodies'"),
    (events(body_naif_ids=KeyError), ValueError, "missing 'body_naif_ids'"),
    (events(epochs=KeyError), ValueError, "missing 'epochs'"),
    (events(orbit_ids="o1"), TypeError, "argument 'orbit_ids': "),
    (events(body_naif_ids=np.zeros(4)), TypeError, "argument 'body_naif_ids': "),
    (events(distance_km=np.zeros(3)), ValueError, "'distance_km' length 3 != n 4"),
    (events(kappa=np.zeros(5)), ValueError, "'kappa' length 5 != n 4"),
    (events(n_periapses=np.zeros(4, np.int64)), TypeError, "argument 'n_periapses': "),
    (events(previous_kind=np.zeros(3, np.int16)), ValueError, "'previous_kind' length 3 != n 4"),
    (events(event_types=["x"] * 3), ValueError, "'event_types' has 3 rows but 4 are needed"),
    (events(epochs=np.zeros(2)), ValueError, "'epochs' has 2 rows but 4 are needed"),
    (events(bodies=["Earth", "Sun"]), ValueError, "'bodies' has 2 rows but 4 are needed"),
])
def test_event_refusals(seam, d, error, text):
    with pytest.raises(error) as info:
        seam.events_from_dict(d)
    assert str(info.value).startswith(text)


def test_bodies_are_read_only_where_the_id_needs_them(seam):
    d = events(2, body_naif_ids=np.array([399, 10], np.int32), bodies=[])
    assert [r[4] for r in seam.events_from_dict(d)] == [399, 10]


# ---- the residuals dictionary of the residual writers -----------------------

def test_residual_rows_take_their_count_from_the_ra_column(seam):
    rows = seam.residual_rows_from_dict({
        "ra_residuals_arcsec": np.array([0.1, 0.2, 0.3]), "dec_residuals_arcsec": np.array([0.5, np.nan, 0.7]),
        "selected": np.array([1, 0, 2], np.uint8), "obs_ids": ["a", None, None], "object_ids": ["", "x", None],
        "ast_cats": ["Gaia2", None, ""], "epochs": np.array([51544.5, 51545.5, 51546.5]),
        "leverages": np.array([0.25, 0.5, 0.75])})
    assert [r["ra"] for r in rows] == [0.1, 0.2, 0.3]
    assert rows[0]["dec"] == 0.5 and math.isnan(rows[1]["dec"]) and rows[2]["dec"] == 0.7
    assert [r["selected"] for r in rows] == [True, False, True]
    assert [r["obs_id"] for r in rows] == ["a", "", ""]
    assert [r["object_id"] for r in rows] == [None, "x", None]
    assert [r["ast_cat"] for r in rows] == ["Gaia2", None, None]
    assert [r["epoch"] for r in rows] == [51544.5, 51545.5, 51546.5]
    # Absent columns give their defaults.
    assert [r["dof"] for r in rows] == [2, 2, 2]
    assert [r["status"] for r in rows] == [-1, -1, -1]
    assert [r["extras"][8] for r in rows] == [0.25, 0.5, 0.75]
    assert all(math.isnan(r["extras"][0]) for r in rows) and all(r["radar"] is None for r in rows)


def test_residual_rows_take_the_fit_dictionarys_flags_and_radar_counts(seam):
    # The fit dictionary's bool flags read as the same uint8 bytes would; its
    # None radar counts (rows without radar) as the count of a missing row.
    rows = {selected.dtype.name: seam.residual_rows_from_dict({
        "ra_residuals_arcsec": np.zeros(4), "selected": selected, "radar_kinds": [None, "delay", None, "doppler"],
        "radar_dofs": [None, 1, None, 1]})
        for selected in (np.array([True, False, True, False]), np.array([1, 0, 1, 0], np.uint8))}
    assert repr(rows["bool"]) == repr(rows["uint8"])  # NaN fields compare by their text
    assert [r["selected"] for r in rows["bool"]] == [True, False, True, False]
    assert [r["radar"] and r["radar"][4] for r in rows["bool"]] == [None, 1, None, 1]
    assert seam.residual_rows_from_dict({**RA1, "selected": np.ones(1, bool),
                                         "radar_kinds": ["delay"], "radar_dofs": [None]})[0]["radar"][4] == 0


def test_radar_blocks_and_rejection_reasons(seam):
    reasons = ["accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive", "unsupported_observatory",
               "cmc2003", "radar_observations_unsupported", "occultation_observations_unsupported", "outside_arc",
               "non_finite_chi2", "missing_jacobian", "spacecraft_kernel_missing", "observer_construction_failed",
               "never_absorbed", "per_observation_site_required", "Sigma_clip", "sigma_clip ", "not_evaluated", ""]
    n = len(reasons)
    rows = seam.residual_rows_from_dict({"ra_residuals_arcsec": np.zeros(n), "selected": np.zeros(n, np.uint8),
                                         "rejection_reasons": reasons})
    assert [r["status"] for r in rows] == list(range(16)) + [-1] * 4
    kinds = ["delay", "", None, "DOPPLER", "Doppler", "doppler ", "xyz"]
    rows = seam.residual_rows_from_dict({
        "ra_residuals_arcsec": np.zeros(7), "selected": np.zeros(7, np.uint8), "radar_kinds": kinds,
        "radar_residuals": np.arange(7.0), "radar_chi2s": np.array([0.0, 1.0, 2.0] + [np.nan] * 4),
        "radar_variances": np.array([np.nan, 1.0, 1.0, np.inf, 0.0, 2.0, 3.0]), "radar_dofs": [1, 1, 1, 2, 0, 0, 0]})
    radar = [r["radar"] for r in rows]
    assert radar[1] is None and radar[2] is None
    assert [b[0] for b in radar if b] == [0, 1, 1, 0, 0]  # delay 0, Doppler 1
    assert radar[0][1] == 0.0 and radar[0][5] is None and radar[0][4] == 1
    assert radar[3][1] == 3.0 and math.isnan(radar[3][2]) and radar[3][5] is None and radar[3][4] == 2
    assert radar[4][5] == 0.0 and radar[4][4] == 0
    assert math.isnan(radar[4][3])  # no probabilities column


RA1 = {"ra_residuals_arcsec": np.zeros(1)}
RA3 = {"ra_residuals_arcsec": np.zeros(3)}


@pytest.mark.parametrize("d, error, text", [
    # Without the column that gives the row count the other columns would be
    # dropped and the writer would write an empty file.
    ({"selected": np.ones(5, np.uint8), "dec_residuals_arcsec": np.ones(5)}, ValueError,
     "missing 'ra_residuals_arcsec'"),
    ({"ra_residuals_arcsec": np.zeros(1)}, ValueError, "missing 'selected'"),
    ({**RA1, "selected": np.ones(1, np.int8)}, TypeError, "argument 'selected': "),
    ({**RA1, "selected": np.ones((1, 1), bool)}, TypeError, "argument 'selected': "),
    ({**RA1, "selected": np.ones(1, np.uint8), "radar_dofs": ["1"]}, TypeError, "argument 'radar_dofs'"),
    ({**RA1, "selected": np.ones(1, np.uint8), "dofs": [None]}, TypeError, "argument 'dofs'"),
    ({"selected": np.ones(1, np.uint8), "ra_residuals_arcsec": [0.0]}, TypeError, "argument 'ra_residuals_arcsec'"),
    ({**RA1, "selected": np.ones(1, np.uint8), "obs_codes": "500"}, TypeError, "argument 'obs_codes': "),
    ({**RA1, "selected": np.ones(1, np.uint8), "dofs": [2**32]}, OverflowError, ""),
    ({**RA1, "selected": np.ones(1, np.uint8), "radar_dofs": [-1]}, OverflowError, ""),
    # A column of another length than the rows would leave rows without its
    # value, or drop values, without a word: refused, naming both lengths.
    ({**RA3, "selected": np.ones(3, np.uint8), "dec_residuals_arcsec": np.ones(2)}, ValueError,
     "'dec_residuals_arcsec' length 2 != n 3"),
    ({**RA3, "selected": np.ones(2, np.uint8)}, ValueError, "'selected' length 2 != n 3"),
    ({**RA3, "selected": np.ones(3, bool), "obs_ids": ["a", "b"]}, ValueError, "'obs_ids' length 2 != n 3"),
    ({**RA3, "selected": np.ones(3, np.uint8), "epochs": np.ones(4)}, ValueError, "'epochs' length 4 != n 3"),
    ({**RA3, "selected": np.ones(3, np.uint8), "dofs": [2, 2]}, ValueError, "'dofs' length 2 != n 3"),
    ({**RA3, "selected": np.ones(3, np.uint8), "radar_kinds": ["delay"] * 3, "radar_residuals": np.ones(3),
      "radar_chi2s": np.ones(2)}, ValueError, "'radar_chi2s' length 2 != n 3"),
    ({**RA3, "selected": np.ones(3, np.uint8), "leverages": np.ones(0)}, ValueError, "'leverages' length 0 != n 3"),
])
def test_residual_refusals(seam, d, error, text):
    with pytest.raises(error) as info:
        seam.residual_rows_from_dict(d)
    assert type(info.value) is error and str(info.value).startswith(text)
