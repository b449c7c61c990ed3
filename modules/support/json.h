#pragma once
// The stand-ins' hand-written JSON files (control file, manifests).

#include <optional>
#include <string_view>

#include <json/value.h>

namespace Standin {

// The text's top-level object; nothing for anything else, including nesting
// deeper than a hand-written file needs.
std::optional<Json::Value> ParseObject(std::string_view text);

}  // namespace Standin
