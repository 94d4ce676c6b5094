/*
 * tarsel: asteroid and comet orbits, from astrometry to impact probabilities.
 *
 * The whole public surface of libtarsel: plain C records and functions of
 * interface version 1000.
 *
 * Conventions shared by every function:
 * - Functions that can fail return an int32_t status: 0 success, -1 invalid
 *   argument, -2 engine failure, -3 conversion or time failure, -4
 *   propagation failure, -5 I/O or allocation failure, -7/-8 result queries,
 *   -20..-25 built-system mismatches, -99 an internal failure caught at the
 *   boundary. Functions that return a pointer return NULL on failure.
 * - A failure leaves a message in the calling thread's last-error slot, read
 *   with tarsel_last_error() on the same thread. A success leaves it as it
 *   was, with one exception: a propagation, impact-probability or B-plane
 *   call whose result is weaker than it looks (Monte Carlo samples whose runs
 *   failed and left the statistics; steps kept at the step floor with an
 *   error above the tolerance) returns 0 and stores its warnings there, one
 *   line each beginning "propagation warning: ", e.g.
 *   "propagation warning: MonteCarloSampleRunsFailed { orbit_id: ..., n_failed: 3,
 *   n_samples: 400, first_error: ... }" or "propagation warning:
 *   StepsAcceptedAtFloor { orbit_id: ..., n_steps: 12, worst_error_ratio: ... }".
 *   A stored message never reuses the address of the one before it, so a
 *   caller that kept the pointer tarsel_last_error() returned before the
 *   call knows the call stored warnings when the pointer differs after it.
 * - Every record, array and string the library hands out is allocated by the
 *   library and released by the matching tarsel_*_free function (strings by
 *   tarsel_string_free). Every free function accepts NULL.
 * - Text is NUL-terminated UTF-8; epochs in results are MJD TDB; angles in
 *   records are degrees.
 */
#ifndef TARSEL_H
#define TARSEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARSEL_API __attribute__((visibility("default")))
#else
#define TARSEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version of the records and functions declared here. */
#define TARSEL_ABI_VERSION 1000

/* Versions of the packages the library was built from; each field is
 * allocated by the library and released by tarsel_versions_free. */
typedef struct TarselVersions {
  char* tarsel_core;
  char* trelline;
  char* morvek;
  char* ulvent;
} TarselVersions;

/* Always 1000. */
TARSEL_API int32_t tarsel_abi_version(void);

/* The calling thread's last failure message, or NULL when this thread has
 * recorded none. Owned by the library: valid until the next failure on this
 * thread or the thread's end; never free it. */
TARSEL_API const char* tarsel_last_error(void);

/* Releases a string returned by the library; NULL is ignored. */
TARSEL_API void tarsel_string_free(char* s);

/* A four-line text, one line per package ("name", padded to 14 columns, then
 * its version), without a trailing line feed. Release with
 * tarsel_string_free. NULL on failure. */
TARSEL_API char* tarsel_version_string(void);

/* Fills *out with newly allocated version texts. Returns 0, or -1 when out is
 * NULL. */
TARSEL_API int32_t tarsel_versions(TarselVersions* out);

/* Releases the fields of *v and sets them to NULL; NULL v is ignored, and a
 * second call on the same record does nothing. */
TARSEL_API void tarsel_versions_free(TarselVersions* v);

/* ---- time ------------------------------------------------------------- */

/* Time scale codes of the time functions: 0 UTC, 1 TDB. */

/* Parses an ISO-8601 UTC timestamp ("2024-03-01T12:00:00Z"; the designator
 * must be Z, z or +00:00) into an MJD on the requested scale. *out is
 * written only on success. Returns 0; -1 for a NULL pointer, text that is not
 * UTF-8 or an unknown scale; -2 when the text does not parse; -3 when the
 * UTC date cannot be converted to TDB. */
TARSEL_API int32_t tarsel_iso_to_mjd(const char* iso, int32_t scale, double* out);

/* Writes the ISO-8601 UTC text of an MJD on the given scale, to the
 * nanosecond ("2000-01-01T12:00:00Z", "2024-03-01T12:00:00.5Z"), NUL
 * terminated, into buf. Returns 0; -1 for a NULL or empty buffer, an unknown
 * scale or a date that has no UTC text (non-finite, before 1960, after
 * 9999-12-31, inside a leap second); -2 when buf_len is too small (buf is then
 * left untouched). The instant that ends 9999-12-31 prints as
 * "9999-12-31T23:59:59.99999Z", the shortest text that reads back to it. */
TARSEL_API int32_t tarsel_mjd_to_iso(int32_t scale, char* buf, size_t buf_len, double mjd);

/* ---- contexts and the data directory ----------------------------------- */

/* A loaded set of ephemeris data: SPK kernels, gravitational parameters,
 * Earth orientation, gravity fields and observatory codes. Every computation
 * takes one. Several threads may compute with one context at once;
 * tarsel_context_with_spk and tarsel_context_free need exclusive use. */
typedef struct TarselContext TarselContext;

#define TARSEL_DATA_REFRESH_DEFAULT 0 /* refresh on */
#define TARSEL_DATA_REFRESH_ON 1
#define TARSEL_DATA_REFRESH_OFF 2 /* strict offline: nothing touches the network */

#define TARSEL_DATA_TIER_DEFAULT 0 /* Standard */
#define TARSEL_DATA_TIER_APPROXIMATE 1
#define TARSEL_DATA_TIER_BASIC 2
#define TARSEL_DATA_TIER_STANDARD 3
#define TARSEL_DATA_TIER_FULL 4 /* refused at this interface version */

/* Options of tarsel_context_from_data_dir_with (8 bytes). */
typedef struct TarselDataDirOptions {
  uint8_t refresh; /* TARSEL_DATA_REFRESH_* */
  int32_t tier;    /* TARSEL_DATA_TIER_* */
} TarselDataDirOptions;

/* A list of library-allocated strings; release with
 * tarsel_missing_data_files_free. */
typedef struct TarselStringList {
  char** items; /* NULL when count is 0 */
  size_t count;
} TarselStringList;

/* A context loaded from a data directory (NULL: the default one) with refresh
 * on and the Standard tier. NULL on failure; a "Missing data files: ..."
 * failure leaves the names readable through tarsel_missing_data_files. */
TARSEL_API TarselContext* tarsel_context_from_data_dir(const char* data_dir);

/* The same with options (NULL: all defaults). Refresh codes above 2, tier 4
 * (Full) and tiers outside 0..4 are refused. */
TARSEL_API TarselContext* tarsel_context_from_data_dir_with(const char* data_dir,
                                                            const TarselDataDirOptions* options);

/* A context of exactly one SPK file and one text PCK of GMs: no data
 * directory, no download, no Earth orientation, no observatory codes. */
TARSEL_API TarselContext* tarsel_context_new_minimal(const char* de440_path, const char* gm_path);

/* Adds one SPK file to a context. Refused (-2) while anything shares the
 * context's kernels, such as a built system made from it. Returns 0, -1 for a
 * NULL or non-UTF-8 argument, -2 when the file cannot be loaded. */
TARSEL_API int32_t tarsel_context_with_spk(TarselContext* context, const char* spk_path);

/* Releases a context; NULL is ignored. Built systems made from it stay valid. */
TARSEL_API void tarsel_context_free(TarselContext* context);

/* The default data directory; release with tarsel_string_free. NULL on
 * failure. */
TARSEL_API char* tarsel_default_data_dir(void);

/* Provisions a data directory (NULL: the default one) for the Standard tier:
 * missing files are downloaded, changed ones refreshed. Returns 0 or the
 * status of the engine error. */
TARSEL_API int32_t tarsel_download_data(const char* data_dir);

/* Copies the calling thread's list of missing data files (filled by the last
 * failure, when it was a missing-data-files failure) into *out. Returns 0;
 * -1 when out is NULL; -5 when the copy cannot be allocated. Stores no
 * message. */
TARSEL_API int32_t tarsel_missing_data_files(TarselStringList* out);

/* Releases the strings and array of *list and zeroes it; NULL is ignored. */
TARSEL_API void tarsel_missing_data_files_free(TarselStringList* list);

/* ---- built systems ------------------------------------------------------ */

/* A context's force model built once and frozen for reuse by the
 * built-system variants of the computation exports. It shares the context's
 * kernels and stays valid after the context is freed. */
typedef struct TarselBuiltSystem TarselBuiltSystem;

#define TARSEL_KERNEL_KIND_SPK 0
#define TARSEL_KERNEL_KIND_BPC 1
#define TARSEL_KERNEL_KIND_TPC 2
#define TARSEL_KERNEL_KIND_GRAVITY 3
#define TARSEL_KERNEL_KIND_OBSCODES 4

#define TARSEL_KERNEL_PROVENANCE_FILE 0
#define TARSEL_KERNEL_PROVENANCE_IN_MEMORY 1
#define TARSEL_KERNEL_PROVENANCE_BUILT_IN 2

/* One kernel a built system was made from (40 bytes). */
typedef struct TarselKernelRecord {
  int32_t kind;       /* TARSEL_KERNEL_KIND_* */
  int32_t provenance; /* TARSEL_KERNEL_PROVENANCE_* */
  char* path;         /* FILE only, else NULL */
  char* sha256;       /* 64 lowercase hex digits; FILE only, else NULL */
  uint64_t bytes;     /* file size; FILE only, else 0 */
  char* name;         /* BUILT_IN only, else NULL */
} TarselKernelRecord;

/* What a built system holds (56 bytes); release with
 * tarsel_builtsystem_description_free. */
typedef struct TarselBuiltSystemDescription {
  int32_t force_model; /* 0 Approximate, 1 Basic, 2 Standard */
  int32_t frame;       /* 0 ICRF, 1 EclipticJ2000, 2 ITRF93, 3 Galactic */
  double encounter_timescale_divisor;
  uint8_t relativistic;
  uint8_t asteroids;
  uint8_t has_bpc;
  int32_t* perturber_origins; /* NAIF ids in the system's order */
  size_t n_perturber_origins;
  TarselKernelRecord* kernels; /* in the context's load order */
  size_t n_kernels;
} TarselBuiltSystemDescription;

/* Builds the force model of a context: tier 0 Approximate, 1 Basic,
 * 2 Standard; frame 0..3. A divisor > 0 replaces the default encounter
 * timescale divisor 1000. The first handle of a context reads every kernel
 * file once for its SHA-256; later ones reuse the digests until an SPK is
 * added. *out is written only on success. Returns 0; -1 for a NULL pointer;
 * -2 for tier 3 (Full, reserved), an unknown tier or frame, a kernel file
 * that cannot be read, or a force model the loaded kernels cannot build. */
TARSEL_API int32_t tarsel_builtsystem_new(const TarselContext* context, uint32_t tier, uint32_t frame,
                                          TarselBuiltSystem** out, double encounter_timescale_divisor);

/* The same with the settings orbit determination requires: frame 1
 * (EclipticJ2000) and divisor 1000. */
TARSEL_API int32_t tarsel_builtsystem_new_for_od(const TarselContext* context, uint32_t tier,
                                                 TarselBuiltSystem** out);

/* Fills *out with the tier, frame and divisor of a handle, the NAIF ids of
 * the bodies its force model integrates against (the Sun, Mercury, Venus,
 * the Earth followed by the Moon, the Mars..Pluto barycentres, then the
 * asteroids of the Standard tier) and one record per kernel it was built
 * from. Release with tarsel_builtsystem_description_free. Returns 0; -1 for a
 * NULL pointer; -5 when the arrays cannot be allocated. */
TARSEL_API int32_t tarsel_builtsystem_describe(const TarselBuiltSystem* system,
                                               TarselBuiltSystemDescription* out);

/* Releases the arrays and strings of *description and zeroes its pointers and
 * counts; scalar fields stay. NULL is ignored; a second call is harmless. */
TARSEL_API void tarsel_builtsystem_description_free(TarselBuiltSystemDescription* description);

/* Releases a handle; NULL is ignored. */
TARSEL_API void tarsel_builtsystem_free(TarselBuiltSystem* system);

/* ---- orbit and state records -------------------------------------------- */

/* Representation codes: 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical.
 * Frame codes: 0 ICRF, 1 EclipticJ2000, 2 ITRF93, 3 Galactic.
 * Origins are NAIF ids: 0 solar-system barycentre, 10 Sun, 199 Mercury,
 * 299 Venus, 399 Earth, 301 Moon, 4..9 the Mars..Pluto barycentres,
 * 2000001..2999999 an asteroid by number (id - 2000000).
 *
 * Elements (angles in degrees, lengths in au, times in days):
 *   Cartesian  x, y, z, vx, vy, vz
 *   Keplerian  a, e, i, node, argument of periapsis, mean anomaly
 *   Cometary   q, e, i, node, argument of periapsis, tp (MJD TDB)
 *   Spherical  rho, lon, lat, rho', lon', lat' */

/* One coordinate state with its covariance (512 bytes). */
typedef struct TarselState {
  double epoch_mjd_tdb;
  double elements[6];
  double covariance[36]; /* row-major, units of elements; zeros when absent */
  uint8_t has_covariance;
  int32_t representation;
  int32_t frame;
  int32_t origin; /* NAIF id */
  uint8_t has_non_grav_cross;
  double non_grav_cross[18]; /* 6x3 elements x (A1, A2, A3), row-major */
} TarselState;

#define TARSEL_PARAM_KIND_MARSDEN 0
#define TARSEL_PARAM_KIND_DT 1
#define TARSEL_PARAM_KIND_AMRAT 2
#define TARSEL_PARAM_KIND_THRUST 3

/* One solved parameter (16 bytes). Fields a kind does not read must be 0. */
typedef struct TarselParamColumn {
  uint32_t kind;      /* TARSEL_PARAM_KIND_* */
  uint32_t index;     /* Marsden: 0, 1, 2 for A1, A2, A3 */
  uint32_t segment;   /* thrust: index into correction_covariances */
  uint32_t component; /* thrust: 0, 1, 2 for x, y, z */
} TarselParamColumn;

/* Covariances of the six elements with one parameter (64 bytes). */
typedef struct TarselStateParamCross {
  TarselParamColumn column;
  double values[6];
} TarselStateParamCross;

/* Covariance of an unordered pair of parameters (40 bytes). */
typedef struct TarselParamPairCross {
  TarselParamColumn a;
  TarselParamColumn b;
  double value;
} TarselParamPairCross;

#define TARSEL_STEERING_CONSTANT_RTN 0
#define TARSEL_STEERING_VELOCITY_TANGENT 1
#define TARSEL_STEERING_INERTIAL_FIXED 2

/* One thrust arc (104 bytes). */
typedef struct TarselThrustArc {
  double start_mjd_tdb;
  double end_mjd_tdb;
  double thrust_n;
  double mass_kg;
  double isp_s; /* NaN or infinite: none */
  int32_t steering_law; /* TARSEL_STEERING_* */
  double alpha_rad;     /* CONSTANT_RTN */
  double beta_rad;      /* CONSTANT_RTN */
  double direction[3];  /* INERTIAL_FIXED */
  double sharpness;     /* tanh switching sharpness, per day */
  int32_t central_body; /* NAIF id */
} TarselThrustArc;

#define TARSEL_PHOT_HG 0
#define TARSEL_PHOT_HG1G2 1
#define TARSEL_PHOT_HG12 2

/* One orbit (912 bytes): the state and the parameters carried beside it. */
typedef struct TarselOrbit {
  TarselState state;
  const char* orbit_id;  /* read by propagation only */
  const char* object_id; /* read by propagation only */
  double a1, a2, a3;     /* Marsden A1..A3, au/day^2 */
  double ng_alpha, ng_r0, ng_m, ng_n, ng_k; /* g(r); all 0: 1, 1, 2, 0, 0 */
  double non_grav_dt;          /* days; NaN or infinite: absent */
  double non_grav_dt_variance; /* present when finite and > 0 */
  uint8_t has_non_grav_cov;
  double non_grav_cov[9]; /* 3x3 over A1..A3, row-major */
  int32_t phot_system;    /* TARSEL_PHOT_*; any other value: no photometry */
  double phot_h;          /* 0 or non-finite: no photometry */
  double phot_slope1;     /* G, G1 or G12 */
  double phot_slope2;     /* G2 (HG1G2) */
  const TarselThrustArc* thrust_arcs;
  size_t n_thrust_arcs;
  const double (*dv_corrections)[3];
  size_t n_dv_corrections;
  const double (*correction_covariances)[9];
  size_t n_correction_covariances;
  uint8_t has_srp;
  double srp_amrat;          /* m^2/kg */
  double srp_cr;             /* radiation-pressure coefficient */
  double srp_amrat_variance; /* (m^2/kg)^2; NaN, 0 or infinite: no prior */
  TarselStateParamCross* state_param_cross;
  size_t n_state_param_cross;
  TarselParamPairCross* param_pair_cross;
  size_t n_param_pair_cross;
  uint8_t has_phot_covariance;
  double phot_covariance[9]; /* 3x3 over (H, slope1, slope2), row-major */
} TarselOrbit;

/* A batch of orbits with their identifiers. */
typedef struct TarselOrbitBatch {
  TarselOrbit* orbits;
  char** orbit_ids;
  char** object_ids; /* the array and each entry may be NULL */
  size_t count;
} TarselOrbitBatch;

/* ---- orbit files -------------------------------------------------------- */

/* Reads an orbit CSV file into *out, a new batch released with
 * tarsel_orbits_batch_free. Elements, covariances and epochs come back as
 * the records hold them (degrees, MJD TDB); each row's Marsden, radiation-
 * pressure and photometric columns fill the orbit's parameter fields, and a
 * 9x9 covariance gives the non_grav_cross and non_grav_cov blocks. The
 * identifiers travel in the batch's two arrays. *out is left empty (NULL and
 * 0) on every failure. Returns 0; -1 for a NULL argument or a path that is not
 * UTF-8; -2 when the file cannot be read ("csv read failed: ...") or an orbit
 * cannot become a record (an origin without a NAIF id); -99 for an internal
 * failure. */
TARSEL_API int32_t tarsel_orbits_read_csv(const char* path, TarselOrbitBatch* out);

/* Writes the batch (only read) as an orbit CSV file, angles in radians and
 * epochs in TDB; an empty batch gives an empty file. The file is replaced
 * only once it is complete: a failed write leaves an existing file as it was.
 * Returns 0; -1 for a NULL argument or a path that is not UTF-8; -2 when an
 * orbit cannot be converted, the format cannot hold it (thrust arcs, wide
 * cross-covariance terms) or the file cannot be written ("csv write failed:
 * ..."); -99 for an internal failure. */
TARSEL_API int32_t tarsel_orbits_write_csv(const char* path, const TarselOrbitBatch* batch);

/* Reads a JSON orbit file (one array of objects: orbit_id, object_id,
 * epoch_mjd_tdb, elements, representation, frame, origin, covariance, a1..a3,
 * ng_alpha..ng_k) into *out, a new batch released with
 * tarsel_orbits_batch_free. Numbers are taken as the records hold them
 * (degrees, MJD TDB), the origin unchecked; DT, radiation pressure and
 * photometry come back absent. *out is left empty (NULL and 0) on every
 * failure. Returns 0 ("[]" gives an empty batch); -1 for a NULL argument or a
 * path that is not UTF-8; -2 when the file cannot be opened ("open: ..."),
 * parsed ("json parse: ..." with line and column) or names an unknown
 * representation or frame; -99 for an internal failure. */
TARSEL_API int32_t tarsel_orbits_read_json(const char* path, TarselOrbitBatch* out);

/* Writes the batch (only read) as a JSON orbit file: the state, its 6x6
 * covariance when present, A1..A3 and the g(r) constants of each orbit; DT,
 * radiation pressure, photometry and thrust are not written. An empty batch
 * gives "[]". Every orbit is checked before the file is created: a state-
 * Marsden cross-covariance, wide cross-covariance terms, a frame other than
 * ICRF or EclipticJ2000, a number that is not finite and a NULL or invalid
 * identifier are refused, naming the orbit's index, and leave no file. The
 * file is replaced only once it is complete. Returns 0; -1 for a NULL
 * argument or a path that is not UTF-8; -2 for a refused batch or a file that
 * cannot be created or written ("create: ...", "json write: ..."); -99 for an
 * internal failure. */
TARSEL_API int32_t tarsel_orbits_write_json(const char* path, const TarselOrbitBatch* batch);

/* Reads an orbit Parquet file into *out, a new batch released with
 * tarsel_orbits_batch_free. Columns are found by name, so files that other
 * tools wrote with columns reordered or added read the same; a file without
 * an orbit_id column takes its first column as the identifiers. Angles come
 * back in degrees and epochs on TDB; each row's Marsden, radiation-pressure,
 * photometric and wide cross-covariance columns fill the orbit's fields.
 * *out is left empty (NULL and 0) on every failure. Returns 0 (a file without
 * row groups gives an empty batch); -1 for a NULL argument or a path that is
 * not UTF-8; -2 when the file cannot be read or a row breaks the format's
 * rules ("parquet read failed: ...") or an orbit cannot become a record; -99
 * ("panic in I/O") for a file whose layout does not fit, such as a column
 * the layout needs stored with another type. */
TARSEL_API int32_t tarsel_orbits_read_parquet(const char* path, TarselOrbitBatch* out);

/* Writes the batch (only read) as an orbit Parquet file of 101 columns,
 * angles in radians and epochs in TDB, with the 9x9 covariance, the
 * non-gravitational, radiation-pressure and photometric parameters and the
 * wide cross-covariance terms with DT and AMRAT. Thrust arcs, other wide
 * terms and wide terms without a state covariance are refused before the
 * file is touched; the file is replaced only once it is complete. Returns 0;
 * -1 for a NULL argument or a path that is not UTF-8; -2 when an orbit
 * cannot be converted or the batch or file is refused ("parquet write failed:
 * ..."); -99 for an internal failure. */
TARSEL_API int32_t tarsel_orbits_write_parquet(const char* path, const TarselOrbitBatch* batch);

/* Releases everything a reader handed out in *batch and zeroes it; NULL and
 * a second call are harmless. */
TARSEL_API void tarsel_orbits_batch_free(TarselOrbitBatch* batch);

/* ---- body states -------------------------------------------------------- */

/* One body state at one epoch (64 bytes). */
typedef struct TarselBodyState {
  double epoch_mjd_tdb;
  double state[6]; /* au, au/day */
  int32_t frame;
  int32_t origin_naif_id;
} TarselBodyState;

typedef struct TarselStateResult {
  TarselBodyState* rows; /* NULL when there are none */
  size_t n_rows;
} TarselStateResult;

/* The state of one body relative to another at each epoch (MJD TDB), in
 * frame 0, 1 or 3 (ITRF93 is refused with -2), one row per epoch in epoch
 * order. *out is written only on success (rows NULL when n_epochs is 0);
 * release it with tarsel_state_result_free. Returns 0; -1 for NULL
 * pointers, unknown NAIF ids or frame codes; -2 when the ephemeris data
 * cannot answer; -5 when the rows cannot be allocated. */
TARSEL_API int32_t tarsel_get_states(const TarselContext* context, int32_t target, int32_t center,
                                     const double* epochs, size_t n_epochs, int32_t frame,
                                     TarselStateResult* out);

/* Releases the rows of *result and zeroes it; NULL is ignored. */
TARSEL_API void tarsel_state_result_free(TarselStateResult* result);

/* ---- transforms and numeric helpers ------------------------------------- */

/* Converts n states to another representation, frame and origin at the same
 * epochs, with their covariances and non_grav_cross blocks (a cross block
 * needs the covariance it extends). Frames change between ICRF and
 * EclipticJ2000; a Galactic state keeps its frame. A change of origin reads
 * the context's SPK data; states already about the target origin need none.
 * out (room for n rows) is written only on success; n = 0 returns 0 at once.
 * Returns 0; -1 for bad arguments or target codes; -2 when a state cannot be
 * converted or transformed (the message names the first such element);
 * -5 when the working rows cannot be allocated. */
TARSEL_API int32_t tarsel_transform_coordinates(const TarselContext* context, const TarselState* states, size_t n,
                                                int32_t target_rep, int32_t target_frame, int32_t target_origin,
                                                TarselState* out);

/* The same for one state; a state whose codes are unknown is -1 here. */
TARSEL_API int32_t tarsel_transform_coordinates_single(const TarselContext* context, const TarselState* state,
                                                       int32_t target_rep, int32_t target_frame,
                                                       int32_t target_origin, TarselState* out);

/* Splits a 6-D Gaussian (mean, row-major covariance) into k equally weighted
 * components along its dominant axis; the mixture keeps the input's mean and
 * covariance. Returns 0, or -1 (NULL pointer or k = 0: no message). */
TARSEL_API int32_t tarsel_split_gaussian(const double* mean, const double* covariance, size_t k,
                                         double* out_weights, double* out_means, double* out_covariances);

/* The dominant eigenpair of a 6x6 row-major matrix by power iteration.
 * Returns 0, or -1 for a NULL pointer (no message). */
TARSEL_API int32_t tarsel_eigenvector_max_6x6(const double* matrix, double* out_eigenvalue, double* out_vector);

/* ---- propagation and ephemeris configuration ---------------------------- */

#define TARSEL_UNCERTAINTY_FIRST_ORDER 0
#define TARSEL_UNCERTAINTY_SECOND_ORDER 1
#define TARSEL_UNCERTAINTY_SIGMA_POINT 2
#define TARSEL_UNCERTAINTY_MONTE_CARLO 3
#define TARSEL_UNCERTAINTY_AUTO 4
#define TARSEL_UNCERTAINTY_GAUSSIAN_MIXTURE 5

#define TARSEL_EPHEMERIS_OVERLAP_SUBSTITUTE_SPK 0
#define TARSEL_EPHEMERIS_OVERLAP_EXCLUDE_AND_INTEGRATE 1

/* An uncertainty method and its knobs (88 bytes). FirstOrder and SecondOrder
 * read no knob; GaussianMixture reads the three auto_* mixture fields. The
 * knobs are passed on unchecked: the engine checks them where it runs the
 * method. */
typedef struct TarselUncertaintyMethod {
  uint8_t tag; /* TARSEL_UNCERTAINTY_* */
  double sigma_n_sigma;
  uint64_t sigma_samples_per_plane;
  uint64_t mc_n_samples;
  uint8_t has_mc_seed;
  uint64_t mc_seed;
  double auto_threshold_first;
  double auto_threshold_mixture; /* also GaussianMixture's threshold */
  double auto_threshold_ip_skip;
  uint64_t auto_gmm_max_depth;
  uint64_t auto_gmm_components_per_split;
} TarselUncertaintyMethod;

/* Event detection (40 bytes). */
typedef struct TarselEventsConfig {
  uint8_t close_approaches;
  uint8_t impacts;
  uint8_t atmospheric;
  uint8_t possible_impacts;
  uint8_t shadow_events;
  size_t n_body_filter_naif;
  const int32_t* body_filter_naif; /* NULL or count 0: no filter */
  uint8_t dense_output;
  double dense_output_cadence_days; /* not > 0: 1/288 day */
} TarselEventsConfig;

/* Timeseries diagnostics (40 bytes). */
typedef struct TarselDiagnosticsConfig {
  uint8_t sensitivity;
  uint8_t nonlinearity;
  uint8_t lyapunov;
  uint8_t keyholes;
  uint8_t bifurcations;
  uint64_t sample_stride; /* 0: 1 */
  double sensitivity_threshold; /* used when finite */
  double lyapunov_threshold;
  double nonlinearity_threshold;
} TarselDiagnosticsConfig;

/* How orbits are propagated (296 bytes). A zero-filled record is valid:
 * Approximate tier, FirstOrder, ICRF, no events, Gauss-Radau at 1e-9. */
typedef struct TarselPropagationConfig {
  int32_t force_model; /* 0 Approximate, 1 Basic, 2 Standard; 3 Full is refused */
  size_t n_excluded_perturbers;
  const int32_t* excluded_perturbers; /* NAIF ids; NULL or count 0: none */
  TarselUncertaintyMethod uncertainty_method;
  uint8_t compute_stm;
  int32_t frame; /* 0..3 */
  TarselEventsConfig events;
  TarselDiagnosticsConfig diagnostics;
  size_t num_threads; /* 0: the process-wide pool */
  int32_t integrator; /* 1 Dormand-Prince 8(5,3); anything else Gauss-Radau 15 */
  double epsilon; /* not > 0: 1e-9 */
  double dt_initial; /* days; not > 0 or non-finite: the integrator chooses */
  double dt_min; /* days; not > 0 or non-finite: none */
  double encounter_timescale_divisor; /* not > 0: 1000 */
  uint64_t max_steps; /* 0: 10000000 */
  uint64_t max_dense_steps; /* 0: 100000 */
  uint8_t cache_integrator_steps;
  uint8_t reserved0[7]; /* keeps origin_switching on its own 8 bytes */
  uint8_t origin_switching; /* 2 off; anything else on */
  double origin_switching_hysteresis; /* not > 0: 0.2 */
  int32_t ephemeris_overlap_policy; /* TARSEL_EPHEMERIS_OVERLAP_* */
} TarselPropagationConfig;

/* Ephemeris generation (320 bytes). The events and diagnostics blocks of
 * `propagation` must stay zero: generation has no channel for them. */
typedef struct TarselEphemerisConfig {
  TarselPropagationConfig propagation;
  uint64_t max_light_time_iterations; /* 0: 3 */
  double light_time_tolerance_days; /* not > 0: 1e-10 */
  uint8_t compute_diagnostics; /* phase angle, magnitude, horizon angles, ... */
} TarselEphemerisConfig;

/* ---- propagation -------------------------------------------------------- */

#define TARSEL_COVARIANCE_KIND_LINEAR 0
#define TARSEL_COVARIANCE_KIND_SECOND_ORDER 1
#define TARSEL_COVARIANCE_KIND_THIRD_ORDER 2
#define TARSEL_COVARIANCE_KIND_MIXTURE 3
#define TARSEL_COVARIANCE_KIND_MONTE_CARLO 4
#define TARSEL_COVARIANCE_KIND_SIGMA_POINT 5

/* The state-parameter borders of one state (184 bytes). */
typedef struct TarselOrbitCovariance {
  uint8_t has_non_grav_cross;
  double non_grav_cross[18]; /* 6x3 state x (A1, A2, A3), row-major; zeros when absent */
  TarselStateParamCross* state_param_cross; /* NULL when none */
  uint64_t n_state_param_cross;
  TarselParamPairCross* param_pair_cross; /* NULL when none */
  uint64_t n_param_pair_cross;
} TarselOrbitCovariance;

/* One propagated state (2576 bytes), always Cartesian. Matrices are
 * row-major and zero when their flag is 0. */
typedef struct TarselPropagationRow {
  double epoch_mjd_tdb;
  double state[6]; /* au, au/day */
  int32_t origin_naif_id;
  int32_t frame;
  double covariance[36];
  uint8_t has_covariance;
  double stm[36]; /* from the orbit's epoch to the row's */
  uint8_t has_stm;
  double stt[216]; /* 6x6x6, in the sensitivity chain's storage order */
  uint8_t has_stt;
  uint8_t resolved_kind; /* TARSEL_COVARIANCE_KIND_*; 0 without a chain entry */
  TarselOrbitCovariance joint;
} TarselPropagationRow;

/* One event met during a propagation (304 bytes). Fields the kind does not
 * carry are NaN; the two kind codes are 255 and n_periapses -1 when absent.
 * A covariance regime change has body "", NAIF id 0 and zero distances; a
 * central periapse has a NULL body and NAIF id -1. */
typedef struct TarselEventRow {
  char* event_type; /* "close_approach_start", "periapsis", "impact", ... */
  char* orbit_id;
  char* object_id; /* "" when the orbit id is not among the request's */
  char* body;
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double distance_au;
  double distance_km;
  double relative_velocity_au_day;
  uint8_t previous_kind;
  uint8_t resolved_kind;
  double kappa;
  double threshold_below;
  double threshold_above;
  double two_body_energy; /* au^2/day^2 */
  double jacobi_constant;
  double jacobi_constant_sigma;
  double jacobi_constant_l1;
  double jacobi_constant_l2;
  int32_t n_periapses;
  double impact_latitude_deg;
  double impact_longitude_deg;
  double impact_altitude_km;
  double shadow_fraction;
  double illumination;
  double relative_x, relative_y, relative_z; /* au */
  double relative_vx, relative_vy, relative_vz; /* au/day */
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double ip_linear;
  double ip_second_order;
  double nonlinearity;
  double ip_agm;
  double ip_mc;
} TarselEventRow;

/* One Gaussian-mixture component (352 bytes). */
typedef struct TarselMixtureComponent {
  double weight;
  double mean[6]; /* Cartesian state */
  double covariance[36];
  int32_t frame;
  int32_t origin_naif_id;
} TarselMixtureComponent;

/* The Gaussian mixtures of one orbit, one per close approach (56 bytes). */
typedef struct TarselMixtureChain {
  char* orbit_id;
  double* ca_epochs_mjd_tdb; /* n_close_approaches entries */
  uint64_t n_close_approaches;
  uint64_t* component_counts; /* components of each mixture */
  uint64_t* component_offsets; /* first component of each mixture */
  TarselMixtureComponent* components;
  uint64_t n_components;
} TarselMixtureChain;

typedef struct TarselPropagationHandle TarselPropagationHandle;

/* A propagation (64 bytes). Rows are orbit-major; each orbit's rows follow
 * ascending epochs, and an orbit that stopped early (an impact) has fewer
 * rows than epochs: rows carry their own epoch. object_ids[i] is the orbit
 * identifier of row i's orbit. handle keeps the engine result for the
 * queries below. */
typedef struct TarselPropagationResult {
  TarselPropagationRow* rows;
  uint64_t n_rows;
  char** object_ids;
  TarselEventRow* events;
  uint64_t n_events;
  TarselMixtureChain* mixtures;
  uint64_t n_mixtures;
  TarselPropagationHandle* handle;
} TarselPropagationResult;

/* Propagates every orbit to every epoch (MJD TDB) with a force model built
 * from the context for the call. Every pointer must be non-NULL, also for a
 * count of 0. *out is written only on success; release it with
 * tarsel_propagation_result_free. Returns 0; -1 for NULL pointers and
 * refused orbits or configurations; -2 when the force model cannot be built
 * or the propagation fails ("Propagation error: ..."); -5 when a result
 * array cannot be allocated. A success may leave warnings in the last-error
 * slot (see the top of this file). */
TARSEL_API int32_t tarsel_propagate(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                    const double* epochs_mjd_tdb, size_t n_epochs,
                                    const TarselPropagationConfig* config, TarselPropagationResult* out);

/* The same with a prebuilt force model, which must have been built from this
 * context and match the configuration: -20 for a handle of other data, -21
 * to -24 for a frame, tier or divisor mismatch and stale data; -2 for
 * refused orbits or configurations; -3 for other propagation failures. */
TARSEL_API int32_t tarsel_builtsystem_propagate(const TarselBuiltSystem* system, TarselContext* context,
                                                const TarselOrbit* orbits, size_t n_orbits,
                                                const double* epochs_mjd_tdb, size_t n_epochs,
                                                const TarselPropagationConfig* config,
                                                TarselPropagationResult* out);

/* Releases everything in *result, the retained engine result included, and
 * zeroes it; NULL and a second call are harmless. */
TARSEL_API void tarsel_propagation_result_free(TarselPropagationResult* result);

/* Releases the two wide arrays of a record filled by
 * tarsel_propagation_joint_at and zeroes their pointers and counts; the flag
 * and the 18 cross values are left as they are. NULL is harmless. */
TARSEL_API void tarsel_orbit_covariance_free(TarselOrbitCovariance* covariance);

/* A covariance tagged with the method that produced it (528 bytes). */
typedef struct TarselTaggedCovariance {
  double epoch_mjd_tdb; /* the sensitivity chain's epoch */
  double state[6]; /* Cartesian state of the row, au, au/day */
  double covariance[36];
  uint8_t kind; /* TARSEL_COVARIANCE_KIND_* */
  uint64_t mc_seed; /* MonteCarlo only; else 0 */
  uint8_t has_mc_seed;
  double mean_shift_prop[6];
  uint8_t has_mean_shift_prop;
  double mean_shift_input[6];
  uint8_t has_mean_shift_input;
  uint8_t quality; /* 0 none; 1 and 2 carry quality_min_eig; 3 quality_kappa_state */
  double quality_min_eig; /* NaN unless quality is 1 or 2 */
  uint32_t basis_code; /* always 0: the covariance is Cartesian */
  uint32_t frame;
  int32_t origin_naif_id;
  uint8_t solves_a1, solves_a2, solves_a3;
  int32_t thrust_segments;
  int32_t solved_width; /* 6 + A1..A3 + DT + AMRAT + 3 x thrust_segments */
  uint8_t target_functional;
  double quality_kappa_state; /* NaN unless quality is 3 */
} TarselTaggedCovariance;

typedef struct TarselTaggedCovarianceSeries {
  TarselTaggedCovariance* rows;
  uint64_t n_rows;
} TarselTaggedCovarianceSeries;

/* The Cartesian covariance of one orbit at one requested epoch, by the kind
 * the epoch resolved to. *out is written only on success. Returns 0; -1 for
 * NULL pointers or a result without its handle; -8 for indices out of range;
 * -7 when the kind cannot be served at a single point (MonteCarlo,
 * SigmaPoint) or the basis has no NAIF id; -5 when the row does not align
 * with the chain epoch. */
TARSEL_API int32_t tarsel_propagation_covariance_at_cartesian(const TarselPropagationResult* result,
                                                              size_t orbit_index, size_t epoch_index,
                                                              TarselTaggedCovariance* out);

/* The Cartesian covariances of every propagated epoch of one orbit; SigmaPoint
 * epochs are served from the row's sample covariance. *out is set to NULL
 * first; release a series with tarsel_tagged_covariance_series_free. Returns
 * 0; -1 for NULL pointers or a result without its handle; -2 for an orbit
 * index out of range; -3 when the orbit had no covariance; -5, -7, -9, -10,
 * -11 for covariances that cannot be read back (the message says which);
 * -99 when memory runs out. */
TARSEL_API int32_t tarsel_propagation_covariance_series_cartesian(const TarselPropagationResult* result,
                                                                  size_t orbit_index,
                                                                  TarselTaggedCovarianceSeries** out);

/* Frees the rows and the series record; NULL is harmless. */
TARSEL_API void tarsel_tagged_covariance_series_free(TarselTaggedCovarianceSeries* series);

/* The state-parameter borders of one orbit at one requested epoch into a
 * caller-owned record whose two arrays the library allocates (release them
 * with tarsel_orbit_covariance_free). Returns 0; -1 for NULL pointers or a
 * result without its handle; -8 for indices out of range; -7 when the
 * arrays cannot be allocated. */
TARSEL_API int32_t tarsel_propagation_joint_at(const TarselPropagationResult* result, size_t orbit_index,
                                               size_t epoch_index, TarselOrbitCovariance* out);

/* ---- observers ------------------------------------------------------------ */

/* One observer at one epoch (80 bytes). Ephemeris generation takes these
 * rows in frame 0 about origin 0 only. */
typedef struct TarselObserverState {
  char obs_code[4]; /* three characters and a NUL */
  double epoch_mjd_tdb;
  double state[6]; /* au, au/day */
  int32_t observing_night; /* local night YYYYMMDD; -1 when there is none */
  int32_t frame;
  int32_t origin_naif_id;
} TarselObserverState;

typedef struct TarselObserverResult {
  TarselObserverState* rows; /* NULL when there are none */
  size_t n_rows;
} TarselObserverResult;

/* The state of every observatory code at every epoch (MJD TDB), code-major:
 * the row of code i at epoch j is i * n_epochs + j. Frame 0 or 1 (2 and 3
 * are refused), about any origin of the NAIF table. Ground sites need the
 * context's Earth orientation and observatory codes. *out is written only on
 * success (rows NULL when there are no codes or epochs); release it with
 * tarsel_observer_result_free. Returns 0; -1 for NULL pointers, a code that
 * is not UTF-8, unknown frame or origin codes and observer errors that are
 * the caller's (unknown code, frame transition); -2 when data is missing
 * (Earth orientation, the code list, an SPK segment); -5 when the rows
 * cannot be allocated. */
TARSEL_API int32_t tarsel_get_observers(const TarselContext* context, const char* const* obs_codes, size_t n_codes,
                                        const double* epochs, size_t n_epochs, int32_t frame, int32_t origin,
                                        TarselObserverResult* out);

/* Releases the rows of *result and zeroes it; NULL and a second call are
 * harmless. */
TARSEL_API void tarsel_observer_result_free(TarselObserverResult* result);

/* ---- ephemerides -------------------------------------------------------- */

/* One ephemeris point (800 bytes). Angles are in degrees, rates in degrees
 * per day; every optional double is NaN when absent. The azimuth runs from
 * north through west; horizon angles are about the geocentric vertical,
 * without refraction. */
typedef struct TarselEphemerisRow {
  char* orbit_id; /* "orbit_<i>", i the orbit's index in the input array */
  double epoch_mjd_tdb;
  double ra;
  double dec;
  double rho; /* au */
  double vrho; /* au/day */
  double vra; /* dRA/dt, not times cos(dec) */
  double vdec;
  double light_time; /* days */
  double phase_angle;
  double elongation;
  double heliocentric_distance; /* au */
  double mag;
  double mag_sigma;
  double zenith_angle;
  double azimuth;
  double hour_angle;
  double lunar_elongation;
  double position_angle;
  double sky_rate;
  char obs_code[4]; /* three characters and a NUL; all zero without a code */
  uint8_t has_covariance;
  double covariance[36]; /* over (rho, ra, dec, vrho, vra, vdec); NaN when absent */
  double aberrated_state[6]; /* barycentric ICRF at the retarded epoch; NaN when absent */
  uint8_t has_aberrated_covariance;
  double aberrated_covariance[36];
} TarselEphemerisRow;

/* The partials of one orbit's observables seen from one observatory at one
 * epoch (80 bytes), by the orbit's initial state in its own frame. */
typedef struct TarselEphemerisSensitivity {
  char* orbit_id;
  char* object_id; /* NULL when there is none */
  char obs_code[4];
  double epoch_mjd_tdb;
  uint8_t n_params; /* columns of jacobian: the solved width (6 to 17), else 6 */
  double* jacobian; /* 6 x n_params row-major; NULL when absent */
  size_t n_jacobian;
  /* 486 values: 6 observables x 9 x 9. A six-variable run fills the leading
   * 6 x 6 block of each slice and leaves the rest zero. NULL when absent. */
  double* hessian;
  size_t n_hessian;
  int32_t frame; /* of the initial state */
  int32_t origin; /* NAIF id of the initial state's centre */
} TarselEphemerisSensitivity;

typedef struct TarselEphemerisResult {
  TarselEphemerisRow* entries;
  size_t n_entries;
  TarselEphemerisSensitivity* sensitivities;
  size_t n_sensitivities;
  char** warnings;
  size_t n_warnings;
} TarselEphemerisResult;

/* Optical ephemerides of every orbit from every observer (rows as
 * tarsel_get_observers returns them in frame 0 about origin 0), orbit-major.
 * The force model is built from the context for the call. *out is written
 * only on success; release it with tarsel_ephemeris_result_free. Returns 0;
 * -1 for NULL pointers and refused orbits, observers or configurations; -4
 * when the force model cannot be built or generation fails; -5 when a
 * result array cannot be allocated. */
TARSEL_API int32_t tarsel_generate_ephemeris(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                             const TarselObserverState* observers, size_t n_observers,
                                             const TarselEphemerisConfig* config, TarselEphemerisResult* out);

/* The same with a prebuilt force model, which must have been built from this
 * context and match the configuration: -20 for a handle of other data, -21
 * to -24 for a frame, tier or divisor mismatch and stale data; -2 for
 * refused inputs; -3 for other generation failures. */
TARSEL_API int32_t tarsel_builtsystem_generate_ephemeris(const TarselBuiltSystem* system, TarselContext* context,
                                                         const TarselOrbit* orbits, size_t n_orbits,
                                                         const TarselObserverState* observers, size_t n_observers,
                                                         const TarselEphemerisConfig* config,
                                                         TarselEphemerisResult* out);

/* Releases everything in *result and zeroes it; NULL and a second call are
 * harmless. */
TARSEL_API void tarsel_ephemeris_result_free(TarselEphemerisResult* result);

/* ---- impacts and B-planes ----------------------------------------------- */

/* One possible impact of one method run (560 bytes). Optional values are NaN
 * when absent; the Monte Carlo counts and agm_components are 0 then. */
typedef struct TarselImpactProbabilityRow {
  uint8_t method_tag; /* TARSEL_UNCERTAINTY_* of the run */
  char* orbit_id;
  char* object_id; /* "" when the orbit has none */
  char* body;
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double miss_distance_au;
  double miss_distance_km;
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double sigma_distance_km;
  double ip_linear;
  double relative_velocity_au_day;
  double ip_second_order;
  double nonlinearity;
  double ip_agm;
  double ip_mc;
  uint64_t mc_n_samples;
  uint64_t mc_n_impacts;
  double impact_latitude_deg;
  double impact_longitude_deg;
  double impact_altitude_km;
  double mc_confidence_interval;
  double mean_distance_second_order_au;
  double sigma_distance_second_order_au;
  double skewness;
  double gradient[6];          /* d(miss distance)/d(initial state) */
  double distance_hessian[36]; /* row-major; all NaN when absent */
  uint64_t agm_components;
} TarselImpactProbabilityRow;

/* The B-plane of one periapsis passage (128 bytes). The plane is taken on the
 * straight line through the closest approach, with no gravitational bending:
 * b_mag_km is the miss distance and v_inf_km_s the relative speed at closest
 * approach. The covariance and ellipse fields are NaN when the orbit carries
 * no covariance; ip_linear is always NaN. */
typedef struct TarselBPlaneRow {
  uint8_t method_tag; /* TARSEL_UNCERTAINTY_* of the run */
  char* body;
  double epoch_mjd_tdb;
  double b_dot_t_km;
  double b_dot_r_km;
  double b_mag_km;
  double v_inf_km_s;
  double effective_radius_km;
  double body_radius_km;
  double cov_tt_km2;
  double cov_tr_km2;
  double cov_rr_km2;
  double semi_major_3sig_km;
  double semi_minor_3sig_km;
  double ellipse_angle_rad;
  double ip_linear;
} TarselBPlaneRow;

typedef struct TarselImpactProbabilityResult {
  TarselImpactProbabilityRow* rows; /* NULL when n_rows is 0 */
  uint64_t n_rows;
} TarselImpactProbabilityResult;

typedef struct TarselBPlaneResult {
  TarselBPlaneRow* rows; /* NULL when n_rows is 0 */
  uint64_t n_rows;
} TarselBPlaneResult;

/* Runs the batch to end_mjd_tdb once per method (Standard tier, ecliptic
 * J2000 integration, every event kind, dense output every 1/288 day) and
 * returns every possible impact, run after run in method order and in event
 * order within a run. body_filter holds NAIF ids (NULL or a count of 0: every
 * body). *out is written only on success; release it with
 * tarsel_compute_impact_probabilities_result_free. Returns 0; -1 for NULL
 * pointers, no methods and refused orbits, filter ids or methods; -2 when a
 * run fails or an orbit starts inside a perturber; -5 when the rows cannot be
 * allocated; -3 for an internal failure. A success may leave warnings in the
 * last-error slot (see the top of this file): a Monte Carlo row counts the
 * samples whose runs completed (mc_n_samples), and the warning says how many
 * did not. */
TARSEL_API int32_t tarsel_compute_impact_probabilities(TarselContext* context, const TarselOrbit* orbits,
                                                       size_t n_orbits, const TarselUncertaintyMethod* methods,
                                                       size_t n_methods, const uint32_t* body_filter,
                                                       size_t n_body_filter, double end_mjd_tdb,
                                                       TarselImpactProbabilityResult* out);

/* Releases every row's texts and the rows, and zeroes *result; NULL and a
 * second call are harmless. */
TARSEL_API void tarsel_compute_impact_probabilities_result_free(TarselImpactProbabilityResult* result);

/* The same runs, returning the B-plane of every periapsis passage in event
 * order within each run. An orbit with a covariance gets its B-plane
 * covariance from a first-order pass over the periapsis epochs. Statuses as
 * above; -2 also when that pass holds no covariance for such an orbit. */
TARSEL_API int32_t tarsel_compute_b_planes(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                           const TarselUncertaintyMethod* methods, size_t n_methods,
                                           const uint32_t* body_filter, size_t n_body_filter, double end_mjd_tdb,
                                           TarselBPlaneResult* out);

/* Releases every row's text and the rows, and zeroes *result; NULL and a
 * second call are harmless. */
TARSEL_API void tarsel_compute_b_planes_result_free(TarselBPlaneResult* result);

/* ---- observations --------------------------------------------------------- */

/* One optical observation (264 bytes), its elements named after the ADES
 * ones and kept in ADES units. Every text is NUL-terminated UTF-8 and NULL
 * when absent; every optional double is NaN when absent. In arrays the
 * library returns, each text is a separate allocation owned by the array;
 * in rows a caller passes in, the texts stay the caller's. */
typedef struct TarselObservation {
  char* perm_id;
  char* prov_id;
  char* trk_sub;
  char* obs_id;
  char* obs_sub_id;
  char* trk_id;
  char stn[4]; /* up to three characters, NUL-padded; the fourth byte NUL */
  char* mode;
  char* prog;
  char* sys; /* coordinate system of pos1..pos3 */
  double ctr;
  double pos1;
  double pos2;
  double pos3;
  char* obs_time; /* ISO-8601 UTC; required when rows are given to the library */
  double ra; /* degrees */
  double dec; /* degrees */
  double rms_ra; /* arcseconds */
  double rms_dec; /* arcseconds */
  double rms_corr;
  char* ast_cat;
  double mag;
  double rms_mag;
  char* band;
  char* phot_cat;
  double phot_ap;
  double log_snr;
  double seeing;
  double exp;
  double rms_fit;
  int32_t n_stars; /* -1 when absent; on input every negative value is absent */
  char* notes;
  char* remarks;
} TarselObservation;

/* Values of TarselRadarObservation.kind. */
#define TARSEL_RADAR_KIND_DELAY 0
#define TARSEL_RADAR_KIND_DOPPLER 1

/* One radar measurement (112 bytes). Texts follow the rules of
 * TarselObservation. */
typedef struct TarselRadarObservation {
  char* perm_id;
  char* prov_id;
  char* trk_sub;
  char trx[4]; /* transmitting station, up to three characters, NUL-padded */
  char rcv[4]; /* receiving station */
  char* obs_time; /* ISO-8601 UTC; required when rows are given to the library */
  uint8_t kind; /* TARSEL_RADAR_KIND_* */
  double delay; /* round trip, seconds; NaN in returned Doppler rows */
  double rms_delay; /* microseconds; NaN in returned Doppler rows */
  double doppler; /* Hz; NaN in returned delay rows */
  double rms_doppler; /* Hz; NaN in returned delay rows */
  double frq; /* transmitter frequency, MHz */
  int8_t com; /* 1 centre of mass, 0 peak power, -1 absent */
  double log_snr; /* NaN when absent */
  char* remarks;
} TarselRadarObservation;

/* Deep-copies count caller rows into a library-owned array (texts included,
 * nothing validated); release it with tarsel_observations_free. *out and
 * *out_count are set to NULL and 0 first. Returns 0 (also for count 0, with
 * a NULL array); -1 for a NULL out or out_count, or NULL rows with count > 0;
 * -5 when the array cannot be allocated. */
TARSEL_API int32_t tarsel_observations_from_array(const TarselObservation* rows, size_t count,
                                                  TarselObservation** out, size_t* out_count);

/* Releases an array the library returned, with the count returned beside it;
 * NULL rows or count 0 do nothing. */
TARSEL_API void tarsel_observations_free(TarselObservation* rows, size_t count);

/* As tarsel_observations_from_array, for radar rows. */
TARSEL_API int32_t tarsel_radar_observations_from_array(const TarselRadarObservation* rows, size_t count,
                                                        TarselRadarObservation** out, size_t* out_count);

/* As tarsel_observations_free, for radar rows. */
TARSEL_API void tarsel_radar_observations_free(TarselRadarObservation* rows, size_t count);

/* Reads observation text held in memory: ADES pipe-separated text or MPC
 * 80-column records, told apart by their content. The optical and radar rows
 * come back in the order of the text, each array NULL when it has none;
 * release them with their free functions. Returns 0; -1 for a NULL pointer
 * or text that is not UTF-8; -2 ("ADES parse error: ...") when the text
 * does not read; -5 when an array cannot be allocated (a failed radar array
 * leaves the optical one, which is then the caller's). */
TARSEL_API int32_t tarsel_read_ades(const char* text, TarselObservation** out_observations, size_t* out_count,
                                    TarselRadarObservation** out_radar, size_t* out_radar_count);

/* ---- orbit determination ------------------------------------------------- */

/* Values of TarselOdConfig.rejection.kind. */
#define TARSEL_REJECTION_KIND_ADAPTIVE 0
#define TARSEL_REJECTION_KIND_CMC2003 1

/* One extra layer of the weighting chain (56 bytes). */
typedef struct TarselWeightingLayer {
  int32_t kind;     /* 0 OBSERVATORY_RULE, 1 NIGHTLY_DEWEIGHTING */
  char obs_code[4]; /* left-aligned, NUL-padded; all four bytes for a 4-character code */
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  double start_epoch_mjd_tdb; /* not finite: open */
  double end_epoch_mjd_tdb;   /* not finite: open */
  double scale;               /* OBSERVATORY_RULE: finite and > 0, 1.0 for none */
  double max_gap_days;        /* NIGHTLY_DEWEIGHTING: finite and > 0 */
} TarselWeightingLayer;

/* The settings of every orbit-determination call (424 bytes). A zero-filled
 * record is valid: Approximate tier, the engine's default tolerances and
 * limits, no weighting, no debiasing, mid-arc epoch, state-only fit, no
 * rejection (but 4 passes), Cartesian output. Numeric fields that are not
 * positive (integers: 0) take the default named beside them. In a zeroed
 * record the two three-state fields mean false, not their defaults. The
 * record owns nothing: its pointers are only read during the call.
 *
 * The record equal to the Python module's defaults (an empty config dict):
 * zero-fill it, then set force_model = 2 (Standard); weighting.enabled = 1,
 * weighting.preset = 1 (VFCC2017), weighting.sigma_policy = -1 and one
 * additional layer {kind 1 (NIGHTLY_DEWEIGHTING), start and end epochs NaN,
 * max_gap_days 0.5}; debiasing.enabled = 1; allow_arc_truncation = -1 and
 * coorbital_enabled = -1; solve_for = 2 (auto); rejection.enabled = 1,
 * rejection.kind = TARSEL_REJECTION_KIND_ADAPTIVE and rejection.lambda = 1.0.
 * Every other zero field then takes the value Python uses. rejection.lambda
 * is the field a zero-filled record gets wrong most easily: 0 is a valid
 * growth factor (the threshold does not grow with the pass), not "default",
 * and it rejects more (2008 TC3's 883 observations: 26 rejected instead of
 * 23). */
typedef struct TarselOdConfig {
  int32_t force_model;                /* 0 Approximate, 1 Basic, 2 Standard; 3 Full is refused */
  double epsilon;                     /* not > 0: 1e-9 */
  uint64_t max_light_time_iterations; /* 0: 3 */
  uint64_t num_threads;               /* 0: the process-wide pool */
  int32_t frame;                      /* carried, read by no function */
  struct {
    uint8_t enabled;             /* 0: no weighting settings at all */
    uint8_t preset;              /* 0 NONE, 1 VFCC2017, 2 NEODYS */
    double default_sigma_arcsec; /* finite, >= 0; 0: 1.0; read with NONE only */
    int32_t sigma_policy;        /* negative: the preset's; 0 default-only; 1 floor */
    const TarselWeightingLayer* additional_layers; /* ahead of the preset's rules */
    size_t n_additional_layers;
  } weighting;
  struct {
    uint8_t enabled;
    int32_t table_id;   /* 0 EFCC2020 */
    int32_t resolution; /* 0 STANDARD (bias.dat), 1 HIRES (bias_hires.dat) */
    /* The table file to read; a directory reads the resolution's file inside
     * it. NULL: the resolution's file in the default data directory. A table
     * that cannot be read fails the call; it never runs undebiased. */
    const char* bias_dat_path;
  } debiasing;
  size_t n_excluded_perturbers;
  const int32_t* excluded_perturbers; /* NAIF ids; NULL or count 0: none */
  struct {
    int32_t policy;        /* 0 automatic, 1 explicit */
    int32_t explicit_naif; /* policy 1 only */
  } origin;
  struct {
    uint32_t max_triplet_attempts;     /* 0: 10 */
    double max_triplet_span_days;      /* not > 0: 30 */
    double opposition_gap_days;        /* > 0 sets; 0 or NaN: 90; negative: no gap */
    double max_iod_arc_days;           /* not > 0: 30 */
    double curvature_snr_threshold;    /* not > 0: 3 */
    double max_iod_fractional_sigma_a; /* not > 0: 1 */
  } iod;
  struct {
    int32_t mode;   /* 0 mid-arc, 1 last observation, 2 explicit, 3 initial-orbit epoch */
    double mjd_tdb; /* mode 2 only */
  } output_epoch;
  uint32_t max_iterations; /* 0: 100 */
  double convergence_tol;  /* not > 0: 1e-5 */
  int8_t allow_arc_truncation; /* negative: true; 0 false; positive true */
  int8_t coorbital_enabled;    /* negative: true; 0 false; positive true */
  int32_t solve_for;           /* 0 state_only, 1 state_and_nongrav, 2 auto, 3 explicit */
  struct {
    double reduced_chi2; /* not > 0: 10 */
    double at_ct_ratio;  /* not > 0: 3 */
    double min_arc_days; /* not > 0: 30 */
    uint32_t min_n_obs;  /* 0: 50 */
  } auto_escalation;
  struct {
    double reduced_chi2;       /* not > 0: 3 */
    double rms_arcsec;         /* not > 0: 1 */
    double at_ct_ratio;        /* not > 0: 3 */
    double min_arc_days;       /* not > 0: 7 */
    double fractional_sigma_a; /* not > 0: 0.1 */
  } acceptability;
  uint8_t fit_station_biases;
  struct {
    double sigma_prior_arcsec;    /* not > 0: 0.3 */
    uint64_t min_obs_per_station; /* 0: 5 */
  } station_radec;
  uint8_t use_span_grouping;
  struct {
    uint8_t enabled;
    uint8_t kind;         /* TARSEL_REJECTION_KIND_* */
    double chi2_base;     /* adaptive; not > 0: 9.21 */
    double lambda;        /* adaptive; not >= 0: 1 */
    double max_threshold; /* adaptive; not > 0: 100 */
    double chi2_rej;      /* cmc2003; not > 0: 8; finite */
    double chi2_rec;      /* cmc2003; not > 0: 7; finite, below chi2_rej */
    uint32_t max_passes;  /* 0: 4; read even when disabled */
  } rejection;
  uint8_t auto_force_model; /* refused with a built system */
  int32_t output_representation; /* 0 Cartesian, 1 Keplerian, 2 Cometary, 3 Spherical */
  struct {
    /* 0 fixed, 1 solved, 2 considered; read when solve_for is 3 */
    uint8_t marsden;
    uint8_t dt;
    uint8_t amrat;
    uint8_t thrust_dispositions[3];
  } solve_for_flags;
  uint8_t allow_unbracketed_maneuvers;
  uint8_t photometry_enabled;
  struct {
    uint32_t model;          /* 0 auto, 1 h_only, 2 hg, 3 hg12, 4 hg1g2 */
    double sigma_lightcurve; /* not > 0: 0.2 */
    uint8_t include_rejected;
    uint32_t max_irls_iterations; /* 0: 30 */
    double huber_k;               /* not > 0: 1.5 */
  } photometry;
} TarselOdConfig;

/* Residual status codes of TarselResidualRow.rejection_reason: 0 accepted,
 * 1 chi_squared, 2 sigma_clip, 3 cooks_distance, 4 adaptive,
 * 5 unsupported_observatory, 6 cmc2003, 7 radar_observations_unsupported,
 * 8 occultation_observations_unsupported, 9 outside_arc, 10 non_finite_chi2,
 * 11 missing_jacobian, 12 spacecraft_kernel_missing,
 * 13 observer_construction_failed, 14 never_absorbed,
 * 15 per_observation_site_required; -1 (and any other value) not_evaluated. */

/* One observation's residual with its fit diagnostics (272 bytes). Doubles
 * that do not apply are NaN. */
typedef struct TarselResidualRow {
  const char* obs_id;    /* NULL when none */
  const char* object_id; /* NULL when none */
  char obs_code[4];      /* NUL-padded */
  const char* ast_cat;   /* NULL when none */
  double epoch_mjd_tdb;
  double ra_residual_arcsec; /* along RA cos Dec */
  double dec_residual_arcsec;
  double chi2;
  int32_t dof;
  double probability;
  uint8_t selected;
  double residual_cov_ra;   /* arcsec^2 */
  double residual_cov_dec;  /* arcsec^2 */
  double residual_cov_corr; /* NaN unless the variance product is positive */
  int32_t rejection_reason; /* status code above */
  double rejection_criterion;
  double rejection_threshold;
  double rejection_effective_threshold;
  double rejection_information_loss;
  double cooks_distance;
  double leverage;
  double fractional_information;
  double along_track_arcsec;
  double cross_track_arcsec;
  double along_track_error_arcsec;
  double cross_track_error_arcsec;
  double track_position_angle_deg;
  double influence_information_loss;
  double along_cross_covariance_arcsec2;
  double radar_residual;
  double radar_chi2;
  double radar_probability;
  double radar_variance;
  int32_t radar_dof;
  uint8_t has_radar;
  uint8_t radar_kind; /* TARSEL_RADAR_KIND_*; read only with has_radar */
} TarselResidualRow;

/* One station's fitted RA/Dec bias (80 bytes). */
typedef struct TarselStationBias {
  char* obs_code;
  uint64_t n_obs;
  double ra_arcsec;
  double sigma_ra_arcsec;
  double dec_arcsec;
  double sigma_dec_arcsec;
  uint8_t has_timing;
  double timing_sec;       /* NaN without timing */
  double sigma_timing_sec; /* NaN without timing */
  double significance;
} TarselStationBias;

/* One photometric band (40 bytes). */
typedef struct TarselPhotometryBand {
  char* band;
  uint64_t band_n;
  double band_offset_applied;
  double band_mean_residual;
  double band_rms;
} TarselPhotometryBand;

/* One photometric model gate (16 bytes). */
typedef struct TarselPhotometryGate {
  int32_t gate_model; /* coded like model_used */
  uint8_t gate_passed;
  char* gate_reason; /* NULL when none */
} TarselPhotometryGate;

/* Values of TarselOdResult.termination and underlying_stop. */
#define TARSEL_OD_TERMINATION_NONE 0
#define TARSEL_OD_TERMINATION_GRADIENT_TOLERANCE 1
#define TARSEL_OD_TERMINATION_STEP_TOLERANCE 2
#define TARSEL_OD_TERMINATION_COST_TOLERANCE 3
#define TARSEL_OD_TERMINATION_MAX_ITERATIONS 4
#define TARSEL_OD_TERMINATION_DAMPING_EXHAUSTED 5
#define TARSEL_OD_TERMINATION_INNER_TRIALS_EXHAUSTED 6
#define TARSEL_OD_TERMINATION_STALLED_DELIVERED 7
#define TARSEL_OD_TERMINATION_SCHUR_STEP_TOLERANCE 8
#define TARSEL_OD_TERMINATION_UNRECOGNIZED 9

/* One orbit-determination result (8192 bytes). Arrays and strings are
 * allocated by the library and released only by tarsel_od_result_free; an
 * absent array is NULL with count 0.
 *
 * The pair `orbit.state` / `covariance` is mixed on purpose when the output
 * representation is not Cartesian: `orbit.state` is always the Cartesian
 * state (the fitted elements turned back with the orbit's epoch, origin,
 * frame and GM table), while `covariance` and `orbit.covariance` are in
 * `covariance_representation`, angles in radians. A consumer that needs a
 * Cartesian state covariance must refuse such a pair. */
typedef struct TarselOdResult {
  TarselPropagationRow orbit;
  TarselResidualRow* residuals;
  size_t n_residuals;
  /* fit statistics */
  uint64_t num_obs;
  uint64_t num_selected;
  uint64_t num_rejected;
  double chi2;
  uint64_t dof;
  double reduced_chi2;
  double rms_ra, rms_dec, rms_combined;
  double weighted_rms_ra, weighted_rms_dec, weighted_rms_combined;
  double mean_ra, mean_dec, std_ra, std_dec;
  double rms_along_track, rms_cross_track;
  /* solver outcome and covariances */
  int32_t iterations;
  double update_norm;
  uint8_t converged;
  double covariance[36];
  int32_t covariance_representation;
  uint8_t has_covariance_9x9;
  double covariance_9x9[81];
  uint8_t has_non_grav_delta;
  double non_grav_delta[3];
  /* force parameters of the fitted orbit */
  uint8_t orbit_has_non_grav;
  double orbit_a1, orbit_a2, orbit_a3;
  double orbit_ng_alpha, orbit_ng_r0, orbit_ng_m, orbit_ng_n, orbit_ng_k; /* all 0: default law */
  uint8_t orbit_has_non_grav_dt;
  double orbit_non_grav_dt;
  uint8_t orbit_has_non_grav_cov;
  double orbit_non_grav_cov[9];
  uint8_t orbit_has_non_grav_dt_variance;
  double orbit_non_grav_dt_variance;
  /* bookkeeping */
  uint32_t rejection_passes;
  uint32_t num_oppositions_fit;
  uint32_t force_model_used; /* 0 Approximate, 1 Basic, 2 Standard */
  uint32_t solve_for_used;   /* 0 state_only, 1 state_and_nongrav, 2 auto, 3 explicit */
  /* acceptability */
  uint8_t fit_acceptable;
  uint8_t extrapolation_acceptable;
  uint8_t converged_ok;
  uint8_t reduced_chi2_ok;
  double reduced_chi2_value;
  double reduced_chi2_threshold;
  uint8_t rms_ok;
  double rms_value_arcsec;
  double rms_threshold_arcsec;
  uint8_t residual_isotropy_ok;
  double at_ct_ratio_value;
  double at_ct_ratio_threshold;
  uint8_t covariance_ok;
  uint8_t arc_coverage_ok;
  double arc_days_value;
  double arc_days_threshold;
  uint8_t fractional_sigma_a_ok;
  double fractional_sigma_a_value;
  double fractional_sigma_a_threshold;
  uint8_t selection_fraction_ok;
  double selection_fraction_value;
  double selection_fraction_threshold;
  uint8_t selected_arc_coverage_ok;
  double selected_arc_days_value;
  double selected_arc_fraction_value;
  double selected_arc_fraction_threshold;
  uint8_t trailing_gap_ok;
  double trailing_gap_days_value;
  double trailing_gap_threshold;
  uint8_t radar_fit_ok; /* 0 failed, 1 passed, 255 not applicable */
  TarselStationBias* station_biases;
  size_t n_station_biases;
  /* solved-parameter covariance; without one the slots are -1 (all bits) */
  uint8_t has_solved_covariance;
  double solved_covariance[400]; /* 20x20, leading solved_width block */
  uint32_t solved_width;
  int32_t marsden_slot;
  int32_t dt_slot;
  int32_t amrat_slot;
  uint32_t thrust_slots[3][3];
  uint32_t n_thrust_slots;
  /* parameter changes */
  uint8_t has_dt_delta;
  double dt_delta;
  uint8_t has_amrat_delta;
  double amrat_delta;
  uint32_t n_thrust_delta;
  double thrust_delta_m_per_s[3][3]; /* NaN rows: absent */
  int32_t dv_frame;
  /* photometry */
  uint8_t has_photometry;
  double h, slope1, slope2;
  uint8_t photometry_has_covariance;
  double photometry_covariance[9];
  int32_t model_used; /* 1 honly, 2 hg, 3 hg12, 4 hg1g2 */
  double photometry_reduced_chi2;
  uint8_t constraint_active;
  uint64_t n_mags_used;
  uint64_t n_mags_rejected_photometric;
  uint64_t n_obs_without_mags;
  uint64_t n_mags_from_astrometric_selected;
  uint64_t n_mags_from_astrometric_rejected;
  double alpha_min_deg, alpha_max_deg, alpha_span_deg;
  TarselPhotometryBand* bands;
  size_t n_bands;
  TarselPhotometryGate* gates;
  size_t n_gates;
  uint64_t n_mags_dropped_unconvertible;
  char** dropped_bands;
  size_t n_dropped_bands;
  /* radiation pressure */
  uint8_t orbit_has_srp;
  double orbit_srp_amrat;
  double orbit_srp_cr;
  uint8_t orbit_has_srp_amrat_variance;
  double orbit_srp_amrat_variance;
  /* covariance trust */
  uint32_t trust_verdict;    /* 0 none, 1 trusted, 2 encounter_intervenes, 3 weakly_determined_high_n */
  uint32_t trust_event_kind; /* verdict 2: 1 close_approach, 2 high_nonlinearity */
  double trust_event_epoch;
  double trust_distance_au;
  double trust_nonlinearity;
  double trust_threshold;
  char* trust_body;
  uint32_t trust_solved_width;
  uint8_t trust_second_order_recoverable;
  /* dispositions: 0 fixed, 1 solved, 2 considered */
  uint8_t marsden_disposition;
  uint8_t dt_disposition;
  uint8_t amrat_disposition;
  uint8_t thrust_dispositions[3];
  uint32_t n_thrust_correction_covariances;
  double thrust_correction_covariances[3][9]; /* non-finite rows: absent */
  char** warnings;
  size_t n_warnings;
  /* solver diagnostics */
  uint32_t termination; /* TARSEL_OD_TERMINATION_* */
  int32_t accepted_steps;
  int32_t final_solve_iterations; /* -1: not reported */
  int32_t has_stall_delivery;
  uint32_t underlying_stop;
  double gn_step_qnorm; /* NaN: not reported */
  double mu_final;      /* NaN: not reported */
  double gn_qnorm;
  double convergence_tol;
  double optical_reduced_chi2;
} TarselOdResult;

/* Values of TarselDetermineOutcome.status. */
#define TARSEL_DETERMINE_STATUS_DELIVERED 0
#define TARSEL_DETERMINE_STATUS_OBSERVATION_CONVERSION 1
#define TARSEL_DETERMINE_STATUS_OBSERVER_CONSTRUCTION 2
#define TARSEL_DETERMINE_STATUS_UNSUPPORTED_COORDINATE_SYSTEM 3
#define TARSEL_DETERMINE_STATUS_EARTH_ORIENTATION_COVERAGE 4
#define TARSEL_DETERMINE_STATUS_IOD_FAILED 5
#define TARSEL_DETERMINE_STATUS_DIFFERENTIAL_CORRECTION 6
#define TARSEL_DETERMINE_STATUS_DUPLICATE_OBS_IDS 7
#define TARSEL_DETERMINE_STATUS_RADAR_UNDER_DETERMINED 8
#define TARSEL_DETERMINE_STATUS_NON_GRAV_NOT_RECOVERED 9

/* One object's outcome (8224 bytes). */
typedef struct TarselDetermineOutcome {
  char* object_id; /* NULL when empty */
  uint8_t delivered;
  TarselOdResult result; /* all pointers NULL unless delivered */
  char* error;           /* NULL when delivered */
  int32_t status;        /* TARSEL_DETERMINE_STATUS_* */
} TarselDetermineOutcome;

typedef struct TarselDetermineResults {
  TarselDetermineOutcome* outcomes; /* ascending object id, bytewise */
  size_t n_outcomes;
  char** unmatched_orbit_ids;
  size_t n_unmatched_orbit_ids;
} TarselDetermineResults;

/* Residuals and statistics of an orbit against observations (160 bytes). */
typedef struct TarselEvaluateResult {
  TarselResidualRow* residuals; /* object_id NULL in every row */
  size_t n_residuals;
  uint64_t num_obs;
  uint64_t num_selected;
  uint64_t num_rejected;
  double chi2;
  uint64_t dof;
  double reduced_chi2;
  double rms_ra, rms_dec, rms_combined;
  double weighted_rms_ra, weighted_rms_dec, weighted_rms_combined;
  double mean_ra, mean_dec, std_ra, std_dec;
  double rms_along_track, rms_cross_track;
} TarselEvaluateResult;

/* Releases every array and string of *result and nulls them; the record
 * itself stays the caller's. NULL, a zeroed record and a second call are
 * harmless. */
TARSEL_API void tarsel_od_result_free(TarselOdResult* result);

/* Determines one orbit per object of the observations (grouped by perm_id,
 * else prov_id, else trk_sub), in parallel on num_threads workers. Initial
 * orbits are keyed by position: orbit h seeds the h-th distinct object in
 * order of first appearance, or "orbit_<h>" when there are fewer objects
 * (their own orbit_id is not read); keys that matched no object come back in
 * unmatched_orbit_ids. Outcomes are sorted by object id, bytewise. observations
 * must be non-NULL even when the count is 0; radar and initial_orbits may be
 * NULL with a count of 0. Returns 0 when at least one object was delivered;
 * -4 when none was ("orbit determination delivered no orbits ...", with *out
 * filled and still to be freed); -1 for NULL pointers and refused rows,
 * orbits or settings, an explicit output epoch outside the context's
 * planetary kernels among them (*out untouched); -99 for an internal
 * failure. Release
 * with tarsel_determine_results_free. */
TARSEL_API int32_t tarsel_determine(TarselContext* context, const TarselObservation* observations,
                                    size_t num_observations, const TarselRadarObservation* radar, size_t num_radar,
                                    const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                    const TarselOdConfig* config, TarselDetermineResults* out);

/* The same, every object fitted with a prebuilt force model (see
 * tarsel_builtsystem_new_for_od): -25 when the settings choose the force
 * model automatically, -20 for a handle of other data, -21..-24 for a
 * frame, tier or divisor mismatch and stale data. */
TARSEL_API int32_t tarsel_builtsystem_determine(const TarselBuiltSystem* system, TarselContext* context,
                                                const TarselObservation* observations, size_t num_observations,
                                                const TarselRadarObservation* radar, size_t num_radar,
                                                const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                                const TarselOdConfig* config, TarselDetermineResults* out);

/* Releases every outcome, string and array of *results and zeroes it; NULL
 * and a second call are harmless. */
TARSEL_API void tarsel_determine_results_free(TarselDetermineResults* results);

/* Refits one Cartesian orbit with a covariance (its prior) against the
 * observations, keeping its epoch. Returns 0 with *out filled (release with
 * tarsel_od_result_free); -1 for NULL pointers and refused rows, orbit or
 * settings; -3 "refine failed: ..." when the fit fails (a Keplerian orbit:
 * "refine failed: initial orbit must be Cartesian") or the result cannot be
 * converted; -99 for an internal failure. *out is untouched on failure. */
TARSEL_API int32_t tarsel_refine(TarselContext* context, const TarselOrbit* orbit,
                                 const TarselObservation* observations, size_t n_observations,
                                 const TarselOdConfig* config, TarselOdResult* out);

/* The same with a prebuilt force model; guard statuses as for
 * tarsel_builtsystem_determine. */
TARSEL_API int32_t tarsel_builtsystem_refine(const TarselBuiltSystem* system, TarselContext* context,
                                             const TarselOrbit* orbit, const TarselObservation* observations,
                                             size_t n_observations, const TarselOdConfig* config,
                                             TarselOdResult* out);

/* Residuals and statistics of one orbit against the observations, without a
 * fit. Observations the fit cannot use come back as rows set aside, all rows
 * in epoch order, the statistics then recomputed for six solved parameters.
 * Returns 0 (release with tarsel_evaluate_result_free); -1 as for
 * tarsel_refine; -3 "evaluate failed: ..."; -99 for an internal failure. */
TARSEL_API int32_t tarsel_evaluate(TarselContext* context, const TarselOrbit* orbit,
                                   const TarselObservation* observations, size_t n_observations,
                                   const TarselOdConfig* config, TarselEvaluateResult* out);

/* The same with a prebuilt force model. */
TARSEL_API int32_t tarsel_builtsystem_evaluate(const TarselBuiltSystem* system, TarselContext* context,
                                               const TarselOrbit* orbit, const TarselObservation* observations,
                                               size_t n_observations, const TarselOdConfig* config,
                                               TarselEvaluateResult* out);

/* Releases the rows of *result and nulls them; the statistics stay. NULL, a
 * zeroed record and a second call are harmless. */
TARSEL_API void tarsel_evaluate_result_free(TarselEvaluateResult* result);

/* ---- plan evaluation ------------------------------------------------------ */

#define TARSEL_PLAN_KIND_OPTICAL 0
#define TARSEL_PLAN_KIND_RADAR 1

/* Radar station presets: 0 Goldstone DSS-14 (253), 1 Green Bank (256,
 * receive only), 2 Arecibo (251, defunct since 2020). */
#define TARSEL_RADAR_STATION_GOLDSTONE 0
#define TARSEL_RADAR_STATION_GREEN_BANK 1
#define TARSEL_RADAR_STATION_ARECIBO 2

/* One planned observation (120 bytes). The optical fields are read for kind
 * 0 only, the radar fields for kind 1 only; the target fields and the
 * integration time only when radar_snr is NaN. */
typedef struct TarselPlannedObservation {
  double epoch_mjd_tdb;
  uint8_t kind;               /* TARSEL_PLAN_KIND_* */
  const char* optical_code;   /* UTF-8 observatory code */
  double optical_sigma_ra_arcsec;
  double optical_sigma_dec_arcsec;
  uint8_t radar_transmit_station; /* TARSEL_RADAR_STATION_* */
  uint8_t radar_receive_station;
  uint8_t radar_mode;             /* 0 delay, 1 Doppler, 2 both */
  double radar_bandwidth_hz;
  double radar_freq_resolution_hz;
  double radar_snr;               /* NaN: derived from the target fields */
  double radar_target_h_mag;      /* NaN: absent (all five target fields) */
  double radar_target_visual_albedo;
  double radar_target_radar_albedo;
  double radar_target_diameter_km;
  double radar_target_spin_period_hours;
  double radar_integration_s;
} TarselPlannedObservation;

/* Settings of one observatory (64 bytes), passed to the planner unchanged. */
typedef struct TarselPlanObservatory {
  const char* obs_code; /* UTF-8 */
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  double max_apparent_mag;
  double min_elongation_deg;
  double min_elevation_deg;
  uint8_t has_max_sun_altitude; /* 0: -18.0 degrees */
  double max_sun_altitude_deg;
} TarselPlanObservatory;

/* The planning settings (40 bytes). */
typedef struct TarselPlanningConfig {
  int32_t force_model; /* 0 approximate, 1 basic, 2 standard */
  double epsilon;      /* integrator tolerance, passed unchanged */
  const TarselPlanObservatory* observatories; /* NULL or count 0: none */
  size_t n_observatories;
  int32_t num_threads; /* negative: unset */
} TarselPlanningConfig;

/* One evaluated planned observation (184 bytes). */
typedef struct TarselPlanCandidate {
  uint64_t candidate_index;
  char* obs_code;
  uint8_t kind;       /* 0 optical, 1 radar */
  uint8_t observable; /* 0 or 1 */
  double along_track_sigma_arcsec;
  double cross_track_sigma_arcsec;
  double ra_sigma_arcsec;
  double dec_sigma_arcsec;
  double position_angle_deg;
  double marginal_volume_reduction;
  double marginal_position_improvement;
  double post_along_track_sigma_arcsec;
  double post_cross_track_sigma_arcsec;
  double cumulative_position_sigma_km;
  double cumulative_velocity_sigma_m_s;
  double cumulative_semi_major_km;
  double cumulative_semi_minor_km;
  double cumulative_log_det;
  uint64_t active_width;
  double radar_snr;      /* NaN for optical */
  double radar_range_km; /* NaN for optical */
  char** radar_provenance; /* NULL for optical */
  size_t n_radar_provenance;
  int16_t radar_mode; /* 0 delay, 1 Doppler, 2 both; -1 optical. The two
                         bytes after it are 0, so it also reads as int32. */
} TarselPlanCandidate;

/* One predicted sky position (24 bytes). */
typedef struct TarselPlanEphemerisRow {
  double epoch_mjd_tdb;
  double ra_deg;
  double dec_deg;
} TarselPlanEphemerisRow;

/* The plan's result (128 bytes); release with tarsel_plan_result_free. */
typedef struct TarselPlanResult {
  char* orbit_id;
  double prior_position_sigma_km;
  double prior_velocity_sigma_m_s;
  double prior_semi_major_km;
  double prior_semi_minor_km;
  double prior_log_det;
  double posterior_position_sigma_km;
  double posterior_velocity_sigma_m_s;
  double posterior_semi_major_km;
  double posterior_semi_minor_km;
  double posterior_log_det;
  TarselPlanCandidate* candidates; /* NULL when there are none */
  size_t n_candidates;
  uint64_t active_width;
  TarselPlanEphemerisRow* ephemeris; /* NULL when there are none */
  size_t n_ephemeris;
} TarselPlanResult;

/* How much the planned observations would shrink the covariance of one
 * orbit. The orbit must be Cartesian about the solar-system barycentre
 * (convert it with tarsel_transform_coordinates_single) and carry a
 * covariance; a NULL orbit_id names it "orbit_0". Returns 0 with *out
 * filled; -1 for a NULL pointer, a text that is not UTF-8, an orbit, row or
 * setting that cannot be converted (unknown kind, station preset, mode or
 * tier, a receive-only transmitter); -3 "planning failed: ..."; -99 for an
 * internal failure. On failure *out is untouched. */
TARSEL_API int32_t tarsel_evaluate_plan(TarselContext* context, const TarselOrbit* orbit, const char* orbit_id,
                                        const TarselPlannedObservation* planned, size_t n_planned,
                                        const TarselPlanningConfig* config, TarselPlanResult* out);

/* Releases what *result points to and nulls it; the numbers stay. NULL, a
 * zeroed record and a second call are harmless. */
TARSEL_API void tarsel_plan_result_free(TarselPlanResult* result);

/* ---- determination sessions ----------------------------------------------- */

/* An interactive determination of one object: its observations and settings
 * fixed at creation, a mask over the observations and the history of every
 * successful refit. A session has no lock: use one session from one thread
 * at a time. */
typedef struct TarselSession TarselSession;

/* The newest fit compared with an earlier one (40 bytes). */
typedef struct TarselSessionDiff {
  double reduced_chi2_delta;
  int64_t iterations_delta;
  int64_t n_observations_delta; /* residual rows */
  double update_norm_current;
  double update_norm_prior;
} TarselSessionDiff;

/* NULL with the last error set when a pointer is NULL or a row or the
 * settings cannot be converted. */
TARSEL_API TarselSession* tarsel_session_new(const TarselObservation* observations, size_t n_observations,
                                             const TarselOdConfig* config);
TARSEL_API void tarsel_session_free(TarselSession* session);
/* The counters give 0 for NULL. */
TARSEL_API size_t tarsel_session_n_observations(const TarselSession* session);
TARSEL_API size_t tarsel_session_n_masked(const TarselSession* session);
TARSEL_API size_t tarsel_session_n_active(const TarselSession* session);
TARSEL_API size_t tarsel_session_history_len(const TarselSession* session);
/* 1 masked, 0 active, -1 for NULL or an index out of range. */
TARSEL_API int8_t tarsel_session_is_masked(const TarselSession* session, size_t index);
/* 0, or -1 "null session" / an out-of-bounds index. */
TARSEL_API int32_t tarsel_session_mask(TarselSession* session, size_t index);
TARSEL_API int32_t tarsel_session_unmask(TarselSession* session, size_t index);
TARSEL_API int32_t tarsel_session_unmask_all(TarselSession* session);
/* Fits the active observations, from the newest fit when there is one, and
 * appends the fit to the history. 0 with *out filled (release it with
 * tarsel_od_result_free); -1 NULL pointer, or an explicit output epoch
 * outside the context's planetary kernels (refused before fitting, the
 * history unchanged); -2 "session.refine failed: ..."
 * with the history unchanged; -3 a result that cannot be converted, *out
 * then untouched; -99 internal failure. Refits against the same context
 * and data reuse one force model, kept in the context's cache: the session
 * holds no share of the context's kernels, so tarsel_context_with_spk stays
 * possible between refits (the next refit then builds anew). */
TARSEL_API int32_t tarsel_session_refine(TarselSession* session, TarselContext* context, TarselOdResult* out);
/* An independent copy of history entry `index` (0 the oldest). */
TARSEL_API int32_t tarsel_session_get_history(const TarselSession* session, size_t index, TarselOdResult* out);
TARSEL_API int32_t tarsel_session_diff(const TarselSession* session, size_t prior_idx, TarselSessionDiff* out);

/* ---- web-service queries ------------------------------------------------- */

/* Every query takes an optional cache directory (NULL: none), created with
 * its parents when missing; an answer the library accepted is kept there
 * and later calls with the same request are answered from it without a
 * request. Names are checked in order: "null object_id at index <i>",
 * "invalid UTF-8 in object_id[<i>]: ..." (the designation queries say
 * "designation"), then the other texts, then cache_dir; all -1. A failed
 * call leaves its outputs as they were, except where said. */

/* Observer-table ephemerides of each named body from the observatory at
 * each time; times_mjd are MJD TDB. Fills the whole of *out: one entry per
 * returned row (orbit_id the body's name; ra, dec, rates, phase angle and
 * elongation in degrees; rho, vrho, light time, heliocentric distance and
 * magnitude as given; every other double NaN and both flags 0), NULL
 * sensitivities and warnings with counts 0. Release with
 * tarsel_ephemeris_result_free. Returns 0; -1 for NULL pointers, n 0 and
 * refused texts; -2 "Horizons query failed: ..."; -5 when the entries cannot
 * be allocated. */
TARSEL_API int32_t tarsel_query_horizons(const char* const* object_ids, size_t n, const char* obs_code,
                                         const double* times_mjd, size_t n_times, const char* cache_dir,
                                         TarselEphemerisResult* out);

/* The ICRF state about the solar-system barycentre of one body (command in
 * the service's COMMAND syntax) at an MJD TDB: position in au and velocity
 * in au/day, written only on success. Returns 0; -1 for NULL pointers and
 * refused texts; -2 "Horizons vectors query failed: ...". */
TARSEL_API int32_t tarsel_query_horizons_vectors(const char* command, const char* cache_dir, double* position,
                                                 double* velocity, double epoch_mjd_tdb);

/* Orbits with covariances and model parameters from the small-body orbit
 * database, one per name, in a batch released with tarsel_orbits_batch_free.
 * Returns 0; -1 for NULL pointers, n 0 and refused texts; -2 "SBDB query
 * failed: ..."; -3 when the orbits cannot be expressed as records. */
TARSEL_API int32_t tarsel_query_sbdb(const char* const* object_ids, size_t n, const char* cache_dir,
                                     TarselOrbitBatch* out);

/* Published optical observations of each designation as rows released with
 * tarsel_observations_free (*out NULL and *out_count 0 when there are none,
 * and after every failure past the argument checks). Returns 0; -1 for NULL
 * pointers, n 0 and refused texts; -2 "MPC query failed: ..."; -5 when the
 * rows cannot be allocated. */
TARSEL_API int32_t tarsel_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                             TarselObservation** out, size_t* out_count);

/* Published radar delays (seconds, sigma in microseconds) and Dopplers (Hz)
 * of each designation as rows released with tarsel_radar_observations_free,
 * under the rules of tarsel_query_observations. A record with a missing
 * member or an unknown station fails the whole call: -2 "failed to parse JPL
 * sb_radar record <index> (...)"; a service failure is -2 "JPL sb_radar
 * query failed: ...". */
TARSEL_API int32_t tarsel_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                                      TarselRadarObservation** out, size_t* out_count);

/* ---- Result files ----------------------------------------------------------
 * Tables of ephemeris rows, event rows, fit summaries and residuals written
 * as CSV, JSON or Parquet. Each writer takes the path (not NULL; an existing
 * file is replaced), the caller's rows (only read; NULL, like a count of 0,
 * is an empty table) and the row count. Text is decoded as UTF-8 with invalid bytes
 * replaced by U+FFFD and a NULL text read as ""; numbers are not checked.
 * CSV: a header line before the first row (an empty table gives an empty
 * file), LF line ends, fields quoted only when they hold a comma, a quote, CR
 * or LF; doubles in the shortest form that reads back exactly (0.1, 2.0,
 * 1e-7), "NaN", "inf" and "-inf" when not finite. JSON: one array of objects
 * indented by two spaces, keys in column order, null for a double that is not
 * finite; "[]" for no rows. Parquet: one non-nullable column per column
 * (Utf8, Int32, Float64, Boolean), NaN and infinities stored as they are.
 * The file is written beside the path and renamed over it once complete: a
 * failed write leaves an existing file as it was and makes none where there
 * was none; a replaced file keeps its permission bits and a symbolic link is
 * written through. Returns 0; -1 "null path argument" or "invalid UTF-8 in
 * path: ..."; -2 "csv create: ...", "csv write: ...", "csv flush: ...",
 * "create: ...", "json write: ...", "record batch: ...", "parquet write:
 * ..." or "parquet close: ..."; -99 "panic in I/O". */

/* Columns: orbit_id, obs_code, epoch_mjd_tdb, ra_deg, dec_deg, rho_au,
 * vrho_au_day, vra_deg_day, vdec_deg_day, light_time_days, phase_angle_deg,
 * elongation_deg, heliocentric_distance_au, mag, mag_sigma, zenith_angle_deg,
 * azimuth_deg, hour_angle_deg, lunar_elongation_deg, position_angle_deg,
 * sky_rate_deg_day. */
TARSEL_API int32_t tarsel_ephemeris_write_csv(const char* path, const TarselEphemerisRow* rows, size_t count);
TARSEL_API int32_t tarsel_ephemeris_write_json(const char* path, const TarselEphemerisRow* rows, size_t count);
TARSEL_API int32_t tarsel_ephemeris_write_parquet(const char* path, const TarselEphemerisRow* rows, size_t count);

/* 38 columns: orbit_id, event_type, body, then the record's fields in its
 * order without object_id, the five covariance-regime fields last; an absent
 * kind code (255) is written -1. */
TARSEL_API int32_t tarsel_events_write_csv(const char* path, const TarselEventRow* rows, size_t count);
TARSEL_API int32_t tarsel_events_write_json(const char* path, const TarselEventRow* rows, size_t count);
TARSEL_API int32_t tarsel_events_write_parquet(const char* path, const TarselEventRow* rows, size_t count);

/* One orbit fit, filled by the caller (184 bytes). The columns are the
 * fields in this order; verdicts are booleans (non-zero is true), n_obs and
 * n_selected int32 columns, the texts "" when NULL. */
typedef struct TarselFitSummaryRow {
  const char* object_id;
  const char* status;
  uint8_t converged;
  int32_t iterations;
  uint64_t n_obs;
  uint64_t n_selected;
  double rms_ra_arcsec;
  double rms_dec_arcsec;
  double reduced_chi2;
  uint8_t fit_acceptable;
  uint8_t extrapolation_acceptable;
  uint8_t selection_fraction_ok;
  double selection_fraction;
  double selection_fraction_threshold;
  uint8_t selected_arc_coverage_ok;
  double selected_arc_days;
  double selected_arc_fraction;
  double selected_arc_fraction_threshold;
  uint8_t trailing_gap_ok;
  double trailing_gap_days;
  double trailing_gap_threshold_days;
  uint8_t fractional_sigma_a_ok;
  double fractional_sigma_a;
  double fractional_sigma_a_threshold;
  int32_t solve_for_width;
  const char* error; /* NULL or "" when none */
} TarselFitSummaryRow;

/* A count above 2147483647 in n_obs or n_selected is refused before any file
 * is touched: -1 "fit summary row <i>: <field> = <value> does not fit the
 * int32 column". */
TARSEL_API int32_t tarsel_fit_summary_write_csv(const char* path, const TarselFitSummaryRow* rows, size_t count);
TARSEL_API int32_t tarsel_fit_summary_write_json(const char* path, const TarselFitSummaryRow* rows, size_t count);
TARSEL_API int32_t tarsel_fit_summary_write_parquet(const char* path, const TarselFitSummaryRow* rows,
                                                    size_t count);

/* 36 columns: object_id, obs_id, then the record's fields in its order;
 * obs_code loses its trailing NULs, rejection_reason is the status name and
 * radar_kind is "delay", "doppler" or "" without radar. Unlike the other
 * tables, the CSV file always starts with its header line (-2 "csv header:
 * ..." when it cannot be written), its doubles are plain decimals without an
 * exponent (2, 0.0000001, -0), and the keys of every JSON object are sorted
 * by their bytes. */
TARSEL_API int32_t tarsel_residuals_write_csv(const char* path, const TarselResidualRow* rows, size_t count);
TARSEL_API int32_t tarsel_residuals_write_json(const char* path, const TarselResidualRow* rows, size_t count);
TARSEL_API int32_t tarsel_residuals_write_parquet(const char* path, const TarselResidualRow* rows, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* TARSEL_H */
