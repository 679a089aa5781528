// The node status page: whether the local node runs, since when, and its peer id to copy.
//
// The page asks the node itself (through NodeStatusService), not the application state. It
// polls only while it is the active page: setActive(true) refreshes at once and then every
// 10 seconds, setActive(false) stops the timer. Each refresh restarts the countdown on the
// refresh button, shows the spinner while the request runs, and on an answer shows the status;
// a failure keeps whatever was shown before ("Failed to load node status" when nothing ever
// arrived), without a message. A status kept after a failed request is not shown as the node's
// state: the card says "State: not answering" with a red sign, and its start time is written as
// the last one known ("Last known start: ..."); the next answer shows the node's state again.
// Refreshes are not serialised: the answer that arrives last wins. An answer that arrives after
// the page is gone is dropped.
#pragma once

#include "services/node_api.hpp"
#include "services/node_status_service.hpp"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace fe {

class Countdown;
class CopyableText;
class IconLabel;
class ListTile;

// `start_timestamp` (ms since the Unix epoch) in local time as "yyyy-MM-dd HH:mm:ss.zzz".
QString formatNodeTimestamp(qint64 millisecondsSinceEpoch);
// The state's name as the schema spells it ("RUNNING"); the number for a state it does not know.
QString nodeStateName(int state);

using CopyCallback = std::function<void(const QString&)>;

// A list row: the title and, below it, a CopyableText of the value.
class InfoTile : public QWidget {
  Q_OBJECT
 public:
  InfoTile(const QString& title, const QString& value, CopyCallback onCopy, QWidget* parent = nullptr);
  void setValue(const QString& value);
  CopyableText* value() const { return value_; }

 private:
  CopyableText* value_;
};

// A card with one row: a green check when the node runs (a red error otherwise), "Node Status",
// then "State: <name>" and "Started: <time>"; for a node that did not answer the last request,
// a red sign, "State: not answering" and "Last known start: <time>".
class NodeStatusCard : public QWidget {
  Q_OBJECT
 public:
  explicit NodeStatusCard(const nodestatus::NodeStatus& status, QWidget* parent = nullptr);
  void setStatus(const nodestatus::NodeStatus& status, bool answering = true);
  IconLabel* stateIcon() const { return icon_; }
  QLabel* stateLine() const { return state_; }
  QLabel* startedLine() const { return started_; }

 private:
  IconLabel* icon_;
  QLabel* state_;
  QLabel* started_;
};

// A card holding the "Peer ID" InfoTile.
class NodeInfoCard : public QWidget {
  Q_OBJECT
 public:
  NodeInfoCard(const nodestatus::NodeStatus& status, CopyCallback onCopy, QWidget* parent = nullptr);
  void setStatus(const nodestatus::NodeStatus& status);
  InfoTile* peerIdTile() const { return peerId_; }

 private:
  InfoTile* peerId_;
};

// The scrolling body: NodeStatusCard above NodeInfoCard.
class NodeStatusView : public QWidget {
  Q_OBJECT
 public:
  NodeStatusView(const nodestatus::NodeStatus& status, CopyCallback onCopy, QWidget* parent = nullptr);
  void setStatus(const nodestatus::NodeStatus& status);
  // Marks the status shown as the last one known (the latest request failed), or clears the mark.
  void setStale(bool stale);
  bool isStale() const { return stale_; }
  NodeStatusCard* statusCard() const { return statusCard_; }
  NodeInfoCard* infoCard() const { return infoCard_; }

 private:
  nodestatus::NodeStatus status_;
  bool stale_ = false;
  NodeStatusCard* statusCard_;
  NodeInfoCard* infoCard_;
};

class NodeStatusPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kRefreshPeriod{10000};
  static constexpr std::chrono::milliseconds kCopiedMessageDuration{1000};

  // `refreshPeriod` other than the default is for tests.
  explicit NodeStatusPage(NodeApi* client, QWidget* parent = nullptr,
                          std::chrono::milliseconds refreshPeriod = kRefreshPeriod);
  ~NodeStatusPage() override;

  // Follows the application's active page: true when this page becomes the one shown.
  void setActive(bool active);
  // One refresh now; the periodic timer keeps its rhythm.
  void refresh();

  bool isPolling() const { return timer_.isActive(); }
  bool isLoading() const { return loading_; }
  const std::optional<nodestatus::NodeStatus>& status() const { return status_; }
  Countdown* countdown() const { return countdown_; }
  // The body shown now: the spinner, the failure text or the NodeStatusView.
  QWidget* body() const;
  QWidget* refreshButton() const { return refreshButton_; }

 private:
  static Task<void> runRefresh(QPointer<NodeStatusPage> page, NodeApi* client,
                               std::shared_ptr<NodeStatusService> service);
  void start();
  void stop();
  void copyToClipboard(const QString& text);
  void showBody();

  NodeApi* client_;
  // Shared with each request in flight, so that an answer after the page is gone still finds it.
  std::shared_ptr<NodeStatusService> service_ = std::make_shared<NodeStatusService>();
  Countdown* countdown_;
  QTimer timer_;
  bool loading_ = true;
  bool lastFailed_ = false;
  std::optional<nodestatus::NodeStatus> status_;
  QStackedWidget* bodies_;
  QWidget* spinnerBody_;
  QLabel* failureBody_;
  NodeStatusView* view_ = nullptr;
  QWidget* refreshButton_;
};

}  // namespace fe
