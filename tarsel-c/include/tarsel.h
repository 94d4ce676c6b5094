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
 *   with tarsel_last_error() on the same thread. A success leaves it as it was.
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

#ifdef __cplusplus
}
#endif

#endif /* TARSEL_H */
