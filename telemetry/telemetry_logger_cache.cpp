/*
 * Keeps a hash-keyed store of telemetry events so that a repeat is counted instead of reported.
 * OfferEvent hashes an event, asks the store whether it is known, and then adds or counts it, with
 * properties and files flattened into ';'-joined text. A thread-pool timer, started by the
 * constructor and stopped by the destructor, runs SendOldEvents. SendOldEvents takes the store's
 * old events, splits the text back into properties and files, and hands each event with repeats to
 * the registered TelemetryLogger.
 */
#include "telemetry/telemetry_logger_cache.h"

#include "common/di_objects.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "telemetry/telemetry_logger.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// The 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t Fnv1a(const void* data, std::size_t size) {
  std::uint64_t hash = kFnvOffset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// Mixes one hash into the running seed; the shifts of the seed make the result depend on order, so
// swapping two properties changes the event hash.
void Combine(std::uint64_t& seed, std::uint64_t hash) { seed ^= hash + 0x9e3779b9 + (seed << 6) + (seed >> 2); }

void CombineText(std::uint64_t& seed, const std::string& text) { Combine(seed, Fnv1a(text.data(), text.size())); }

// The pieces between ";", empty ones dropped.
std::vector<std::string> SplitPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  // Runs up to text.size() inclusive so the piece after the last ';' is taken, and an npos from
  // find is clamped to the end: "a;;b;" yields "a" and "b", an empty text yields nothing.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

}  // namespace

std::uint64_t ComputeEventHash(const std::string& message, TelemetryLoggerSeverity severity,
                               const std::string& module, const TelemetryProperties& properties) {
  std::uint64_t seed = 0;
  CombineText(seed, message);
  // The severity goes in as four little-endian bytes, so the hash does not depend on the host's
  // byte order or the enum's size.
  const auto value = static_cast<std::uint32_t>(severity);
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  Combine(seed, Fnv1a(bytes, sizeof bytes));
  CombineText(seed, module);
  // Properties are hashed in their stored order, so the same pairs in another order make a
  // different event.
  for (const auto& [key, text] : properties) {
    CombineText(seed, key);
    CombineText(seed, text);
  }
  return seed;
}

std::string JoinMetadata(const TelemetryProperties& properties) {
  std::string text;
  for (const auto& [key, value] : properties) {
    if (!text.empty()) text += ';';
    text += key + ":" + value;
  }
  return text;
}

TelemetryProperties SplitMetadata(const std::string& text) {
  TelemetryProperties properties;
  for (const std::string& piece : SplitPieces(text)) {
    // Splitting at the first colon keeps colons inside values: "a:b:c" gives key "a" and value
    // "b:c", while "flag" gives key "flag" with an empty value.
    const std::size_t colon = piece.find(':');
    if (colon == std::string::npos)
      properties.emplace_back(piece, "");
    else
      properties.emplace_back(piece.substr(0, colon), piece.substr(colon + 1));
  }
  return properties;
}

std::string JoinFiles(const TelemetryFiles& files) {
  std::string text;
  for (const auto& file : files) {
    if (!text.empty()) text += ';';
    text += file;
  }
  return text;
}

TelemetryFiles SplitFiles(const std::string& text) { return SplitPieces(text); }

TelemetryLoggerCache::TelemetryLoggerCache(std::shared_ptr<ISqLiteDb> store) : m_store(std::move(store)) {
  StartTimer();
}

TelemetryLoggerCache::~TelemetryLoggerCache() { StopTimer(); }

std::int32_t TelemetryLoggerCache::OfferEvent(const std::string& message, TelemetryLoggerSeverity severity,
                                              const std::string& module, const Version& version,
                                              const TelemetryProperties& properties, const TelemetryFiles& files) {
  // The version does not enter the hash, so the same event from two builds gets one hash.
  const std::uint64_t hash = GetEventHash(message, severity, module, version, properties);
  // Known-ness is read before AddOrCountEvent; asked afterwards, every event would look known.
  const bool known = m_store->IsEventKnown(hash);
  m_store->AddOrCountEvent(hash, message, static_cast<std::int32_t>(severity), module, version.major, version.minor,
                           version.revision, version.build, JoinMetadata(properties), JoinFiles(files));
  return known ? 1 : 0;
}

std::uint64_t TelemetryLoggerCache::GetEventHash(const std::string& message, TelemetryLoggerSeverity severity,
                                                 const std::string& module, const Version&,
                                                 const TelemetryProperties& properties) {
  return ComputeEventHash(message, severity, module, properties);
}

void TelemetryLoggerCache::MarkForRetry(std::uint64_t hash, std::uint64_t count) { m_store->MarkForRetry(hash, count); }

void TelemetryLoggerCache::Reset() { m_store->Reset(); }

void TelemetryLoggerCache::StartTimer() {
  std::lock_guard lock(m_timerMutex);
  if (m_timer) return;
  // The first flush comes after 10 minutes, then one every hour.
  m_timer.reset(new ThreadpoolTimer(
      kFirstFlushMs, kFlushPeriodMs,
      [this](PTP_CALLBACK_INSTANCE) {
        // An exception from a flush is logged here so it does not leave the thread-pool callback;
        // the next tick tries again.
        try {
          SendOldEvents();
        } catch (const std::exception& e) {
          Logging::LogError(g_log, "TelemetrySdkAdapter: Failed to send old events: {}", e.what());
        }
      },
      nullptr, true));
  Logging::LogDebug(g_log, "Telemetry events monitoring has started.");
}

void TelemetryLoggerCache::StopTimer() {
  // The timer is moved out under the lock and destroyed after the lock is released, so waiting for
  // a running flush does not hold m_timerMutex, and a second StopTimer finds nothing and returns.
  std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> timer;
  {
    std::lock_guard lock(m_timerMutex);
    timer = std::move(m_timer);
  }
  if (!timer) return;
  timer.reset();  // waits for a running flush unless called from it
  Logging::LogDebug(g_log, "Telemetry events monitoring has stopped.");
}

void TelemetryLoggerCache::SendOldEvents() {
  // The logger is looked up at each flush; when it is not registered, TakeOldEvents is not called
  // and the old events stay in the store.
  const auto logger = DiObjects::Get<TelemetryLogger>();
  if (!logger) {
    Logging::LogError(g_log, "TelemetrySdkAdapter: TelemetryLogger is not initialized");
    return;
  }
  for (const auto& event : m_store->TakeOldEvents()) {
    // A row with no repeats since it was reported has nothing left to report.
    if (event.count == 0) continue;
    const TelemetryFiles files = SplitFiles(event.files);
    const auto severity = static_cast<TelemetryLoggerSeverity>(event.type);
    // Logs go with a re-report of Error severity or when files were recorded with the event; the
    // stored count becomes the report's count.
    const bool withLogs = severity == TelemetryLoggerSeverity::Error || !files.empty();
    logger->ReportToTelemetrySdk(event.message, severity, event.module,
                                 Version{event.major, event.minor, event.revision, event.build},
                                 SplitMetadata(event.metadata), files, event.count, withLogs);
  }
}

}  // namespace Velqa::Tarvex
