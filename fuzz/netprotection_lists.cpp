// The web filter's stored lists in a settings file that anyone with write access
// to it may have changed: every one of the seven keys read through its typed
// reader never throws, and what the writer writes reads back equal; every element
// read as an application name and as a category override either converts or
// throws, and what converts writes and reads back equal; a client's archive
// settings and verdict answers either convert or throw.

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json_storage.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/store_json.h"
#include "netprotection/list_store.h"
#include "netprotection/netprotection_configurator_service.h"
#include "netprotection/netprotection_service.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa::Tarvex;

bool Same(const AppName& a, const AppName& b) { return a.name == b.name && a.signatureSubject == b.signatureSubject; }

bool Same(const DomainContentCategoryOverride& a, const DomainContentCategoryOverride& b) {
  if (a.domain != b.domain || a.mappings.size() != b.mappings.size()) return false;
  for (std::size_t i = 0; i < a.mappings.size(); ++i)
    if (a.mappings[i].source != b.mappings[i].source || a.mappings[i].target != b.mappings[i].target) return false;
  return true;
}

template <typename Item>
bool SameList(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}
bool SameList(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }
bool SameList(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) { return a == b; }

template <typename Item>
void RoundTrip(Velqa::JsonStorage& store, const std::string& key, const std::vector<Item>& defaultList) {
  const std::vector<Item> read = ReadList(store, key, defaultList);
  WriteList(store, key, read);
  FUZZ_CHECK(SameList(ReadList(store, key, defaultList), read), "a written list reads back different");
}

}  // namespace

TARVEX_FUZZ_TARGET(netprotection_lists) {
  static Platform::Testing::TempSystemRoot root;
  static const Velqa::JsonStorage fresh = [] {
    Velqa::JsonStorage store;
    store.SetFilePath(L"C:\\ProgramData\\lists.json");
    return store;
  }();
  const std::string text(Fuzz::Text(data, size));
  Json::Value document;
  const bool parsed = Fuzz::ParseAsTheStore(text, document);
  if (!parsed) return 0;

  // The items on their own: each element of the document.
  const Json::Value& items = document;
  if (items.isArray() || items.isObject()) {
    for (const auto& element : items) {
      try {
        const AppName app = ReadAppName(element);
        FUZZ_CHECK(Same(ReadAppName(WriteAppName(app)), app), "an application name reads back different");
      } catch (const std::exception&) {
      }
      try {
        const auto item = ReadDomainContentCategoryOverride(element);
        FUZZ_CHECK(Same(ReadDomainContentCategoryOverride(WriteDomainContentCategoryOverride(item)), item),
                   "a category override reads back different");
      } catch (const std::exception&) {
      }
    }
  }

  // The document as a client's request: archive settings and verdict answers
  // either convert or throw, and archive settings read back equal.
  try {
    const ArchiveSettings settings = ReadArchiveSettings(document);
    const ArchiveSettings back = ReadArchiveSettings(WriteArchiveSettings(settings));
    FUZZ_CHECK(back.scanArchives == settings.scanArchives && back.archiveMaxSize == settings.archiveMaxSize &&
                   back.archiveTotalMaxSize == settings.archiveTotalMaxSize &&
                   back.archiveMaxRecursion == settings.archiveMaxRecursion &&
                   back.archiveMaxRatio == settings.archiveMaxRatio && back.archiveMaxCount == settings.archiveMaxCount,
               "archive settings read back different");
  } catch (const std::exception&) {
  }
  try {
    ReadTlsVerdictAnswer(document);
  } catch (const std::exception&) {
  }
  try {
    ReadHttpVerdictAnswer(document);
  } catch (const std::exception&) {
  }

  // The document as the value of every list key.
  Json::Value file(Json::objectValue);
  for (const char* key : {"AllowedDomains", "DeniedDomains", "AllowedUrls", "AllowedAppFullPaths", "AllowedAppNames",
                          "DeniedWebCategories", "WebContentCategoryOverrides"})
    file[key] = document;
  std::ofstream(root.DriveC() / "ProgramData" / "lists.json", std::ios::binary | std::ios::trunc)
      << file.toStyledString();
  Velqa::JsonStorage store = fresh;
  for (const char* key : {"AllowedDomains", "DeniedDomains", "AllowedUrls", "AllowedAppFullPaths"})
    RoundTrip(store, key, std::vector<std::string>{});
  RoundTrip(store, "AllowedAppNames", std::vector<AppName>{});
  RoundTrip(store, "DeniedWebCategories", DefaultDeniedWebCategories);
  RoundTrip(store, "WebContentCategoryOverrides", std::vector<DomainContentCategoryOverride>{});
  return 0;
}
