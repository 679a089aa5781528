/*
 * Builds the debug text of actions and spans by appending to one string. The BrainAction overload
 * writes which side the action belongs to and leaves the inside to the overload for that variant,
 * which writes the alternative's kName with its request or fields.
 */
#include "core/brain/actions.hpp"

namespace dropnote {

// A span can be empty, so it is tested before its name and target are read.
void debug_write(std::string& out, const log::Span& v) {
  if (!v) {
    out += "Span { none }";
    return;
  }
  DebugStruct(out, "Span").field("name", v->name).field("target", v->target).finish();
}

void client_action::debug_write(std::string& out, const ClientAction& v) {
  // One lambda serves every client action because each has a kName and a req.
  std::visit(
      [&out](const auto& a) {
        DebugTuple(out, std::remove_cvref_t<decltype(a)>::kName).item(a.req).finish();
      },
      v);
}

void p2p_action::debug_write(std::string& out, const P2pAction& v) {
  // One overload per kind and no generic one: a kind added to the list does not compile here until
  // it gets its own.
  struct Visitor {
    std::string& out;
    void operator()(const p2p_action::RequestFileDrop& a) {
      std::string span;
      // Qualified because p2p_action's own debug_write hides the outer overloads from plain
      // lookup.
      dropnote::debug_write(span, a.span);
      DebugTuple(out, a.kName).item(a.req).raw_item(span).finish();
    }
    void operator()(const p2p_action::GetNodeInfo& a) { DebugTuple(out, a.kName).item(a.req).finish(); }
    void operator()(const p2p_action::Ready& a) { out += a.kName; }
    void operator()(const p2p_action::FileSent& a) {
      DebugStruct(out, a.kName).field("pending_file_id", a.pending_file_id).finish();
    }
    void operator()(const p2p_action::FileRejected& a) {
      DebugStruct(out, a.kName).field("pending_file_id", a.pending_file_id).finish();
    }
    void operator()(const p2p_action::FileMissing& a) {
      DebugStruct(out, a.kName).field("pending_file_id", a.pending_file_id).finish();
    }
    void operator()(const p2p_action::FileIoError& a) {
      DebugStruct(out, a.kName).field("file", a.file).field("error", a.error).finish();
    }
    void operator()(const p2p_action::FindReceivedFiles& a) { DebugTuple(out, a.kName).item(a.req).finish(); }
    void operator()(const p2p_action::StoreReceivedFile& a) { DebugTuple(out, a.kName).item(a.req).finish(); }
    void operator()(const p2p_action::GetContactPublicKeys& a) { DebugTuple(out, a.kName).item(a.req).finish(); }
  };
  std::visit(Visitor{out}, v);
}

void debug_write(std::string& out, const BrainAction& v) {
  if (auto* c = std::get_if<ClientAction>(&v.value)) {
    DebugTuple(out, "Client").item(*c).finish();
  } else {
    // The variant has two alternatives, so what is not a client action is a P2P action.
    DebugTuple(out, "P2pNode").item(std::get<P2pAction>(v.value)).finish();
  }
}

}  // namespace dropnote
