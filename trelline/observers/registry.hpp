// The observatory registry: Minor Planet Center station codes mapped to the
// parallax constants and names of the stations, read from the
// obscodes_extended.json file of the data directory.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trelline/messages.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

struct EphemerisData;
struct Observer;
class ObserverError;

struct ObservatoryEntry {
  std::string name;           // empty when the file gives none
  double longitude_deg = 0;   // east
  double rho_cos_phi = 0;     // Earth equatorial radii
  double rho_sin_phi = 0;     // Earth equatorial radii
  std::array<char, 3> code{};
};


class ObservatoryRegistry {
 public:
  // From the raw bytes of the codes file: an object keyed by code, or an
  // array of station objects carrying their codes. Stations without their
  // constants are skipped; a constant given but non-finite or out of range
  // is an InvalidField error; malformed JSON (a number beyond the double
  // range included) is a Json error.
  static Result<ObservatoryRegistry, ObservatoryRegistryError> from_json(std::string_view bytes);
  // Reads and parses a codes file; a read failure is an Io error.
  static Result<ObservatoryRegistry, ObservatoryRegistryError> load(const std::string& path);

  // The station of an exactly three-byte code, or nullptr.
  const ObservatoryEntry* get(std::string_view code) const;
  std::size_t size() const { return entries_.size(); }

  // Locates an observatory code at an epoch from the registry, the Earth
  // orientation and the SPK set of `data` (see observer.hpp).
  static Result<Observer, ObserverError> observer_state(std::string_view code, const Epoch& epoch,
                                                        const EphemerisData& data);

 private:
  std::unordered_map<std::string, ObservatoryEntry> entries_;
};

}  // namespace trelline
