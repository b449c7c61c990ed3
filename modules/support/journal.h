#pragma once
// The stand-ins' journals: one compact JSON object a line in "journal.jsonl" of
// the module's data folder, in call order across the module's threads.

#include <string>

#include <json/value.h>

namespace Standin {

// `folder` is a Windows path; it is created when missing. Never throws.
void AppendJournal(const std::wstring& folder, const Json::Value& line) noexcept;

// One line, no indentation.
std::string CompactJson(const Json::Value& value);

}  // namespace Standin
