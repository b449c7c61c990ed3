/*
 * Removes account names from texts by building replacement rules from folder names and then
 * rewriting and shortening each text with them. The constructor runs BuildRules once.
 * ReadAllUsersFromPath lowers each folder name it finds, and AddRulesForName turns that name into
 * three rules, which AddRule pushes onto the front of m_rules. Anonymize and AnonymizeLong pass a
 * text through ApplyRules, which tries every rule in list order, and then through ShortenText with
 * a 250- or 4096-byte limit. Failures while the rules are built are caught and then logged through
 * the callbacks or traced.
 */
#include "common/anonymization.h"

#include <algorithm>
#include <memory>

#include "common/auth_user.h"
#include "common/path_normalization.h"
#include "common/profile_folders.h"
#include "common/string_utils.h"
#include "common/trace_provider.h"
#include "platform/windows.h"

namespace Velqa::RuleDefinitionFileExtensions {
namespace {

constexpr const char* kReplacement = "X";
// These are lowered folder names that get no rules; "x" is the lowered replacement, so a folder
// already named like it is passed over.
constexpr const wchar_t* kSkipNames[] = {L".", L"..", L"public", L"all users", L"default user", L"default", L"x"};
constexpr size_t kShortLimit = 250;
constexpr size_t kLongLimit = 4096;
// This is two backslash characters, so a text whose only separators are single backslashes takes
// the plain middle cut in ShortenText.
constexpr std::string_view kSeparator = "\\\\";
constexpr std::string_view kEllipsis = "...";
constexpr size_t kComponentLimit = 40;

// Trace points (verbose level, flag bit 0).
constexpr USHORT kTraceRuleAdded = 10;
constexpr USHORT kTraceRuleFailed = 11;
constexpr USHORT kTraceNameFailed = 12;
constexpr USHORT kTraceRuleExamined = 13;
constexpr USHORT kTraceRuleApplied = 14;

bool Tracing() { return IsTraceEnabled(kTraceLevelVerbose, 0); }

const char* FlagText(bool flag) { return flag ? "true" : "false"; }

// A rule's match as the trace shows it: position and lowered text.
void TraceMatch(USHORT point, const AnonymizationRule& rule, size_t at, const std::wstring& lower) {
  if (Tracing())
    WriteTraceMessage(kAnonymizationTraceGuid, point, rule.from, rule.to, static_cast<std::uint64_t>(at),
                      WideToUtf8(lower), FlagText(rule.atEnd));
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string ShortenComponent(const std::string& component) {
  // A component over 40 bytes keeps (40 - 3) / 2 = 18 bytes at each end, so a 60-byte component
  // becomes 18 + 3 + 18 = 39 bytes.
  return TruncateMiddle(component, kComponentLimit, (kComponentLimit - kEllipsis.size()) / 2);
}

bool StartsWithPercent(const std::string& text) { return !text.empty() && text[0] == '%'; }

}  // namespace

Anonymization::Anonymization(const Logging::LogCallbacksV2& callbacks, std::string moduleName,
                             std::string categoryName)
    : m_moduleName(std::move(moduleName)), m_callbacks(callbacks), m_categoryName(std::move(categoryName)) {
  BuildRules();
}

std::string Anonymization::Anonymize(const std::string& text) { return ShortenText(ApplyRules(text), kShortLimit); }

std::string Anonymization::AnonymizeLong(const std::string& text) {
  return ShortenText(ApplyRules(text), kLongLimit);
}

// When isEnabled is set, it is asked first and the message is written only if it agrees; without
// write, nothing is logged.
void Anonymization::LogError(const std::string& message) const {
  constexpr auto level = Logging::LogSeverity::Error;
  try {
    if (m_callbacks.isEnabled &&
        !m_callbacks.isEnabled(m_callbacks.isEnabledContext, level, m_moduleName.c_str(), m_categoryName.c_str()))
      return;
    if (m_callbacks.write)
      m_callbacks.write(m_callbacks.writeContext, level, m_moduleName.c_str(), m_categoryName.c_str(), message.c_str());
  } catch (...) {
    // Logging never ends the rule building.
  }
}

void Anonymization::BuildRules() {
  try {
    m_rules.clear();
    m_skipNames.clear();
    m_skipNames.assign(std::begin(kSkipNames), std::end(kSkipNames));

    for (const char* variable : {"%USERDOMAIN%", "%USERNAME%"}) {
      try {
        const std::string value = ExpandEnvironmentVariables(variable);
        // The expanded domain and user name are themselves passed as search patterns, each in its
        // own try, so a failure of one still lets the other and the profiles folder be read.
        if (!value.empty() && !StartsWithPercent(value)) ReadAllUsersFromPath(Utf8ToWide(value));
      } catch (const std::exception& e) {
        LogError(std::string("ReadAllUsersFromPath failed, exception: ") + e.what());
      } catch (...) {
        LogError("ReadAllUsersFromPath failed, unknown exception");
      }
    }

    std::wstring folder;
    try {
      // The profiles folder is the first choice; a trailing backslash is added so that appending
      // "*" below gives a pattern for its entries.
      const std::string profiles = GetKnownFolderPath(CsidlUserProfiles, nullptr, 0);
      if (!profiles.empty() && !StartsWithPercent(profiles)) {
        folder = Utf8ToWide(profiles);
        if (folder.back() != L'\\') folder += L'\\';
      }
    } catch (const std::exception& e) {
      LogError(std::string("Expand environment variable failed, exception: ") + e.what());
    }
    if (folder.empty()) {
      try {
        const std::string drive = ExpandEnvironmentVariables("%SystemDrive%");
        if (!drive.empty() && !StartsWithPercent(drive)) {
          folder = Utf8ToWide(drive);
          if (folder.back() != L'\\') folder += L'\\';
          folder += L"users\\";
        }
      } catch (const std::exception& e) {
        LogError(std::string("Expand environment variable failed, exception: ") + e.what());
      }
    }
    if (folder.empty()) folder = L"c:\\users\\";
    ReadAllUsersFromPath(folder + L"*");
  } catch (const std::exception& e) {
    LogError(std::string("Read all users failed, exception: ") + e.what());
  } catch (...) {
  }
}

void Anonymization::ReadAllUsersFromPath(const std::wstring& pattern) {
  try {
    std::vector<std::wstring> names;
    if (!ListProfileFolders(pattern, m_skipNames, names)) return;
    for (const auto& name : names) AddRulesForName(WideToUtf8(WStringToLowerCopy(name)));
  } catch (const std::exception& e) {
    LogError(std::string("Can't read all users from path, exception: ") + e.what());
  }
}

void Anonymization::AddRulesForName(const std::string& name) {
  try {
    const std::string lower = StringToLowerCopy(name);
    // For "john" the rules are "\john\" to "\X\", "\john:" to "\X:", and "\john" to "\X" at the
    // end; because each is pushed to the front, they sit in m_rules in the opposite order.
    AddRule("\\" + lower + "\\", std::string("\\") + kReplacement + "\\", false);
    AddRule("\\" + lower + ":", std::string("\\") + kReplacement + ":", false);
    AddRule("\\" + lower, std::string("\\") + kReplacement, true);
  } catch (const std::exception& e) {
    // A name whose rules cannot be made yields none.
    if (Tracing()) WriteTraceMessage(kAnonymizationTraceGuid, kTraceNameFailed, name, e.what());
  }
}

void Anonymization::AddRule(const std::string& from, const std::string& to, bool atEnd) {
  try {
    m_rules.push_front({from, to, atEnd});
    if (Tracing()) WriteTraceMessage(kAnonymizationTraceGuid, kTraceRuleAdded, from, to, FlagText(atEnd));
  } catch (const std::exception& e) {
    if (Tracing()) WriteTraceMessage(kAnonymizationTraceGuid, kTraceRuleFailed, from, to, FlagText(atEnd), e.what());
  }
}

// Every rule is applied, in list order, so that a text naming several accounts
// loses all of them. Matching runs on wide text lowered character by character,
// so positions in the lowered form are positions in the text whatever the letters.
// Each rule rewrites the text in one pass. The end a match shares with its
// replacement (the separator after a name) stays in place and may begin the next
// match, so \john\john\x loses both names.
std::string Anonymization::ApplyRules(const std::string& text) const {
  if (text.empty()) return text;
  std::wstring copy = Utf8ToWide(text);
  std::wstring lower = WStringToLowerCopy(copy);
  bool replaced = false;
  for (const auto& rule : m_rules) {
    const std::wstring from = Utf8ToWide(rule.from);
    const std::wstring to = Utf8ToWide(rule.to);
    const size_t last = lower.rfind(from);
    TraceMatch(kTraceRuleExamined, rule, last, lower);
    if (last == std::wstring::npos) continue;
    if (rule.atEnd && last + from.size() != lower.size()) continue;
    // kept counts the trailing characters that from and to share; "\john\" and "\X\" share the
    // final backslash, which gives kept = 1 and head = "\X".
    size_t kept = 0;
    while (kept < from.size() && kept < to.size() && from[from.size() - 1 - kept] == to[to.size() - 1 - kept]) ++kept;
    if (kept == from.size()) continue;  // nothing would change
    const std::wstring_view head = std::wstring_view(to).substr(0, to.size() - kept);
    // Writing the lowered head into outLower keeps lower aligned with copy, so later rules find
    // their matches at the right positions in the rewritten text.
    const std::wstring headLower = WStringToLowerCopy(std::wstring(head));

    std::wstring out, outLower;
    out.reserve(copy.size());
    outLower.reserve(copy.size());
    size_t done = 0;
    for (size_t at = lower.find(from); at != std::wstring::npos; at = lower.find(from, done)) {
      TraceMatch(kTraceRuleApplied, rule, at, lower.substr(done, at - done));
      out.append(copy, done, at - done).append(head);
      outLower.append(lower, done, at - done).append(headLower);
      // Because kept is below from.size() here, done always lands past the start of this match, so
      // each find moves forward and the loop ends.
      done = at + from.size() - kept;
    }
    out.append(copy, done);
    outLower.append(lower, done);
    copy = std::move(out);
    lower = std::move(outLower);
    replaced = true;
  }
  // When no rule applied, the input is returned as it came, without a round trip through wide
  // text.
  return replaced ? WideToUtf8(copy) : text;
}

std::string TruncateMiddle(const std::string& text, size_t limit, size_t kept) {
  if (text.size() <= limit) return text;
  // Never cut through a multi-byte character.
  size_t headEnd = std::min(kept, text.size());
  while (headEnd > 0 && headEnd < text.size() && IsContinuationByte(text[headEnd])) --headEnd;
  // Sizes here count bytes: the tail starts kept bytes before the end and moves forward past
  // continuation bytes, so either end may come out shorter than kept.
  size_t tailStart = text.size() - std::min(kept, text.size());
  while (tailStart < text.size() && IsContinuationByte(text[tailStart])) ++tailStart;
  return text.substr(0, headEnd) + std::string(kEllipsis) + text.substr(tailStart);
}

std::string ShortenText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // With no separator the middle is cut; for a limit of 250, each end keeps (250 - 3) / 2 = 123
  // bytes.
  if (text.find(kSeparator) == std::string::npos)
    return TruncateMiddle(text, limit, (limit - kEllipsis.size()) / 2);

  // This is room for the ellipsis and up to three separators: 3 + 3 * 2 = 9 bytes.
  const size_t reserve = kEllipsis.size() + 3 * kSeparator.size();
  std::string head, tail, middle = text;
  bool firstPass = true;
  bool leftOver = true;
  while (true) {
    // Components are taken alternately from the front into head and from the back into tail, each
    // shortened to at most 39 bytes. This stops when the next one would pass limit minus reserve
    // or when none remain.
    size_t at = middle.find(kSeparator);
    std::string component = ShortenComponent(middle.substr(0, at));
    if (component.size() + head.size() + tail.size() + reserve > limit) break;
    if (!firstPass) head += kSeparator;
    head += component;
    middle = at == std::string::npos ? std::string() : middle.substr(at + kSeparator.size());
    if (middle.empty()) {
      leftOver = false;
      break;
    }

    at = middle.rfind(kSeparator);
    component = ShortenComponent(at == std::string::npos ? middle : middle.substr(at + kSeparator.size()));
    if (component.size() + head.size() + tail.size() + reserve > limit) break;
    tail = component + (firstPass ? std::string() : std::string(kSeparator)) + tail;
    middle = at == std::string::npos ? std::string() : middle.substr(0, at);
    firstPass = false;
    if (middle.empty()) {
      leftOver = false;
      break;
    }
  }
  if (leftOver) return head + std::string(kSeparator) + std::string(kEllipsis) + std::string(kSeparator) + tail;
  return head + std::string(kSeparator) + tail;
}

}  // namespace Velqa::RuleDefinitionFileExtensions

namespace Velqa {

std::string AnonymizePath(const std::string& text) {
  // The module name is empty and the category is "RuleDefinitionFile" for errors logged while the
  // rules are built.
  RuleDefinitionFileExtensions::Anonymization anonymization(Logging::GetLogCallbacksV2(), "", "RuleDefinitionFile");
  return anonymization.Anonymize(text);
}

}  // namespace Velqa
