/*
 * Decides whether a pipe client may connect by asking the real-time protection module from
 * DiObjects. The connection details the module returns are not used, only its status.
 */
#include "service/named_pipe_security.h"

#include <exception>

#include "common/di_objects.h"
#include "common/logging.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr DWORD kPipeConnectionCheckFeature = 0x8000;
constexpr DWORD kStatusSuccess = 0;
constexpr DWORD kStatusNotAvailable = 21;  // no module, or the feature is off
constexpr DWORD kStatusNotSupported = 50;  // the module cannot tell

}  // namespace

bool NamedPipeSecurity::IsClientTrusted(HANDLE pipe) {
  try {
    DWORD status = kStatusNotAvailable;
    auto module = DiObjects::Get<IRealtimeProtectionSDK>();
    if (module && module->IsConfigurationFeatureOn(kPipeConnectionCheckFeature)) {
      std::shared_ptr<NamedPipeConnectionInformationV3> information;
      status = module->GetNamedPipeConnectionInformation(pipe, information);
    }
    // Success, no module or feature off, and an answer the module cannot give all admit the
    // client; any other status or a thrown exception refuses it.
    return status == kStatusSuccess || status == kStatusNotAvailable || status == kStatusNotSupported;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Error due to client authentication checking. Error: {}", e.what());
    return false;
  }
}

}  // namespace Velqa::Tarvex
