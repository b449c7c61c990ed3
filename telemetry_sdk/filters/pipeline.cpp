// The stream pipeline: one copy from a source parser into a target parser
// through the stages their filter kinds ask for.

#include <algorithm>
#include <exception>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/filters/anonymize_json_filter.h"
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"
#include "telemetry_sdk/filters/file_parser.h"

namespace Velqa::Telemetry {
namespace {

// Counted in source units, so with a wide source the checks come every 10240 UTF-16 units.
constexpr std::uint64_t kPollInterval = 10240;

template <typename Char>
using Buffer = std::basic_streambuf<Char>;

// The main stream's own buffer of that width; null when it is another kind.
template <typename Char>
Buffer<Char>* InputBuffer(const ParserStream& stream) {
  // Alternatives are told apart by index: 1 and 3 yield narrow input buffers, 5 and 7 wide ones;
  // `if constexpr` keeps each width from naming the other's alternatives.
  if constexpr (sizeof(Char) == 1) {
    if (stream.index() == 1) return std::get<1>(stream)->rdbuf();
    if (stream.index() == 3) return std::get<3>(stream)->rdbuf();
  } else {
    if (stream.index() == 5) return std::get<5>(stream)->rdbuf();
    if (stream.index() == 7) return std::get<7>(stream)->rdbuf();
  }
  return nullptr;
}

template <typename Char>
Buffer<Char>* OutputBuffer(const ParserStream& stream) {
  // The output counterparts: 2 and 4 narrow, 6 and 8 wide.
  if constexpr (sizeof(Char) == 1) {
    if (stream.index() == 2) return std::get<2>(stream)->rdbuf();
    if (stream.index() == 4) return std::get<4>(stream)->rdbuf();
  } else {
    if (stream.index() == 6) return std::get<6>(stream)->rdbuf();
    if (stream.index() == 8) return std::get<8>(stream)->rdbuf();
  }
  return nullptr;
}

bool IsInput(std::size_t index) { return index == 1 || index == 3 || index == 5 || index == 7; }
bool IsOutput(std::size_t index) { return index == 2 || index == 4 || index == 6 || index == 8; }
// Every index from 5 up counts as wide, matching the wide alternatives 5 to 8 used above.
bool IsWide(std::size_t index) { return index >= 5; }

bool StopSignalled() {
  const HANDLE stop = State().stopEvent;
  // A zero timeout only samples the event; with no event the copy never stops for it.
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// Stop event first, then the deadline; tested at every 10240th unit.
ErrorCode Poll(std::uint64_t count, const std::uint64_t* deadline) {
  // `count` is incremented before the call, so the first check follows the 10240th unit;
  // `deadline` is an absolute GetTickCount64 value in milliseconds, and null means none.
  if (count % kPollInterval != 0) return ErrorCode::Success;
  if (StopSignalled()) return ErrorCode::SignaledExitEvent;
  if (deadline && GetTickCount64() >= *deadline) return ErrorCode::WaitTimeout;
  return ErrorCode::Success;
}

// A unit the target refuses ends the copy: the anonymisers refuse once the stop
// event is set, any other refusal is a failed write.
ErrorCode Refused() { return StopSignalled() ? ErrorCode::SignaledExitEvent : ErrorCode::WriteError; }

template <typename Char>
ErrorCode CopyUnits(Buffer<Char>* in, Buffer<Char>* out, const std::uint64_t* deadline, std::uint64_t& count) {
  using Traits = std::char_traits<Char>;
  // sgetc peeks without advancing and snextc advances then peeks, so each unit is read once and
  // the loop ends at the source's end of stream.
  for (auto unit = in->sgetc(); !Traits::eq_int_type(unit, Traits::eof()); unit = in->snextc()) {
    if (Traits::eq_int_type(out->sputc(Traits::to_char_type(unit)), Traits::eof())) {
      // Any early end resets the count to 0, so the caller records no units for an aborted copy;
      // on success it holds the number of units copied.
      count = 0;
      return Refused();
    }
    const ErrorCode polled = Poll(++count, deadline);
    if (polled != ErrorCode::Success) {
      count = 0;
      return polled;
    }
  }
  return ErrorCode::Success;
}

// UTF-16 units into UTF-8 bytes: a surrogate pair is one four-byte sequence, a
// lone surrogate U+FFFD. The count is in source units.
ErrorCode CopyWideToNarrow(Buffer<char16_t>* in, Buffer<char>* out, const std::uint64_t* deadline,
                           std::uint64_t& count) {
  using Traits = std::char_traits<char16_t>;
  // Holds a high surrogate across loop steps until its low half arrives; 0 means none is pending.
  std::uint32_t high = 0;
  bool refused = false;
  // Encodes one code point as UTF-8; a short sputn marks the copy refused, which is checked after
  // each source unit.
  auto put = [&](std::uint32_t code) {
    char bytes[4];
    int length = 0;
    if (code < 0x80) {
      bytes[length++] = static_cast<char>(code);
    } else if (code < 0x800) {
      bytes[length++] = static_cast<char>(0xC0 | code >> 6);
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes[length++] = static_cast<char>(0xE0 | code >> 12);
      bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes[length++] = static_cast<char>(0xF0 | code >> 18);
      bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    if (out->sputn(bytes, length) != length) refused = true;
  };
  constexpr std::uint32_t kReplacement = 0xFFFD;
  for (auto unit = in->sgetc(); !Traits::eq_int_type(unit, Traits::eof()); unit = in->snextc()) {
    const std::uint32_t code = static_cast<std::uint16_t>(Traits::to_char_type(unit));
    if (code >= 0xDC00 && code <= 0xDFFF && high) {
      // E.g. 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the four-byte
      // branch writes as F0 9F 98 80.
      put(0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00));
      high = 0;
    } else {
      // A pending high surrogate that is not followed by a low one becomes U+FFFD before the
      // current unit is handled alone.
      if (high) put(kReplacement);
      high = 0;
      if (code >= 0xD800 && code <= 0xDBFF)
        high = code;
      else
        put(code >= 0xDC00 && code <= 0xDFFF ? kReplacement : code);
    }
    // A held high surrogate counts as a source unit even though nothing has been written for it
    // yet.
    if (refused) {
      count = 0;
      return Refused();
    }
    const ErrorCode polled = Poll(++count, deadline);
    if (polled != ErrorCode::Success) {
      count = 0;
      return polled;
    }
  }
  // A high surrogate at the very end becomes U+FFFD; its write is checked here because the loop's
  // check has already passed.
  if (high) put(kReplacement);
  if (!refused) return ErrorCode::Success;
  count = 0;
  return Refused();
}

template <typename Char>
bool IsEncryptingStage(const FilterStream& stage) {
  // Only a streambuf stage can be an encrypting one; the dynamic_cast tells it from other stages
  // of the same width.
  const auto* pointer = std::get_if<std::shared_ptr<Buffer<Char>>>(&stage);
  return pointer && dynamic_cast<EncryptingOutputFilter<Char>*>(pointer->get()) != nullptr;
}

}  // namespace

// Chain builders: befriended through these two helpers of the parser.
struct PipelineAccess {
  template <typename Char>
  static Buffer<Char>* BuildTarget(FileParser& parser) {
    // Stages are built outward from the main output: each new stage writes into `current` and
    // becomes the new `current`, so the kind listed last receives data first. Kinds {Encrypt,
    // AnonymizeLog} give copy, anonymiser, encryptor, file.
    Buffer<Char>* current = OutputBuffer<Char>(parser.m_main);
    for (const FilterKind kind : parser.m_kinds) {
      // One counter per kind, indexed by the kind's value and zeroed on each build; stages keep a
      // pointer to it.
      std::uint64_t& counter = parser.m_byteCounters[static_cast<std::int32_t>(kind)];
      counter = 0;
      std::shared_ptr<Buffer<Char>> stage;
      switch (kind) {
        case FilterKind::Encrypt: {
          // An encrypting stage kept by a non-final Flush becomes the head instead of a new one,
          // so one cipher stream carries on across entries.
          auto existing = std::find_if(parser.m_filterStreams.begin(), parser.m_filterStreams.end(),
                                       [](const FilterStream& s) { return IsEncryptingStage<Char>(s); });
          if (existing != parser.m_filterStreams.end()) {
            current = std::get<std::shared_ptr<Buffer<Char>>>(*existing).get();
            continue;
          }
          stage = std::make_shared<EncryptingOutputFilter<Char>>(current, &counter, &parser.m_cipher, &parser.m_hash);
          break;
        }
        case FilterKind::AnonymizeLog:
          stage = std::make_shared<AnonymizeLogOutputFilter<Char>>(current, &counter, &parser.m_bytesChanged,
                                                                   &parser.m_replacements);
          break;
        case FilterKind::AnonymizeJson:
          stage = std::make_shared<AnonymizeJsonOutputFilter<Char>>(current, State().stopEvent, &counter,
                                                                    &parser.m_bytesChanged, &parser.m_replacements);
          break;
        case FilterKind::Sha256:
          stage = std::make_shared<SHA256OutputFilter<Char>>(current, &parser.m_hash);
          // The hash stage takes no counter pointer; its counter is preset to the parser's data
          // size instead of 0.
          counter = parser.m_dataSize;
          break;
        case FilterKind::Archive:
          stage = std::make_shared<ArchiveOutputFilter<Char>>(current, &counter, &parser.entryName, &parser.entrySize,
                                                              parser.m_archiveSource, parser.m_archiveWriter);
          break;
        // Kinds with no write stage, such as Decrypt, are skipped.
        default: continue;
      }
      // m_filterStreams owns the stages while the chain links them by raw pointers, so a stage
      // must stay listed while a later stage writes to it.
      parser.m_filterStreams.emplace_back(stage);
      current = stage.get();
    }
    return current;
  }

  template <typename Char>
  static Buffer<Char>* BuildSource(FileParser& parser) {
    // The read chain is built the same way: the last stage built wraps the earlier ones and is the
    // one the copy reads from.
    Buffer<Char>* current = InputBuffer<Char>(parser.m_main);
    for (const FilterKind kind : parser.m_kinds) {
      std::uint64_t& counter = parser.m_byteCounters[static_cast<std::int32_t>(kind)];
      counter = 0;
      std::shared_ptr<Buffer<Char>> stage;
      if (kind == FilterKind::Decrypt)
        stage = std::make_shared<DecryptingInputFilter<Char>>(current, parser.m_dataSize, &parser.m_cipher,
                                                              &parser.m_hash);
      else if (kind == FilterKind::Sha256)
        stage = std::make_shared<SHA256InputFilter<Char>>(current, parser.m_dataSize, &parser.m_hash);
      else
        continue;
      parser.m_filterStreams.emplace_back(stage);
      current = stage.get();
    }
    return current;
  }

  static ErrorCode Copy(FileParser& target, FileParser& source, const std::uint64_t* deadline) {
    const bool wideIn = IsWide(source.m_main.index());
    const bool wideOut = IsWide(target.m_main.index());
    std::uint64_t copied = 0;
    std::uint64_t written = 0;
    ErrorCode result = ErrorCode::Success;
    // A stage whose sync returns a positive number reports the bytes it wrote; otherwise the
    // written count is taken to equal the units copied.
    auto flush = [&](auto* out) {
      const int synced = out->pubsync();
      written = synced > 0 ? static_cast<std::uint64_t>(synced) : copied;
    };
    try {
      if (!wideIn && !wideOut) {
        // The target chain is built before the source chain; both stay in their parsers' stage
        // lists after the copy.
        auto* out = BuildTarget<char>(target);
        auto* in = BuildSource<char>(source);
        result = CopyUnits<char>(in, out, deadline, copied);
        if (result == ErrorCode::Success) flush(out);
      } else if (wideIn && wideOut) {
        auto* out = BuildTarget<char16_t>(target);
        auto* in = BuildSource<char16_t>(source);
        result = CopyUnits<char16_t>(in, out, deadline, copied);
        if (result == ErrorCode::Success) flush(out);
      } else if (wideIn) {
        auto* out = BuildTarget<char>(target);
        auto* in = BuildSource<char16_t>(source);
        // A wide source goes into a narrow target through UTF-8 conversion, so the target chain is
        // built narrow.
        result = CopyWideToNarrow(in, out, deadline, copied);
        if (result == ErrorCode::Success) flush(out);
      } else {
        // Bytes of unknown meaning cannot become UTF-16 units.
        result = ErrorCode::UnsupportedParserType;
      }
    } catch (const std::exception& error) {
      // Only std::exception is caught here; other exceptions leave Copy.
      LogMessage(L"[e] [CopyStreambuf] exception: %S", error.what());
      result = ErrorCode::CaughtException;
    }
    // After a failure `written` stays 0, as flush runs only after success, and the copy routines
    // reset `copied` to 0 when they end early.
    target.m_bytesIn = copied;
    target.m_bytesOut = written;
    return result;
  }

  static ErrorCode Run(FileParser& target, FileParser& source, bool lendFromSource, const std::uint64_t* deadline,
                       bool closeTarget) {
    target.m_bytesChanged = 0;
    target.m_replacements = 0;
    // Set only once, so a target fed by several copies keeps the time of its first.
    if (target.m_copyStart == 0) target.m_copyStart = GetTickCount64();
    if (!target.m_streams || !source.m_streams) return ErrorCode::InvalidParser;
    // The source must be an input alternative and the target an output one.
    if (!IsInput(source.m_main.index()) || !IsOutput(target.m_main.index())) return ErrorCode::InvalidParser;

    // Both chains use one parser's cipher: when lending from the source, the target takes the
    // source's cipher and data size and sets its own aside; otherwise the source takes the
    // target's cipher and sets its own aside. The set-aside values are restored or cleared after
    // the copy.
    if (lendFromSource) {
      target.m_setAside = target.m_cipher;
      target.m_setAsideDataSize = target.m_dataSize;
      target.m_cipher = source.m_cipher;
      target.m_dataSize = source.m_dataSize;
    } else {
      source.m_setAside = source.m_cipher;
      source.m_cipher = target.m_cipher;
    }

    // The archive writer is made once per target and reused by later copies into it;
    // "logs.tar.zst" or "logs.zstd" pick kArchiveFormatTarZstd, any other name kArchiveFormat7Zip.
    if (std::find(target.m_kinds.begin(), target.m_kinds.end(), FilterKind::Archive) != target.m_kinds.end() &&
        !target.m_archiveWriter) {
      const std::string& name = target.archiveName;
      auto endsWith = [&name](const char* suffix) {
        const std::size_t length = std::char_traits<char>::length(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
      };
      target.m_archiveSource = std::make_shared<ArchiveDestination>(BufferSource{});
      target.m_archiveWriter = std::make_shared<ArchiveWriter>(
          target.m_archiveSource, endsWith(".zst") || endsWith(".zstd") ? kArchiveFormatTarZstd : kArchiveFormat7Zip);
    }

    ErrorCode result = Copy(target, source, deadline);
    // A refused unit ends the copy as a write failure, not as success.
    auto keep = [&result](ErrorCode closed) {
      // A close result counts only when the copy itself succeeded, so the first error is the one
      // returned.
      if (result == ErrorCode::Success) result = closed;
    };
    if (lendFromSource) {
      if (closeTarget) {
        // The target closes while it still holds the borrowed cipher; the source then gets the
        // target's counts, and the target's set-aside cipher is dropped since the target is
        // finished.
        keep(target.Close());
        keep(source.Close());
        source.m_bytesIn = target.m_bytesIn;
        source.m_bytesOut = target.m_bytesOut;
        target.m_setAside.Clear();
      } else {
        keep(source.Close());
        // Left open, the target gets back its own cipher and data size for its next copy.
        target.m_cipher = target.m_setAside;
        target.m_dataSize = target.m_setAsideDataSize;
        target.m_setAside.Clear();
      }
    } else {
      // The source's own cipher is restored before its counts are set and it closes.
      source.m_cipher = source.m_setAside;
      source.m_setAside.Clear();
      source.m_bytesIn = target.m_bytesIn;
      source.m_bytesOut = target.m_bytesOut;
      if (closeTarget) keep(target.Close());
      keep(source.Close());
    }
    return result;
  }

  static void DropAll(FileParser& parser, bool error) {
    // Removed from the back, so each stage goes before the stage it writes into; on error, narrow
    // archive stages discard their output first.
    while (!parser.m_filterStreams.empty()) {
      auto& last = parser.m_filterStreams.back();
      if (error)
        if (auto* narrow = std::get_if<std::shared_ptr<Buffer<char>>>(&last))
          if (auto* archive = dynamic_cast<ArchiveOutputFilter<char>*>(narrow->get())) archive->Discard();
      parser.m_filterStreams.pop_back();
    }
    parser.m_kinds.clear();
  }

  static void Flush(FileParser& parser, ErrorCode error, bool last) {
    if (parser.m_file == INVALID_HANDLE_VALUE || !parser.m_streams) return;
    if (last) {
      // On the last call an archive target's buffer source gets final = -1 before all stages are
      // dropped.
      if (std::find(parser.m_kinds.begin(), parser.m_kinds.end(), FilterKind::Archive) != parser.m_kinds.end() &&
          parser.m_archiveWriter && parser.m_archiveSource)
        if (auto* buffer = std::get_if<BufferSource>(parser.m_archiveSource.get())) buffer->final = -1;
      DropAll(parser, error != ErrorCode::Success);
      return;
    }
    // Between entries only Encrypt survives, both in the kind list and as a stage, so the next
    // BuildTarget reuses the encrypting stage.
    std::erase_if(parser.m_kinds, [](FilterKind kind) { return kind != FilterKind::Encrypt; });
    // The encrypting stage stays open for the next entry; of either width, so a
    // wide target's file is not ended early.
    for (std::size_t at = parser.m_filterStreams.size(); at-- > 0;) {
      const FilterStream& stage = parser.m_filterStreams[at];
      if (IsEncryptingStage<char>(stage) || IsEncryptingStage<char16_t>(stage)) continue;
      parser.m_filterStreams.erase(parser.m_filterStreams.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
};

ErrorCode CopyThroughPipeline(FileParser& target, FileParser& source, bool lendFromSource,
                              const std::uint64_t* deadline, bool closeTarget) {
  // These entry points reach the parser's private members through PipelineAccess.
  return PipelineAccess::Run(target, source, lendFromSource, deadline, closeTarget);
}

void FlushFilters(FileParser& parser, ErrorCode error, bool last) { PipelineAccess::Flush(parser, error, last); }

void DropAllFilters(FileParser& parser, bool error) { PipelineAccess::DropAll(parser, error); }

}  // namespace Velqa::Telemetry
