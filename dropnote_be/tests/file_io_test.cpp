// Reading files to send and creating received files: chunking with read-ahead, the name rule,
// renaming on collision, containment in the output directory, ordered writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "library/p2p_node/event_loop/handle_dropnote_event/received_file.hpp"
#include "library/p2p_node/file_reader/file_reader.hpp"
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
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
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

TEST(ReceivedFile, TakenNamesGetNumberedAlternativesInsideTheOutputDirectory) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* announced : {"report.pdf", "report.pdf", "../report.pdf", "/etc/passwd"}) {
    auto created = create_received_file(dir.str(), announced);
    ASSERT_TRUE(created) << created.error();
    ::close(created->fd);
    paths.push_back(created->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir.str() + "/report.pdf", dir.str() + "/report_1.pdf",
                                             dir.str() + "/report_2.pdf", dir.str() + "/passwd"}));

  // A symbolic link in the output directory is a taken name, never a way out of it.
  TempDir outside;
  fs::create_symlink(outside.path() / "target", dir.path() / "link");
  auto created = create_received_file(dir.str(), "link");
  ASSERT_TRUE(created);
  ::close(created->fd);
  EXPECT_EQ(created->path, dir.str() + "/link_1");
  EXPECT_FALSE(fs::exists(outside.path() / "target"));

  for (const char* bad : {"", "..", "x/."}) EXPECT_FALSE(create_received_file(dir.str(), bad)) << bad;
}

TEST(ReceivedFile, RefusedWhenTheNameAndAllHundredAlternativesAreTaken) {
  TempDir dir;
  write_file(dir.path() / "a.txt", {});
  for (int n = 1; n <= kMaxRenameAttempts; ++n) write_file(dir.path() / alternative_name("a.txt", n), {});
  auto created = create_received_file(dir.str(), "a.txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "File a.txt already exists and could not be renamed using up to 100 alternatives");
}

TEST(OrderedFileWriter, AppendsInOrderAndFinishesAfterThem) {
  TempDir dir;
  testing::AsyncRunner runner;
  auto created = create_received_file(dir.str(), "out.bin");
  ASSERT_TRUE(created);
  OrderedFileWriter writer(created->fd, created->path);
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 50; ++i) {
    auto piece = pattern(1000 + i);
    expected.insert(expected.end(), piece.begin(), piece.end());
    writer.append(std::move(piece));
  }
  expected.push_back(42);
  auto finished = runner.run(writer.finish({42}));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(read_file(created->path), expected);
}

TEST(OrderedFileWriter, DiscardRemovesTheFile) {
  TempDir dir;
  testing::AsyncRunner runner;
  auto created = create_received_file(dir.str(), "big.bin");
  ASSERT_TRUE(created);
  OrderedFileWriter writer(created->fd, created->path);
  writer.append(pattern(10));
  runner.run(writer.discard());
  EXPECT_FALSE(fs::exists(created->path));
  EXPECT_TRUE(writer.errored());
}

}  // namespace
}  // namespace dropnote
