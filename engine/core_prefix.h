#pragma once
// Detection-name prefixes: the built-in table of 94 prefixes with their categories and
// description templates, the user-switchable list of thirteen of them, and the answers the
// closed modules get about a detection name.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abi/engine_abi.h"
#include "engine/core_logger_wrapper.h"

namespace Velqa::CoreSdk::Prefix {

inline constexpr std::size_t kMaxPrefixLength = 31;
inline constexpr std::size_t kMaxTitleLength = 63;
inline constexpr std::size_t kMaxDisplayNameLength = 63;
inline constexpr std::size_t kMaxDescriptionLength = 255;
inline constexpr char kNotDefinedCategory[] = "Not defined Category";

// One switchable prefix as the configuration service lists it (UTF-8).
struct PrefixEntry {
  std::string name;
  std::string description;
  std::string title;
  bool enabled = false;

  bool operator==(const PrefixEntry&) const = default;
};

// A node of the switchable list; texts cut to their limits.
struct PrefixNode {
  std::wstring name;
  std::wstring title;
  std::wstring description;
  bool active = false;
};
using PrefixList = std::vector<PrefixNode>;

struct PrefixData {
  std::string prefix;
  std::string displayName;
  std::string description;
  std::string suffix;
  std::uint32_t flags = 0;
};

// Table lookups. A name in the list answers its switch; a table row answers on unless it
// is never on; an unknown name counts as on. Case is ignored.
bool IsPrefixSelected(const PrefixList* list, std::wstring_view name);
std::optional<std::string> FindPrefixCategory(std::wstring_view name);

// The items of an override text ("+NAME,-NAME"), in order; empty items are dropped.
std::vector<std::string_view> SplitPrefixOverrides(std::string_view overrides);

class CorePrefix {
 public:
  // Builds the switchable list from the table.
  explicit CorePrefix(std::shared_ptr<CoreLoggerWrapper> logger);

  // Builds the list when `loaded` is false; a failure leaves it empty and unloaded.
  static void GetPrefixList(std::shared_ptr<PrefixList>& list, std::atomic<bool>& loaded,
                            const std::shared_ptr<CoreLoggerWrapper>& logger);
  // The thirteen switchable prefixes with their default states, by name.
  static std::vector<PrefixEntry> GetDefaultPrefixList();
  // "+NAME" switches on, "-NAME" off, comma-separated; unknown names are ignored. Another sign
  // on a known name raises std::runtime_error "Invalid prefix: " with the piece.
  static std::vector<PrefixEntry> ApplyPrefixOverrides(const std::string& overrides);

  void SetPrefixActive(std::string_view name, bool active);
  bool IsPrefixActive(std::string_view prefix);
  std::string GetPrefixCategory(std::string_view prefix);
  // form: non-zero asks for the code description; display bit 0: use the row's display name.
  bool GetPrefixData(std::string_view detectionName, std::uint32_t form, std::uint64_t display, PrefixData& data);

 private:
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args);

  std::atomic<bool> m_loaded{false};
  std::shared_ptr<PrefixList> m_list;
  std::mutex m_mutex;
  std::shared_ptr<CoreLoggerWrapper> m_logger;
};

// Entries of the parameters record. The texts are new copies released by ReleaseCopiedString,
// which is handed out through `release`.
char* CopyPrefixCategory(CorePrefix& prefixes, const char* prefix, ReleaseTextFunction* release);
bool CopyPrefixData(CorePrefix& prefixes, const char* detectionName, std::uint32_t form, std::uint64_t display,
                    char** prefix, char** displayName, char** description, char** suffix, std::uint64_t* flags,
                    ReleaseTextFunction* release);

}  // namespace Velqa::CoreSdk::Prefix
