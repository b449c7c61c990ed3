#pragma once
// Typed values between the caller's numbering (CustomValueType) and the engine's
// (OptionValueType), and the text copies handed out to closed modules.

#include <string_view>
#include <vector>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

// A type outside the table raises std::runtime_error "Unknown plugin type: {}" with its name.
qirm::OptionRecord ToOptionValueType(const CustomOption& option);
CustomOption ToCustomValueType(const qirm::OptionRecord& record);
// Null elements are skipped; the count is read again after each element.
std::vector<CustomOption> ToCustomValueList(qirm::plugins::localscanner::ValueListV1& list);

// A new zero-terminated copy; the receiver frees it with ReleaseCopiedString.
char* CopyString(std::string_view text);
// Frees a CopyString result and clears the pointer; a null pointer or text does nothing.
void ReleaseCopiedString(char** text);

}  // namespace Velqa::CoreSdk
