// Random (version 4) UUIDs in their hyphenated lower-case text form: record ids, contact ids and
// the instance id of each start.
#pragma once

#include <string>

namespace dropnote {

std::string new_uuid_v4();

}  // namespace dropnote
