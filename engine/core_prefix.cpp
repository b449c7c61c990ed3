/*
 * Maps detection names such as "TR/Agent" onto a fixed table of prefixes, giving each name its
 * category, display name and description text. It also keeps a per-instance list of the switchable
 * prefixes with their on/off state. The constructor builds that list from the table rows in state
 * 1 or 2. SetPrefixActive changes the list and IsPrefixActive reads it under m_mutex, falling back
 * to the table for prefixes the list lacks. GetPrefixData splits a name into prefix, name part and
 * "@" suffix and fills a template, and the Copy functions hand results out as copied C strings
 * with a release function.
 */
#include "engine/core_prefix.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <stdexcept>

#include "common/string_utils.h"
#include "engine/engine_value_conversions.h"

namespace Velqa::CoreSdk::Prefix {

namespace {

// The order must match kCategoryNames, because FindPrefixCategory indexes that array with the
// enumerator's value; for example Trojan is 12 and kCategoryNames[12] is "trojan".
enum class Category : std::uint32_t {
  Virus,
  Backdoor,
  Dialer,
  Dropper,
  Exploit,
  Game,
  Heuristic,
  Joke,
  MacroVirus,
  Riskware,
  Packer,
  ScriptVirus,
  Trojan,
  Adware,
  Program,
  Worm,
  Trash,
  Constructor,
  Phishing,
};

constexpr const char* kCategoryNames[] = {"virus",  "backdoor", "dialer",       "dropper", "exploit",
                                          "game",   "heuristic", "joke",        "macro-virus", "riskware",
                                          "packer", "script-virus", "trojan",   "adware",  "program",
                                          "worm",   "trash",    "constructor",  "phishing"};

// "WAMM" in a template column: the row has no template of that form.
constexpr std::wstring_view kNoTemplate = L"WAMM";
// Sentinel text in the last row's prefix column; FindRow stops when a row's prefix equals it by
// content.
constexpr std::wstring_view kEndOfTable = L"@@@END@@@";
// Upper bound on the rows any scan visits. It is above the 95 rows here, so scans end at the end
// row first.
constexpr std::size_t kMaxRows = 200;

// The prefix is matched against the text before '/' in a detection name, and the display name
// replaces it when the caller asks for display names. Each template holds one "%s" for the display
// name. Title and description are copied only for switchable rows (state 1 or 2).
struct PrefixRow {
  const wchar_t* prefix;
  const wchar_t* displayName;
  Category category;
  const wchar_t* codeTemplate;
  const wchar_t* patternTemplate;
  const wchar_t* title;
  const wchar_t* description;
  std::uint32_t state;  // 0 fixed, 1 switchable and on, 2 switchable and off, 255 never on
};

constexpr std::uint32_t kNeverOn = 255;

// Lookups take the first matching row. Row 0 ("nv") is also the row used for names without a known
// prefix and the template source when a row has none. GetPrefixData matches these prefixes
// exactly, while the other lookups ignore case.
constexpr PrefixRow kPrefixTable[] = {
    {L"nv", L"", Category::Virus, L"Contains code of the %s virus",
     L"Contains detection pattern of the %s virus",
     L"", L"", 0},
    {L"Android", L"AndroidOS", Category::Virus, L"Contains code of the Android virus %s",
     L"Contains detection pattern of the Android virus %s",
     L"", L"", 0},
    {L"ABAP", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the ABAP virus %s",
     L"", L"", 0},
    {L"ACAD", L"AutoCAD", Category::Virus, L"WAMM",
     L"Contains detection pattern of the AutoCAD virus %s",
     L"", L"", 0},
    {L"AM", L"AccessMacro", Category::Virus, L"Contains code of the Access macro virus %s",
     L"Contains detection pattern of the Access macro virus %s",
     L"", L"", 0},
    {L"A97M", L"Access97Macro", Category::Virus, L"Contains code of the Access 97 macro virus %s",
     L"Contains detection pattern of the Access 97 macro virus %s",
     L"", L"", 0},
    {L"APM", L"AmiPro", Category::Virus, L"Contains code of the AmiPro virus %s",
     L"Contains detection pattern of the AmiPro virus %s",
     L"", L"", 0},
    {L"ASM", L"Assembler", Category::Virus, L"WAMM",
     L"Contains detection pattern of the assembler virus %s",
     L"", L"", 0},
    {L"BASH", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Bash script virus %s",
     L"", L"", 0},
    {L"BAT", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the batch file virus %s",
     L"", L"", 0},
    {L"BOO", L"Bootsector", Category::Virus, L"Contains code of the boot sector virus %s",
     L"Contains detection pattern of the boot sector virus %s",
     L"", L"", 0},
    {L"CSC", L"CorelScript", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Corel script virus %s",
     L"", L"", 0},
    {L"CSH", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the C shell script virus %s",
     L"", L"", 0},
    {L"DDOS", L"DDoS", Category::Virus, L"WAMM",
     L"Contains detection pattern of the DDoS virus %s",
     L"", L"", 0},
    {L"DOS", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the DOS virus %s",
     L"", L"", 0},
    {L"EML", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the e-mail virus %s",
     L"", L"", 0},
    {L"HLLP", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the high-level language parasitic virus %s",
     L"", L"", 0},
    {L"HLLC", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the high-level language companion virus %s",
     L"", L"", 0},
    {L"HLLO", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the high-level language overwriting virus %s",
     L"", L"", 0},
    {L"HLLT", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the high-level language virus %s",
     L"", L"", 0},
    {L"HLLW", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the high-level language worm virus %s",
     L"", L"", 0},
    {L"HLP", L"", Category::Virus, L"Contains code of the Windows Help virus %s",
     L"Contains detection pattern of the Windows Help virus %s",
     L"", L"", 0},
    {L"HTML", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the HTML virus %s",
     L"", L"", 0},
    {L"INF", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the setup information virus %s",
     L"", L"", 0},
    {L"INI", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the configuration file virus %s",
     L"", L"", 0},
    {L"IRC", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the IRC script virus %s",
     L"", L"", 0},
    {L"JAVA", L"Java", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Java virus %s",
     L"", L"", 0},
    {L"JS", L"Java-Script", Category::Virus, L"WAMM",
     L"Contains detection pattern of the JavaScript virus %s",
     L"", L"", 0},
    {L"JSC", L"Java-Script", Category::Virus, L"WAMM",
     L"Contains detection pattern of the JavaScript virus %s",
     L"", L"", 0},
    {L"LINUX", L"Linux", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Linux virus %s",
     L"", L"", 0},
    {L"MIRC", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the mIRC script virus %s",
     L"", L"", 0},
    {L"O2000M", L"Office2000Macro", Category::Virus, L"Contains code of the Office 2000 macro virus %s",
     L"Contains detection pattern of the Office 2000 macro virus %s",
     L"", L"", 0},
    {L"O97M", L"Office97Macro", Category::Virus, L"Contains code of the Office 97 macro virus %s",
     L"Contains detection pattern of the Office 97 macro virus %s",
     L"", L"", 0},
    {L"OS2", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the OS/2 virus %s",
     L"", L"", 0},
    {L"P2000M", L"Powerpoint2000Macro", Category::Virus, L"Contains code of the PowerPoint 2000 macro virus %s",
     L"Contains detection pattern of the PowerPoint 2000 macro virus %s",
     L"", L"", 0},
    {L"P97M", L"Powerpoint97Macro", Category::Virus, L"Contains code of the PowerPoint 97 macro virus %s",
     L"Contains detection pattern of the PowerPoint 97 macro virus %s",
     L"", L"", 0},
    {L"PALM", L"Palm", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Palm virus %s",
     L"", L"", 0},
    {L"PERL", L"Perl", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Perl virus %s",
     L"", L"", 0},
    {L"PDF", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the PDF virus %s",
     L"", L"", 0},
    {L"PHP", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the PHP virus %s",
     L"", L"", 0},
    {L"PIF", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the program information file virus %s",
     L"", L"", 0},
    {L"PP", L"Powerpoint", Category::Virus, L"WAMM",
     L"Contains detection pattern of the PowerPoint virus %s",
     L"", L"", 0},
    {L"SB", L"Star Basic", Category::Virus, L"WAMM",
     L"Contains detection pattern of the StarBasic virus %s",
     L"", L"", 0},
    {L"SH", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the shell script virus %s",
     L"", L"", 0},
    {L"SWF", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Flash virus %s",
     L"", L"", 0},
    {L"SYMBOS", L"SymbianOS", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Symbian OS virus %s",
     L"", L"", 0},
    {L"SYS", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the system driver virus %s",
     L"", L"", 0},
    {L"UNIX", L"Unix", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Unix virus %s",
     L"", L"", 0},
    {L"VBS", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Visual Basic script virus %s",
     L"", L"", 0},
    {L"VGEN", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the virus generator virus %s",
     L"", L"", 0},
    {L"VXD", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the virtual device driver virus %s",
     L"", L"", 0},
    {L"W16", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the 16-bit Windows virus %s",
     L"", L"", 0},
    {L"W2000", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Windows 2000 virus %s",
     L"", L"", 0},
    {L"W2000M", L"", Category::Virus, L"Contains code of the Word 2000 macro virus %s",
     L"Contains detection pattern of the Word 2000 macro virus %s",
     L"", L"", 0},
    {L"W32", L"", Category::Virus, L"Contains code of the Windows virus %s",
     L"Contains detection pattern of the Windows virus %s",
     L"", L"", 0},
    {L"W64", L"", Category::Virus, L"Contains code of the 64-bit Windows virus %s",
     L"Contains detection pattern of the 64-bit Windows virus %s",
     L"", L"", 0},
    {L"W95", L"", Category::Virus, L"Contains code of the Windows 95 virus %s",
     L"Contains detection pattern of the Windows 95 virus %s",
     L"", L"", 0},
    {L"W97M", L"Word97Macro", Category::Virus, L"Contains code of the Word 97 macro virus %s",
     L"Contains detection pattern of the Word 97 macro virus %s",
     L"", L"", 0},
    {L"WB", L"WinBatch", Category::Virus, L"WAMM",
     L"Contains detection pattern of the WinBatch virus %s",
     L"", L"", 0},
    {L"WIN", L"", Category::Virus, L"Contains code of the Windows virus %s",
     L"Contains detection pattern of the Windows virus %s",
     L"", L"", 0},
    {L"WINCE", L"WinCE", Category::Virus, L"Contains code of the Windows CE virus %s",
     L"Contains detection pattern of the Windows CE virus %s",
     L"", L"", 0},
    {L"WIN2K", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Windows 2000 virus %s",
     L"", L"", 0},
    {L"WM", L"WordMacro", Category::Virus, L"Contains code of the Word macro virus %s",
     L"Contains detection pattern of the Word macro virus %s",
     L"", L"", 0},
    {L"WSCR", L"", Category::Virus, L"WAMM",
     L"Contains detection pattern of the Windows script virus %s",
     L"", L"", 0},
    {L"X2000M", L"Excel2000Macro", Category::Virus, L"Contains code of the Excel 2000 macro virus %s",
     L"Contains detection pattern of the Excel 2000 macro virus %s",
     L"", L"", 0},
    {L"X97F", L"Excel97Formular", Category::Virus, L"Contains code of the Excel 97 formula virus %s",
     L"Contains detection pattern of the Excel 97 formula virus %s",
     L"", L"", 0},
    {L"X97M", L"Excel97Macro", Category::Virus, L"Contains code of the Excel 97 macro virus %s",
     L"Contains detection pattern of the Excel 97 macro virus %s",
     L"", L"", 0},
    {L"XF", L"ExcelFormular", Category::Virus, L"Contains code of the Excel formula virus %s",
     L"Contains detection pattern of the Excel formula virus %s",
     L"", L"", 0},
    {L"XM", L"ExcelMacro", Category::Virus, L"Contains code of the Excel macro virus %s",
     L"Contains detection pattern of the Excel macro virus %s",
     L"", L"", 0},
    {L"BDC", L"Backdoor-Client", Category::Backdoor, L"WAMM",
     L"Contains detection pattern of the backdoor control software %s",
     L"Backdoor-Client", L"Is the Control software for backdoors. Control software for backdoors are generally harmless.", 1},
    {L"BDS", L"Backdoor-Server", Category::Backdoor, L"WAMM",
     L"Contains detection pattern of the backdoor server program %s",
     L"", L"", 0},
    {L"DIAL", L"Dialer", Category::Dialer, L"WAMM",
     L"Contains detection pattern of the dial-up program %s",
     L"Dialer", L"A Dial-Up program for connections that charge a fee. Its use might lead to huge  costs for the user.", 1},
    {L"DR", L"Dropper", Category::Dropper, L"WAMM",
     L"Contains detection pattern of the dropper %s",
     L"", L"", 0},
    {L"EXP", L"Exploit", Category::Exploit, L"WAMM",
     L"Contains detection pattern of the exploit %s",
     L"", L"", 0},
    {L"GAME", L"Game", Category::Game, L"WAMM",
     L"Contains detection pattern of the game program %s",
     L"Games", L"It concerns a game that causes no damage on your computer .", 2},
    {L"GEN", L"Generic", Category::Heuristic, L"WAMM",
     L"Contains a generic detection pattern of %s",
     L"", L"", 0},
    {L"HEURISTIC", L"Heuristic", Category::Heuristic, L"Contains code of the heuristically detected virus %s",
     L"Contains a heuristic detection pattern of %s",
     L"", L"", 0},
    {L"HEUR", L"Heuristic", Category::Heuristic, L"Contains code of the heuristically detected virus %s",
     L"Contains a heuristic detection pattern of %s",
     L"", L"", 0},
    {L"HIDDENEXT", L"", Category::Heuristic, L"WAMM",
     L"The file contains an executable. This, however, is disguised by a harmless file extension (%s)",
     L"Double Extension Files", L"The file contains an executable. This, however, is disguised by a harmless file extension.", 1},
    {L"JOKE", L"Joke", Category::Joke, L"WAMM",
     L"Contains detection pattern of the joke program %s",
     L"Jokes", L"A harmless joke program is present as file.", 2},
    {L"PFS", L"PossibleFakeSoftware", Category::Riskware, L"WAMM",
     L"Contains virus patterns of software %s",
     L"Fraudulent software", L"The designation 'fraudulent software' indicates software that usually comes at a charge but that contains no functions or that installs dubious components.", 1},
    {L"PUA", L"Possibly unwanted application", Category::Riskware, L"WAMM",
     L"Contains patterns of software %s",
     L"Possible unwanted application", L"These applications can be dangerous to your system, but are not necessarily malicious.", 1},
    {L"SPR", L"SecurityPrivacyRisk", Category::Riskware, L"WAMM",
     L"Contains detection pattern of the %s program",
     L"Security Privacy Risk (SPR)", L"This denotes a program that might possibly be able to affect the security of your system, might trigger activities you might not want or might violate your privacy.", 2},
    {L"CRYPT", L"Crypt", Category::Packer, L"WAMM",
     L"Contains detection pattern of the encrypted program %s",
     L"", L"", 0},
    {L"PCK", L"Packer", Category::Packer, L"WAMM",
     L"File has been compressed with an unusual runtime compression tool (%s). Please verify the origin of the file",
     L"Unusual Runtime Compression Tools", L"File has been compressed with an unusual runtime compression tool. Please make sure that this file comes from a trustworthy source.", 2},
    {L"RKIT", L"Kit", Category::Trojan, L"WAMM",
     L"Contains detection pattern of the rootkit %s",
     L"", L"", 0},
    {L"TR", L"Trojan", Category::Trojan, L"WAMM",
     L"Is the Trojan horse %s",
     L"", L"", 0},
    {L"ADWARE", L"Adware", Category::Adware, L"WAMM",
     L"Contains virus patterns of Adware %s",
     L"Adware", L"This software or components installed by it will display advertisements on your system.", 1},
    {L"ADSPY", L"Adware-Spyware", Category::Adware, L"WAMM",
     L"Contains detection pattern of the Ad- or Spyware %s",
     L"Adware/Spyware", L"Software that displays advertising pop-ups or software that very often without the user's consent sends user specific data to third parties and might therefore be unwanted.", 1},
    {L"APPL", L"Application", Category::Program, L"WAMM",
     L"Contains detection pattern of the application %s",
     L"Application (APPL)", L"The term APPL/ denotes an application of dubious origin or which might be hazardous to use.", 2},
    {L"WORM", L"Worm", Category::Worm, L"WAMM",
     L"Contains detection pattern of the worm %s",
     L"", L"", 0},
    {L"CC", L"CollCrap", Category::Trash, L"WAMM",
     L"Contains detection pattern of the damaged file %s",
     L"", L"", 0},
    {L"KIT", L"Kit", Category::Constructor, L"WAMM",
     L"Contains detection pattern of the virus construction kit %s",
     L"", L"", 0},
    {L"PHISH", L"Phishing", Category::Phishing, L"WAMM",
     L"Contains detection pattern of the Phish-File/Email %s",
     L"Phishing", L"Faked Emails that are supposed to prompt the victim to reveal confidential information such as user accounts, passwords or online-banking data on certain websites.", 1},
    {L"@@@END@@@", L"", Category::Virus, L"WAMM", L"WAMM", L"", L"", 0},
};
// Adding or removing a row requires this count to change as well.
static_assert(std::size(kPrefixTable) == 94 + 1, "94 prefixes and the end row");

// Every scan stops at the end row or after kMaxRows rows.
template <typename Visit>
const PrefixRow* FindRow(Visit matches) {
  // The index bound also stops a scan of a table that lacks its end row.
  for (std::size_t index = 0; index < std::size(kPrefixTable) && index < kMaxRows; ++index) {
    const PrefixRow& row = kPrefixTable[index];
    // The comparison goes through std::wstring_view, so it compares text, not pointers.
    if (row.prefix == kEndOfTable) break;
    if (matches(row)) return &row;
  }
  return nullptr;
}

// The length check comes first, so std::equal never reads past the end of right. std::towupper
// follows the current C locale.
bool EqualsIgnoringCase(std::wstring_view left, std::wstring_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](wchar_t a, wchar_t b) {
           return std::towupper(static_cast<wint_t>(a)) == std::towupper(static_cast<wint_t>(b));
         });
}

// substr clamps the length, so a limit above the text's size keeps it whole; limiting
// "Backdoor-Client" to 4 gives "Back".
std::wstring Limited(std::wstring_view text, std::size_t limit) { return std::wstring(text.substr(0, limit)); }

std::string Utf8(const std::wstring& text) { return WideToUtf8Simple(text); }

// Sorting by name gives callers an order independent of table order. The comparison is bytewise on
// UTF-8, so uppercase names sort before lowercase ones.
std::vector<PrefixEntry> EntriesOf(const PrefixList& list) {
  std::vector<PrefixEntry> entries;
  entries.reserve(list.size());
  for (const PrefixNode& node : list)
    entries.push_back(PrefixEntry{Utf8(node.name), Utf8(node.description), Utf8(node.title), node.active});
  std::sort(entries.begin(), entries.end(), [](const PrefixEntry& a, const PrefixEntry& b) { return a.name < b.name; });
  return entries;
}

// The template of the asked form, else of the other form, else the first row's.
std::wstring_view TemplateOf(const PrefixRow& row, bool code) {
  // A null pointer, an empty text or the "WAMM" marker counts as no template.
  const auto usable = [](const wchar_t* text) { return text && *text && text != kNoTemplate; };
  const wchar_t* first = code ? row.codeTemplate : row.patternTemplate;
  const wchar_t* second = code ? row.patternTemplate : row.codeTemplate;
  if (usable(first)) return first;
  if (usable(second)) return second;
  // Row 0 has both templates, so this always returns text with one "%s". For example, TR asked in
  // code form has "WAMM" there and falls back to its pattern form "Is the Trojan horse %s".
  return code ? kPrefixTable[0].codeTemplate : kPrefixTable[0].patternTemplate;
}

}  // namespace

// The first list entry equal to the name, ignoring case, decides. Without one, a table row
// decides, where only state 255 answers false; a name in neither answers true. For example "TR"
// (state 0, never listed) answers true.
bool IsPrefixSelected(const PrefixList* list, std::wstring_view name) {
  if (list) {
    for (const PrefixNode& node : *list)
      if (EqualsIgnoringCase(node.name, name)) return node.active;
  }
  const PrefixRow* row = FindRow([&](const PrefixRow& candidate) { return EqualsIgnoringCase(candidate.prefix, name); });
  return !row || row->state != kNeverOn;
}

// An unknown prefix gives nullopt, which GetPrefixCategory replaces with kNotDefinedCategory.
std::optional<std::string> FindPrefixCategory(std::wstring_view name) {
  const PrefixRow* row = FindRow([&](const PrefixRow& candidate) { return EqualsIgnoringCase(candidate.prefix, name); });
  // Using the array size as the index for a missing row sends it through the same range check as
  // an enumerator without a name.
  const auto index = row ? static_cast<std::size_t>(row->category) : std::size(kCategoryNames);
  if (index >= std::size(kCategoryNames)) return std::nullopt;
  return kCategoryNames[index];
}

CorePrefix::CorePrefix(std::shared_ptr<CoreLoggerWrapper> logger) : m_logger(std::move(logger)) {
  // If building fails, m_loaded stays false. IsPrefixActive then answers true for every prefix and
  // SetPrefixActive does nothing.
  GetPrefixList(m_list, m_loaded, m_logger);
}

template <typename... Args>
void CorePrefix::Warn(fmt::format_string<Args...> format, Args&&... args) {
  // Without a logger, warnings are dropped.
  if (m_logger) m_logger->Log(Logging::LogSeverity::Warning, kCoreModule, kPrefixCategory, format, std::forward<Args>(args)...);
}

void CorePrefix::GetPrefixList(std::shared_ptr<PrefixList>& list, std::atomic<bool>& loaded,
                               const std::shared_ptr<CoreLoggerWrapper>& logger) {
  // Returns at once when the flag is set, so a built list is never rebuilt or reset to its
  // defaults.
  if (loaded) return;
  try {
    auto built = std::make_shared<PrefixList>();
    // The visitor always returns false, so FindRow walks every row up to the end row. Only
    // switchable rows are kept, and the low bit sets the starting state: DIAL (state 1) starts
    // active, GAME (state 2) inactive. Each text is cut to its column limit.
    FindRow([&](const PrefixRow& row) {  // visits every row
      if (row.state == 1 || row.state == 2)
        built->push_back(PrefixNode{Limited(row.prefix, kMaxPrefixLength), Limited(row.title, kMaxTitleLength),
                                    Limited(row.description, kMaxDescriptionLength), (row.state & 1) != 0});
      return false;
    });
    // The list and flag are set only after the whole build, so an exception leaves no half-built
    // list behind.
    list = std::move(built);
    loaded = true;
  } catch (const std::exception& error) {
    list.reset();
    loaded = false;
    if (logger)
      logger->Log(Logging::LogSeverity::Warning, kCoreModule, kPrefixCategory, "Can't get prefix list: {}", error.what());
  }
}

// Builds a fresh list from the table on every call, with a local flag and no logger. States
// changed by SetPrefixActive never appear here, and a build failure silently returns an empty
// vector.
std::vector<PrefixEntry> CorePrefix::GetDefaultPrefixList() {
  std::shared_ptr<PrefixList> list;
  std::atomic<bool> loaded{false};
  GetPrefixList(list, loaded, nullptr);
  if (!loaded || !list) return {};
  return EntriesOf(*list);
}

// Splits on commas and drops empty pieces: "+GAME,,-JOKE," yields "+GAME" and "-JOKE", and ""
// yields nothing. The loop runs while start is at most the size, so the piece after the last comma
// is read, and find's npos is clamped to the size.
std::vector<std::string_view> SplitPrefixOverrides(std::string_view overrides) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= overrides.size()) {
    const std::size_t end = std::min(overrides.find(',', start), overrides.size());
    const std::string_view piece = overrides.substr(start, end - start);
    start = end + 1;
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// Starts from the table defaults, not this instance's current list. Names are compared exactly,
// case included, against prefixes such as "GAME". A later piece for the same name overrides an
// earlier one.
std::vector<PrefixEntry> CorePrefix::ApplyPrefixOverrides(const std::string& overrides) {
  std::vector<PrefixEntry> entries = GetDefaultPrefixList();
  for (const std::string_view piece : SplitPrefixOverrides(overrides)) {
    // Pieces are never empty, so dropping the sign character is always valid.
    const std::string_view name = piece.substr(1);
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const PrefixEntry& e) { return e.name == name; });
    // An unknown name is skipped before its sign is checked, so only a known name with a first
    // character other than '+' or '-' throws.
    if (entry == entries.end()) continue;
    if (piece[0] == '+')
      entry->enabled = true;
    else if (piece[0] == '-')
      entry->enabled = false;
    else
      throw std::runtime_error("Invalid prefix: " + std::string(piece));
  }
  return entries;
}

void CorePrefix::SetPrefixActive(std::string_view name, bool active) {
  // Empty names and a list that was never built are ignored.
  if (name.empty() || !m_loaded) return;
  try {
    const std::wstring wide = Utf8ToWideSimple(std::string(name));
    std::lock_guard lock(m_mutex);
    if (!m_list) return;
    // Only the first entry equal to the name, ignoring case, changes. Names outside the list,
    // including fixed-state prefixes, are silently ignored.
    for (PrefixNode& node : *m_list) {
      if (EqualsIgnoringCase(node.name, wide)) {
        node.active = active;
        break;
      }
    }
  } catch (const std::exception& error) {
    Warn("Can't set prefix active: {}", error.what());
  }
}

bool CorePrefix::IsPrefixActive(std::string_view prefix) {
  // Empty prefixes and an unbuilt list answer active, so no detection is suppressed on those
  // paths.
  if (prefix.empty() || !m_loaded) return true;
  try {
    const std::wstring wide = Utf8ToWideSimple(std::string(prefix));
    std::lock_guard lock(m_mutex);
    return IsPrefixSelected(m_list.get(), wide);
  } catch (const std::exception& error) {
    Warn("Can't check if prefix is active: {}", error.what());
    // A failed conversion or lookup also answers active.
    return true;
  }
}

std::string CorePrefix::GetPrefixCategory(std::string_view prefix) {
  // kNotDefinedCategory is the answer for an empty prefix, an unknown prefix and any failure
  // alike.
  if (prefix.empty()) return kNotDefinedCategory;
  try {
    const std::wstring wide = Utf8ToWideSimple(std::string(prefix));
    std::lock_guard lock(m_mutex);
    return FindPrefixCategory(wide).value_or(kNotDefinedCategory);
  } catch (const std::exception& error) {
    Warn("Can't get prefix category: {}", error.what());
    return kNotDefinedCategory;
  }
}

bool CorePrefix::GetPrefixData(std::string_view detectionName, std::uint32_t form, std::uint64_t display,
                               PrefixData& data) {
  // A form of zero selects the pattern template and any other value the code template. Bit 0 of
  // display asks for the table's display name in place of the prefix.
  if (detectionName.empty()) return false;
  try {
    const std::wstring name = Utf8ToWideSimple(std::string(detectionName));
    std::lock_guard lock(m_mutex);

    std::uint32_t flags = 0;
    std::wstring prefix;
    std::wstring rest = name;
    std::wstring suffix;
    // Text before the first '/' is the prefix, upper-cased, and sets flag bit 1. Without a slash,
    // the whole name is the name part.
    if (const auto slash = name.find(L'/'); slash != std::wstring::npos) {
      prefix = name.substr(0, slash);
      WStringToUpper(prefix);
      flags |= 1;
      rest = name.substr(slash + 1);
    }
    // From the first '@' on, the rest is the suffix, kept with its '@' and upper-cased. Each of R,
    // S, M and C found anywhere in it adds its bit, so "@mc" adds 0x40 and 0x80. The suffix is
    // then cut off the name part.
    if (const auto at = rest.find(L'@'); at != std::wstring::npos) {
      suffix = rest.substr(at);
      WStringToUpper(suffix);
      for (const auto& [letter, bit] : {std::pair{L'R', 0x10u}, {L'S', 0x20u}, {L'M', 0x40u}, {L'C', 0x80u}})
        if (suffix.find(letter) != std::wstring::npos) flags |= bit;
      rest.resize(at);
    }
    const std::wstring& namePart = rest;
    const bool unprefixed = prefix.empty();
    // A name without a slash looks up row "nv" for its template, while its display name later
    // stays the bare name part.
    if (unprefixed) prefix = L"nv";

    std::wstring mainPrefix;
    std::wstring subPrefix;
    // The first dash splits the prefix into main and sub parts; "TR-DLD" gives "TR" and "DLD".
    const auto dash = prefix.find(L'-');
    const bool hasSubPrefix = dash != std::wstring::npos;
    if (hasSubPrefix) {
      mainPrefix = prefix.substr(0, dash);
      subPrefix = prefix.substr(dash + 1);
      flags = 2;
    }
    // Prefixes beyond the table's width are refused rather than cut.
    const bool tooLong = hasSubPrefix ? mainPrefix.size() > kMaxPrefixLength || subPrefix.size() > kMaxPrefixLength
                                      : prefix.size() > kMaxPrefixLength;
    if (tooLong) {
      Warn("Can't get prefix data");
      return false;
    }

    // The whole prefix is looked up exactly and case-sensitively, then the main part, then row 0
    // is used. "TR-DLD" is not in the table, so the lookup falls back to "TR".
    const PrefixRow* row = FindRow([&](const PrefixRow& candidate) { return candidate.prefix == std::wstring_view(prefix); });
    if (!row && !mainPrefix.empty())
      row = FindRow([&](const PrefixRow& candidate) { return candidate.prefix == std::wstring_view(mainPrefix); });
    if (!row) row = &kPrefixTable[0];

    const std::wstring_view rowDisplay = row->displayName;
    std::wstring displayName;
    // With display asked and a row display name: "TR/Agent" becomes "Trojan/Agent", "TR-DLD/Agent"
    // becomes "Trojan.Agent", and "TR-DLD/" becomes "Trojan". Otherwise "TR/Agent" stays
    // "TR/Agent" and a bare "Agent" stays "Agent".
    if ((display & 1) != 0 && !rowDisplay.empty()) {
      if (hasSubPrefix)
        displayName = namePart.empty() ? std::wstring(rowDisplay) : std::wstring(rowDisplay) + L"." + namePart;
      else
        displayName = std::wstring(rowDisplay) + L"/" + namePart;
    } else {
      displayName = unprefixed ? namePart : prefix + L"/" + namePart;
    }
    // The display name is cut to its limit before it goes into the template, and the finished
    // description is cut again to its own limit.
    displayName.resize(std::min(displayName.size(), kMaxDisplayNameLength));

    // "TR/Agent" with form 1 and display asked: TR's code template is "WAMM", so its pattern
    // template gives "Is the Trojan horse Trojan/Agent".
    std::wstring description(TemplateOf(*row, form != 0));
    // Only the first "%s" is replaced; a template without one is kept unchanged.
    if (const auto placeholder = description.find(L"%s"); placeholder != std::wstring::npos)
      description.replace(placeholder, 2, displayName);
    description.resize(std::min(description.size(), kMaxDescriptionLength));

    // For a name without a slash the prefix returned is "nv". The output fields are written only
    // on success.
    data.prefix = Utf8(prefix);
    data.displayName = Utf8(displayName);
    data.description = Utf8(description);
    data.suffix = Utf8(suffix);
    data.flags = flags;
    return true;
  } catch (const std::exception& error) {
    Warn("Can't get prefix: {}", error.what());
    return false;
  }
}

char* CopyPrefixCategory(CorePrefix& prefixes, const char* prefix, ReleaseTextFunction* release) {
  // The release function is reported before any work, so it is set even when the empty-prefix
  // default is returned. A null prefix is treated as empty.
  if (release) *release = &ReleaseCopiedString;
  return CopyString(prefixes.GetPrefixCategory(prefix ? prefix : ""));
}

bool CopyPrefixData(CorePrefix& prefixes, const char* detectionName, std::uint32_t form, std::uint64_t display,
                    char** prefix, char** displayName, char** description, char** suffix, std::uint64_t* flags,
                    ReleaseTextFunction* release) {
  if (release) *release = &ReleaseCopiedString;
  PrefixData data;
  // form is narrowed to its low 16 bits and display to bit 0. When this fails, no output pointer
  // is written, though the release function is already set.
  if (!prefixes.GetPrefixData(detectionName ? detectionName : "", form & 0xFFFF, display & 1, data)) return false;
  // Each output is optional and null pointers are skipped. Each copy pairs with the release
  // function reported above.
  const auto hand = [](char** out, const std::string& text) {
    if (out) *out = CopyString(text);
  };
  hand(prefix, data.prefix);
  hand(displayName, data.displayName);
  hand(description, data.description);
  hand(suffix, data.suffix);
  if (flags) *flags = data.flags;
  return true;
}

}  // namespace Velqa::CoreSdk::Prefix
