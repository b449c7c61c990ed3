#pragma once
// Removes the machine's account names from texts that leave it: every folder
// name under the user-profiles folder, seen as a path component, becomes "X";
// a text still too long is shortened around "...".

#include <forward_list>
#include <string>
#include <vector>

#include "common/logging.h"

namespace Velqa {

namespace RuleDefinitionFileExtensions {

struct AnonymizationRule {
  std::string from;  // lower case
  std::string to;
  bool atEnd;        // applies only where `from` ends the text
};

class Anonymization {
 public:
  // Builds the rules from the profile folders present now; never throws for that.
  Anonymization(const Logging::LogCallbacksV2& callbacks, std::string moduleName, std::string categoryName);
  virtual ~Anonymization() = default;

  // Rewritten, then shortened to 250 characters.
  virtual std::string Anonymize(const std::string& text);
  // Rewritten, then shortened to 4096 characters.
  virtual std::string AnonymizeLong(const std::string& text);

 protected:
  // Adds the rules of every directory the search pattern finds.
  void ReadAllUsersFromPath(const std::wstring& pattern);

 private:
  void BuildRules();
  void AddRulesForName(const std::string& name);
  void AddRule(const std::string& from, const std::string& to, bool atEnd);
  std::string ApplyRules(const std::string& text) const;
  void LogError(const std::string& message) const;

  std::string m_moduleName;
  Logging::LogCallbacksV2 m_callbacks;
  std::string m_categoryName;
  std::forward_list<AnonymizationRule> m_rules;  // newest first
  std::vector<std::wstring> m_skipNames;
};

// Texts over `limit` characters keep their ends around "..."; "\\" separates
// components, which are kept whole from both ends as far as they fit.
std::string ShortenText(const std::string& text, size_t limit);
// The first and last `kept` characters around "..." when the text is over `limit`.
std::string TruncateMiddle(const std::string& text, size_t limit, size_t kept);

}  // namespace RuleDefinitionFileExtensions

// One text through a fresh rule set (the profiles folder is read on every call).
std::string AnonymizePath(const std::string& text);

}  // namespace Velqa
