// The settings store reading a file that anyone with write access to it may have
// changed: every key is read as every type, then a value is added and one removed;
// no key the file held may be lost by that.

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json_storage.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/store_json.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(settings_file) {
  static Platform::Testing::TempSystemRoot root;
  static const Velqa::JsonStorage fresh = [] {
    Velqa::JsonStorage store;
    store.SetFilePath(L"C:\\ProgramData\\fuzz.json");
    return store;
  }();
  const std::string text(Fuzz::Text(data, size));

  Json::Value document;
  [[maybe_unused]] const bool parsed = Fuzz::ParseAsTheStore(text, document);
#ifdef TARVEX_LIBFUZZER
  // The store retries a file it cannot parse for a while (it may be being replaced):
  // while fuzzing, such texts are only parsed above, at full speed; the corpus keeps
  // a few damaged files for the store itself.
  if (!parsed) return 0;
#endif

  std::ofstream(root.DriveC() / "ProgramData" / "fuzz.json", std::ios::binary | std::ios::trunc) << text;
  Velqa::JsonStorage store = fresh;
  const std::vector<std::string> keys = store.GetKeys();
  for (std::size_t i = 0; i < std::min<std::size_t>(keys.size(), 8); ++i) {
    const std::string& key = keys[i];
    FUZZ_CHECK(store.HasKey(key), "a listed key is missing");
    store.Get(key, std::string());
    store.Get(key, std::uint64_t{0});
    store.Get(key, std::uint32_t{0});
    store.Get(key, std::int32_t{0});
    store.Get(key, false);
    store.Get(key, Json::Value());
    store.Get(key, std::vector<Json::Value>());
    store.Get(key, std::vector<std::string>());
    store.Get(key, Velqa::DateTime{});
  }

  store.Set("fuzz.added", "value");
  FUZZ_CHECK(store.Get("fuzz.added", std::string()) == "value", "a value just set is not read back");
  const bool object = parsed && document.isObject();
  if (object)
    for (const auto& key : keys) FUZZ_CHECK(store.HasKey(key), "adding a value lost another key");
  // (The JSON library removes a member by its name up to a NUL: such a key stays, and Remove says so.)
  if (!keys.empty() && keys.front() != "fuzz.added" && keys.front().find('\0') == std::string::npos) {
    FUZZ_CHECK(!store.Remove(keys.front()), "a removed key is still there");
    FUZZ_CHECK(!store.HasKey(keys.front()), "a removed key reads back");
    FUZZ_CHECK(store.Get("fuzz.added", std::string()) == "value", "removing a key lost another one");
  }
  store.SetStringList("fuzz.list", {"a", "b"});
  return 0;
}
