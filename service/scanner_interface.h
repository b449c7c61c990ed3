#pragma once
// What the host asks of the on-demand scanner. The scanning subsystem registers
// its scanner in DiObjects under this interface.

namespace Velqa::Tarvex {

class IScanner {
 public:
  virtual ~IScanner() = default;
  // True while any scan instance is active; never throws.
  virtual bool HasActiveScan() = 0;
  // Stops every open scan instance and waits for their status.
  virtual void StopAllInstances() = 0;
};

}  // namespace Velqa::Tarvex
