// The scanner's collecting logic, driven by chunk texts and bytes and a hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/qr_chunk.hpp"
#include "utils/qr_chunk_collector.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

using namespace std::chrono_literals;
using Collector = QrChunkCollector;

// Feeds hand-built chunk texts and bytes to a QrChunkCollector and compares outcomes, message
// wording included. Time stands still until a test moves it: the collector reads this struct's now
// through the function from clock(), so pauses are checked to the millisecond without waiting. A
// taken code starts a pause in which input is dropped, so tests feeding several codes step past it
// with paste and scan or move the clock themselves. The first accepted header settles the total
// and type by which later codes are judged.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function holds a pointer to this object, so it sees later changes to now. The
  // clock must therefore outlive the collector and stay at its address.
  Collector::Clock clock() {
    return [this] { return now; };
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  // Declared before the collector because members are initialised in this order: time.clock()
  // needs a constructed clock, and the collector must be destroyed first.
  ManualClock time;
  Collector collector{time.clock()};

  // Feeds a chunk text, then lets the pause run out.
  Collector::Outcome paste(const QString& text) {
    auto outcome = collector.processText(text);
    // Moved after the call, so the next code meets no pause. After a refusal, which starts none,
    // the step does no harm.
    time.now += Collector::kPauseDuration;
    return outcome;
  }
  Collector::Outcome scan(const QByteArray& bytes) {
    auto outcome = collector.processBytes(bytes);
    time.now += Collector::kPauseDuration;
    return outcome;
  }
};

// The values go into the header unchecked, so tests can build impossible ones such as index 3 of
// 3. The piece is joined on after the last arg(), which leaves percent signs in it untouched.
QString chunkText(int index, int total, int type, const QString& piece) {
  return QStringLiteral(R"({"index":%1,"total":%2,"type":%3}|)").arg(index).arg(total).arg(type) + piece;
}

QByteArray chunkBytes(int index, int total, int type, const QByteArray& piece) {
  return QStringLiteral(R"({"index":%1,"total":%2,"type":%3}|)").arg(index).arg(total).arg(type).toUtf8() + piece;
}

Collector::Outcome refused(const char* message) { return Collector::Refused{QString::fromUtf8(message)}; }

TEST_F(CollectorTest, RefusesMalformedCodesWithTheirTexts) {
  // The variant's type picks the entry point: a QString goes to processText, a QByteArray to
  // processBytes. All rows share one collector, which works because a refused header leaves no
  // pause, total or type behind for the next row.
  const struct { const char* what; std::variant<QString, QByteArray> input; const char* message; } cases[] = {
      {"base64 clipboard form", QString("Zm9vYg=="), "Invalid QR code format - missing separator"},
      {"share text without bar", QString(R"({"type":"dropnote","name":"T"})"), "Invalid QR code format - missing separator"},
      {"bytes without bar", QByteArray("abc"), "Invalid binary QR code format"},
      {"header not UTF-8", QByteArray("{\"index\":0,\xff}|x"), "Error extracting metadata: the header is not valid UTF-8"},
      {"type 2", chunkText(0, 1, 2, "x"), "Error parsing metadata JSON: member \"type\" is 2, not 0 or 1"},
      {"non-integer index", QString(R"({"index":0.5,"total":1,"type":0}|x)"),
       "Error parsing metadata JSON: member \"index\" is not an integer"},
      {"missing total", QString(R"({"index":0,"type":0}|x)"), "Error parsing metadata JSON: missing member \"total\""},
      {"total 0", chunkText(0, 0, 0, "x"), "Error parsing metadata JSON: member \"total\" is 0, outside 1..10000"},
      {"index past the end", chunkText(3, 3, 0, "x"), "Error parsing metadata JSON: member \"index\" is 3, outside 0..2"},
      {"negative index", chunkBytes(-1, 2, 1, "x"), "Error parsing metadata JSON: member \"index\" is -1, outside 0..1"},
      {"huge total", chunkText(0, 2000000000, 0, "x"),
       "Error parsing metadata JSON: member \"total\" is 2000000000, outside 1..10000"},
  };
  for (const auto& c : cases) {
    const auto outcome = std::visit(
        [&](const auto& input) {
          if constexpr (std::is_same_v<std::decay_t<decltype(input)>, QString>)
            return collector.processText(input);
          else
            return collector.processBytes(input);
        },
        c.input);
    EXPECT_EQ(outcome, refused(c.message)) << c.what;
    // A refused header fixes nothing and never pauses.
    EXPECT_FALSE(collector.expectedType().has_value()) << c.what;
    EXPECT_EQ(collector.expectedTotal(), 0) << c.what;
    EXPECT_FALSE(collector.isPaused()) << c.what;
  }
}

TEST_F(CollectorTest, CompletesTextInAnyOrderAndTakesDuplicatesCalmly) {
  // The middle piece contains bars itself, so the header must end at the first bar and the rest
  // must stay untouched.
  const QString pieces[] = {QString::fromUtf8("h\u00e9"), "|l|", QString::fromUtf8("o\U0001F600")};
  EXPECT_EQ(paste(chunkText(2, 3, 0, pieces[2])), (Collector::Outcome{Collector::Stored{"QR code 3 scanned successfully"}}));
  EXPECT_EQ(collector.expectedTotal(), 3);
  EXPECT_EQ(collector.expectedType(), QrDataType::string);
  // Same index, different text: the first piece stays, as the payload checked below ends with
  // pieces[2] and not with "other".
  EXPECT_EQ(paste(chunkText(2, 3, 0, "other")), (Collector::Outcome{Collector::Duplicate{"QR code 3 already scanned"}}));
  EXPECT_EQ(paste(chunkText(0, 3, 0, pieces[0])), (Collector::Outcome{Collector::Stored{"QR code 1 scanned successfully"}}));
  EXPECT_EQ(collector.currentCount(), 2);
  // Called directly, not through paste, so the clock stands still and this code's status message
  // can still be read below.
  EXPECT_EQ(collector.processText(chunkText(1, 3, 0, pieces[1])),
            (Collector::Outcome{Collector::Completed{ShareDataString{pieces[0] + pieces[1] + pieces[2]}}}));
  EXPECT_TRUE(collector.isCompleted());
  EXPECT_EQ(collector.statusMessage(), QString("QR code 2 scanned successfully"));
  EXPECT_EQ(collector.processText(chunkText(0, 3, 0, "late")), (Collector::Outcome{Collector::Dropped{}}));
}

TEST_F(CollectorTest, EveryOrderOfBinaryChunksGivesThePayload) {
  QByteArray payload;
  // With 2500-byte pieces this makes 7483 bytes, cut into 2500, 2500 and 2483. The pattern repeats
  // every 251 bytes, so the pieces start with 0, 241 and 231 and a wrong join order would change
  // the payload.
  for (int i = 0; i < 3 * kChunkSize - 17; ++i) payload.append(static_cast<char>(i % 251));
  const auto chunks = splitToChunks(ShareData{ShareDataBinary{payload}});
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<int> order{0, 1, 2};
  // next_permutation returns false once it wraps round to sorted order, so starting from 0, 1, 2
  // the loop covers all six orders, each with its own collector.
  do {
    Collector fresh{time.clock()};
    Collector::Outcome last;
    for (int i : order) {
      last = fresh.processBytes(chunkContent(chunks[i]));
      time.now += Collector::kPauseDuration;
    }
    EXPECT_EQ(last, (Collector::Outcome{Collector::Completed{ShareDataBinary{payload}}})) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(CollectorTest, OneChunkCompletesAtOnce) {
  EXPECT_EQ(collector.processText(chunkText(0, 1, 0, "a|b")), (Collector::Outcome{Collector::Completed{ShareDataString{"a|b"}}}));
  Collector binary{time.clock()};
  // The length is given because the piece starts with NUL: without it the literal would be read as
  // an empty string.
  EXPECT_EQ(binary.processBytes(chunkBytes(0, 1, 1, QByteArray("\0|\xff", 3))),
            (Collector::Outcome{Collector::Completed{ShareDataBinary{QByteArray("\0|\xff", 3)}}}));
}

TEST_F(CollectorTest, PausesOneSecondAfterEachTakenCodeAndDropsInputMeanwhile) {
  EXPECT_FALSE(collector.isPaused());
  EXPECT_EQ(collector.processText(chunkText(0, 2, 0, "a")), (Collector::Outcome{Collector::Stored{"QR code 1 scanned successfully"}}));
  EXPECT_TRUE(collector.isPaused());
  EXPECT_EQ(collector.pauseRemaining(), Collector::kPauseDuration);
  EXPECT_EQ(collector.statusMessage(), QString("QR code 1 scanned successfully"));
  // 999 ms is still inside the pause and one more millisecond ends it. Both dropped codes hold the
  // missing chunk, so had either been taken, the count would no longer be 1.
  time.now += 999ms;
  EXPECT_EQ(collector.processText(chunkText(1, 2, 0, "b")), (Collector::Outcome{Collector::Dropped{}}));
  EXPECT_EQ(collector.processBytes(chunkBytes(1, 2, 0, "b")), (Collector::Outcome{Collector::Dropped{}}));
  EXPECT_EQ(collector.currentCount(), 1);
  time.now += 1ms;
  EXPECT_FALSE(collector.isPaused());
  EXPECT_EQ(collector.statusMessage(), std::nullopt);
  // A duplicate pauses too; a refusal does not.
  EXPECT_EQ(collector.processText(chunkText(0, 2, 0, "a")), (Collector::Outcome{Collector::Duplicate{"QR code 1 already scanned"}}));
  EXPECT_TRUE(collector.isPaused());
  time.now += Collector::kPauseDuration;
  EXPECT_EQ(collector.processText(chunkText(1, 3, 0, "b")),
            refused("Inconsistent total chunk count: expected 2, got 3"));
  EXPECT_FALSE(collector.isPaused());
  EXPECT_EQ(collector.processText(chunkText(1, 2, 0, "b")), (Collector::Outcome{Collector::Completed{ShareDataString{"ab"}}}));
  EXPECT_EQ(Collector::kRefusalMessageDuration, 8s);
}

TEST_F(CollectorTest, JudgesLaterCodesAgainstTheFirstHeader) {
  EXPECT_EQ(paste(chunkText(0, 3, 0, "a")), (Collector::Outcome{Collector::Stored{"QR code 1 scanned successfully"}}));
  EXPECT_EQ(paste(chunkText(1, 4, 0, "b")), refused("Inconsistent total chunk count: expected 3, got 4"));
  // Index and total fit the first header here, so the type alone causes the refusal.
  EXPECT_EQ(scan(chunkBytes(1, 3, 1, "b")),
            refused("Mixed chunk types detected: expected QrDataType.string, got QrDataType.binary"));
  EXPECT_EQ(collector.currentCount(), 1);
  EXPECT_EQ(collector.expectedTotal(), 3);
}

TEST_F(CollectorTest, PieceKindFollowsTheHeaderType) {
  // A pasted text cannot carry a binary piece; its header still fixes what is expected.
  EXPECT_EQ(paste(chunkText(0, 2, 1, "AAEC")), refused("Type mismatch: expected binary content for binary chunk"));
  EXPECT_EQ(collector.expectedType(), QrDataType::binary);
  EXPECT_EQ(collector.expectedTotal(), 2);
  EXPECT_EQ(collector.currentCount(), 0);
  EXPECT_EQ(paste(chunkText(0, 2, 0, "x")),
            refused("Mixed chunk types detected: expected QrDataType.binary, got QrDataType.string"));

  // Camera bytes of a text chunk are its UTF-8 text, kept exactly (a leading U+FEFF included).
  Collector text{time.clock()};
  // EF BB BF is U+FEFF in UTF-8. The literal is split after it because b is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(text.processBytes(chunkBytes(1, 2, 0, "\xef\xbb\xbf" "b\xc3\xa9")),
            (Collector::Outcome{Collector::Stored{"QR code 2 scanned successfully"}}));
  time.now += Collector::kPauseDuration;
  // Four ways to break UTF-8: a byte that cannot occur, a lead byte without its continuation, an
  // overlong slash and an encoded surrogate (U+D800). None is stored or pauses, so index 0 is
  // still free for the text that completes the payload below.
  const QByteArray notUtf8[] = {QByteArray("\xff"), QByteArray("\xc3"), QByteArray("\xc0\xaf"), QByteArray("\xed\xa0\x80")};
  for (const auto& piece : notUtf8)
    EXPECT_EQ(text.processBytes(chunkBytes(0, 2, 0, piece)), refused("Type mismatch: expected String content for string chunk"))
        << piece.toHex().toStdString();
  const QString joined = QString("a") + QChar(0xfeff) + "b" + QChar(0xe9);
  EXPECT_EQ(text.processText(chunkText(0, 2, 0, "a")), (Collector::Outcome{Collector::Completed{ShareDataString{joined}}}));
}

}  // namespace
}  // namespace fe
