#include "platform/processes/region.h"

#include <json/json.h>

#include <cstring>
#include <string>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int dataSize) {
  if (locale != LOCALE_SYSTEM_DEFAULT && locale != LOCALE_USER_DEFAULT) return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  if (type != LOCALE_SISO639LANGNAME) return Platform::Fail(ERROR_INVALID_FLAGS), 0;
  if (dataSize < 0 || (dataSize > 0 && !data)) return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  Json::Value root;
  Platform::ReadMachineJson(Platform::MachineFolder("os") / "region.json", root);
  std::string language = Platform::TextMember(root, "Language");
  if (language.empty()) language = "en";
  const int needed = static_cast<int>(language.size() + 1);
  if (dataSize == 0) return needed;
  if (dataSize < needed) return Platform::Fail(ERROR_INSUFFICIENT_BUFFER), 0;
  std::memcpy(data, language.c_str(), static_cast<std::size_t>(needed));
  return needed;
}
