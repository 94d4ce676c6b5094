#!/usr/bin/python3
"""Turn a JPL small-body radar API answer (JSON) into an ADES radar PSV table.

Usage: radar_to_psv.py INPUT.json OUTPUT.psv [CROSSCHECK.dat]
       radar_to_psv.py INPUT.dat OUTPUT.psv

The API gives delays in microseconds and names the DSN antennas by negative
codes; ADES wants delays in seconds and the observatory codes. A
tab-separated .dat table (designation with name, receive time UTC, value,
sigma, unit, frequency in MHz, receiver and transmitter observatory codes,
bounce point) is read the same way. The optional
tab-separated .dat table (same records, codes already mapped) is compared
record by record so that a mismatch between the two sources stops the
conversion instead of slipping into the test data.
"""
import json
import sys
from decimal import Decimal

# DSN antenna codes of the radar API -> MPC observatory codes.
STATIONS = {"-1": "251", "-14": "253"}  # Arecibo, Goldstone DSS-14
# A .dat table names them by their observatory codes already.
DAT_STATIONS = {code: code for code in STATIONS.values()}
COLUMNS = ["permID", "trx", "rcv", "obsTime", "delay", "rmsDelay", "doppler", "rmsDoppler", "com", "frq", "ref"]


def plain(d: Decimal) -> str:
    """Decimal text without an exponent and without trailing zeros."""
    s = format(d.normalize(), "f")
    return s


def convert(records, stations):
    rows = []
    for des, epoch, value, sigma, units, freq, rcvr, xmit, bp in records:
        if rcvr not in stations or xmit not in stations:
            raise SystemExit(f"unknown station code in record {epoch}: rcvr {rcvr}, xmit {xmit}")
        if bp not in ("C", "P"):
            raise SystemExit(f"unknown bounce point '{bp}' in record {epoch}")
        row = dict.fromkeys(COLUMNS, "")
        row["permID"] = des
        row["trx"] = stations[xmit]
        row["rcv"] = stations[rcvr]
        row["obsTime"] = epoch.replace(" ", "T") + "Z"
        if units == "us":
            # Delay in seconds; its sigma stays in microseconds as ADES has it.
            row["delay"] = plain(Decimal(value) / Decimal(1000000))
            row["rmsDelay"] = plain(Decimal(sigma))
        elif units == "Hz":
            row["doppler"] = plain(Decimal(value))
            row["rmsDoppler"] = plain(Decimal(sigma))
        else:
            raise SystemExit(f"unknown unit '{units}' in record {epoch}")
        # "C": centre of mass; "P": peak power, not the centre of mass.
        row["com"] = "1" if bp == "C" else "0"
        row["frq"] = plain(Decimal(freq))
        row["ref"] = "JPLRS"
        rows.append(row)
    return rows


def crosscheck(records, dat_path):
    with open(dat_path, encoding="utf-8") as f:
        lines = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    if len(lines) != len(records):
        raise SystemExit(f"{dat_path}: {len(lines)} records, JSON has {len(records)}")
    # The two tables list a delay and a Doppler of the same epoch in either order.
    dat = {(c[1], c[4]): c for c in lines}
    for rec in records:
        _, epoch, value, sigma, units, freq, rcvr, xmit, bp = rec
        cols = dat.get((epoch, units))
        if cols is None:
            raise SystemExit(f"{dat_path}: no {units} record at {epoch}")
        _, _, d_value, d_sigma, _, d_freq, d_rcvr, d_xmit, d_bp = cols
        same = (Decimal(value) == Decimal(d_value) and Decimal(sigma) == Decimal(d_sigma)
                and Decimal(freq) == Decimal(d_freq) and STATIONS[rcvr] == d_rcvr
                and STATIONS[xmit] == d_xmit and bp == d_bp)
        if not same:
            raise SystemExit(f"{dat_path}: record {epoch} {units} differs from the JSON's")


def read_dat(path):
    records = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            if len(cols) != 9:
                raise SystemExit(f"{path}:{n}: {len(cols)} tab-separated fields, not 9")
            cols[0] = cols[0].split()[0]  # the number, without the name
            records.append(cols)
    return records


def main(argv):
    if len(argv) not in (3, 4) or (argv[1].endswith(".dat") and len(argv) != 3):
        raise SystemExit(__doc__)
    if argv[1].endswith(".dat"):
        records = read_dat(argv[1])
        stations = DAT_STATIONS
    else:
        with open(argv[1], encoding="utf-8") as f:
            answer = json.load(f)
        expected = ["des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"]
        if answer.get("fields") != expected:
            raise SystemExit(f"{argv[1]}: fields {answer.get('fields')} are not {expected}")
        records = answer["data"]
        stations = STATIONS
        if len(argv) == 4:
            crosscheck(records, argv[3])
    rows = convert(records, stations)
    widths = {c: max(len(c), *(len(r[c]) for r in rows)) for c in COLUMNS}
    with open(argv[2], "w", encoding="utf-8") as out:
        out.write("# version=2017\n")
        out.write("|".join(c.ljust(widths[c]) for c in COLUMNS).rstrip() + "\n")
        for r in rows:
            out.write("|".join(r[c].ljust(widths[c]) for c in COLUMNS).rstrip() + "\n")


if __name__ == "__main__":
    main(sys.argv)
