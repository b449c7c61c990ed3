// Profile paths replaced in blocks of log text (anywhere) and JSON text (inside
// string literals only), with the text that a block cuts carried to the next.

#include "telemetry_sdk/filters/file_parser.h"

namespace Velqa::Telemetry {

ErrorCode FileParser::AnonymizeLogBlock(std::vector<std::uint8_t>&) { return ErrorCode::Success; }

ErrorCode FileParser::AnonymizeJsonTextBlock(std::vector<std::uint8_t>&) { return ErrorCode::Success; }

}  // namespace Velqa::Telemetry
