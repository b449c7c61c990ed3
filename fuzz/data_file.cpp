// Encrypted data files read from memory with a fixed key: any bytes either fail
// cleanly or give a plaintext that, written again, reads back the same.

#include <vector>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/filters/file_parser.h"

using namespace Velqa::Telemetry;

namespace {

// Reads the whole file through a FileParser in ReadEncrypted mode and appends each block to the
// result until ReadBlock returns zero or less. ok is false when the parser did not open, and then
// the plaintext is empty.
std::vector<std::uint8_t> ReadDataFile(std::vector<std::uint8_t>& file, bool& ok) {
  FileParser reader(&file, FileParserMode::ReadEncrypted);
  std::vector<std::uint8_t> plain;
  ok = reader.IsOpen();
  if (!ok) return plain;
  std::vector<std::uint8_t> block;
  ErrorCode code = ErrorCode::Success;
  while (reader.ReadBlock(block, &code) > 0) {
    // Each block the reader hands back must fit in one plaintext segment.
    FUZZ_CHECK(block.size() <= kPlainSegment, "a block larger than a segment");
    plain.insert(plain.end(), block.begin(), block.end());
  }
  // ok comes from the code that the last ReadBlock left. A read that stopped on an error therefore
  // counts as a failure, even though plain keeps the blocks read before it.
  ok = code == ErrorCode::Success;
  return plain;
}

}  // namespace

TARVEX_FUZZ_TARGET(data_file) {
  // Byte i of the key is set to 0x40 plus i before every read, so each input is read under the
  // same key.
  for (std::size_t i = 0; i < DataFileKey().size(); ++i) DataFileKey()[i] = static_cast<std::uint8_t>(0x40 + i);
  std::vector<std::uint8_t> file(data, data + size);
  bool ok = false;
  const std::vector<std::uint8_t> plain = ReadDataFile(file, ok);
  if (!ok) return 0;
  // A file that reads must be at least 16 bytes longer than the plaintext it yields.
  FUZZ_CHECK(plain.size() + 16 <= size, "more plaintext than the file holds");
  std::vector<std::uint8_t> again;
  {
    // The writer lives in its own scope, so its destructor has run before again is read back.
    FileParser writer(&again, FileParserMode::WriteEncrypted);
    // The plaintext is cut into slices of kPlainSegment bytes, and only the last slice may be
    // shorter. For example, 2·kPlainSegment+1 bytes are written as three blocks: two full ones and
    // one of 1 byte.
    for (std::size_t at = 0; at < plain.size(); at += kPlainSegment) {
      const std::vector<std::uint8_t> slice(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                            plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), at + kPlainSegment)));
      writer.WriteBlock(slice);
    }
  }
  bool readAgain = false;
  FUZZ_CHECK(ReadDataFile(again, readAgain) == plain && readAgain, "a written data file reads back different");
  return 0;
}
