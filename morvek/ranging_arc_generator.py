#!/usr/bin/python3
"""Synthetic short arcs for the systematic-ranging tests.

Two-body motion about the Sun of a near-Earth and of a main-belt orbit, seen
from an observer on a circular 1 au orbit in the ecliptic; geometric
directions (no light time, no aberration) in the equatorial frame. The orbits
are propagated from their Keplerian elements through Kepler's equation in the
mean anomaly, independently of the universal-variable code under test.

Prints the C++ tables of morvek/systematic_ranging_test.cpp: per observation
the epoch (MJD TDB), RA and Dec (rad) and the observer's heliocentric state
(au, au/day); per arc the body's true state at the reference epoch (the
midpoint, itself an observation epoch) with its range and range rate.
"""
import numpy as np

K = 0.01720209895  # Gaussian gravitational constant
MU = K * K  # au^3/day^2
OBLIQUITY = np.radians(84381.448 / 3600.0)
T_REF = 60000.5  # MJD TDB
OFFSETS = np.linspace(-0.5, 0.5, 7)  # days: 7 observations over one day


def ecliptic_to_equatorial(v):
    c, s = np.cos(OBLIQUITY), np.sin(OBLIQUITY)
    return np.array([v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]])


def kepler_state(a, e, inc, node, peri, mean_anomaly):
    """Heliocentric ecliptic state of an ellipse at the given mean anomaly."""
    ecc = mean_anomaly
    for _ in range(100):
        step = (ecc - e * np.sin(ecc) - mean_anomaly) / (1.0 - e * np.cos(ecc))
        ecc -= step
        if abs(step) < 1e-15:
            break
    b = a * np.sqrt(1.0 - e * e)
    n = np.sqrt(MU / a**3)
    edot = n / (1.0 - e * np.cos(ecc))
    p = np.array([a * (np.cos(ecc) - e), b * np.sin(ecc), 0.0])
    v = np.array([-a * np.sin(ecc) * edot, b * np.cos(ecc) * edot, 0.0])
    cw, sw = np.cos(peri), np.sin(peri)
    cn, sn = np.cos(node), np.sin(node)
    ci, si = np.cos(inc), np.sin(inc)
    rot = np.array([
        [cn * cw - sn * sw * ci, -cn * sw - sn * cw * ci, sn * si],
        [sn * cw + cn * sw * ci, -sn * sw + cn * cw * ci, -cn * si],
        [sw * si, cw * si, ci],
    ])
    return rot @ p, rot @ v


def observer_state(t):
    """The observer on a circular 1 au orbit, equatorial."""
    n = np.sqrt(MU)
    phase = n * (t - T_REF)
    p = np.array([np.cos(phase), np.sin(phase), 0.0])
    v = n * np.array([-np.sin(phase), np.cos(phase), 0.0])
    return ecliptic_to_equatorial(p), ecliptic_to_equatorial(v)


def body_state(elements, t):
    a, e, inc, node, peri, m0 = elements
    m = m0 + np.sqrt(MU / a**3) * (t - T_REF)
    p, v = kepler_state(a, e, np.radians(inc), np.radians(node), np.radians(peri), m)
    return ecliptic_to_equatorial(p), ecliptic_to_equatorial(v)


def emit(name, elements):
    print(f"// {name}: a, e, i, node, peri (deg) = {elements[:5]}, mean anomaly at the reference "
          f"epoch {elements[5]} rad.")
    print(f"constexpr ArcRow k{name}Arc[] = {{")
    for dt in OFFSETS:
        t = T_REF + dt
        p, _ = body_state(elements, t)
        o, ov = observer_state(t)
        los = p - o
        ra = np.arctan2(los[1], los[0]) % (2.0 * np.pi)
        dec = np.arctan2(los[2], np.hypot(los[0], los[1]))
        values = [t, ra, dec, *o, *ov]
        print("    {" + ", ".join(f"{x:.17g}" for x in values) + "},")
    print("};")
    p, v = body_state(elements, T_REF)
    o, ov = observer_state(T_REF)
    los = p - o
    rho = np.linalg.norm(los)
    rho_dot = float(np.dot(los / rho, v - ov))
    values = [*p, *v, rho, rho_dot]
    print(f"constexpr ArcTruth k{name}Truth = {{" + ", ".join(f"{x:.17g}" for x in values) + "};")


if __name__ == "__main__":
    # A near-Earth orbit about 0.2 au from the observer, and a main-belt orbit
    # near opposition.
    emit("NearEarth", (1.3, 0.3, 12.0, 40.0, 0.0, 6.0))
    emit("MainBelt", (2.7, 0.12, 8.0, 80.0, 30.0, 4.64))
