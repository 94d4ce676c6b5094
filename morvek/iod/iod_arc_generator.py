#!/usr/bin/python3
"""Noiseless optical arcs for the Gauss-method tests of initial orbit determination.

Prints C++ table entries that morvek/iod/gauss_test.cpp holds verbatim:

  * heliocentric triplets of a near-Earth, a main-belt, a near-parabolic and a
    hyperbolic orbit, with the observers' positions, the true state at the middle
    epoch, and this script's own evaluation of the classical first estimate (A, B,
    the middle distance and the three slant ranges) and of the Herrick-Gibbs
    velocity through the first-estimate positions;
  * a geocentric arc of a distant Earth satellite seen from a ground station, with
    the observers' positions relative to the Sun (the Earth's position read from the
    DE405 test kernel with jplephem) and the true geocentric state at each epoch.

Independence: the truth comes from Keplerian elements and the classical anomaly
equations (Newton on Kepler's equation), not from universal variables or any
Lambert solution; the directions are geometric (no light time, no aberration).
The first estimate is written out here from the textbook formulas:

  rho2 = A + B / r^3,  A = (D22 - c1 D21 - c3 D23) / D0,
  B = mu [tau1 (tau^2 - tau1^2) D23 - tau3 (tau^2 - tau3^2) D21] / (6 tau D0),

with c1 = tau3/tau, c3 = -tau1/tau, D0 = L1 . (L2 x L3), D2k = (L1 x L3) . Rk, the
correction dropped when it exceeds a positive A, r solved as a fixed point from
max(|R2|, 1 au). Scalar arithmetic in the order of the formulas keeps the
comparison to rounding level.

Run: /usr/bin/python3 morvek/iod/iod_arc_generator.py > /tmp/arcs.inc
"""

import math
import os

import numpy as np
from jplephem.spk import SPK

K = 0.017202098949957226
MU_SUN = K * K
AU_KM = 149597870.7
DAY_S = 86400.0
COS_EPS = 0.9174820620691818
SIN_EPS = 0.39777715593191365
# DE440's GM of the Earth, km^3/s^2, as gm_de440.tpc gives it.
GM_EARTH_KM3_S2 = 3.9860043550702266e5
MU_EARTH = GM_EARTH_KM3_S2 * DAY_S * DAY_S / (AU_KM ** 3)
EARTH_RADIUS_AU = 6378.137 / AU_KM
SIDEREAL_RATE = 2.0 * math.pi * 1.00273781191135448  # rad/day
DEG = math.pi / 180.0

HERE = os.path.dirname(os.path.abspath(__file__))
KERNEL = os.path.join(HERE, "..", "..", "tests", "data", "kernels", "de405_casacore_1959_2060.bsp")


def ecliptic_to_icrf(v):
    return np.array([v[0], COS_EPS * v[1] - SIN_EPS * v[2], SIN_EPS * v[1] + COS_EPS * v[2]])


def rot_perifocal(inc, node, argp):
    """Columns: the perifocal P and Q axes in the reference frame of the elements."""
    cn, sn = math.cos(node), math.sin(node)
    ci, si = math.cos(inc), math.sin(inc)
    cw, sw = math.cos(argp), math.sin(argp)
    p = np.array([cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si])
    q = np.array([-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si])
    return p, q


def conic_state(q_peri, e, inc, node, argp, tp, t, mu):
    """Position and velocity at t on the conic (q, e, i, node, argp, perihelion time tp)."""
    p_ax, q_ax = rot_perifocal(inc, node, argp)
    if e < 1.0:
        a = q_peri / (1.0 - e)
        n = math.sqrt(mu / a ** 3)
        m = n * (t - tp)
        ecc = m if e < 0.8 else math.copysign(math.pi, m) if abs(m) > 1 else math.cbrt(6.0 * m)
        for _ in range(100):
            # E - e sin E written as (1 - e) E + e (E - sin E) against cancellation
            # near the parabola.
            f = (1.0 - e) * ecc + e * (ecc - math.sin(ecc)) - m
            step = f / (1.0 - e * math.cos(ecc))
            ecc -= step
            if abs(step) < 1e-16 * max(1.0, abs(ecc)):
                break
        c, s = math.cos(ecc), math.sin(ecc)
        x = a * ((1.0 - e) - 2.0 * math.sin(0.5 * ecc) ** 2)
        y = a * math.sqrt((1.0 - e) * (1.0 + e)) * s
        den = 1.0 - e * c
        vx = -a * n * s / den
        vy = a * n * math.sqrt((1.0 - e) * (1.0 + e)) * c / den
    else:
        a = q_peri / (e - 1.0)  # |a|
        n = math.sqrt(mu / a ** 3)
        m = n * (t - tp)
        h = math.asinh(m / e)
        for _ in range(100):
            f = e * math.sinh(h) - h - m
            step = f / (e * math.cosh(h) - 1.0)
            h -= step
            if abs(step) < 1e-16 * max(1.0, abs(h)):
                break
        ch, sh = math.cosh(h), math.sinh(h)
        x = a * (e - ch)
        y = a * math.sqrt((e - 1.0) * (e + 1.0)) * sh
        den = e * ch - 1.0
        vx = -a * n * sh / den
        vy = a * n * math.sqrt((e - 1.0) * (e + 1.0)) * ch / den
    r = x * p_ax + y * q_ax
    v = vx * p_ax + vy * q_ax
    return r, v


def heliocentric_observer(t, lon0, t0, station_lon0, station_lat):
    """A station on an Earth that moves on a circular 1 au orbit in the ecliptic."""
    lam = lon0 + K * (t - t0)
    earth = ecliptic_to_icrf(np.array([math.cos(lam), math.sin(lam), 0.0]))
    return earth + station_offset(t, t0, station_lon0, station_lat)


def station_offset(t, t0, station_lon0, station_lat):
    """A station on the equator-aligned sphere of the Earth's radius, turning at the sidereal rate (ICRF, au)."""
    theta = station_lon0 + SIDEREAL_RATE * (t - t0)
    c = math.cos(station_lat)
    return EARTH_RADIUS_AU * np.array([c * math.cos(theta), c * math.sin(theta), math.sin(station_lat)])


def radec(d):
    ra = math.atan2(d[1], d[0])
    if ra < 0.0:
        ra += 2.0 * math.pi
    dec = math.atan2(d[2], math.hypot(d[0], d[1]))
    return ra, dec


# --- the classical first estimate, scalar arithmetic in formula order -------------------


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def los(ra, dec):
    cd = math.cos(dec)
    return [cd * math.cos(ra), cd * math.sin(ra), math.sin(dec)]


def first_estimate(ras, decs, ts, obs, mu):
    l1, l2, l3 = (los(ras[i], decs[i]) for i in range(3))
    p1, p2, p3 = cross(l2, l3), cross(l1, l3), cross(l1, l2)
    d0 = dot(l1, p1)
    tau1 = ts[0] - ts[1]
    tau3 = ts[2] - ts[1]
    tau = tau3 - tau1
    c1 = tau3 / tau
    c3 = -tau1 / tau
    d21, d22, d23 = (dot(p2, obs[i]) for i in range(3))
    a = (d22 - c1 * d21 - c3 * d23) / d0
    b = mu * (tau1 * (tau * tau - tau1 * tau1) * d23 - tau3 * (tau * tau - tau3 * tau3) * d21) / (6.0 * tau * d0)

    def corrected(r):
        u = b / (r * r * r)
        return a if (a > 0.0 and abs(u) > a) else a + u

    r2o = obs[1]
    l2r2 = dot(l2, r2o)
    r2sq = dot(r2o, r2o)
    r = max(math.sqrt(r2sq), 1.0)
    for _ in range(100):
        rho = corrected(r)
        s = rho * rho + 2.0 * rho * l2r2 + r2sq
        if s <= 0.0:
            break
        r_new = math.sqrt(s)
        if abs(r_new - r) < 1e-14:
            break
        r = r_new
    rho1 = (dot(p1, obs[1]) - c1 * dot(p1, obs[0]) - c3 * dot(p1, obs[2])) / (c1 * d0)
    rho3 = (dot(p3, obs[1]) - c1 * dot(p3, obs[0]) - c3 * dot(p3, obs[2])) / (c3 * d0)
    rhos = [rho1, corrected(r), rho3]
    pos = [[obs[i][k] + rhos[i] * los(ras[i], decs[i])[k] for k in range(3)] for i in range(3)]
    return a, b, r, rhos, pos


def herrick_gibbs(pos, ts, mu):
    d21 = ts[1] - ts[0]
    d32 = ts[2] - ts[1]
    d31 = ts[2] - ts[0]
    n = [math.sqrt(dot(p, p)) for p in pos]
    w1 = -d32 * (1.0 / (d21 * d31) + mu / (12.0 * n[0] ** 3))
    w2 = (d32 - d21) * (1.0 / (d21 * d32) + mu / (12.0 * n[1] ** 3))
    w3 = d21 * (1.0 / (d32 * d31) + mu / (12.0 * n[2] ** 3))
    return [w1 * pos[0][k] + w2 * pos[1][k] + w3 * pos[2][k] for k in range(3)]


# --- printing ------------------------------------------------------------------------------


def f(x):
    return repr(float(x))


def vec(v):
    return "{" + ", ".join(f(x) for x in v) + "}"


def heliocentric_triplets():
    # name, (q au, e, i, node, argp in degrees, perihelion time MJD TDB), epochs,
    # the observer's Earth longitude at t2 (rad) and the station's longitude (rad)
    # and latitude (degrees). The geometries sit at elongations of 120 to 150
    # degrees, where the first estimate lands near the true root.
    cases = [
        ("near-Earth", (0.92, 0.35, 11.0, 40.0, 125.0, 60010.0), (60150.1, 60160.0, 60168.7), 5.0, 0.3, 33.0),
        ("main-belt", (2.35, 0.12, 6.5, 80.0, 300.0, 59900.0), (60180.2, 60194.0, 60208.6), 1.2, 2.0, -24.0),
        ("near-parabolic", (1.3, 0.9998, 35.0, 210.0, 60.0, 60040.0), (60150.1, 60160.0, 60168.7), 2.8, 1.1, 19.0),
        ("hyperbolic", (1.1, 1.4, 20.0, 300.0, 15.0, 60250.0), (60154.1, 60160.0, 60165.7), 4.4, 5.0, 45.0),
    ]
    print("// name, ra (rad), dec (rad), t (MJD TDB), observers (au), true r2 (au), true v2 (au/day),")
    print("// A (au), B (au^4), r (au), first-estimate rho (au), Herrick-Gibbs v2 (au/day)")
    for name, el, ts, earth_lon, st_lon, st_lat in cases:
        q, e, i, node, argp, tp = el
        ras, decs, obs = [], [], []
        truth = None
        for k, t in enumerate(ts):
            r, v = conic_state(q, e, i * DEG, node * DEG, argp * DEG, tp, t, MU_SUN)
            r, v = ecliptic_to_icrf(r), ecliptic_to_icrf(v)
            o = heliocentric_observer(t, earth_lon, ts[1], st_lon, st_lat * DEG)
            ra, dec = radec(r - o)
            ras.append(ra)
            decs.append(dec)
            obs.append([float(x) for x in o])
            if k == 1:
                truth = (r, v)
        a, b, rr, rhos, pos = first_estimate(ras, decs, ts, obs, MU_SUN)
        hg = herrick_gibbs(pos, ts, MU_SUN)
        print("{\"%s\", %s, %s, %s,\n {{%s}},\n %s, %s,\n %s, %s, %s, %s, %s}," %
              (name, vec(ras), vec(decs), vec(ts), ", ".join(vec(o) for o in obs), vec(truth[0]), vec(truth[1]),
               f(a), f(b), f(rr), vec(rhos), vec(hg)))


def geocentric_arc():
    kernel = SPK.open(KERNEL)
    # A distant satellite about 100 000 km out, prograde about the ICRF pole.
    q, e, inc, node, argp, tp = 6.0e-4, 0.25, 28.0 * DEG, 70.0 * DEG, 40.0 * DEG, 58200.0
    ts = [58201.10 + 0.05 * k for k in range(7)]
    print("// geocentric arc: mu_earth (au^3/day^2), then per observation t (MJD TDB), ra, dec (rad),")
    print("// observer relative to the Sun (au), station relative to the geocentre (au),")
    print("// true geocentric position (au) and velocity (au/day)")
    print("// mu_earth = %s" % f(MU_EARTH))
    for t in ts:
        r, v = conic_state(q, e, inc, node, argp, tp, t, MU_EARTH)
        st = station_offset(t, ts[0], 0.7, 31.0 * DEG)
        ra, dec = radec(r - st)
        emb = kernel[0, 3].compute(2400000.5, t)
        earth = kernel[3, 399].compute(2400000.5, t)
        sun = kernel[0, 10].compute(2400000.5, t)
        helio_earth = (np.asarray(emb) + np.asarray(earth) - np.asarray(sun)) / AU_KM
        o = helio_earth + st
        print("{%s, %s, %s, %s, %s, %s, %s}," % (f(t), f(ra), f(dec), vec(o), vec(st), vec(r), vec(v)))


if __name__ == "__main__":
    heliocentric_triplets()
    geocentric_arc()
