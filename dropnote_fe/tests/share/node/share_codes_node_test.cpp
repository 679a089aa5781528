// A real node's contact card and identity, fetched with the front end's gRPC client, travel
// through QR images and the scanner's collector and come back as the same bytes.
//
// This program runs inside a private network namespace (tools/netns.sh, see the CMake file) and
// starts dropnote_be there; it refuses to start a node where it sees any interface but loopback.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

#include "services/protobuf_client.hpp"
#include "share/qr_travel.hpp"
#include "support/run_task.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

constexpr int kApiPort = 50071;

// /proc/self/net/dev lists the interfaces of this process's network namespace.
bool seesOnlyLoopback() {
  QFile dev(QStringLiteral("/proc/self/net/dev"));
  if (!dev.open(QIODevice::ReadOnly)) return false;
  const QList<QByteArray> lines = dev.readAll().split('\n');
  for (qsizetype i = 2; i < lines.size(); ++i) {
    const QByteArray name = lines[i].split(':').value(0).trimmed();
    if (!name.isEmpty() && name != "lo") return false;
  }
  return true;
}

class RealNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(seesOnlyLoopback()) << "run inside a private network namespace (tools/netns.sh)";
    const QString program = qEnvironmentVariable("DROPNOTE_BE");
    ASSERT_FALSE(program.isEmpty()) << "DROPNOTE_BE must name the node program";
    ASSERT_TRUE(dir_.isValid());
    node_.setProgram(program);
    node_.setArguments({"--db-path", dir_.filePath("db/dropnote.db"), "--output-dir", dir_.filePath("out"), "--port",
                        QString::number(kApiPort)});
    node_.setStandardOutputFile(dir_.filePath("stdout.log"));
    node_.setStandardErrorFile(dir_.filePath("stderr.log"));
    node_.start();
    ASSERT_TRUE(node_.waitForStarted(10'000)) << node_.errorString().toStdString();
  }

  void TearDown() override {
    client_.shutdown();
    if (node_.state() != QProcess::NotRunning) {
      node_.terminate();
      if (!node_.waitForFinished(10'000)) node_.kill(), node_.waitForFinished(5'000);
    }
    QFile errors(dir_.filePath("stderr.log"));
    if (errors.open(QIODevice::ReadOnly)) {
      const QByteArray report = errors.readAll();
      EXPECT_FALSE(report.contains("Sanitizer") || report.contains("runtime error:")) << report.toStdString();
    }
  }

  // The node makes its identity while it starts: ask until it answers, for at most 30 s.
  template <class T, class Call>
  std::optional<T> whenReady(Call call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    QString error;
    while (std::chrono::steady_clock::now() < deadline) {
      if (node_.state() == QProcess::NotRunning) break;
      const auto outcome = testing::finish(call(client_));
      if (outcome->value) return outcome->value;
      error = outcome->done ? outcome->failureText() : QStringLiteral("no answer in time");
      testing::runFor(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the node did not answer: " << error.toStdString();
    return std::nullopt;
  }

  QTemporaryDir dir_;
  QProcess node_;
  ProtobufClient client_{ClientSettings{QStringLiteral("127.0.0.1:%1").arg(kApiPort), std::chrono::seconds(5)}};
};

TEST_F(RealNode, ContactCardAndIdentityComeBackIdenticalThroughQrImages) {
  const auto card = whenReady<api::SelfContactPublicProto>([](ProtobufClient& c) { return c.getShareableContactData(); });
  ASSERT_TRUE(card.has_value());
  const auto identity = whenReady<api::SelfContactProto>([](ProtobufClient& c) { return c.getFullSelfContact(); });
  ASSERT_TRUE(identity.has_value());

  const ShareDataBinary cardCode = contactCardShareData(*card);
  ASSERT_EQ(cardCode.bytes.toStdString(), card->SerializeAsString());
  const auto cardTravelled = throughQrImages(cardCode);
  EXPECT_EQ(cardTravelled.chunks, 2u);
  EXPECT_EQ(cardTravelled.payload, ShareData{cardCode});
  // The clipboard form decodes to the same bytes as the QR codes give.
  EXPECT_EQ(decodeBase64(sharableString(cardCode)).value(), cardCode.bytes);
  const auto cardBack = parseContactCard(cardCode.bytes);
  ASSERT_TRUE(cardBack.isSuccess());
  EXPECT_EQ(cardBack.value().public_keys().dilithium(), card->public_keys().dilithium());

  const ShareDataBinary identityCode = identityShareData(*identity);
  const auto identityTravelled = throughQrImages(identityCode);
  EXPECT_EQ(identityTravelled.chunks, 4u);
  EXPECT_EQ(identityTravelled.payload, ShareData{identityCode});
  const auto identityBack = parseIdentity(decodeBase64(sharableString(identityCode)).value());
  ASSERT_TRUE(identityBack.isSuccess());
  EXPECT_EQ(identityBack.value().SerializeAsString(), identity->SerializeAsString());
  // A line break after the clipboard form makes it no identity.
  EXPECT_TRUE(decodeBase64(sharableString(identityCode) + "\n").isFailure());
}

}  // namespace
}  // namespace fe
