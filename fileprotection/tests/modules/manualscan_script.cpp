// A scripted on-demand scan module for the session callbacks: each start plays
// the lines of the file named by MANUALSCAN_SCRIPT (a host path) through the
// instance's callbacks, on the caller's thread, and a stop reports nothing.
//   total N | file KIND PATH | malware PATH NAME GROUP SHA256 | current PATH |
//   remediation RESULT REBOOT RESCUE CONFIG RESTART GENERIC PATH NAME GROUP SHA256 | status S

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fileprotection/abi/manualscan_abi.h"

#define SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))

using namespace Velqa::OnDemandScan;

namespace {

struct Instance {
  OnDemandScanCreationRecord record;
};

void Play(const OnDemandScanCreationRecord& r) {
  const char* script = std::getenv("MANUALSCAN_SCRIPT");
  std::ifstream in(script ? script : "");
  for (std::string text; std::getline(in, text);) {
    std::istringstream line(text);
    std::string kind;
    line >> kind;
    if (kind == "total") {
      std::uint64_t total = 0;
      line >> total;
      r.totalFiles(r.totalFilesContext, total);
    } else if (kind == "file") {
      int result = 0;
      std::string path;
      line >> result >> path;
      r.fileScanFinished(r.fileScanFinishedContext, result, path.c_str());
    } else if (kind == "current") {
      std::string path;
      line >> path;
      r.currentFile(r.currentFileContext, path.c_str());
    } else if (kind == "malware") {
      std::string path, name, group, sha;
      line >> path >> name >> group >> sha;
      r.malwareFound(r.malwareFoundContext, path.c_str(), name.c_str(), group.c_str(), sha.c_str());
    } else if (kind == "remediation") {
      int result = 0, reboot = 0, rescue = 0, config = 0, restart = 0, generic = 0;
      std::string path, name, group, sha;
      line >> result >> reboot >> rescue >> config >> restart >> generic >> path >> name >> group >> sha;
      r.remediationFinished(r.remediationFinishedContext, result, reboot, rescue, config, restart, generic,
                            path.c_str(), name.c_str(), group.c_str(), sha.c_str());
    } else if (kind == "status") {
      int status = 0;
      line >> status;
      r.statusChanged(r.statusChangedContext, static_cast<std::uint8_t>(status));
    }
  }
}

}  // namespace

SCRIPT_EXPORT OnDemandScanCode OnDemandScanCreateV5(const OnDemandScanCreationVersion*, const void* record,
                                                    std::uint64_t, std::uint64_t, OnDemandScanHandle* instance) {
  *instance = new Instance{*static_cast<const OnDemandScanCreationRecord*>(record)};
  return 0;
}

SCRIPT_EXPORT OnDemandScanCode OnDemandScanDestroy(OnDemandScanHandle* instance) {
  delete static_cast<Instance*>(*instance);
  *instance = nullptr;
  return 0;
}

SCRIPT_EXPORT OnDemandScanCode OnDemandScanStartV2(OnDemandScanHandle instance, const std::int32_t*, std::uint64_t,
                                                   const char* const*, std::uint64_t, const OnDemandScanTextPair*,
                                                   std::uint64_t) {
  Play(static_cast<Instance*>(instance)->record);
  return 0;
}

SCRIPT_EXPORT OnDemandScanCode OnDemandScanStop(OnDemandScanHandle) { return 0; }
