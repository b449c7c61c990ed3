#pragma once
// Service-wide operations on the engine loader's caches: save them all before
// the system shuts down or an update reloads the service, and hold them against
// changes around an update.

namespace Velqa::Caching {

// The web-filter module's cache, saved last by SaveCoreSdkCaches; registered in
// DiObjects by the network protection subsystem.
class INetProtectionCache {
 public:
  virtual ~INetProtectionCache() = default;
  // Commands the module to write its cache; reports failures in the log only.
  virtual void SaveCache() = 0;
};

// Every cache the loader keeps is on disk when it returns; failures are logged,
// one Error line each; the web-filter cache is saved last in every case.
void SaveCoreSdkCaches();
// No cache takes additions or removals until UnblockCoreSdkCaches.
void BlockCoreSdkCaches();
void UnblockCoreSdkCaches();

}  // namespace Velqa::Caching
