// Reading files to send and creating received files: chunking with read-ahead, the name rule,
// renaming on collision, containment in the output directory, ordered writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <thread>
#include <fstream>

#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"
#include "library/p2p_node/file_reader/file_reader.hpp"
#include "library/text/printable.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dropnote-fileio-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // A directory that does not exist (yet); removed with its parent.
  static TempDir at(fs::path path) { return TempDir(std::move(path), 0); }
  ~TempDir() {
    if (owned_) fs::remove_all(path_);
  }
  TempDir(TempDir&&) = default;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  TempDir(fs::path path, int) : path_(std::move(path)), owned_(false) {}
  fs::path path_;
  bool owned_ = true;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

asio::awaitable<std::vector<std::vector<std::uint8_t>>> read_all_chunks(std::shared_ptr<FileReader> reader) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (;;) {
    auto next = reader->next_chunk();
    auto piece = co_await std::move(next);
    if (std::holds_alternative<EndOfFile>(piece)) break;
    if (std::holds_alternative<ReadError>(piece)) throw std::runtime_error(std::get<ReadError>(piece).message);
    auto data = std::get<std::span<const std::uint8_t>>(piece);
    chunks.emplace_back(data.begin(), data.end());
  }
  co_return chunks;
}

TEST(FileReader, SplitsFilesIntoChunksOfAtMostHalfAMebibyte) {
  TempDir dir;
  testing::AsyncRunner runner;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  for (const auto& c : {Case{0, {}}, Case{1, {1}}, Case{kChunkSize, {kChunkSize}}, Case{kChunkSize + 1, {kChunkSize, 1}},
                        Case{3 * kChunkSize - 5, {kChunkSize, kChunkSize, kChunkSize - 5}}}) {
    const auto content = pattern(c.size);
    const auto path = dir.path() / ("f" + std::to_string(c.size));
    write_file(path, content);
    auto opened = FileReader::open(path.string());
    ASSERT_TRUE(std::holds_alternative<FileReader::Opened>(opened));
    auto& ok = std::get<FileReader::Opened>(opened);
    EXPECT_EQ(ok.size, c.size);
    const auto chunks = runner.run(read_all_chunks(ok.reader));
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      joined.insert(joined.end(), ch.begin(), ch.end());
    }
    EXPECT_EQ(sizes, c.chunks) << c.size;
    EXPECT_EQ(joined, content) << c.size;
  }
}

TEST(FileReader, MissingFilesAndDirectoriesCannotBeOpened) {
  TempDir dir;
  for (const auto& path : {(dir.path() / "absent").string(), dir.str()}) {
    auto opened = FileReader::open(path);
    ASSERT_TRUE(std::holds_alternative<FileReader::OpenError>(opened)) << path;
    EXPECT_EQ(std::get<FileReader::OpenError>(opened).step, FileReader::OpenError::Step::Open);
  }
}

// The sender reports a failed read in the I/O error's structured form (kind, code and message),
// which the brain logs as it comes.
TEST(FileReader, AFailedReadCarriesTheStructuredIoError) {
  struct Case {
    int error;
    const char* text;
  };
  for (const auto& c : {Case{EIO, "Os { code: 5, kind: Uncategorized, message: \"Input/output error\" }"},
                        Case{ENOENT, "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
                        Case{EACCES, "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
                        Case{EISDIR, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
                        Case{ESTALE, "Os { code: 116, kind: StaleNetworkFileHandle, message: \"Stale file handle\" }"}}) {
    EXPECT_EQ(io_error_text(c.error), c.text);
  }
  // A real read failure: the process's own memory at address 0 cannot be read.
  testing::AsyncRunner runner;
  auto opened = FileReader::open("/proc/self/mem");
  ASSERT_TRUE(std::holds_alternative<FileReader::Opened>(opened));
  auto read = [](std::shared_ptr<FileReader> reader) -> asio::awaitable<ChunkRead> {
    auto next = reader->next_chunk();
    co_return co_await std::move(next);
  };
  const auto piece = runner.run(read(std::get<FileReader::Opened>(opened).reader));
  ASSERT_TRUE(std::holds_alternative<ReadError>(piece));
  EXPECT_EQ(std::get<ReadError>(piece).message, io_error_text(EIO));
}

TEST(ReceivedFile, NameIsTheLastComponentAndNeverEmptyDotsOrNul) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"report.pdf", "report.pdf"}, {"../x", "x"},           {"/tmp/x", "x"},      {"a/b/c.txt", "c.txt"},
      {"", std::nullopt},           {".", std::nullopt},     {"..", std::nullopt}, {"dir/", std::nullopt},
      {"a/..", std::nullopt},       {std::string("a\0b", 3), std::nullopt}, {"..x", "..x"}};
  for (const auto& [announced, expected] : cases) EXPECT_EQ(received_file_name(announced), expected) << announced;
}

TEST(ReceivedFile, AlternativeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"report.pdf", "report_1.pdf"},
                                                                  {"archive.tar.gz", "archive.tar_1.gz"},
                                                                  {"notes", "notes_1"},
                                                                  {".bashrc", ".bashrc_1"},
                                                                  {"draft.", "draft_1"}};
  for (const auto& [name, first] : cases) EXPECT_EQ(alternative_name(name, 1), first) << name;
  EXPECT_EQ(alternative_name("report.pdf", 100), "report_100.pdf");
}

// The names in the directory, temporaries included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Receives `bytes` under the announced name the whole way: temporary, data, sync, final name.
std::expected<std::string, ReceiveFailure> receive(testing::AsyncRunner& runner, const TempDir& dir, std::string_view announced,
                                                   const std::vector<std::uint8_t>& bytes, const ReservedNames& reserved = {}) {
  auto created = create_received_file(dir.str(), announced, bytes.size(), reserved);
  if (!created) return std::unexpected(created.error());
  auto finished = runner.run((*created)->finish(bytes));
  if (!finished) return std::unexpected(ReceiveFailure{ReceiveFailure::Kind::Io, finished.error()});
  return runner.run((*created)->publish(reserved));
}

TEST(ReceivedFile, TakenNamesGetNumberedAlternativesInsideTheOutputDirectory) {
  TempDir dir;
  testing::AsyncRunner runner;
  std::vector<std::string> paths;
  for (const char* announced : {"report.pdf", "report.pdf", "../report.pdf", "/etc/passwd"}) {
    auto path = receive(runner, dir, announced, pattern(10));
    ASSERT_TRUE(path) << path.error().text;
    paths.push_back(*path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir.str() + "/report.pdf", dir.str() + "/report_1.pdf",
                                             dir.str() + "/report_2.pdf", dir.str() + "/passwd"}));
  EXPECT_EQ(read_file(paths[1]), pattern(10));

  // A symbolic link in the output directory is a taken name, never a way out of it.
  TempDir outside;
  fs::create_symlink(outside.path() / "target", dir.path() / "link");
  auto path = receive(runner, dir, "link", pattern(3));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.str() + "/link_1");
  EXPECT_FALSE(fs::exists(outside.path() / "target"));

  for (const char* bad : {"", "..", "x/."}) {
    auto refused = create_received_file(dir.str(), bad, 0, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ReceiveFailure::Kind::Refused) << bad;
  }
}

// A peer must never replace the database (SQLite would take a pushed -journal as a hot journal
// and roll the database back to the peer's content), args.txt or a temporary of ours.
TEST(ReceivedFile, NamesTheNodeKeepsInTheOutputDirectoryAreTaken) {
  TempDir dir;
  testing::AsyncRunner runner;
  ReservedNames reserved;
  reserved.add_database(dir.str(), dir.str() + "/dropnote.db");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dropnote.db", "dropnote_1.db"},          {"dropnote.db-journal", "dropnote_1.db-journal"},
      {"dropnote.db-wal", "dropnote_1.db-wal"},  {"dropnote.db-shm", "dropnote_1.db-shm"},
      {"args.txt", "args_1.txt"},                {"other.db-journal", "other.db-journal"}};
  for (const auto& [announced, stored] : cases) {
    auto path = receive(runner, dir, announced, pattern(5), reserved);
    ASSERT_TRUE(path) << announced;
    EXPECT_EQ(fs::path(*path).filename(), stored) << announced;
  }
  // Every alternative of a temporary's name is a temporary's name too.
  auto temporary = create_received_file(dir.str(), std::string(kTemporaryPrefix) + "x", 1, reserved);
  ASSERT_FALSE(temporary);
  EXPECT_EQ(temporary.error().kind, ReceiveFailure::Kind::Refused);

  // A database elsewhere reserves nothing here.
  TempDir elsewhere;
  ReservedNames other;
  other.add_database(dir.str(), elsewhere.str() + "/mine.db");
  EXPECT_FALSE(other.contains("mine.db-journal"));
  EXPECT_TRUE(other.contains("args.txt"));
}

TEST(ReceivedFile, RefusedWhenTheNameAndAllHundredAlternativesAreTaken) {
  TempDir dir;
  write_file(dir.path() / "a.txt", {});
  for (int n = 1; n <= kMaxRenameAttempts; ++n) write_file(dir.path() / alternative_name("a.txt", n), {});
  const auto before = names_in(dir.path());
  auto created = create_received_file(dir.str(), "a.txt", 1, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ReceiveFailure::Kind::Refused);
  EXPECT_EQ(created.error().text, "File a.txt already exists and could not be renamed using up to 100 alternatives");
  EXPECT_EQ(names_in(dir.path()), before);
}

// The disk may have room later: a failure of this machine, not a refusal of the file.
TEST(ReceivedFile, AnnouncedSizeBeyondTheFreeSpaceIsAnIoFailureAndLeavesNothing) {
  TempDir dir;
  auto created = create_received_file(dir.str(), "huge.bin", std::uint64_t{1} << 50, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ReceiveFailure::Kind::Io);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ReceivedFile, AMissingOutputDirectoryIsMadeAgain) {
  TempDir dir;
  testing::AsyncRunner runner;
  const auto out = dir.path() / "out";
  auto path = receive(runner, TempDir::at(out), "after.txt", pattern(4));
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(read_file(*path), pattern(4));
}

// Until it is complete the data lives under a temporary name only; a transfer that ends any
// other way leaves nothing behind.
TEST(ReceivedFile, PartialDataNeverHoldsTheRealNameAndGoesWithItsTransfer) {
  TempDir dir;
  testing::AsyncRunner runner;
  {
    auto created = create_received_file(dir.str(), "big.bin", 100, {});
    ASSERT_TRUE(created);
    (*created)->append(pattern(50));
    auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(kTemporaryPrefix)) << names[0];
  }
  // A queued write still holds the file; it goes with the last holder.
  for (int i = 0; i < 200 && !names_in(dir.path()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(names_in(dir.path()).empty());

  auto created = create_received_file(dir.str(), "big.bin", 100, {});
  ASSERT_TRUE(created);
  runner.run((*created)->finish(pattern(10)));
  auto published = runner.run((*created)->publish({}));
  ASSERT_TRUE(published);
  runner.run((*created)->discard());  // the record could not be stored
  EXPECT_TRUE(names_in(dir.path()).empty());

  // What a stop interrupted is removed at the next start; nothing else is.
  write_file(dir.path() / (std::string(kTemporaryPrefix) + "left-over"), pattern(3));
  write_file(dir.path() / "kept.txt", pattern(3));
  EXPECT_EQ(remove_abandoned_temporaries(dir.str()), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.txt"});
}

// A spare made ahead shows in the directory only once a transfer takes it, as that transfer's
// temporary, published or removed like any other; a spare of a directory made again is never
// used, and none outlives its holder.
TEST(ReceivedFile, SpareTemporariesServeTheirDirectoryOnlyAndGoWithTheirHolder) {
  TempDir dir;
  testing::AsyncRunner runner;
  const auto out = dir.path() / "out";
  fs::create_directory(out);
  const auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& name : names_in(out)) n += name.starts_with(kTemporaryPrefix) ? 1 : 0;
    return n;
  };
  {
    SpareTemporaries spares(2);
    spares.refill(out.string());
    EXPECT_EQ(spares.size(), 2u);
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
    {
      auto created = create_received_file(out.string(), "a.txt", 4, {}, &spares);
      ASSERT_TRUE(created);
      EXPECT_EQ(spares.size(), 1u);
      EXPECT_EQ(temporaries(), 1u);
      runner.run((*created)->finish(pattern(4)));
      auto published = runner.run((*created)->publish({}));
      ASSERT_TRUE(published);
      EXPECT_EQ(read_file(*published), pattern(4));
      EXPECT_EQ(names_in(out), std::vector<std::string>{"a.txt"});
    }
    {
      auto created = create_received_file(out.string(), "refused.txt", 4, {}, &spares);
      ASSERT_TRUE(created);
      EXPECT_EQ(spares.size(), 0u);
      EXPECT_EQ(temporaries(), 1u);
    }  // a transfer that ends unpublished removes the spare it took
    for (int i = 0; i < 200 && temporaries() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(names_in(out), std::vector<std::string>{"a.txt"});

    spares.refill(out.string());
    fs::remove_all(out);  // the output directory goes while the node runs
    auto created = create_received_file(out.string(), "b.txt", 4, {}, &spares);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(spares.size(), 0u);  // the old directory's spares are dropped, not used
    EXPECT_EQ(temporaries(), 1u);  // its own, in the new directory
    runner.run((*created)->finish(pattern(4)));
    ASSERT_TRUE(runner.run((*created)->publish({})));
    spares.refill(out.string());
    EXPECT_EQ(spares.size(), 2u);
  }
  EXPECT_EQ(names_in(out), std::vector<std::string>{"b.txt"});  // unused spares leave nothing
}

TEST(ReceivedFile, LoggedNamesCannotStartALineOfTheirOwn) {
  EXPECT_EQ(printable_name("report.pdf"), "report.pdf");
  EXPECT_EQ(printable_name("a.txt\n2026-01-01T00:00:00Z INFO fake"), "a.txt\\n2026-01-01T00:00:00Z INFO fake");
  EXPECT_EQ(printable_name("x\ry\x1b[2J\\"), "x\\ry\\x1b[2J\\\\");
}

TEST(OrderedFileWriter, AppendsInOrderAndFinishesAfterThem) {
  TempDir dir;
  testing::AsyncRunner runner;
  auto created = create_received_file(dir.str(), "out.bin", 1 << 20, {});
  ASSERT_TRUE(created);
  auto& writer = **created;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 50; ++i) {
    auto piece = pattern(1000 + i);
    expected.insert(expected.end(), piece.begin(), piece.end());
    writer.append(std::move(piece));
  }
  expected.push_back(42);
  auto finished = runner.run(writer.finish({42}));
  ASSERT_TRUE(finished) << finished.error();
  auto published = runner.run(writer.publish({}));
  ASSERT_TRUE(published);
  EXPECT_EQ(read_file(*published), expected);
}

// A file of many steps of background write-back arrives whole and unerrored.
TEST(OrderedFileWriter, LargeFilesAreWrittenBackWhileTheyArrive) {
  TempDir dir;
  testing::AsyncRunner runner;
  auto created = create_received_file(dir.str(), "large.bin", 40u << 20, {});
  ASSERT_TRUE(created);
  auto& writer = **created;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 40; ++i) {
    auto piece = pattern((1 << 20) - i);  // sizes that never line up with a step
    expected.insert(expected.end(), piece.begin(), piece.end());
    writer.append(std::move(piece));
  }
  auto finished = runner.run(writer.finish({}));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(writer.errored());
  auto published = runner.run(writer.publish({}));
  ASSERT_TRUE(published);
  EXPECT_EQ(read_file(*published), expected);
}

// What waits for the disk is counted until written; drained() returns once every append queued
// before it has been written.
TEST(OrderedFileWriter, QueuedBytesAreCountedUntilWritten) {
  TempDir dir;
  testing::AsyncRunner runner;
  auto created = create_received_file(dir.str(), "queued.bin", 48u << 20, {});
  ASSERT_TRUE(created);
  auto& writer = **created;
  EXPECT_EQ(writer.queued(), 0u);
  std::uint64_t total = 0;
  for (int i = 0; i < 48; ++i) {
    auto piece = pattern((1 << 20) + i);
    total += piece.size();
    writer.append(std::move(piece));
    EXPECT_LE(writer.queued(), total);
  }
  runner.run(writer.drained());
  EXPECT_EQ(writer.queued(), 0u);
  EXPECT_FALSE(writer.errored());
  auto finished = runner.run(writer.finish({}));
  ASSERT_TRUE(finished) << finished.error();
  auto published = runner.run(writer.publish({}));
  ASSERT_TRUE(published);
  EXPECT_EQ(std::filesystem::file_size(*published), total);
}

// A write that fails (here: beyond the process's file-size limit, as a full disk would) marks the
// transfer errored, fails its final step, and its temporary goes with it.
TEST(OrderedFileWriter, AFailingWriteErrorsTheTransferAndItsTemporaryGoes) {
  TempDir dir;
  testing::AsyncRunner runner;
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  {
    auto created = create_received_file(dir.str(), "full.bin", 1 << 20, {});
    ASSERT_TRUE(created);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    (*created)->append(pattern(8192));
    auto finished = runner.run((*created)->finish({}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(finished);
    EXPECT_TRUE((*created)->errored());
  }
  std::signal(SIGXFSZ, previous);
  // The writer's last job on the blocking pool may still hold its state, whose end removes the
  // temporary: on a busy machine that comes a moment after the writer itself is gone.
  EXPECT_TRUE(testing::eventually([&] { return names_in(dir.path()).empty(); }));
}

// The look for earlier copies is made ahead, while the data comes, and the final step takes it
// as it was only while this node changed nothing in the name's family: a copy that another
// transfer published meanwhile is still found, and one whose file was removed is not offered.
TEST(OrderedFileWriter, ALookMadeAheadIsTakenOnlyWhileNothingOfTheNameChanged) {
  TempDir dir;
  testing::AsyncRunner runner;
  const auto data = pattern(1000);
  auto receive = [&](const std::string& name) {
    auto created = create_received_file(dir.str(), name, data.size(), {});
    EXPECT_TRUE(created);
    return std::move(*created);
  };
  auto publish_whole = [&](OrderedFileWriter& writer) {
    writer.append(data);
    EXPECT_TRUE(runner.run(writer.finish({})));
    return runner.run(writer.publish_unless_same_size({}));
  };
  auto surveyed = [&](OrderedFileWriter& writer) { EXPECT_EQ(runner.run(writer.survey({}).receive()), std::optional<bool>(true)); };

  // The name is taken (by a file of another size), so that its alternatives are looked at.
  write_file(dir.path() / "report.pdf", pattern(10));
  // Another transfer of the family publishes a file of the size after the look.
  auto late = receive("report.pdf");
  surveyed(*late);
  auto other = receive("report_1.pdf");
  auto first = publish_whole(*other);
  ASSERT_TRUE(first.published && *first.published);
  auto found = publish_whole(*late);
  EXPECT_EQ(found.same_size, std::vector<std::string>{"report_1.pdf"});
  EXPECT_FALSE(found.published);

  // That file is removed again after the next look: it is not offered as an earlier copy.
  auto after_removal = receive("report.pdf");
  surveyed(*after_removal);
  runner.run(other->discard());
  auto alone = publish_whole(*after_removal);
  EXPECT_TRUE(alone.same_size.empty());
  ASSERT_TRUE(alone.published && *alone.published);
  EXPECT_EQ(fs::path(**alone.published).filename(), "report_1.pdf");

  // Unchanged by this node, the look is taken as it was: a file put there by someone else after
  // it is not looked for again, and the new file takes the next free name.
  auto current = receive("notes.txt");
  surveyed(*current);
  write_file(dir.path() / "notes.txt", data);
  auto taken = publish_whole(*current);
  EXPECT_TRUE(taken.same_size.empty());
  ASSERT_TRUE(taken.published && *taken.published);
  EXPECT_EQ(fs::path(**taken.published).filename(), "notes_1.txt");
}

}  // namespace
}  // namespace dropnote
