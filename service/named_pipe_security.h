#pragma once
// The pipe-client check of the service: it lets a client in unless the
// real-time protection module, when present and asked, refuses it.

#include "messaging/named_pipe_security.h"

namespace Velqa::Tarvex {

class NamedPipeSecurity : public Messaging::INamedPipeSecurity {
 public:
  bool IsClientTrusted(HANDLE pipe) override;
};

}  // namespace Velqa::Tarvex
