/*
 * Asks libuuid for a random UUID and returns its 36-character text.
 */
#include "library/uuid/uuid.hpp"

#include <uuid/uuid.h>

namespace dropnote {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace dropnote
