#pragma once
// The control file "standin-control.json" in the engine folder: it lets tests
// force the answers the engine's edge cases need. The format is described in
// modules/README.md. Without the file every stand-in behaves normally.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Standin {

// What the control file forces on one call.
struct Forced {
  std::optional<std::uint32_t> status;  // answer this status
  bool missing = false;                 // hand out no object
  std::uint32_t delayMs = 0;            // wait this long before answering
  std::optional<std::uint32_t> kind;    // an input of this kind instead of the one asked for
  std::optional<std::uint64_t> state;   // a report, result or bit value instead of the real one
  std::optional<std::uint32_t> optionId;  // only an option record with this id is refused
  bool notV2 = false;                   // a configuration object of the first version only
};

struct Control {
  bool journal = false;
  // module file name -> call name -> what is forced
  std::map<std::string, std::map<std::string, Forced>, std::less<>> modules;

  // What is forced on the call of the module, or nothing.
  const Forced* Find(std::string_view module, std::string_view call) const;
};

// Parses the control file's text. Invalid JSON, or members of the wrong type,
// are ignored: a broken control file forces nothing.
Control ParseControl(std::string_view text);

// The control file of the folder, read again only when it changed.
std::shared_ptr<const Control> ReadControl(const std::wstring& folder);

}  // namespace Standin
