/* The script interface of the scripted stand-in engine. A test loads the
 * stand-in as the engine, finds these functions in it with dlsym and scripts
 * what the next call of an export answers: its status, the bytes it writes
 * through each out argument (or returns, for an export that returns a
 * pointer) and the allocations those bytes hand out. The stand-in's free
 * functions release allocations by token, so a test can check that every
 * allocation went back exactly once and through its own free function.
 *
 * Tokens, by free function: the pointer itself for tarsel_string_free,
 * tarsel_tagged_covariance_series_free, tarsel_context_free,
 * tarsel_builtsystem_free and tarsel_session_free; the rows argument for
 * tarsel_observations_free and tarsel_radar_observations_free (a count of 0
 * releases nothing, as in the engine; another count than the one handed out
 * is a fault); otherwise one pointer field of the record: handle
 * (propagation result), orbits (orbit batch), items (string list), rows
 * (state, observer, impact-probability and B-plane results), entries
 * (ephemeris result), kernels (system description), residuals (fit and
 * evaluation results), outcomes (determination results), orbit_id (plan
 * result), tarsel_core (versions), state_param_cross (orbit covariance). A
 * record free zeroes the record, as the engine's do. */
#ifndef TARSEL_SCRIPTED_ENGINE_H
#define TARSEL_SCRIPTED_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARSEL_STUB_MAX_OUTS 4
#define TARSEL_STUB_MAX_ALLOCATIONS 4

typedef struct TarselStubBlob {
  const void* bytes; /* NULL: the out argument is left untouched */
  size_t size;       /* must equal the room behind the out argument */
} TarselStubBlob;

typedef struct TarselStubAllocation {
  const char* free_name; /* the free function that must release it */
  const void* token;
  size_t count; /* the row count an array free must be given; 0: not checked */
} TarselStubAllocation;

typedef struct TarselStubAnswer {
  int32_t status;    /* returned; ignored by exports that return a pointer */
  const char* error; /* the thread's last error after a non-zero status; NULL for none */
  TarselStubBlob outs[TARSEL_STUB_MAX_OUTS]; /* in the order of the out arguments */
  size_t n_outs;
  TarselStubAllocation allocations[TARSEL_STUB_MAX_ALLOCATIONS];
  size_t n_allocations;
} TarselStubAnswer;

/* Forgets every answer, counter, allocation and the last error. */
typedef void (*TarselStubResetFn)(void);
/* Queues the next answer of an export (answers of one export come back in
 * order); texts and bytes are copied. Returns 0, or -1 when the script does
 * not fit. */
typedef int32_t (*TarselStubAnswerFn)(const char* export_name, const TarselStubAnswer* answer);
/* Calls of an export or free function since the last reset. */
typedef size_t (*TarselStubCallsFn)(const char* name);
/* Allocations a free function released since the last reset. */
typedef size_t (*TarselStubReleasedFn)(const char* free_name);
/* Faults since the last reset: allocations handed out and not released,
 * frees of a token that was not outstanding (a second free, a foreign
 * record), through another free function or with another row count, calls
 * no answer was queued for,
 * answers never asked for and blobs of the wrong size. */
typedef size_t (*TarselStubFaultsFn)(void);
/* The faults as text, one per line; empty when there are none. Valid until
 * the next call into the stand-in. */
typedef const char* (*TarselStubReportFn)(void);

/* The stand-in's exports of these types, under these names. */
void tarsel_stub_reset(void);
int32_t tarsel_stub_answer(const char* export_name, const TarselStubAnswer* answer);
size_t tarsel_stub_calls(const char* name);
size_t tarsel_stub_released(const char* free_name);
size_t tarsel_stub_faults(void);
const char* tarsel_stub_report(void);

#ifdef __cplusplus
}
#endif

#endif /* TARSEL_SCRIPTED_ENGINE_H */
