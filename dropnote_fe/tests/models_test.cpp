// The models' conversions from wire messages (failure texts and their order), their wire forms
// byte for byte, and their equality rules.
#include "models/contact.hpp"
#include "models/dropnote.hpp"
#include "models/received_file.hpp"
#include "models/remote_dropnote.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fe {
namespace {

// Bytes become lower-case digit pairs with a space between them, the form every expected string
// here must use. The string carries its length, so zero bytes inside a message survive: {0x0a,
// 0x00} gives "0a 00".
std::string hex(const std::string& bytes) { return QByteArray::fromStdString(bytes).toHex(' ').toStdString(); }

// A failure text, or "" for a success.
template <class T>
std::string failureText(const Result<T>& result) {
  // error() is read only on a failure. An expected text of "" in the tables below therefore means
  // that the conversion must succeed.
  return result.isFailure() ? result.error().toStdString() : std::string();
}

// The first row lacks both fields and still expects only the id text, which fixes the order of the
// two checks. With just the last two rows, either order would pass.
TEST(ContactConversion, ChecksIdBeforeName) {
  struct Case {
    std::string id, name, failure;
  };
  for (const auto& c : std::vector<Case>{{"", "", "Contact id is required"},
                                         {"", "Ann", "Contact id is required"},
                                         {"c1", "", "Contact name is required"},
                                         {"c1", "Ann", ""}}) {
    api::ContactProto message;
    message.set_id(c.id);
    message.set_name(c.name);
    auto result = Contact::fromProto(message);
    EXPECT_EQ(failureText(result), c.failure) << c.id << "/" << c.name;
    // Only the last row gets here. value() is read behind this check because a failed result has
    // no contact to look at; a wrong outcome has already been reported by the comparison above.
    if (result.isSuccess()) {
      EXPECT_EQ(result.value()->id(), "c1");
      EXPECT_EQ(result.value()->name(), "Ann");
    }
  }
}

// Rows with several faults at once fix the order of the checks: id, then title, then access. The
// third row, for example, lacks both title and access and must name the title.
TEST(DropnoteConversion, ReportsTheFirstMissingFieldAndPicksTheKindByAccessBranch) {
  enum class Access { None, Public, EmptyAudience };
  struct Case {
    std::string id, title;
    Access access;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"", "", Access::None, "Invalid DropnoteProto: id is required"},
      {"", "T", Access::Public, "Invalid DropnoteProto: id is required"},
      {"d1", "", Access::None, "Invalid DropnoteProto: title is required"},
      {"d1", "T", Access::None, "Invalid DropnoteProto: missing access type"},
      {"d1", "T", Access::Public, ""},
      {"d1", "T", Access::EmptyAudience, ""},
  };
  for (const auto& c : cases) {
    api::DropnoteProto message;
    message.set_id(c.id);
    message.set_title(c.title);
    // Calling a mutable accessor is enough to make a submessage present, even if nothing is
    // written into it. That is how the empty public and audience branches are selected, while
    // Access::None leaves the access message absent altogether.
    if (c.access == Access::Public) message.mutable_access()->mutable_public_();
    if (c.access == Access::EmptyAudience) message.mutable_access()->mutable_audience();
    EXPECT_EQ(failureText(Dropnote::fromProto(message)), c.failure) << c.id << "/" << c.title;
  }
  // An access message that is present but has no branch set is still a missing access type.
  api::DropnoteProto noBranch;
  noBranch.set_id("d1");
  noBranch.set_title("T");
  noBranch.mutable_access();
  EXPECT_EQ(failureText(Dropnote::fromProto(noBranch)), "Invalid DropnoteProto: missing access type");
}

TEST(DropnoteConversion, AnEmptyAudienceStaysAnAudienceAndKeepsIdsInOrder) {
  api::DropnoteProto message;
  message.set_id("d1");
  message.set_title("Holiday photos");
  message.set_is_active(true);
  message.mutable_access()->mutable_audience();
  auto empty = Dropnote::fromProto(message);
  // ASSERT rather than EXPECT, since the lines below read value() and must not run on a failed
  // result.
  ASSERT_TRUE(empty.isSuccess());
  // The kind is told by the runtime type. The raw pointer stays valid because `empty` keeps its
  // result until the end of the test.
  auto* audience = dynamic_cast<const AudienceDropnote*>(empty.value().get());
  ASSERT_NE(audience, nullptr) << "an empty audience must not become a public dropnote";
  EXPECT_TRUE(audience->contactIds().isEmpty());
  EXPECT_TRUE(audience->isActive());
  EXPECT_EQ(audience->description(), "");

  // The message already has its audience branch, so these calls append to the same list. The ids
  // are added out of alphabetical order on purpose: a conversion that sorted them would give amy,
  // zed and fail.
  message.mutable_access()->mutable_audience()->add_contact_ids("zed");
  message.mutable_access()->mutable_audience()->add_contact_ids("amy");
  auto two = Dropnote::fromProto(message);
  ASSERT_TRUE(two.isSuccess());
  // The cast to a reference throws if the dropnote is of another kind. The parentheses around the
  // QList keep the macro from taking the comma between the two ids as an argument separator.
  EXPECT_EQ(dynamic_cast<const AudienceDropnote&>(*two.value()).contactIds(), (QList<QString>{"zed", "amy"}));
}

TEST(RemoteDropnoteConversion, RequiresIdsButKeepsAnEmptyNameAndTheAuthenticationFields) {
  struct Case {
    std::string id, peer, dropnote, failure;
  };
  // Every row carries a name, so a failure can only come from one of the three ids. The first row
  // lacks them all and must report the message's own id.
  for (const auto& c : std::vector<Case>{{"", "", "", "RemoteDropnote id is required"},
                                         {"r1", "", "x", "RemoteDropnote peerId is required"},
                                         {"r1", "p", "", "RemoteDropnote dropnoteId is required"}}) {
    api::RemoteDropnoteProto message;
    message.set_id(c.id);
    message.set_peer_id(c.peer);
    message.set_dropnote_id(c.dropnote);
    message.set_name("Name");
    EXPECT_EQ(failureText(RemoteDropnote::fromProto(message)), c.failure);
  }
  api::RemoteDropnoteProto unnamed;
  unnamed.set_id("r1");
  unnamed.set_peer_id("p");
  unnamed.set_dropnote_id("d");
  // These two fields are set only so that they can be found again in the bytes after the rename; a
  // copyWith that dropped them would shorten the output.
  unnamed.set_requires_authentication(true);
  unnamed.set_contact_id("c9");
  auto result = RemoteDropnote::fromProto(unnamed);
  ASSERT_TRUE(result.isSuccess()) << failureText(result);
  EXPECT_EQ(result.value()->name(), "");
  EXPECT_TRUE(result.value()->pendingFiles().isEmpty());
  // What the node stored comes back unchanged on an update, also after a rename.
  auto renamed = result.value()->copyWith(QStringLiteral("Renamed"));
  // id "r1", peer_id "p", dropnote_id "d", name "Renamed", requires_authentication, contact_id "c9".
  EXPECT_EQ(hex(renamed->toWire().SerializeAsString()),
            "0a 02 72 31 12 01 70 1a 01 64 22 07 52 65 6e 61 6d 65 64 28 01 32 02 63 39");
  EXPECT_EQ(renamed->id(), "r1");
}

TEST(PendingFileConversion, ChecksIdPathAndTargetInOrder) {
  struct Case {
    std::string id, path, target, failure;
  };
  // Each row fills in one field more than the row before, so the text moves on from id to path to
  // target and the last row succeeds.
  for (const auto& c : std::vector<Case>{{"", "", "", "PendingFile id is required"},
                                         {"f1", "", "", "PendingFile path is required"},
                                         {"f1", "/tmp/a", "", "PendingFile target is required"},
                                         {"f1", "/tmp/a", "r1", ""}}) {
    api::PendingFileProto message;
    message.set_id(c.id);
    message.set_file_path(c.path);
    message.set_target_dropnote_id(c.target);
    message.set_send_status(api::REJECTED);
    auto result = PendingFile::fromProto(message);
    EXPECT_EQ(failureText(result), c.failure);
    if (result.isSuccess()) {
      EXPECT_EQ(result.value()->sendStatus(), api::REJECTED);
    }
  }
}

TEST(ReceivedFileConversion, AcceptsEveryFieldEmptyAndRefusesTimesOutsideTheRange) {
  // A message with nothing set reads as empty strings, zeros and false, so a time of 0 must be
  // accepted as the epoch itself.
  auto empty = ReceivedFile::fromProto(api::ReceivedFileProto());
  ASSERT_TRUE(empty.isSuccess());
  EXPECT_EQ(empty.value().id(), "");
  EXPECT_EQ(empty.value().size(), 0);
  EXPECT_FALSE(empty.value().verifiedSender());
  EXPECT_EQ(empty.value().receivedAt().toMSecsSinceEpoch(), 0);
  // The time is held as local time, but milliseconds since the epoch do not depend on the zone, so
  // the checks on them hold wherever the test runs.
  EXPECT_EQ(empty.value().receivedAt().timeSpec(), Qt::LocalTime);

  // The bound comes from the class, so the rows follow it if it changes. It is inclusive on both
  // sides: limit and -limit pass, one millisecond further fails. The extreme rows catch a range
  // check that overflows, since the smallest qint64 has no positive counterpart.
  const qint64 limit = ReceivedFile::maxReceivedAtMs;
  struct Case {
    qint64 ms;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{limit, true},
                                         {-limit, true},
                                         {limit + 1, false},
                                         {-limit - 1, false},
                                         {std::numeric_limits<qint64>::max(), false},
                                         {std::numeric_limits<qint64>::min(), false}}) {
    api::ReceivedFileProto message;
    message.set_received_at_ms(c.ms);
    auto result = ReceivedFile::fromProto(message);
    EXPECT_EQ(result.isSuccess(), c.accepted) << c.ms;
    if (result.isSuccess()) {
      EXPECT_EQ(result.value().receivedAt().toMSecsSinceEpoch(), c.ms);
    } else {
      // Only the start of the text is compared; what follows the colon is left open.
      EXPECT_TRUE(result.error().startsWith("Failed to create ReceivedFile from proto: ")) << result.error().toStdString();
    }
  }
}

TEST(ModelEquality, OnlyReceivedFilesCompareByValue) {
  api::ReceivedFileProto file;
  file.set_id("f1");
  file.set_contact_id("c1");
  file.set_dropnote_id("d1");
  file.set_file_name("a.txt");
  file.set_file_path("/out/a.txt");
  file.set_size(42);
  file.set_received_at_ms(1'700'000'000'123);
  file.set_verified_sender(true);
  // Two separate conversions of one message, so equality has to come from the fields and not from
  // a shared object.
  auto a = ReceivedFile::fromProto(file).value();
  auto b = ReceivedFile::fromProto(file).value();
  EXPECT_EQ(a, b);
  // Equal values must hash alike, or a QSet or QHash could hold the same file twice.
  EXPECT_EQ(qHash(a), qHash(b));
  // Each field takes part.
  for (const auto& change : std::vector<std::function<void(api::ReceivedFileProto&)>>{
           [](auto& m) { m.set_id("f2"); }, [](auto& m) { m.set_contact_id(""); },
           [](auto& m) { m.set_dropnote_id("d2"); }, [](auto& m) { m.set_file_name("b.txt"); },
           [](auto& m) { m.set_file_path("/out/b.txt"); }, [](auto& m) { m.set_size(43); },
           [](auto& m) { m.set_received_at_ms(1'700'000'000'124); }, [](auto& m) { m.set_verified_sender(false); }}) {
    // Each change starts from a fresh copy, so exactly one field differs from `a`. The time moves
    // by a single millisecond, which a comparison rounded to seconds would miss. A field added to
    // the model needs its own entry in the list above.
    auto changed = file;
    change(changed);
    EXPECT_FALSE(ReceivedFile::fromProto(changed).value() == a);
  }

  api::ContactProto contact;
  contact.set_id("c1");
  contact.set_name("Ann");
  // Contacts (like every other model) are equal only to themselves.
  EXPECT_NE(Contact::fromProto(contact).value(), Contact::fromProto(contact).value());
}

// Fields left at their default take no bytes. The second audience row passes false for the active
// flag, so it lacks the closing "30 01" that the two active dropnotes have.
TEST(WireForms, AreTheExpectedBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"contact", Contact("c1", "Ann").toWire().SerializeAsString(), "0a 02 63 31 12 03 41 6e 6e"},
      {"contact renamed", Contact("c1", "Ann").copyWith(QStringLiteral("Bo"))->toWire().SerializeAsString(),
       "0a 02 63 31 12 02 42 6f"},
      // id, title, (empty description left out), access.public = {}, is_active.
      {"public dropnote", PublicDropnote("d1", "T", "", true).toWire().SerializeAsString(),
       "0a 02 64 31 12 01 54 22 02 0a 00 30 01"},
      {"audience dropnote", AudienceDropnote("d1", "T", "x", {"a", "b"}, false).toWire().SerializeAsString(),
       "0a 02 64 31 12 01 54 1a 01 78 22 08 12 06 0a 01 61 0a 01 62"},
      {"empty audience", AudienceDropnote("d1", "T", "", {}, true).toWire().SerializeAsString(),
       "0a 02 64 31 12 01 54 22 02 12 00 30 01"},
      {"remote dropnote", RemoteDropnote("r", "p", "d", "n").toWire().SerializeAsString(),
       "0a 01 72 12 01 70 1a 01 64 22 01 6e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.what;
}

TEST(ContactPrintedForm, QuotesAndEscapes) {
  // The expected text holds a backslash before the inner quote, and a backslash followed by n in
  // place of the line break, so the printed form stays on one line.
  EXPECT_EQ(Contact("c\"1", "A\nB").toString(), "Contact { id: \"c\\\"1\", name: \"A\\nB\" }");
}

}  // namespace
}  // namespace fe
