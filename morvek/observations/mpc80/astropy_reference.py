#!/usr/bin/python3
"""An independent reading of 80-column observation records, with astropy.

Prints one tab-separated row per optical observation, in line order, with the
columns of morvek_observation_probe:

  permID provID trkSub stn obsTime ra dec mag band astCat mode sys ctr pos1 pos2 pos3

Absent fields are empty; ra and dec are degrees written "%.12f", the other
numbers "%.17g". Nothing here shares code with the C++ reader: the
sexagesimal angles go through astropy.coordinates.Angle as "04h06m08.08s" and
"-16d55m04.6s" texts, and the calendar date plus day fraction through
astropy.time.Time.

NOTE: the day fraction is taken as a fraction of a day of 86400 seconds, the
reading of the clock, so the arithmetic runs in TAI, where every day has 86400
seconds. In UTC astropy would stretch the fraction over 86401 seconds on the
day of a leap second, moving late observations of those days by up to a
second.

Usage: astropy_reference.py FILE
"""
import sys
import warnings

import numpy as np

from astropy.coordinates import Angle
from astropy.time import Time
from astropy.utils.exceptions import AstropyWarning

# One astronomical unit in kilometres (IAU 2012 Resolution B2).
AU_KM = 149597870.7

HEADER_PREFIXES = ("COD ", "CON ", "OBS ", "MEA ", "TEL ", "NET ", "BND ", "COM ", "NUM ", "ACK ", "AC2 ")

BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"

# The star catalogue named by the letter in column 72, by its ADES name.
CATALOGUES = {
    "a": "USNOA1", "b": "USNOSA1", "c": "USNOA2", "d": "USNOSA2", "e": "UCAC1", "f": "Tyc1", "g": "Tyc2",
    "h": "GSC1.0", "i": "GSC1.1", "j": "GSC1.2", "k": "GSC2.2", "l": "ACT", "m": "GSCACT", "n": "SDSS8",
    "o": "USNOB1", "p": "PPM", "q": "UCAC4", "r": "UCAC2", "s": "USNOB2", "t": "PPMXL", "u": "UCAC3",
    "v": "NOMAD", "w": "CMC14", "x": "Hip2", "y": "Hip1", "z": "GSC",
    "A": "AC", "B": "SAO1984", "C": "SAO", "D": "AGK3", "E": "FK4", "F": "ACRS", "G": "LickGas", "H": "Ida93",
    "I": "Perth70", "J": "COSMOS", "K": "Yale", "L": "2MASS", "M": "GSC2.3", "N": "SDSS7", "O": "SSTRC1",
    "P": "MPOSC3", "Q": "CMC15", "R": "SSTRC4", "S": "URAT1", "T": "URAT2", "U": "Gaia1", "V": "Gaia2",
    "W": "Gaia3", "X": "Gaia3E", "Y": "UCAC5", "Z": "ATLAS2",
}

# The instrument of the clear cases of column 15; the others stay empty.
MODES = {" ": "PHO", "P": "PHO", "A": "PHO", "C": "CCD", "c": "CCD", "B": "CMO", "M": "MIC", "T": "MER",
         "e": "ENC", "n": "VID", "E": "OCC"}

CENTURIES = {"I": 1800, "J": 1900, "K": 2000, "L": 2100}
COMET_TYPES = "PCDXIA"


def permanent_number(field):
    """Columns 1-5 as a number, or None."""
    if field.isdigit():
        return int(field)
    if field[0] == "~" and all(c in BASE62 for c in field[1:]):
        n = 0
        for c in field[1:]:
            n = n * 62 + BASE62.index(c)
        return 620000 + n
    if field[0].isalpha() and field[0].isascii() and field[1:].isdigit():
        return BASE62.index(field[0]) * 10000 + int(field[1:])
    return None


def provisional(field, comet_type=None):
    """Columns 6-12 as an unpacked provisional designation, or None."""
    if len(field) != 7:
        return None
    if field[:3] in ("PLS", "T1S", "T2S", "T3S") and field[3:].isdigit():
        survey = {"PLS": "P-L", "T1S": "T-1", "T2S": "T-2", "T3S": "T-3"}[field[:3]]
        return f"{int(field[3:])} {survey}"
    century, yy, half, c1, c2, last = field[0], field[1:3], field[3], field[4], field[5], field[6]
    if century not in CENTURIES or not yy.isdigit() or not ("A" <= half <= "Z") or c1 not in BASE62 \
            or not c2.isdigit():
        return None
    year = CENTURIES[century] + int(yy)
    cycle = BASE62.index(c1) * 10 + int(c2)
    if comet_type is not None:
        if last == "0":
            fragment = ""
        elif "a" <= last <= "z":
            fragment = "-" + last.upper()
        else:
            return None
        return f"{comet_type}/{year} {half}{cycle}{fragment}"
    if not ("A" <= last <= "Z"):
        return None
    return f"{year} {half}{last}" + (str(cycle) if cycle else "")


def designations(line):
    """(permID, provID, trkSub) of a record, each a text or None."""
    number_field, prov_field = line[0:5], line[5:12]
    if number_field[4] in COMET_TYPES and (number_field[:4].isdigit() or number_field[:4] == "    "):
        perm = f"{int(number_field[:4])}{number_field[4]}" if number_field[:4].isdigit() else None
        prov = provisional(prov_field, number_field[4])
        trk = None if prov or not prov_field.strip() else prov_field.strip()
        return perm, prov, trk
    number = permanent_number(number_field) if number_field.strip() else None
    prov = provisional(prov_field)
    trk = None if prov or not prov_field.strip() else prov_field.strip()
    return (str(number) if number is not None else None), prov, trk


def sexagesimal(tokens, units):
    """'04h06m08.08s' from ['04', '06', '08.08'] and units 'hms'."""
    return "".join(t + units[i] for i, t in enumerate(tokens))


def signed(field):
    """A number whose sign may stand apart from its digits: '+ 4353.0030'."""
    return float(field.replace(" ", ""))


def read(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    records = []
    for raw in text.split("\n"):
        line = raw[:-1] if raw.endswith("\r") else raw
        if not line.strip() or line[0] in "!#" or line.startswith(HEADER_PREFIXES):
            continue
        line = line.ljust(80)
        kind = line[14]
        if kind in "sv":
            # The second line of a satellite or roving observer's record: the
            # observer's position, added to the record of the line before.
            record = records[-1]
            if kind == "s":
                scale = AU_KM if line[32] == "2" else 1.0
                record["sys"], record["ctr"] = "ICRF_KM", 399.0
                record["pos"] = [signed(line[34:45]) * scale, signed(line[46:57]) * scale,
                                 signed(line[58:69]) * scale]
            else:
                record["sys"], record["ctr"] = "WGS84", 399.0
                record["pos"] = [float(line[34:44]), float(line[45:55]), float(line[56:61])]
            continue
        perm, prov, trk = designations(line)
        day_text = line[23:32].strip()
        whole, _, fraction = day_text.partition(".")
        mag_text = line[65:70].strip()
        try:
            mag = float(mag_text)
        except ValueError:
            mag = None
        records.append({
            "permID": perm, "provID": prov, "trkSub": trk, "stn": line[77:80].strip(),
            "date": f"{line[15:19]}-{line[20:22]}-{int(whole):02d}", "fraction": float("0." + (fraction or "0")),
            "ra": sexagesimal(line[32:44].split(), "hms"),
            "dec": (line[44] if line[44] in "+-" else "") + sexagesimal(line[45:56].split(), "dms"),
            "mag": mag, "band": line[70].strip() or None, "astCat": CATALOGUES.get(line[71]),
            "mode": MODES.get(kind), "sys": None, "ctr": None, "pos": None,
        })
    return records


def number(x):
    return "" if x is None else "%.17g" % x


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: astropy_reference.py FILE\n")
        return 2
    records = read(argv[1])
    if not records:
        return 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", AstropyWarning)
        ra = Angle([r["ra"] for r in records]).degree
        dec = Angle([r["dec"] for r in records]).degree
        midnight = Time([r["date"] for r in records], format="iso", scale="tai")
        times = Time(midnight.jd1, midnight.jd2 + np.array([r["fraction"] for r in records]), format="jd",
                     scale="tai", precision=3)
        iso = times.isot
    out = []
    for r, a, d, t in zip(records, ra, dec, iso):
        pos = r["pos"] or [None, None, None]
        out.append("\t".join([
            r["permID"] or "", r["provID"] or "", r["trkSub"] or "", r["stn"], t + "Z", "%.12f" % a, "%.12f" % d,
            number(r["mag"]), r["band"] or "", r["astCat"] or "", r["mode"] or "", r["sys"] or "",
            number(r["ctr"]), number(pos[0]), number(pos[1]), number(pos[2])]))
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
