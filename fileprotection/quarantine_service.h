#pragma once
// The internal service "quarantine": lists, adds, restores and deletes the
// items of the quarantine module and of the behaviour-protection module's alert
// quarantine, and announces added and removed items. The modules, the
// configurator and the real-time module are looked up at every use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "caching/file_exclusion_service.h"
#include "fileprotection/abi/quarantine_abi.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// Hands the module's item events to a live service; outlives it.
struct QuarantineEventRelay;

struct QuarantineItem {
  std::string originalPath;
  std::string quaItemName;
  std::string malware;
  std::string groupId;
  std::string os;
  std::string engineVersion;
  std::string vdfVersion;
  std::string utcTime;
  std::int32_t type = 0;
  std::string sha256;
};
Json::Value ToJson(const QuarantineItem& item);
QuarantineItem ToQuarantineItem(const Quarantine::QuarantineModuleItem& item);
QuarantineItem ToQuarantineItem(const WardelAlertItem& item);

// Bits of the exclusion options of a restore.
namespace ExclusionOptions {
inline constexpr std::uint32_t kPath = 1;
inline constexpr std::uint32_t kProcess = 2;
inline constexpr std::uint32_t kHash = 4;
}  // namespace ExclusionOptions

enum class RestorePathState : int { NotProtected = 0, SelfProtected = 1, Protected = 2, Unverifiable = 3 };

inline constexpr const char* kAlertItemPrefix = "WardelAlert:";
// Whether the item name designates an alert of the behaviour-protection module.
bool IsAlertItem(const std::string& itemName);
// The alert id after the prefix, read as a 32-bit unsigned decimal: leading
// white space and a sign accepted, stopping at the first non-digit. Throws
// std::invalid_argument without a digit, std::out_of_range past 32 bits.
std::uint32_t ParseAlertId(const std::string& text);

// A leading "\\?\" is ignored; otherwise the paths are compared after their
// ".", ".." and separators are resolved lexically, with letter case.
bool IsSamePath(const std::string& first, const std::string& second);

class QuarantineService : public IQuarantineService {
 public:
  // Registers the item callbacks with the quarantine module, which must be
  // registered (system error 0x2110001 otherwise). An empty exclusion service
  // switches the exclusion step of a restore off.
  explicit QuarantineService(std::shared_ptr<FileExclusionService> exclusions);
  ~QuarantineService() override;
  QuarantineService(const QuarantineService&) = delete;
  QuarantineService& operator=(const QuarantineService&) = delete;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  void CopyToQuarantine(const std::string& filePath, const std::string& malware, std::int32_t type,
                        const std::string& engineVersion, const std::string& vdfVersion);
  void MigrateToQuarantine(const std::string& currentFilePath, const std::string& originalFilePath,
                           const std::string& malware);
  // An empty destination restores to the original path.
  void RestoreFromQuarantineToPathWithExclusionOptions(const std::string& item, const std::string& destination,
                                                       std::uint32_t options);
  void DeleteFromQuarantine(const std::string& item);
  std::vector<QuarantineItem> GetItems();

  // The quarantine module's item-added event.
  void NotifyModuleItem(const Quarantine::QuarantineModuleItem& item);
  // For the behaviour-protection service, without permission checks.
  void NotifyItemAdded(const WardelAlertItem& item);
  void NotifyItemRemoved(const std::string& itemName);

  RestorePathState IsRestorePathProtected(const std::string& path);

 private:
  struct AddedExclusions;
  void Emit(const std::string& event, const Json::Value& data);
  void RestoreModuleItem(const std::string& item, const std::string& destination, std::uint32_t options,
                         std::string& hash);
  void RestoreAlertItem(const std::string& item, std::uint32_t options);
  AddedExclusions AddExclusions(const std::string& path, const std::string& hash, std::uint32_t options);
  void RemoveExclusions(const AddedExclusions& added, bool hashFirst);
  void Unprotect(const std::string& path);

  std::shared_ptr<FileExclusionService> m_exclusions;
  std::mutex m_sinkLock;
  Messaging::EventSink m_sink;
  std::shared_ptr<QuarantineEventRelay> m_relay;
};

}  // namespace Velqa::Tarvex
