#include "morvek/observations/radar_conversion.hpp"

#include "trelline/time/parse.hpp"

namespace morvek {

std::string TimeConversionError::to_string() const {
  return "time conversion failed for '" + text + "': " + message;
}

trelline::Result<FitObservation, TimeConversionError> radar_record_to_observation(const RadarRecord& r) {
  auto epoch = trelline::parse_iso_utc(r.obsTime);
  if (!epoch) return trelline::err(TimeConversionError{r.obsTime, epoch.error().to_string()});
  const bool delay = r.kind == RadarRecord::Kind::Delay;
  const std::string& designation = r.permID ? *r.permID : r.provID ? *r.provID : r.trkSub ? *r.trkSub : "radar";

  RadarPayload p;
  p.transmitter = r.trx;
  p.receiver = r.rcv;
  p.center_of_mass = r.com.value_or(true);
  p.value = r.value;
  // Delays are reported with microsecond sigmas; the fit works in seconds.
  p.sigma = delay ? r.sigma * 1e-6 : r.sigma;
  p.frequency_hz = r.frq * 1e6;

  FitObservation o;
  if (delay) o.kind = RadarDelayPayload{std::move(p)};
  else o.kind = RadarDopplerPayload{std::move(p)};
  o.obs_id = designation + "_" + r.trx + "_" + r.rcv + "_" + r.obsTime + (delay ? "_delay" : "_doppler");
  o.epoch = epoch.value();
  return o;
}

}  // namespace morvek
