#include "library/p2p_node/event_loop/handle_dropnote_event/earlier_copy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "library/runtime/spawn.hpp"
#include "library/text/printable.hpp"
#include "library/text/utf8.hpp"

namespace dropnote {

namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_dropnote_event";

// The names to compare, in the order they are tried: those the sender's record points to, then
// those no record points to; a name that another record holds is never the earlier copy.
std::vector<ExistingCopy> copies_to_compare(const std::vector<std::string>& paths, const std::vector<ReceivedFile>& records,
                                            const CreateReceivedFile& record) {
  std::vector<ExistingCopy> recorded, unrecorded;
  for (const auto& path : paths) {
    bool any = false, senders = false;
    for (const auto& r : records) {
      if (r.file_path != path) continue;
      any = true;
      senders = senders || (r.dropnote_id == record.dropnote_id && r.file_name == record.file_name && r.size == record.size &&
                            r.contact_id == record.contact_id);
    }
    if (senders) recorded.push_back(ExistingCopy{ExistingCopy::Kind::Recorded, path});
    else if (!any) unrecorded.push_back(ExistingCopy{ExistingCopy::Kind::Unrecorded, path});
  }
  recorded.insert(recorded.end(), unrecorded.begin(), unrecorded.end());
  return recorded;
}

// The earlier copy of the complete temporary among `names` (files of its size under its name and
// its alternatives), for `record` (all set but `file_path`).
asio::awaitable<std::optional<ExistingCopy>> existing_copy_among(OrderedFileWriter& writer, const CreateReceivedFile& record,
                                                                 std::vector<std::string> names, FindReceivedFilesFn find) {
  if (names.empty()) co_return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(writer.record_path(name));
  auto lookup = find(ReceivedFileLookup{record.dropnote_id, record.file_name, record.size, paths});
  const auto records = co_await std::move(lookup);
  if (!records) {
    log::Logger(kTarget).warn("Could not look for an earlier copy of {}; it is stored as a new file", printable_name(writer.name()));
    co_return std::nullopt;
  }
  auto order = copies_to_compare(paths, *records, record);
  for (auto& copy : order) {
    const auto at = std::find(paths.begin(), paths.end(), copy.path) - paths.begin();
    auto compare = writer.same_content(names[static_cast<std::size_t>(at)]);
    if (co_await std::move(compare)) co_return std::move(copy);
  }
  co_return std::nullopt;
}
}  // namespace

asio::awaitable<std::expected<Settled, ReceiveFailure>> settle_received_file(OrderedFileWriter& writer, CreateReceivedFile record,
                                                                             const ReservedNames& reserved, NameLocks& locks,
                                                                             FindReceivedFilesFn find, StoreReceivedFileFn store,
                                                                             const log::Logger& log, std::vector<std::uint8_t> last_data) {
  using Outcome = std::expected<Settled, ReceiveFailure>;
  // Queued at once, so that the first look and the rename below follow the data's sync on the
  // same thread, without a wake-up between them.
  auto finishing = writer.start_finish(std::move(last_data));
  // Until the record is stored no other transfer of this name looks for earlier copies.
  auto take = locks.lock(name_lock_key(writer.name()));
  const auto held = co_await std::move(take);
  // Mostly nothing of the file's size is there: then it is published in the same step on the
  // disk, and its directory's sync starts right behind the rename.
  auto first = writer.publish_unless_same_size(reserved);
  auto alone = co_await std::move(first);
  auto wait_finished = finishing.receive();
  auto finished = co_await std::move(wait_finished);
  if (!finished) runtime::abort_with("Pending task to complete");
  if (!*finished) co_return Outcome(std::unexpected(io_failure("the final write failed: " + finished->error())));
  std::optional<ExistingCopy> existing;
  if (!alone.published) {
    auto look = existing_copy_among(writer, record, std::move(alone.same_size), std::move(find));
    existing = co_await std::move(look);
  }
  if (existing && existing->kind == ExistingCopy::Kind::Recorded) {
    log.info("File {} is already stored as {}", printable_name(record.file_name), printable_name(existing->path));
    auto discard = writer.discard();
    co_await std::move(discard);
    co_return Settled{Settled::Kind::AlreadyStored, std::move(existing->path)};
  }
  Settled settled{Settled::Kind::Adopted, {}};
  std::optional<runtime::OneshotReceiver<std::expected<void, std::string>>> directory_synced;
  if (existing) {
    log.info("File {} is already stored as {} without a record; recording it", printable_name(record.file_name),
             printable_name(existing->path));
    settled.path = std::move(existing->path);
  } else {
    // The file takes its name only once complete and synced, and keeps it only with its record;
    // the new name must survive a crash as the data does.
    if (!alone.published) {
      auto publish = writer.publish(reserved);
      alone.published = co_await std::move(publish);
      if (*alone.published) directory_synced.emplace(writer.sync_directory());
    } else {
      directory_synced = std::move(alone.directory_synced);
    }
    if (!*alone.published) co_return Outcome(std::unexpected(std::move(alone.published->error())));
    settled = Settled{Settled::Kind::Published, utf8_lossy(**alone.published)};
  }
  // The directory's sync and the record's commit go to the device at the same time; the answer
  // waits for both.
  log.info("Request persisting received file");
  record.file_path = settled.path;
  auto keep = store(std::move(record));
  const bool stored = co_await std::move(keep);
  std::expected<void, std::string> synced;
  if (directory_synced) {
    auto wait = directory_synced->receive();
    auto result = co_await std::move(wait);
    if (!result) runtime::abort_with("Pending task to complete");
    synced = std::move(*result);
  }
  if (stored && !synced) {
    // Complete and recorded under its final name, but the name may not outlive a crash: no
    // answer, and the sender's next attempt finds this copy recorded.
    co_return Outcome(std::unexpected(io_failure(fmt::format("the directory could not be synced: {}", synced.error()))));
  }
  if (stored && !existing) co_return settled;
  // The temporary goes, and without the record what this transfer published; an earlier copy
  // stays either way.
  auto discard = writer.discard();
  co_await std::move(discard);
  if (stored) co_return settled;
  co_return Outcome(std::unexpected(io_failure(existing ? "the record was not stored; the earlier copy stays"
                                                        : "the record was not stored; the file is removed")));
}

NameLocks::Guard::Guard(NameLocks* owner, std::string name, std::shared_ptr<runtime::AsyncMutex> mutex,
                        runtime::AsyncMutex::Guard held)
    : owner_(owner), name_(std::move(name)), mutex_(std::move(mutex)), held_(std::move(held)) {}

NameLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), name_(std::move(o.name_)), mutex_(std::move(o.mutex_)), held_(std::move(o.held_)) {}

NameLocks::Guard::~Guard() {
  held_.unlock();
  if (owner_) owner_->release(name_);
}

asio::awaitable<NameLocks::Guard> NameLocks::lock(std::string name) {
  std::shared_ptr<runtime::AsyncMutex> mutex;
  {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[name];
    if (!entry.mutex) entry.mutex = std::make_shared<runtime::AsyncMutex>();
    ++entry.users;
    mutex = entry.mutex;
  }
  auto take = mutex->lock();
  auto held = co_await std::move(take);
  co_return Guard(this, std::move(name), std::move(mutex), std::move(held));
}

std::size_t NameLocks::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void NameLocks::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
}

}  // namespace dropnote
