#pragma once
// Crash reports of the product's programs.

namespace Velqa {

// True when the Windows build number lies from 14393 to 18363 inclusive; the
// major and minor version are not looked at.
bool IsWindowsBuild14393To18363();

}  // namespace Velqa
