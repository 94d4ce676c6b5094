/* A first C program against libtarsel that does the engine's main jobs on
 * the data that comes with it, offline:
 *
 *   1. 99942 Apophis from its published orbit (JPL small-body database,
 *      solution 199, with its covariance and the transverse non-gravitational
 *      parameter A2) propagated to its 2029 Earth encounter: the time,
 *      distance and speed of closest approach, the distance's 1-sigma
 *      uncertainty and the linear impact probability;
 *   2. a week of geocentric ephemeris of 1 Ceres: RA/Dec, distance and
 *      magnitude.
 *
 * It runs on a context of three small kernels and needs no data directory
 * and no network: the DE405 planetary ephemeris of 1959-2060, the DE440
 * gravitational parameters and a kernel placing Mercury and Venus at their
 * barycentres, which is how DE405 holds those moonless planets.
 *
 * Usage: tarsel_example [DATA]
 *   DATA is the folder holding those kernels; by default the "data" folder
 *   beside this program, where the build puts them. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarsel.h"

#define KM_PER_AU 149597870.7
#define EARTH_RADIUS_KM 6378.137 /* equatorial */
#define SECONDS_PER_DAY 86400.0

/* Reports a failed call with the library's own message. */
static int failed(const char* call) {
  const char* message = tarsel_last_error();
  fprintf(stderr, "%s failed: %s\n", call, message != NULL ? message : "(no message)");
  return 1;
}

/* dir + "/" + name into buf; 0 when it does not fit. */
static int join(char* buf, size_t size, const char* dir, const char* name) {
  int n = snprintf(buf, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size;
}

/* The UTC text of an MJD TDB to the whole second ("2029-04-13 21:46:02"). */
static int utc_seconds(double mjd_tdb, char* out, size_t size) {
  char iso[64];
  /* Half a second ahead, then cut after the seconds: rounds to the second. */
  if (tarsel_mjd_to_iso(1, iso, sizeof iso, mjd_tdb + 0.5 / SECONDS_PER_DAY) != 0) return 0;
  if (strlen(iso) < 19 || size < 20) return 0;
  memcpy(out, iso, 19);
  out[10] = ' ';
  out[19] = '\0';
  return 1;
}

/* Degrees as sexagesimal text, hours for right ascension. */
static void sexagesimal(double value, int hours, char* out, size_t size) {
  const double units = hours ? value / 15.0 : fabs(value);
  const int decimals = hours ? 3 : 2;
  const double scale = hours ? 1000.0 : 100.0;
  /* Work in whole thousandths (hundredths) of a second so 59.9999 carries. */
  const double ticks = floor(units * 3600.0 * scale + 0.5);
  const double whole = floor(ticks / scale);
  const int d = (int)floor(whole / 3600.0);
  const int m = (int)floor((whole - 3600.0 * d) / 60.0);
  const double s = (ticks - scale * (3600.0 * d + 60.0 * m)) / scale;
  if (hours) {
    snprintf(out, size, "%02d %02d %0*.*f", d, m, decimals + 3, decimals, s);
  } else {
    snprintf(out, size, "%c%02d %02d %0*.*f", value < 0 ? '-' : '+', d, m, decimals + 3, decimals, s);
  }
}

/* Solution 199 of 99942 Apophis as the JPL small-body database publishes it
 * (tests/data/orbits/sbdb_apophis.json): heliocentric ecliptic J2000
 * cometary elements at JD 2454733.5 TDB, A2 with the standard g(r) = 1/r^2,
 * and the 7x7 covariance over (e, q, tp, node, peri, i, A2) in the file's
 * units (au, degrees, days, au/day^2). */
static const double kApophisCovariance[7][7] = {
    {2.858062040774483E-17, -2.531903029559859E-17, 2.451271598753632E-14, 5.341143529000106E-14,
     -5.064059304794175E-14, -2.316088496620918E-16, -9.159706240530915E-23},
    {-2.531903029559859E-17, 2.250437378457998E-17, -2.122266051203493E-14, -5.100944859184798E-14,
     4.826834522209508E-14, 2.76636664162405E-16, 7.744081722922498E-23},
    {2.451271598753632E-14, -2.122266051203493E-14, 2.501437350446983E-11, 1.16213242311946E-11,
     -1.057653022558682E-11, 4.597741246907787E-13, -1.026132427113056E-19},
    {5.341143529000106E-14, -5.100944859184798E-14, 1.16213242311946E-11, 4.437388022822618E-10,
     -4.338840441053813E-10, -6.817498150073878E-12, -4.324000765783613E-21},
    {-5.064059304794175E-14, 4.826834522209508E-14, -1.057653022558682E-11, -4.338840441053813E-10,
     4.261149273549589E-10, 6.697032883689781E-12, 1.139615135464918E-20},
    {-2.316088496620918E-16, 2.76636664162405E-16, 4.597741246907787E-13, -6.817498150073878E-12,
     6.697032883689781E-12, 1.22672053287042E-13, -2.524941685627351E-21},
    {-9.159706240530915E-23, 7.744081722922498E-23, -1.026132427113056E-19, -4.324000765783613E-21,
     1.139615135464918E-20, -2.524941685627351E-21, 4.846398125111792E-28}};

static TarselOrbit apophis(void) {
  /* The record's element order is q, e, i, node, peri, tp: where each of the
   * file's covariance rows goes. */
  static const int slot_of_file[6] = {1, 0, 5, 3, 4, 2};
  TarselOrbit o;
  int r, k;
  memset(&o, 0, sizeof o);
  o.orbit_id = "99942";
  o.object_id = "Apophis";
  o.state.epoch_mjd_tdb = 2454733.5 - 2400000.5;
  o.state.representation = 2; /* Cometary */
  o.state.frame = 1;          /* EclipticJ2000 */
  o.state.origin = 10;        /* the Sun */
  o.state.elements[0] = 0.7460724295867941;   /* q, au */
  o.state.elements[1] = 0.1911953048308701;   /* e */
  o.state.elements[2] = 3.331369520013644;    /* i, degrees */
  o.state.elements[3] = 204.4460289189818;    /* node */
  o.state.elements[4] = 126.401879524849;     /* argument of perihelion */
  o.state.elements[5] = 2454894.912519503203 - 2400000.5; /* tp, MJD TDB */
  o.state.has_covariance = 1;
  o.state.has_non_grav_cross = 1;
  for (r = 0; r < 6; ++r) {
    for (k = 0; k < 6; ++k) o.state.covariance[slot_of_file[r] * 6 + slot_of_file[k]] = kApophisCovariance[r][k];
    o.state.non_grav_cross[slot_of_file[r] * 3 + 1] = kApophisCovariance[r][6]; /* column A2 */
  }
  o.a2 = -5.592840054057059E-14; /* au/day^2 */
  o.has_non_grav_cov = 1;
  o.non_grav_cov[4] = kApophisCovariance[6][6];
  o.non_grav_dt = NAN;
  o.phot_system = TARSEL_PHOT_HG;
  o.phot_h = 19.7;
  o.phot_slope1 = 0.25;
  return o;
}

/* 1 Ceres at 2000-01-01 TDB: JPL's heliocentric ecliptic J2000 state (au,
 * au/day; tests/data/orbits/ceres_vectors_2000.txt) with the H and G of its
 * observer table. */
static TarselOrbit ceres(void) {
  static const double state[6] = {-2.377530298472460E+00, 8.007772252240262E-01, 4.628376138999674E-01,
                                   -3.605422185454561E-03, -1.057883338099071E-02, 3.379790360574805E-04};
  TarselOrbit o;
  memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = 2451544.5 - 2400000.5;
  memcpy(o.state.elements, state, sizeof state);
  o.state.representation = 0; /* Cartesian */
  o.state.frame = 1;          /* EclipticJ2000 */
  o.state.origin = 10;
  o.non_grav_dt = NAN;
  o.phot_system = TARSEL_PHOT_HG;
  o.phot_h = 3.53;
  o.phot_slope1 = 0.12;
  return o;
}

/* Apophis to a day after its 2029 encounter with the Earth. */
static int apophis_2029(TarselContext* context) {
  const TarselOrbit orbit = apophis();
  const int32_t earth = 399;
  double end = 0.0;
  TarselPropagationConfig config;
  TarselPropagationResult result;
  const TarselEventRow* closest = NULL;
  const TarselEventRow* possible = NULL;
  char when[32];
  uint64_t i;

  if (tarsel_iso_to_mjd("2029-04-15T00:00:00Z", 1, &end) != 0) return failed("tarsel_iso_to_mjd");
  memset(&config, 0, sizeof config);
  config.force_model = 1; /* Basic: the Sun, the planets, the Moon */
  config.uncertainty_method.tag = TARSEL_UNCERTAINTY_FIRST_ORDER;
  config.frame = 0; /* ICRF */
  config.events.close_approaches = 1;
  config.events.possible_impacts = 1;
  config.events.n_body_filter_naif = 1;
  config.events.body_filter_naif = &earth;
  memset(&result, 0, sizeof result);
  if (tarsel_propagate(context, &orbit, 1, &end, 1, &config, &result) != 0) return failed("tarsel_propagate");

  /* The encounter's periapsis and the impact assessment made at it. */
  for (i = 0; i < result.n_events; ++i) {
    const TarselEventRow* e = &result.events[i];
    if (e->body_naif_id != earth || e->epoch_mjd_tdb < end - 3.0) continue;
    if (strcmp(e->event_type, "periapsis") == 0 && (closest == NULL || e->distance_km < closest->distance_km)) {
      closest = e;
    }
    if (strcmp(e->event_type, "possible_impact") == 0) possible = e;
  }
  if (closest == NULL) {
    fprintf(stderr, "the propagation found no close approach to the Earth in April 2029\n");
    tarsel_propagation_result_free(&result);
    return 1;
  }
  if (!utc_seconds(closest->epoch_mjd_tdb, when, sizeof when)) {
    tarsel_propagation_result_free(&result);
    return failed("tarsel_mjd_to_iso");
  }
  printf("99942 Apophis, orbit solution 199 (JPL, epoch 2008-09-24 TDB), propagated with its covariance\n");
  printf("(first order) to its 2029 Earth encounter:\n");
  printf("  closest approach  %s UTC (MJD %.6f TDB)\n", when, closest->epoch_mjd_tdb);
  printf("  distance          %.0f km from the Earth's centre, %.3f Earth radii\n", closest->distance_km,
         closest->distance_km / EARTH_RADIUS_KM);
  printf("  relative speed    %.3f km/s\n", closest->relative_velocity_au_day * KM_PER_AU / SECONDS_PER_DAY);
  if (possible != NULL) {
    printf("  1-sigma distance  %.0f km\n", possible->sigma_distance_au * KM_PER_AU);
    printf("  impact probability (linear)  %.3g\n", possible->ip_linear);
  } else {
    printf("  (no impact assessment was made at this encounter)\n");
  }
  tarsel_propagation_result_free(&result);
  return 0;
}

/* Ceres from the geocentre at 00:00 UTC on each of seven days. */
static int ceres_week(TarselContext* context) {
  enum { kDays = 7 };
  const TarselOrbit orbit = ceres();
  TarselObserverState observers[kDays];
  TarselEphemerisConfig config;
  TarselEphemerisResult result;
  size_t i;

  /* The geocentre is the Earth's centre: its state comes from the planetary
   * kernel, about the solar-system barycentre in ICRF. */
  for (i = 0; i < kDays; ++i) {
    char iso[32];
    double t = 0.0;
    TarselStateResult earth;
    snprintf(iso, sizeof iso, "2000-01-%02dT00:00:00Z", (int)i + 1);
    if (tarsel_iso_to_mjd(iso, 1, &t) != 0) return failed("tarsel_iso_to_mjd");
    memset(&earth, 0, sizeof earth);
    if (tarsel_get_states(context, 399, 0, &t, 1, 0, &earth) != 0) return failed("tarsel_get_states");
    memset(&observers[i], 0, sizeof observers[i]);
    memcpy(observers[i].obs_code, "500", 4);
    observers[i].epoch_mjd_tdb = t;
    memcpy(observers[i].state, earth.rows[0].state, sizeof observers[i].state);
    observers[i].observing_night = -1;
    observers[i].frame = 0;
    observers[i].origin_naif_id = 0;
    tarsel_state_result_free(&earth);
  }

  memset(&config, 0, sizeof config);
  config.propagation.force_model = 1;
  config.propagation.frame = 1;
  config.compute_diagnostics = 1; /* for the magnitude */
  memset(&result, 0, sizeof result);
  if (tarsel_generate_ephemeris(context, &orbit, 1, observers, kDays, &config, &result) != 0) {
    return failed("tarsel_generate_ephemeris");
  }
  printf("\n1 Ceres from the geocentre (JPL state of 2000-01-01 TDB; astrometric ICRF):\n");
  printf("  %-19s  %-13s  %-12s  %-11s  %s\n", "UTC", "RA (h m s)", "Dec (d m s)", "delta (au)", "V");
  for (i = 0; i < result.n_entries; ++i) {
    const TarselEphemerisRow* e = &result.entries[i];
    char when[32], ra[32], dec[32];
    if (!utc_seconds(e->epoch_mjd_tdb, when, sizeof when)) {
      tarsel_ephemeris_result_free(&result);
      return failed("tarsel_mjd_to_iso");
    }
    sexagesimal(e->ra, 1, ra, sizeof ra);
    sexagesimal(e->dec, 0, dec, sizeof dec);
    printf("  %s  %s  %s  %.9f  %.2f\n", when, ra, dec, e->rho, e->mag);
  }
  tarsel_ephemeris_result_free(&result);
  return 0;
}

int main(int argc, char** argv) {
  char data[4096], spk[4200], gm[4200], inner[4200];
  char* versions;
  TarselContext* context;
  int status;

  if (tarsel_abi_version() != TARSEL_ABI_VERSION) {
    fprintf(stderr, "libtarsel speaks interface %d, this program was built for %d\n", (int)tarsel_abi_version(),
            TARSEL_ABI_VERSION);
    return 1;
  }
  versions = tarsel_version_string();
  if (versions == NULL) return failed("tarsel_version_string");
  printf("libtarsel, interface %d\n%s\n\n", (int)tarsel_abi_version(), versions);
  tarsel_string_free(versions);

  /* The kernels: named on the command line, or beside this program. */
  if (argc > 1) {
    snprintf(data, sizeof data, "%s", argv[1]);
  } else {
    const char* slash = strrchr(argv[0], '/');
    if (slash == NULL) {
      snprintf(data, sizeof data, "data");
    } else {
      snprintf(data, sizeof data, "%.*s/data", (int)(slash - argv[0]), argv[0]);
    }
  }
  if (!join(spk, sizeof spk, data, "de405_casacore_1959_2060.bsp") || !join(gm, sizeof gm, data, "gm_de440.tpc") ||
      !join(inner, sizeof inner, data, "inner_planets_at_barycentres.bsp")) {
    fprintf(stderr, "the data folder's name is too long: %s\n", data);
    return 1;
  }
  context = tarsel_context_new_minimal(spk, gm);
  if (context == NULL) return failed("tarsel_context_new_minimal");
  if (tarsel_context_with_spk(context, inner) != 0) {
    tarsel_context_free(context);
    return failed("tarsel_context_with_spk");
  }
  printf("Data: the kernels in %s (no data directory, no network):\n", data);
  printf("  DE405 planetary ephemeris 1959-2060, DE440 GMs, Mercury and Venus at their barycentres.\n");
  printf("  The force model is the Basic tier: the Sun, the planets and the Moon.\n\n");

  status = apophis_2029(context);
  if (status == 0) status = ceres_week(context);
  tarsel_context_free(context);
  if (status != 0) return status;

  printf("\nA full data directory adds the asteroid perturbers (the Standard tier), the Earth's orientation\n");
  printf("to 2125 (ground observatories) and the astrometric debiasing table; tarsel_download_data fetches it.\n");
  return 0;
}
