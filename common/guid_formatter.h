/*
 * Lets fmt print a GUID in the registry layout. parse reads the optional "n" into the braces flag,
 * and format prints the fields as upper-case hex in 8-4-4-4-12 groups.
 */
#pragma once
// "{}" text of a GUID: upper-case, in braces; "{:n}" without the braces.

#include <fmt/format.h>

#include "platform/core/win_types.h"

namespace Velqa {

struct GuidFormatter {
  bool braces = true;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    // Only an empty spec or "n" is accepted; anything else before the closing brace throws
    // fmt::format_error.
    if (it != ctx.end() && *it == 'n') {
      braces = false;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("Invalid format specifier for GUID");
    return it;
  }

  template <typename Context>
  auto format(const GUID& guid, Context& ctx) const {
    const auto& d = guid.Data4;
    // Data4's first two bytes form the fourth group and its last six the fifth, giving 38
    // characters with braces and 36 without.
    return fmt::format_to(ctx.out(), "{}{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{}",
                          braces ? "{" : "", guid.Data1, guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5],
                          d[6], d[7], braces ? "}" : "");
  }
};

}  // namespace Velqa

template <>
struct fmt::formatter<GUID> : Velqa::GuidFormatter {};
