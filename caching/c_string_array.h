#pragma once
// Lists of texts handed to closed modules as one heap block: the texts and,
// behind them, one pointer per text. The module gives the block back once
// through the release function that came with it.

#include <cstdint>
#include <string>
#include <vector>

namespace Velqa::Caching {

// Frees a block by its array pointer; a null pointer does nothing.
using ReleaseCStringArrayFunction = void (*)(char** strings, std::uint64_t count);

struct CStringArray {
  std::uint32_t status = 0;
  char** strings = nullptr;  // never null, also for an empty list
  std::uint64_t count = 0;
  ReleaseCStringArrayFunction release = nullptr;
};

CStringArray MakeCStringArray(std::vector<std::string> texts);
void ReleaseCStringArray(char** strings, std::uint64_t count);

}  // namespace Velqa::Caching
