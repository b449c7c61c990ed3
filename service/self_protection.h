#pragma once
// The service's self protection.

#include <string>

namespace Velqa::Tarvex {

// "PipeName" of the product configuration: the pipe's name after "\\.\pipe\".
std::string GetPipeName();

}  // namespace Velqa::Tarvex
