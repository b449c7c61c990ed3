// The one-time install configuration "TvxInstall.config" beside the program,
// written by whoever runs the installer: read as the check command and the
// service's start read it. Validation fails only by answering false or by an
// exception the check command reports; the settings applied before the internal
// services exist never throw.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/json_value.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"
#include "service/install_configurator.h"

TARVEX_FUZZ_TARGET(install_configuration) {
  using Velqa::Tarvex::InstallConfigurator;
  static Platform::Testing::TempSystemRoot root;
  const std::string text(Fuzz::Text(data, size));
#ifdef TARVEX_LIBFUZZER
  // The settings store retries a file it cannot parse for a while (it may be
  // being replaced): while fuzzing only documents are tried; the corpus keeps
  // damaged files for the replay.
  if (!Velqa::Testing::TryParseJson(text)) return 0;
#endif
  const auto folder = root.DriveC() / "Program Files" / "Tarvex";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "TvxInstall.config", std::ios::binary | std::ios::trunc) << text;

  const auto configuration = InstallConfigurator::Load(L"C:\\Program Files\\Tarvex");
  FUZZ_CHECK(configuration, "the configuration beside the program is not found");
  const bool parses = configuration->Parses();
  FUZZ_CHECK(parses == Velqa::Testing::TryParseJson(text).has_value(), "Parses disagrees with the JSON reader");
  try {
    configuration->Validate();
  } catch (const std::exception&) {  // reported by the check command
  }
  configuration->ApplyPreloadConfiguration();
  // Without the real-time module the file stays for the next start.
  configuration->ApplyConfiguration();
  FUZZ_CHECK(std::filesystem::exists(folder / "TvxInstall.config"), "the file went before it was applied");
  return 0;
}
