// The node's questions to the brain and its reports: each goes over the action channel, which
// stays open for the life of the program, so a closed channel stops the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "library/p2p_node/event_loop/event_loop_shared.hpp"

namespace dropnote {

// What stops the program when the brain cannot be asked, or does not answer.
struct BrainStopTexts {
  const char* send_failed;
  const char* no_answer;
};
inline constexpr BrainStopTexts kBrainStopTexts{"Brain action sender to be alive", "Sender not to be dropped"};

// The stored public keys of a contact, or none.
asio::awaitable<std::optional<ContactPublicKeys>> ask_contact_public_keys(SharedState shared, std::string contact_id,
                                                                          BrainStopTexts stop = kBrainStopTexts);
// Whether the contact (none: an unverified sender) may drop files into the dropnote.
asio::awaitable<bool> ask_file_drop(SharedState shared, DropnoteAccessRequest request, log::Span span);
// The records that may describe an earlier copy of a file being received; none when the lookup
// failed.
asio::awaitable<std::optional<std::vector<ReceivedFile>>> find_received_files(SharedState shared, ReceivedFileLookup lookup);
// Records a received file; true when the record was stored.
asio::awaitable<bool> store_received_file(SharedState shared, CreateReceivedFile file);
// A report without answer (FileSent, FileRejected, FileMissing, FileIoError).
asio::awaitable<void> report_to_brain(SharedState shared, P2pAction action);

}  // namespace dropnote
