#pragma once
// The engine and signature versions and dates as the product information
// reads them: through the published parameters record, as a closed module would.

#include <memory>
#include <string>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {
class CoreSdkLoader;
}

namespace Velqa::Tarvex {

class LocalScanner {
 public:
  LocalScanner(qirm::plugins::localscanner::InfoV1* info, std::shared_ptr<CoreSdk::CoreSdkLoader> loader,
               const CoreSdk::CoreInitializeParameters* parameters)
      : m_info(info), m_loader(std::move(loader)), m_parameters(parameters) {}
  virtual ~LocalScanner() = default;

  // "a.b.c.d"; empty when the first two numbers are 0.
  virtual std::string GetEngineVersion();
  virtual std::string GetVdfVersion();
  // ISO date-time (UTC); empty when year and month are 0. Throws
  // DateTimeMalformedError for a year before 1970.
  virtual std::string GetEngineDate();
  virtual std::string GetVdfDate();

 private:
  qirm::plugins::localscanner::InfoV1* m_info;
  std::shared_ptr<CoreSdk::CoreSdkLoader> m_loader;  // keeps the record alive
  const CoreSdk::CoreInitializeParameters* m_parameters;
};

std::string FormatScannerVersion(const qirm::plugins::localscanner::Version& version);
std::string FormatScannerDate(const qirm::plugins::localscanner::Date& date);

// Empty when no loader is registered or the engine answers no information.
std::shared_ptr<LocalScanner> CreateLocalScanner(std::uint64_t value);

}  // namespace Velqa::Tarvex
