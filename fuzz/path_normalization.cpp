// Paths as modules, clients and files name them: normalised to the long-path
// form, the prefix taken off again, resolved against the disk, and expanded.

#include <stdexcept>

#include "common/conversion_exception.h"
#include "common/path_normalization.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(path_normalization) {
  static Platform::Testing::TempSystemRoot root;
  const std::wstring path = Fuzz::Wide(Fuzz::Text(data, size));
  const std::wstring normal = Velqa::NormalizePath(path);
  Velqa::RemoveLongPathPrefix(normal);
  Velqa::RemoveLongPathPrefix(path);
  Velqa::ResolveOnDiskPath(path);
  try {
    Velqa::ExpandEnvironmentVariables(std::string(Fuzz::Text(data, size)));
  } catch (const Velqa::ConversionException&) {  // not UTF-8
  }
  return 0;
}
