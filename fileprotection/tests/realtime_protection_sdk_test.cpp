// The binding over the stand-in module and its test variants, loaded through
// the platform as the service loads them.

#include "fileprotection/realtime_protection_sdk.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/string_utils.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace RtpTesting;
using Velqa::Tarvex::ConfigurationFeature;

class Binding : public RtpMachine {};

TEST_F(Binding, VariantsBindAndAnswerTheOptionalPairAsTheirExportsAllow) {
  EngineTesting::WriteFile(m_root.DriveC() / "elam.sys", "driver");
  struct Case {
    const char* module;
    DWORD amPpl;
    DWORD elamInstall;
  } cases[] = {
      {"onaccess.dll", 0, 0},
      {"onaccess_no_amppl.dll", 127, 127},
      {"onaccess_no_elam_install.dll", 0, 127},
      {"onaccess_unrotect.dll", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto binding = Bind(c.module);
    EXPECT_EQ(binding->IsAmPplSupported(), c.amPpl);
    EXPECT_EQ(binding->InstallSpecificElamDriver(L"C:\\elam.sys", 7), c.elamInstall);
  }
  // 127 without a call: only the modules that have the exports journal them.
  EXPECT_EQ(Journal("RtpIsAmPplSupportedV3").size(), 3u);
  EXPECT_EQ(Journal("RtpInstallSpecificElamDriverV3").size(), 2u);
}

TEST_F(Binding, AFailedBindNamesTheMissingExportOrFile) {
  struct Case {
    std::wstring path;
    int code;
    std::string text;
  } cases[] = {
      {ModulePath("onaccess_no_stop.dll"), 2005,
       "Failed to load the real-time protection sdk library (Code: 4157931647 - Error: 2005 - Position: 6101)"},
      {L"C:\\missing\\onaccess.dll", 1003,
       "Failed to load the real-time protection sdk library (Code: 4092264574 - Error: 1003 - Position: 5099)"},
  };
  for (const auto& c : cases) {
    try {
      RealtimeProtectionSDK binding(c.path);
      ADD_FAILURE() << "bound";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
  // Nothing of a failed bind stays loaded, and no client was created.
  EXPECT_TRUE(Journal("RtpCreateV3").empty());
}

TEST_F(Binding, UnprotectReachesTheMisspeltExportWhenThatIsAllThereIs) {
  auto binding = Bind("onaccess_unrotect.dll");
  ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Item", "", 1), 0u);
  EXPECT_EQ(binding->UnprotectPathFromModification(2, "C:\\Item", ""), 0u);
  EXPECT_EQ(binding->IsPathProtectedFromModification(2, "C:\\Item", ""), 1168u);
  EXPECT_EQ(Journal("RtpUnrotectPathFromModificationV3").size(), 1u);
}

TEST_F(Binding, ListsSurviveANewBinding) {
  {
    auto binding = Bind();
    ASSERT_EQ(binding->AddPersistentTrustedProcess("C:\\Tools\\trusted.exe"), 0u);
    ASSERT_EQ(binding->PersistentProtectProcess(L"C:\\Tools\\guarded.exe"), 0u);
    ASSERT_EQ(binding->AddNamedPipeToProtection("tarvex-pipe", 1), 0u);
    ASSERT_EQ(binding->ProtectPathFromModification(2, "C:\\Guarded\\", "", 1), 0u);
    ASSERT_EQ(binding->ProtectPathFromModification(0, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex", "", 1), 0u);
    ASSERT_EQ(binding->SetFilteredFileExtensions({"exe", "dll"}), 0u);
  }
  auto binding = Bind();
  std::vector<std::string> trusted, protectedProcesses, pipes, extensions;
  EXPECT_EQ(binding->ListPersistentTrustedProcesses(trusted), 0u);
  EXPECT_EQ(binding->ListProcessesProtectedByPersistentProcessProtection(protectedProcesses), 0u);
  EXPECT_EQ(binding->ListProtectedNamedPipes(1, pipes), 0u);
  EXPECT_EQ(binding->GetFilteredFileExtensions(extensions), 0u);
  EXPECT_EQ(trusted, std::vector<std::string>{"C:\\Tools\\trusted.exe"});
  EXPECT_EQ(protectedProcesses, std::vector<std::string>{"C:\\Tools\\guarded.exe"});
  EXPECT_EQ(pipes, std::vector<std::string>{"tarvex-pipe"});
  EXPECT_EQ(extensions, (std::vector<std::string>{"exe", "dll"}));
  std::vector<Velqa::RealtimeProtection::CppLoader::ProtectedPath> paths, keys;
  EXPECT_EQ(binding->ListPathsProtectedFromModification(2, paths), 0u);
  EXPECT_EQ(binding->ListPathsProtectedFromModification(0, keys), 0u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].path, "C:\\Guarded\\");
  EXPECT_EQ(paths[0].rights, 1);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex");
}

TEST_F(Binding, ArgumentsReachTheModuleInTheirPlainForms) {
  auto binding = Bind();
  binding->ProtectPathFromModification(2, "C:\\A", "ignored", 1);
  binding->ProtectPathFromModification(1, "C:\\B", "second", 0);
  binding->SetFilteredFileExtensions({});
  binding->SetArchiveScanConfiguration(L"", {1, 2, 3, 4, 5});
  binding->SetConfigurationFeatures({ConfigurationFeature{0x10, false}, ConfigurationFeature{0x80, true}});

  const auto protect = Journal("RtpProtectPathFromModificationV3");
  ASSERT_EQ(protect.size(), 2u);
  EXPECT_EQ(protect[0]["args"][2].asString(), "");
  EXPECT_EQ(protect[1]["args"][2].asString(), "second");
  EXPECT_TRUE(Journal("RtpSetFilteredFileExtensionsV3").at(0)["args"].empty());
  EXPECT_TRUE(Journal("RtpSetArchiveScanConfigurationV3").at(0)["args"][0].isNull());
  EXPECT_FALSE(binding->IsConfigurationFeatureOn(0x10));
  EXPECT_TRUE(binding->IsConfigurationFeatureOn(0x80));
  EXPECT_TRUE(binding->IsConfigurationFeatureOn(0x8000));  // on from the start
}

TEST_F(Binding, AFailedListCallLeavesTheCallersListAlone) {
  auto binding = Bind();
  ASSERT_EQ(binding->AddPersistentTrustedProcess("C:\\Tools\\trusted.exe"), 0u);
  Config(R"({"status": {"RtpListPersistentTrustedProcessesV3": 5, "RtpGetTempFilesV3": 1359}})");
  std::vector<std::string> trusted{"kept"}, temp{"kept"};
  EXPECT_EQ(binding->ListPersistentTrustedProcesses(trusted), 5u);
  EXPECT_EQ(binding->GetTempFiles(temp), 1359u);
  EXPECT_EQ(trusted, std::vector<std::string>{"kept"});
  EXPECT_EQ(temp, std::vector<std::string>{"kept"});
}

TEST_F(Binding, PipeConnectionInformationNeedsAServerEnd) {
  auto binding = Bind();
  std::shared_ptr<NamedPipeConnectionInformationV3> information;
  EXPECT_EQ(binding->GetNamedPipeConnectionInformation(nullptr, information), 6u);
  EXPECT_FALSE(information);
}

}  // namespace
