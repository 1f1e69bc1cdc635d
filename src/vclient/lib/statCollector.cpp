/*
 * Holds counters, timer starts and timer totals in three maps behind one mutex, and merges
 * counters and totals into one record. A timer spans two maps: `startChrono` notes the time in
 * `dictChrono_`, and `stopChrono` adds the time elapsed since then to `dictTps_`. The methods that
 * touch the maps take the lock themselves, so none may call another while holding it.
 */
#include "vclient/lib/statCollector.hpp"

#include <cmath>

#include "vclient/error.hpp"

namespace vclient {
namespace {

constexpr const char* kBaseKeys[] = {
    "SourceFiles", "SourceFileSize", "NewFiles",    "NewFileSize",   "ChangedFiles", "ChangedFileSize",
    "SendTarFileSize", "TimeBackup", "TimeSend", "VersionClient", "tz_dec"};

template <class Map>
auto& lookup(Map& map, const std::string& name, const char* what) {
  // Called with `mutex_` held; the reference points into the map, so it is used before the lock
  // goes. `auto&` serves const and non-const maps.
  const auto it = map.find(name);
  if (it == map.end()) throw KeyError("StatCollector: no " + std::string(what) + " '" + name + "'");
  return it->second;
}

}  // namespace

Value to_value(Number n) { return n.is_real() ? Value(n.as_double()) : Value(n.as_int()); }

StatCollector::StatCollector(logging::Clock clock) : clock_(std::move(clock)) {}

void StatCollector::incremente(const std::string& nomCpt, Number pas) {
  std::lock_guard g(mutex_);
  const auto [it, inserted] = dictCpt_.try_emplace(nomCpt, pas);
  if (!inserted) it->second = it->second + pas;
}

void StatCollector::startChrono(const std::string& nomChrono) {
  const double now = clock_();
  std::lock_guard g(mutex_);
  // Known means having a start: a total set through `initTps` alone is put back to 0.0 here.
  if (!dictChrono_.contains(nomChrono)) dictTps_[nomChrono] = 0.0;
  dictChrono_[nomChrono] = now;
}

void StatCollector::stopChrono(const std::string& nomChrono) {
  // Read before the lock, so that waiting for it is not counted: started at 100.0 and stopped at
  // 102.5 adds 2.5.
  const double now = clock_();
  std::lock_guard g(mutex_);
  double& start = lookup(dictChrono_, nomChrono, "timer");
  double& total = lookup(dictTps_, nomChrono, "timer total");
  if (start == 0.0) return;  // already stopped
  total += now - start;
  start = 0.0;
}

void StatCollector::initCpt(const std::string& nomCpt, Number val) {
  std::lock_guard g(mutex_);
  dictCpt_[nomCpt] = val;
}

void StatCollector::initTps(const std::string& nomCpt, double val) {
  std::lock_guard g(mutex_);
  dictTps_[nomCpt] = val;
}

void StatCollector::initChrono(const std::string& nomChrono, double val) {
  std::lock_guard g(mutex_);
  dictChrono_[nomChrono] = val;
}

Number StatCollector::getCptValue(const std::string& nomCpt) const {
  std::lock_guard g(mutex_);
  return lookup(dictCpt_, nomCpt, "counter");
}

double StatCollector::getTpsValue(const std::string& nomChrono) const {
  std::lock_guard g(mutex_);
  return lookup(dictTps_, nomChrono, "timer total");
}

std::map<std::string, Number> StatCollector::getDictCpt() const {
  std::lock_guard g(mutex_);
  return dictCpt_;
}

std::map<std::string, double> StatCollector::getDictTps() const {
  std::lock_guard g(mutex_);
  return dictTps_;
}

Value StatCollector::getDict() const {
  Value record = Value::object();
  for (const char* key : kBaseKeys) record[key] = 0;
  std::lock_guard g(mutex_);
  for (const auto& [name, value] : dictCpt_) record[name] = to_value(value);
  // A timer still running shows just the total of its finished spans; a total of 2.5 becomes 3.
  for (const auto& [name, total] : dictTps_) record[name] = static_cast<std::int64_t>(std::llround(total));
  return record;
}

}  // namespace vclient
