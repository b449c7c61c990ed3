#pragma once
// The installation's unique id as the engine core keeps it: the first word of
// the unique-id file, or a new 40-hex-digit id written there when the file holds none.

#include <string>

namespace Standin {

// Never empty: a new id is made when the file holds no word. Writing it may fail
// (the id is still answered, and the next start makes another).
std::string ReadOrCreateUniqueId(const std::wstring& path);

}  // namespace Standin
