/*
 * Builds kernel minidump byte images from a MinidumpSpec. MakeMinidump writes the signature, bug
 * check and exception code into a zeroed header. It then writes a driver list pointed to from the
 * triage area, followed by one length-prefixed UTF-16 name record per driver, and an optional
 * unloaded-drivers block. Overrides replace individual offsets or counts, and the final size
 * truncates or pads. Put32 stores 32-bit values in host byte order, growing the vector as needed.
 * MarkOf reads back a small text stream attached to a dump file.
 */
#pragma once
// Kernel minidumps for tests: the fields the health monitor reads, laid out as
// the system writes them, with knobs to corrupt each of them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/files/file.h"

namespace Velqa::Health::Testing {

// The text of the dump's "tvx_health" stream, empty without one.
inline std::string MarkOf(const std::filesystem::path& host) {
  // Appending ":tvx_health" opens the NTFS alternate data stream of that name. A missing file or
  // stream gives "".
  const HANDLE stream = CreateFileW((Platform::ToWindowsPath(host) + L":tvx_health").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return "";
  // At most 64 bytes are read, and the string holds exactly the bytes read.
  char text[64] = {};
  DWORD read = 0;
  ReadFile(stream, text, sizeof text, &read, nullptr);
  CloseHandle(stream);
  return std::string(text, read);
}

struct MinidumpSpec {
  bool wide = true;  // "PAGEDU64" or "PAGEDUMP"
  std::uint32_t bugCheck = 0;
  std::uint32_t exceptionCode = 0;
  // Written in this order; their name records follow the list.
  std::vector<std::u16string> drivers;
  std::vector<bool> unterminated;  // per driver: the name record lacks its NUL
  std::vector<std::u16string> unloaded;
  // Overrides of what the layout gives.
  std::optional<std::uint32_t> driverListOffset, driverCount, unloadedOffset, unloadedCount, firstNameLength;
  std::size_t size = 0;  // 0: as long as the contents
};

// Writing past the end first grows the vector with zeros, so Put32 at bytes.size() appends four
// bytes; the name records below rely on this.
inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}

inline std::vector<std::uint8_t> MakeMinidump(const MinidumpSpec& spec) {
  const bool w = spec.wide;
  // The triage area lies inside the header: at 0x2000 in the wide layout and 0x1000 in the narrow
  // one.
  const std::size_t headerSize = w ? 0x2080 : 0x1068, triage = w ? 0x2000 : 0x1000;
  const std::size_t entrySize = w ? 144 : 76, unloadedHead = w ? 8 : 4, unloadedEntry = w ? 56 : 40;
  std::vector<std::uint8_t> bytes(headerSize, 0);
  std::memcpy(bytes.data(), w ? "PAGEDU64" : "PAGEDUMP", 8);
  Put32(bytes, w ? 0x38 : 0x28, spec.bugCheck);
  Put32(bytes, w ? 0xF00 : 0x7D0, spec.exceptionCode);

  // The list starts 0x80 past the header, at 0x2100 in the wide layout.
  const std::size_t list = headerSize + 0x80;
  // The list entries are reserved zeroed first, so every name record lands after the list.
  bytes.resize(list + spec.drivers.size() * entrySize, 0);
  for (std::size_t i = 0; i < spec.drivers.size(); ++i) {
    const std::size_t name = bytes.size();
    const std::u16string& text = spec.drivers[i];
    const bool open = i < spec.unterminated.size() && spec.unterminated[i];
    // Each entry's first 4 bytes hold the RVA of its name record.
    Put32(bytes, list + i * entrySize, static_cast<std::uint32_t>(name));
    // The length field counts characters. firstNameLength overrides only the first driver's field;
    // the text is written unchanged.
    Put32(bytes, name, i == 0 && spec.firstNameLength ? *spec.firstNameLength : static_cast<std::uint32_t>(text.size()));
    // Length field, text and NUL: "a.sys" takes 4 + 6 * 2 = 16 bytes.
    bytes.resize(name + 4 + (text.size() + 1) * 2, 0);
    std::memcpy(bytes.data() + name + 4, text.data(), text.size() * 2);
    // The first byte of the NUL becomes nonzero, so that name has no terminator.
    if (open) bytes[name + 4 + text.size() * 2] = 'x';
  }
  Put32(bytes, triage + 0x30, spec.driverListOffset.value_or(static_cast<std::uint32_t>(list)));
  Put32(bytes, triage + 0x34,
        spec.driverCount.value_or(static_cast<std::uint32_t>(spec.drivers.size())));

  // Without unloaded names or an offset override, no block is written and the offset at triage +
  // 0x18 stays 0.
  if (!spec.unloaded.empty() || spec.unloadedOffset) {
    const std::size_t block = bytes.size();
    Put32(bytes, block, spec.unloadedCount.value_or(static_cast<std::uint32_t>(spec.unloaded.size())));
    bytes.resize(block + unloadedHead + spec.unloaded.size() * unloadedEntry, 0);
    for (std::size_t i = 0; i < spec.unloaded.size(); ++i) {
      // The 12-character name field sits 16 bytes into each entry in the wide layout and 8 in the
      // narrow one.
      const std::size_t entry = block + unloadedHead + i * unloadedEntry + (w ? 16 : 8);
      // The dump keeps 12 characters, whatever the name was.
      std::memcpy(bytes.data() + entry, spec.unloaded[i].data(), std::min<std::size_t>(spec.unloaded[i].size(), 12) * 2);
    }
    Put32(bytes, triage + 0x18, spec.unloadedOffset.value_or(static_cast<std::uint32_t>(block)));
  }
  // Applied last, so a small size cuts through the header or list; 7 even cuts the signature.
  if (spec.size) bytes.resize(spec.size, 0);
  return bytes;
}

}  // namespace Velqa::Health::Testing
