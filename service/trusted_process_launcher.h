#pragma once
// What the request security checker asks of the "trustedprocesslauncher"
// service, found through the dispatcher's entry for that name. The
// file-protection subsystem implements it.

#include "messaging/service.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

class ITrustedProcessLauncherService : public Messaging::IService {
 public:
  // False for a process whose trust was withdrawn, and, unlike the original
  // behaviour, also while no real-time module is loaded: the answer opens
  // checked requests, so an unknown state must not count as trusted.
  virtual bool IsTrustedProcess(DWORD processId) = 0;
};

}  // namespace Velqa::Tarvex
