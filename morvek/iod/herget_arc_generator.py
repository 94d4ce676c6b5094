#!/usr/bin/python3
"""Synthetic noiseless optical arcs for the Herget tests.

Each arc is an object on a Keplerian ellipse about the Sun, seen from an
observer on a circular 1 au orbit in a plane tilted by the obliquity (an
Earth-like observer in an equatorial frame). Positions come from the
classical elements and Kepler's equation solved by Newton's method in
mean anomaly, a different road from the universal-variable Lambert and Kepler
solvers the tests check. The directions are geometric (no light time, no
aberration).

Prints the C++ tables committed in herget_test.cpp: per observation the TDB
MJD, right ascension and declination (rad) and the observer position (au);
per arc the true ranges at the first and last observation (au) and the true
heliocentric state at the first observation (au, au/day).

Run: /usr/bin/python3 morvek/iod/herget_arc_generator.py
"""
import numpy as np

MU = 0.00029591220828411956  # k^2, au^3/day^2
EPS = np.radians(84381.448 / 3600.0)  # obliquity that tilts the observer orbit


def rot_x(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rot_z(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def orientation(i, node, peri):
    """The perifocal axes P (to pericentre) and Q of an orbit."""
    rot = rot_z(node) @ rot_x(i) @ rot_z(peri)
    return rot[:, 0], rot[:, 1]


def from_state(r, v):
    """a, e, P, Q and the mean anomaly of a heliocentric elliptic state."""
    rn = np.linalg.norm(r)
    a = 1.0 / (2.0 / rn - v @ v / MU)
    e_vec = ((v @ v - MU / rn) * r - (r @ v) * v) / MU
    e = np.linalg.norm(e_vec)
    p_axis = e_vec / e
    w_axis = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    q_axis = np.cross(w_axis, p_axis)
    big_e = np.arctan2((r @ v) / (e * np.sqrt(MU * a)), (1.0 - rn / a) / e)
    return a, e, p_axis, q_axis, big_e - e * np.sin(big_e)


def kepler_state(a, e, p_axis, q_axis, m0, t0, t):
    """Position and velocity on the ellipse at t (days), mean anomaly m0 at t0."""
    n = np.sqrt(MU / a**3)
    m = m0 + n * (t - t0)
    big_e = m if e < 0.8 else np.pi
    for _ in range(100):
        step = (big_e - e * np.sin(big_e) - m) / (1.0 - e * np.cos(big_e))
        big_e -= step
        if abs(step) < 1e-16:
            break
    b = a * np.sqrt(1.0 - e * e)
    edot = n / (1.0 - e * np.cos(big_e))
    r = a * (np.cos(big_e) - e) * p_axis + b * np.sin(big_e) * q_axis
    v = -a * np.sin(big_e) * edot * p_axis + b * np.cos(big_e) * edot * q_axis
    return r, v


def observer(lon0, t0, t):
    lon = lon0 + np.sqrt(MU) * (t - t0)  # circular 1 au orbit: n = sqrt(mu)
    return rot_x(EPS) @ np.array([np.cos(lon), np.sin(lon), 0.0])


def arc(name, elements, lon0, times, spin=0.0):
    """spin turns the whole scene about z (a symmetry of the problem)."""
    t0 = times[0]
    turn = rot_z(spin)
    rows = []
    for t in times:
        r, _ = kepler_state(*elements, t0, t)
        o = turn @ observer(lon0, t0, t)
        d = turn @ r - o
        ra = np.arctan2(d[1], d[0]) % (2.0 * np.pi)
        dec = np.arctan2(d[2], np.hypot(d[0], d[1]))
        rows.append((t, ra, dec, o, np.linalg.norm(d)))
    r0, v0 = kepler_state(*elements, t0, t0)
    r0, v0 = turn @ r0, turn @ v0
    print(f"// {name}")
    print("{{")
    for t, ra, dec, o, _ in rows:
        print(f"  {{{t!r}, {ra!r}, {dec!r}, {{{o[0]!r}, {o[1]!r}, {o[2]!r}}}}},")
    print(f" }}, {rows[0][4]!r}, {rows[-1][4]!r},")
    print(f" {{{r0[0]!r}, {r0[1]!r}, {r0[2]!r}, {v0[0]!r}, {v0[1]!r}, {v0[2]!r}}}}},")


def main():
    deg = np.radians
    # A main-belt object near opposition over 40 days, irregular spacing.
    belt = (2.7, 0.12, *orientation(deg(11.0), deg(80.0), deg(30.0)), deg(10.0))
    belt_times = [60000.0, 60001.02, 60004.1, 60009.3, 60015.05, 60020.4, 60026.8, 60031.0, 60035.6, 60040.0]
    arc("main belt, 10 observations", belt, deg(118.0), belt_times)
    # A near-Earth object 0.2-0.4 au away over 16 days.
    nea = (1.35, 0.32, *orientation(deg(6.0), deg(200.0), deg(100.0)), deg(40.0))
    nea_times = [60100.0, 60101.5, 60103.0, 60106.2, 60109.9, 60112.4, 60116.0]
    arc("near-Earth object, 7 observations", nea, deg(-1.5), nea_times)
    # The main-belt arc turned about z so that it crosses right ascension 0.
    arc("main belt turned to cross RA 0", belt, deg(118.0), belt_times, spin=-2.1)
    # A close approach: 0.004 au from the observer at the first observation.
    lon0, t0 = deg(30.0), 60200.0
    o0 = observer(lon0, t0, t0)
    vo = np.sqrt(MU) * (rot_x(EPS) @ np.array([-np.sin(lon0), np.cos(lon0), 0.0]))
    offset = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    # Moving mostly across the line of sight, so the ranges are well determined.
    across = np.cross(offset, [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    close = from_state(o0 + 0.004 * offset, vo + 0.005 * across + 0.001 * offset)
    close_times = [60200.0, 60201.0, 60203.0, 60207.0, 60212.0, 60218.0, 60224.0, 60230.0]
    arc("close approach, 8 observations", close, lon0, close_times)


if __name__ == "__main__":
    main()
