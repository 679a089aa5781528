/*
 * Passes lists of file paths from one process to another over a local socket, with both ends in
 * one class. The static functions are the launching side: they name the socket, turn arguments
 * into paths and deliver them with blocking waits. The instance side runs from the event loop:
 * listen() claims the socket, accept() checks the peer and starts a deadline, and read() runs on
 * each arrival until a whole message is buffered, then emits the paths or a failure. Since one
 * side blocks and the other needs its event loop, the two cannot talk within one thread.
 */
#include "main/shared_files_receiver.hpp"

#include "utils/console.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace fe {
namespace {

constexpr char kTaken = 'K';

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUid(qintptr descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel fills these in for the peer, so they do not depend on anything the peer sends. No
  // descriptor or a failed call gives nullopt, which both callers treat as a refusal.
  if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

}  // namespace

QString SharedFilesReceiver::socketPathFor(const QString& nodeAddress) {
  QString name;
  for (QChar c : nodeAddress) name += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'.' || c == u'-' ? c : QChar(u'_');
  // Qt's runtime location is the user's own directory (XDG_RUNTIME_DIR, checked to be private).
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/dropnote_fe-") + name +
         QStringLiteral(".sock");
}

QList<QString> SharedFilesReceiver::pathsFromArguments(const QStringList& arguments, const QString& workingDirectory) {
  QList<QString> paths;
  const QDir base(workingDirectory);
  for (const QString& argument : arguments) {
    QString path = argument;
    if (argument.startsWith(QStringLiteral("file:"))) path = QUrl(argument).toLocalFile();
    // Skips an empty argument, and a URL that yields no local path, without printing a line.
    if (path.isEmpty()) continue;
    // A path that is already absolute is not changed by the base directory.
    const QFileInfo info(base.absoluteFilePath(path));
    if (!info.isFile()) {
      printLine(QStringLiteral("Not a file, not shared: ") + argument);
      continue;
    }
    paths.append(info.absoluteFilePath());
  }
  return paths;
}

bool SharedFilesReceiver::deliverToRunningInstance(const QString& socketPath, const QList<QString>& paths, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  // Nothing is printed here: no listener simply means that there is no instance to hand over to.
  if (!socket.waitForConnected(timeoutMs)) return false;
  // Paths are for our own user's instance only, never for a listener someone else put there.
  const std::optional<uid_t> owner = peerUid(socket.socketDescriptor());
  if (!owner || *owner != ::getuid()) {
    printLine(QStringLiteral("Shared files not delivered: the listener at ") + socketPath + QStringLiteral(" is another user's"));
    return false;
  }
  QJsonArray array;
  for (const QString& path : paths) array.append(path);
  const QByteArray body = QJsonDocument(array).toJson(QJsonDocument::Compact);
  // The receiver applies the same limit to the length it reads. It counts the body alone, without
  // the 4 length bytes.
  if (body.size() > kMaxDeliveryBytes) {
    printLine(QStringLiteral("Shared files not delivered: too many paths"));
    return false;
  }
  QByteArray message(4, '\0');
  // For the single path "/x" the body is ["/x"], 6 bytes: the head is 00 00 00 06 and the message
  // 10 bytes long.
  qToBigEndian(static_cast<quint32>(body.size()), message.data());
  message += body;
  socket.write(message);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The answer may already have been buffered during the wait above; waiting for new data then
  // would time out. Each wait has the full timeoutMs, so the call as a whole can take longer.
  while (socket.bytesAvailable() < 1) {
    if (!socket.waitForReadyRead(timeoutMs)) return false;
  }
  char answer = 0;
  return socket.read(&answer, 1) == 1 && answer == kTaken;
}

SharedFilesReceiver::SharedFilesReceiver(QString socketPath, uid_t allowedUid, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), allowedUid_(allowedUid), server_(new QLocalServer(this)) {
  // The socket file is made for the user alone.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SharedFilesReceiver::accept);
}

SharedFilesReceiver::SharedFilesReceiver(QString socketPath, QObject* parent)
    : SharedFilesReceiver(std::move(socketPath), ::getuid(), parent) {}

// Stops listening while this is still a whole SharedFilesReceiver; the server object itself, a
// child, is deleted later by the QObject destructor.
SharedFilesReceiver::~SharedFilesReceiver() { server_->close(); }

bool SharedFilesReceiver::listen() {
  // Qt puts a socket with access options in place by renaming it over whatever is there, so a
  // running instance is asked first rather than found by a failing listen.
  QLocalSocket probe;
  probe.connectToServer(socketPath_);
  // The system completes a connection before the other side accepts it, so this works even while
  // that instance's event loop is busy. The probe sends nothing and closes on return.
  if (probe.waitForConnected(500)) return false;
  // Must stay behind the probe: removing the file of a live instance would cut it off from later
  // deliveries.
  QLocalServer::removeServer(socketPath_);
  if (server_->listen(socketPath_)) return true;
  printLine(QStringLiteral("Cannot receive shared files at ") + socketPath_ + QStringLiteral(": ") + server_->errorString());
  return false;
}

void SharedFilesReceiver::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const std::optional<uid_t> sender = peerUid(socket->socketDescriptor());
    if (!sender || *sender != allowedUid_) {
      emit deliveryFailed(QStringLiteral("Shared files refused: the sender is another user"));
      socket->abort();
      // Covers a socket for which abort() emits no disconnected signal; a repeated deleteLater has
      // no further effect.
      socket->deleteLater();
      continue;
    }
    // A sender that stalls is dropped rather than held forever.
    auto* deadline = new QTimer(socket);
    // The timer is the socket's child and ends with it. It limits the whole connection: arriving
    // bytes do not restart it.
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [this, socket] {
      emit deliveryFailed(QStringLiteral("Shared files: the sender stalled"));
      socket->abort();
    });
    deadline->start(kDeliveryTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    // Bytes that came in before readyRead was connected would otherwise wait for a signal that may
    // not come again.
    if (socket->bytesAvailable() > 0) read(socket);
  }
}

// Runs again for each arrival. The length is only peeked, so an incomplete message stays in the
// buffer and is measured afresh next time: with a 6-byte body, 7 available bytes return early and
// 10 are read.
void SharedFilesReceiver::read(QLocalSocket* socket) {
  if (socket->property("taken").toBool() || socket->bytesAvailable() < 4) return;
  char head[4];
  socket->peek(head, 4);
  const quint32 length = qFromBigEndian<quint32>(head);
  if (length > kMaxDeliveryBytes) {
    emit deliveryFailed(QStringLiteral("Shared files: a delivery larger than allowed"));
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
  socket->read(4);
  const QByteArray body = socket->read(length);
  // Set before any signal is emitted below, so that bytes arriving later on this connection cannot
  // start a second delivery.
  socket->setProperty("taken", true);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  QList<QString> paths;
  bool valid = error.error == QJsonParseError::NoError && document.isArray();
  if (valid) {
    for (const QJsonValue& value : document.array()) {
      // One entry that is empty or not a string refuses the whole delivery. An empty array passes
      // and is emitted as an empty list.
      if (!value.isString() || value.toString().isEmpty()) {
        valid = false;
        break;
      }
      paths.append(value.toString());
    }
  }
  if (!valid) {
    emit deliveryFailed(QStringLiteral("Shared files: a delivery that is not a list of paths"));
    socket->abort();
    return;
  }
  // Answered before the signal, so the sender is not kept waiting by what the slots do. The byte
  // means that the list was accepted, not that it was acted on.
  socket->write(&kTaken, 1);
  socket->flush();
  socket->disconnectFromServer();
  emit filesShared(paths);
}

}  // namespace fe
