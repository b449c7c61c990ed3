#pragma once
// One call a stand-in receives: it reads the control file of the engine folder,
// writes the call to the journal when the control file asks for it, waits for a
// forced delay and tells the stand-in what else is forced.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "modules/support/control.h"

namespace Standin {

// The folder of the library this code is linked into (the engine core folder),
// as a Windows path.
const std::wstring& OwnFolder();

// Arguments as the journal writes them.
std::string Arg(std::uint64_t number);
std::string ArgText(const char* text);   // quoted, or null
std::string ArgProxy(const char* text);  // quoted, the password masked
std::string ArgPointer(const void* pointer);
// "user:password@host:port" with the password replaced by "***".
std::string MaskProxyPassword(std::string_view proxy);

class Call {
 public:
  // `module` is the library's file name, `name` the call as the control file and
  // the journal name it ("Object.slot" or the export's name).
  Call(std::string_view module, std::string_view name, std::initializer_list<std::string> args = {});

  // The forced status, or the stand-in's own answer.
  std::uint32_t Status(std::uint32_t normal) const;
  // The same for an option record: a forced status with an option id refuses
  // only the option of that id.
  std::uint32_t OptionStatus(std::uint32_t normal, std::uint32_t optionId) const;
  bool Forces() const { return m_forced != nullptr && m_forced->status.has_value(); }
  bool Missing() const { return m_forced != nullptr && m_forced->missing; }
  const Forced* Get() const { return m_forced; }
  const Control& ControlFile() const { return *m_control; }

 private:
  std::shared_ptr<const Control> m_control;
  const Forced* m_forced = nullptr;
};

}  // namespace Standin
