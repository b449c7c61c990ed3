// Plain report data of unknown encoding: the detected encoding is one of the
// five, and reading it as lines after any truncation delivers the tail it keeps.

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/filters/file_parser.h"

using namespace Velqa::Telemetry;

TARVEX_FUZZ_TARGET(text_encoding) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] % 2 ? size / 2 : 0;
  FileParser parser(data, size, UtfDetect);
  FUZZ_CHECK(parser.Encoding() >= Utf8 && parser.Encoding() <= Utf32Be, "an encoding outside the five");
  parser.Truncate(3, limit);
  std::vector<std::uint8_t> block;
  std::size_t lines = 0;
  std::size_t delivered = 0;
  while (parser.ReadBlock(block) > 0) {
    ++lines;
    delivered += block.size();
  }
  // Each line gains at most one line feed of its width; a wide tail starts at a
  // whole unit, so it may keep one byte more.
  const std::size_t kept = limit ? limit : size;
  FUZZ_CHECK(delivered <= kept + 1 + 2 * lines, "lines longer than the data");
  return 0;
}
