// The wrapper's engine calls on a scripted stand-in engine. Each case scripts
// what an export answers -- good records and records no real engine returns
// -- runs the operation the way the module does and checks that every
// allocation the engine handed out went back through its own free function
// exactly once, whether the operation succeeded or failed. This executable
// does not link the engine: the stand-in is the only engine in the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarsel/call_error.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/observations.hpp"
#include "tarsel/od.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/plan.hpp"
#include "tarsel/propagation.hpp"
#include "tarsel/stubs/scripted_engine.h"

namespace tarsel {
namespace test_paths {
// Its definition must stay constant-initialised, as it is when the macro expands to a string
// literal. The initialiser of kStandInNamed below runs during dynamic initialisation and reads
// this pointer from another unit. Constant initialisation comes before all dynamic initialisation,
// so the order in which the units are linked does not matter.
extern const char* const kStubScripted;  // wrapper_stub_paths.cpp
}
namespace { namespace TARSEL_UNITY_ID {

// The engine is opened at the first engine call, so naming the stand-in
// before main runs covers every case, whatever the caller's TARSEL_LIB.
const bool kStandInNamed = ::setenv("TARSEL_LIB", test_paths::kStubScripted, 1) == 0;

// Tests reach the exports through this table instead of linking them. Whichever call comes first
// may therefore be the one that loads the library, and TARSEL_LIB has to be set by then.
const tarsel_sys::EngineApi& api() { return tarsel_sys::EngineApi::ensure_loaded(); }

// Fn has to be the exact C function type of the named export. The lookup goes by text and the cast
// is unchecked, so a wrong type would compile and only misbehave when called.
template <class Fn>
Fn script_entry(const char* name) {
  // The search starts from the handle the loader opened, so the functions found belong to the same
  // library that answers the engine calls, and they share its queues and counters.
  void* address = ::dlsym(api().handle, name);
  // An engine without the script interface ends up here. Throwing at the first lookup names the
  // missing entry, where a null function pointer would crash later in some unrelated case.
  if (address == nullptr) throw std::runtime_error(std::string("the engine loaded is not the scripted one: ") + name);
  // C++ makes a cast from void* to a function pointer only conditionally supported. POSIX requires
  // it to work for addresses that come from dlsym.
  return reinterpret_cast<Fn>(address);
}

// The stand-in's script interface, found in the library the loader opened.
struct Script {
  // The lookups run as default member initialisers, so constructing a Script either resolves all
  // the entries or throws. Each name is a plain string that must match the exported symbol; a
  // spelling mistake shows only at run time.
  TarselStubResetFn reset = script_entry<TarselStubResetFn>("tarsel_stub_reset");
  TarselStubAnswerFn answer = script_entry<TarselStubAnswerFn>("tarsel_stub_answer");
  TarselStubCallsFn calls = script_entry<TarselStubCallsFn>("tarsel_stub_calls");
  TarselStubReleasedFn released = script_entry<TarselStubReleasedFn>("tarsel_stub_released");
  TarselStubFaultsFn faults = script_entry<TarselStubFaultsFn>("tarsel_stub_faults");
  TarselStubReportFn report = script_entry<TarselStubReportFn>("tarsel_stub_report");
};

// The static is built on the first call, not before main, so the environment variable is already
// in place when the engine is loaded. If a lookup throws, the static stays unconstructed and the
// next call tries again.
const Script& script() {
  static const Script s;
  return s;
}

// One scripted answer, built part by part. The parts point at the caller's
// values until the answer is queued, which copies them.
class Answer {
 public:
  // The default is a call that succeeds with status 0 and no error text. The text is kept as a
  // pointer, so it has to live until the answer is queued; the string literals used here always
  // do.
  explicit Answer(std::int32_t status = 0, const char* error = nullptr) {
    c_.status = status;
    c_.error = error;
  }
  // The next out argument receives these bytes.
  template <class T>
  Answer& out(const T& value) {
    // This records the address and size of the value itself. For a pointer argument the pointer's
    // own bytes are scripted, not what it points to. A temporary is fine only when the answer is
    // queued in the same full expression; an Answer stored in a table must refer to named
    // variables that outlive it.
    return bytes(&value, sizeof value);
  }
  Answer& bytes(const void* data, std::size_t size) {
    // The blob array has a fixed size, so the limit is tested before the slot is written. The
    // throw ends the case with a message instead of writing past the array.
    if (c_.n_outs == TARSEL_STUB_MAX_OUTS) throw std::logic_error("too many out arguments scripted");
    // Position carries the meaning: the first blob belongs to the first out argument, the second
    // to the next. That is why an argument to be skipped still takes up a slot, through
    // untouched().
    c_.outs[c_.n_outs++] = TarselStubBlob{data, size};
    return *this;
  }
  // The next out argument is left as the caller set it.
  Answer& untouched() { return bytes(nullptr, 0); }
  // `count`: the row count an array free must be given back.
  Answer& allocates(const char* free_name, const void* token, std::size_t count = 0) {
    if (c_.n_allocations == TARSEL_STUB_MAX_ALLOCATIONS) throw std::logic_error("too many allocations scripted");
    c_.allocations[c_.n_allocations++] = TarselStubAllocation{free_name, token, count};
    return *this;
  }
  // The reference points into this object, so it must not be kept beyond the Answer's lifetime.
  // Queuing uses it at once.
  const TarselStubAnswer& c() const { return c_; }

 private:
  // Value initialisation sets both counters to zero, and the builder methods rely on that for
  // their first index.
  TarselStubAnswer c_{};
};

// ASSERT_EQ returns from the enclosing function and needs it to return void. A refused answer
// therefore marks the test as failed but does not stop the caller, which goes on without the
// script it asked for.
void answer(const char* export_name, const Answer& a) { ASSERT_EQ(script().answer(export_name, &a.c()), 0); }

// Counts entries into the export since the last reset, including free calls that were given
// nothing to release. Comparing it with released() tells a free call on an empty record from one
// that returned an allocation.
std::size_t calls(const char* name) { return script().calls(name); }
// Counts only the scripted allocations that came back through this function since the last reset.
std::size_t released(const char* free_name) { return script().released(free_name); }

// Message is the bare text of an error. Formatted is what fmt() gives, with the status appended:
// "out of memory" with status -5 becomes "out of memory (code -5)". Cases that care about the code
// compare the second form.
enum class ErrorText { Message, Formatted };

// A call came out as its case says: success where `error` is empty, else a
// refusal with that text. A wrong kind of outcome is fatal (wrap the call in
// ASSERT_NO_FATAL_FAILURE); a wrong text is not, so the case's release
// counts are still checked.
template <class T>
void expect_outcome(const CallResult<T>& got, const std::string& error, const std::string& label,
                    ErrorText text = ErrorText::Message) {
  // The two flags must agree: an empty expected text demands success and a non-empty one demands a
  // refusal. The error is formatted for the failure output only when there is one, because a
  // successful result holds no error to read.
  ASSERT_EQ(got.ok(), error.empty()) << label << ": " << (got.ok() ? "" : got.error().fmt());
  if (got.ok()) return;
  EXPECT_EQ(text == ErrorText::Formatted ? got.error().fmt() : got.error().message, error) << label;
}

// Every case ends with nothing outstanding, nothing freed twice or through
// the wrong function, and every scripted answer asked for.
class OnStandIn : public ::testing::Test {
 protected:
  // The counters and queues live in the loaded library and outlast a single test, so each test
  // starts by emptying them.
  void SetUp() override { script().reset(); }
  // Results declared in a test body are destroyed before TearDown runs, so what they own has been
  // given back by the time the faults are read. An object that lived longer than the body would be
  // counted here as never freed.
  void TearDown() override { EXPECT_EQ(script().faults(), 0u) << script().report(); }
  // The same check between the rows of a table, which then start afresh.
  static void expect_clean(const std::string& label) {
    // The check and its report have to come before the reset, which wipes the counts they read.
    // After the reset a table row can expect absolute numbers such as one release instead of
    // differences from the row before.
    EXPECT_EQ(script().faults(), 0u) << label << "\n" << script().report();
    script().reset();
  }
};

TEST_F(OnStandIn, TheEngineInUseIsTheStandInNamedByTarselLib) {
  // False means setenv failed, in which case the caller's own TARSEL_LIB would have decided which
  // library was opened.
  ASSERT_TRUE(kStandInNamed);
  Dl_info info{};
  // dladdr reports which loaded object contains an address, and returns zero when it finds none.
  // Asking about an engine function checks the library actually in use, not only the variable that
  // was meant to select it.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(api().tarsel_propagate), &info), 0);
  // The comparison is textual. It holds as long as the loader opens the path exactly as given,
  // because dli_fname is the path name the object was loaded under.
  EXPECT_STREQ(info.dli_fname, test_paths::kStubScripted);
  EXPECT_EQ(api().tarsel_abi_version(), tarsel_sys::kExpectedAbiVersion);
}

// The counting itself: each kind of fault a wrapper could commit is seen.
TEST_F(OnStandIn, EveryKindOfFreeingFaultIsCounted) {
  char name[] = "de440.bsp";
  char* items[] = {name};
  const TarselStringList list{items, 1};
  const auto hand_out = [&] {
    answer("tarsel_missing_data_files", Answer().out(list).allocates("tarsel_missing_data_files_free", items));
  };
  // Each entry commits exactly one fault against an otherwise correct script. An ASSERT inside an
  // entry leaves only that lambda, after which the loop still checks the count.
  const std::vector<std::pair<std::string, std::function<void()>>> faults = {
      {"a second free through a copy",
       [&] {
         hand_out();
         TarselStringList a{};
         ASSERT_EQ(api().tarsel_missing_data_files(&a), 0);
         // b keeps the address whatever the first free does to a, so the second call presents the
         // same allocation again.
         TarselStringList b = a;
         api().tarsel_missing_data_files_free(&a);
         api().tarsel_missing_data_files_free(&b);
       }},
      {"never freed",
       [&] {
         hand_out();
         TarselStringList a{};
         // a goes out of scope as a plain C record without a destructor, so the scripted list
         // stays outstanding.
         ASSERT_EQ(api().tarsel_missing_data_files(&a), 0);
       }},
      {"freed through another free function",
       [&] {
         // This export returns its pointer instead of filling an out argument, and the first
         // scripted blob supplies the return value. The local p exists because out() needs an
         // object holding the pointer's bytes.
         char* p = name;
         answer("tarsel_default_data_dir", Answer().out(p).allocates("tarsel_string_free", name));
         char* dir = api().tarsel_default_data_dir();
         TarselVersions v{};
         // The string was registered for tarsel_string_free. Placing it in a versions record sends
         // the same address through tarsel_versions_free. The expected total of one shows that
         // such a free is not counted a second time as an allocation left over.
         v.tarsel_core = dir;
         api().tarsel_versions_free(&v);
       }},
      {"an array freed with another row count",
       [&] {
         TarselObservation rows[2]{};
         TarselObservation* p = rows;
         // The count is a std::size_t variable because out() scripts sizeof value bytes. A literal
         // 2 would be an int, which on common 64-bit platforms has four bytes where the out
         // argument has eight.
         const std::size_t n = 2;
         answer("tarsel_observations_from_array",
                Answer().out(p).out(n).allocates("tarsel_observations_free", rows, n));
         TarselObservation* out = nullptr;
         std::size_t count = 0;
         ASSERT_EQ(api().tarsel_observations_from_array(rows, 2, &out, &count), 0);
         // The array was handed out with 2 rows and is given back with 1. The address and the
         // function are right, so the row count is the only thing wrong.
         api().tarsel_observations_free(out, 1);
       }},
      {"a call nothing was scripted for",
       [&] {
         TarselStringList a{};
         EXPECT_EQ(api().tarsel_missing_data_files(&a), -1);
       }},
      {"an answer nobody asked for", [&] { hand_out(); }},
      {"bytes of the wrong size",
       [&] {
         // One byte less than the record the export fills. The call still reports its scripted
         // status 0, so the mismatch is visible only in the fault count.
         answer("tarsel_missing_data_files", Answer().bytes(&list, sizeof list - 1));
         TarselStringList a{};
         EXPECT_EQ(api().tarsel_missing_data_files(&a), 0);
       }},
  };
  for (const auto& [label, run] : faults) {
    // The previous entry left a fault behind on purpose, so the count has to start again from zero
    // for the next one.
    script().reset();
    run();
    // Exactly one, not at least one: a fault counted twice would make the totals of the other
    // tests misleading.
    EXPECT_EQ(script().faults(), 1u) << label << "\n" << script().report();
  }
  // Without this the fault left by the last entry would still be there in TearDown, which demands
  // zero.
  script().reset();
}

// ---- missing data files and the default data directory ------------------

TEST_F(OnStandIn, MissingDataFilesFreesAFilledListOnceAndAnEmptyOneNever) {
  char first[] = "de440.bsp";
  // The byte 0xFF never occurs in valid UTF-8. The hex escape ends at the dot because a dot is not
  // a hex digit. The expected name has the bytes EF BF BD in its place, the UTF-8 form of the
  // replacement character U+FFFD.
  char bad[] = "bias\xff.dat";
  // A null entry in the middle checks that it becomes an empty string and that the names after it
  // keep their positions.
  char* items[] = {first, nullptr, bad};
  struct Case {
    const char* label;
    std::function<void()> script;
    std::vector<std::string> names;
    std::size_t free_calls;
  };
  const std::vector<Case> cases = {
      {"an empty list",
       [] {
         answer("tarsel_missing_data_files", Answer().out(TarselStringList{nullptr, 0}));
       },
       {},
       0},
      {"a failed copy that wrote nothing", [] { answer("tarsel_missing_data_files", Answer(-5).untouched()); }, {}, 0},
      {"three names, one null and one not UTF-8",
       [&] {
         answer("tarsel_missing_data_files",
                Answer().out(TarselStringList{items, 3}).allocates("tarsel_missing_data_files_free", items));
       },
       {"de440.bsp", "", "bias\xEF\xBF\xBD.dat"},
       1},
  };
  for (const Case& c : cases) {
    c.script();
    // This operation returns a plain list without an error, so the failed copy with status -5 and
    // the empty list both come out as no names.
    EXPECT_EQ(missing_data_files(), c.names) << c.label;
    // Both counts are compared with the same number, which is stricter than counting releases
    // alone: for an empty or failed list the free function must not even be called.
    EXPECT_EQ(calls("tarsel_missing_data_files_free"), c.free_calls) << c.label;
    EXPECT_EQ(released("tarsel_missing_data_files_free"), c.free_calls) << c.label;
    expect_clean(c.label);
  }
}

TEST_F(OnStandIn, DefaultDataDirFreesItsTextOnceAlsoWhenItIsRefused) {
  char dir[] = "/home/x/.tarsel";
  // 0xC3 opens a two-byte UTF-8 sequence, but the slash after it is not a continuation byte, so
  // the text is invalid. Here the wrapper refuses the whole value, whereas the file names above
  // are repaired.
  char bad[] = "/home/\xc3/.tarsel";
  char* const null_dir = nullptr;
  struct Case {
    const char* label;
    std::function<void()> script;
    // Holds the directory when ok is true and the error message otherwise, so one comparison
    // serves both outcomes.
    std::string value_or_error;
    bool ok;
    std::size_t frees;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [&] {
         char* p = dir;
         answer("tarsel_default_data_dir", Answer().out(p).allocates("tarsel_string_free", dir));
       },
       "/home/x/.tarsel", true, 1},
      {"a directory that is not UTF-8",
       [&] {
         char* p = bad;
         answer("tarsel_default_data_dir", Answer().out(p).allocates("tarsel_string_free", bad));
       },
       "default data dir is not valid UTF-8", false, 1},
      {"no directory", [&] { answer("tarsel_default_data_dir", Answer(-1, "HOME is not set").out(null_dir)); },
       "HOME is not set", false, 0},
  };
  for (const Case& c : cases) {
    c.script();
    const auto got = default_data_dir();
    ASSERT_EQ(got.ok(), c.ok) << c.label;
    EXPECT_EQ(got.ok() ? got.value() : got.error().message, c.value_or_error) << c.label;
    // The refused directory also expects one free: the text belongs to the caller as soon as the
    // engine returned it, whether or not it can be converted. Only the null directory expects no
    // call.
    EXPECT_EQ(calls("tarsel_string_free"), c.frees) << c.label;
    EXPECT_EQ(released("tarsel_string_free"), c.frees) << c.label;
    expect_clean(c.label);
  }
}

// ---- propagation ---------------------------------------------------------

// The module's propagation call: the owner exists before the call, so what
// the engine writes is freed also after a failed call or a refused record.
CallResult<PropagationResult> propagate(const char* export_name, std::uint64_t n_orbits) {
  EngineRecord<TarselPropagationResult> owner(api().tarsel_propagation_result_free);
  // The names are compared by content, since two equal C strings need not share an address. Null
  // inputs are enough here because the scripted answer does not depend on them.
  const std::int32_t status =
      std::strcmp(export_name, "tarsel_builtsystem_propagate") == 0
          ? api().tarsel_builtsystem_propagate(nullptr, nullptr, nullptr, n_orbits, nullptr, 0, nullptr, owner.get())
          : api().tarsel_propagate(nullptr, nullptr, n_orbits, nullptr, 0, nullptr, owner.get());
  // The returned error is built before the local owner is destroyed, so the engine's last error
  // text is read before the free call is made.
  if (status != 0) return Err{CallError::from_last_error(status)};
  // The owner is passed as an lvalue. A converted result takes the record along for later queries;
  // a refused one leaves it to be freed on the way out of this function.
  return PropagationResult::from_c(owner, n_orbits);
}

// A propagation result of one orbit as the engine could hand it out: two
// rows, their ids, an event and a mixture chain (handed out only when
// n_mixtures says so), every array held here. A case spoils one part.
struct PropagationParts {
  TarselPropagationRow rows[2]{};
  char id[8] = "2024 AB";
  // Both rows point at the same text. That is allowed because the strings are only read and the
  // record as a whole is released under one token.
  char* object_ids[2] = {id, id};
  char event_type[16] = "periapsis";
  TarselEventRow events[1]{};
  TarselStateParamCross wide[1]{};
  double ca_epochs[1] = {60001.5};
  std::uint64_t counts[1] = {1};
  std::uint64_t offsets[1] = {0};
  TarselMixtureComponent components[1]{};
  // There are two elements so that a record claiming two chains still describes real memory. The
  // second stays zeroed and is reached only by the case that sets n_mixtures to 2.
  TarselMixtureChain chains[2]{};
  std::uint64_t n_mixtures = 0;
  // Only the address of this byte is used, as handle and as token. Nothing of the handle's real
  // type exists there, so it must not be dereferenced.
  char retained = 0;  // where the engine's retained result would be

  PropagationParts() {
    for (int i = 0; i < 2; ++i) {
      // The rows get different epochs and states, 60000 with 1.0 and 60001 with 2.0, so a check on
      // the second row also notices rows that were swapped or repeated.
      rows[i].epoch_mjd_tdb = 60000.0 + i;
      rows[i].state[0] = 1.0 + i;
      rows[i].origin_naif_id = 10;
    }
    events[0].event_type = event_type;
    events[0].orbit_id = id;
    events[0].body_naif_id = 399;
    events[0].epoch_mjd_tdb = 60000.25;
    components[0].weight = 1.0;
    components[0].origin_naif_id = 10;
    // One chain with one close-approach epoch, whose count of 1 and offset of 0 select the single
    // component. This is the valid starting point that the chain cases below spoil in one place
    // each.
    chains[0] = TarselMixtureChain{id, ca_epochs, 1, counts, offsets, components, 1};
  }
  // Copying is deleted because the members point at each other. A copy's events, ids and chains
  // would still point into the original object.
  PropagationParts(const PropagationParts&) = delete;
  PropagationParts& operator=(const PropagationParts&) = delete;

  // The record is assembled from the current parts on each call, so a case must be applied before
  // this is called. The pointers stay valid only while the parts live.
  TarselPropagationResult record() {
    TarselPropagationResult r{};
    r.rows = rows;
    r.n_rows = 2;
    r.object_ids = object_ids;
    r.events = events;
    r.n_events = 1;
    // Without a chain both the pointer and the count are empty, so the plain case describes a run
    // that returned no mixtures at all.
    r.mixtures = n_mixtures ? chains : nullptr;
    r.n_mixtures = n_mixtures;
    r.handle = reinterpret_cast<TarselPropagationHandle*>(&retained);
    return r;
  }
  const void* token() const { return &retained; }
};

struct SpoiltRecord {
  const char* label;
  // Receives freshly built parts and changes them in place, before the record is taken from them.
  std::function<void(PropagationParts&)> spoil;
  std::string error;  // empty: the record converts
};

TEST_F(OnStandIn, PropagationFreesEveryResultOnceConvertedOrRefused) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<SpoiltRecord> cases = {
      {"rows, ids and an event", [](PropagationParts&) {}, ""},
      {"with its mixture chain", [](PropagationParts& p) { p.n_mixtures = 1; }, ""},
      {"row origin 2000000", [](PropagationParts& p) { p.rows[1].origin_naif_id = 2000000; },
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {"row origin 3000000", [](PropagationParts& p) { p.rows[0].origin_naif_id = 3000000; },
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"row frame 3", [](PropagationParts& p) { p.rows[1].frame = 3; }, "unknown frame code: 3"},
      {"covariance kind 9", [](PropagationParts& p) { p.rows[0].resolved_kind = 9; },
       "C ABI returned unknown covariance kind tag: 9"},
      {"wide column kind 9",
       [](PropagationParts& p) {
         p.wide[0].column.kind = 9;
         // The wide columns are attached to row 1 only. The count has to be set together with the
         // pointer, or the bad column would not be part of the record.
         p.rows[1].joint.state_param_cross = p.wide;
         p.rows[1].joint.n_state_param_cross = 1;
       },
       "the engine returned an unknown parameter-column kind 9"},
      {"chain offset past the components",
       [](PropagationParts& p) {
         p.n_mixtures = 1;
         // There is one component in total, so an offset of 2 is already out of range before any
         // count is added.
         p.offsets[0] = 2;
       },
       "mixture chain 0: components_offset[0] = 2 exceeds num_components_total = 1"},
      {"chain count past the components",
       [](PropagationParts& p) {
         p.n_mixtures = 1;
         // The offset of 0 is fine by itself, but 0 + 2 is more than the one component there is.
         // This reaches the check on the sum.
         p.counts[0] = 2;
       },
       "mixture chain 0: components_offset[0] = 0 + components_per_epoch[0] = 2 exceeds num_components_total = 1"},
      {"chain offset and count overflowing",
       [&](PropagationParts& p) {
         p.n_mixtures = 1;
         // The offset 1 equals the total and passes by itself. Adding the largest 64-bit count, 1
         // + 18446744073709551615, wraps to 0, which a plain comparison with the total would
         // accept. The expected message shows that the wrap itself is detected.
         p.offsets[0] = 1;
         p.counts[0] = kMax;
       },
       "mixture chain 0: components_offset[0] = 1 + components_per_epoch[0] = 18446744073709551615 overflows"},
      {"chain without epochs",
       [](PropagationParts& p) {
         p.n_mixtures = 1;
         // Only the pointer is cleared; the chain still claims one epoch, and that contradiction
         // is what must be refused.
         p.chains[0].ca_epochs_mjd_tdb = nullptr;
       },
       "mixture chain 0: null ca_epochs_mjd_tdb with num_ca_epochs = 1"},
      {"chain component origin 3000000",
       [](PropagationParts& p) {
         p.n_mixtures = 1;
         p.components[0].origin_naif_id = 3000000;
       },
       "C ABI returned unknown NAIF id for mixture component origin: 3000000"},
      {"two chains for one orbit", [](PropagationParts& p) { p.n_mixtures = 2; },
       "C ABI returned 2 mixture chains for 1 input orbits; the contract is one chain per orbit, or none at all "
       "when the run produced no sensitivity data"},
  };
  for (const char* export_name : {"tarsel_propagate", "tarsel_builtsystem_propagate"}) {
    for (const SpoiltRecord& c : cases) {
      const std::string label = std::string(export_name) + ": " + c.label;
      // The parts are rebuilt for each row because spoiling changes them for good. They are
      // declared outside the inner block so that the memory outlives the result referring to it.
      PropagationParts parts;
      c.spoil(parts);
      answer(export_name, Answer().out(parts.record()).allocates("tarsel_propagation_result_free", parts.token()));
      {
        // The block around the result makes it go out of scope before the release counts below are
        // read.
        auto result = propagate(export_name, 1);
        ASSERT_EQ(result.ok(), c.error.empty()) << label << ": " << (result.ok() ? "" : result.error().fmt());
        if (result.ok()) {
          // The result keeps the record for the later queries and frees it
          // when it goes.
          EXPECT_EQ(calls("tarsel_propagation_result_free"), 0u) << label;
          ASSERT_EQ(result->rows.size(), 2u) << label;
          EXPECT_EQ(result->rows[1].state[0], 2.0) << label;
          EXPECT_EQ(result->object_ids, (std::vector<std::string>{"2024 AB", "2024 AB"})) << label;
          ASSERT_EQ(result->events.size(), 1u) << label;
          EXPECT_EQ(result->events[0].event_type, "periapsis") << label;
          // One chain is expected even when the engine returned none: the converted result has an
          // entry per input orbit. It is then empty, so the component count equals n_mixtures, 0
          // or 1.
          ASSERT_EQ(result->chains.size(), 1u) << label;
          EXPECT_EQ(result->chains[0].components.size(), parts.n_mixtures) << label;
          // The handle has to come through unchanged, since later queries pass this record back to
          // the engine.
          EXPECT_EQ(result->record()->handle, parts.record().handle) << label;
        } else {
          EXPECT_EQ(result.error().message, c.error) << label;
          // The engine reported status 0 here. The -1 is the wrapper's own code for a record it
          // refused to convert.
          EXPECT_EQ(result.error().code, -1) << label;
        }
      }
      // One call for both outcomes. A refused record was freed when propagate returned, a
      // converted one when the block above ended.
      EXPECT_EQ(calls("tarsel_propagation_result_free"), 1u) << label;
      EXPECT_EQ(released("tarsel_propagation_result_free"), 1u) << label;
      expect_clean(label);
    }
  }
}

TEST_F(OnStandIn, AFailedPropagationReportsTheEngineErrorAndFreesWhatItWrote) {
  PropagationParts parts;
  // The record sits in a named variable because the table below stores an Answer that points at it
  // until it is queued. A temporary from record() would be gone by then.
  const TarselPropagationResult written = parts.record();
  struct Case {
    const char* label;
    Answer answer;
    std::size_t released;
  };
  const std::vector<Case> cases = {
      {"nothing written", Answer(-2, "Propagation error: step size underflow").untouched(), 0},
      // The engine writes only on success; an owner made before the call
      // frees a record written anyway.
      {"a record written before failing",
       Answer(-2, "Propagation error: step size underflow")
           .out(written)
           .allocates("tarsel_propagation_result_free", parts.token()),
       1},
  };
  for (const Case& c : cases) {
    answer("tarsel_propagate", c.answer);
    const auto result = propagate("tarsel_propagate", 1);
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().fmt(), "Propagation error: step size underflow (code -2)") << c.label;
    // The owner calls the free function even when the engine wrote nothing, so this count is 1 in
    // both cases. Only the release count tells whether there was something to give back.
    EXPECT_EQ(calls("tarsel_propagation_result_free"), 1u) << c.label;
    EXPECT_EQ(released("tarsel_propagation_result_free"), c.released) << c.label;
    expect_clean(c.label);
  }
}

// The module's covariance-series query: the engine's series is freed once,
// whether its rows convert or not.
CallResult<std::vector<TaggedCovariance>> covariance_series(const TarselPropagationResult* result) {
  TarselTaggedCovarianceSeries* raw = nullptr;
  const std::int32_t status = api().tarsel_propagation_covariance_series_cartesian(result, 0, &raw);
  // The owner is made before the status is looked at, so a series handed out along with a failure
  // would be freed too. unique_ptr does not call its deleter on null, so an untouched pointer
  // causes no free call.
  const std::unique_ptr<TarselTaggedCovarianceSeries, void (*)(TarselTaggedCovarianceSeries*)> series(
      raw, api().tarsel_tagged_covariance_series_free);
  if (status != 0) return Err{CallError::from_last_error(status)};
  // Success with a null series reads as no covariances, and the dereference below is never reached
  // with null.
  if (!series) return std::vector<TaggedCovariance>{};
  // The list is built before the local owner is destroyed, so the rows are still there while they
  // are converted.
  return TaggedCovariance::list_from_c(*series);
}

TEST_F(OnStandIn, CovarianceSeriesFreesTheSeriesOnceConvertedOrRefused) {
  struct Case {
    const char* label;
    std::function<void(TarselTaggedCovariance&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good rows", [](TarselTaggedCovariance&) {}, ""},
      {"quality 4", [](TarselTaggedCovariance& r) { r.quality = 4; },
       "C ABI returned unknown covariance quality tag: 4"},
      {"target functional 2", [](TarselTaggedCovariance& r) { r.target_functional = 2; },
       "C ABI returned unknown target functional tag: 2"},
      {"covariance kind 9", [](TarselTaggedCovariance& r) { r.kind = 9; },
       "C ABI returned unknown covariance kind tag: 9"},
      {"origin 2000000", [](TarselTaggedCovariance& r) { r.origin_naif_id = 2000000; },
       "C ABI returned unknown NAIF id for tagged-covariance origin: 2000000"},
      {"frame 3", [](TarselTaggedCovariance& r) { r.frame = 3; }, "unknown frame code: 3"},
  };
  // The series answers a query on a propagated result, as in the module.
  PropagationParts parts;
  // This result stays alive through the whole loop, because the queries are made on its record. It
  // therefore remains an outstanding allocation until the end of the test.
  answer("tarsel_propagate", Answer().out(parts.record()).allocates("tarsel_propagation_result_free", parts.token()));
  auto propagated = propagate("tarsel_propagate", 1);
  ASSERT_TRUE(propagated.ok()) << propagated.error().fmt();
  for (const Case& c : cases) {
    TarselTaggedCovariance rows[2]{};
    for (int i = 0; i < 2; ++i) {
      rows[i].epoch_mjd_tdb = 60000.0 + i;
      rows[i].origin_naif_id = 10;
      rows[i].solved_width = 6;
    }
    // The second row is spoiled, so a conversion that looked only at the first row would wrongly
    // succeed.
    c.spoil(rows[1]);
    TarselTaggedCovarianceSeries series{rows, 2};
    TarselTaggedCovarianceSeries* p = &series;
    answer("tarsel_propagation_covariance_series_cartesian",
           Answer().out(p).allocates("tarsel_tagged_covariance_series_free", &series));
    // The rows of this table are not separated by a reset, which would also forget the propagated
    // result still held. Counts are therefore compared with their values from just before the
    // query.
    const std::size_t frees_before = calls("tarsel_tagged_covariance_series_free");
    const std::size_t released_before = released("tarsel_tagged_covariance_series_free");
    const auto got = covariance_series(propagated->record());
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_EQ(got->size(), 2u) << c.label;
      EXPECT_EQ((*got)[1].epoch_mjd_tdb, 60001.0) << c.label;
    }
    EXPECT_EQ(calls("tarsel_tagged_covariance_series_free"), frees_before + 1) << c.label;
    EXPECT_EQ(released("tarsel_tagged_covariance_series_free"), released_before + 1) << c.label;
    // Only the propagated result is still out, held by its value.
    EXPECT_EQ(script().faults(), 1u) << c.label << "\n" << script().report();
    answer("tarsel_propagation_covariance_series_cartesian", Answer(-3, "orbit 0 has no covariance").untouched());
    const auto refused = covariance_series(propagated->record());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().fmt(), "orbit 0 has no covariance (code -3)");
    // The failed query left the pointer null, so the count has not moved since the successful
    // query of this row.
    EXPECT_EQ(calls("tarsel_tagged_covariance_series_free"), frees_before + 1) << c.label;
  }
  // Assigning an error destroys the propagation result held until now, which gives its record
  // back. This lets the release be counted inside the test.
  propagated = Err{CallError::local("dropped")};
  EXPECT_EQ(released("tarsel_propagation_result_free"), 1u);
}

// The module's joint query of one orbit at one epoch: the record is the
// caller's, its two wide arrays the engine's, freed once whether their
// columns convert or not.
CallResult<std::optional<WideCrossCovariance>> joint_at(const TarselPropagationResult* result) {
  TarselOrbitCovariance record{};
  const std::int32_t status = api().tarsel_propagation_joint_at(result, 0, 0, &record);
  // On a failure the record is taken as not filled, so this path returns without a free call.
  if (status != 0) return Err{CallError::from_last_error(status)};
  // The outcome is kept in a variable and not returned at once, because the arrays it is read from
  // are freed on the next line. A refusal is stored the same way and so passes through the same
  // free.
  auto wide = ParamColumn::list_from_c(record.state_param_cross, record.n_state_param_cross,
                                       record.param_pair_cross, record.n_param_pair_cross);
  api().tarsel_orbit_covariance_free(&record);
  return wide;
}

TEST_F(OnStandIn, JointQueryArraysAreFreedOnceConvertedOrRefused) {
  struct Case {
    const char* label;
    std::uint32_t kind, axis;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a thrust column", TARSEL_PARAM_KIND_THRUST, 2, ""},
      {"axis 3", TARSEL_PARAM_KIND_THRUST, 3,
       "the engine returned parameter-column axis 3 for kind " + std::to_string(TARSEL_PARAM_KIND_THRUST)},
      {"kind 9", 9, 0, "the engine returned an unknown parameter-column kind 9"},
  };
  for (const Case& c : cases) {
    TarselStateParamCross rows[1]{};
    rows[0].column.kind = c.kind;
    rows[0].column.segment = 1;
    rows[0].column.component = c.axis;
    // The value is placed at index 5 of a column with segment 1. In the good case, where the axis
    // is 2, it must be found again under the key thrust(1, 2) at the same index, which ties the
    // column's identity to its values.
    rows[0].values[5] = 2.5;
    TarselOrbitCovariance record{};
    record.state_param_cross = rows;
    record.n_state_param_cross = 1;
    answer("tarsel_propagation_joint_at", Answer().out(record).allocates("tarsel_orbit_covariance_free", rows));
    const auto got = joint_at(nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->state_param_cross.at(ParamColumn::thrust(1, 2))[5], 2.5);
    }
    EXPECT_EQ(released("tarsel_orbit_covariance_free"), 1u) << c.label;
    expect_clean(c.label);
  }
}

// ---- orbit batches -------------------------------------------------------

// The module's reading of an orbit batch (the three files and the small-body
// query): the batch is freed once after its orbits are copied or refused.
CallResult<OrbitBatch> read_orbits(const std::string& export_name) {
  // One owner serves all four exports, since they fill the same batch type and share a free
  // function. Any name other than the three file readers falls through to the small-body query.
  EngineRecord<TarselOrbitBatch> owner(api().tarsel_orbits_batch_free);
  std::int32_t status = 0;
  if (export_name == "tarsel_orbits_read_csv") {
    status = api().tarsel_orbits_read_csv("orbits.csv", owner.get());
  } else if (export_name == "tarsel_orbits_read_json") {
    status = api().tarsel_orbits_read_json("orbits.json", owner.get());
  } else if (export_name == "tarsel_orbits_read_parquet") {
    status = api().tarsel_orbits_read_parquet("orbits.parquet", owner.get());
  } else {
    const char* ids[] = {"99942"};
    status = api().tarsel_query_sbdb(ids, 1, nullptr, owner.get());
  }
  if (status != 0) return Err{CallError::from_last_error(status)};
  // The conversion copies what it needs out of the batch. The owner frees the batch when this
  // function returns, so the orbits must not keep pointers into it.
  return OrbitsBatch::to_orbits(*owner.get());
}

// Two orbits with their identifiers (the second without an object id), held
// here; a case spoils one part.
struct BatchParts {
  TarselOrbit orbits[2]{};
  char orbit_a[4] = "o-a";
  char orbit_b[4] = "o-b";
  char object_a[6] = "99942";
  char* orbit_ids[2] = {orbit_a, orbit_b};
  // The null in second place must become an absent object id, not an empty string.
  char* object_ids[2] = {object_a, nullptr};
  TarselStateParamCross wide[1]{};
  // The array pointer is a member of its own so that a case can set it to null while the orbits
  // themselves stay in place.
  TarselOrbit* orbits_array = orbits;

  BatchParts() {
    for (int i = 0; i < 2; ++i) {
      TarselOrbit& o = orbits[i];
      o.state.epoch_mjd_tdb = 60000.0;
      // Gives 0.9 and 1.0; the second value is the one checked after the conversion.
      o.state.elements[0] = 0.9 + 0.1 * i;
      o.state.origin = 10;
      // Value initialisation has left these fields at zero. They are set explicitly, like the
      // photometric code below, so that the unspoiled batch converts.
      o.non_grav_dt = std::numeric_limits<double>::quiet_NaN();
      o.non_grav_dt_variance = std::numeric_limits<double>::quiet_NaN();
      o.srp_amrat_variance = std::numeric_limits<double>::quiet_NaN();
      o.phot_system = -1;
    }
  }
  BatchParts(const BatchParts&) = delete;
  BatchParts& operator=(const BatchParts&) = delete;

  TarselOrbitBatch batch() { return TarselOrbitBatch{orbits_array, orbit_ids, object_ids, 2}; }
};

TEST_F(OnStandIn, OrbitBatchesAreFreedOnceCopiedOrRefused) {
  struct Case {
    const char* label;
    std::function<void(BatchParts&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two orbits", [](BatchParts&) {}, ""},
      {"origin 2000000", [](BatchParts& p) { p.orbits[1].state.origin = 2000000; },
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {"origin 3000000", [](BatchParts& p) { p.orbits[0].state.origin = 3000000; },
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"frame 3", [](BatchParts& p) { p.orbits[1].state.frame = 3; }, "unknown frame code: 3"},
      {"representation 4", [](BatchParts& p) { p.orbits[1].state.representation = 4; },
       "unknown representation code: 4"},
      {"Marsden column index 3",
       [](BatchParts& p) {
         p.wide[0].column.kind = TARSEL_PARAM_KIND_MARSDEN;
         p.wide[0].column.index = 3;
         p.orbits[1].state_param_cross = p.wide;
         p.orbits[1].n_state_param_cross = 1;
       },
       "the engine returned parameter-column index 3 for kind " + std::to_string(TARSEL_PARAM_KIND_MARSDEN)},
  };
  for (const char* export_name :
       {"tarsel_orbits_read_csv", "tarsel_orbits_read_json", "tarsel_orbits_read_parquet", "tarsel_query_sbdb"}) {
    for (const Case& c : cases) {
      const std::string label = std::string(export_name) + ": " + c.label;
      BatchParts parts;
      c.spoil(parts);
      // The token is the orbits array, the address the batch carries in its first field. One token
      // covers the whole batch, identifiers included.
      answer(export_name, Answer().out(parts.batch()).allocates("tarsel_orbits_batch_free", parts.orbits));
      const auto got = read_orbits(export_name);
      ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, label));
      if (got.ok()) {
        ASSERT_EQ(got->orbits.size(), 2u) << label;
        EXPECT_EQ(got->orbits[1].state.elements[0], 1.0) << label;
        EXPECT_EQ(got->orbit_ids, (std::vector<std::string>{"o-a", "o-b"})) << label;
        EXPECT_EQ(got->object_ids, (std::vector<std::optional<std::string>>{"99942", std::nullopt})) << label;
      }
      EXPECT_EQ(calls("tarsel_orbits_batch_free"), 1u) << label;
      EXPECT_EQ(released("tarsel_orbits_batch_free"), 1u) << label;
      expect_clean(label);
    }
  }
}

TEST_F(OnStandIn, ABatchWithoutItsOrbitsArrayIsRefusedAndStillFreed) {
  BatchParts parts;
  // The count of 2 and both id arrays stay in place, so the record contradicts itself in this one
  // point only.
  parts.orbits_array = nullptr;
  // Nothing the stand-in can count is handed out; the free call releases
  // the id arrays the engine would have allocated.
  answer("tarsel_orbits_read_csv", Answer().out(parts.batch()));
  const auto got = read_orbits("tarsel_orbits_read_csv");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "C ABI returned a null orbits array with count 2");
  EXPECT_EQ(calls("tarsel_orbits_batch_free"), 1u);

  answer("tarsel_orbits_read_json", Answer(-2, "json parse: expected value at line 1 column 1").untouched());
  const auto failed = read_orbits("tarsel_orbits_read_json");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().fmt(), "json parse: expected value at line 1 column 1 (code -2)");
  // There is no reset between the two halves, so the calls add up to 2. Nothing was registered as
  // an allocation, so the releases stay at 0 although the owner called the free function both
  // times.
  EXPECT_EQ(calls("tarsel_orbits_batch_free"), 2u);
  EXPECT_EQ(released("tarsel_orbits_batch_free"), 0u);
}

// ---- coordinate transforms ------------------------------------------------

// The module's transform: rows go out and come back in the caller's memory,
// so nothing is freed; a refused output row names its element.
CallResult<std::vector<StateRecord>> transform(std::span<const StateRecord> states) {
  auto rows = TransformInput::from_batch(states);
  // A state that cannot be turned into an engine row is reported here, before the engine is
  // called.
  if (!rows) return Err{std::move(rows).error()};
  // The output has as many rows as the input because the engine writes into this memory without
  // allocating any of its own.
  std::vector<TarselState> out(rows->size());
  const std::int32_t status =
      api().tarsel_transform_coordinates(nullptr, rows->data(), rows->size(), 0, 1, 10, out.data());
  if (status != 0) return Err{CallError::from_last_error(status)};
  return TransformOutput::to_states(out);
}

TEST_F(OnStandIn, TransformRowsComeBackCheckedWithNothingToFree) {
  std::vector<StateRecord> states(2);
  for (std::size_t i = 0; i < states.size(); ++i) {
    states[i].epoch = Epoch{60000.0 + static_cast<double>(i), TimeScale::Tdb};
    states[i].elements[0] = 1.0;
  }
  struct Case {
    const char* label;
    std::function<void(TarselState*)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two rows", [](TarselState*) {}, ""},
      {"frame 3 at element 1", [](TarselState* r) { r[1].frame = 3; },
       "batch element 1: unknown frame code: 3 (code -1)"},
      {"origin 3000000 at element 0", [](TarselState* r) { r[0].origin = 3000000; },
       "batch element 0: C ABI returned unknown NAIF id for origin: 3000000 (code -1)"},
      {"representation 7 at element 1", [](TarselState* r) { r[1].representation = 7; },
       "batch element 1: unknown representation code: 7 (code -1)"},
  };
  for (const Case& c : cases) {
    // The scripted output rows are unrelated to the input states. Their second element is 0.5 and
    // then 1.0, so the check on row 1 shows that the result was read from the output and not from
    // the input.
    TarselState rows[2]{};
    for (int i = 0; i < 2; ++i) {
      rows[i].epoch_mjd_tdb = 60000.0 + i;
      rows[i].elements[1] = 0.5 * (i + 1);
      rows[i].frame = 1;
      rows[i].origin = 10;
    }
    c.spoil(rows);
    // The two rows form one out argument, so their bytes go in as a single blob. Its size must
    // match the two states sent, as a blob of another size counts as a fault.
    answer("tarsel_transform_coordinates", Answer().bytes(rows, sizeof rows));
    const auto got = transform(states);
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[1].elements[1], 1.0);
      EXPECT_EQ((*got)[1].frame.value, Frame::EclipticJ2000);
    }
    EXPECT_EQ(calls("tarsel_transform_coordinates"), 1u) << c.label;
    expect_clean(c.label);
  }
  // The engine's own failure already names its element, and its text is expected to pass through
  // unchanged, without the batch prefix that refused rows get.
  answer("tarsel_transform_coordinates", Answer(-2, "element 1: cannot convert a hyperbolic state").untouched());
  const auto failed = transform(states);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().fmt(), "element 1: cannot convert a hyperbolic state (code -2)");
}

// ---- observations ----------------------------------------------------------

// Two optical rows and one radar row as the engine's arrays, held here.
struct ObservationParts {
  // Twenty-four characters and the terminator fill the array exactly. Both optical rows and the
  // radar row point at this one text.
  char time[25] = "2024-01-01T00:00:00.000Z";
  char remark[8] = "checked";
  TarselObservation optical[2]{};
  TarselRadarObservation radar[1]{};

  ObservationParts() {
    for (int i = 0; i < 2; ++i) {
      // Four bytes are copied: the three characters of the station code and its terminator.
      std::memcpy(optical[i].stn, i == 0 ? "I41" : "G96", 4);
      optical[i].obs_time = time;
      optical[i].ra = 10.0 + i;
      optical[i].n_stars = -1;
    }
    std::memcpy(radar[0].trx, "-14", 4);
    std::memcpy(radar[0].rcv, "-14", 4);
    radar[0].obs_time = time;
    radar[0].delay = 12.5;
    radar[0].com = -1;
    radar[0].remarks = remark;
  }
  // The rows point at the text members of the same object, so a copied object would refer to the
  // original's strings.
  ObservationParts(const ObservationParts&) = delete;
  ObservationParts& operator=(const ObservationParts&) = delete;
};

TEST_F(OnStandIn, ReadAdesHandsBothArraysToTheSetWhichFreesEachOnce) {
  ObservationParts parts;
  TarselObservation* optical = parts.optical;
  TarselRadarObservation* radar = parts.radar;
  const std::size_t n_optical = 2, n_radar = 1;
  // One answer fills four out arguments in the order of the export's parameters and registers two
  // allocations. Each array has its own free function and must come back with its own row count, 2
  // and 1.
  answer("tarsel_read_ades", Answer()
                                 .out(optical)
                                 .out(n_optical)
                                 .out(radar)
                                 .out(n_radar)
                                 .allocates("tarsel_observations_free", optical, n_optical)
                                 .allocates("tarsel_radar_observations_free", radar, n_radar));
  {
    auto set = read_ades("permID|stn\n");
    ASSERT_TRUE(set.ok()) << set.error().fmt();
    EXPECT_EQ(set->optical_count(), 2u);
    EXPECT_EQ(ObservationSet::to_rows(set->optical()[1]).stn, "G96");
    const auto rows = RadarObservation::from_c(set->radar(), set->radar_count());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].remarks, "checked");
    // The set holds the engine's arrays themselves and reads rows from them on demand, so nothing
    // may be freed while it lives.
    EXPECT_EQ(calls("tarsel_observations_free"), 0u);
    // A moved set hands its arrays on; only the last holder frees them.
    ObservationSet moved = std::move(set.value());
    // moved is destroyed first, then the emptied set. If the move had left the pointers behind,
    // the second destructor would free them again and TearDown would see the fault.
    EXPECT_EQ(moved.radar_count(), 1u);
  }
  EXPECT_EQ(released("tarsel_observations_free"), 1u);
  EXPECT_EQ(released("tarsel_radar_observations_free"), 1u);
}

TEST_F(OnStandIn, AFailedAdesReadFreesTheOpticalArrayItLeftBehind) {
  ObservationParts parts;
  TarselObservation* optical = parts.optical;
  const std::size_t n_optical = 2;
  struct Case {
    const char* label;
    Answer answer;
    std::string error;
    std::size_t optical_released;
  };
  const std::vector<Case> cases = {
      // A radar array that could not be allocated leaves the optical one,
      // which is then the caller's.
      {"the radar array failed",
       Answer(-5, "radar rows could not be allocated")
           .out(optical)
           .out(n_optical)
           .allocates("tarsel_observations_free", optical, n_optical),
       "radar rows could not be allocated (code -5)", 1},
      {"the text did not read", Answer(-2, "ADES parse error: no header").untouched(),
       "ADES parse error: no header (code -2)", 0},
  };
  for (const Case& c : cases) {
    answer("tarsel_read_ades", c.answer);
    const auto set = read_ades("permID|stn\n");
    ASSERT_FALSE(set.ok()) << c.label;
    EXPECT_EQ(set.error().fmt(), c.error) << c.label;
    EXPECT_EQ(released("tarsel_observations_free"), c.optical_released) << c.label;
    // With no radar array handed out, the radar free function must not be called at all, not even
    // with a null pointer.
    EXPECT_EQ(calls("tarsel_radar_observations_free"), 0u) << c.label;
    expect_clean(c.label);
  }
}

TEST_F(OnStandIn, ObservationSetsFromRowsFreeWhatTheEngineMadeOnEveryPath) {
  ObservationParts parts;
  TarselObservation* optical = parts.optical;
  TarselRadarObservation* radar = parts.radar;
  // A std::size_t variable, so that the scripted row count has the width of the out argument.
  const std::size_t one = 1;
  std::vector<ObservationRow> optical_rows(1);
  optical_rows[0].stn = "I41";
  optical_rows[0].obs_time = "2024-01-01T00:00:00Z";
  std::vector<RadarObservationRow> radar_rows(1);
  radar_rows[0].trx = radar_rows[0].rcv = "-14";
  radar_rows[0].obs_time = "2024-01-01T00:00:00Z";
  std::vector<RadarObservationRow> refused_radar = radar_rows;
  // The length is given because the constructor taking only a C string would stop at the NUL and
  // produce "a", a text the wrapper would accept.
  refused_radar[0].remarks = std::string("a\0b", 3);
  // Shared by three cases, each of which needs the optical array to exist before the radar part
  // succeeds or fails. It captures by reference, so the rows above must outlive the table.
  const auto optical_made = [&] {
    answer("tarsel_observations_from_array",
           Answer().out(optical).out(one).allocates("tarsel_observations_free", optical, one));
  };
  struct Case {
    const char* label;
    std::function<void()> script;
    const std::vector<RadarObservationRow>* radar;
    // Where no radar answer is scripted, the case also checks that the radar export is not
    // reached, since an unscripted call would count as a fault.
    std::string error;
    std::size_t optical_released, radar_released;
  };
  const std::vector<Case> cases = {
      {"both arrays",
       [&] {
         optical_made();
         answer("tarsel_radar_observations_from_array",
                Answer().out(radar).out(one).allocates("tarsel_radar_observations_free", radar, one));
       },
       &radar_rows, "", 1, 1},
      {"a radar row refused after the optical array was made", optical_made, &refused_radar,
       "remarks contains a NUL byte (code -1)", 1, 0},
      {"the radar array failed after the optical array was made",
       [&] {
         optical_made();
         answer("tarsel_radar_observations_from_array", Answer(-5, "out of memory").untouched().untouched());
       },
       &radar_rows, "out of memory (code -5)", 1, 0},
      // The engine sets its outputs to nothing first; an array handed out
      // with a failure is still freed.
      {"a failed optical copy that handed out an array",
       [&] {
         answer("tarsel_observations_from_array",
                Answer(-5, "out of memory").out(optical).out(one).allocates("tarsel_observations_free", optical, one));
       },
       &radar_rows, "out of memory (code -5)", 1, 0},
  };
  for (const Case& c : cases) {
    c.script();
    {
      // The block ends the set's life before the counts are read. A successful set frees both
      // arrays there; on the failing paths they were already freed inside from_rows.
      const auto set = ObservationSet::from_rows(optical_rows, *c.radar);
      ASSERT_NO_FATAL_FAILURE(expect_outcome(set, c.error, c.label, ErrorText::Formatted));
    }
    EXPECT_EQ(released("tarsel_observations_free"), c.optical_released) << c.label;
    EXPECT_EQ(released("tarsel_radar_observations_free"), c.radar_released) << c.label;
    expect_clean(c.label);
  }
}

// ---- geometry, ephemerides and built systems ---------------------------------

TEST_F(OnStandIn, BodyStatesAreFreedOnceConvertedOrRefused) {
  // Two epochs, in step with the two rows scripted for each case.
  const std::vector<Epoch> epochs = {Epoch{60000.0, TimeScale::Tdb}, Epoch{60001.0, TimeScale::Tdb}};
  struct Case {
    const char* label;
    std::function<void(TarselBodyState*)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two rows", [](TarselBodyState*) {}, ""},
      {"origin 2000000", [](TarselBodyState* r) { r[1].origin_naif_id = 2000000; },
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {"frame 3", [](TarselBodyState* r) { r[0].frame = 3; }, "unknown frame code: 3"},
  };
  for (const Case& c : cases) {
    TarselBodyState rows[2]{};
    for (int i = 0; i < 2; ++i) {
      rows[i].epoch_mjd_tdb = 60000.0 + i;
      rows[i].state[0] = 0.5 * (i + 1);
      rows[i].origin_naif_id = 10;
    }
    c.spoil(rows);
    answer("tarsel_get_states", Answer().out(TarselStateResult{rows, 2}).allocates("tarsel_state_result_free", rows));
    const auto got = Context::get_states(nullptr, Body(Body::Kind::Earth), Body(Body::Kind::Sun), epochs, 0);
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_EQ(got->size(), 2u);
      // The second row was given 0.5 * 2 = 1.0 as its first state component.
      EXPECT_EQ((*got)[1].elements[0], 1.0);
    }
    EXPECT_EQ(released("tarsel_state_result_free"), 1u) << c.label;
    expect_clean(c.label);
  }
  answer("tarsel_get_states", Answer(-2, "no ephemeris for body 399 at 60000").untouched());
  const auto failed = Context::get_states(nullptr, Body(Body::Kind::Earth), Body(Body::Kind::Sun), epochs, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().fmt(), "no ephemeris for body 399 at 60000 (code -2)");
  // The reset at the end of the last table row cleared the counts, so zero here speaks only of the
  // failed call.
  EXPECT_EQ(released("tarsel_state_result_free"), 0u);
}

TEST_F(OnStandIn, ObserverStatesAreFreedOnceConvertedOrRefused) {
  const std::vector<Epoch> epochs = {Epoch{60000.0, TimeScale::Tdb}};
  // Two codes at one epoch make the two rows that the scripted result holds.
  const std::vector<std::string> codes = {"I41", "500"};
  struct Case {
    const char* label;
    std::function<void(TarselObserverState*)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two rows", [](TarselObserverState*) {}, ""},
      {"origin 3000000", [](TarselObserverState* r) { r[1].origin_naif_id = 3000000; },
       "libtarsel returned an unknown origin NAIF id: 3000000"},
      {"frame 3", [](TarselObserverState* r) { r[1].frame = 3; }, "unknown frame code: 3"},
  };
  for (const Case& c : cases) {
    TarselObserverState rows[2]{};
    for (int i = 0; i < 2; ++i) {
      std::memcpy(rows[i].obs_code, i == 0 ? "I41" : "500", 4);
      rows[i].epoch_mjd_tdb = 60000.0;
      rows[i].observing_night = -1;
      rows[i].origin_naif_id = 399;
    }
    c.spoil(rows);
    answer("tarsel_get_observers",
           Answer().out(TarselObserverResult{rows, 2}).allocates("tarsel_observer_result_free", rows));
    const auto got = Context::get_observers(nullptr, codes, epochs, 0, Body(Body::Kind::Earth));
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[1].obs_code, "500");
    }
    EXPECT_EQ(released("tarsel_observer_result_free"), 1u) << c.label;
    expect_clean(c.label);
  }
}

TEST_F(OnStandIn, BuiltSystemDescriptionsAreFreedOnceConvertedOrRefused) {
  char path[] = "/data/de440.bsp";
  char sha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  char name[] = "earth_itrf93";
  struct Case {
    const char* label;
    std::function<void(TarselBuiltSystemDescription&, TarselKernelRecord*)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file and a built-in kernel", [](TarselBuiltSystemDescription&, TarselKernelRecord*) {}, ""},
      {"kernel kind 5", [](TarselBuiltSystemDescription&, TarselKernelRecord* k) { k[1].kind = 5; },
       "unknown kernel kind tag 5"},
      {"provenance 3", [](TarselBuiltSystemDescription&, TarselKernelRecord* k) { k[0].provenance = 3; },
       "unknown kernel provenance tag 3"},
      {"tier 3", [](TarselBuiltSystemDescription& d, TarselKernelRecord*) { d.force_model = 3; },
       "unknown force-model tier code 3"},
      {"a file kernel without its path",
       [](TarselBuiltSystemDescription&, TarselKernelRecord* k) { k[0].path = nullptr; },
       "FILE kernel record has a null path"},
  };
  for (const Case& c : cases) {
    TarselKernelRecord kernels[2]{};
    // A kernel read from a file carries a path, a checksum and a size but no name; the built-in
    // one carries only a name. The unused fields are null, so reading the wrong set for a
    // provenance would meet a null pointer.
    kernels[0] = TarselKernelRecord{TARSEL_KERNEL_KIND_SPK, TARSEL_KERNEL_PROVENANCE_FILE, path, sha, 1024, nullptr};
    kernels[1] =
        TarselKernelRecord{TARSEL_KERNEL_KIND_BPC, TARSEL_KERNEL_PROVENANCE_BUILT_IN, nullptr, nullptr, 0, name};
    std::int32_t perturbers[2] = {10, 399};
    TarselBuiltSystemDescription d{};
    d.force_model = 2;
    d.perturber_origins = perturbers;
    d.n_perturber_origins = 2;
    d.kernels = kernels;
    d.n_kernels = 2;
    // The description points at the kernel array, so a change to either is seen through the record
    // queued below.
    c.spoil(d, kernels);
    answer("tarsel_builtsystem_describe", Answer().out(d).allocates("tarsel_builtsystem_description_free", kernels));
    const auto got = BuiltSystem::describe(nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label));
    if (got.ok()) {
      ASSERT_EQ(got->kernels.size(), 2u);
      // std::get throws when the variant holds another alternative, so this also checks that the
      // provenance tag chose the right type.
      EXPECT_EQ(std::get<FileKernel>(got->kernels[0].provenance).path, "/data/de440.bsp");
      EXPECT_EQ(std::get<BuiltInKernel>(got->kernels[1].provenance).name, "earth_itrf93");
      EXPECT_EQ(got->perturber_origins, (std::vector<std::int32_t>{10, 399}));
    }
    EXPECT_EQ(released("tarsel_builtsystem_description_free"), 1u) << c.label;
    expect_clean(c.label);
  }
}

// The module's ephemeris call: the owner exists before the call and the
// conversion takes it over, so the result goes back once on every path.
CallResult<EphemerisResult> generate_ephemeris(const char* export_name) {
  // Until the last line this owner is responsible for the record, so a failing status frees it
  // here. On success the move hands that duty to the conversion.
  EngineRecord<TarselEphemerisResult> owner(api().tarsel_ephemeris_result_free);
  const std::int32_t status =
      std::strcmp(export_name, "tarsel_query_horizons") == 0
          ? api().tarsel_query_horizons(nullptr, 0, "500", nullptr, 0, nullptr, owner.get())
      : std::strcmp(export_name, "tarsel_builtsystem_generate_ephemeris") == 0
          ? api().tarsel_builtsystem_generate_ephemeris(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, owner.get())
          : api().tarsel_generate_ephemeris(nullptr, nullptr, 0, nullptr, 0, nullptr, owner.get());
  if (status != 0) return Err{CallError::from_last_error(status)};
  return EphemerisResult::from_c(std::move(owner));
}

TEST_F(OnStandIn, EphemerisResultsAreFreedOnceOnEveryPath) {
  char warning[] = "light-time iteration did not converge";
  char* warnings[] = {warning};
  TarselEphemerisRow entries[2]{};
  TarselEphemerisResult record{};
  record.entries = entries;
  record.n_entries = 2;
  record.warnings = warnings;
  record.n_warnings = 1;
  for (const char* export_name :
       {"tarsel_generate_ephemeris", "tarsel_builtsystem_generate_ephemeris", "tarsel_query_horizons"}) {
    // The record and its token are reused for every export. That works because the release is
    // checked and the script reset before the same address is handed out again.
    answer(export_name, Answer().out(record).allocates("tarsel_ephemeris_result_free", entries));
    {
      // The block ends the converted result before the releases are counted, so the count holds
      // whenever the result gives the record back.
      const auto got = generate_ephemeris(export_name);
      ASSERT_TRUE(got.ok()) << export_name << ": " << got.error().fmt();
      EXPECT_EQ(got->rows.size(), 2u) << export_name;
      EXPECT_EQ(got->warnings, std::vector<std::string>{warning}) << export_name;
    }
    EXPECT_EQ(released("tarsel_ephemeris_result_free"), 1u) << export_name;
    expect_clean(export_name);
    // An engine that fills its result and then fails still has it freed.
    answer(export_name,
           Answer(-4, "Propagation error: impact").out(record).allocates("tarsel_ephemeris_result_free", entries));
    const auto failed = generate_ephemeris(export_name);
    ASSERT_FALSE(failed.ok()) << export_name;
    // The result was written in full, yet only the error is reported: the status decides, not the
    // contents of the record.
    EXPECT_EQ(failed.error().fmt(), "Propagation error: impact (code -4)") << export_name;
    EXPECT_EQ(released("tarsel_ephemeris_result_free"), 1u) << export_name;
    expect_clean(export_name);
  }
}

// ---- observation plans ---------------------------------------------------------

TEST_F(OnStandIn, PlanResultsAreFreedOnceConvertedOrRefused) {
  Orbit orbit;
  orbit.state.epoch = Epoch{60000.0, TimeScale::Tdb};
  orbit.state.elements = {1.0, 0.0, 0.0, 0.0, 0.017, 0.0};
  orbit.state.origin = Body(Body::Kind::SolarSystemBarycenter);
  char orbit_id[] = "orbit_0";
  char code[] = "I41";
  char provenance[] = "snr supplied";
  char* provenances[] = {provenance};
  struct Case {
    const char* label;
    std::function<void(TarselPlanCandidate*)> spoil;
    std::int32_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an optical and a radar candidate", [](TarselPlanCandidate*) {}, 0, ""},
      {"candidate kind 2", [](TarselPlanCandidate* c) { c[0].kind = 2; }, 0,
       "C ABI returned an unknown plan-candidate kind: 2 (code -1)"},
      {"radar mode 3", [](TarselPlanCandidate* c) { c[1].radar_mode = 3; }, 0,
       "C ABI returned an unknown radar mode tag for a radar candidate: 3 (code -1)"},
      // The result sits in its owner from the call on.
      {"a result written before failing", [](TarselPlanCandidate*) {}, -3, "planning failed: singular prior (code -3)"},
  };
  for (const Case& c : cases) {
    TarselPlanCandidate candidates[2]{};
    candidates[0].obs_code = code;
    candidates[0].kind = TARSEL_PLAN_KIND_OPTICAL;
    // The optical candidate carries -1 as its radar mode and still converts, while the radar
    // candidate is refused for mode 3.
    candidates[0].radar_mode = -1;
    candidates[1].candidate_index = 1;
    candidates[1].kind = TARSEL_PLAN_KIND_RADAR;
    candidates[1].radar_provenance = provenances;
    candidates[1].n_radar_provenance = 1;
    candidates[1].radar_mode = 2;
    c.spoil(candidates);
    TarselPlanResult record{};
    record.orbit_id = orbit_id;
    record.candidates = candidates;
    record.n_candidates = 2;
    // The error text is scripted for the successful rows as well. It must appear only when the
    // status is not zero, so these rows also check that a leftover text is not mistaken for a
    // failure.
    answer(
        "tarsel_evaluate_plan",
        Answer(c.status, "planning failed: singular prior").out(record).allocates("tarsel_plan_result_free", orbit_id));
    const auto got = Context::evaluate_plan(nullptr, orbit, std::nullopt, {}, PlanningConfig{});
    ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, c.label, ErrorText::Formatted));
    if (got.ok()) {
      EXPECT_EQ(got->orbit_id, "orbit_0");
      ASSERT_EQ(got->candidates.size(), 2u);
      EXPECT_EQ(std::get<PlanRadarValues>(got->candidates[1].kind).radar_provenance,
                std::vector<std::string>{"snr supplied"});
    }
    EXPECT_EQ(released("tarsel_plan_result_free"), 1u) << c.label;
    expect_clean(c.label);
  }
}

// ---- orbit-determination results ---------------------------------------------

// A fitted orbit's result with five residual rows (statuses 0, 12, 15, 16
// and -1) and a warning, held here; a case spoils one part.
struct OdParts {
  TarselResidualRow residuals[5]{};
  char warning[24] = "arc shorter than a day";
  char* warnings[1] = {warning};
  TarselOdResult record{};

  OdParts() {
    // The codes are chosen around the edge of the known range: 12 and 15 are recognised, while 16
    // lies just above and -1 below.
    const std::int32_t codes[5] = {0, 12, 15, 16, -1};
    for (int i = 0; i < 5; ++i) {
      std::memcpy(residuals[i].obs_code, "I41", 4);
      residuals[i].epoch_mjd_tdb = 60000.0 + i;
      residuals[i].rejection_reason = codes[i];
    }
    record.orbit.epoch_mjd_tdb = 60002.0;
    record.orbit.origin_naif_id = 10;
    record.residuals = residuals;
    record.n_residuals = 5;
    record.warnings = warnings;
    record.n_warnings = 1;
    // These fields are set away from zero because zero would be a usable slot number or count in a
    // record that was merely value-initialised.
    record.marsden_slot = record.dt_slot = record.amrat_slot = -1;
    record.final_solve_iterations = -1;
    record.gn_step_qnorm = record.mu_final = std::numeric_limits<double>::quiet_NaN();
  }
  // The record points at the residuals and warnings of this same object, so the parts must stay
  // where they were built.
  OdParts(const OdParts&) = delete;
  OdParts& operator=(const OdParts&) = delete;
};

// A fit's result from each export that fills one: the wrapper's refine on a
// context and on a built system, and for a session's refine and history the
// way the module takes them, the owner made before the call.
CallResult<OdResult> fitted(const std::string& export_name) {
  if (export_name == "tarsel_refine") return Context::refine(nullptr, Orbit{}, nullptr, 0, OdConfig{});
  if (export_name == "tarsel_builtsystem_refine") {
    return BuiltSystem::refine(nullptr, nullptr, Orbit{}, nullptr, 0, OdConfig{});
  }
  EngineRecord<TarselOdResult> owner(api().tarsel_od_result_free);
  const std::int32_t status = export_name == "tarsel_session_refine"
                                  ? api().tarsel_session_refine(nullptr, nullptr, owner.get())
                                  : api().tarsel_session_get_history(nullptr, 0, owner.get());
  if (status != 0) return Err{CallError::from_last_error(status)};
  // Unlike a propagation result, a fit keeps nothing of the engine's record. It is copied out here
  // and the owner frees the record on return.
  return OdResult::from_c(*owner.get());
}

TEST_F(OnStandIn, FitResultsAreFreedOnceConvertedOrRefused) {
  struct Case {
    const char* label;
    std::function<void(TarselOdResult&)> spoil;
    std::string error;  // the refusal's opening words; empty: it converts
  };
  const std::vector<Case> cases = {
      {"residuals and a warning", [](TarselOdResult&) {}, ""},
      {"layout width 21",
       [](TarselOdResult& r) {
         // The flag has to be set as well, because it declares the covariance whose width is being
         // spoiled. The width 21 is one above the capacity of 20 named in the message.
         r.has_solved_covariance = 1;
         r.solved_width = 21;
       },
       "the engine returned layout_width 21, above the 20 its record holds"},
      {"four thrust slots",
       [](TarselOdResult& r) {
         r.has_solved_covariance = 1;
         // The width is set to an acceptable 6 so that the refusal comes from the slot count, 4
         // against a capacity of 3.
         r.solved_width = 6;
         r.n_thrust_slots = 4;
       },
       "the engine returned n_thrust_slots 4, above the 3 its record holds"},
      {"four thrust segments", [](TarselOdResult& r) { r.n_thrust_correction_covariances = 4; },
       "the engine returned n_thrust_segments 4, above the 3 its record holds"},
      {"disposition 3 at thrust[1] before a bad marsden",
       [](TarselOdResult& r) {
         // Two dispositions are bad at once, 3 for thrust[1] and 7 for Marsden. The expected
         // message names the thrust one, which fixes the order in which the fields are checked.
         r.thrust_dispositions[1] = 3;
         r.marsden_disposition = 7;
       },
       "the engine returned 3 for the thrust[1] disposition, which is not fixed (0), solved (1) or considered (2)"},
      {"origin 3000000", [](TarselOdResult& r) { r.orbit.origin_naif_id = 3000000; },
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"frame 3", [](TarselOdResult& r) { r.orbit.frame = 3; }, "unknown frame code: 3"},
      {"a Keplerian covariance",
       [](TarselOdResult& r) {
         // This row expects success: a covariance in another representation is no reason to refuse
         // the fit.
         r.orbit.has_covariance = 1;
         r.covariance_representation = 1;
       },
       ""},
      {"warnings counted behind a null array",
       [](TarselOdResult& r) {
         r.warnings = nullptr;
         // A count without an array must be refused, not read as an empty list, since warnings
         // would otherwise be lost unnoticed.
         r.n_warnings = 2;
       },
       "the engine returned a null warnings array with count 2"},
      {"solve-for code 4", [](TarselOdResult& r) { r.solve_for_used = 4; },
       "the engine returned 4 for solve_for_used, which is not state_only (0)"},
  };
  for (const char* export_name :
       {"tarsel_refine", "tarsel_builtsystem_refine", "tarsel_session_refine", "tarsel_session_get_history"}) {
    for (const Case& c : cases) {
      const std::string label = std::string(export_name) + ": " + c.label;
      OdParts parts;
      c.spoil(parts.record);
      answer(export_name, Answer().out(parts.record).allocates("tarsel_od_result_free", parts.residuals));
      const auto got = fitted(export_name);
      ASSERT_EQ(got.ok(), c.error.empty()) << label << ": " << (got.ok() ? "" : got.error().fmt());
      if (got.ok()) {
        ASSERT_EQ(got->residuals.size(), 5u) << label;
        // Codes 12 and 15 are kept; 16 and -1 read as no status.
        const ResidualStatus expected[5] = {ResidualStatus::Accepted, ResidualStatus::SpacecraftKernelMissing,
                                            ResidualStatus::PerObservationSiteRequired, ResidualStatus::NotEvaluated,
                                            ResidualStatus::NotEvaluated};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got->residuals[i].rejection_reason, expected[i]) << label << " " << i;
        EXPECT_EQ(got->warnings, std::vector<std::string>{"arc shorter than a day"}) << label;
      } else {
        // Only as many characters as the case gives are compared, so the message may continue
        // after them. A message shorter than expected still fails.
        EXPECT_EQ(got.error().message.substr(0, c.error.size()), c.error) << label;
      }
      // The converted result is still in scope at this point. A count of 1 therefore shows that
      // the record was freed during the call and that the result lives on its own copies.
      EXPECT_EQ(calls("tarsel_od_result_free"), 1u) << label;
      EXPECT_EQ(released("tarsel_od_result_free"), 1u) << label;
      expect_clean(label);
    }
  }
}

TEST_F(OnStandIn, AFailedFitReportsTheEngineErrorAndFreesWhatItWrote) {
  OdParts parts;
  struct Case {
    const char* label;
    // The stored answer points at parts.record, which is declared before the table and outlives
    // it.
    Answer answer;
    std::size_t released;
  };
  const std::vector<Case> cases = {
      {"nothing written", Answer(-2, "session.refine failed: singular normal matrix").untouched(), 0},
      {"a result written before failing",
       Answer(-2, "session.refine failed: singular normal matrix")
           .out(parts.record)
           .allocates("tarsel_od_result_free", parts.residuals),
       1},
  };
  for (const Case& c : cases) {
    answer("tarsel_session_refine", c.answer);
    const auto got = fitted("tarsel_session_refine");
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().fmt(), "session.refine failed: singular normal matrix (code -2)") << c.label;
    EXPECT_EQ(released("tarsel_od_result_free"), c.released) << c.label;
    expect_clean(c.label);
  }
}

TEST_F(OnStandIn, AFailedRefineOrEvaluateReportsTheEngineErrorWithNothingToFree) {
  // Each lambda makes the call and returns the error by value, because its deduced return type
  // drops the reference. The error thus survives the temporary result it came from.
  const std::vector<std::pair<const char*, std::function<CallError()>>> calls_made = {
      {"tarsel_refine", [] { return Context::refine(nullptr, Orbit{}, nullptr, 0, OdConfig{}).error(); }},
      {"tarsel_builtsystem_refine",
       [] { return BuiltSystem::refine(nullptr, nullptr, Orbit{}, nullptr, 0, OdConfig{}).error(); }},
      {"tarsel_evaluate", [] { return Context::evaluate(nullptr, Orbit{}, nullptr, 0, OdConfig{}).error(); }},
      {"tarsel_builtsystem_evaluate",
       [] { return BuiltSystem::evaluate(nullptr, nullptr, Orbit{}, nullptr, 0, OdConfig{}).error(); }},
  };
  for (const auto& [export_name, run] : calls_made) {
    // The engine writes its result only on success.
    answer(export_name, Answer(-21, "built system was made for another frame").untouched());
    const CallError error = run();
    EXPECT_EQ(error.fmt(), "built system was made for another frame (code -21)") << export_name;
    // No allocation was scripted, so this confirms that the wrapper freed nothing foreign and made
    // no further engine call.
    expect_clean(export_name);
  }
}

TEST_F(OnStandIn, EvaluationsAreFreedOnceWithTheirResidualStatuses) {
  OdParts parts;  // its residual rows
  TarselEvaluateResult record{};
  record.residuals = parts.residuals;
  record.n_residuals = 5;
  record.num_obs = 5;
  record.chi2 = 3.5;
  for (const char* export_name : {"tarsel_evaluate", "tarsel_builtsystem_evaluate"}) {
    answer(export_name, Answer().out(record).allocates("tarsel_evaluate_result_free", parts.residuals));
    const auto got = std::strcmp(export_name, "tarsel_evaluate") == 0
                         ? Context::evaluate(nullptr, Orbit{}, nullptr, 0, OdConfig{})
                         : BuiltSystem::evaluate(nullptr, nullptr, Orbit{}, nullptr, 0, OdConfig{});
    ASSERT_TRUE(got.ok()) << export_name << ": " << got.error().fmt();
    ASSERT_EQ(got->residuals.size(), 5u);
    // The scripted codes 12, 15, 16 and -1 must read the same way as in a fit result: two named
    // statuses, then two that are not evaluated.
    EXPECT_EQ(got->residuals[1].rejection_reason, ResidualStatus::SpacecraftKernelMissing);
    EXPECT_EQ(got->residuals[2].rejection_reason, ResidualStatus::PerObservationSiteRequired);
    EXPECT_EQ(got->residuals[3].rejection_reason, ResidualStatus::NotEvaluated);
    EXPECT_EQ(got->residuals[4].rejection_reason, ResidualStatus::NotEvaluated);
    EXPECT_EQ(got->summary.num_obs, 5u);
    EXPECT_EQ(got->summary.chi2, 3.5);
    // Counted while the evaluation is still in scope, so its residuals and summary must be copies.
    EXPECT_EQ(released("tarsel_evaluate_result_free"), 1u) << export_name;
    expect_clean(export_name);
  }
}

// Determination results of two objects: a delivered fit and a failure.
struct DetermineParts {
  OdParts fit;
  char delivered_id[6] = "2008A";
  char failed_id[6] = "2008B";
  char failure[16] = "IOD failed: x";
  char unmatched[8] = "orbit_3";
  char* unmatched_ids[1] = {unmatched};
  TarselDetermineOutcome outcomes[2]{};
  TarselDetermineResults record{};

  DetermineParts() {
    outcomes[0].object_id = delivered_id;
    outcomes[0].delivered = 1;
    // A shallow copy: the outcome's residuals and warnings still point into fit, which lives in
    // the same object.
    outcomes[0].result = fit.record;
    outcomes[1].object_id = failed_id;
    // This outcome leaves delivered at zero, so its error and status are what counts, not the
    // empty result beside them.
    outcomes[1].error = failure;
    outcomes[1].status = TARSEL_DETERMINE_STATUS_IOD_FAILED;
    record.outcomes = outcomes;
    record.n_outcomes = 2;
    record.unmatched_orbit_ids = unmatched_ids;
    record.n_unmatched_orbit_ids = 1;
  }
  DetermineParts(const DetermineParts&) = delete;
  DetermineParts& operator=(const DetermineParts&) = delete;
};

TEST_F(OnStandIn, DeterminationsAreFreedOnceConvertedOrRefused) {
  struct Case {
    const char* label;
    std::function<void(DetermineParts&)> spoil;
    std::int32_t status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a fit and a failure", [](DetermineParts&) {}, 0, ""},
      // Nothing delivered is still a filled result.
      {"no fit delivered",
       [](DetermineParts& p) {
         // Copying the second outcome over the first makes both of them failures. The object id is
         // then put back, because the common checks expect 2008A first. With status -4 the call
         // still has to convert, unlike the -2 at the end of this test.
         p.outcomes[0] = p.outcomes[1];
         p.outcomes[0].object_id = p.delivered_id;
       },
       -4, ""},
      {"failure code 12", [](DetermineParts& p) { p.outcomes[1].status = 12; }, 0, ""},
      {"a delivered fit of width 21",
       [](DetermineParts& p) {
         p.outcomes[0].result.has_solved_covariance = 1;
         // A fit nested in an outcome passes the same limits as a single fit, and one bad fit
         // refuses the whole result.
         p.outcomes[0].result.solved_width = 21;
       },
       0, "the engine returned layout_width 21, above the 20 its record holds"},
  };
  const ObservationSet none;
  for (const char* export_name : {"tarsel_determine", "tarsel_builtsystem_determine"}) {
    for (const Case& c : cases) {
      const std::string label = std::string(export_name) + ": " + c.label;
      DetermineParts parts;
      c.spoil(parts);
      // One token stands for the entire result, the nested fit included, so no separate free is
      // expected for its residuals.
      answer(export_name, Answer(c.status, "no object delivered")
                              .out(parts.record)
                              .allocates("tarsel_determine_results_free", parts.outcomes));
      const auto got = std::strcmp(export_name, "tarsel_determine") == 0
                           ? Context::determine(nullptr, none, std::nullopt, OdConfig{})
                           : BuiltSystem::determine(nullptr, nullptr, none, std::nullopt, OdConfig{});
      ASSERT_NO_FATAL_FAILURE(expect_outcome(got, c.error, label));
      if (got.ok()) {
        ASSERT_EQ(got->outcomes.size(), 2u) << label;
        EXPECT_EQ(got->outcomes[0].object_id, "2008A") << label;
        // get_if gives null when the outcome is not a failure, so the next line can stop the test
        // before the pointer is used.
        const auto* failed = std::get_if<DetermineFailure>(&got->outcomes[1].outcome);
        ASSERT_NE(failed, nullptr) << label;
        EXPECT_EQ(failed->error, "IOD failed: x") << label;
        // Code 12 is kept as it came but classified as Unknown; the scripted IOD status maps to
        // its own kind. Neither makes the call fail.
        EXPECT_EQ(failed->error_kind,
                  failed->code == 12 ? DetermineFailure::Kind::Unknown : DetermineFailure::Kind::Iod)
            << label;
        EXPECT_EQ(got->unmatched_orbit_ids, std::vector<std::string>{"orbit_3"}) << label;
      }
      EXPECT_EQ(released("tarsel_determine_results_free"), 1u) << label;
      expect_clean(label);
    }
  }
  answer("tarsel_determine", Answer(-2, "no observations").untouched());
  const auto failed = Context::determine(nullptr, none, std::nullopt, OdConfig{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().fmt(), "no observations (code -2)");
  EXPECT_EQ(released("tarsel_determine_results_free"), 0u);
}

TEST_F(OnStandIn, ASessionReleasesItsObservationSetOnEveryPath) {
  ObservationParts rows;
  TarselObservation* optical = rows.optical;
  TarselRadarObservation* radar = rows.radar;
  const std::size_t n_optical = 2, n_radar = 1;
  char session_byte = 0;  // where the engine's session would be
  auto* handle = reinterpret_cast<TarselSession*>(&session_byte);
  // A typed null, so that the scripted bytes have the size of the session pointer the engine would
  // write.
  TarselSession* const no_session = nullptr;
  OdConfig refused;
  // The length of 8 carries the text past the NUL at index 4. Without it the string would end at
  // "bias" and be accepted.
  refused.debiasing.bias_dat_path = std::string("bias\0.dat", 8);
  struct Case {
    const char* label;
    std::function<void()> script;
    const OdConfig* config;
    std::string error;
  };
  const OdConfig plain;
  const std::vector<Case> cases = {
      {"a session",
       [&] { answer("tarsel_session_new", Answer().out(handle).allocates("tarsel_session_free", handle)); }, &plain,
       ""},
      {"no session",
       [&] { answer("tarsel_session_new", Answer(-1, "no observations left after masking").out(no_session)); },
       &plain, "no observations left after masking (code -1)"},
      // Refused before the engine sees anything.
      {"settings refused", [] {}, &refused, "debiasing.bias_dat_path contains a NUL byte (code -1)"},
  };
  for (const Case& c : cases) {
    // Each row needs a new set, since the previous one was moved into the session call and its
    // arrays have been given back.
    answer("tarsel_read_ades", Answer()
                                   .out(optical)
                                   .out(n_optical)
                                   .out(radar)
                                   .out(n_radar)
                                   .allocates("tarsel_observations_free", optical, n_optical)
                                   .allocates("tarsel_radar_observations_free", radar, n_radar));
    auto set = read_ades("permID|stn\n");
    ASSERT_TRUE(set.ok()) << set.error().fmt();
    c.script();
    // The set is moved in, so the call is responsible for its arrays from here on, even when the
    // settings are refused before the engine is asked for a session.
    const auto session = Session::make(std::move(set.value()), *c.config);
    ASSERT_NO_FATAL_FAILURE(expect_outcome(session, c.error, c.label, ErrorText::Formatted));
    // The set goes as soon as the engine has its copies, radar rows
    // included.
    EXPECT_EQ(released("tarsel_observations_free"), 1u) << c.label;
    EXPECT_EQ(released("tarsel_radar_observations_free"), 1u) << c.label;
    if (session.ok()) {
      EXPECT_EQ(session.value(), handle);
      // The value is the bare engine handle without an owner, so the test gives it back itself.
      // Skipping this would leave an allocation outstanding for the check below.
      api().tarsel_session_free(session.value());
      EXPECT_EQ(released("tarsel_session_free"), 1u);
    }
    expect_clean(c.label);
  }
}

}}  // namespace
}  // namespace tarsel
