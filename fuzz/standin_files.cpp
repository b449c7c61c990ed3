// The stand-in modules' own files: the control file, the scanner manifest and the
// plain-text tables. Tests and operators write them by hand, so any text must read
// as something, never as a crash.

#include <string>

#include "fuzz/fuzz_target.h"
#include "modules/support/control.h"
#include "modules/support/manifest.h"
#include "modules/support/tables.h"

TARVEX_FUZZ_TARGET(standin_files) {
  const std::string_view text = Fuzz::Text(data, size);

  const Standin::Control control = Standin::ParseControl(text);
  for (const auto& [module, calls] : control.modules)
    for (const auto& [call, forced] : calls) FUZZ_CHECK(control.Find(module, call) == &forced, "a forced call is not found");

  if (const auto manifest = Standin::ParseManifest(text)) {
    // What the stand-in writes into an update source it must read back unchanged.
    const std::string written = Standin::FormatManifest(*manifest);
    const auto again = Standin::ParseManifest(written);
    FUZZ_CHECK(again.has_value(), "a written manifest does not parse");
    FUZZ_CHECK(again->engine.version == manifest->engine.version && again->engine.date == manifest->engine.date &&
                   again->signatures.version == manifest->signatures.version &&
                   again->signatures.date == manifest->signatures.date,
               "a written manifest reads back different");
  }

  for (const Standin::TableLine& line : Standin::ParseTable(text)) {
    FUZZ_CHECK(!line.word.empty() && line.word[0] != '#', "a blank or comment line became an entry");
    FUZZ_CHECK(line.word.find('\n') == std::string::npos && line.rest.find('\n') == std::string::npos,
               "an entry spans lines");
  }
  return 0;
}
