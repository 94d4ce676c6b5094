"""The marked examples of the README and of the documents under docs/, run
as a reader runs them.

A fenced block preceded by the line `<!-- example: NAME -->` is a file the
reader saves as NAME; one preceded by `<!-- example -->` is a shell command
run from the source tree's root; one preceded by `<!-- output -->` is what
the command before it prints, exactly. The commands run in a scratch folder
that mirrors the source tree (each top-level entry linked, `build` linked to
the build under test), so saved files and programs land there and not in the
checkout, with every proxy variable pointed at the discard port so that a
command that tried the network would fail.

Printing what the document says proves nothing about what the numbers mean,
so every command that runs a worked job is also held to a truth that does
not come from this engine: JPL's observer table, close-approach record and
published elements, the DE405 kernel read by python3-jplephem, ERFA's Earth
rotation and closed-form two-body motion. Each check reads the figures the
job printed (and the files it wrote), and fails when the job's inputs are
wrong even if the document was updated to match them."""
import csv
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

from pymodule_support import _preload

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
# Each document runs on its own, in order, in the shared scratch folder.
DOCUMENTS = [README, ROOT / "docs" / "python.md", ROOT / "docs" / "c.md"]

OFFLINE = {name: "http://127.0.0.1:9" for name in
           ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}

MARKER = re.compile(r"^<!-- (example(?:: (\S+))?|output) -->$")


def marked_blocks(text):
    """(kind, name, body) for each marked block in order: kind is "file",
    "command" or "output"."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        assert i + 1 < len(lines) and lines[i + 1].startswith("```"), f"line {i + 1}: a marker must sit on the line before its block"
        end = next((j for j in range(i + 2, len(lines)) if lines[j] == "```"), None)
        assert end is not None, f"line {i + 2}: the block never closes"
        body = "\n".join(lines[i + 2:end]) + "\n"
        if m.group(1) == "output":
            blocks.append(("output", None, body))
        elif m.group(2):
            blocks.append(("file", m.group(2), body))
        else:
            assert lines[i + 1] == "```sh", f"line {i + 2}: a command block is marked ```sh"
            blocks.append(("command", None, body))
    return blocks


def test_the_markers_are_read_as_written():
    text = "<!-- example: a.c -->\n```c\nint x;\n```\n\n<!-- example -->\n```sh\necho hi\n```\n<!-- output -->\n```\nhi\n```\n"
    assert marked_blocks(text) == [("file", "a.c", "int x;\n"), ("command", None, "echo hi\n"), ("output", None, "hi\n")]
    # A marker separated from its block would silently leave the block unrun.
    with pytest.raises(AssertionError):
        marked_blocks("<!-- example -->\n\n```sh\necho hi\n```\n")
    # The job a command runs, which picks its truth check.
    assert worked_job("PYTHONPATH=build/tarsel-py /usr/bin/python3 ceres.py\n") == "ceres.py"
    assert worked_job("cc -std=c99 moon.c -o moon -lm\nLD_LIBRARY_PATH=build/tarsel-c ./moon\n") == "moon"


@pytest.fixture(scope="module")
def mirror(build_dir, tmp_path_factory):
    folder = tmp_path_factory.mktemp("readme")
    for entry in ROOT.iterdir():
        if entry.name not in ("build", ".git"):
            (folder / entry.name).symlink_to(entry)
    (folder / "build").symlink_to(build_dir)
    return folder


def environment(build_dir, folder):
    env = dict(os.environ, **OFFLINE)
    env.pop("PYTHONPATH", None)
    # The test build's library is instrumented at its boundaries; programs
    # that load it, the reader's included, need the sanitiser runtime first.
    preload = _preload(pathlib.Path(build_dir) / "tarsel-c" / "libtarsel.so")
    if preload:
        env["LD_PRELOAD"] = preload
        env["ASAN_OPTIONS"] = "detect_leaks=0:handle_sigill=1"
        # A C program built without the sanitiser and given its runtime only
        # by the preload hangs at exit after a determination (glibc's locale
        # lock is found with a negative reader count when a library's
        # destructor frees its locale); built with the sanitiser, the runtime
        # starts first and the same program exits. The reader's `cc` is made
        # to add it, here only: against the uninstrumented library that
        # ./scripts/example builds the commands need nothing.
        shims = folder / ".shims"
        shims.mkdir(exist_ok=True)
        real = shutil.which("cc")
        (shims / "cc").write_text(f'#!/bin/sh\nexec {real} -fsanitize=address "$@"\n')
        (shims / "cc").chmod(0o755)
        env["PATH"] = f"{shims}{os.pathsep}{env.get('PATH', '')}"
    return env


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda p: p.name)
def test_every_marked_example_runs_as_written(mirror, build_dir, document):
    blocks = marked_blocks(document.read_text())
    # A document whose markers were all lost would pass vacuously.
    assert any(kind == "command" for kind, _, _ in blocks)
    env = environment(build_dir, mirror)
    last = None
    checks = []
    for kind, name, body in blocks:
        if kind == "file":
            (mirror / name).write_text(body)
        elif kind == "command":
            p = subprocess.run(["bash", "-euo", "pipefail", "-c", body], cwd=mirror, env=env, capture_output=True,
                               text=True, timeout=120)
            assert p.returncode == 0, f"{body}\nfailed with {p.returncode}:\n{p.stdout}\n{p.stderr}"
            last = p.stdout
            job = worked_job(body)
            assert job in TRUTHS, f"{document.name}: no truth check for the job {job!r} of:\n{body}"
            checks.append((job, p.stdout))
        else:
            assert last is not None, f"an output block with no command before it:\n{body}"
            assert last == body, f"printed:\n{last}\n{document.name} says:\n{body}"
            last = None
    # Once the document is known to show what its jobs print, what the
    # figures mean (the files a job wrote are still in the folder).
    for job, printed in checks:
        TRUTHS[job](printed, mirror)


# ---- What each worked job's figures mean -------------------------------------

DATA = ROOT / "tests" / "data"
AU_KM = 149597870.7
# The J2000 ecliptic of JPL's element and vector tables: the IAU 1976
# obliquity, 84381.448 arcseconds from the ICRF equator.
OBLIQUITY = math.radians(84381.448 / 3600.0)
# 2008 TC3: JPL's published osculating elements at MJD 54746.0 TDB,
# heliocentric ecliptic J2000 (a au, e, i, node, argument of perihelion,
# mean anomaly in degrees), as the engine's own fit test compares them
# (morvek/determine/determine_real_test.cpp).
TC3_EPOCH = 54746.0
TC3_ELEMENTS = (1.308201, 0.312065, 2.54220, 194.101138, 234.44897, 330.7541)


def worked_job(command):
    """The program a command block runs: `NAME.py` of a Python command, the
    C program `./NAME` otherwise."""
    last = command.strip().splitlines()[-1]
    m = re.search(r"(\S+\.py)\b", last) or re.search(r"\./(\w+)\b", last)
    assert m, f"a command block that runs no worked job:\n{command}"
    return m.group(1)


def gm_au3_day2(body):
    """BODY<id>_GM of the GM kernel the examples load, in au^3/day^2."""
    text = (DATA / "kernels" / "gm_de440.tpc").read_text()
    m = re.search(rf"BODY{body}_GM\s*=\s*\(\s*(\S+)\s*\)", text)
    return float(m.group(1).replace("D", "E")) * 86400.0 ** 2 / AU_KM ** 3


def kepler_to_cartesian(elements, mu):
    """Closed-form position and velocity of elliptic Keplerian elements (a,
    e, i, node, periapsis argument, mean anomaly; degrees)."""
    a, e = elements[:2]
    i, node, peri, mean = (math.radians(x) for x in elements[2:])
    anomaly = mean
    for _ in range(50):
        anomaly -= (anomaly - e * math.sin(anomaly) - mean) / (1.0 - e * math.cos(anomaly))
    b = a * math.sqrt(1.0 - e * e)
    rate = math.sqrt(mu / a ** 3) / (1.0 - e * math.cos(anomaly))
    x, y = a * (math.cos(anomaly) - e), b * math.sin(anomaly)
    vx, vy = -a * math.sin(anomaly) * rate, b * math.cos(anomaly) * rate
    cn, sn, ci, si = math.cos(node), math.sin(node), math.cos(i), math.sin(i)
    cw, sw = math.cos(peri), math.sin(peri)
    p = np.array([cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si])
    q = np.array([-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si])
    return x * p + y * q, vx * p + vy * q


def ecliptic_to_icrf(v):
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    return np.array([v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]])


def de405(target, mjd_tdb):
    """Barycentric ICRF position (au) and velocity (au/day) of the Sun (10),
    the Earth (399) or the Moon (301) from the DE405 kernel the examples
    load, read by python3-jplephem."""
    from jplephem.spk import SPK
    spk = SPK.open(str(DATA / "kernels" / "de405_casacore_1959_2060.bsp"))
    try:
        jd = mjd_tdb + 2400000.5
        chain = [(0, 3), (3, target)] if target in (399, 301) else [(0, target)]
        p, v = np.zeros(3), np.zeros(3)
        for pair in chain:
            dp, dv = spk[pair].compute_and_differentiate(jd)
            p, v = p + dp, v + dv
        return p / AU_KM, v / AU_KM
    finally:
        spk.close()


def jpl_ceres_state():
    """JPL's vector table of Ceres: its epoch (MJD TDB) and heliocentric
    ecliptic J2000 state (au, au/day)."""
    row = (DATA / "orbits" / "ceres_vectors_2000.txt").read_text().split("$$SOE\n", 1)[1].splitlines()[0].split(",")
    return float(row[0]) - 2400000.5, np.array([float(v) for v in row[2:8]])


def jpl_ceres_observer_row():
    """The JPL observer table's one row (the geocentre, 2000-01-01 00:00
    UTC), by its header's column names."""
    text = (DATA / "orbits" / "ceres_observer_table_2000.txt").read_text()
    header = text.split("$$SOE", 1)[0].splitlines()[-2]
    row = text.split("$$SOE\n", 1)[1].splitlines()[0]
    return dict(zip((h.strip() for h in header.split(",")), (v.strip() for v in row.split(","))))


def sbdb_apophis():
    return json.loads((DATA / "orbits" / "sbdb_apophis.json").read_text())


def apophis_2029_record():
    """JPL's close-approach record of Apophis and the Earth in April 2029:
    time (MJD TDB), distance (km), relative speed and speed at infinity
    (km/s), and the 1-sigma distance, a sixth of the record's 3-sigma band."""
    (ca,) = [c for c in sbdb_apophis()["ca_data"] if c["body"] == "Earth" and c["cd"].startswith("2029-Apr")]
    return {"t": float(ca["jd"]) - 2400000.5, "distance": float(ca["dist"]) * AU_KM, "v_rel": float(ca["v_rel"]),
            "v_inf": float(ca["v_inf"]), "sigma": (float(ca["dist_max"]) - float(ca["dist_min"])) / 6.0 * AU_KM}


def tc3_barycentric_icrf(mjd_tdb=TC3_EPOCH):
    """2008 TC3 from JPL's elements, ICRF about the solar-system barycentre
    (au, au/day), at their epoch."""
    assert mjd_tdb == TC3_EPOCH
    r, v = kepler_to_cartesian(TC3_ELEMENTS, gm_au3_day2(10))
    sun_r, sun_v = de405(10, TC3_EPOCH)
    return ecliptic_to_icrf(r) + sun_r, ecliptic_to_icrf(v) + sun_v


def utc_to_tdb_mjd(iso):
    """ERFA's TDB (MJD) of a UTC time "YYYY-MM-DDTHH:MM:SS". After the last
    leap second ERFA knows it holds the last offset, as the engine does, and
    warns of a dubious year: nothing to report here."""
    import erfa
    *day_hour_minute, second = re.split(r"[-T:]", iso)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        tt = erfa.taitt(*erfa.utctai(*erfa.dtf2d("UTC", *(int(x) for x in day_hour_minute), float(second))))
    return tt[0] - 2400000.5 + tt[1] + erfa.dtdb(*tt, 0.0, 0.0, 0.0, 0.0) / 86400.0


def tdb_to_utc_minute(mjd_tdb):
    """ERFA's UTC of a TDB MJD, as "YYYY-MM-DDTHH:MM" cut to the minute."""
    import erfa
    tt = (2400000.5, mjd_tdb - erfa.dtdb(2400000.5, mjd_tdb, 0.0, 0.0, 0.0, 0.0) / 86400.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        y, mo, d, hmsf = erfa.d2dtf("UTC", 3, *erfa.taiutc(*erfa.tttai(*tt)))
    return f"{y:04d}-{mo:02d}-{d:02d}T{hmsf[0]:02d}:{hmsf[1]:02d}"


def observatory(code):
    """Longitude (rad) and geocentric rho cos phi', rho sin phi' (Earth
    radii) of an observatory code, from the code list the examples load."""
    site = json.loads((DATA / "obscodes" / "obscodes_extended.json").read_text())[code]
    return math.radians(float(site["longitude"])), float(site["rhocosphi"]), float(site["rhosinphi"])


def closest_tc3_fit(out):
    m = re.search(r"^state at MJD 54746\.0 TDB \(au\): (\S+) (\S+) (\S+)$", out, re.M)
    assert m, out
    # JPL's elements give the place to 2e-6 au through their last digits (1e-4
    # degree of mean anomaly); DE405 against JPL's ephemeris, the weighting
    # and the printed 1e-6 au add less. Measured 8e-7 au. A fit gone wrong,
    # or a state an hour off, misses by 1e-3 au.
    truth, _ = tc3_barycentric_icrf()
    assert np.linalg.norm(np.array([float(x) for x in m.groups()]) - truth) < 5e-6, (m.groups(), truth)
    # The file's first record, whose residual is printed, is a G96 one.
    first = (DATA / "astrometry" / "2008TC3.txt").read_text().splitlines()[0]
    assert first[77:80] == "G96"


def check_moon(out, folder):
    m = re.fullmatch(r"MJD (\S+) TDB: the Moon is (\d+) km from the Earth\n", out)
    assert m, out
    # ERFA's time scales (through astropy) date 21:45 UTC; the printed 1e-6
    # day is 0.09 s, and TDB against TT is a few ms, so 0.1 s. A slip of
    # time scale is a minute.
    t = utc_to_tdb_mjd("2029-04-13T21:45:00")
    assert abs(float(m.group(1)) - t) * 86400.0 < 0.1
    # The same kernel through jplephem: the printed kilometre.
    moon, _ = de405(301, t)
    earth, _ = de405(399, t)
    assert abs(int(m.group(2)) - np.linalg.norm(moon - earth) * AU_KM) < 1.0


def check_ceres_elements(out, folder):
    m = re.fullmatch(r"a = (\S+) au, e = (\S+), i = (\S+) deg, perihelion (\S+) UTC\n", out)
    assert m, out
    epoch, state = jpl_ceres_state()
    mu = gm_au3_day2(10)
    r, v = state[:3], state[3:]
    rn = np.linalg.norm(r)
    a = 1.0 / (2.0 / rn - v @ v / mu)
    h = np.cross(r, v)
    e = np.linalg.norm(np.cross(v, h) / mu - r / rn)
    i = math.degrees(math.acos(h[2] / np.linalg.norm(h)))
    # The closed form to the printed digits (half a unit of the last).
    assert abs(float(m.group(1)) - a) < 6e-7 and abs(float(m.group(2)) - e) < 6e-7
    assert abs(float(m.group(3)) - i) < 6e-5
    # The perihelion before the epoch of JPL's table: a wrong epoch moves it
    # with the epoch. Printed to the minute, cut, not rounded.
    anomaly = math.atan2((r @ v) / math.sqrt(mu * a), 1.0 - rn / a)
    mean = anomaly - e * math.sin(anomaly)
    assert m.group(4) == tdb_to_utc_minute(epoch - mean / math.sqrt(mu / a ** 3))


def check_ceres_ephemeris(out, folder):
    rows = re.findall(r"^(\d{3}) (\S+)  RA (\S+)  Dec (\S+) deg  (\S+) au  V (\S+)  (?:geocentre|altitude (\S+) deg)$",
                      out, re.M)
    assert len(rows) == len(out.splitlines()) == 3, out
    code, when, ra, dec, delta, mag, _ = rows[0]
    jpl = jpl_ceres_observer_row()
    assert (code, when) == ("500", "2000-01-01T00:00") and jpl["Date__(UT)__HR:MN:SC.fff"] == "2000-Jan-01 00:00:00.000"
    ra_jpl, dec_jpl = float(jpl["R.A._(ICRF)"]), float(jpl["DEC_(ICRF)"])
    # 0.1": the table prints 1e-5 degree (0.018" either way), the job 1e-6;
    # the engine measures 0.01". Half a day on the state's epoch is 400".
    assert abs(math.remainder(float(ra) - ra_jpl, 360.0) * math.cos(math.radians(dec_jpl)) * 3600.0) < 0.1
    assert abs(float(dec) - dec_jpl) * 3600.0 < 0.1
    # The table's distance to its 1e-14 au and the job's printed 1e-6 au;
    # the magnitude to the job's 0.01 and the table's 0.001.
    assert abs(float(delta) - float(jpl["delta"])) < 6e-7
    assert abs(float(mag) - float(jpl["APmag"])) < 0.006
    # Mauna Kea: the altitude of the printed place about the geocentric
    # vertical, from ERFA's sidereal time with UT1 taken as UTC (under a
    # second in 2000, 0.004 degree), to the printed 0.1 degree.
    import erfa
    longitude, rho_cos, rho_sin = observatory("568")
    latitude = math.atan2(rho_sin, rho_cos)
    for code, when, ra, dec, _, _, altitude in rows[1:]:
        assert code == "568"
        utc = erfa.dtf2d("UTC", *(int(x) for x in re.split(r"[-T:]", when)), 0.0)
        sidereal = erfa.gst06a(*utc, *erfa.taitt(*erfa.utctai(*utc))) + longitude
        hour = sidereal - math.radians(float(ra))
        d = math.radians(float(dec))
        expected = math.degrees(math.asin(math.sin(latitude) * math.sin(d) +
                                          math.cos(latitude) * math.cos(d) * math.cos(hour)))
        assert abs(float(altitude) - expected) < 0.1, (when, altitude, expected)


def check_fit(out, folder):
    m = re.search(r"^2008 TC3: (\d+) of (\d+) observations kept, RMS (\S+) arcsec, converged True$", out, re.M)
    assert m, out
    lines = (DATA / "astrometry" / "2008TC3.txt").read_text().splitlines()
    assert int(m.group(2)) == len(lines) and int(m.group(1)) <= len(lines)
    closest_tc3_fit(out)
    # The residual file, read with Python's csv module: a row per record.
    with open(folder / "residuals.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(lines) and rows[0]["obs_code"] == "G96"
    assert sum(row["rejection_reason"] == "accepted" for row in rows) == int(m.group(1))


def check_encounter(out, folder):
    ref = apophis_2029_record()
    m = re.search(r"^closest approach MJD (\S+) TDB, (\d+) km, (\S+) km/s$", out, re.M)
    assert m, out
    t, distance, speed = float(m.group(1)), int(m.group(2)), float(m.group(3))
    # Printed to 1e-5 day (0.9 s); measured under 0.1 s. A minute's slip of
    # time scale fails.
    assert abs(t - ref["t"]) * 86400.0 < 2.0
    # Measured 1.5 km off the record (DE405 against DE441, no asteroids);
    # 10 km. A dropped A2 or a half-day epoch error moves it far more.
    assert abs(distance - ref["distance"]) < 10.0
    # The record's 7.4333 km/s, printed to 1e-3.
    assert abs(speed - ref["v_rel"]) < 0.002
    m = re.search(r"^1-sigma distance (\d+) km, impact probability \(linear\) (\S+)$", out, re.M)
    assert m, out
    # First order against the record's sigma: 2 % (a covariance in the wrong
    # order gives 223 km, a dropped A2 16 km).
    assert abs(int(m.group(1)) / ref["sigma"] - 1.0) < 0.02
    assert float(m.group(2)) < 1e-12
    m = re.search(r"^B-plane: \|B\| (\d+) km \(B\.T (\S+), B\.R (\S+)\), speed (\S+) km/s, 3-sigma ellipse (\S+) x (\S+) km "
                  r"at (\S+) deg from T$", out, re.M)
    assert m, out
    b, bt, br, v, major, minor, angle = (float(x) for x in m.groups())
    # The straight-line plane through the closest approach: |B| is the
    # closest distance, to the kilometre each is printed to.
    assert abs(b - distance) <= 1.0 and abs(math.hypot(bt, br) - b) <= 1.0
    # Its speed is the relative speed at closest approach, not the
    # hyperbolic excess speed the record also gives (5.84 km/s).
    assert abs(v - ref["v_rel"]) < 0.002 and abs(v - ref["v_inf"]) > 1.0
    # The 3-sigma ellipse seen along B is three times the distance's sigma.
    off_axis = math.atan2(br, bt) - math.radians(angle)
    along_b = math.hypot(major * math.cos(off_axis), minor * math.sin(off_axis)) / 3.0
    assert abs(along_b / ref["sigma"] - 1.0) < 0.02
    m = re.search(r"^impact probability \(linear\) (\S+), miss distance (\d+) km$", out, re.M)
    assert m, out
    assert float(m.group(1)) < 1e-12 and abs(int(m.group(2)) - distance) <= 1


def check_orbits(out, folder):
    assert out.count("read back\n") == 3 and "different" not in out, out
    epoch, state = jpl_ceres_state()
    orbit = sbdb_apophis()["orbit"]
    sbdb = {e["name"]: float(e["value"]) for e in orbit["elements"] + orbit["model_pars"]}
    mu = gm_au3_day2(10)
    # The JSON file with Python's json module (degrees as written) and the
    # CSV file with its csv module (angles in radians).
    written = {row["orbit_id"]: (row["epoch_mjd_tdb"], row["elements"], row["a2"])
               for row in json.loads((folder / "orbits.json").read_text())}
    with open(folder / "orbits.csv", newline="") as f:
        for row in csv.DictReader(f):
            angles = [math.degrees(float(row[k])) for k in ("i", "raan", "ap", "ma")]
            elements = [float(row["a"]), float(row["e"])] + angles
            json_epoch, json_elements, _ = written[row["orbit_id"]]
            assert float(row["t"]) == json_epoch and row["time_scale"] == "TDB"
            assert np.allclose(elements, json_elements, rtol=1e-13, atol=0)
    # Ceres: at the epoch of JPL's vector table, the elements give back its
    # state to their printed digits (1e-4 degree is 5e-6 au at 2.8 au);
    # elements of another epoch are off by the motion between.
    t, elements, _ = written["ceres-2000"]
    assert t == epoch
    r, v = kepler_to_cartesian(elements, mu)
    assert np.linalg.norm(r - state[:3]) < 2e-5 and np.linalg.norm(v - state[3:]) < 2e-7
    # Apophis: JPL's solution 199, its epoch, a = q / (1 - e), the mean
    # anomaly from its time of perihelion, and its A2, to the printed 1e-7.
    t, elements, a2 = written["apophis-199"]
    assert t == float(orbit["epoch"]) - 2400000.5
    a = sbdb["q"] / (1.0 - sbdb["e"])
    mean = math.degrees(math.sqrt(mu / a ** 3)) * (t + 2400000.5 - sbdb["tp"]) % 360.0
    assert np.allclose(elements, [a, sbdb["e"], sbdb["i"], sbdb["om"], sbdb["w"], mean], rtol=0, atol=6e-8)
    assert a2 == sbdb["A2"]


def check_plan(out, folder):
    m = re.search(r"^  radar   253: \S+ km with it and those above \(range (\d+) km\)$", out, re.M)
    assert m, out
    # Goldstone's range to 2008 TC3 at MJD 54746.07 TDB from JPL's elements:
    # the geocentric state at 54746.0 carried by the Earth's two-body pull
    # (scipy; the Sun's tide and the Moon move it by about a kilometre in
    # 1.7 hours), the station placed by ERFA's Earth rotation (UT1 as UTC).
    # 100 km: the 120-observation orbit's own 1-sigma is 20 km (measured
    # 18 km off); a station in the wrong place or at the wrong time is off
    # by thousands.
    import erfa
    from scipy.integrate import solve_ivp
    r, v = tc3_barycentric_icrf()
    earth_r, earth_v = de405(399, TC3_EPOCH)
    mu = gm_au3_day2(399)
    later = 54746.07
    geocentric = solve_ivp(lambda _, y: np.concatenate([y[3:], -mu * y[:3] / np.linalg.norm(y[:3]) ** 3]),
                           (TC3_EPOCH, later), np.concatenate([r - earth_r, v - earth_v]), method="DOP853",
                           rtol=1e-12, atol=1e-15).y[:3, -1] * AU_KM
    longitude, rho_cos, rho_sin = observatory("253")
    site = np.array([rho_cos * math.cos(longitude), rho_cos * math.sin(longitude), rho_sin]) * 6378.137
    utc = erfa.taiutc(*erfa.tttai(2400000.5, later))  # TT as TDB: milliseconds
    gcrs = erfa.c2t06a(2400000.5, later, *utc, 0.0, 0.0).T @ site
    assert abs(int(m.group(1)) - np.linalg.norm(geocentric - gcrs)) < 100.0


def check_propagate_c(out, folder):
    ref = apophis_2029_record()
    m = re.search(r"^closest approach to Earth: MJD (\S+) TDB, (\d+) km$", out, re.M)
    assert m, out
    # As the Python job's: 1e-5 day printed, 1.5 km measured.
    assert abs(float(m.group(1)) - ref["t"]) * 86400.0 < 2.0
    assert abs(int(m.group(2)) - ref["distance"]) < 10.0
    m = re.search(r"^MJD 62245\.0 TDB: (\S+) au from the Sun$", out, re.M)
    assert m, out


def check_determine_c(out, folder):
    m = re.search(r"^2008 TC3: (\d+) of (\d+) observations kept", out, re.M)
    assert m, out
    assert int(m.group(2)) == len((DATA / "astrometry" / "2008TC3.txt").read_text().splitlines())
    closest_tc3_fit(out)
    assert re.search(r"^first residual: G96 ", out, re.M), out


TRUTHS = {
    "moon": check_moon,
    "ceres.py": check_ceres_elements,
    "ephemeris.py": check_ceres_ephemeris,
    "fit.py": check_fit,
    "encounter.py": check_encounter,
    "orbits.py": check_orbits,
    "plan.py": check_plan,
    "propagate": check_propagate_c,
    "determine": check_determine_c,
}
