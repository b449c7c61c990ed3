/*
 * Keeps the option records a cloud plugin hands to the engine, together with a reference-counted
 * pool of text copies so that every string option's pointer stays valid while any option uses it.
 * Assign rebuilds the whole list and pool; SetString and Remove each edit one entry and adjust the
 * pool counts. Only the pool is guarded by its mutex; the option list itself is not locked. The
 * Map functions check an id against the ids a kind supports and always return it unchanged.
 */
#include "engine/custom_options_wrapper.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/engine_names.h"
#include "engine/engine_value_conversions.h"
#include "engine/loader_log.h"

namespace Velqa::CoreSdk {

void CustomOptionsWrapper::Assign(const CustomOptions* options, const IdTranslation& translate) {
  // Clearing the pool also invalidates the texts of records handed out before this call.
  m_options.clear();
  {
    std::lock_guard lock(m_poolMutex);
    m_pool.clear();
  }
  // Null options or null items leave the list empty.
  if (!options || !options->items) return;
  m_options.reserve(options->count);
  for (std::uint64_t i = 0; i < options->count; ++i) {
    const CustomOption& option = options->items[i];
    // The throw leaves the options converted so far in the list.
    if (option.type == CustomValueType::Custom)
      throw std::runtime_error("Custom data type is not supported in CustomOptionsWrapper");
    qirm::OptionRecord record = ToOptionValueType(option);
    record.id = translate(option.id);
    // The caller's text is copied into the pool; equal texts share one copy and raise its count.
    if (record.type == qirm::OptionValueType::string && record.value.text) record.value.text = Pool(record.value.text);
    m_options.push_back(record);
  }
}

void CustomOptionsWrapper::SetString(std::uint32_t id, const std::string& text, qirm::OptionRecord& record) {
  auto found = std::find_if(m_options.begin(), m_options.end(), [id](const auto& option) { return option.id == id; });
  if (found == m_options.end()) {
    m_options.push_back({id, qirm::OptionValueType::string, {}});
    m_options.back().value.text = Pool(text.c_str());
    found = std::prev(m_options.end());
  } else if (found->type != qirm::OptionValueType::string ||
             std::string_view(found->value.text ? found->value.text : "") != text) {
    Unpool(*found);
    found->type = qirm::OptionValueType::string;
    // The whole value is cleared before the text is set.
    found->value.u64 = 0;
    found->value.text = Pool(text.c_str());
  }
  // The copy's text stays valid while the option keeps that value.
  record = *found;
}

void CustomOptionsWrapper::Remove(std::uint32_t id) {
  const auto found = std::find_if(m_options.begin(), m_options.end(), [id](const auto& option) { return option.id == id; });
  if (found == m_options.end()) return;
  Unpool(*found);
  m_options.erase(found);
}

const char* CustomOptionsWrapper::Pool(const char* text) {
  std::lock_guard lock(m_poolMutex);
  // A new text starts at 0 and is counted to 1; the returned address is stable because map nodes
  // never move.
  auto [entry, added] = m_pool.try_emplace(text, 0);
  ++entry->second;
  return entry->first.c_str();
}

void CustomOptionsWrapper::Unpool(const qirm::OptionRecord& record) {
  // Non-string options, null texts and texts not in the pool are ignored.
  if (record.type != qirm::OptionValueType::string || !record.value.text) return;
  std::lock_guard lock(m_poolMutex);
  const auto entry = m_pool.find(std::string_view(record.value.text));
  if (entry != m_pool.end() && --entry->second == 0) m_pool.erase(entry);
}

namespace {

template <typename Enumeration, typename Name>
std::uint32_t MapOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id, bool supported,
                        const char* kind, Name name) {
  // The name is looked up only for the Warning.
  if (!supported)
    LoaderLog(logger, Logging::LogSeverity::Warning, "unsupported {} custom option: {}", kind,
              name(static_cast<Enumeration>(id)));
  return id;
}

}  // namespace

std::uint32_t MapProtectionCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id) {
  // Ids 0 to 5 are supported; for example, 6 logs a Warning and is returned as 6.
  return MapOption<ProtectionCloudCustomOption>(logger, id, id <= 5, "Protection Cloud",
                                                &ProtectionCloudCustomOptionName);
}

std::uint32_t MapFalsePositiveCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id) {
  // Supported ids are 0, 1 and 4 to 8, so 2 and 3 log a Warning.
  return MapOption<FalsePositiveCloudCustomOption>(logger, id, id <= 1 || (id >= 4 && id <= 8), "False Positive Cloud",
                                                   &FalsePositiveCloudCustomOptionName);
}

std::uint32_t MapUrlCloudCustomOption(const std::shared_ptr<CoreLoggerWrapper>& logger, std::uint32_t id) {
  // Supported ids are 0, 1 and 4 to 11.
  return MapOption<UrlCloudCustomOption>(logger, id, id <= 1 || (id >= 4 && id <= 11), "Url Cloud",
                                         &UrlCloudCustomOptionName);
}

}  // namespace Velqa::CoreSdk
