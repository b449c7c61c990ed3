// The machine files the real-time module writes and the platform reads back
// (the file-protection filter, the Security Center products and the early-launch
// drivers) and the machine's own description (version, sessions, drives and
// their serial numbers, region, code integrity, a certificate of the machine's store). Whatever a file holds,
// reading never fails loudly, a filter that is not switched on refuses nothing,
// and what a reader accepts keeps the shape its callers rely on.

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "platform/elam/early_launch.h"
#include "platform/files/file_protection.h"
#include "platform/files/volume.h"
#include "platform/processes/code_integrity.h"
#include "platform/processes/os_version.h"
#include "platform/processes/region.h"
#include "platform/security/cert_store.h"
#include "platform/security/terminal_session.h"
#include "platform/testing/temp_root.h"
#include "platform/wsc/security_center.h"

namespace {

// Each check applies only when its call reports success, because the fuzzed file may make any of
// these readers fail.
void ReadMachineDescription() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(&version))
    FUZZ_CHECK(std::wmemchr(version.szCSDVersion, L'\0', std::size(version.szCSDVersion)), "an unterminated version text");

  Platform::SessionTable sessions;
  if (Platform::ReadSessionTable(sessions))
    for (const auto& session : sessions.sessions) FUZZ_CHECK(session.state <= WTSInit, "a session state out of range");
  // The result is discarded; the call only exercises the reader.
  WTSGetActiveConsoleSessionId();

  std::vector<Platform::Drive> drives;
  if (Platform::ReadDriveTable(drives))
    for (const auto& drive : drives) FUZZ_CHECK(drive.letter >= L'A' && drive.letter <= L'Z', "a drive without a letter");
  GetLogicalDrives();
  DWORD serial = 0;
  if (GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    FUZZ_CHECK(serial != 0, "a drive without its serial number");

  // A successful GetLocaleInfoA count includes the terminator, so the last counted character must
  // be it.
  char language[9];
  const int length = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, language, sizeof language);
  if (length > 0) FUZZ_CHECK(language[length - 1] == '\0', "an unterminated language name");

  // The Length field is set to the structure's size; the answer is not checked.
  SYSTEM_CODEINTEGRITY_INFORMATION integrity{sizeof integrity, 0};
  Platform::QuerySystemInformation(SystemCodeIntegrityInformation, &integrity, sizeof integrity, nullptr);
}

void ReadCertificateStore() {
  // The local machine's Root store, where the fuzzed fuzz.cer file is written.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  FUZZ_CHECK(store, "the machine's store does not open");
  for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr); context;
       context = CertEnumCertificatesInStore(store, context)) {
    // Two-call pattern: first the size including the terminator, then the name into a buffer of
    // exactly that size, which it must fill.
    const DWORD needed = CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    FUZZ_CHECK(needed >= 1, "a name size without its terminator");
    std::vector<wchar_t> name(needed);
    FUZZ_CHECK(CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), needed) == needed,
               "the name is not the size announced");
    FUZZ_CHECK(name.back() == L'\0', "an unterminated name");
  }
  CertCloseStore(store, 0);
}

}  // namespace

// Every file gets the same bytes, so one input is tried against each reader at once.
TARVEX_FUZZ_TARGET(machine_models) {
  static Platform::Testing::TempSystemRoot root;
  const std::string content(Fuzz::Text(data, size));
  for (const char* file : {"fileprotection/filter.json", "wsc/products.json", "elam/drivers.json", "os/version.json",
                           "os/sessions.json", "os/drives.json", "os/region.json", "os/codeintegrity.json",
                           "certstores/LocalMachine/Root/fuzz.cer"}) {
    const auto path = root.Path() / file;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, before any reader runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  const auto filter = Platform::FileProtection::ReadFilter();
  // Three targets, namely a file, the drive folder itself and a path with a .. component: a filter
  // that is off must refuse none of them.
  for (const char* target : {"drive_c/Guarded/file.txt", "drive_c", "drive_c/x/../y"}) {
    const bool denied = Platform::FileProtection::DeniesChange(root.Path() / target);
    FUZZ_CHECK(filter.enabled || !denied, "a filter that is off refuses a change");
  }
  Platform::SecurityCenter::Products();
  Platform::EarlyLaunch::InstalledDrivers();
  // The writers start from what they read.
  FUZZ_CHECK(Platform::SecurityCenter::RegisterProduct({"Fuzz", "", 0, Platform::SecurityCenter::ProductState::Reporting}),
             "a product cannot be registered over the file");
  // The driver file must exist before InstallDriver is called on it.
  std::ofstream(root.DriveC() / "elam.sys") << "driver";
  FUZZ_CHECK(Platform::EarlyLaunch::InstallDriver("C:\\elam.sys", 1), "a driver cannot be installed over the file");
  ReadMachineDescription();
  ReadCertificateStore();
  return 0;
}
