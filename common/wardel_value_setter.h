#pragma once
// What the service log asks of the behaviour-protection service: the module's
// value setter. The behaviour-protection subsystem registers its service in
// DiObjects under this interface at start.

#include <cstdint>

namespace Velqa {

// The module's option that holds its log level (0 off to 3 debug).
inline constexpr std::uint32_t kWardelLogLevelOption = 6;

class IWardelValueSetter {
 public:
  virtual ~IWardelValueSetter() = default;
  // Hands the pair to the module; does nothing while the module is not loaded.
  virtual void SetValue(std::uint32_t option, std::uint32_t value) = 0;
};

}  // namespace Velqa
