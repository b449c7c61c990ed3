#pragma once
// Numbered actions sent to the loaded AMSI plug-in through "vqamsitvx_action".
// Each answers 6 for a holder without a context, 126 when the plug-in is not
// loaded, the last error when the export is missing, else the plug-in's result.
// None throws.

#include <cstdint>
#include <string>

#include "common/scoped.h"

namespace Velqa::Tarvex {

// (context, 1, action, number): numbers, flags and pointers.
std::uint64_t InvokePluginAction(const AmsiPluginHolder& holder, std::uint32_t action, std::uint64_t number) noexcept;
// (context, 1, action, pointer to the text).
std::uint64_t InvokePluginActionText(const AmsiPluginHolder& holder, std::uint32_t action,
                                     const std::string& text) noexcept;
// (context, action, 0, number): the scanner settings.
std::uint64_t InvokePluginActionIdFirst(const AmsiPluginHolder& holder, std::uint32_t action,
                                        std::uint64_t number) noexcept;

}  // namespace Velqa::Tarvex
