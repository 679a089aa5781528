// The remote dropnotes page: other users' dropnotes added here from their share texts, the files
// queued for each and their send status.
//
// The page reads AppState::remoteDropnotes and changes things only by raising events on AppBloc.
// Refresh cycle: idle until the active page becomes this one; then one LoadRemoteDropnotes at
// once and one every refresh period (10 s) while it stays active; idle again when another page
// becomes active. Every refresh restarts the countdown on the "Refresh" button.
//
// One card per remote dropnote, in the map's order, kept by id: a reload hands each card its new
// record, so what the user was doing on a card survives it. Each card is a drop target for local
// files: while a drag of files is over it, it is framed; dropped files are confirmed, then queued.
#pragma once

#include "bloc/app_bloc.hpp"
#include "widgets/remote/file_utils.hpp"

#include <QMap>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace fe {

class Countdown;
class FloatingActionButton;
class RemoteDropnoteCard;

// A card inside its drop area: takes drags that carry local files and reports them by id.
class RemoteDropnoteItem : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteDropnoteItem(RemoteDropnotePtr remote, QWidget* parent = nullptr);
  RemoteDropnoteCard* card() const { return card_; }
  void setHighlighted(bool on);
  bool isHighlighted() const { return highlighted_; }

 signals:
  void dragEntered();
  void dragLeft();
  void filesDropped(const QList<QString>& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  RemoteDropnoteCard* card_;
  bool highlighted_ = false;
};

class RemoteDropnotesPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRefreshPeriod{10000};

  // `refreshPeriod` other than the default is for tests.
  explicit RemoteDropnotesPage(AppBloc* bloc, QWidget* parent = nullptr,
                               std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
  ~RemoteDropnotesPage() override;

  // The open dialog "Upload File" uses (tests put their own in).
  void setOpenDialog(FileUtils::OpenDialog open) { openDialog_ = std::move(open); }

  void refresh();
  bool isRefreshing() const { return timer_.isActive(); }
  Countdown* countdown() const { return countdown_; }
  // Ids of the cards a drag of files is over.
  const QList<QString>& dragSet() const { return dragSet_; }

  RemoteDropnoteItem* item(const QString& remoteDropnoteId) const { return items_.value(remoteDropnoteId); }
  // Cards in the order shown.
  QList<RemoteDropnoteCard*> cards() const;
  QLabel* emptyText() const { return empty_; }
  FloatingActionButton* refreshButton() const { return refreshButton_; }
  FloatingActionButton* addButton() const { return addButton_; }

  // `draft`: the fields of an add the node refused, given back to the user.
  void showAddRemoteDropnoteDialog(RemoteDropnotePtr draft = nullptr);
  void uploadFile(const RemoteDropnotePtr& remote);
  void confirmAndUpload(const QList<QString>& paths, const RemoteDropnotePtr& remote);
  void confirmAndDelete(const QString& remoteDropnoteId);

 private:
  void onState(const AppState& state);
  void start();
  void stop();
  void showRemoteDropnotes(const OrderedMap<RemoteDropnotePtr>& remotes);
  RemoteDropnoteItem* makeItem(const RemoteDropnotePtr& remote);
  RemoteDropnotePtr current(const QString& id) const;

  AppBloc* bloc_;
  Countdown* countdown_;
  QTimer timer_;
  ActivePage lastActivePage_;
  OrderedMap<RemoteDropnotePtr> shown_;
  QList<QString> dragSet_;
  FileUtils::OpenDialog openDialog_ = FileUtils::nativeOpenDialog;
  QStackedWidget* bodies_;
  QLabel* empty_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  QMap<QString, RemoteDropnoteItem*> items_;
  FloatingActionButton* refreshButton_;
  FloatingActionButton* addButton_;
};

}  // namespace fe
