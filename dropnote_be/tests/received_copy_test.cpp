// The final step of a received file against a real database: a file sent again after this node
// stopped before its answer keeps one copy and one record; everything else gets a copy of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"
#include "storage_test_support.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Byte i is first + 13 * i, wrapped to 8 bits: with first = 1 the bytes run 1, 14, 27, and i = 20
// gives 261, stored as 5. Two fills with different starts in 0 to 255 differ at every position,
// and a shorter fill is a prefix of a longer one with the same start.
Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i * 13);
  return v;
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the bytes
// can be read back at once. Existing content is replaced.
void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed query gives nullopt, which is not the same as an empty list: an empty list says an
// identical copy has no record and may be adopted, while nullopt leaves that unknown and the
// transfer gets its own copy. The lookup is taken by value so that it lives in the coroutine
// across the await.
asio::awaitable<std::optional<std::vector<ReceivedFile>>> lookup_in(SqliteStorage* storage, ReceivedFileLookup lookup, int* calls) {
  ++*calls;
  auto found = co_await storage->find_received_files(lookup);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Counts like lookup_in, so the table can check that the lookup was attempted even when it fails.
asio::awaitable<std::optional<std::vector<ReceivedFile>>> failing_lookup(int* calls) {
  ++*calls;
  co_return std::nullopt;
}

// Reduces the new record's id to success or failure. An unknown dropnote gives false, which is how
// the tests below make the record fail.
asio::awaitable<bool> store_in(SqliteStorage* storage, CreateReceivedFile file) {
  auto id = co_await storage->create_received_file(file);
  co_return id.has_value();
}

// Each test gets a real database, two dropnotes and an output directory. earlier() lays down what
// a previous transfer left, receive() runs a new one to its end, and files() and records() read
// back both sides for comparison.
class ReceivedCopy : public testing::StoreFixture {
 public:  // the table's set-ups reach the helpers
  // The table test calls this again for each case, so everything created here must be possible to
  // create anew. The base goes first because storage() is used right after it.
  void SetUp() override {
    StoreFixture::SetUp();
    dropnote_ = *run(storage().create_dropnote({"mine", "", Access::make_public(), true}));
    // A second dropnote lets a record exist for the same sender and bytes but under another
    // dropnote.
    other_dropnote_ = *run(storage().create_dropnote({"other", "", Access::make_public(), true}));
    out_ = dir_.path() / "out";
    fs::create_directory(out_);
  }

  std::string path_of(const std::string& name) const { return (out_ / name).string(); }

  // A file already in the output directory, with a record when `contact` is set.
  void earlier(const std::string& name, const Bytes& bytes, std::optional<std::string> contact = std::nullopt,
               std::optional<std::string> dropnote = std::nullopt) {
    // The file is written with or without a record; a file alone is what a stop between naming the
    // file and storing its record leaves behind.
    write_file(out_ / name, bytes);
    if (contact) {
      // The record keeps the name report.pdf even when the copy lies under an alternative such as
      // report_1.pdf; the path tells where it really is.
      const CreateReceivedFile record{*contact, InternalId(dropnote.value_or(dropnote_)), "report.pdf", path_of(name),
                                      bytes.size(), 1, false};
      ASSERT_TRUE(run(storage().create_received_file(record)));
    }
  }

  // Receives `bytes` as report.pdf from `contact` the whole way to its final step.
  std::expected<Settled, ReceiveFailure> receive(const Bytes& bytes, const std::string& contact, bool lookup_fails = false,
                                                 std::optional<std::string> dropnote = std::nullopt) {
    // `created` owns the writer, so it has to stay alive until the final step below has finished.
    auto created = create_received_file(out_.string(), "report.pdf", bytes.size(), {});
    if (!created) return std::unexpected(created.error());
    auto& writer = **created;
    // All bytes are written before the final step starts, so settle_received_file gets no last
    // chunk here.
    EXPECT_TRUE(run(writer.finish(bytes)));
    // The path is left empty because the final name is not known yet. The final step fills it in
    // before storing, which records() shows by reading the file name from the stored path.
    CreateReceivedFile record{contact, InternalId(dropnote.value_or(dropnote_)), "report.pdf", "", bytes.size(), 7, false};
    SqliteStorage* s = &storage();
    int* calls = &lookups_;
    // The lambda is not a coroutine itself: it passes its captured values on as arguments, and the
    // coroutine it calls keeps its own copies. Nothing then depends on the lambda living through a
    // suspension.
    FindReceivedFilesFn find = [s, calls, lookup_fails](ReceivedFileLookup lookup) {
      return lookup_fails ? failing_lookup(calls) : lookup_in(s, std::move(lookup), calls);
    };
    StoreReceivedFileFn store = [s](CreateReceivedFile file) { return store_in(s, std::move(file)); };
    const log::Logger log("dropnote_be::library::p2p_node::event_loop::handle_dropnote_event");
    // The reserved names are a temporary, which is enough because run() returns the outcome within
    // this same statement.
    return run(settle_received_file(writer, std::move(record), {}, locks_, std::move(find), std::move(store), log));
  }

  // The output directory: each name with its bytes.
  std::map<std::string, Bytes> files() const {
    // Directory iteration includes names starting with a dot, so comparing this map also shows
    // whether a temporary was left behind.
    std::map<std::string, Bytes> found;
    for (const auto& entry : fs::directory_iterator(out_)) found[entry.path().filename().string()] = read_file(entry.path());
    return found;
  }
  // Each record's file name and contact, in name order.
  std::vector<std::pair<std::string, std::string>> records(const std::string& dropnote) {
    auto all = run(storage().get_received_files_for_dropnote(InternalId(dropnote)));
    EXPECT_TRUE(all);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : *all) out.emplace_back(fs::path(r.file_path).filename().string(), r.contact_id);
    // Sorted so that the comparison does not depend on the order in which the database returns
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dropnote_, other_dropnote_;
  fs::path out_;
  // Shared by all transfers of a test; its size must be back at zero after each one, or a name
  // would stay locked or remembered.
  NameLocks locks_;
  int lookups_ = 0;
};

// This is what each table case receives. filled(10, 1) in the table is its first ten bytes, so
// that case differs in length and not in the bytes they share.
const Bytes kFile = filled(3000, 1);
const Bytes kOther = filled(3000, 2);  // the same size, other bytes

TEST_F(ReceivedCopy, AResentFileKeepsOneCopyAndOneRecordAndOthersGetTheirOwn) {
  using Kind = Settled::Kind;
  using Records = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    // Runs after SetUp and takes the fixture as an argument, so a case that reads other_dropnote_
    // sees the id made for that case.
    std::function<void(ReceivedCopy&)> before;
    bool lookup_fails;
    // Published means a new file was named, Adopted that an identical file without a record was
    // given one, and AlreadyStored that both the file and its record were there and nothing was
    // added.
    Kind kind;
    std::string path;                        // the name the record holds
    std::map<std::string, Bytes> expected;  // the output directory afterwards
    Records expected_records;                // of the dropnote
    // Stays 0 when the wanted name is free or the file under it has another size, since there is
    // then no candidate to ask the database about.
    int lookups;
  };
  // An existing copy is reused when its bytes are identical and it is either recorded for alice in
  // this dropnote or has no record. If it belongs to bob or to another dropnote, or the lookup
  // fails, the new file becomes report_1.pdf. With other bytes under report.pdf, the search goes
  // on to report_1.pdf and can find the earlier copy there, all with a single lookup.
  const std::vector<Case> cases = {
      {"nothing there", [](ReceivedCopy&) {}, false, Kind::Published, "report.pdf", {{"report.pdf", kFile}},
       {{"report.pdf", "alice"}}, 0},
      {"identical, recorded for this sender: already here",
       [](ReceivedCopy& t) { t.earlier("report.pdf", kFile, "alice"); }, false, Kind::AlreadyStored, "report.pdf",
       {{"report.pdf", kFile}}, {{"report.pdf", "alice"}}, 1},
      {"identical under an alternative, recorded for this sender",
       [](ReceivedCopy& t) {
         t.earlier("report.pdf", kOther);
         t.earlier("report_1.pdf", kFile, "alice");
       },
       false, Kind::AlreadyStored, "report_1.pdf", {{"report.pdf", kOther}, {"report_1.pdf", kFile}},
       {{"report_1.pdf", "alice"}}, 1},
      {"same name and size, other bytes", [](ReceivedCopy& t) { t.earlier("report.pdf", kOther, "alice"); }, false,
       Kind::Published, "report_1.pdf", {{"report.pdf", kOther}, {"report_1.pdf", kFile}},
       {{"report.pdf", "alice"}, {"report_1.pdf", "alice"}}, 1},
      {"identical without a record: the stop came before the record",
       [](ReceivedCopy& t) { t.earlier("report.pdf", kFile); }, false, Kind::Adopted, "report.pdf",
       {{"report.pdf", kFile}}, {{"report.pdf", "alice"}}, 1},
      {"identical, recorded for another sender", [](ReceivedCopy& t) { t.earlier("report.pdf", kFile, "bob"); }, false,
       Kind::Published, "report_1.pdf", {{"report.pdf", kFile}, {"report_1.pdf", kFile}},
       {{"report.pdf", "bob"}, {"report_1.pdf", "alice"}}, 1},
      {"identical, recorded for another dropnote",
       [](ReceivedCopy& t) { t.earlier("report.pdf", kFile, "alice", t.other_dropnote_); }, false, Kind::Published,
       "report_1.pdf", {{"report.pdf", kFile}, {"report_1.pdf", kFile}}, {{"report_1.pdf", "alice"}}, 1},
      {"the lookup fails", [](ReceivedCopy& t) { t.earlier("report.pdf", kFile); }, true, Kind::Published,
       "report_1.pdf", {{"report.pdf", kFile}, {"report_1.pdf", kFile}}, {{"report_1.pdf", "alice"}}, 1},
      {"an identical copy under an alternative while the name is free is not looked for",
       [](ReceivedCopy& t) { t.earlier("report_1.pdf", kFile, "alice"); }, false, Kind::Published, "report.pdf",
       {{"report.pdf", kFile}, {"report_1.pdf", kFile}}, {{"report.pdf", "alice"}, {"report_1.pdf", "alice"}}, 0},
      {"another size under the name is never looked up", [](ReceivedCopy& t) { t.earlier("report.pdf", filled(10, 1)); },
       false, Kind::Published, "report_1.pdf", {{"report.pdf", filled(10, 1)}, {"report_1.pdf", kFile}},
       {{"report_1.pdf", "alice"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already called SetUp once, so each case starts by undoing the previous
    // set-up. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    // Emptied after TearDown and recreated before SetUp, so no database or file of one case
    // reaches the next.
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    SetUp();
    // SetUp does not reset this counter.
    lookups_ = 0;
    c.before(*this);
    auto settled = receive(kFile, "alice", c.lookup_fails);
    // Stops the whole table on a failure, because the lines below read the settled value.
    ASSERT_TRUE(settled) << settled.error().text;
    EXPECT_EQ(settled->kind, c.kind);
    EXPECT_EQ(settled->path, path_of(c.path));
    EXPECT_EQ(files(), c.expected);  // no temporary either
    EXPECT_EQ(records(dropnote_), c.expected_records);
    EXPECT_EQ(lookups_, c.lookups);
    EXPECT_EQ(locks_.size(), 0u);
  }
}

// Without its record nothing of this transfer stays, and an earlier copy is never touched.
TEST_F(ReceivedCopy, AFailedRecordRemovesOnlyWhatTheTransferMade) {
  // The name is free, so the file is published first and the record fails afterwards; the
  // published file must then be taken away again.
  auto published = receive(kFile, "alice", false, "no-such-dropnote");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind, ReceiveFailure::Kind::Io);
  EXPECT_TRUE(files().empty());

  // The same bytes without a record, the arrangement the table expects to end in Adopted. When the
  // record fails here, the file must stay, because this transfer did not make it.
  earlier("report.pdf", kFile);
  auto adopted = receive(kFile, "alice", false, "no-such-dropnote");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().kind, ReceiveFailure::Kind::Io);
  // Comparing the whole directory also shows that no report_1.pdf and no temporary remain.
  EXPECT_EQ(files(), (std::map<std::string, Bytes>{{"report.pdf", kFile}}));
}

// The final write is queued with the final step: when it fails, nothing is published and no
// record is asked for, however quickly the rename would follow it.
TEST_F(ReceivedCopy, AFailedFinalWritePublishesNothingAndStoresNoRecord) {
  const int dir_fd = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  // Must exist beforehand, as the open below does not create it.
  write_file(out_ / ".partial", {});
  // Writing to a descriptor opened for reading fails whoever runs the test, whereas file
  // permissions would not stop root.
  const int read_only = ::openat(dir_fd, ".partial", O_RDONLY | O_CLOEXEC);  // every write fails
  ASSERT_GE(read_only, 0);
  bool stored = false;
  {
    // Built directly instead of through create_received_file, so that it gets the descriptor that
    // cannot be written. The inner block destroys the writer before the directory is checked for
    // leftovers.
    OrderedFileWriter writer(dir_fd, read_only, out_.string(), "report.pdf", ".partial", kFile.size());
    // Reports success, so a failure of the step cannot come from the record.
    StoreReceivedFileFn store = [&stored](CreateReceivedFile) -> asio::awaitable<bool> {
      stored = true;
      co_return true;
    };
    FindReceivedFilesFn find = [calls = &lookups_](ReceivedFileLookup) { return failing_lookup(calls); };
    const log::Logger log("dropnote_be::library::p2p_node::event_loop::handle_dropnote_event");
    CreateReceivedFile record{"alice", InternalId(dropnote_), "report.pdf", "", kFile.size(), 7, false};
    // The bytes go in as the last argument, with no finish() before, so the final write and the
    // rename are queued together, the order this test is about.
    auto settled = run(settle_received_file(writer, std::move(record), {}, locks_, std::move(find), std::move(store), log, kFile));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind, ReceiveFailure::Kind::Io);
    // A failed record is an Io error too, so the text is what proves that the write was the cause.
    EXPECT_NE(settled.error().text.find("the final write failed"), std::string::npos) << settled.error().text;
  }
  EXPECT_FALSE(stored);
  EXPECT_FALSE(fs::exists(out_ / "report.pdf"));
  // The temporary goes with the writer's last step on the disk.
  EXPECT_TRUE(testing::eventually([&] { return files().empty(); }));
  EXPECT_TRUE(records(dropnote_).empty());
  EXPECT_EQ(locks_.size(), 0u);
}

// The record is asked for only once the file has its final name, and the final step ends only
// once the record is stored (the directory's sync runs meanwhile): an answer given before would
// promise a file that a crash could still take.
TEST_F(ReceivedCopy, TheFinalStepEndsOnlyAfterTheRecordOfTheNamedFile) {
  auto created = create_received_file(out_.string(), "report.pdf", kFile.size(), {});
  ASSERT_TRUE(created);
  auto& writer = **created;
  ASSERT_TRUE(run(writer.finish(kFile)));
  // Holds the store function at its start until the test sends, which gives time to look at the
  // state between naming the file and storing its record.
  auto [release, released] = runtime::make_oneshot<bool>(nullptr);
  // The directory as it was when the record was asked for; still empty means the step has not got
  // that far.
  std::optional<std::map<std::string, Bytes>> seen_by_store;
  SqliteStorage* s = &storage();
  // Held through a shared pointer, the receiver does not keep the closure below from being copied.
  auto held = std::make_shared<runtime::OneshotReceiver<bool>>(std::move(released));
  // This lambda is a coroutine that uses its captures after a suspension, so its closure must
  // outlive the wait. The final step receives it by move, and the test's locals it refers to must
  // last until the step has ended.
  StoreReceivedFileFn store = [&, s, held](CreateReceivedFile file) -> asio::awaitable<bool> {
    seen_by_store = files();
    auto wait = held->receive();
    co_await std::move(wait);
    co_return co_await store_in(s, std::move(file));
  };
  FindReceivedFilesFn find = [s, calls = &lookups_](ReceivedFileLookup lookup) { return lookup_in(s, std::move(lookup), calls); };
  const log::Logger log("dropnote_be::library::p2p_node::event_loop::handle_dropnote_event");
  CreateReceivedFile record{"alice", InternalId(dropnote_), "report.pdf", "", kFile.size(), 7, false};
  // The outer optional tells whether the step has ended, the inner expected how it ended.
  std::optional<std::expected<Settled, ReceiveFailure>> settled;
  const ReservedNames reserved;  // outlives the step, which holds it by reference
  // Spawned instead of passed to run(), because the test has to look around while the step is
  // suspended.
  asio::co_spawn(io_, settle_received_file(writer, std::move(record), reserved, locks_, std::move(find), std::move(store), log),
                 [&](std::exception_ptr e, std::expected<Settled, ReceiveFailure> r) {
                   // A failure here leaves just this handler; `settled` then stays empty and the
                   // assertion after the second loop ends the test.
                   ASSERT_FALSE(e);
                   settled.emplace(std::move(r));
                 });
  for (int i = 0; i < 2000 && !seen_by_store; ++i) {
    // A context that ran out of work stays stopped and would return at once from the next run, so
    // each turn restarts it. The turn limit keeps a step that hangs from hanging the test.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen_by_store);
  EXPECT_EQ(*seen_by_store, (std::map<std::string, Bytes>{{"report.pdf", kFile}}));  // named, no temporary
  // Gives a step that wrongly ends early the time to do so; without these turns the next check
  // would prove little.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(settled) << "ended before its record was stored";
  EXPECT_TRUE(records(dropnote_).empty());
  // From here the store function writes the real record, and the step may end.
  release.send(true);
  for (int i = 0; i < 5000 && !settled; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(settled);
  ASSERT_TRUE(*settled) << (*settled).error().text;
  EXPECT_EQ((*settled)->kind, Settled::Kind::Published);
  EXPECT_EQ(records(dropnote_), (std::vector<std::pair<std::string, std::string>>{{"report.pdf", "alice"}}));
  EXPECT_EQ(files(), (std::map<std::string, Bytes>{{"report.pdf", kFile}}));
  EXPECT_EQ(locks_.size(), 0u);
}

// Names whose alternatives can meet share a lock; others do not.
TEST(NameLocks, NamesWhoseAlternativesCanMeetShareAKey) {
  // A trailing underscore with digits is removed from the part before the extension, again and
  // again: report_1_2.pdf becomes report_1.pdf, then report.pdf.
  for (const auto& name : std::vector<std::string>{"report.pdf", "report_1.pdf", "report_1_2.pdf", alternative_name("report_1.pdf", 3)})
    EXPECT_EQ(name_lock_key(name), "report.pdf") << name;
  // Just the last extension is set apart, so the number in archive.tar_1.gz sits at the end of
  // archive.tar_1 and is removed.
  for (const auto& name : {"archive.tar.gz", "archive.tar_1.gz"}) EXPECT_EQ(name_lock_key(name), "archive.tar.gz") << name;
  // Names without an extension are reduced the same way, and a lone trailing dot is dropped.
  for (const auto& name : {"draft.", "draft_1", "draft_1_1"}) EXPECT_EQ(name_lock_key(name), "draft") << name;
  // A leading dot does not start an extension; otherwise .bashrc_1 would keep its number.
  for (const auto& name : {".bashrc", ".bashrc_1"}) EXPECT_EQ(name_lock_key(name), ".bashrc") << name;
  // These stay as they are: "_1" would become empty, "a_" has no digits, "a_x" ends in a letter,
  // and in report.pdf_1 the number belongs to the extension.
  for (const auto& name : {"_1", "a_.txt", "a_x.txt", "report.pdf_1"}) EXPECT_EQ(name_lock_key(name), name) << name;
  // One number is removed, and the second stays because nothing would be left.
  EXPECT_EQ(name_lock_key("_1_1"), "_1");
}

// Notes when the lock is taken and when it is about to be given up. The guard in `held` lives to
// the end of the coroutine, so "released" is noted just before the next waiter can note "taken".
// `locks` and `order` must outlive the coroutine.
asio::awaitable<void> hold(NameLocks& locks, std::string name, std::vector<std::string>* order, runtime::OneshotReceiver<bool> until) {
  auto take = locks.lock(name);
  auto held = co_await std::move(take);
  order->push_back(name + " taken");
  auto wait = until.receive();
  co_await std::move(wait);
  order->push_back(name + " released");
}

TEST(NameLocks, OneHolderPerNameOthersPassAndNothingIsKept) {
  asio::io_context io;
  NameLocks locks;
  std::vector<std::string> order;
  auto [release_first, first_waits] = runtime::make_oneshot<bool>(nullptr);
  auto [release_second, second_waits] = runtime::make_oneshot<bool>(nullptr);
  auto [release_other, other_waits] = runtime::make_oneshot<bool>(nullptr);
  // Two holders compete for "a", while "b" must get through without waiting for them.
  asio::co_spawn(io, hold(locks, "a", &order, std::move(first_waits)), asio::detached);
  asio::co_spawn(io, hold(locks, "a", &order, std::move(second_waits)), asio::detached);
  asio::co_spawn(io, hold(locks, "b", &order, std::move(other_waits)), asio::detached);
  // poll() runs whatever is ready and returns without blocking, all on this thread, so the order
  // is the same on each run.
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a taken", "b taken"}));
  // Counts names, not coroutines: two for "a" and one for "b" make 2.
  EXPECT_EQ(locks.size(), 2u);
  release_second.send(true);  // the waiter's release comes only once it holds the lock
  release_other.send(true);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a taken", "b taken", "b released"}));
  // One poll now finishes both: the first holder gives "a" up, and the second takes it and finds
  // its own signal already sent, so it releases straight away.
  release_first.send(true);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a taken", "b taken", "b released", "a released", "a taken", "a released"}));
  // Entries go away with their last holder, so the table does not grow with each name ever
  // received.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace dropnote
