#!/usr/bin/python3
"""Noiseless optical arcs of 3 to 30 observations for the tests of one initial-orbit attempt.

Prints C++ table entries that morvek/iod/attempt_test.cpp holds verbatim: a near-Earth,
a main-belt and a near-parabolic orbit seen from a station on an Earth that moves on a
circular 1 au orbit, each arc with the observers' heliocentric positions and velocities
and the true heliocentric state at the first epoch; then the geocentric satellite arc of
iod_arc_generator.py, whose observer velocities the tests do not need.

Independence: the truth comes from Keplerian elements and the classical anomaly equations
of iod_arc_generator.py (Newton on Kepler's equation), not from universal variables or any
Lambert solution; the directions are geometric (no light time, no aberration), and the
observer velocities are the analytic derivatives of the same circular Earth and turning
station.

Run: /usr/bin/python3 morvek/iod/attempt_arc_generator.py > /tmp/attempt_arcs.inc
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iod_arc_generator as g  # noqa: E402


def observer_velocity(t, lon0, t0, station_lon0, station_lat):
    """d/dt of iod_arc_generator.heliocentric_observer (ICRF, au/day)."""
    lam = lon0 + g.K * (t - t0)
    earth = g.ecliptic_to_icrf(np.array([-math.sin(lam), math.cos(lam), 0.0])) * g.K
    theta = station_lon0 + g.SIDEREAL_RATE * (t - t0)
    c = math.cos(station_lat)
    station = g.EARTH_RADIUS_AU * g.SIDEREAL_RATE * np.array([-c * math.sin(theta), c * math.cos(theta), 0.0])
    return earth + station


def epochs(first, last, n):
    # Uneven spacing, as real nights are: a gentle sine disturbs the inner epochs.
    ts = []
    for k in range(n):
        u = k / (n - 1)
        t = first + u * (last - first)
        if 0 < k < n - 1:
            t += 0.2 * (last - first) / (n - 1) * math.sin(3.0 * k)
        ts.append(round(t, 6))
    return ts


def arcs():
    # name, (q au, e, i, node, argp in degrees, perihelion time MJD TDB), first and last
    # epoch, counts, Earth longitude at the first epoch (rad), station longitude (rad)
    # and latitude (degrees).
    cases = [
        ("near-Earth", (0.92, 0.35, 11.0, 40.0, 125.0, 60010.0), (60150.1, 60168.7), (3, 8, 30), 5.0, 0.3, 33.0),
        ("main-belt", (2.35, 0.12, 6.5, 80.0, 300.0, 59900.0), (60180.2, 60208.6), (5, 30), 1.2, 2.0, -24.0),
        ("near-parabolic", (1.3, 0.9998, 35.0, 210.0, 60.0, 60040.0), (60150.1, 60168.7), (4, 12), 2.8, 1.1, 19.0),
        ("hyperbolic", (1.1, 1.4, 20.0, 300.0, 15.0, 60250.0), (60154.1, 60165.7), (6,), 4.4, 5.0, 45.0),
    ]
    print("// name, then per observation t (MJD TDB), ra, dec (rad), observer position (au) and")
    print("// velocity (au/day), heliocentric ICRF; then the true state at the first epoch (au, au/day)")
    for name, el, (first, last), counts, earth_lon, st_lon, st_lat in cases:
        q, e, i, node, argp, tp = el
        for n in counts:
            ts = epochs(first, last, n)
            rows = []
            truth = None
            for k, t in enumerate(ts):
                r, v = g.conic_state(q, e, i * g.DEG, node * g.DEG, argp * g.DEG, tp, t, g.MU_SUN)
                r, v = g.ecliptic_to_icrf(r), g.ecliptic_to_icrf(v)
                o = g.heliocentric_observer(t, earth_lon, ts[0], st_lon, st_lat * g.DEG)
                ov = observer_velocity(t, earth_lon, ts[0], st_lon, st_lat * g.DEG)
                ra, dec = g.radec(r - o)
                rows.append("{%s, %s, %s, %s, %s}" % (g.f(t), g.f(ra), g.f(dec), g.vec(o), g.vec(ov)))
                if k == 0:
                    truth = (r, v)
            print("{\"%s %d\", {%s},\n %s, %s}," % (name, n, ",\n  ".join(rows), g.vec(truth[0]), g.vec(truth[1])))


C_AU_PER_DAY = 173.1446326742403


def retarded_arcs():
    # Three observations each, the directions to where the object was when the
    # light left it (t - rho/c, solved by fixed point to rounding level); the
    # truth at the middle epoch.
    cases = [
        ("near-Earth light-time", (0.92, 0.35, 11.0, 40.0, 125.0, 60010.0), (60150.1, 60160.0, 60168.7), 5.0, 0.3, 33.0),
        ("main-belt light-time", (2.35, 0.12, 6.5, 80.0, 300.0, 59900.0), (60180.2, 60194.0, 60208.6), 1.2, 2.0, -24.0),
    ]
    print("// light-time arcs: name, then per observation t (MJD TDB), ra, dec (rad), observer position (au)")
    print("// and velocity (au/day), heliocentric ICRF; then the true state at the middle epoch (au, au/day)")
    for name, el, ts, earth_lon, st_lon, st_lat in cases:
        q, e, i, node, argp, tp = el
        rows = []
        for t in ts:
            o = g.heliocentric_observer(t, earth_lon, ts[0], st_lon, st_lat * g.DEG)
            ov = observer_velocity(t, earth_lon, ts[0], st_lon, st_lat * g.DEG)
            te = t
            for _ in range(20):
                r, _v = g.conic_state(q, e, i * g.DEG, node * g.DEG, argp * g.DEG, tp, te, g.MU_SUN)
                te = t - np.linalg.norm(g.ecliptic_to_icrf(r) - o) / C_AU_PER_DAY
            r, _v = g.conic_state(q, e, i * g.DEG, node * g.DEG, argp * g.DEG, tp, te, g.MU_SUN)
            ra, dec = g.radec(g.ecliptic_to_icrf(r) - o)
            rows.append("{%s, %s, %s, %s, %s}" % (g.f(t), g.f(ra), g.f(dec), g.vec(o), g.vec(ov)))
        r, v = g.conic_state(q, e, i * g.DEG, node * g.DEG, argp * g.DEG, tp, ts[1], g.MU_SUN)
        r, v = g.ecliptic_to_icrf(r), g.ecliptic_to_icrf(v)
        print("{\"%s\", {%s},\n %s, %s}," % (name, ",\n  ".join(rows), g.vec(r), g.vec(v)))


if __name__ == "__main__":
    arcs()
    retarded_arcs()
    g.geocentric_arc()
