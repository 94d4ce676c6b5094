/* A stand-in engine whose record-returning exports answer what a test
 * scripted and whose free functions count what they release, so a test can
 * run the wrapper's operations on records no real engine would return and
 * still see every allocation go back once (scripted_engine.h). Exports not
 * defined here keep the weak defaults of the stand-in's base. Single-threaded,
 * like the tests that drive it. */
#include "scripted_engine.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarsel.h"

/* Keeps these symbols visible to the dynamic linker even when the library is built with hidden
   visibility as the default. */
#define STUB_EXPORT __attribute__((visibility("default")))
/* Includes the terminator, so a stored name holds at most 79 characters. Lookups compare the
   stored text with the full name, so a name used as a key has to fit. */
#define NAME_LEN 80
#define MAX_QUEUED 64
#define MAX_LIVE 256
/* One slot goes to each distinct name, and exports and free functions draw on the same table. */
#define MAX_COUNTERS 128
/* Bounds only the text of the log. Faults that no longer fit are still counted in n_faults. */
#define LOG_LEN 8192

/* One scripted reply, filled by tarsel_stub_answer and used up by reply. The error text and the
   out blobs are heap copies owned by the slot and freed by drop. The tokens are bare addresses
   that are never freed or read through. */
typedef struct Queued {
  char name[NAME_LEN];
  int32_t status;
  char* error;
  void* outs[TARSEL_STUB_MAX_OUTS]; /* NULL: leave the out argument untouched */
  /* Must equal the size the export passes for the same argument. On a mismatch reply records a
     fault and writes nothing there. */
  size_t out_sizes[TARSEL_STUB_MAX_OUTS];
  size_t n_outs;
  /* The next three arrays run in parallel: index i in each describes the same allocation. */
  char free_names[TARSEL_STUB_MAX_ALLOCATIONS][NAME_LEN];
  const void* tokens[TARSEL_STUB_MAX_ALLOCATIONS];
  /* 0 means that the count given at release is not checked. */
  size_t counts[TARSEL_STUB_MAX_ALLOCATIONS];
  size_t n_allocations;
} Queued;

/* An allocation handed out by reply and not yet given back. The token serves only as an address to
   compare and print, so it may point to any storage the test likes. */
typedef struct Live {
  char free_name[NAME_LEN];
  const void* token;
  size_t count;
} Live;

/* Totals for one name. For a free function, calls counts every call, including those with nothing
   to release, while released counts only those that matched an outstanding allocation in name and
   count. */
typedef struct Counter {
  char name[NAME_LEN];
  size_t calls;
  size_t released;
} Counter;

/* Slots 0 to n_queued - 1 are in the order they were scripted, and reply closes the gap it leaves,
   so that order holds. */
static Queued queued[MAX_QUEUED];
static size_t n_queued;
/* Packed but unordered, because a release moves the last entry into the freed slot. */
static Live live[MAX_LIVE];
static size_t n_live;
static Counter counters[MAX_COUNTERS];
static size_t n_counters;
/* Holds only faults recorded as they happen. Leftover allocations and answers are added by
   tarsel_stub_faults. */
static size_t n_faults;
static char fault_log[LOG_LEN];
/* Twice the log's size, so a full log still leaves room for the leftover lines. Each call to
   tarsel_stub_report overwrites it, and with it any text a caller still points to. */
static char report[2 * LOG_LEN];
/* Owned heap copy, or NULL. tarsel_last_error lends this very pointer, so a caller must copy the
   text before the next failing reply or reset frees it. */
static char* last_error;

/* Appends a formatted line to a text buffer, cutting it at the buffer's end. */
static void append_line(char* buffer, size_t capacity, const char* format, va_list args) {
  const size_t used = strlen(buffer);
  /* Room is needed for at least one character, the newline and the terminator. Once the buffer is
     nearly full, later lines are dropped whole. */
  if (used + 2 >= capacity) return;
  /* One byte is held back for the newline. With capacity 8192 and 8180 used, the size passed is
     11, so at most 10 characters are written. The newline then brings the length to 8191, and the
     terminator takes the last byte. */
  vsnprintf(buffer + used, capacity - used - 1, format, args);
  strcat(buffer, "\n");
}

static void append(char* buffer, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_line(buffer, capacity, format, args);
  va_end(args);
}

/* Records a breach and returns, so the caller must itself carry on sensibly. The count goes up
   before the text is added and stays exact even when the log is full. */
static void fault(const char* format, ...) {
  ++n_faults;
  va_list args;
  va_start(args, format);
  append_line(fault_log, sizeof fault_log, format, args);
  va_end(args);
}

/* Stores NULL as an empty name and always terminates, cutting whatever exceeds NAME_LEN - 1
   characters. */
static void copy_name(char* to, const char* from) {
  snprintf(to, NAME_LEN, "%s", from ? from : "");
}

/* Finds the counter for a name, creating it at zero on first use. The pointer refers to the static
   table, so it is good until a reset lets the slot be reused. */
static Counter* counter(const char* name) {
  for (size_t i = 0; i < n_counters; ++i) {
    if (strcmp(counters[i].name, name) == 0) return &counters[i];
  }
  if (n_counters == MAX_COUNTERS) {
    /* A shared spare, so callers can increment the result without a null check. Its totals cannot
       be read through the script interface; the fault is what shows the problem. */
    static Counter overflow;
    fault("too many counted names (%s)", name);
    return &overflow;
  }
  Counter* c = &counters[n_counters++];
  copy_name(c->name, name);
  c->calls = 0;
  c->released = 0;
  return c;
}

/* Replaces the stored text with a copy, and NULL clears it. The old text is freed first, so the
   argument must not be last_error itself. If memory runs out, no error text is left. */
static void set_last_error(const char* text) {
  free(last_error);
  last_error = NULL;
  if (text != NULL) {
    last_error = malloc(strlen(text) + 1);
    if (last_error != NULL) strcpy(last_error, text);
  }
}

/* Frees what the slot owns and zeroes it, so no stale pointer remains and dropping an empty slot
   does nothing. Tokens are left alone because they belong to the test. */
static void drop(Queued* q) {
  free(q->error);
  for (size_t i = 0; i < q->n_outs; ++i) free(q->outs[i]);
  memset(q, 0, sizeof *q);
}

/* ---- the script interface ---------------------------------------------- */

STUB_EXPORT void tarsel_stub_reset(void) {
  /* Runs while n_queued still tells which slots own memory; clearing the count first would leak
     the blobs and error texts. */
  for (size_t i = 0; i < n_queued; ++i) drop(&queued[i]);
  n_queued = 0;
  /* Outstanding tokens are forgotten, not freed. Releasing one after the reset is a fault, since
     it is no longer known. */
  n_live = 0;
  n_counters = 0;
  n_faults = 0;
  fault_log[0] = '\0';
  set_last_error(NULL);
}

/* Queues one answer behind those already there. Names, error text and out blobs are copied, so the
   caller's struct and buffers may go away after the call, but whatever the tokens and copied
   pointers refer to must outlive their use. Returns 0, or -1 with a fault when nothing was queued. */
STUB_EXPORT int32_t tarsel_stub_answer(const char* export_name, const TarselStubAnswer* answer) {
  /* The null tests come first because the later ones read through answer. The array limits are
     checked before any copying, as the loops below trust them. */
  if (export_name == NULL || answer == NULL || n_queued == MAX_QUEUED ||
      answer->n_outs > TARSEL_STUB_MAX_OUTS || answer->n_allocations > TARSEL_STUB_MAX_ALLOCATIONS) {
    fault("answer to %s does not fit the script", export_name ? export_name : "(null)");
    return -1;
  }
  Queued* q = &queued[n_queued];
  /* Entries skipped below rely on this: a NULL blob means that the argument is left untouched. */
  memset(q, 0, sizeof *q);
  copy_name(q->name, export_name);
  q->status = answer->status;
  if (answer->error != NULL) {
    q->error = malloc(strlen(answer->error) + 1);
    if (q->error != NULL) strcpy(q->error, answer->error);
  }
  q->n_outs = answer->n_outs;
  for (size_t i = 0; i < answer->n_outs; ++i) {
    if (answer->outs[i].bytes == NULL) continue;
    /* malloc(0) may return NULL, which reply would take for an argument to leave alone. Asking for
       one byte keeps an empty blob distinct, so its size of 0 is still checked, for example
       against a transform of 0 states. */
    q->outs[i] = malloc(answer->outs[i].size ? answer->outs[i].size : 1);
    if (q->outs[i] != NULL) memcpy(q->outs[i], answer->outs[i].bytes, answer->outs[i].size);
    q->out_sizes[i] = answer->outs[i].size;
  }
  q->n_allocations = answer->n_allocations;
  for (size_t i = 0; i < answer->n_allocations; ++i) {
    copy_name(q->free_names[i], answer->allocations[i].free_name);
    q->tokens[i] = answer->allocations[i].token;
    q->counts[i] = answer->allocations[i].count;
    /* The answer is still queued, but reply skips this entry: releasing NULL means nothing to
       release, so such a token could never be matched. */
    if (q->tokens[i] == NULL) fault("answer to %s hands out a null token", export_name);
  }
  /* The slot joins the queue only after it has been filled. */
  ++n_queued;
  return 0;
}

/* Looks the name up without creating a counter, so asking about a name that was never called gives
   0 and uses no slot. */
STUB_EXPORT size_t tarsel_stub_calls(const char* name) {
  for (size_t i = 0; i < n_counters; ++i) {
    if (strcmp(counters[i].name, name) == 0) return counters[i].calls;
  }
  return 0;
}

/* Compare this with the calls total: a free given NULL, the wrong token or the wrong count raises
   calls but not this number. */
STUB_EXPORT size_t tarsel_stub_released(const char* free_name) {
  for (size_t i = 0; i < n_counters; ++i) {
    if (strcmp(counters[i].name, free_name) == 0) return counters[i].released;
  }
  return 0;
}

/* Allocations still out and answers still queued count as faults, so read this when the test has
   finished. One recorded fault, two unreleased tokens and no leftover answer give 3. */
STUB_EXPORT size_t tarsel_stub_faults(void) { return n_faults + n_live + n_queued; }

STUB_EXPORT const char* tarsel_stub_report(void) {
  /* Starts afresh from the log on each call, so asking twice does not repeat the leftover lines. */
  snprintf(report, sizeof report, "%s", fault_log);
  for (size_t i = 0; i < n_live; ++i) {
    append(report, sizeof report, "%p handed out for %s was never released", live[i].token, live[i].free_name);
  }
  for (size_t i = 0; i < n_queued; ++i) {
    append(report, sizeof report, "an answer to %s was never asked for", queued[i].name);
  }
  return report;
}

/* ---- answering and releasing ------------------------------------------- */

/* Pops the export's next answer: writes its blobs through the out arguments,
 * hands out its allocations and, on failure, sets the last error. */
static int32_t reply(const char* name, void* const* outs, const size_t* sizes, size_t n) {
  /* Counted before the search, so a call with no answer queued shows in the totals too. */
  ++counter(name)->calls;
  size_t at = 0;
  while (at < n_queued && strcmp(queued[at].name, name) != 0) ++at;
  /* The search takes the first answer with this name. Answers for one export are used in the order
     scripted, while calls to different exports may interleave freely. */
  if (at == n_queued) {
    fault("%s was called with no answer queued", name);
    /* The caller sees an ordinary failure with a text to read, and its out arguments keep what
       they held. */
    set_last_error("stand-in engine: no answer queued");
    return -1;
  }
  Queued* q = &queued[at];
  for (size_t i = 0; i < q->n_outs; ++i) {
    if (q->outs[i] == NULL) continue;
    /* The index test must come first, since outs has only n entries. A NULL argument from the
       caller ends up here as a fault and is never written to. */
    if (i >= n || outs[i] == NULL) {
      fault("answer to %s writes out argument %zu, which the call lacks", name, i);
    } else if (q->out_sizes[i] != sizes[i]) {
      /* Copying on a size mismatch would overrun the argument or fill it in part. The other
         arguments are still written and the scripted status is still returned. */
      fault("answer to %s writes %zu bytes to out argument %zu, which has room for %zu", name, q->out_sizes[i], i,
            sizes[i]);
    } else {
      memcpy(outs[i], q->outs[i], sizes[i]);
    }
  }
  /* Allocations are registered whatever the status is, so a failing answer can also hand out
     records that must be released. */
  for (size_t i = 0; i < q->n_allocations; ++i) {
    if (q->tokens[i] == NULL) continue;
    if (n_live == MAX_LIVE) {
      fault("too many allocations outstanding");
      /* The rest of this answer's allocations stay unregistered, so releasing one of them later is
         a further fault. */
      break;
    }
    copy_name(live[n_live].free_name, q->free_names[i]);
    live[n_live].token = q->tokens[i];
    live[n_live].count = q->counts[i];
    ++n_live;
  }
  /* Saved because drop zeroes the slot. */
  const int32_t status = q->status;
  /* Must come before drop, which frees q->error. A failure without a text clears the last error,
     while success leaves an older text in place. */
  if (status != 0) set_last_error(q->error);
  drop(q);
  /* Moves the later answers down one slot with their order kept. With three queued and at = 1, one
     entry moves; with at = 2, none does. */
  memmove(&queued[at], &queued[at + 1], (n_queued - at - 1) * sizeof queued[0]);
  --n_queued;
  /* After the move the old last slot still holds the same pointers as the one before it. Zeroing
     it leaves each blob with a single owner. */
  memset(&queued[n_queued], 0, sizeof queued[0]);
  return status;
}

/* For exports with one out argument. The size is that of the object out points to, and the
   scripted blob must match it exactly. */
static int32_t reply1(const char* name, void* out, size_t size) {
  void* outs[1] = {out};
  const size_t sizes[1] = {size};
  return reply(name, outs, sizes, 1);
}

/* For exports with two out arguments: blob 0 goes to out0 and blob 1 to out1, each with its own
   size check. */
static int32_t reply2(const char* name, void* out0, size_t size0, void* out1, size_t size1) {
  void* outs[2] = {out0, out1};
  const size_t sizes[2] = {size0, size1};
  return reply(name, outs, sizes, 2);
}

/* count: the row count an array free was given; 0 for record frees. */
static void release_rows(const char* free_name, const void* token, size_t count) {
  Counter* c = counter(free_name);
  ++c->calls;
  /* Releasing NULL is allowed: it counts as a call but neither as a release nor as a fault. */
  if (token == NULL) return;
  for (size_t i = 0; i < n_live; ++i) {
    /* Matching is by address alone and stops at the first hit, so tokens that are outstanding
       together should differ. */
    if (live[i].token != token) continue;
    if (strcmp(live[i].free_name, free_name) != 0) {
      /* A wrong free function still takes the entry off the list below. Otherwise the same mistake
         would be reported again as an allocation never released. */
      fault("%s released %p, which was handed out for %s", free_name, token, live[i].free_name);
    } else if (live[i].count != 0 && live[i].count != count) {
      /* Handed out with count 3 and released with count 2, the token is a fault and does not add
         to released. A scripted count of 0 turns the check off. */
      fault("%s released %p with count %zu, which was handed out with %zu", free_name, token, count,
            live[i].count);
    } else {
      ++c->released;
    }
    /* Fills the gap with the last entry. If i is already the last, it copies onto itself and only
       the count drops. */
    live[i] = live[n_live - 1];
    --n_live;
    return;
  }
  /* Reached by a second release of the same token as well as by one that was never handed out,
     because the first release removed the entry. */
  fault("%s released %p, which was not outstanding", free_name, token);
}

/* For frees that take no count. It passes 0, so their allocations must be scripted with count 0 or
   the count check reports a fault. */
static void release(const char* free_name, const void* token) { release_rows(free_name, token, 0); }

/* ---- exports: texts, contexts, data ------------------------------------ */

STUB_EXPORT const char* tarsel_last_error(void) { return last_error; }

/* The string pointer itself is the token. Its storage is not freed here, so the test may hand out
   a literal or a static buffer. */
STUB_EXPORT void tarsel_string_free(char* s) { release("tarsel_string_free", s); }

STUB_EXPORT char* tarsel_version_string(void) {
  char* out = NULL;
  /* The scripted blob is the pointer value, not the characters, so its size must be sizeof(char*).
     The status is not passed on: without a blob the caller gets NULL, and a nonzero status shows
     only in the last error. */
  reply1("tarsel_version_string", &out, sizeof out);
  return out;
}

STUB_EXPORT int32_t tarsel_versions(TarselVersions* out) { return reply1("tarsel_versions", out, sizeof *out); }

STUB_EXPORT void tarsel_versions_free(TarselVersions* v) {
  /* Records passed by address are recognised by one pointer inside them, here tarsel_core. The
     script must use that same pointer as the token. */
  release("tarsel_versions_free", v ? v->tarsel_core : NULL);
  /* Must follow the release, which reads the field. With the record zeroed, a second free passes
     NULL and releases nothing. */
  if (v) memset(v, 0, sizeof *v);
}

/* Returns a scripted handle and never looks at the directory. The handle is opaque to this code,
   so any distinct non-null address will do. */
STUB_EXPORT TarselContext* tarsel_context_from_data_dir(const char* data_dir) {
  (void)data_dir;
  TarselContext* out = NULL;
  reply1("tarsel_context_from_data_dir", &out, sizeof out);
  return out;
}

/* Has its own queue name, so an answer scripted for the variant without options does not serve
   this call. */
STUB_EXPORT TarselContext* tarsel_context_from_data_dir_with(const char* data_dir,
                                                             const TarselDataDirOptions* options) {
  (void)data_dir, (void)options;
  TarselContext* out = NULL;
  reply1("tarsel_context_from_data_dir_with", &out, sizeof out);
  return out;
}

STUB_EXPORT TarselContext* tarsel_context_new_minimal(const char* de440_path, const char* gm_path) {
  (void)de440_path, (void)gm_path;
  TarselContext* out = NULL;
  reply1("tarsel_context_new_minimal", &out, sizeof out);
  return out;
}

/* The handle arrives by value and the caller's copy cannot be cleared, so freeing it twice is a
   fault, unlike the zeroed records. */
STUB_EXPORT void tarsel_context_free(TarselContext* context) { release("tarsel_context_free", context); }

STUB_EXPORT char* tarsel_default_data_dir(void) {
  char* out = NULL;
  reply1("tarsel_default_data_dir", &out, sizeof out);
  return out;
}

STUB_EXPORT int32_t tarsel_missing_data_files(TarselStringList* out) {
  return reply1("tarsel_missing_data_files", out, sizeof *out);
}

STUB_EXPORT void tarsel_missing_data_files_free(TarselStringList* list) {
  /* An empty list with NULL items counts as a call but releases nothing, so a token scripted for
     it would stay outstanding. */
  release("tarsel_missing_data_files_free", list ? list->items : NULL);
  if (list) memset(list, 0, sizeof *list);
}

/* ---- built systems ------------------------------------------------------ */

STUB_EXPORT int32_t tarsel_builtsystem_new(const TarselContext* context, uint32_t tier, uint32_t frame,
                                           TarselBuiltSystem** out, double encounter_timescale_divisor) {
  (void)context, (void)tier, (void)frame, (void)encounter_timescale_divisor;
  /* The blob holds the handle's pointer value, not a system. sizeof does not evaluate its operand,
     so a NULL out reaches reply and becomes a fault, not a crash. */
  return reply1("tarsel_builtsystem_new", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_builtsystem_new_for_od(const TarselContext* context, uint32_t tier,
                                                  TarselBuiltSystem** out) {
  (void)context, (void)tier;
  return reply1("tarsel_builtsystem_new_for_od", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_builtsystem_describe(const TarselBuiltSystem* system,
                                                TarselBuiltSystemDescription* out) {
  (void)system;
  return reply1("tarsel_builtsystem_describe", out, sizeof *out);
}

STUB_EXPORT void tarsel_builtsystem_description_free(TarselBuiltSystemDescription* description) {
  /* kernels must be the scripted token. The description is tracked apart from the system, so each
     needs its own free. */
  release("tarsel_builtsystem_description_free", description ? description->kernels : NULL);
  if (description) memset(description, 0, sizeof *description);
}

STUB_EXPORT void tarsel_builtsystem_free(TarselBuiltSystem* system) { release("tarsel_builtsystem_free", system); }

/* ---- orbit files and queries ------------------------------------------- */

STUB_EXPORT int32_t tarsel_orbits_read_csv(const char* path, TarselOrbitBatch* out) {
  (void)path;
  /* The file is never opened. The blob is a whole TarselOrbitBatch, and its orbits pointer should
     also be the token scripted for tarsel_orbits_batch_free. */
  return reply1("tarsel_orbits_read_csv", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_orbits_read_json(const char* path, TarselOrbitBatch* out) {
  (void)path;
  return reply1("tarsel_orbits_read_json", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_orbits_read_parquet(const char* path, TarselOrbitBatch* out) {
  (void)path;
  return reply1("tarsel_orbits_read_parquet", out, sizeof *out);
}

/* Makes no query and touches no cache. It fills the same batch type as the file readers, so its
   records go back through the same free. */
STUB_EXPORT int32_t tarsel_query_sbdb(const char* const* object_ids, size_t n, const char* cache_dir,
                                      TarselOrbitBatch* out) {
  (void)object_ids, (void)n, (void)cache_dir;
  return reply1("tarsel_query_sbdb", out, sizeof *out);
}

STUB_EXPORT void tarsel_orbits_batch_free(TarselOrbitBatch* batch) {
  /* One free serves batches from several exports. The token shows that a batch came back, not
     which export produced it. */
  release("tarsel_orbits_batch_free", batch ? batch->orbits : NULL);
  if (batch) memset(batch, 0, sizeof *batch);
}

/* ---- states, transforms, observers ------------------------------------- */

STUB_EXPORT int32_t tarsel_get_states(const TarselContext* context, int32_t target, int32_t center,
                                      const double* epochs, size_t n_epochs, int32_t frame, TarselStateResult* out) {
  (void)context, (void)target, (void)center, (void)epochs, (void)n_epochs, (void)frame;
  return reply1("tarsel_get_states", out, sizeof *out);
}

STUB_EXPORT void tarsel_state_result_free(TarselStateResult* result) {
  /* Only rows is looked up, so a result scripted with rows NULL needs no allocation entry. */
  release("tarsel_state_result_free", result ? result->rows : NULL);
  if (result) memset(result, 0, sizeof *result);
}

STUB_EXPORT int32_t tarsel_transform_coordinates(const TarselContext* context, const TarselState* states, size_t n,
                                                 int32_t target_rep, int32_t target_frame, int32_t target_origin,
                                                 TarselState* out) {
  (void)context, (void)states, (void)target_rep, (void)target_frame, (void)target_origin;
  /* The caller owns the output array, so there is nothing to release. The blob must cover exactly
     n states: for n = 3 it is 3 * sizeof(TarselState) bytes, and a blob for 2 is a fault that
     writes nothing. */
  return reply1("tarsel_transform_coordinates", out, n * sizeof *out);
}

STUB_EXPORT int32_t tarsel_transform_coordinates_single(const TarselContext* context, const TarselState* state,
                                                        int32_t target_rep, int32_t target_frame,
                                                        int32_t target_origin, TarselState* out) {
  (void)context, (void)state, (void)target_rep, (void)target_frame, (void)target_origin;
  /* The same transform for one state, so the blob is one TarselState whatever the array variant
     was scripted with. */
  return reply1("tarsel_transform_coordinates_single", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_get_observers(const TarselContext* context, const char* const* obs_codes, size_t n_codes,
                                         const double* epochs, size_t n_epochs, int32_t frame, int32_t origin,
                                         TarselObserverResult* out) {
  (void)context, (void)obs_codes, (void)n_codes, (void)epochs, (void)n_epochs, (void)frame, (void)origin;
  return reply1("tarsel_get_observers", out, sizeof *out);
}

STUB_EXPORT void tarsel_observer_result_free(TarselObserverResult* result) {
  /* Observer rows have their own free name. Giving them to the state result's free is reported
     even though the address matches. */
  release("tarsel_observer_result_free", result ? result->rows : NULL);
  if (result) memset(result, 0, sizeof *result);
}

/* ---- propagation -------------------------------------------------------- */

STUB_EXPORT int32_t tarsel_propagate(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                     const double* epochs_mjd_tdb, size_t n_epochs,
                                     const TarselPropagationConfig* config, TarselPropagationResult* out) {
  (void)context, (void)orbits, (void)n_orbits, (void)epochs_mjd_tdb, (void)n_epochs, (void)config;
  return reply1("tarsel_propagate", out, sizeof *out);
}

/* Scripted apart from tarsel_propagate, so a test can tell from the counters which of the two
   paths was taken. */
STUB_EXPORT int32_t tarsel_builtsystem_propagate(const TarselBuiltSystem* system, TarselContext* context,
                                                 const TarselOrbit* orbits, size_t n_orbits,
                                                 const double* epochs_mjd_tdb, size_t n_epochs,
                                                 const TarselPropagationConfig* config,
                                                 TarselPropagationResult* out) {
  (void)system, (void)context, (void)orbits, (void)n_orbits, (void)epochs_mjd_tdb, (void)n_epochs, (void)config;
  return reply1("tarsel_builtsystem_propagate", out, sizeof *out);
}

STUB_EXPORT void tarsel_propagation_result_free(TarselPropagationResult* result) {
  /* This result is identified by its handle, not by a row array, so the script's token must equal
     result->handle. */
  release("tarsel_propagation_result_free", result ? (const void*)result->handle : NULL);
  if (result) memset(result, 0, sizeof *result);
}

STUB_EXPORT int32_t tarsel_propagation_covariance_at_cartesian(const TarselPropagationResult* result,
                                                               size_t orbit_index, size_t epoch_index,
                                                               TarselTaggedCovariance* out) {
  (void)result, (void)orbit_index, (void)epoch_index;
  return reply1("tarsel_propagation_covariance_at_cartesian", out, sizeof *out);
}

/* Hands out an opaque series through a pointer, so the blob is one pointer value and the same
   value is the token for the series free. */
STUB_EXPORT int32_t tarsel_propagation_covariance_series_cartesian(const TarselPropagationResult* result,
                                                                   size_t orbit_index,
                                                                   TarselTaggedCovarianceSeries** out) {
  (void)result, (void)orbit_index;
  return reply1("tarsel_propagation_covariance_series_cartesian", out, sizeof *out);
}

/* Takes the handle itself and cannot clear the caller's copy, so a repeated free is a fault. */
STUB_EXPORT void tarsel_tagged_covariance_series_free(TarselTaggedCovarianceSeries* series) {
  release("tarsel_tagged_covariance_series_free", series);
}

STUB_EXPORT int32_t tarsel_propagation_joint_at(const TarselPropagationResult* result, size_t orbit_index,
                                                size_t epoch_index, TarselOrbitCovariance* out) {
  (void)result, (void)orbit_index, (void)epoch_index;
  return reply1("tarsel_propagation_joint_at", out, sizeof *out);
}

STUB_EXPORT void tarsel_orbit_covariance_free(TarselOrbitCovariance* covariance) {
  /* state_param_cross alone stands for both cross arrays. param_pair_cross is cleared below but
     never looked up, so a token scripted for it would stay outstanding. */
  release("tarsel_orbit_covariance_free", covariance ? covariance->state_param_cross : NULL);
  if (covariance) {
    /* Only the cross arrays and their counts are cleared, not the whole struct, so its other
       fields can still be read after the free. A second free then passes NULL. */
    covariance->state_param_cross = NULL;
    covariance->n_state_param_cross = 0;
    covariance->param_pair_cross = NULL;
    covariance->n_param_pair_cross = 0;
  }
}

/* ---- ephemerides -------------------------------------------------------- */

STUB_EXPORT int32_t tarsel_generate_ephemeris(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                              const TarselObserverState* observers, size_t n_observers,
                                              const TarselEphemerisConfig* config, TarselEphemerisResult* out) {
  (void)context, (void)orbits, (void)n_orbits, (void)observers, (void)n_observers, (void)config;
  return reply1("tarsel_generate_ephemeris", out, sizeof *out);
}

/* Uses its own queue name but the same result type and free as tarsel_generate_ephemeris. */
STUB_EXPORT int32_t tarsel_builtsystem_generate_ephemeris(const TarselBuiltSystem* system, TarselContext* context,
                                                          const TarselOrbit* orbits, size_t n_orbits,
                                                          const TarselObserverState* observers,
                                                          size_t n_observers, const TarselEphemerisConfig* config,
                                                          TarselEphemerisResult* out) {
  (void)system, (void)context, (void)orbits, (void)n_orbits, (void)observers, (void)n_observers, (void)config;
  return reply1("tarsel_builtsystem_generate_ephemeris", out, sizeof *out);
}

/* Ignores the ids, times and cache directory and contacts no service. The result goes back through
   tarsel_ephemeris_result_free. */
STUB_EXPORT int32_t tarsel_query_horizons(const char* const* object_ids, size_t n, const char* obs_code,
                                          const double* times_mjd, size_t n_times, const char* cache_dir,
                                          TarselEphemerisResult* out) {
  (void)object_ids, (void)n, (void)obs_code, (void)times_mjd, (void)n_times, (void)cache_dir;
  return reply1("tarsel_query_horizons", out, sizeof *out);
}

STUB_EXPORT void tarsel_ephemeris_result_free(TarselEphemerisResult* result) {
  /* The token is entries, where most neighbouring results use rows. */
  release("tarsel_ephemeris_result_free", result ? result->entries : NULL);
  if (result) memset(result, 0, sizeof *result);
}

/* ---- impacts and B-planes ---------------------------------------------- */

STUB_EXPORT int32_t tarsel_compute_impact_probabilities(TarselContext* context, const TarselOrbit* orbits,
                                                        size_t n_orbits, const TarselUncertaintyMethod* methods,
                                                        size_t n_methods, const uint32_t* body_filter,
                                                        size_t n_body_filter, double end_mjd_tdb,
                                                        TarselImpactProbabilityResult* out) {
  (void)context, (void)orbits, (void)n_orbits, (void)methods, (void)n_methods, (void)body_filter,
      (void)n_body_filter, (void)end_mjd_tdb;
  /* Methods, body filter and end date have no effect on the answer, so the number of rows is
     whatever the scripted result says. */
  return reply1("tarsel_compute_impact_probabilities", out, sizeof *out);
}

STUB_EXPORT void tarsel_compute_impact_probabilities_result_free(TarselImpactProbabilityResult* result) {
  release("tarsel_compute_impact_probabilities_result_free", result ? result->rows : NULL);
  if (result) memset(result, 0, sizeof *result);
}

STUB_EXPORT int32_t tarsel_compute_b_planes(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                            const TarselUncertaintyMethod* methods, size_t n_methods,
                                            const uint32_t* body_filter, size_t n_body_filter, double end_mjd_tdb,
                                            TarselBPlaneResult* out) {
  (void)context, (void)orbits, (void)n_orbits, (void)methods, (void)n_methods, (void)body_filter,
      (void)n_body_filter, (void)end_mjd_tdb;
  return reply1("tarsel_compute_b_planes", out, sizeof *out);
}

STUB_EXPORT void tarsel_compute_b_planes_result_free(TarselBPlaneResult* result) {
  /* B-plane rows and impact rows have separate free names, and mixing them up is reported as a
     release under the wrong name. */
  release("tarsel_compute_b_planes_result_free", result ? result->rows : NULL);
  if (result) memset(result, 0, sizeof *result);
}

/* ---- observations ------------------------------------------------------- */

STUB_EXPORT int32_t tarsel_observations_from_array(const TarselObservation* rows, size_t count,
                                                   TarselObservation** out, size_t* out_count) {
  (void)rows, (void)count;
  /* Blob 0 is the array pointer and blob 1 the size_t count. The count checked at release is the
     one scripted with the allocation, not the one written here, so a script should keep the two
     equal. */
  return reply2("tarsel_observations_from_array", out, sizeof *out, out_count, sizeof *out_count);
}

STUB_EXPORT int32_t tarsel_radar_observations_from_array(const TarselRadarObservation* rows, size_t count,
                                                         TarselRadarObservation** out, size_t* out_count) {
  (void)rows, (void)count;
  return reply2("tarsel_radar_observations_from_array", out, sizeof *out, out_count, sizeof *out_count);
}

STUB_EXPORT int32_t tarsel_read_ades(const char* text, TarselObservation** out_observations, size_t* out_count,
                                     TarselRadarObservation** out_radar, size_t* out_radar_count) {
  (void)text;
  /* The order fixes the blob indexes: observations, their count, radar rows, their count. An
     answer may script fewer, and the remaining arguments are then left untouched. */
  void* outs[4] = {out_observations, out_count, out_radar, out_radar_count};
  const size_t sizes[4] = {sizeof *out_observations, sizeof *out_count, sizeof *out_radar, sizeof *out_radar_count};
  /* The two arrays go back through different frees, so an answer that hands out both needs two
     allocation entries, each with its own free name and count. */
  return reply("tarsel_read_ades", outs, sizes, 4);
}

STUB_EXPORT int32_t tarsel_query_observations(const char* const* designations, size_t n, const char* cache_dir,
                                              TarselObservation** out, size_t* out_count) {
  (void)designations, (void)n, (void)cache_dir;
  return reply2("tarsel_query_observations", out, sizeof *out, out_count, sizeof *out_count);
}

STUB_EXPORT int32_t tarsel_query_radar(const char* const* designations, size_t n, const char* cache_dir,
                                       TarselRadarObservation** out, size_t* out_count) {
  (void)designations, (void)n, (void)cache_dir;
  return reply2("tarsel_query_radar", out, sizeof *out, out_count, sizeof *out_count);
}

/* As in the engine, a count of 0 releases nothing. */
STUB_EXPORT void tarsel_observations_free(TarselObservation* rows, size_t count) {
  /* A zero count turns the token into NULL, so the call is counted and the rows stay outstanding.
     An array handed out with 4 rows must come back with 4. */
  release_rows("tarsel_observations_free", count ? rows : NULL, count);
}

STUB_EXPORT void tarsel_radar_observations_free(TarselRadarObservation* rows, size_t count) {
  /* Follows the same count rule, but under its own name, so radar rows passed to the optical free
     are a fault. */
  release_rows("tarsel_radar_observations_free", count ? rows : NULL, count);
}

/* ---- orbit determination ----------------------------------------------- */

STUB_EXPORT int32_t tarsel_determine(TarselContext* context, const TarselObservation* observations,
                                     size_t num_observations, const TarselRadarObservation* radar, size_t num_radar,
                                     const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                     const TarselOdConfig* config, TarselDetermineResults* out) {
  (void)context, (void)observations, (void)num_observations, (void)radar, (void)num_radar, (void)initial_orbits,
      (void)num_initial_orbits, (void)config;
  /* The observations, starting orbits and configuration are ignored; success, failure and the
     outcomes all come from the script. */
  return reply1("tarsel_determine", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_builtsystem_determine(const TarselBuiltSystem* system, TarselContext* context,
                                                 const TarselObservation* observations, size_t num_observations,
                                                 const TarselRadarObservation* radar, size_t num_radar,
                                                 const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                                 const TarselOdConfig* config, TarselDetermineResults* out) {
  (void)system, (void)context, (void)observations, (void)num_observations, (void)radar, (void)num_radar,
      (void)initial_orbits, (void)num_initial_orbits, (void)config;
  return reply1("tarsel_builtsystem_determine", out, sizeof *out);
}

STUB_EXPORT void tarsel_determine_results_free(TarselDetermineResults* results) {
  /* outcomes stands for the whole result set, so a single token covers it however many outcomes it
     lists. */
  release("tarsel_determine_results_free", results ? results->outcomes : NULL);
  if (results) memset(results, 0, sizeof *results);
}

STUB_EXPORT int32_t tarsel_refine(TarselContext* context, const TarselOrbit* orbit,
                                  const TarselObservation* observations, size_t n_observations,
                                  const TarselOdConfig* config, TarselOdResult* out) {
  (void)context, (void)orbit, (void)observations, (void)n_observations, (void)config;
  return reply1("tarsel_refine", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_builtsystem_refine(const TarselBuiltSystem* system, TarselContext* context,
                                              const TarselOrbit* orbit, const TarselObservation* observations,
                                              size_t n_observations, const TarselOdConfig* config,
                                              TarselOdResult* out) {
  (void)system, (void)context, (void)orbit, (void)observations, (void)n_observations, (void)config;
  return reply1("tarsel_builtsystem_refine", out, sizeof *out);
}

STUB_EXPORT void tarsel_od_result_free(TarselOdResult* result) {
  /* Shared by the one-shot refinements and by the session's refine and history results. Each needs
     its own residuals token while several are outstanding. */
  release("tarsel_od_result_free", result ? result->residuals : NULL);
  if (result) memset(result, 0, sizeof *result);
}

STUB_EXPORT int32_t tarsel_evaluate(TarselContext* context, const TarselOrbit* orbit,
                                    const TarselObservation* observations, size_t n_observations,
                                    const TarselOdConfig* config, TarselEvaluateResult* out) {
  (void)context, (void)orbit, (void)observations, (void)n_observations, (void)config;
  return reply1("tarsel_evaluate", out, sizeof *out);
}

STUB_EXPORT int32_t tarsel_builtsystem_evaluate(const TarselBuiltSystem* system, TarselContext* context,
                                                const TarselOrbit* orbit, const TarselObservation* observations,
                                                size_t n_observations, const TarselOdConfig* config,
                                                TarselEvaluateResult* out) {
  (void)system, (void)context, (void)orbit, (void)observations, (void)n_observations, (void)config;
  return reply1("tarsel_builtsystem_evaluate", out, sizeof *out);
}

STUB_EXPORT void tarsel_evaluate_result_free(TarselEvaluateResult* result) {
  /* Also keyed by residuals, but under a separate name from tarsel_od_result_free, so swapping the
     two frees is caught. */
  release("tarsel_evaluate_result_free", result ? result->residuals : NULL);
  if (result) memset(result, 0, sizeof *result);
}

STUB_EXPORT TarselSession* tarsel_session_new(const TarselObservation* observations, size_t n_observations,
                                              const TarselOdConfig* config) {
  (void)observations, (void)n_observations, (void)config;
  TarselSession* out = NULL;
  /* Failure can be scripted by leaving out the blob, which returns NULL, together with a nonzero
     status so that the last error is set. */
  reply1("tarsel_session_new", &out, sizeof out);
  return out;
}

/* Releases only the session's own token. Results obtained from the session stay outstanding until
   they are freed themselves. */
STUB_EXPORT void tarsel_session_free(TarselSession* session) { release("tarsel_session_free", session); }

STUB_EXPORT int32_t tarsel_session_refine(TarselSession* session, TarselContext* context, TarselOdResult* out) {
  (void)session, (void)context;
  return reply1("tarsel_session_refine", out, sizeof *out);
}

/* The index does not select anything: successive calls take successive answers, so they must be
   scripted in the order the test will ask. */
STUB_EXPORT int32_t tarsel_session_get_history(const TarselSession* session, size_t index, TarselOdResult* out) {
  (void)session, (void)index;
  return reply1("tarsel_session_get_history", out, sizeof *out);
}

/* ---- plans -------------------------------------------------------------- */

STUB_EXPORT int32_t tarsel_evaluate_plan(TarselContext* context, const TarselOrbit* orbit, const char* orbit_id,
                                         const TarselPlannedObservation* planned, size_t n_planned,
                                         const TarselPlanningConfig* config, TarselPlanResult* out) {
  (void)context, (void)orbit, (void)orbit_id, (void)planned, (void)n_planned, (void)config;
  return reply1("tarsel_evaluate_plan", out, sizeof *out);
}

STUB_EXPORT void tarsel_plan_result_free(TarselPlanResult* result) {
  /* The orbit_id string in the result is the token here, so the script must hand out that pointer.
     The zeroing below then makes a second free harmless. */
  release("tarsel_plan_result_free", result ? result->orbit_id : NULL);
  if (result) memset(result, 0, sizeof *result);
}
