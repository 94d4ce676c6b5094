"""Time conversion through the module, against ERFA: UTC to TDB and back,
and the ISO texts of UTC instants."""
import erfa
import numpy as np
import pytest

from pymodule_support import import_module

DAY_S = 86400.0


# ERFA warns that dates past its leap-second table are "dubious"; the table
# is extrapolated as the engine extrapolates it (no new leap seconds).
pytestmark = pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")


@pytest.fixture(scope="module")
def m(build_dir):
    return import_module(build_dir)


def erfa_utc_to_tdb(mjd_utc):
    """TDB by ERFA's chain: UTC to TAI to TT, then TDB-TT at the geocentre
    (dtdb with no site; UT1 for its diurnal terms taken as UTC, which moves
    the result by far less than a microsecond)."""
    tai1, tai2 = erfa.utctai(2400000.5, mjd_utc)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    ut = np.mod(mjd_utc, 1.0)
    dtr = erfa.dtdb(tt1, tt2, ut, 0.0, 0.0, 0.0)
    return (tt1 - 2400000.5) + tt2 + dtr / DAY_S


def ordinary_days(mjd_utc):
    """The epochs whose UTC day ends without a step of TAI-UTC (a leap
    second, or a step of the 1960-1971 table). On such a day ERFA reads the
    fraction of an MJD as a fraction of the longer or shorter day, spreading
    the step over the whole day; the engine counts 86400 s days and takes the
    step at midnight. The two conventions differ by up to the step there."""
    def dat(day):
        y, mo, d, _ = erfa.jd2cal(2400000.5, day)
        return erfa.dat(y, mo, d, 0.0)
    day = np.floor(mjd_utc)
    keep = np.abs(dat(day + 1) - dat(day) - (dat(day + 2) - dat(day + 1))) < 1e-3
    return mjd_utc[keep]


def test_utc_to_tdb_and_back_agree_with_erfa_1960_to_2100(m):
    rng = np.random.default_rng(7)
    # 1960-01-01 .. 2100-01-01
    mjd_utc = ordinary_days(np.sort(rng.uniform(36934.0, 88069.0, 400)))
    tdb = m._convert_epochs(mjd_utc, "utc", "tdb")
    # 2 us: the engine's TDB-TT series and the nanosecond text between the
    # two time exports, against ERFA's full series.
    assert np.max(np.abs(tdb - erfa_utc_to_tdb(mjd_utc))) * DAY_S < 2e-6
    back = m._convert_epochs(tdb, "TDB", "UTC")
    assert np.max(np.abs(back - mjd_utc)) * DAY_S < 2e-6


def test_iso_texts_agree_with_erfa_d2dtf_to_the_nanosecond(m):
    rng = np.random.default_rng(11)
    mjd_utc = ordinary_days(rng.uniform(36934.0, 88069.0, 300))
    texts = m._mjd_to_iso(mjd_utc, "utc")
    for mjd, text in zip(mjd_utc, texts):
        assert text.endswith("Z")
        date, clock = text[:-1].split("T")
        y, mo, d = (int(x) for x in date.split("-"))
        hh, mm, ss = clock.split(":")
        seconds = int(hh) * 3600 + int(mm) * 60 + float(ss)
        ey, emo, ed, (eh, em, es, ef) = erfa.d2dtf("UTC", 9, 2400000.5, mjd)
        assert (y, mo, d) == (ey, emo, ed), text
        expected = eh * 3600 + em * 60 + es + ef * 1e-9
        # An MJD double resolves 0.6 to 1.3 us over these years; ERFA prints
        # the double's exact instant, the engine an instant within half that
        # resolution of it: half the double's spacing plus the 1 ns of print.
        assert abs(seconds - expected) <= 0.5 * np.spacing(mjd) * DAY_S + 1e-9, (text, expected)
    # And each text reads back to the very same double.
    np.testing.assert_array_equal(m._iso_to_mjd(texts, "utc"), mjd_utc)


def test_equal_scales_copy_without_the_engine_and_views_keep_their_order(m):
    values = np.array([51544.5, np.nan, 60000.25, np.inf, -1e300, 7.0])
    for a, b in [("utc", "UTC"), ("Tdb", "tDB")]:
        out = m._convert_epochs(values, a, b)
        assert out is not values and out.flags.c_contiguous
        np.testing.assert_array_equal(out, values)
    strided = values[::2]
    np.testing.assert_array_equal(m._convert_epochs(strided, "utc", "utc"), [51544.5, 60000.25, -1e300])
    base = np.arange(51544.0, 51552.0)
    reversed_view = base[::-2]
    assert m._mjd_to_iso(reversed_view, "tdb") == [m._mjd_to_iso(np.array([x]), "tdb")[0] for x in reversed_view]
    converted = m._convert_epochs(reversed_view, "utc", "tdb")
    np.testing.assert_array_equal(converted, m._convert_epochs(np.ascontiguousarray(reversed_view), "utc", "tdb"))


def test_empty_inputs_give_empty_results(m):
    assert m._iso_to_mjd([], "utc").dtype == np.float64
    assert m._iso_to_mjd((), "tdb").shape == (0,)
    assert m._mjd_to_iso(np.zeros(0), "utc") == []
    assert m._convert_epochs(np.zeros(0), "utc", "tdb").shape == (0,)


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m._iso_to_mjd("2000-01-01T00:00:00Z", "utc"), TypeError, "argument 'iso': "),
    (lambda m: m._iso_to_mjd(["2000-01-01T00:00:00Z", 5], "utc"), TypeError, "argument 'iso': "),
    (lambda m: m._iso_to_mjd(["2000-01-01T00:00:00Z"], " utc"), ValueError,
     'unknown time scale:  utc (expected "utc" or "tdb") (code -1)'),
    (lambda m: m._iso_to_mjd(["2000-01-01T00:00:00Z"], "UTC\n"), ValueError,
     'unknown time scale: utc\n (expected "utc" or "tdb") (code -1)'),
    (lambda m: m._convert_epochs(np.zeros(1), "TT", "bogus"), ValueError,
     'unknown time scale: tt (expected "utc" or "tdb") (code -1)'),
    (lambda m: m._mjd_to_iso([51544.5], "utc"), TypeError, "argument 'mjd': "),
    (lambda m: m._mjd_to_iso(np.zeros((1, 1)), "utc"), TypeError, "argument 'mjd': "),
    (lambda m: m._mjd_to_iso(np.zeros(1, np.float32), "utc"), TypeError, "argument 'mjd': "),
    (lambda m: m._mjd_to_iso(np.array([np.nan]), "utc"), RuntimeError, "(code -1)"),
    (lambda m: m._convert_epochs(np.array([51544.5, np.nan]), "utc", "tdb"), RuntimeError, "(code -1)"),
    (lambda m: m._iso_to_mjd(["2000-01-01T00:00:00Z", "not a date"], "utc"), RuntimeError, "(code -2)"),
    (lambda m: m._iso_to_mjd(["2000-01-01T00:00:00\x00Z"], "utc"), RuntimeError,
     "ISO string contains an interior NUL byte (code -1)"),
])
def test_refusals(m, call, error, text):
    with pytest.raises(error) as info:
        call(m)
    if error is ValueError:
        assert str(info.value) == text
    elif error is TypeError:
        assert str(info.value).startswith(text)
    else:
        assert str(info.value).endswith(text)
