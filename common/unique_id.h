#pragma once
// The installation's unique id: 40 upper-case hexadecimal digits made from new
// GUIDs of the kernel's random source.

#include <string>

namespace Velqa {

// A new GUID as 36 characters without braces; throws std::system_error
// ("Failed to create GUID") when no GUID can be made.
std::string CreateGuidText();
std::string CreateUniqueId();

// Up to 40 characters: 40 hexadecimal digits of either case, or a text that
// begins with the test-automation marker.
bool IsValidUniqueId(const std::string& id);
// The marker comes from the product configuration ("UniqueIdTestMarker"); one
// that is not 13 characters long lets no text pass as a marker.
void SetUniqueIdTestMarker(const std::string& marker);

}  // namespace Velqa
