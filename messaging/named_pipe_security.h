#pragma once
// The check the pipe server asks about every client before reading from it.

#include "platform/core/win_types.h"

namespace Messaging {

class INamedPipeSecurity {
 public:
  virtual ~INamedPipeSecurity() = default;
  // The server-side handle of the connected instance; true when the client may
  // stay. Never throws.
  virtual bool IsClientTrusted(HANDLE pipe) = 0;
};

}  // namespace Messaging
