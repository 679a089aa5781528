// Files shared to the application by the desktop: the paths it was started with, and deliveries
// from later launches (a file manager's "Open with", a second `dropnote_fe FILE...`).
//
// The first instance listens on a local socket of its own user: in the user's runtime directory
// (private to the user), created readable and writable by the user only, and every connection's
// peer credentials are checked, so only a process of the same user can deliver. A later launch
// connects, checks in turn that the listener is its own user's, hands over its paths (absolute,
// in the order given) and exits; the first instance receives them as one delivery. One socket per
// node address: two windows on two nodes do not take each other's files.
//
// Wire form of a delivery: a 4-byte big-endian length, then that many bytes of a JSON array of
// strings (at most kMaxDeliveryBytes); the receiver answers one byte "K" once it took them.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace fe {

class SharedFilesReceiver : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxDeliveryBytes = 1 << 20;
  static constexpr int kDeliveryTimeoutMs = 5000;

  // In the user's runtime directory, named after the node address.
  static QString socketPathFor(const QString& nodeAddress);
  // Command-line arguments as absolute paths of local files, in order: relative paths are taken
  // from `workingDirectory`, file: URLs become their paths; anything that is not an existing
  // file is left out with a line on the standard output.
  static QList<QString> pathsFromArguments(const QStringList& arguments, const QString& workingDirectory);
  // A later launch: true when a running instance of this user took the paths (an empty list
  // included: it then only raises its window).
  static bool deliverToRunningInstance(const QString& socketPath, const QList<QString>& paths,
                                       int timeoutMs = kDeliveryTimeoutMs);

  // `allowedUid`: whose deliveries are taken (this process's user; tests pass another).
  explicit SharedFilesReceiver(QString socketPath, uid_t allowedUid, QObject* parent = nullptr);
  explicit SharedFilesReceiver(QString socketPath, QObject* parent = nullptr);
  ~SharedFilesReceiver() override;

  // Starts listening; a socket file left by an instance that is gone is replaced. False when
  // another instance answers on it or listening fails.
  bool listen();
  const QString& socketPath() const { return socketPath_; }

  // The paths the application was started with (handed to the home page once it is up).
  void setInitialFiles(QList<QString> paths) { initialFiles_ = std::move(paths); }
  const QList<QString>& initialFiles() const { return initialFiles_; }

 signals:
  // One delivery of a later launch, in its order.
  void filesShared(const QList<QString>& paths);
  void deliveryFailed(const QString& reason);

 private:
  void accept();
  void read(QLocalSocket* socket);

  QString socketPath_;
  uid_t allowedUid_;
  QLocalServer* server_;
  QList<QString> initialFiles_;
};

}  // namespace fe
