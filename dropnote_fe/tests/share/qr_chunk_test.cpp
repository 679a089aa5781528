// Cutting payloads into chunks and the chunk header.
#include <gtest/gtest.h>

#include "models/qr_chunk.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

// Checks how a payload is cut into numbered chunks and how a chunk's header is written and read.
// Text is cut by UTF-16 units and binary data by bytes, at most 2500 per piece, and chunkContent
// puts a JSON header and a bar before the piece. ChunkMetadata reads such a header back and
// refuses values that cannot describe a chunk. Pieces joined in index order must give the input
// again.
std::vector<qsizetype> pieceSizes(const std::vector<StringQrChunk>& chunks) {
  std::vector<qsizetype> sizes;
  for (const auto& chunk : chunks) sizes.push_back(chunk.data.size());
  return sizes;
}

TEST(SplitToChunks, CountsPiecesOfTextByUtf16Units) {
  const QString emoji = QString::fromUtf8("\U0001F600");  // two UTF-16 units
  // The last row traced: one unit and 1249 pairs make 2499, and the next pair would cross the
  // limit; 1250 pairs fill the second piece; the one pair left makes 2.
  const struct { const char* what; QString text; std::vector<qsizetype> sizes; } cases[] = {
      {"empty", "", {}},
      {"one unit", "a", {1}},
      {"exactly 2500", QString(2500, u'a'), {2500}},
      {"2501", QString(2500, u'a') + "b", {2500, 1}},
      {"5000", QString(5000, u'a'), {2500, 2500}},
      {"2500 two-byte characters", QString(2500, QChar(0xe9)), {2500}},
      // A pair that would straddle the cut goes whole into the next piece.
      {"pair at the cut", QString(2499, u'a') + emoji + "b", {2499, 3}},
      {"pair at the cut, last unit", QString(2499, u'a') + emoji, {2499, 2}},
      {"pair just before the cut", QString(2498, u'a') + emoji + "b", {2500, 1}},
      {"pairs only", [&] { QString s; for (int i = 0; i < 2500; ++i) s += emoji; return s; }(), {2500, 2500}},
      {"pairs after one unit", [&] { QString s = "a"; for (int i = 0; i < 2500; ++i) s += emoji; return s; }(),
       {2499, 2500, 2}},
  };
  for (const auto& c : cases) {
    const auto chunks = splitToChunks(ShareDataString{c.text});
    EXPECT_EQ(pieceSizes(chunks), c.sizes) << c.what;
    QString joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, static_cast<int>(i)) << c.what;
      EXPECT_EQ(chunks[i].total, static_cast<int>(chunks.size())) << c.what;
      // A piece ending in half a pair could not be written as UTF-8 by itself. back() needs a
      // non-empty piece; an empty text yields no chunks, so the loop is skipped for it.
      EXPECT_FALSE(chunks[i].data.back().isHighSurrogate()) << c.what;
      joined += chunks[i].data;
    }
    EXPECT_EQ(joined, c.text) << c.what;
  }
}

TEST(SplitToChunks, CutsBytesEvery2500) {
  QByteArray bytes;
  // 5001 bytes are two full pieces and one byte. The cast makes the pattern repeat every 256
  // bytes, and 2500 is no multiple of 256, so the two full pieces differ.
  for (int i = 0; i < 5001; ++i) bytes.append(static_cast<char>(i * 7));
  const auto chunks = splitToChunks(ShareDataBinary{bytes});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (BinaryQrChunk{0, 3, bytes.left(2500)}));
  EXPECT_EQ(chunks[1], (BinaryQrChunk{1, 3, bytes.mid(2500, 2500)}));
  EXPECT_EQ(chunks[2], (BinaryQrChunk{2, 3, bytes.right(1)}));
  EXPECT_TRUE(splitToChunks(ShareDataBinary{}).empty());
  EXPECT_EQ(splitToChunks(ShareDataBinary{QByteArray(2500, 'x')}).size(), 1u);
  EXPECT_EQ(splitToChunks(ShareDataBinary{QByteArray(2501, 'x')}).size(), 2u);
}

TEST(ChunkContent, IsTheExactHeaderThenBarThenPiece) {
  const auto text = splitToChunks(ShareData{ShareDataString{QString::fromUtf8("h\u00e9|y")}});
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(chunkContent(text[0]), QByteArray("{\"index\":0,\"total\":1,\"type\":0}|h\xc3\xa9|y"));

  const auto binary = splitToChunks(ShareData{ShareDataBinary{QByteArray(2500, '\0') + QByteArray("|\x80", 2)}});
  ASSERT_EQ(binary.size(), 2u);
  // 33 is 30 bytes of JSON, the bar, and the 2 bytes left over from 2502. The piece starts with a
  // bar of its own, hence two in a row.
  EXPECT_EQ(chunkContent(binary[1]), QByteArray("{\"index\":1,\"total\":2,\"type\":1}||\x80", 33));
  EXPECT_EQ(chunkContent(binary[0]).size(), 31 + 2500);
  EXPECT_EQ((ChunkMetadata{12, 345, QrDataType::binary}.toJson()), QByteArray(R"({"index":12,"total":345,"type":1})"));
}

TEST(ChunkMetadata, ReadsIntegersInAnyOrderAndRefusesTheRest) {
  // The third row holds the edge spellings: spaces around the object, -0 read as 0, and 10000 as
  // the largest total.
  const struct { const char* header; ChunkMetadata expected; } good[] = {
      {R"({"index":0,"total":1,"type":0})", {0, 1, QrDataType::string}},
      {R"({"type":1,"total":3,"index":2,"note":"x"})", {2, 3, QrDataType::binary}},
      {R"( {"index":-0,"total":10000,"type":1} )", {0, 10000, QrDataType::binary}},
  };
  for (const auto& c : good) {
    const auto read = ChunkMetadata::fromJson(QByteArrayView(c.header));
    ASSERT_TRUE(read.isSuccess()) << c.header << ": " << read.error().toStdString();
    EXPECT_EQ(read.value(), c.expected) << c.header;
  }
  // 99999999999999999999 fits no 64-bit integer, so the JSON library holds it as a floating-point
  // number and it counts as no integer. 4294967297 does fit, but is 2^32 + 1 and would become a
  // plausible 1 if cut to 32 bits, hence the separate range error.
  const struct { const char* header; const char* error; } bad[] = {
      {R"({"index":0,"total":1,"type":2})", "member \"type\" is 2, not 0 or 1"},
      {R"({"index":0,"total":1,"type":-1})", "member \"type\" is -1, not 0 or 1"},
      {R"({"index":"0","total":1,"type":0})", "member \"index\" is not an integer"},
      {R"({"index":0.5,"total":1,"type":0})", "member \"index\" is not an integer"},
      {R"({"index":1.0,"total":2,"type":0})", "member \"index\" is not an integer"},
      {R"({"index":0,"type":0})", "missing member \"total\""},
      {R"({"index":0,"total":null,"type":0})", "member \"total\" is not an integer"},
      {R"({"index":0,"total":true,"type":0})", "member \"total\" is not an integer"},
      {R"({"index":0,"total":99999999999999999999,"type":0})", "member \"total\" is not an integer"},
      {R"({"index":0,"total":4294967297,"type":0})", "member \"total\" is out of range"},
      {R"({"index":0,"total":0,"type":0})", "member \"total\" is 0, outside 1..10000"},
      {R"({"index":0,"total":-2,"type":0})", "member \"total\" is -2, outside 1..10000"},
      {R"({"index":0,"total":10001,"type":0})", "member \"total\" is 10001, outside 1..10000"},
      {R"({"index":3,"total":3,"type":0})", "member \"index\" is 3, outside 0..2"},
      {R"({"index":-1,"total":3,"type":0})", "member \"index\" is -1, outside 0..2"},
      {R"([0,1,0])", "the header is not a JSON object"},
  };
  for (const auto& c : bad) {
    const auto read = ChunkMetadata::fromJson(QByteArrayView(c.header));
    ASSERT_FALSE(read.isSuccess()) << c.header;
    EXPECT_EQ(read.error(), QString(c.error)) << c.header;
  }
  const auto notJson = ChunkMetadata::fromJson(QByteArrayView("{index:0}"));
  ASSERT_FALSE(notJson.isSuccess());
  // The prefix alone is compared, because the rest of the text is the JSON library's own wording.
  EXPECT_TRUE(notJson.error().startsWith("[json.exception.parse_error.101]")) << notJson.error().toStdString();
}

}  // namespace
}  // namespace fe
