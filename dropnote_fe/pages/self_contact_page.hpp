// The identity page ("My Identity"): the own display name, renamed in place; "Invite" hands the
// whole identity (both key pairs) to another device as a confidential share code; "Join" takes
// over an identity made on another device, scanned or pasted.
//
// The name is asked for when the page becomes the active one while it is still absent (and by
// AppBloc's timer while the page stays active), never on a redraw, so a node that is down gets
// one request per activation and per timer tick. While the user edits the name, changes from the
// node do not overwrite the field. The page shows the name the node holds, never one it has not
// taken: after a rename that fails (the window says why), the kept name stays, and the next
// edit starts from the name that was typed, so it is not lost.
//
// Joining replaces the identity, private keys included: the page asks first, because the old
// identity cannot be had back unless it was shared beforehand. A failed replacement shows as a
// message ("Failed to join: ..."), read from AppBloc's failure report of that event.
#pragma once

#include "bloc/app_bloc.hpp"
#include "models/share_data.hpp"

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace fe {

class FloatingActionArea;
class FloatingActionButton;

class SelfContactPage : public QWidget {
  Q_OBJECT
 public:
  explicit SelfContactPage(AppBloc* bloc, QWidget* parent = nullptr);

  // Follows the application's active page.
  void setActive(bool active);
  bool isEditing() const { return editing_; }
  bool showsProgress() const;
  QLineEdit* nameField() const { return field_; }
  QLabel* nameLabel() const { return name_; }
  QToolButton* editButton() const { return edit_; }
  FloatingActionButton* joinButton() const { return join_; }
  FloatingActionButton* inviteButton() const { return invite_; }

  void startEditing();
  void confirmName();
  void startInvite();
  void startJoin();
  // What the join flow does with a scanner's answer and with the clipboard.
  void takeScanned(const std::optional<ShareData>& payload);
  void pasteInviteData();

 private:
  void render(const AppState& state);
  void confirmJoin(api::SelfContactProto identity);

  AppBloc* bloc_;
  bool active_ = false;
  bool editing_ = false;
  // A typed name the node did not take, for the next edit to start from.
  std::optional<QString> refusedName_;
  QStackedWidget* bodies_;
  QWidget* progress_;
  QLineEdit* field_;
  QLabel* name_;
  QToolButton* edit_;
  FloatingActionArea* actions_;
  FloatingActionButton* join_;
  FloatingActionButton* invite_;
};

}  // namespace fe
