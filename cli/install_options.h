#pragma once
// The switches of the install command and the settings they write.

namespace Velqa::Tarvex {

// "/no-SelfProtect" writes "SelfProtection" "off"; "/TempFolder <folder>" (the
// last one wins) writes "ProgramDataTemp" as "<folder>\vqtvx\". Arguments from
// the third on; anything else is ignored.
void ParseInstallOptions(int argc, wchar_t** argv);
// Writes "SelfProtection" as "on" or "off".
void SetSelfProtection(bool on);

}  // namespace Velqa::Tarvex
