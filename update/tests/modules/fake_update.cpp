// An update library for the adapter's tests. UPDATE_TEST_CREATE_RESULT is the
// answer of UpdateCreateV8 (0 when unset); UPDATE_TEST_SET_HANDLE=1 sets the
// instance handle even on failure. Destroy calls are appended to the file
// UPDATE_TEST_JOURNAL.

#include <cstdlib>
#include <fstream>

#include "update/abi/update_abi.h"

using namespace Velqa::Tarvex::UpdateAbi;

namespace {
// Only its address matters: it is the handle UpdateCreateV8 hands out and UpdateDestroyV2
// recognises.
int g_instance;

// Appends one line per event while UPDATE_TEST_JOURNAL is set; otherwise nothing is recorded.
void Journal(const char* line) {
  if (const char* path = std::getenv("UPDATE_TEST_JOURNAL")) std::ofstream(path, std::ios::app) << line << "\n";
}
}  // namespace

UPDATE_EXPORT std::uint32_t UpdateCreateV8(UpdateApiVersion version, UpdateDirectories, UpdateNetworkConfig,
                                           UpdateCallbacks, void** instance) {
  const char* result = std::getenv("UPDATE_TEST_CREATE_RESULT");
  // atoi returns 0 for text that is not a number, which is the success answer.
  const std::uint32_t answer = result ? static_cast<std::uint32_t>(std::atoi(result)) : 0;
  // A wrong API version is rejected before the journal, so such a call records no "create".
  if (version.version != 8 || version.reserved != 0) return 87;
  const char* setHandle = std::getenv("UPDATE_TEST_SET_HANDLE");
  // Setting the handle on success or when forced lets the tests tell whether a failed create is
  // followed by a destroy.
  if (answer == 0 || (setHandle && *setHandle == '1')) *instance = &g_instance;
  Journal("create");
  return answer;
}

UPDATE_EXPORT void UpdateDestroyV2(void** instance) {
  // Records a destroy only for this library's own handle, so a failed create without a handle
  // leaves no "destroy" line.
  if (instance && *instance == &g_instance) Journal("destroy");
}

UPDATE_EXPORT std::uint32_t UpdateModuleUpdateV5(void*, const char*, const char*, const char*,
                                                 const UpdateExtraDataList*, bool* updated, std::uint32_t) {
  *updated = false;
  return 0;
}

UPDATE_EXPORT void UpdateGetLastUpdatedFiles(void*, const char*** files, std::uint64_t* count,
                                             UpdateReleaseFilesFunction* release) {
  // Static storage keeps the pointers valid after the call returns, until the release function
  // clears them.
  static const char* list[] = {"C:\\a.dll", "C:\\b\\c.dll"};
  *files = list;
  *count = 2;
  *release = [](const char*** files) {
    *files = nullptr;
    Journal("release");
  };
}

#ifndef UPDATE_TEST_WITHOUT_VERSION
UPDATE_EXPORT const char* UpdateGetUpdateVersion() { return "1.0"; }
#endif
