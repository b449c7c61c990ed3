// The service database's files, which an operator or a damaged disk may have
// changed: a service's record and its status file. Whatever they hold, the
// manager answers the queries `sc.exe` makes, a buffer of the size it asks for
// is enough, and a record it read is written and read back alike.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/core/system_root.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager.h"
#include "platform/testing/temp_root.h"

namespace {

namespace Db = Platform::ServiceDatabase;

void QueryConfiguration(SC_HANDLE service) {
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<std::uint8_t> buffer(needed);
    DWORD again = 0;
    FUZZ_CHECK(QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data()), needed, &again),
               "the configuration does not fit the size asked for");
  }
  for (DWORD level : {SERVICE_CONFIG_DESCRIPTION, SERVICE_CONFIG_FAILURE_ACTIONS, SERVICE_CONFIG_LAUNCH_PROTECTED}) {
    needed = 0;
    if (QueryServiceConfig2W(service, level, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      continue;
    std::vector<std::uint8_t> buffer(needed);
    DWORD again = 0;
    FUZZ_CHECK(QueryServiceConfig2W(service, level, buffer.data(), needed, &again),
               "the optional configuration does not fit the size asked for");
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD statusSize = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &statusSize);
}

}  // namespace

TARVEX_FUZZ_TARGET(service_records) {
  static Platform::Testing::TempSystemRoot root;
  const std::string content(Fuzz::Text(data, size));
  const std::string key = Db::Key(L"FuzzService");
  std::filesystem::create_directories(Db::StatusPath(key).parent_path());
  for (const auto& path : {Db::RecordPath(key), Db::StatusPath(key)})
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;

  Db::LoadStatus(key);
  Db::LoadAll();
  Db::Record record;
  if (Db::Load(key, record)) {
    // Written under its own name, which may not be the file's.
    const std::string own = Db::Key(record.name);
    Db::Record copy;
    if (Db::Save(record)) {
      FUZZ_CHECK(Db::Load(own, copy), "a written record does not read back");
      FUZZ_CHECK(copy.name == record.name && copy.imagePath == record.imagePath &&
                     copy.dependencies == record.dependencies && copy.failureActions.size() == record.failureActions.size() &&
                     copy.dacl.has_value() == record.dacl.has_value() &&
                     (!copy.dacl || copy.dacl->size() == record.dacl->size()) &&
                     copy.deletePending == record.deletePending,
                 "a written record reads back different");
      if (own != key) Db::Remove(own);
    }
  }

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  FUZZ_CHECK(manager, "the service manager does not open");
  if (SC_HANDLE service = OpenServiceW(manager, L"FuzzService", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)) {
    QueryConfiguration(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return 0;
}
