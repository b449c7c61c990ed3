#pragma once
// The one entry through which the service brings up the scanning engine.

#include <memory>
#include <string>

#include "common/logging.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::Tarvex {

class CoreSdkLoaderFactory {
 public:
  // Builds the loader from the installation and the settings, applies the
  // stored prefix choice and exclusions and registers the loader in DiObjects.
  // The result must outlive the loader: it is the loader's proxy-refresh hook.
  // Throws what the loader's construction throws; nothing is registered then.
  static std::shared_ptr<CoreSdk::CheckProxyChangeCallback> RegisterCoreSdkLoader(const std::string& uniqueId,
                                                                                  Logging::LogCallbacksV2 callbacks);
  // The proxy-refresh hook: reads the effective proxy settings and applies them
  // to the loader; an error is logged at Warning, never thrown.
  static std::shared_ptr<CoreSdk::CheckProxyChangeCallback> MakeProxyRefreshHook();
};

}  // namespace Velqa::Tarvex
