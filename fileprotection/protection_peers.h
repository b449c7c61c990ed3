#pragma once
// What the real-time service asks of the protections of later subsystems. Each
// registers its object in DiObjects under these interfaces; an empty entry is
// a subsystem that is not there, and its step is skipped.

#include <string>

#include <json/value.h>

namespace Velqa::Tarvex {

// The AMSI engine.
class IRtpAmsiEngine {
 public:
  virtual ~IRtpAmsiEngine() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The updater service, whose sink carries "RebootNeeded" while no update runs.
class IRtpUpdaterService {
 public:
  virtual ~IRtpUpdaterService() = default;
  virtual bool IsUpdateRunning() = 0;
  // Publishes the event with the service name "updater".
  virtual void PublishEvent(const std::string& eventName, const Json::Value& payload) = 0;
};

}  // namespace Velqa::Tarvex
