#pragma once
// "SecurityProductInformation.ini" beside the executable: what the product's
// Security Center agent reads to register the product with Windows. Rebuilt at
// every start, so it never holds keys of an older version.

#include <string>

#include "common/os_info.h"

namespace Velqa::Tarvex {

// The maker's name as the ini file gives it.
inline constexpr wchar_t kSecurityProductCompany[] = L"Velqa Software Ltd.";

std::wstring GetSecurityProductInformationPath();

// Section "Products", one write per key, in this order; results are not checked.
void WriteSecurityProductInformation(const std::wstring& name, const std::wstring& version,
                                     const std::wstring& company, const std::wstring& upgrade,
                                     const std::wstring& environment, const std::wstring& reportingExePath,
                                     const std::wstring& runtimePlatform);

// "amd64", "x86" or "ARM64"; std::runtime_error "Unknown process architecture: "
// for any other value.
std::wstring RuntimePlatformName(Architecture architecture);

// The start's step: gathers the values, deletes the old file (a failed deletion
// throws std::filesystem::filesystem_error) and writes the new one.
void WriteSecurityProductInformationAtStart(IOsInfo& osInfo);

}  // namespace Velqa::Tarvex
