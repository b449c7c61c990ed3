/*
 * Two filters for blue-screen reports. LookupIgnoredBugCheck maps a stop code to its name when the
 * code is in a fixed set of ignored codes. HasProductDriver tells whether any listed driver path
 * names one of the product's own drivers. Both tables are built once on first use and never
 * destroyed.
 */
#include "health/bsod_reports.h"

#include <map>

#include "platform/core/text.h"

namespace Velqa::Health::Kernel {

std::pair<std::string, bool> LookupIgnoredBugCheck(std::uint32_t code) {
  // Allocated with new and never freed, so the table remains usable even during static destruction
  // at process exit.
  static const auto* const kIgnored = new std::map<std::uint32_t, std::string>{
      {0x116, "VIDEO_TDR_FAILURE"},
      {0xEF, "CRITICAL_PROCESS_DIED"},
      {0x119, "VIDEO_SCHEDULER_INTERNAL_ERROR"},
      {0x101, "CLOCK_WATCHDOG_TIMEOUT"},
      {0x10E, "VIDEO_MEMORY_MANAGEMENT_INTERNAL"},
      {0x113, "VIDEO_DXGKRNL_FATAL_ERROR"},
      {0x14F, "PDC_WATCHDOG_TIMEOUT"},
      {0xC000021A, "WINLOGON_FATAL_ERROR"},
      {0x19C, "WIN32K_POWER_WATCHDOG_TIMEOUT"},
      {0x5C, "HAL_INITIALIZATION_FAILED"},
      {0xF4, "CRITICAL_OBJECT_TERMINATION"},
      {0xCA, "PNP_DETECTED_FATAL_ERROR"},
      {0x3D, "INTERRUPT_EXCEPTION_NOT_HANDLED"},
      {0x5, "INVALID_PROCESS_ATTACH_ATTEMPT"},
      {0xFE, "BUGCODE_USB_DRIVER"},
      {0x117, "VIDEO_TDR_TIMEOUT_DETECTED"},
      {0x74, "BAD_SYSTEM_CONFIG_INFO"},
      {0x15A, "SDBUS_INTERNAL_ERROR"},
      {0x131, "INVALID_EXTENDED_PROCESSOR_STATE"},
      {0x122, "WHEA_INTERNAL_ERROR"},
      {0x20001, "HYPERVISOR_ERROR"},
      {0x13C, "INVALID_IO_BOOST_STATE"},
      {0x1D8, "UCMUCSI_FAILURE"},
      {0xE2, "MANUALLY_INITIATED_CRASH"},
      {0x80, "NMI_HARDWARE_FAILURE"},
      {0x9F, "DRIVER_POWER_STATE_FAILURE"},
      {0xA0, "INTERNAL_POWER_ERROR"},
      {0xE6, "DRIVER_VERIFIER_DMA_VIOLATION"},
      {0x124, "WHEA_UNCORRECTABLE_ERROR"},
      {0x12B, "FAULTY_HARDWARE_CORRUPTED_PAGE"},
  };
  const auto found = kIgnored->find(code);
  // The flag is inverted relative to the lookup: an unknown code yields an empty name and true,
  // meaning reportable.
  if (found == kIgnored->end()) return {std::string(), true};
  return {found->second, false};
}

bool HasProductDriver(const std::vector<std::wstring>& drivers) {
  static const auto* const kDrivers = new std::vector<std::wstring>{
      L"webfilter_network_filter.sys", L"webfilter_network_filter2.sys", L"onaccess_elam.sys",
      L"onaccess1.sys", L"onaccess2.sys", L"onaccess_filesystem_filter.sys", L"onaccess_filesystem_filter2.sys",
      L"onaccess_filter.sys", L"onaccess_filter2.sys", L"onaccess_process_monitor.sys",
      L"onaccess_process_monitor2.sys", L"onaccess_traverse.sys", L"ZoNet.sys", L"ZoNet2.sys", L"ZoWardel.sys",
      L"ZoWardel2.sys"};
  // An empty list returns false. Each entry is compared with all 16 names until one matches.
  for (const std::wstring& driver : drivers) {
    // Both separators count: "\SystemRoot\System32\drivers\ZONET.SYS" cuts to "ZONET.SYS", which
    // matches "ZoNet.sys" case-insensitively.
    const size_t cut = driver.find_last_of(L"\\/");
    const std::wstring_view name = cut == std::wstring::npos ? std::wstring_view(driver)
                                                             : std::wstring_view(driver).substr(cut + 1);
    for (const std::wstring& own : *kDrivers)
      if (Platform::EqualsNoCase(name, own)) return true;
  }
  return false;
}

}  // namespace Velqa::Health::Kernel
