// The messages between the storage handle and the database actor: one variant per Storage
// operation, each carrying copies of its arguments and the one-shot sender of its answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain_models/domain_models.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/sqlite/db_error.hpp"

namespace dropnote {

// T is what a success carries; commands with DbReply<void> report only success or an error.
template <class T> using DbReply = runtime::OneshotSender<DbResult<T>>;

namespace db_command {
// The one command with a span, so that its handler logs under the caller's. A new command kind
// needs a struct here, an entry in DbCommand, an overload in the actor's Runner and a decision in
// keeps_dropnotes.
struct GetDropnote { InternalId id; log::Span span; DbReply<Dropnote> reply; };
struct GetAllDropnotes { DbReply<std::vector<Dropnote>> reply; };
// The argument type is qualified because inside this namespace the bare name would mean this
// struct itself. The other commands that share a name with their argument type do the same.
struct CreateDropnote { dropnote::CreateDropnote record; DbReply<std::string> reply; };
struct UpdateDropnote { Dropnote record; DbReply<void> reply; };
struct DeleteDropnote { InternalId id; DbReply<void> reply; };
struct GetContactName { std::string contact_id; DbReply<std::string> reply; };
// The optional lets a successful answer carry no keys, which is different from an error.
struct GetContactPublicKeys { std::string contact_id; DbReply<std::optional<ContactPublicKeys>> reply; };
struct GetContactNames { std::vector<std::string> contact_ids; DbReply<std::map<std::string, std::string>> reply; };
struct GetContact { InternalId id; DbReply<Contact> reply; };
struct GetAllContacts { DbReply<std::vector<DisplayContact>> reply; };
struct UpdateContact { DisplayContact contact; DbReply<void> reply; };
struct DeleteContact { InternalId id; DbReply<void> reply; };
// Not listed in keeps_dropnotes, so storing keys empties the dropnote cache even though the reply
// carries no data.
struct StoreNodeKeys { NodeKeys keys; DbReply<void> reply; };
struct GetNodeKeys { DbReply<NodeKeys> reply; };
struct GetRemoteDropnote { InternalId id; DbReply<RemoteDropnote> reply; };
struct GetRemoteDropnotesByContact { std::string contact_id; DbReply<std::vector<RemoteDropnote>> reply; };
struct GetAllRemoteDropnotes { DbReply<std::vector<RemoteDropnote>> reply; };
struct CreateRemoteDropnote { dropnote::CreateRemoteDropnote remote; DbReply<std::string> reply; };
struct UpdateRemoteDropnote { RemoteDropnote remote; DbReply<void> reply; };
struct DeleteRemoteDropnote { InternalId id; DbReply<void> reply; };
struct GetPendingFile { InternalId id; DbReply<PendingFile> reply; };
struct GetPendingFilesByTarget { InternalId target; DbReply<std::vector<PendingFile>> reply; };
struct GetAllPendingFiles { DbReply<std::vector<PendingFile>> reply; };
// Carries several files in one command and is not groupable: it runs by itself and ends any group
// queued before it.
struct CreatePendingFiles { dropnote::CreatePendingFiles files; DbReply<std::vector<std::string>> reply; };
// Groupable, so its answer may wait for a commit shared with other writes. With the sent status it
// may also be answered before the log is synced.
struct UpdatePendingFileStatus { InternalId id; FileStatus status; DbReply<void> reply; };
struct DeletePendingFile { InternalId id; DbReply<void> reply; };
// The other groupable kind. Its presence in a group makes the shared commit a synced one, whatever
// the other writes are.
struct CreateReceivedFile { dropnote::CreateReceivedFile file; DbReply<std::string> reply; };
struct GetReceivedFilesForDropnote { InternalId dropnote_id; DbReply<std::vector<ReceivedFile>> reply; };
struct FindReceivedFiles { ReceivedFileLookup lookup; DbReply<std::vector<ReceivedFile>> reply; };
struct DeleteReceivedFile { InternalId id; DbReply<void> reply; };
// This query, GetSelfContactDisplay and GetSelfContactPublic all read self_contact but answer with
// different types; pick the one whose type carries no more than the caller needs.
struct GetFullSelfContact { DbReply<SelfContact> reply; };
struct GetSelfContactDisplay { DbReply<DisplayContact> reply; };
struct UpdateSelfContactName { std::string name; DbReply<void> reply; };
// Takes a whole SelfContact, where UpdateSelfContactName takes just the name. Both empty the
// dropnote cache.
struct UpdateIdentity { SelfContact identity; DbReply<void> reply; };
struct GetSelfContactPublic { DbReply<Contact> reply; };
struct RegisterContact { Contact contact; DbReply<void> reply; };
}  // namespace db_command

using DbCommand = std::variant<
    db_command::GetDropnote, db_command::GetAllDropnotes, db_command::CreateDropnote, db_command::UpdateDropnote,
    db_command::DeleteDropnote, db_command::GetContactName, db_command::GetContactPublicKeys,
    db_command::GetContactNames, db_command::GetContact, db_command::GetAllContacts, db_command::UpdateContact,
    db_command::DeleteContact, db_command::StoreNodeKeys, db_command::GetNodeKeys, db_command::GetRemoteDropnote,
    db_command::GetRemoteDropnotesByContact, db_command::GetAllRemoteDropnotes, db_command::CreateRemoteDropnote,
    db_command::UpdateRemoteDropnote, db_command::DeleteRemoteDropnote, db_command::GetPendingFile,
    db_command::GetPendingFilesByTarget, db_command::GetAllPendingFiles, db_command::CreatePendingFiles,
    db_command::UpdatePendingFileStatus, db_command::DeletePendingFile, db_command::CreateReceivedFile,
    db_command::GetReceivedFilesForDropnote, db_command::FindReceivedFiles, db_command::DeleteReceivedFile, db_command::GetFullSelfContact,
    db_command::GetSelfContactDisplay, db_command::UpdateSelfContactName, db_command::UpdateIdentity,
    db_command::GetSelfContactPublic, db_command::RegisterContact>;

// Larger than kMaxGroupedWrites (64), so a channel of this size can hold a full group of writes
// and 36 more commands.
inline constexpr std::size_t kDbCommandChannelCapacity = 100;

using DbCommandSender = runtime::Sender<DbCommand>;
using DbCommandReceiver = runtime::Receiver<DbCommand>;

}  // namespace dropnote
