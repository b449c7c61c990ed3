// Command lines of other processes and of service image paths, split into arguments.

#include "fuzz/fuzz_target.h"
#include "platform/core/command_line.h"

TARVEX_FUZZ_TARGET(command_line) {
  const std::wstring line = Fuzz::Wide(Fuzz::Text(data, size));
  for (const auto& argument : Platform::SplitCommandLine(line))
    FUZZ_CHECK(argument.size() <= line.size(), "an argument longer than the command line");
  return 0;
}
