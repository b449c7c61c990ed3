#pragma once
// A scan through the local-scanner table of the engine record a module was
// given, as the closed modules scan: one plug-in instance a scan, the detection
// name from the value report.

#include <cstdint>
#include <string>

#include "engine/abi/engine_abi.h"

namespace Standin {

struct EngineScan {
  bool ran = false;       // false: the record lacks what a scan needs, or no instance was made
  bool excluded = false;  // the record's exclusion callback excluded the path
  std::uint32_t status = 0;
  std::uint32_t verdict = 0;  // bit 0: detected
  std::string name;           // the detection's name
  bool Detected() const { return ran && status == 0 && (verdict & 1) != 0; }
};

// A file by its Windows path; the path exclusion is asked first.
EngineScan ScanFileThroughEngine(const Velqa::CoreSdk::CoreInitializeParameters* engine,
                                 Velqa::CoreSdk::ScanTrigger trigger, const std::string& windowsPath);
// Bytes in memory under a name.
EngineScan ScanMemoryThroughEngine(const Velqa::CoreSdk::CoreInitializeParameters* engine,
                                   Velqa::CoreSdk::ScanTrigger trigger, const std::string& name,
                                   const std::string& content);

}  // namespace Standin
