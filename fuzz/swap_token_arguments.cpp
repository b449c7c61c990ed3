// The start arguments of a service instance, one per line, searched for the
// hand-over token and converted as the token check converts it.

#include <exception>
#include <string>
#include <vector>

#include "common/string_utils.h"
#include "fuzz/fuzz_target.h"
#include "service/service_swapper.h"

TARVEX_FUZZ_TARGET(swap_token_arguments) {
  const std::wstring text = Fuzz::Wide(Fuzz::Text(data, size));
  std::vector<std::wstring> arguments;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(L'\n', start);
    arguments.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  std::vector<LPWSTR> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  const auto token = Velqa::Tarvex::FindSwapTokenArgument(static_cast<DWORD>(argv.size()), argv.data());
  if (!token) return 0;
  FUZZ_CHECK(token->size() + 13 <= text.size(), "a token longer than its argument");
  try {
    Velqa::WideToUtf8(*token);
  } catch (const std::exception&) {
    // A text that does not convert is refused by the caller.
  }
  return 0;
}
