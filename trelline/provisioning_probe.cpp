// Drives provisioning for the Python tests, with the settings of a loopback
// HTTPS server. Usage:
//   trelline_provisioning_probe urls <base|public>
//       prints "<name> <url>" for every built-in entry and the debiasing
//       table, the hosts being <base> (or the public servers' defaults)
//   trelline_provisioning_probe manifest
//       prints "<name> <path> <gunzip> <member or -> <immutable>" per entry
//   trelline_provisioning_probe ensure|load <dir> <tier> <base> <ca file>
//                                    [stall s] [head ms] [mutable-extra]
//       ensure: provisions <dir> for the tier; load: loads a context from it
//       with refresh on. Prints "OK" or "ERR <message>".
// Every host of the settings is <base>; the CA file is trusted in addition
// to the system's roots.
#include <cstdio>
#include <string>

#include "trelline/download.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/provisioning.hpp"

namespace {

using namespace trelline;

DownloadSettings loopback(const std::string& base) {
  DownloadSettings s = DownloadSettings::public_servers();
  if (base == "public") return s;
  for (std::string& h : s.hosts) h = base;
  s.icgem_model = "EGM2008.gfc";
  return s;
}

std::vector<ManifestEntry> all_entries() {
  std::vector<ManifestEntry> out = kernel_manifest();
  out.push_back(debias_table_manifest_entry_value());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc >= 2 ? argv[1] : "";
  if (cmd == "urls" && argc >= 3) {
    const DownloadSettings s = loopback(argv[2]);
    for (const ManifestEntry& e : all_entries()) std::printf("%s %s\n", e.name.c_str(), s.url_of(e).c_str());
    return 0;
  }
  if (cmd == "manifest") {
    for (const ManifestEntry& e : all_entries()) {
      std::printf("%s %s %d %s %d\n", e.name.c_str(), e.path.c_str(), e.gunzip, e.member ? e.member->c_str() : "-",
                  e.immutable);
    }
    return 0;
  }
  if ((cmd == "ensure" || cmd == "load") && argc >= 6) {
    DownloadSettings s = loopback(argv[4]);
    s.extra_ca_file = argv[5];
    if (argc >= 7) s.get_stall = std::chrono::seconds(std::stoi(argv[6]));
    if (argc >= 8) s.head_total = std::chrono::milliseconds(std::stoi(argv[7]));
    const auto tier = static_cast<std::uint8_t>(std::stoi(argv[3]));
    if (cmd == "load") {
      auto ctx = Context::from_data_dir(std::string(argv[2]), true, tier, s);
      if (!ctx.ok()) {
        std::printf("ERR %s\n", ctx.error().message().c_str());
        return 1;
      }
      std::printf("OK %zu\n", ctx.value().kernels().size());
      return 0;
    }
    DataManager m{argv[2], {}};
    debias_table_manifest_entry(m);
    // The debiasing table is immutable; the tests make it refreshable to
    // exercise a failed refresh of an archive member.
    if (argc >= 9 && std::string(argv[8]) == "mutable-extra") m.extra_entries.back().immutable = 0;
    auto paths = ensure_data_files(m, tier, s);
    if (!paths.ok()) {
      std::printf("ERR %s\n", paths.error().to_string().c_str());
      return 1;
    }
    std::printf("OK\n");
    return 0;
  }
  std::fprintf(stderr, "usage: %s urls <base|public> | manifest | ensure|load <dir> <tier> <base> <ca> ...\n",
               argv[0]);
  return 2;
}
