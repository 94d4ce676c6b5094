// A workload for ThreadSanitizer (scripts/tsan): the engine driven through
// its C interface the ways that run code on several threads at once.
//
//   tarsel_tsan_driver SOURCE_ROOT CACHE_DIR
//
// 1. batch: many orbits on an 8-thread pool, once per uncertainty method,
//    then the same on the process-wide pool;
// 2. one context, eight threads: propagations (with and without one shared
//    built system), body states, transforms and refused calls, all at once;
// 3. cached queries: eight threads asking for orbits that the response
//    cache under CACHE_DIR already holds (the cache is opened, swept and read
//    by each call).
//
// Prints one line per part and exits 1 when a call failed; the races
// themselves are ThreadSanitizer's to report.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarsel.h"

namespace {

constexpr double kT0 = 54000.0;  // MJD TDB (2006), inside the DE405 subset
constexpr int kThreads = 8;

// A plain int, so only the main thread may touch it. Worker lambdas count into their own slot of a
// local vector, and the main thread adds to this after the joins. It decides the exit code.
int g_failures = 0;

// Call it on the thread whose call failed and before that thread makes another library call,
// because the message slot belongs to the thread. That is also why the workers' failures are
// reported as counts, without messages.
void fail(const char* what, int32_t status) {
  const char* m = tarsel_last_error();
  std::fprintf(stderr, "tsan driver: %s failed (%d): %s\n", what, status, m != nullptr ? m : "(no message)");
  ++g_failures;
}

// Main-belt orbits near 2.5 au, heliocentric ICRF, each a little apart, with
// a small diagonal covariance.
std::vector<TarselOrbit> main_belt(std::size_t n, std::vector<std::string>& ids) {
  ids.clear();
  // All the names are in place before any c_str() is taken below. A later push_back could move the
  // strings and leave the orbits pointing at freed memory.
  for (std::size_t i = 0; i < n; ++i) ids.push_back("orbit" + std::to_string(i));
  std::vector<TarselOrbit> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    TarselOrbit& o = out[i];
    std::memset(&o, 0, sizeof o);
    const double a = 2.2 + 0.01 * static_cast<double>(i);
    // Speed falls with the square root of the distance, as on a circular orbit: a = 2.2 gives v of
    // about 0.0116, split over y and z below.
    const double v = 0.01720209895 / std::sqrt(a);
    const double elements[6] = {a, 0.1, 0.05, -0.001, v * 0.917, v * 0.397};
    std::memcpy(o.state.elements, elements, sizeof elements);
    o.state.epoch_mjd_tdb = kT0;
    o.state.origin = 10;
    // Index k * 7 walks the diagonal of a row-by-row 6x6 matrix: 0, 7, 14 up to 35. The first
    // three entries are position variances, the last three velocity variances.
    for (int k = 0; k < 6; ++k) o.state.covariance[k * 7] = k < 3 ? 1e-12 : 1e-16;
    o.state.has_covariance = 1;
    // The orbit borrows these pointers, so the caller must keep ids alive and unchanged for as
    // long as it uses the orbits.
    o.orbit_id = ids[i].c_str();
    o.object_id = ids[i].c_str();
    o.phot_system = -1;
  }
  return out;
}

// Fills in the parameters of every method whatever the tag, so callers can switch methods by
// changing one argument. Fields not named here stay zero from the memset.
TarselPropagationConfig config(uint8_t method, std::size_t threads) {
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 1;
  c.compute_stm = 1;
  c.num_threads = threads;
  TarselUncertaintyMethod& m = c.uncertainty_method;
  m.tag = method;
  m.sigma_n_sigma = 1.0;
  m.sigma_samples_per_plane = 8;
  m.mc_n_samples = 16;
  m.has_mc_seed = 1;
  m.mc_seed = 7;
  m.auto_threshold_first = 0.1;
  m.auto_threshold_mixture = 10.0;
  m.auto_threshold_ip_skip = 1e-12;
  m.auto_gmm_max_depth = 1;
  m.auto_gmm_components_per_split = 3;
  return c;
}

void batch(TarselContext* context) {
  std::vector<std::string> ids;
  const std::vector<TarselOrbit> orbits = main_belt(16, ids);
  const double epochs[] = {kT0 + 2.0, kT0 + 5.0};
  // Indexed by the method tag, so the order must follow the tag values, and a new tag needs a new
  // name here before the loop below may reach it.
  const char* names[] = {"first order", "second order", "sigma point", "Monte Carlo", "auto", "Gaussian mixture"};
  // A thread count of 0 selects the process-wide pool, while 8 asks for a pool of that size.
  for (std::size_t pool : {std::size_t{kThreads}, std::size_t{0}}) {
    for (uint8_t method = 0; method <= TARSEL_UNCERTAINTY_GAUSSIAN_MIXTURE; ++method) {
      const TarselPropagationConfig c = config(method, pool);
      TarselPropagationResult r{};
      const auto start = std::chrono::steady_clock::now();
      const int32_t status = tarsel_propagate(context, orbits.data(), orbits.size(), epochs, 2, &c, &r);
      std::fprintf(stderr, "  %s on %s: %.1f s\n", names[method], pool == 0 ? "the shared pool" : "8 threads",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (status != 0) {
        fail(names[method], status);
        // A failed method is counted and the rest still run. Only a successful result reaches the
        // free below.
        continue;
      }
      tarsel_propagation_result_free(&r);
    }
  }
  std::printf("batch: %zu orbits, every uncertainty method, on 8 threads and on the shared pool\n", orbits.size());
}

void one_context_many_threads(TarselContext* context) {
  TarselBuiltSystem* system = nullptr;
  if (const int32_t s = tarsel_builtsystem_new(context, 1, 0, &system, 1000.0); s != 0) {
    fail("built system", s);
    return;
  }
  std::vector<std::thread> threads;
  // One element per thread, so the increments need no lock. The main thread reads them only after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing its own copy while the threads run.
    // The context and the built system are captured by reference and shared on purpose.
    threads.emplace_back([&, t] {
      std::vector<std::string> ids;
      const std::vector<TarselOrbit> orbits = main_belt(4, ids);
      // The first epoch differs per thread, from kT0 + 1.0 to kT0 + 2.75 for t = 7, and so stays
      // before the second.
      const double epochs[] = {kT0 + 1.0 + 0.25 * t, kT0 + 3.0};
      for (int round = 0; round < 3; ++round) {
        // Neighbouring threads run different methods at the same moment: thread 3 takes tags 3, 0
        // and 1 over its rounds. Tags above 3 are left to the batch part.
        const TarselPropagationConfig c = config(static_cast<uint8_t>((t + round) % 4), 2);
        TarselPropagationResult r{};
        // Even threads go through the context alone, odd ones through the one shared built system,
        // so both paths overlap in time.
        const int32_t s = (t % 2 == 0)
                              ? tarsel_propagate(context, orbits.data(), orbits.size(), epochs, 2, &c, &r)
                              : tarsel_builtsystem_propagate(system, context, orbits.data(), orbits.size(),
                                                             epochs, 2, &c, &r);
        if (s != 0) {
          ++failures[t];
        } else {
          tarsel_propagation_result_free(&r);
        }
        TarselStateResult states{};
        const double at[] = {kT0, kT0 + 1.5, kT0 + 100.25};
        if (tarsel_get_states(context, 399, 10, at, 3, 0, &states) != 0) {
          ++failures[t];
        } else {
          tarsel_state_result_free(&states);
        }
        TarselState converted[4];
        TarselState in[4];
        for (int k = 0; k < 4; ++k) in[k] = orbits[k].state;
        if (tarsel_transform_coordinates(context, in, 4, 1, 1, 0, converted) != 0) ++failures[t];
        // A refusal writes this thread's message slot.
        if (tarsel_get_states(context, 399, 10, at, 3, 77, &states) == 0) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Freed only after the joins, since the odd threads use it until they end, and before main frees
  // the context it was built from.
  tarsel_builtsystem_free(system);
  for (int t = 0; t < kThreads; ++t) {
    if (failures[t] != 0) {
      std::fprintf(stderr, "tsan driver: thread %d: %d calls failed\n", t, failures[t]);
      // Adds one per failing thread, not one per failed call.
      ++g_failures;
    }
  }
  std::printf("one context: 8 threads propagating, building on one system, reading states and transforming\n");
}

void cached_queries(const std::filesystem::path& root, const std::filesystem::path& cache) {
  // The cache entry of each name: {"key": name, "response": document}.
  const char* names[] = {"99942", "3200", "67P", "1"};
  const char* files[] = {"sbdb_apophis.json", "sbdb_phaethon.json", "sbdb_67P.json", "sbdb_ceres.json"};
  std::filesystem::create_directories(cache / "sbdb");
  for (int i = 0; i < 4; ++i) {
    std::ifstream in(root / "tests" / "data" / "orbits" / files[i]);
    std::stringstream doc;
    doc << in.rdbuf();
    // The temporary stream closes at the end of this statement, so each entry is completely
    // written before any query thread starts.
    std::ofstream(cache / "sbdb" / (std::string(names[i]) + ".json"))
        << "{\"key\": \"" << names[i] << "\", \"response\": " << doc.str() << "}";
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // Pairs overlap between threads: in round 0 thread 0 asks for 99942 and 3200, thread 1 for
        // 3200 and 67P, and thread 4 repeats thread 0. Every entry is thus wanted by several
        // threads at once.
        const char* asked[] = {names[(t + round) % 4], names[(t + round + 1) % 4]};
        TarselOrbitBatch batch{};
        if (tarsel_query_sbdb(asked, 2, cache.c_str(), &batch) != 0) {
          ++failures[t];
        } else {
          tarsel_orbits_batch_free(&batch);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    if (failures[t] != 0) {
      std::fprintf(stderr, "tsan driver: query thread %d: %d calls failed: %s\n", t, failures[t],
                   "(a miss would have gone to the network, which the script closes)");
      ++g_failures;
    }
  }
  std::printf("cached queries: 8 threads reading the same cached orbits\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any output to stdout. Line buffering lets each finished part show up even if
  // the run is cut short later.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarsel_tsan_driver SOURCE_ROOT CACHE_DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path kernels = root / "tests" / "data" / "kernels";
  TarselContext* context = tarsel_context_new_minimal((kernels / "de405s_littleendian.bsp").c_str(),
                                                      (kernels / "gm_de440.tpc").c_str());
  if (context == nullptr) {
    // There is no status code from a constructor that returns a pointer, so -1 merely fills the
    // slot in the message.
    fail("context", -1);
    return 1;
  }
  batch(context);
  one_context_many_threads(context);
  // The query part takes no context, so this one can go first.
  tarsel_context_free(context);
  cached_queries(root, argv[2]);
  return g_failures == 0 ? 0 : 1;
}
