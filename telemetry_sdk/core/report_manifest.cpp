/*
 * Converts a report manifest to and from JSON text with rapidjson. ToJson writes every scalar
 * field and leaves out empty lists and false flags. FromJson only demands an object with a numeric
 * category and fills everything else from what is present, using defaults for missing or mistyped
 * members. The manifest version decides which per-entry fields are read. Reset clears the content
 * and takes the client and server types from the process state.
 */
#include "telemetry_sdk/core/report_manifest.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cmath>

#include "telemetry_sdk/core/process_state.h"

namespace Velqa::Telemetry {
namespace {

using Json = rapidjson::Value;

// The writer writes integers only; a fraction or exponent is cut towards zero,
// anything out of range counts as 0.
std::int64_t WholeNumber(const Json& value) {
  if (value.IsInt64()) return value.GetInt64();
  if (value.IsUint64()) return static_cast<std::int64_t>(value.GetUint64());
  const double number = value.GetDouble();
  // A double is cut toward zero. For example, 3.7 gives 3, -2.5 gives -2, and 1e19 or NaN give 0.
  if (!std::isfinite(number) || number <= -9.2e18 || number >= 9.2e18) return 0;
  return static_cast<std::int64_t>(number);
}

const Json* Member(const Json& object, const char* name) {
  const auto found = object.FindMember(name);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

std::int32_t Int32Or(const Json& object, const char* name, std::int32_t fallback) {
  const Json* value = Member(object, name);
  // A missing or non-numeric member gives the fallback. A number is cut to 32 bits by the cast.
  return value && value->IsNumber() ? static_cast<std::int32_t>(WholeNumber(*value)) : fallback;
}

std::int64_t Int64Or(const Json& object, const char* name, std::int64_t fallback) {
  const Json* value = Member(object, name);
  return value && value->IsNumber() ? WholeNumber(*value) : fallback;
}

std::string TextOf(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  // The stored length is used, so embedded NUL characters are kept. Any non-string value gives an
  // empty string.
  return value && value->IsString() ? std::string(value->GetString(), value->GetStringLength()) : std::string();
}

bool FlagOf(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  // Only a JSON true counts; a number or string never does.
  return value && value->IsBool() && value->GetBool();
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteText(Writer& writer, const char* key, const std::string& text) {
  writer.Key(key);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

const char* DataTypeName(std::int32_t type) {
  constexpr std::array<const char*, 7> kNames = {"None", "JSON", "Dump", "Logs", "Executable", "Archive", "Generic"};
  // Indexes 0 to 6 have names. For example, 5 gives "Archive", while 7 or -1 give "".
  return type >= 0 && static_cast<std::size_t>(type) < kNames.size() ? kNames[static_cast<std::size_t>(type)] : "";
}

// Writes the scalars in a fixed order, then the submissions and archives arrays only when they are
// non-empty. The archive and anonymize flags are written only when true; FromJson reads an absent
// flag as false.
std::string ReportManifest::ToJson() const {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("version");
  writer.Int(version);
  writer.Key("category");
  writer.Int(category);
  writer.Key("subcategory");
  writer.Int(static_cast<std::int32_t>(subcategory));
  writer.Key("server_type");
  writer.Int(static_cast<std::int32_t>(serverType));
  writer.Key("index");
  writer.Int(static_cast<std::int32_t>(index));
  writer.Key("timeout");
  writer.Uint(timeout);
  if (!submissions.empty()) {
    writer.Key("submissions");
    writer.StartArray();
    for (const ReportSubmission& s : submissions) {
      writer.StartObject();
      WriteText(writer, "name", s.name);
      WriteText(writer, "path", s.path);
      WriteText(writer, "pathpii", s.pathpii);
      writer.Key("size");
      writer.Int64(s.size);
      WriteText(writer, "sha256", s.sha256);
      writer.Key("dataType");
      writer.Int(s.dataType);
      writer.Key("utfType");
      writer.Int(s.utfType);
      if (s.archive) {
        writer.Key("archive");
        writer.Bool(true);
      }
      if (s.anonymize) {
        writer.Key("anonymize");
        writer.Bool(true);
      }
      writer.EndObject();
    }
    writer.EndArray();
  }
  if (!archives.empty()) {
    writer.Key("archives");
    writer.StartArray();
    for (const ReportArchive& a : archives) {
      writer.StartObject();
      // Each archive becomes an object with a single key, the archive name, whose value holds the
      // body. FromJson reads back only that first member.
      writer.Key(a.name.data(), static_cast<rapidjson::SizeType>(a.name.size()));
      writer.StartObject();
      writer.Key("size");
      writer.Int64(a.size);
      writer.Key("maxSize");
      writer.Int64(a.maxSize);
      writer.Key("files");
      writer.StartArray();
      for (const ReportArchiveFile& f : a.files) {
        writer.StartObject();
        WriteText(writer, "path", f.path);
        WriteText(writer, "archivePath", f.archivePath);
        writer.Key("size");
        writer.Uint64(f.size);
        writer.Key("dataType");
        writer.Int(f.dataType);
        if (f.anonymize) {
          writer.Key("anonymize");
          writer.Bool(true);
        }
        writer.Key("utfType");
        writer.Int(f.utfType);
        writer.EndObject();
      }
      writer.EndArray();
      writer.EndObject();
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// Rejects the whole text only if it is not a JSON object or lacks a numeric category. In that case
// the manifest is left unchanged, because all assignments come after this check.
bool ReportManifest::FromJson(std::string_view text) {
  rapidjson::Document document;
  // Iterative: a deeply nested text from disk must not exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return false;
  const Json* categoryValue = Member(document, "category");
  if (!categoryValue || !categoryValue->IsNumber()) return false;

  version = Int32Or(document, "version", 0);
  category = Int32Or(document, "category", 0);
  subcategory = static_cast<std::uint32_t>(Int32Or(document, "subcategory", 0));
  // A missing server_type defaults to 1, unlike the other scalars, which default to 0.
  serverType = static_cast<std::uint32_t>(Int32Or(document, "server_type", 1));
  index = static_cast<std::uint32_t>(Int32Or(document, "index", 0));
  // Manifests below version 2 keep kDefaultReportTimeout even if they contain a timeout.
  timeout = version >= 2 ? static_cast<std::uint32_t>(Int64Or(document, "timeout", kDefaultReportTimeout))
                         : kDefaultReportTimeout;

  submissions.clear();
  if (const Json* list = Member(document, "submissions"); list && list->IsArray()) {
    for (const Json& element : list->GetArray()) {
      if (!element.IsObject()) continue;
      ReportSubmission s;
      s.name = TextOf(element, "name");
      s.path = TextOf(element, "path");
      s.pathpii = TextOf(element, "pathpii");
      s.sha256 = TextOf(element, "sha256");
      const Json* size = Member(element, "size");
      // The size must be an integer that fits int64; a double size becomes 0.
      s.size = size && size->IsInt64() ? size->GetInt64() : 0;
      s.dataType = Int32Or(element, "dataType", 0);
      // A missing utfType is read as -1.
      s.utfType = Int32Or(element, "utfType", -1);
      s.archive = FlagOf(element, "archive");
      // Version 0 manifests never mark a submission for anonymisation.
      s.anonymize = version >= 1 && FlagOf(element, "anonymize");
      submissions.push_back(std::move(s));
    }
  }

  archives.clear();
  if (const Json* list = Member(document, "archives"); list && list->IsArray()) {
    for (const Json& element : list->GetArray()) {
      // Array elements that are not objects, or that are empty objects, are skipped rather than
      // failing the parse.
      if (!element.IsObject() || element.MemberBegin() == element.MemberEnd()) continue;
      const auto& first = *element.MemberBegin();
      ReportArchive archive;
      archive.name.assign(first.name.GetString(), first.name.GetStringLength());
      // A non-object body still yields an archive, with its name only and zero sizes.
      if (first.value.IsObject()) {
        const Json& body = first.value;
        archive.size = Int64Or(body, "size", 0);
        archive.maxSize = Int64Or(body, "maxSize", 0);
        if (const Json* files = Member(body, "files"); files && files->IsArray()) {
          for (const Json& source : files->GetArray()) {
            if (!source.IsObject()) continue;
            ReportArchiveFile f;
            f.path = TextOf(source, "path");
            f.archivePath = TextOf(source, "archivePath");
            const Json* size = Member(source, "size");
            f.size = size && size->IsUint64() ? size->GetUint64() : 0;
            // Version 0 archive files keep their default type, flag and utfType.
            if (version >= 1) {
              f.dataType = Int32Or(source, "dataType", 0);
              f.anonymize = FlagOf(source, "anonymize");
              f.utfType = Int32Or(source, "utfType", -1);
            }
            archive.files.push_back(std::move(f));
          }
        }
      }
      archives.push_back(std::move(archive));
    }
  }
  // A malformed submissions or archives member does not make the parse fail; it just yields empty
  // lists.
  return true;
}

// version is left as it is. clientType is set here but is neither written nor read by the JSON
// methods.
void ReportManifest::Reset() {
  category = 0;
  subcategory = 0;
  submissions.clear();
  archives.clear();
  index = 0;
  clientType = static_cast<std::uint32_t>(State().clientType);
  serverType = static_cast<std::uint32_t>(State().serverType);
  timeout = kDefaultReportTimeout;
}

}  // namespace Velqa::Telemetry
