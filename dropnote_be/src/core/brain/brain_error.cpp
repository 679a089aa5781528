/*
 * Gives a BrainError two texts: display() puts a prefix for the kind before the message,
 * debug_write shows the nested structure.
 */
#include "core/brain/brain_error.hpp"

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

std::string BrainError::display() const {
  if (auto* db = std::get_if<DbError>(&value_)) return "Database error: " + db->display();
  if (auto* node = std::get_if<NodeError>(&value_)) return "P2p node error: " + node->display();
  // The source is left out here; only debug_write shows it.
  return "Generic error: " + std::get<GenericError>(value_).msg;
}

void debug_write(std::string& out, const BrainError& v) {
  if (auto* db = std::get_if<DbError>(&v.value())) {
    DebugTuple(out, "DatabaseError").item(*db).finish();
  } else if (auto* node = std::get_if<NodeError>(&v.value())) {
    DebugTuple(out, "P2pNodeError").item(*node).finish();
  } else {
    // The other two alternatives are ruled out above, so this get matches.
    const auto& g = std::get<GenericError>(v.value());
    DebugStruct(out, "GenericError").field("msg", g.msg).field("source", g.source).finish();
  }
}

}  // namespace dropnote
