// ShareTargetPage: the screen opened over the home page for files shared to the application.
// The user picks one or more remote dropnotes and queues all the files for each in one step.
//
// Body, first that applies: a spinner while the state machine runs anything; "No remote
// dropnotes available" with "Go Back" when there are none; else one card per remote dropnote
// (tapping toggles it; the selection keeps the order of the taps). The extended "Send to <k>
// requests" button exists only while something is selected; pressing it raises one
// UploadFileToPendingFiles per selected remote dropnote, in selection order, each with all the
// paths, then asks to close. A remote dropnote that a reload no longer lists leaves the selection.
#pragma once

#include "bloc/app_bloc.hpp"

#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace fe {

class AppBar;
class FloatingActionArea;
class FloatingActionButton;
class IconLabel;

class ShareTargetCard : public QWidget {
  Q_OBJECT
 public:
  explicit ShareTargetCard(RemoteDropnotePtr remote, QWidget* parent = nullptr);
  void setRemoteDropnote(RemoteDropnotePtr remote);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  QString title() const;
  QString peerLine() const;
  QString countsLine() const;
  IconLabel* mark() const { return mark_; }

 signals:
  void tapped();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  RemoteDropnotePtr remote_;
  bool selected_ = false;
  IconLabel* mark_;
  QLabel* title_;
  QLabel* peer_;
  QLabel* counts_;
};

class ShareTargetPage : public QWidget {
  Q_OBJECT
 public:
  ShareTargetPage(AppBloc* bloc, QList<QString> paths, QWidget* parent = nullptr);

  const QList<QString>& paths() const { return paths_; }
  const QList<QString>& selection() const { return selection_; }
  AppBar* appBar() const { return bar_; }
  QLabel* countLine() const { return count_; }
  // The body shown now: "spinner", "empty" or "list".
  QString shownBody() const;
  ShareTargetCard* card(const QString& remoteDropnoteId) const { return cards_.value(remoteDropnoteId); }
  QList<ShareTargetCard*> cards() const;
  // Null while nothing is selected.
  FloatingActionButton* sendButton() const { return send_; }
  QWidget* goBackButton() const { return goBack_; }

  void toggle(const QString& remoteDropnoteId);
  void handleSendToSelected();

 signals:
  void closeRequested();

 private:
  void onState(const AppState& state);
  void showCards(const OrderedMap<RemoteDropnotePtr>& remotes);
  void showSendButton();

  AppBloc* bloc_;
  QList<QString> paths_;
  QList<QString> selection_;
  OrderedMap<RemoteDropnotePtr> shown_;
  bool shownOnce_ = false;
  AppBar* bar_;
  QLabel* count_;
  QStackedWidget* bodies_;
  QWidget* spinner_;
  QWidget* empty_;
  QWidget* goBack_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QMap<QString, ShareTargetCard*> cards_;
  FloatingActionArea* actions_;
  FloatingActionButton* send_ = nullptr;
};

}  // namespace fe
