// Set-up and memory through the C interface, as a program linked against
// libtarsel sees them, on the DE405 test kernel (1959-2060, 10.9 MB) with the
// DE440 GMs and the small kernel that holds Mercury and Venus at their
// barycentres (DE405 has only the barycentres; written once, outside the
// timing):
//   ContextAndSystemWarm: tarsel_context_new_minimal, tarsel_context_with_spk
//     and tarsel_builtsystem_new (Basic, ICRF), then both frees, again and
//     again in one process.
//   FreshProcess: a new process (capi_startup_child, linked against libtarsel
//     alone) that makes the same context and built system once and exits,
//     timed from the start of the process to its end; first_ms is the child's own figure for its first context and
//     system, library start-up included (the calls into a library not yet
//     bound); cpu_ms is the processor time the child used (user and system),
//     which a busy machine inflates less than the wall time.
//   Propagate1000PeakRss: a new process (the same program) that propagates 1000 main-belt orbits
//     (the element grid of batch_bench) ten years through tarsel_propagate on
//     the same kernels, Basic tier, one target, on the given worker count
//     (0: the process-wide pool), and frees the result; peak_rss_MB is the
//     peak resident set the operating system reports for it, start-up and
//     kernels included.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "bench/capi_startup_calls.hpp"
#include "tarsel.h"
#include "testsupport/kernel_writer.hpp"

extern char** environ;

namespace {

const std::string& planets_kernel() {
  static const tarsel::testing::ScratchDir dir("capi_startup_bench");
  static const std::string path = dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk());
  return path;
}

using tarsel::bench::context_and_system;

// --- the parent ----------------------------------------------------------------

struct ChildRun {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_rss_mb = 0;
  std::string out;
};

// Runs capi_startup_child (beside this program) with `args`, its standard
// output captured.
ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static std::string self = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      std::perror("readlink /proc/self/exe");
      std::exit(1);
    }
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "capi_startup_child";
  }();
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildRun run;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", args.front().c_str());
    std::exit(1);
  }
  run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return run;
}

void BM_ContextAndSystemWarm(benchmark::State& state) {
  const std::string& planets = planets_kernel();
  for (auto _ : state) {
    TarselContext* context = nullptr;
    TarselBuiltSystem* system = nullptr;
    context_and_system(planets.c_str(), &context, &system);
    tarsel_builtsystem_free(system);
    tarsel_context_free(context);
  }
}
BENCHMARK(BM_ContextAndSystemWarm)->Unit(benchmark::kMillisecond);

void BM_FreshProcess(benchmark::State& state) {
  const std::string& planets = planets_kernel();
  double first_ms = 0, cpu_ms = 0;
  for (auto _ : state) {
    const ChildRun run = run_child({"--startup", planets});
    state.SetIterationTime(run.wall_ms / 1000.0);
    first_ms += std::strtod(run.out.c_str(), nullptr);
    cpu_ms += run.cpu_ms;
  }
  state.counters["first_ms"] = benchmark::Counter(first_ms, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Propagate1000PeakRss(benchmark::State& state) {
  const std::string& planets = planets_kernel();
  double peak = 0;
  for (auto _ : state) {
    const ChildRun run = run_child({"--propagate", planets, std::to_string(state.range(0))});
    state.SetIterationTime(run.wall_ms / 1000.0);
    peak = std::max(peak, run.peak_rss_mb);
  }
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_Propagate1000PeakRss)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
