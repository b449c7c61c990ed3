#pragma once
// The service's self protection: its folders, files, registry keys, drivers
// and programs handed to the real-time module at start, and taken back at
// uninstall.

namespace Velqa::Tarvex {

// Creates and registers both protection lists when missing, fills and applies
// them unless "SelfProtection" is "off", then protects the own process and
// pipe. Exceptions of a path look-up or a list operation pass to the caller.
void SetupSelfProtection();

// Removes the static protections and the own process's and pipe's
// protection; the process lists stay as they are.
void StopSelfProtection();

}  // namespace Velqa::Tarvex
