#pragma once
// The probe's cloud commands: each acts through the parameters record only, as
// a closed module would, and prints what comes back.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/abi/engine_abi.h"

namespace Probe {

// A pair's function as its entry's type.
template <typename Function>
Function As(const Velqa::CoreSdk::CallbackPair* pair) {
  return reinterpret_cast<Function>(pair->function);
}

inline const char* Text(const char* text) { return text ? text : ""; }

// True for every command name of the probe (a URL list ends at one).
bool IsCommand(const std::string& word);

// Each takes the command's arguments from args[i + 1 ...] and leaves i on the
// last one it used; the result is the probe's exit code (0 to go on).
int InitCloud(const Velqa::CoreSdk::CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i);
int ScanCloud(const Velqa::CoreSdk::CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i);
int CheckFalsePositive(const Velqa::CoreSdk::CoreInitializeParameters& p, const std::vector<std::string>& args,
                       std::size_t& i);
int CheckUrls(const Velqa::CoreSdk::CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i);
int Cleanup(const Velqa::CoreSdk::CoreInitializeParameters& p, const std::vector<std::string>& args, std::size_t& i);
int SetProxy(const std::vector<std::string>& args, std::size_t& i);

}  // namespace Probe
