#pragma once
// The report spec that the AMSI plug-in and the firewall module hand over to
// have a telemetry report sent for them. Native x64 layout, little-endian,
// 64-bit pointers; owned by the module and valid during the call only.

#include <cstddef>
#include <cstdint>

namespace Velqa::Tarvex::TelemetrySpecs {

inline constexpr std::uint32_t kReportVersion = 0x7E1E0001;

// A text: a zero-terminated text and its length; a null pointer is the empty text.
template <typename Char>
struct SpecText {
  const Char* text;
  std::uint64_t length;
};

struct Attachment {
  const void* data;  // in-memory content; null for a file
  std::uint64_t dataSize;
  SpecText<char16_t> filePath;
  std::int32_t kind;  // 0 none, 1 json, 2 dump, 3 log, 4 exe, 5 arch, 6 generic
  std::uint32_t padding0;
  SpecText<char> name;
  SpecText<char> archiveName;  // non-empty: the content goes into that archive
  SpecText<char16_t> archiveEntry;
  std::uint8_t anonymize;
  std::uint8_t padding1[7];
  std::uint64_t truncateSize;  // 0: none
  std::uint32_t timeoutMs;     // 0: none
  std::uint32_t padding2;
};
static_assert(sizeof(Attachment) == 112, "Attachment size");
static_assert(offsetof(Attachment, filePath) == 16, "Attachment::filePath offset");
static_assert(offsetof(Attachment, kind) == 32, "Attachment::kind offset");
static_assert(offsetof(Attachment, name) == 40, "Attachment::name offset");
static_assert(offsetof(Attachment, archiveName) == 56, "Attachment::archiveName offset");
static_assert(offsetof(Attachment, archiveEntry) == 72, "Attachment::archiveEntry offset");
static_assert(offsetof(Attachment, anonymize) == 88, "Attachment::anonymize offset");
static_assert(offsetof(Attachment, truncateSize) == 96, "Attachment::truncateSize offset");
static_assert(offsetof(Attachment, timeoutMs) == 104, "Attachment::timeoutMs offset");

struct Report {
  std::uint32_t version;  // kReportVersion
  std::uint32_t category;
  std::uint32_t subcategory;
  std::uint8_t synchronous;
  std::uint8_t padding0[3];
  std::uint32_t syncTimeoutMs;  // 0: 120000
  std::uint8_t asyncFallback;
  std::uint8_t padding1[3];
  const Attachment* attachments;
  const void* unused;
  std::uint64_t attachmentCount;
};
static_assert(sizeof(Report) == 48, "Report size");
static_assert(offsetof(Report, synchronous) == 12, "Report::synchronous offset");
static_assert(offsetof(Report, syncTimeoutMs) == 16, "Report::syncTimeoutMs offset");
static_assert(offsetof(Report, asyncFallback) == 20, "Report::asyncFallback offset");
static_assert(offsetof(Report, attachments) == 24, "Report::attachments offset");
static_assert(offsetof(Report, attachmentCount) == 40, "Report::attachmentCount offset");

}  // namespace Velqa::Tarvex::TelemetrySpecs
