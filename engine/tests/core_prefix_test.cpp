/*
 * Tests CorePrefix, which turns detection names into prefix data and keeps track of which prefixes
 * are switched on. The default list holds thirteen switchable prefixes, and an override text of
 * signed names changes their states. GetPrefixData splits a name into prefix, display name,
 * description, suffix and flags, while the category and switch queries look prefixes up ignoring
 * case. The C-style copy functions return heap texts together with the function that frees them.
 * Warnings collects only Core/Prefix warnings, so the limit test can check exactly those.
 */
#include "engine/core_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Velqa::CoreSdk;
using namespace Velqa::CoreSdk::Prefix;
using Logging::LogSeverity;

struct Warnings {
  std::vector<std::string> lines;
  // Keeps only warnings in module Core and category Prefix; any other line is ignored.
  static void Write(void* context, LogSeverity severity, const char* module, const char* category, const char* message) {
    if (severity == LogSeverity::Warning && std::string(module) == "Core" && std::string(category) == "Prefix")
      static_cast<Warnings*>(context)->lines.push_back(message);
  }
  std::shared_ptr<CoreLoggerWrapper> Logger() {
    return std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{this, &Write, nullptr, nullptr});
  }
};

// Writes each entry as its sign followed by its name, comma separated: ADSPY on and APPL off give
// "+ADSPY,-APPL".
std::string Joined(const std::vector<PrefixEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ",") + std::string(entry.enabled ? "+" : "-") + entry.name;
  return text;
}

TEST(CorePrefix, DefaultsAreTheThirteenSwitchablePrefixesByName) {
  const std::vector<PrefixEntry> defaults = CorePrefix::GetDefaultPrefixList();
  // The list is ordered by name, not by state.
  EXPECT_EQ(Joined(defaults), "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR");
  ASSERT_EQ(defaults.size(), 13u);
  EXPECT_EQ(defaults[1].title, "Adware");
  EXPECT_EQ(defaults[1].description, "This software or components installed by it will display advertisements on your system.");
  EXPECT_EQ(defaults[4].description,
            "A Dial-Up program for connections that charge a fee. Its use might lead to huge  costs for the user.");
}

// Overrides only switch names already in the list. Empty items, unknown names such as XYZ whatever
// their sign, and lower-case names like -adware are all ignored. Only a wrong sign on a known name
// throws, and the error names that item.
TEST(CorePrefix, OverridesSwitchKnownNames) {
  struct Case {
    const char* overrides;
    const char* expected;
  } cases[] = {
      {"", "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR"},
      {"-ADWARE,+APPL,+XYZ", "+ADSPY,-ADWARE,+APPL,+BDC,+DIAL,-GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR"},
      {",,+GAME,,*XYZ,-adware,", "+ADSPY,+ADWARE,-APPL,+BDC,+DIAL,+GAME,+HIDDENEXT,-JOKE,-PCK,+PFS,+PHISH,+PUA,-SPR"},
  };
  for (const auto& test : cases) EXPECT_EQ(Joined(CorePrefix::ApplyPrefixOverrides(test.overrides)), test.expected);

  try {
    CorePrefix::ApplyPrefixOverrides("+APPL,*ADWARE");
    ADD_FAILURE() << "a wrong sign on a known prefix was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Invalid prefix: *ADWARE");
  }
}

// The prefix and suffix come back upper-cased, and a name without a slash gets the prefix nv. The
// form picks the description template. Display flag 1 swaps the prefix for its long name, as TR
// becomes Trojan; for a sub-prefix the long name is joined to the rest with a dot, and an empty
// rest leaves the long name alone. Flags are 0x31 for TR with @RS, 0x80 for nv with @C, 2 for a
// sub-prefix, and 1 for ADWARE, SPR and an unknown prefix.
TEST(CorePrefix, DetectionNamesGiveTheirPrefixData) {
  CorePrefix prefixes(nullptr);
  const std::string cut(63, 'x');
  struct Case {
    std::string name;
    std::uint32_t form;
    std::uint64_t display;
    PrefixData expected;
  } cases[] = {
      {"tr/agent.abc@rs", 0, 0, {"TR", "TR/agent.abc", "Is the Trojan horse TR/agent.abc", "@RS", 0x31}},
      {"tr/agent.abc@rs", 0, 1, {"TR", "Trojan/agent.abc", "Is the Trojan horse Trojan/agent.abc", "@RS", 0x31}},
      {"Eicar", 1, 0, {"nv", "Eicar", "Contains code of the Eicar virus", "", 0}},
      {"Eicar", 0, 1, {"nv", "Eicar", "Contains detection pattern of the Eicar virus", "", 0}},
      {"Eicar@c", 0, 0, {"nv", "Eicar", "Contains detection pattern of the Eicar virus", "@C", 0x80}},
      // A sub-prefix sets exactly 2 and falls back to its main prefix's row.
      {"w32-sub/Foo@m", 1, 1, {"W32-SUB", "W32-SUB/Foo", "Contains code of the Windows virus W32-SUB/Foo", "@M", 2}},
      {"TR-Agent/x", 0, 1, {"TR-AGENT", "Trojan.x", "Is the Trojan horse Trojan.x", "", 2}},
      {"TR-Agent/", 0, 1, {"TR-AGENT", "Trojan", "Is the Trojan horse Trojan", "", 2}},
      // A row without the asked form uses the other; an unknown prefix uses "nv".
      {"ADWARE/x", 1, 0, {"ADWARE", "ADWARE/x", "Contains virus patterns of Adware ADWARE/x", "", 1}},
      {"ZZZ/x", 0, 0, {"ZZZ", "ZZZ/x", "Contains detection pattern of the ZZZ/x virus", "", 1}},
      {"SPR/Tool", 0, 1, {"SPR", "SecurityPrivacyRisk/Tool", "Contains detection pattern of the SecurityPrivacyRisk/Tool program", "", 1}},
      // Only the low 16 bits of the form and bit 0 of the display flag count.
      {"Eicar", 0x10000, 2, {"nv", "Eicar", "Contains detection pattern of the Eicar virus", "", 0}},
      // The display name is cut at 63 characters, before it fills the template.
      {"TR/" + std::string(100, 'x'), 0, 0,
       {"TR", ("TR/" + cut).substr(0, 63), "Is the Trojan horse " + ("TR/" + cut).substr(0, 63), "", 1}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PrefixData data;
    // The masking happens here in the test, so the case with form 0x10000 and display 2 reaches
    // GetPrefixData as 0 and 0.
    ASSERT_TRUE(prefixes.GetPrefixData(test.name, test.form & 0xFFFF, test.display & 1, data));
    EXPECT_EQ(data.prefix, test.expected.prefix);
    EXPECT_EQ(data.displayName, test.expected.displayName);
    EXPECT_EQ(data.description, test.expected.description);
    EXPECT_EQ(data.suffix, test.expected.suffix);
    EXPECT_EQ(data.flags, test.expected.flags);
  }
}

// A prefix, and each part of a sub-prefix, may hold up to 31 characters; 32 is refused with a
// warning. An empty name is refused silently, and a name whose prefix cannot be read gets its own
// warning. On every refusal the output is left as it was.
TEST(CorePrefix, PrefixesBeyondTheirLimitAreRefused) {
  Warnings warnings;
  CorePrefix prefixes(warnings.Logger());
  const std::string p31(31, 'A');
  const std::string p32(32, 'A');
  struct Case {
    std::string name;
    bool accepted;
    const char* warning;  // null: none
  } cases[] = {
      {p31 + "/x", true, nullptr},
      {p31 + "-" + p31 + "/x", true, nullptr},
      {p32 + "/x", false, "Can't get prefix data"},
      {p31 + "-" + p32 + "/x", false, "Can't get prefix data"},
      {p32 + "-B/x", false, "Can't get prefix data"},
      {"", false, nullptr},
      {"\xff\xfe/abc", false, "Can't get prefix: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    warnings.lines.clear();
    PrefixData data;
    data.prefix = "untouched";
    EXPECT_EQ(prefixes.GetPrefixData(test.name, 0, 0, data), test.accepted);
    if (!test.accepted) {
      EXPECT_EQ(data.prefix, "untouched");
    }
    if (!test.warning) {
      EXPECT_TRUE(warnings.lines.empty());
      continue;
    }
    ASSERT_EQ(warnings.lines.size(), 1u);
    // rfind at position 0 only checks that the warning starts with the expected text.
    EXPECT_EQ(warnings.lines[0].rfind(test.warning, 0), 0u) << warnings.lines[0];
  }
}

// Lookup ignores case. An unknown or empty prefix gets the fallback text from GetPrefixCategory,
// while FindPrefixCategory returns nullopt for an unknown one.
TEST(CorePrefix, CategoriesComeFromTheTableIgnoringCase) {
  CorePrefix prefixes(nullptr);
  struct Case {
    const char* prefix;
    const char* category;
  } cases[] = {{"pua", "riskware"},      {"tr", "trojan"},     {"TR", "trojan"},   {"nv", "virus"},
               {"W97M", "virus"},        {"heur", "heuristic"}, {"PHISH", "phishing"}, {"kit", "constructor"},
               {"XYZ", "Not defined Category"}, {"", "Not defined Category"}};
  for (const auto& test : cases) EXPECT_EQ(prefixes.GetPrefixCategory(test.prefix), test.category) << test.prefix;
  EXPECT_EQ(FindPrefixCategory(L"pua"), "riskware");
  EXPECT_EQ(FindPrefixCategory(L"XYZ"), std::nullopt);
}

// Switchable prefixes follow the list, and any other prefix, even an empty or unknown one, counts
// as active. Setting a state ignores case and has no effect on prefixes outside the list.
TEST(CorePrefix, SwitchesFollowTheListThenTheTable) {
  CorePrefix prefixes(nullptr);
  struct Case {
    const char* prefix;
    bool active;
  } defaults[] = {{"TR", true}, {"appl", false}, {"Adware", true}, {"XYZ", true}, {"", true}};
  for (const auto& test : defaults) EXPECT_EQ(prefixes.IsPrefixActive(test.prefix), test.active) << test.prefix;

  prefixes.SetPrefixActive("appl", true);
  prefixes.SetPrefixActive("ADWARE", false);
  prefixes.SetPrefixActive("TR", false);  // not switchable: nothing changes
  prefixes.SetPrefixActive("", false);
  EXPECT_TRUE(prefixes.IsPrefixActive("APPL"));
  EXPECT_FALSE(prefixes.IsPrefixActive("adware"));
  EXPECT_TRUE(prefixes.IsPrefixActive("TR"));

  // Even with a null object, tr counts as selected.
  EXPECT_TRUE(IsPrefixSelected(nullptr, L"tr"));
  EXPECT_EQ(Joined(CorePrefix::GetDefaultPrefixList()).substr(0, 21), "+ADSPY,+ADWARE,-APPL,") << "defaults ignore the switches";
}

// Each copy is released with the function handed out alongside it, and that function also sets the
// pointer to null. CopyPrefixData with form 0x10000 and display 3 gives the same result that
// GetPrefixData gives above with form 0 and display 1. So the copy ignores the high form bits and
// everything but bit 0 of the display value.
TEST(CorePrefix, CopiesAreHandedOutWithTheirReleaseFunction) {
  CorePrefix prefixes(nullptr);
  ReleaseTextFunction release = nullptr;
  char* category = CopyPrefixCategory(prefixes, "pua", &release);
  ASSERT_NE(release, nullptr);
  EXPECT_STREQ(category, "riskware");
  release(&category);
  EXPECT_EQ(category, nullptr);

  char* texts[4] = {};
  std::uint64_t flags = 0;
  release = nullptr;
  ASSERT_TRUE(CopyPrefixData(prefixes, "tr/agent.abc@rs", 0x10000, 3, &texts[0], &texts[1], &texts[2], &texts[3], &flags,
                             &release));
  ASSERT_NE(release, nullptr);
  EXPECT_STREQ(texts[0], "TR");
  EXPECT_STREQ(texts[1], "Trojan/agent.abc");
  EXPECT_STREQ(texts[2], "Is the Trojan horse Trojan/agent.abc");
  EXPECT_STREQ(texts[3], "@RS");
  EXPECT_EQ(flags, 0x31u);
  for (char*& text : texts) {
    release(&text);
    EXPECT_EQ(text, nullptr);
  }

  // A null name fails, and texts[0], already null after the release loop, stays null.
  EXPECT_FALSE(CopyPrefixData(prefixes, nullptr, 0, 0, &texts[0], &texts[1], &texts[2], &texts[3], &flags, &release));
  EXPECT_EQ(texts[0], nullptr);
}

}  // namespace
