// Outside text (peer-chosen file names, local paths) as it may appear in a log line.
#pragma once

#include <string>
#include <string_view>

namespace dropnote {

// Control characters and backslashes escaped, so that a peer's name can never start a line of
// its own; ordinary names stay as they are.
std::string printable_name(std::string_view name);

}  // namespace dropnote
