// Entry point of tarvex.exe. The first argument names a command.

#include <string>
#include <vector>

#include "caching/cache_provider.h"
#include "caching/core_sdk_caches.h"
#include "caching/exclusion_wiring.h"
#include "cli/process_entry.h"
#include "cli/threat_categories_wiring.h"
#include "engine/local_scanner_factory.h"
#include "platform/core/text.h"
#include "platform/processes/exit_code.h"

// The subsystems above the service host fill their members as they are built.
Velqa::Tarvex::HostWiring ProductWiring() {
  Velqa::Tarvex::HostWiring wiring;
  wiring.createLocalScanner = &Velqa::Tarvex::CreateLocalScanner;
  Velqa::Tarvex::WireThreatCategories(wiring);
  Velqa::Caching::WireExclusions(wiring);
  wiring.saveCoreSdkCaches = &Velqa::Caching::SaveCoreSdkCaches;
  // The engine loader finds its caches through this provider when it starts.
  Velqa::Caching::RegisterCacheProvider();
  return wiring;
}

int wmain(int argc, wchar_t** argv) { return Velqa::Tarvex::RunProcessEntry(argc, argv, ProductWiring()); }

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(Platform::FromUtf8(argv[i]));
  std::vector<wchar_t*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The shell sees only the low 8 bits; the full code is kept for whoever started us.
  const int code = wmain(argc, pointers.data());
  Platform::RecordExitCode(static_cast<DWORD>(code));
  return code;
}
