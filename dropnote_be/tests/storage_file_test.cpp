// Remote dropnotes, pending files and received files through the Storage handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "library/sqlite/actor/commands.hpp"
#include "library/sqlite/actor/sqlite_actor.hpp"

#include <sqlite3.h>
#include "storage_test_support.hpp"

namespace dropnote {
namespace {

using testing::CapturedOutput;

// A VFS over the default one that counts the syncs of every file it opens.
struct SyncCounter {
  // One counter for all files and connections of this VFS. Its absolute value means little; a test
  // compares it before and after a step.
  static inline std::atomic<int> syncs{0};
  // SQLite hands `xOpen` one block of memory per file. This header sits at its start and the
  // default VFS's own file object directly behind it, which is where `this + 1` points. `base`
  // must stay the first member, because SQLite sees the block as an `sqlite3_file`.
  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
  // A null name asks for the default VFS. This works only as long as "count-syncs" is not the
  // default itself; otherwise each forwarded call would come back here without end.
  static sqlite3_vfs* lower() { return sqlite3_vfs_find(nullptr); }

  // The table is static because each open file keeps a pointer to it. Its entries find the real
  // file behind the header and pass the call on; apart from `xSync` and the guard in `xClose` they
  // add nothing.
  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = [] {
      sqlite3_io_methods io{};
      // Version 3 tells SQLite that the shared memory and fetch entries are present. WAL mode
      // needs the shared memory ones. They are forwarded without a check, so the default VFS must
      // offer them too.
      io.iVersion = 3;
      io.xClose = [](sqlite3_file* f) {
        // A real file without methods has nothing open behind it, so there is nothing to close.
        const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
        return rc;
      };
      io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
      io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      };
      io.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
      io.xSync = [](sqlite3_file* f, int flags) {
        // Counted before the call is passed on, so a sync that fails counts as well.
        ++syncs;
        return real(f)->pMethods->xSync(real(f), flags);
      };
      io.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
      io.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
      io.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
      io.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
      io.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
      io.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
      io.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
      io.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
      };
      io.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
      io.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      io.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
      io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
      io.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
      return io;
    }();
    return &m;
  }

  // Registers the VFS "count-syncs" once.
  static void install() {
    // Starts as a copy of the default VFS, so entries not replaced below, such as those for time
    // and randomness, keep working. It is static because SQLite keeps the pointer after
    // registration.
    static sqlite3_vfs vfs = [] {
      sqlite3_vfs v = *lower();
      v.pNext = nullptr;
      v.zName = "count-syncs";
      // Room for both objects: with a header of 8 bytes, the real file starts at offset 8 and has
      // its full size behind it. Giving only the default size would let the default VFS write past
      // the end of the block.
      v.szOsFile = static_cast<int>(sizeof(File)) + lower()->szOsFile;
      v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        std::memset(f, 0, sizeof(File));
        const int rc = lower()->xOpen(lower(), name, real(f), flags, out);
        // SQLite calls `xClose` on a file whose methods are set, even if opening it failed. The
        // pointer therefore stays null unless the real open succeeded.
        f->pMethods = rc == SQLITE_OK ? methods() : nullptr;
        return rc;
      };
      // Passes the default VFS in place of this one, so its functions get the object they were
      // written for.
      v.xDelete = [](sqlite3_vfs*, const char* n, int d) { return lower()->xDelete(lower(), n, d); };
      v.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* r) { return lower()->xAccess(lower(), n, fl, r); };
      v.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
        return lower()->xFullPathname(lower(), n, size, out);
      };
      return v;
    }();
    // A second call finds the name and does nothing. The 0 registers it without making it the
    // default, which `lower()` depends on and which leaves connections that do not ask for it
    // alone.
    if (!sqlite3_vfs_find("count-syncs")) sqlite3_vfs_register(&vfs, 0);
  }
};

class FileStore : public testing::StoreFixture {
 protected:
  // Only the contact and the authentication flag vary. The contact need not be registered: a
  // remote dropnote may name one that is unknown here. The returned id is the one storage
  // assigned, not "owner-side-id".
  std::string create_remote(std::string contact_id, bool requires_authentication) {
    auto id = run(storage().create_remote_dropnote(
        {PeerIdWrapper("12D3KooWpeer"), "owner-side-id", "their note", requires_authentication, std::move(contact_id)}));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
  // Returns one id per path, in the order of the paths. After a failure the list is empty, so a
  // caller that takes element 0 relies on success and on having passed at least one path.
  std::vector<std::string> create_pending(const std::string& remote, std::vector<std::string> paths) {
    auto ids = run(storage().create_pending_files({std::move(paths), InternalId(remote)}));
    EXPECT_TRUE(ids) << ids.error().display();
    return ids.value_or(std::vector<std::string>{});
  }
  // Records of received files refer to an own dropnote by foreign key, so tests that store one
  // call this first.
  std::string create_own_dropnote() {
    return *run(storage().create_dropnote({"mine", "", Access::make_public(), true}));
  }
  // Reads the first column of the first row as an integer, so it serves for a single stored value
  // such as `verified_sender` as well as for COUNT.
  std::int64_t count(const char* sql) {
    return *raw().query_row(sql, [](const sqlite::Statement& s) { return s.get_i64(0); });
  }
};

TEST_F(FileStore, RemoteDropnotesRoundTrip) {
  const auto id = create_remote("alice", true);
  auto got = run(storage().get_remote_dropnote(InternalId(id)));
  ASSERT_TRUE(got) << got.error().display();
  const RemoteDropnote expected{InternalId(id), PeerIdWrapper("12D3KooWpeer"), InternalId("owner-side-id"), "alice",
                                "their note", true};
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(*run(storage().get_remote_dropnotes_by_contact("alice")), std::vector<RemoteDropnote>{expected});
  EXPECT_TRUE(run(storage().get_remote_dropnotes_by_contact("bob"))->empty());

  // Differs from the stored record in each field except the id, so a column left out of the update
  // would show in the comparison.
  RemoteDropnote changed{InternalId(id), PeerIdWrapper("12D3KooWother"), InternalId("x"), "bob", "renamed", false};
  ASSERT_TRUE(run(storage().update_remote_dropnote(changed)));
  EXPECT_EQ(*run(storage().get_all_remote_dropnotes()), std::vector<RemoteDropnote>{changed});
}

TEST_F(FileStore, UnknownIdsFailOnlyWhereARowIsRequired) {
  const InternalId ghost("ghost");
  for (const auto& error : {run(storage().get_remote_dropnote(ghost)).error(), run(storage().get_pending_file(ghost)).error(),
                            run(storage().delete_received_file(ghost)).error()}) {
    EXPECT_EQ(error.kind(), DbError::Kind::Operation);
    EXPECT_EQ(error.source().kind, sqlite::SqliteError::Kind::QueryReturnedNoRows);
  }
  EXPECT_EQ(run(storage().delete_received_file(ghost)).error().display(),
            "Database operation error: Delete on table received_files");
  // These four accept an unknown id and change nothing, whereas `delete_received_file` above
  // insists on its row.
  EXPECT_TRUE(run(storage().update_remote_dropnote({ghost, PeerIdWrapper("p"), InternalId("d"), "c", "n", true})));
  EXPECT_TRUE(run(storage().delete_remote_dropnote(ghost)));
  EXPECT_TRUE(run(storage().update_pending_file_status(ghost, FileStatus::sent())));
  EXPECT_TRUE(run(storage().delete_pending_file(ghost)));
}

TEST_F(FileStore, PendingFilesAreStoredInPathOrderOrNotAtAll) {
  const auto remote = create_remote("alice", false);
  const auto ids = create_pending(remote, {"/a", "/b", "/c"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto file = run(storage().get_pending_file(InternalId(ids[i])));
    ASSERT_TRUE(file) << file.error().display();
    // Ties each id to its path: index 0 must be "/a" and index 2 "/c". A caller can therefore
    // match the returned ids to its paths by position.
    EXPECT_EQ(file->file_path, std::string("/") + static_cast<char>('a' + i));
    EXPECT_EQ(file->status, FileStatus::pending());
  }
  EXPECT_TRUE(create_pending(remote, {}).empty());

  // With an unknown target neither of the two files may stay; the count below is still the 3 from
  // before.
  auto orphan = run(storage().create_pending_files({{"/x", "/y"}, InternalId("no-remote")}));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "Database operation error: Create on table pending_files");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 3);

  ASSERT_TRUE(run(storage().delete_remote_dropnote(InternalId(remote))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
}

TEST_F(FileStore, PendingFilesByTargetNeedTheirRemoteDropnote) {
  // An unknown target is an error, while a known one without files gives an empty list, so a
  // caller can tell the two apart.
  auto unknown = run(storage().get_pending_files_by_target(InternalId("no-remote")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Database operation error: Read on table pending_files");
  const auto remote = create_remote("alice", true);
  auto empty = run(storage().get_pending_files_by_target(InternalId(remote)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  create_pending(remote, {"/a", "/b"});
  EXPECT_EQ(run(storage().get_pending_files_by_target(InternalId(remote)))->size(), 2u);
  EXPECT_TRUE(run(storage().get_all_pending_files())->size() == 2u);
}

TEST_F(FileStore, RequirementFollowsTheRemoteDropnoteAndWhetherItsContactIsKnown) {
  struct Case {
    const char* contact;
    bool requires_authentication;
    AuthenticationRequirement before, after;  // before and after the contact is registered
  };
  // Two facts decide the result: whether the dropnote requires authentication and whether its
  // contact is registered. The two rows with their before and after cover all four combinations,
  // and the contact id is carried only where the contact is known.
  const Case cases[] = {
      {"carol", true, AuthOtherKnowsMe{}, AuthWeKnowEachOther{"carol"}},
      {"dave", false, AuthUnauthenticated{}, AuthIKnowOther{"dave"}},
  };
  std::vector<std::pair<std::string, const Case*>> files;
  for (const auto& c : cases) {
    const auto remote = create_remote(c.contact, c.requires_authentication);
    // Two remote dropnotes of the same contact: the contact is looked up once for all rows.
    const auto twin = create_remote(c.contact, c.requires_authentication);
    // Gives four files, one for each of the two remote dropnotes of both contacts. The pointer
    // into `cases` stays valid because the array outlives the list.
    for (const auto& target : {remote, twin}) files.emplace_back(create_pending(target, {"/f"})[0], &c);
  }
  // Compares the three ways to read a file: all at once, by id and by target. Each must give the
  // same requirement, since each reader could work it out differently.
  auto check = [&](bool registered) {
    auto all = run(storage().get_all_pending_files());
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), files.size());
    for (const auto& [id, c] : files) {
      const auto& expected = registered ? c->after : c->before;
      auto one = run(storage().get_pending_file(InternalId(id)));
      ASSERT_TRUE(one);
      EXPECT_EQ(one->authentication_requirement, expected) << c->contact;
      auto by_target = run(storage().get_pending_files_by_target(one->target_dropnote_id));
      ASSERT_TRUE(by_target);
      // Each remote dropnote got exactly one file, so the first entry is the one in question.
      EXPECT_EQ(by_target->at(0).authentication_requirement, expected) << c->contact;
      auto in_all = std::find_if(all->begin(), all->end(), [&](const PendingFile& f) { return f.id.value == id; });
      ASSERT_NE(in_all, all->end());
      EXPECT_EQ(in_all->authentication_requirement, expected) << c->contact;
    }
  };
  check(false);
  for (const auto& c : cases) ASSERT_TRUE(run(storage().register_contact(testing::make_contact(c.contact, c.contact))));
  // The same files as in the first check, not written again in between. The requirement must
  // therefore follow the contacts at the time of reading and cannot be fixed when the file is
  // created.
  check(true);
}

TEST_F(FileStore, KnownContactsAreLookedUpInChunksBeyondTheParameterLimit) {
  // Eight remote dropnotes of eight contacts, with the connection allowing three parameters.
  sqlite::Connection& conn = raw();
  // SQLite keeps this setting per connection, so it has to be made on the one used here.
  raw_sql("PRAGMA foreign_keys = ON");
  for (int i = 0; i < 8; ++i) {
    const auto contact = "c" + std::to_string(i);
    // Calls the actor's functions directly, because the limit set below must apply to the very
    // connection that runs the query.
    auto remote = actor::create_remote_dropnote(conn, {PeerIdWrapper("p"), "d", "n", true, contact});
    ASSERT_TRUE(remote);
    ASSERT_TRUE(actor::create_pending_files(conn, {{"/f"}, InternalId(*remote)}));
    // Registers c0, c2, c4 and c6, so known and unknown contacts alternate and fall into the same
    // chunks.
    if (i % 2 == 0) {
      ASSERT_TRUE(actor::register_contact(conn, testing::make_contact(contact, contact)));
    }
  }
  // Set only after the inserts, which may bind more than three values themselves. With eight
  // contacts and three parameters a statement, the lookup needs at least three statements; one
  // that bound all eight would be refused by SQLite.
  sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 3);
  auto all = actor::get_all_pending_files(conn);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  for (const auto& file : *all) {
    // Each of these dropnotes requires authentication, so AuthOtherKnowsMe can only mean that the
    // contact was not found.
    const bool known = !std::holds_alternative<AuthOtherKnowsMe>(file.authentication_requirement);
    auto remote = actor::get_remote_dropnote(conn, file.target_dropnote_id);
    ASSERT_TRUE(remote);
    // The number is the last character of the contact id, which works because the ids run from c0
    // to c7.
    const int n = remote->contact_id.back() - '0';
    EXPECT_EQ(known, n % 2 == 0) << remote->contact_id;
  }
}

TEST_F(FileStore, StatusUpdatesPrintTheirLineBeforeWriting) {
  const auto id = create_pending(create_remote("alice", false), {"/a"})[0];
  // Capturing starts after the setup, so only the output of the status updates is looked at.
  CapturedOutput out;
  ASSERT_TRUE(run(storage().update_pending_file_status(InternalId(id), FileStatus::sent())));
  EXPECT_EQ(out.matching("SQLITE updating"), std::vector<std::string>{"SQLITE updating pending file status to Sent"});
  EXPECT_EQ(run(storage().get_pending_file(InternalId(id)))->status, FileStatus::sent());

  auto unknown = run(storage().update_pending_file_status(InternalId(id), FileStatus::unknown("x")));
  // The line appears although the write is refused, which shows that it is printed first. The list
  // holds no "Sent" line any more, so `matching` answers only with lines it has not handed out
  // before.
  EXPECT_EQ(out.matching("SQLITE updating"), std::vector<std::string>{"SQLITE updating pending file status to Unknown(\"x\")"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Database operation error: Update on table pending_files");
  // This is SQLite's extended code, 19 | (1 << 8) = 275. The plain constraint code 19 would not
  // say which kind of constraint refused the write.
  EXPECT_EQ(unknown.error().source().code, SQLITE_CONSTRAINT_CHECK);
  EXPECT_NE(unknown.error().source().display().find(sqlite3_errstr(SQLITE_CONSTRAINT_CHECK)), std::string::npos);
  EXPECT_EQ(run(storage().get_pending_file(InternalId(id)))->status, FileStatus::sent());
}

TEST_F(FileStore, UnknownStoredStatusReadsBackAsItsText) {
  const auto id = create_pending(create_remote("alice", false), {"/a"})[0];
  raw_sql("PRAGMA ignore_check_constraints = ON; UPDATE pending_files SET status = 'pending '");
  // The trailing space makes this a different text: a stored status is matched exactly, not
  // trimmed, and what does not match is kept as it stands.
  EXPECT_EQ(run(storage().get_pending_file(InternalId(id)))->status, FileStatus::unknown("pending "));
}

TEST_F(FileStore, ReceivedFilesKeepTheirFieldsAndRefuseSizesBeyondI64) {
  const auto dropnote = create_own_dropnote();
  // 2^63 - 1, the largest integer SQLite can store. A file of exactly this size must still be
  // accepted.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const CreateReceivedFile base{"alice", InternalId(dropnote), "a.txt", "/out/a.txt", max, -5, false};
  auto id = run(storage().create_received_file(base));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(count("SELECT verified_sender FROM received_files"), 0);
  auto files = run(storage().get_received_files_for_dropnote(InternalId(dropnote)));
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<ReceivedFile>{{InternalId(*id), "alice", InternalId(dropnote), "a.txt", "/out/a.txt", max,
                                                -5, false}}));

  // The first and the last refused size. Converted without a check they would be stored as
  // negative numbers, 2^63 as the smallest one and 2^64 - 1 as -1.
  for (std::uint64_t size : {max + 1, std::numeric_limits<std::uint64_t>::max()}) {
    auto too_big = base;
    too_big.size = size;
    auto r = run(storage().create_received_file(too_big));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Database operation error: Create on table received_files");
    EXPECT_EQ(r.error().source().kind, sqlite::SqliteError::Kind::ToSqlConversionFailure);
  }
  // Its size is acceptable again, so only the unknown dropnote can be the reason for the refusal.
  auto orphan = base;
  orphan.dropnote_id = InternalId("not-mine");
  EXPECT_FALSE(run(storage().create_received_file(orphan)));

  // A size is unsigned in the record, so -1 has no valid reading. The list fails instead of
  // showing a file of 2^64 - 1 bytes.
  raw_sql("UPDATE received_files SET size = -1");
  auto negative = run(storage().get_received_files_for_dropnote(InternalId(dropnote)));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().source().kind, sqlite::SqliteError::Kind::IntegralValueOutOfRange);

  ASSERT_TRUE(run(storage().delete_received_file(InternalId(*id))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_files"), 0);
}

// The final step's lookup: the dropnote's records of one name and size, and any record at the
// given paths, each once; texts are bound, never part of the statement.
TEST_F(FileStore, FindReceivedFilesByNameAndSizeOrByPath) {
  const auto mine = create_own_dropnote();
  const auto other = create_own_dropnote();
  auto add = [&](const std::string& contact, const std::string& dropnote, const std::string& name, const std::string& path,
                 std::uint64_t size) {
    auto id = run(storage().create_received_file({contact, InternalId(dropnote), name, path, size, 1, false}));
    EXPECT_TRUE(id);
    return id.value_or("");
  };
  // The quote in the name would end an SQL text literal early, so the lookup works only if names
  // and paths are bound.
  const auto alice = add("alice", mine, "o'k.txt", "/out/o'k.txt", 5);
  const auto bob = add("bob", mine, "o'k.txt", "/out/o'k_1.txt", 5);
  add("alice", mine, "o'k.txt", "/out/o'k_2.txt", 6);   // another size
  add("alice", other, "o'k.txt", "/out/o'k_3.txt", 5);  // another dropnote
  const auto at_path = add("carol", other, "x", "/out/o'k_4.txt", 9);
  // Sorts the ids, so the checks depend on which records are found and not on their order.
  auto ids = [&](ReceivedFileLookup lookup) {
    auto found = run(storage().find_received_files(lookup));
    EXPECT_TRUE(found) << found.error().display();
    std::vector<std::string> out;
    for (const auto& f : found.value_or(std::vector<ReceivedFile>{})) out.push_back(f.id.value);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids({InternalId(mine), "o'k.txt", 5, {}}), sorted({alice, bob}));
  // Alice's record matches by name and size and again by path, yet is listed once. Carol's matches
  // by path alone, although dropnote, name and size all differ. "/out/none" adds nothing.
  EXPECT_EQ(ids({InternalId(mine), "o'k.txt", 5, {"/out/o'k.txt", "/out/o'k_4.txt", "/out/none"}}), sorted({alice, bob, at_path}));
  // Pasted into a statement, these texts would match every row; as bound values they are just a
  // name and a path that nobody has.
  EXPECT_TRUE(ids({InternalId(mine), "o'k.txt' OR '1'='1", 5, {"' OR '1'='1"}}).empty());
}

// A sent file's status is committed without a sync of its own (lost only with the machine, it
// sends the file again, and its receiver keeps the copy it has); every other write, received
// files' records above all, still syncs before its answer, also right after such a commit. A
// stopped process keeps the status either way.
TEST_F(FileStore, OnlyASentStatusIsAnsweredBeforeItsSync) {
  const auto remote = create_remote("alice", false);
  const auto ids = create_pending(remote, {"/a", "/b"});
  const auto dropnote = create_own_dropnote();
  // Ends the fixture's own use of the database, so the connection below is the one doing the work.
  // The ids made so far stay valid in the file.
  close();
  SyncCounter::install();
  // The `vfs` parameter of the file URI selects the counting VFS for this connection only; it must
  // have been installed before.
  auto conn = sqlite::Connection::open("file:" + db_path() + "?vfs=count-syncs");
  ASSERT_TRUE(conn);
  // With a write-ahead log, FULL syncs the log at each commit, while NORMAL would leave that out.
  // Without FULL the steps expected to sync could not be told from those that are not.
  ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"));
  auto [commands, receiver] = runtime::make_channel<DbCommand>(io_.get_executor(), kDbCommandChannelCapacity);
  auto actor = start_sqlite_actor(std::move(receiver), std::move(*conn), io_.get_executor());
  // Sends the command that `make` builds around its reply and waits for a successful answer.
  auto answered = [&](auto type, auto make) {
    using T = typename decltype(type)::type;
    // `T` comes from the type tag passed as the first argument, since it cannot be deduced from
    // `make`, whose parameter type is the reply itself.
    auto [tx, rx] = runtime::make_oneshot<DbResult<T>>(nullptr);
    EXPECT_TRUE(commands.try_send(make(std::move(tx))));
    // The receiver is passed by reference, which is fine because `run` returns only once the
    // coroutine has finished.
    auto answer = run([](runtime::OneshotReceiver<DbResult<T>>& rx) -> asio::awaitable<std::optional<DbResult<T>>> {
      auto wait = rx.receive();
      co_return co_await std::move(wait);
    }(rx));
    EXPECT_TRUE(answer && answer->has_value());
  };
  auto status = [&](const std::string& id, FileStatus s) {
    // Captures id and status by value, so the builder does not depend on the arguments of the call
    // that made it.
    return [id, s](DbReply<void> tx) { return DbCommand(db_command::UpdatePendingFileStatus{InternalId(id), s, std::move(tx)}); };
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    bool synced;
  };
  auto record = [&](const char* name) {
    answered(std::type_identity<std::string>{}, [&dropnote, name](DbReply<std::string> tx) {
      return DbCommand(db_command::CreateReceivedFile{{"bob", InternalId(dropnote), name, name, 1, 0, false}, std::move(tx)});
    });
  };
  // The first write of a connection makes its log, which syncs whatever the setting.
  const std::vector<Step> steps = {
      {"a received file's record", [&] { record("/out/r"); }, true},
      {"sent", [&] { answered(std::type_identity<void>{}, status(ids[0], FileStatus::sent())); }, false},
      {"a record right after it", [&] { record("/out/s"); }, true},
      {"sent again", [&] { answered(std::type_identity<void>{}, status(ids[1], FileStatus::sent())); }, false},
      {"failed", [&] { answered(std::type_identity<void>{}, status(ids[1], FileStatus::failed())); }, true},
      {"sending", [&] { answered(std::type_identity<void>{}, status(ids[0], FileStatus::sending())); }, true},
  };
  // The order matters: each step writes on top of the one before, and the records placed around
  // the sent status show that the relaxed commit does not carry over to the next write.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = SyncCounter::syncs.load();
    step.run();
    // Asks only whether the count grew, not by how much, because one commit may sync more than
    // once.
    EXPECT_EQ(SyncCounter::syncs.load() > before, step.synced);
  }
  // The last step left this file at "sending", so this is a real change, and it is the last write
  // before the actor stops.
  answered(std::type_identity<void>{}, status(ids[0], FileStatus::sent()));
  { auto gone = std::move(commands); }
  // The only sender is gone by now, which lets the actor run out of commands and end. Waiting for
  // that keeps it from still using the file when the fixture opens it again.
  testing::join_actor(io_, actor);
  open();
  EXPECT_EQ(run(storage().get_pending_file(InternalId(ids[0])))->status, FileStatus::sent());
  // The records "/out/r" and "/out/s" from the steps above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_files"), 2);
}

// Writes already queued together share one commit; each is answered after it, and a failing one
// (a record for a dropnote that does not exist) fails alone. A command of another kind queued
// among them keeps its place: the write before it is committed when it runs.
TEST_F(FileStore, QueuedWritesShareOneCommitAndFailAlone) {
  const auto dropnote = create_own_dropnote();
  close();
  auto conn = sqlite::Connection::open(db_path());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"));
  int commits = 0;
  // The comma expression counts the commit and then returns 0; any other value would turn the
  // commit into a rollback. The hook belongs to the SQLite handle, so it stays in place when the
  // connection moves into the actor.
  sqlite3_commit_hook(conn->raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  auto [commands, receiver] = runtime::make_channel<DbCommand>(io_.get_executor(), kDbCommandChannelCapacity);
  constexpr int kWrites = 12;
  constexpr int kOrphan = 4;
  std::vector<runtime::OneshotReceiver<DbResult<std::string>>> records;
  for (int i = 0; i < kWrites; ++i) {
    auto [tx, rx] = runtime::make_oneshot<DbResult<std::string>>(nullptr);
    // Write 4 goes to an unknown dropnote, so there are good writes on both sides of the failing
    // one.
    const auto target = i == kOrphan ? std::string("not-mine") : dropnote;
    ASSERT_TRUE(commands.try_send(db_command::CreateReceivedFile{
        {"alice", InternalId(target), "f" + std::to_string(i), "/out/f" + std::to_string(i), 1, 0, false}, std::move(tx)}));
    records.push_back(std::move(rx));
  }
  auto [read_tx, read_rx] = runtime::make_oneshot<DbResult<std::vector<ReceivedFile>>>(nullptr);
  // Queued behind all twelve writes, so its list shows whether they were done by the time it ran.
  ASSERT_TRUE(commands.try_send(db_command::GetReceivedFilesForDropnote{InternalId(dropnote), std::move(read_tx)}));
  // Started only now, when the whole queue is in place. An actor already running could take the
  // first writes alone, and the number of commits would depend on timing.
  auto actor = start_sqlite_actor(std::move(receiver), std::move(*conn), io_.get_executor());
  for (int i = 0; i < kWrites; ++i) {
    auto answer = run([](runtime::OneshotReceiver<DbResult<std::string>>& rx) -> asio::awaitable<std::optional<DbResult<std::string>>> {
      auto wait = rx.receive();
      co_return co_await std::move(wait);
    }(records[i]));
    ASSERT_TRUE(answer);
    // Writes 0 to 3 and 5 to 11 must succeed. The refusal of number 4 may neither undo the four
    // before it nor stop the seven after it.
    EXPECT_EQ(answer->has_value(), i != kOrphan) << i;
  }
  auto listed = run([](runtime::OneshotReceiver<DbResult<std::vector<ReceivedFile>>>& rx)
                        -> asio::awaitable<std::optional<DbResult<std::vector<ReceivedFile>>>> {
    auto wait = rx.receive();
    co_return co_await std::move(wait);
  }(read_rx));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->size(), std::size_t{kWrites - 1}) << "the read after the writes sees them all";
  // One commit for eleven stored records: neither the failing write nor the read at the end caused
  // another.
  EXPECT_EQ(commits, 1);
  { auto gone = std::move(commands); }
  // Lets the actor finish before the table is counted, so the last check looks at what it left in
  // the file.
  testing::join_actor(io_, actor);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_files"), kWrites - 1);
  open();
}

}  // namespace
}  // namespace dropnote
