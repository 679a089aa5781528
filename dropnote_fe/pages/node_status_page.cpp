/*
 * Polls the local node for its status and draws the answer as two cards, one with the state and
 * start time, one with the peer id. refresh() raises the loading flag and starts a coroutine; when
 * the request ends, the coroutine records the outcome in status_, lastFailed_ and loading_, and
 * showBody() picks the spinner, the failure text or the status view from those three. The view is
 * built on the first answer and updated in place after that. Code that changes one of these fields
 * has to call showBody() afterwards, or the page keeps its old body.
 */
#include "pages/node_status_page.hpp"

#include "widgets/card.hpp"
#include "widgets/copyable_text.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"
#include "widgets/status_refresh_indicator.hpp"
#include "widgets/theme.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace fe {

// On a machine set to UTC, 1500 gives "1970-01-01 00:00:01.500"; two hours east of it the same
// value reads 02:00:01.500.
QString formatNodeTimestamp(qint64 millisecondsSinceEpoch) {
  return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch, Qt::LocalTime)
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QString nodeStateName(int state) {
  // protobuf's generated Name function returns an empty string for a number outside the enum,
  // which would leave the state line blank after its colon. Such a number is therefore written
  // out: 99, if the enum has no such value, is shown as "99".
  if (nodestatus::NodeStatus_State_IsValid(state)) {
    return QString::fromStdString(nodestatus::NodeStatus_State_Name(static_cast<nodestatus::NodeStatus_State>(state)));
  }
  return QString::number(state);
}

InfoTile::InfoTile(const QString& title, const QString& value, CopyCallback onCopy, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* tile = new ListTile(title, this);
  value_ = new CopyableText(value, std::move(onCopy));
  tile->addBelowTitle(value_);
  layout->addWidget(tile);
}

void InfoTile::setValue(const QString& value) { value_->setText(value); }

NodeStatusCard::NodeStatusCard(const nodestatus::NodeStatus& status, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(this);
  auto* tile = new ListTile(tr("Node Status"), card);
  // The icon and the two empty subtitles are placeholders; the setStatus() call at the end of the
  // constructor fills them, so it has to come after all three pointers are set.
  icon_ = new IconLabel(MaterialIcon::Error, theme::kError, 28);
  icon_->setObjectName(QStringLiteral("nodeStateIcon"));
  tile->setLeading(icon_);
  state_ = tile->addSubtitle({});
  started_ = tile->addSubtitle({});
  card->body()->addWidget(tile);
  layout->addWidget(card);
  setStatus(status);
}

void NodeStatusCard::setStatus(const nodestatus::NodeStatus& status, bool answering) {
  const QString started = formatNodeTimestamp(status.info().start_timestamp());
  // Without an answer, status is the last one received, so its state is left out and its start
  // time is labelled as old. The early return keeps the lines below from presenting it as current.
  if (!answering) {
    icon_->setIcon(MaterialIcon::Error, theme::kError);
    state_->setText(QStringLiteral("State: not answering"));
    started_->setText(QStringLiteral("Last known start: ") + started);
    return;
  }
  // Every state other than RUNNING gets the error sign, including numbers the schema does not
  // know; the text beside it tells them apart.
  const bool running = status.state() == nodestatus::NodeStatus::RUNNING;
  icon_->setIcon(running ? MaterialIcon::CheckCircle : MaterialIcon::Error, running ? theme::kSuccess : theme::kError);
  state_->setText(QStringLiteral("State: ") + nodeStateName(status.state()));
  started_->setText(QStringLiteral("Started: ") + started);
}

NodeInfoCard::NodeInfoCard(const nodestatus::NodeStatus& status, CopyCallback onCopy, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(this);
  peerId_ = new InfoTile(tr("Peer ID"), QString::fromStdString(status.info().peer_id()), std::move(onCopy), card);
  card->body()->addWidget(peerId_);
  layout->addWidget(card);
}

void NodeInfoCard::setStatus(const nodestatus::NodeStatus& status) {
  peerId_->setValue(QString::fromStdString(status.info().peer_id()));
}

NodeStatusView::NodeStatusView(const nodestatus::NodeStatus& status, CopyCallback onCopy, QWidget* parent)
    : QWidget(parent), status_(status) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  // Room at the bottom so that the last card can be scrolled clear of the refresh button.
  column->setContentsMargins(16, 16, 16, 96);
  column->setSpacing(12);
  statusCard_ = new NodeStatusCard(status);
  infoCard_ = new NodeInfoCard(status, std::move(onCopy));
  column->addWidget(statusCard_);
  column->addWidget(infoCard_);
  column->addStretch(1);
  scroll->setWidget(content);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
}

void NodeStatusView::setStatus(const nodestatus::NodeStatus& status) {
  status_ = status;
  // The new status is drawn under the stale mark already in force. A caller that has a fresh
  // answer must also call setStale(false), as showBody() does, or the card goes on saying "not
  // answering".
  statusCard_->setStatus(status_, !stale_);
  infoCard_->setStatus(status_);
}

void NodeStatusView::setStale(bool stale) {
  stale_ = stale;
  // Redraws from the kept copy of the status, so the mark can change without a new answer. The
  // peer id card has no stale form and is left alone.
  statusCard_->setStatus(status_, !stale_);
}

NodeStatusPage::NodeStatusPage(NodeApi* client, QWidget* parent, std::chrono::milliseconds refreshPeriod)
    : QWidget(parent), client_(client), countdown_(new Countdown(refreshPeriod, this)), bodies_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("nodeStatusPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodies_);

  spinnerBody_ = Spinner::centeredBody();
  failureBody_ = new QLabel(tr("Failed to load node status"));
  failureBody_->setObjectName(QStringLiteral("nodeStatusFailure"));
  failureBody_->setAlignment(Qt::AlignCenter);
  bodies_->addWidget(spinnerBody_);
  bodies_->addWidget(failureBody_);

  auto* actions = new FloatingActionArea(this);
  auto* button = new FloatingActionButton(new StatusRefreshIndicator(countdown_), QString());
  button->button()->setToolTip(tr("Refresh"));
  button->button()->setAccessibleName(tr("Refresh"));
  button->setObjectName(QStringLiteral("nodeStatusRefresh"));
  refreshButton_ = button;
  connect(button, &FloatingActionButton::clicked, this, &NodeStatusPage::refresh);
  actions->addButton(button);

  timer_.setInterval(refreshPeriod);
  connect(&timer_, &QTimer::timeout, this, &NodeStatusPage::refresh);
  showBody();
}

NodeStatusPage::~NodeStatusPage() {
  timer_.stop();
  // A request still in flight holds its own reference to the service, so the object outlives the
  // page until that request ends; the coroutine then finds its page pointer null and stops.
  service_->dispose();
}

void NodeStatusPage::setActive(bool active) {
  if (active) start();
  else stop();
}

void NodeStatusPage::start() {
  // The timer is restarted after the immediate refresh, so the next poll comes one full period
  // later, in step with the countdown that refresh() has just restarted.
  timer_.stop();
  refresh();
  timer_.start();
}

void NodeStatusPage::stop() { timer_.stop(); }

void NodeStatusPage::refresh() {
  countdown_->restart();
  loading_ = true;
  showBody();
  // The completion callback can ignore its exception because runRefresh() catches a failed request
  // itself and reports it through lastFailed_.
  spawn(runRefresh(QPointer<NodeStatusPage>(this), client_, service_), [](std::exception_ptr) {});
}

// Static, with the page passed as a QPointer, because the page may be destroyed while the
// coroutine is suspended. Nothing of the page may be touched before the null check that follows
// the await.
Task<void> NodeStatusPage::runRefresh(QPointer<NodeStatusPage> page, NodeApi* client,
                                      std::shared_ptr<NodeStatusService> service) {
  std::optional<nodestatus::NodeStatus> answer;
  try {
    auto request = service->getStatus(client);
    answer = co_await request;
  } catch (...) {
    // No message: the status shown before (or the failure text) stays.
  }
  if (!page) co_return;
  page->lastFailed_ = !answer;
  // A failure leaves status_ as it was. With an earlier answer stored, the page then shows that
  // status marked stale; with none, it shows the failure text.
  if (answer) page->status_ = std::move(answer);
  page->loading_ = false;
  page->showBody();
}

QWidget* NodeStatusPage::body() const { return bodies_->currentWidget(); }

void NodeStatusPage::showBody() {
  // Loading is tested first, so a refresh covers even a status already on show with the spinner
  // until a request ends.
  if (loading_) {
    bodies_->setCurrentWidget(spinnerBody_);
    return;
  }
  if (!status_) {
    bodies_->setCurrentWidget(failureBody_);
    return;
  }
  if (!view_) {
    view_ = new NodeStatusView(*status_, [this](const QString& text) { copyToClipboard(text); });
    view_->setObjectName(QStringLiteral("nodeStatusView"));
    bodies_->addWidget(view_);
  } else {
    view_->setStatus(*status_);
  }
  // Has to follow the creation or update of the view: a new view starts out as not stale, and an
  // existing one still carries the mark of the previous request.
  view_->setStale(lastFailed_);
  bodies_->setCurrentWidget(view_);
}

void NodeStatusPage::copyToClipboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  showSnackBar(this, tr("Copied to clipboard"), kCopiedMessageDuration);
}

}  // namespace fe
