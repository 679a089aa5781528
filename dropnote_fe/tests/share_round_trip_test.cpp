// Share codes through real QR images: payload -> chunks -> libqrencode -> image -> zxing ->
// collector -> payload, with the chunks scanned out of order.
//
// RealNodeShareCodes takes the contact card and identity of a real node: the black-box test
// tests/e2e/test_share_codes.py fetches them from a node in its own network namespace, writes
// card.bin and identity.bin into a folder and runs this program on them with
// DROPNOTE_SHARE_CODES_DIR set to that folder.
#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cstdlib>

#include "models/qr_chunk.hpp"
#include "models/share_data.hpp"
#include "utils/qr_chunk_collector.hpp"
#include "utils/qr_code.hpp"

namespace dropnote::fe {
namespace {

struct Travelled {
  std::size_t chunks = 0;
  std::vector<int> versions;
  std::optional<ShareData> payload;
};

// Scans the codes last to first, each one twice (a duplicate in between).
Travelled throughQrImages(const ShareData& payload) {
  Travelled travelled;
  const auto chunks = splitToChunks(payload);
  travelled.chunks = chunks.size();
  auto now = std::chrono::steady_clock::time_point{};
  QrChunkCollector collector([&] { return now; });
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    const auto symbol = encodeQrSymbol(chunkContent(*chunk));
    if (!symbol) return travelled;
    travelled.versions.push_back(symbol->version);
    const auto content = decodeQrImage(renderQrSymbol(*symbol, 2));
    if (!content) return travelled;
    for (int times = 0; times < 2; ++times) {
      auto outcome = collector.processBytes(*content);
      now += QrChunkCollector::kPauseDuration;
      if (auto* done = std::get_if<QrChunkCollector::Completed>(&outcome)) travelled.payload = done->payload;
    }
  }
  return travelled;
}

TEST(ShareRoundTrip, IdentitySizedBytesAndAShareTextComeBackIdentical) {
  QByteArray bytes;
  for (int i = 0; i < 7600; ++i) bytes.append(static_cast<char>((i * 131) >> 3));
  const auto binary = throughQrImages(ShareDataBinary{bytes});
  EXPECT_EQ(binary.chunks, 4u);
  EXPECT_EQ(binary.versions, (std::vector<int>{6, 37, 37, 37}));
  EXPECT_EQ(binary.payload, ShareData{ShareDataBinary{bytes}});

  const QString text = DropnoteShareData{QString::fromUtf8("Holiday \"pics\" | \u00e9t\u00e9 \U0001F600"), "12D3KooWPeer",
                                         "0f8fad5b-d9cb-469f-a165-70867728950e"}.toJsonString();
  const auto shared = throughQrImages(ShareDataString{text});
  EXPECT_EQ(shared.chunks, 1u);
  ASSERT_TRUE(shared.payload.has_value());
  const auto parsed = fromJsonString(sharableString(*shared.payload));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<DropnoteShareData>(*parsed).toJsonString(), text);
}

QByteArray readFixture(const char* name) {
  const char* dir = std::getenv("DROPNOTE_SHARE_CODES_DIR");
  if (dir == nullptr) return {};
  QFile file(QString::fromUtf8(dir) + "/" + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

TEST(RealNodeShareCodes, ContactCardAndIdentityComeBackIdentical) {
  ASSERT_NE(std::getenv("DROPNOTE_SHARE_CODES_DIR"), nullptr) << "run from tests/e2e/test_share_codes.py";
  const QByteArray cardBytes = readFixture("card.bin");
  const QByteArray identityBytes = readFixture("identity.bin");
  ASSERT_FALSE(cardBytes.isEmpty());
  ASSERT_FALSE(identityBytes.isEmpty());

  const auto card = parseContactCard(cardBytes);
  ASSERT_TRUE(card.has_value()) << card.error().toStdString();
  const ShareDataBinary cardCode = contactCardShareData(*card);
  EXPECT_EQ(cardCode.bytes, cardBytes);
  const auto cardTravelled = throughQrImages(cardCode);
  EXPECT_EQ(cardTravelled.chunks, 2u);
  EXPECT_EQ(cardTravelled.payload, ShareData{cardCode});
  // The clipboard form decodes to the same bytes as the QR codes give.
  EXPECT_EQ(decodeBase64(sharableString(cardCode)), cardBytes);

  const auto identity = parseIdentity(identityBytes);
  ASSERT_TRUE(identity.has_value()) << identity.error().toStdString();
  const ShareDataBinary identityCode = identityShareData(*identity);
  EXPECT_EQ(identityCode.bytes, identityBytes);
  const auto identityTravelled = throughQrImages(identityCode);
  EXPECT_EQ(identityTravelled.chunks, 4u);
  EXPECT_EQ(identityTravelled.payload, ShareData{identityCode});
  ASSERT_TRUE(identityTravelled.payload.has_value());
  const auto identityBack = parseIdentity(std::get<ShareDataBinary>(*identityTravelled.payload).bytes);
  ASSERT_TRUE(identityBack.has_value());
  EXPECT_EQ(identityBack->keys().private_keys().dilithium(), identity->keys().private_keys().dilithium());
  // A line break after the clipboard form makes it no identity.
  EXPECT_FALSE(decodeBase64(sharableString(identityCode) + "\n").has_value());
}

}  // namespace
}  // namespace dropnote::fe
