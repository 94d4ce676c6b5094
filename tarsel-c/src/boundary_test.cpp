// The boundary helpers that later exports build on: message storage, the
// engine-error status mapping, the missing-data-files list and the guard.
#include "boundary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

using Kind = trelline::EngineError::Kind;

// Runs f on a fresh thread, so every case starts with an empty slot.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(Boundary, MessageWithEmbeddedNulBecomesUnknownError) {
  on_fresh_thread([] {
    set_last_error(std::string_view("bad\0text", 8));
    ASSERT_NE(last_error(), nullptr);
    EXPECT_STREQ(last_error(), "unknown error");
    set_last_error("plain");
    EXPECT_STREQ(last_error(), "plain");
  });
}

TEST(Boundary, ToCStringCopiesAndRefusesNul) {
  char* s = to_c_string("kernel.bsp");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "kernel.bsp");
  std::free(s);
  char* q = to_c_string(std::string_view("a\0b", 3));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "?");
  std::free(q);
  char* e = to_c_string("");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  std::free(e);
  // A default view has a null data pointer (caught by the sanitised build).
  char* n = to_c_string(std::string_view());
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "");
  std::free(n);
}

struct KindCase {
  trelline::EngineError error;
  std::int32_t status;
  const char* message;
};

TEST(Boundary, EngineErrorsMapToTheirStatusAndMessage) {
  const KindCase cases[] = {
      {trelline::EngineError::io("disk full"), -5, "I/O error: disk full"},
      {trelline::EngineError::malformed_data("bad row"), -2, "Malformed data: bad row"},
      {trelline::EngineError::data_download_failed("HTTP 503"), -2, "Data download failed: HTTP 503"},
      {trelline::EngineError::data_unavailable("offline"), -2, "Data unavailable: offline"},
      {trelline::EngineError::invalid_argument("n < 0"), -1, "Invalid argument: n < 0"},
      {trelline::EngineError::propagation("diverged"), -4, "Propagation error: diverged"},
      {trelline::EngineError::system_build("no Earth"), -2, "System build error: no Earth"},
      {trelline::EngineError::transform("x"), -3, "Transform error: x"},
      {trelline::EngineError::daf("short file"), -2, "DAF error: short file"},
      {trelline::EngineError::tpc("no GM"), -2, "TPC error: no GM"},
  };
  for (const auto& c : cases) {
    on_fresh_thread([&] {
      EXPECT_EQ(set_last_error_from(c.error), c.status) << c.message;
      ASSERT_NE(last_error(), nullptr);
      EXPECT_STREQ(last_error(), c.message);
    });
  }
  // Every kind has a code; the ones without a text constructor yet included.
  EXPECT_EQ(status_of(Kind::EphemerisOverlap), -1);
  EXPECT_EQ(status_of(Kind::SigmaPointFallback), -1);
  EXPECT_EQ(status_of(Kind::EarthOrientationCoverage), -2);
  EXPECT_EQ(status_of(Kind::EarthKernelInsufficient), -2);
}

TEST(Boundary, MissingDataFilesFillTheListAndAnyMessageEmptiesIt) {
  on_fresh_thread([] {
    const auto err = trelline::EngineError::missing_data_files({"a", "b", std::string("c\0d", 3)});
    EXPECT_EQ(set_last_error_from(err), -2);
    // The message holds the NUL too, so it is replaced; the list keeps the
    // other names and marks the bad one.
    EXPECT_STREQ(last_error(), "unknown error");
    const auto* list = missing_data_files();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_STREQ((*list)[0], "a");
    EXPECT_STREQ((*list)[1], "b");
    EXPECT_STREQ((*list)[2], "?");

    set_last_error("another failure");
    EXPECT_TRUE(missing_data_files()->empty());
  });
  on_fresh_thread([] {
    EXPECT_EQ(set_last_error_from(trelline::EngineError::missing_data_files({"a", "b"})), -2);
    EXPECT_STREQ(last_error(), "Missing data files: a, b");
    EXPECT_EQ(set_last_error_from(trelline::EngineError::missing_data_files({})), -2);
    EXPECT_STREQ(last_error(), "Missing data files: ");
    EXPECT_TRUE(missing_data_files()->empty());
  });
}

TEST(Boundary, GuardTurnsEveryExceptionIntoThePanicStatus) {
  on_fresh_thread([] {
    EXPECT_EQ(guarded_status("tarsel_propagate", []() -> std::int32_t { throw std::runtime_error("x"); }),
              -99);
    EXPECT_STREQ(last_error(), "panic in tarsel_propagate");
    EXPECT_EQ(guarded_status("tarsel_refine", []() -> std::int32_t { throw 42; }), -99);
    EXPECT_STREQ(last_error(), "panic in tarsel_refine");
    // A fatal engine error keeps its explanation after the standard text.
    EXPECT_EQ(guarded<char*>("tarsel_session_new", nullptr,
                             []() -> char* { throw trelline::FatalError("epoch is not finite"); }),
              nullptr);
    EXPECT_STREQ(last_error(), "panic in tarsel_session_new: epoch is not finite");
    // Success passes the body's value through and leaves the slot alone.
    EXPECT_EQ(guarded_status("tarsel_propagate", [] { return 0; }), 0);
    EXPECT_STREQ(last_error(), "panic in tarsel_session_new: epoch is not finite");
    bool ran = false;
    guarded_silent([&] {
      ran = true;
      throw std::runtime_error("dropped");
    });
    EXPECT_TRUE(ran);
    EXPECT_STREQ(last_error(), "panic in tarsel_session_new: epoch is not finite");
  });
}

// Exhausted memory is no fault of the library: the header's allocation
// status (-5) with a text that says so, in every form of the guard (a
// status export whatever its panic status, a pointer export).
TEST(Boundary, GuardReportsExhaustedMemoryAsAllocationFailure) {
  on_fresh_thread([] {
    EXPECT_EQ(guarded_status("tarsel_refine", []() -> std::int32_t { throw std::bad_alloc(); }), -5);
    EXPECT_STREQ(last_error(), "out of memory in tarsel_refine");
    EXPECT_EQ(guarded<std::int32_t>("compute_b_planes", -3,
                                    []() -> std::int32_t { throw std::bad_array_new_length(); }),
              -5);
    EXPECT_STREQ(last_error(), "out of memory in compute_b_planes");
    EXPECT_EQ(guarded<char*>("tarsel_default_data_dir", nullptr, []() -> char* { throw std::bad_alloc(); }), nullptr);
    EXPECT_STREQ(last_error(), "out of memory in tarsel_default_data_dir");
  });
}

}}  // namespace
}  // namespace tarsel::capi
