#include "health/crash_reports.h"

#include "common/os_info.h"

namespace Velqa {

bool IsWindowsBuild14393To18363() {
  const DWORD build = g_osInfo.GetVersionInfo().dwBuildNumber;
  return build >= 14393 && build <= 18363;
}

}  // namespace Velqa
