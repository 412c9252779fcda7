// The Qt widgets back end: peers that show each control as a widget, the
// message box, the bridge that lets Qt's event loop wait for the message
// loop's descriptor and timers, and the trial start in a child process.
#include "platform/windows/controls/qt_backend.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/windows/controls/key_states.h"

namespace controls {

namespace {

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

int Px(int32_t twips) {
  return TwipsToPixels(twips);
}

QRect Pixels(const Bounds& b) {
  return QRect(Px(b.Left), Px(b.Top), Px(b.Width), Px(b.Height));
}

// The console keeps CR LF line ends; the widget shows each as one line break.
QString ForDisplay(std::u16string_view text) {
  QString shown = ToQString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

// ---- Form ----

class FormWidget : public QWidget {
 public:
  explicit FormWidget(Form& form) : form_(form) {}

  // Children that dock to an edge re-place themselves here.
  std::vector<std::function<void()>> docked;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowActivate && !active_) {
      active_ = true;
      form_.RaiseActivate();
    } else if (e->type() == QEvent::WindowDeactivate) {
      active_ = false;
    }
    return QWidget::event(e);
  }

  // Showing a form makes it the active form, whether or not the window
  // system hands it the focus; Activate follows once the window is up.
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    if (active_) return;
    active_ = true;
    QTimer::singleShot(0, this, [this] { form_.RaiseActivate(); });
  }

  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    for (auto& place : docked) place();
  }

 private:
  Form& form_;
  bool active_ = false;
};

class QtFormPeer : public FormPeer {
 public:
  explicit QtFormPeer(Form& form) : widget_(new FormWidget(form)) {
    QFont font = widget_->font();
    font.setPixelSize(11);
    widget_->setFont(font);
  }
  ~QtFormPeer() override { delete widget_; }

  FormWidget* Widget() const { return widget_; }

  void Place(const Bounds& window) override {
    widget_->move(Px(window.Left), Px(window.Top));
    widget_->resize(Px(window.Width), Px(window.Height));
  }
  void SetCaption(const std::u16string& caption) override {
    widget_->setWindowTitle(ToQString(caption));
  }
  void SetIcon(const std::vector<std::string>& png_pictures) override {
    QIcon icon;
    for (const std::string& png : png_pictures) {
      QPixmap picture;
      if (picture.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                               static_cast<uint>(png.size()), "PNG"))
        icon.addPixmap(picture);
    }
    widget_->setWindowIcon(icon);
  }
  void Show() override {
    widget_->show();
    widget_->activateWindow();
  }
  void Refresh() override { widget_->repaint(); }

 private:
  QPointer<FormWidget> widget_;
};

FormWidget* WidgetOf(Form& form) {
  return static_cast<QtFormPeer*>(form.Peer())->Widget();
}

// ---- Text box ----

// The widget follows the box once per turn of the event loop rather than
// once per change: a flood of console lines then costs one edit and one
// scroll of the widget, not one of each a line. Appends and trims from the
// front, all the console makes, are kept as what to take off the widget's
// front and what to add at its end; any other change sets the whole text.
class QtTextBoxPeer : public TextBoxPeer {
 public:
  QtTextBoxPeer(QWidget* parent, const Bounds& bounds) : edit_(new QPlainTextEdit(parent)) {
    edit_->setGeometry(Pixels(bounds));
    edit_->setReadOnly(true);
    edit_->setUndoRedoEnabled(false);
    edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  ~QtTextBoxPeer() override { delete edit_; }

  void TextReplaced(size_t start, std::u16string_view removed, std::u16string_view inserted,
                    std::u16string_view text) override {
    if (!edit_) return;
    if (removed.empty() && start + inserted.size() == text.size()) {
      QString shown = ForDisplay(inserted);
      // A CR at the end showed as a line break; with its LF it is still one.
      if (start > 0 && !inserted.empty() && inserted.front() == u'\n' && text[start - 1] == u'\r')
        shown.remove(0, 1);
      Append(shown);
    } else if (start == 0 && inserted.empty()) {
      qsizetype gone = ForDisplay(removed).size();
      // A CR LF cut in two: the LF left behind shows the break its CR showed.
      if (!removed.empty() && removed.back() == u'\r' && !text.empty() && text.front() == u'\n')
        --gone;
      DropFront(gone);
    } else {
      reset_ = true;
      whole_ = ForDisplay(text);
      dropped_ = 0;
      added_.clear();
    }
    if (!scheduled_) {
      scheduled_ = true;
      QTimer::singleShot(0, edit_, [this] { Show(); });
    }
  }

 private:
  qsizetype Shown() const { return edit_->document()->characterCount() - 1; }

  void Append(const QString& shown) {
    if (reset_)
      whole_ += shown;
    else
      added_ += shown;
  }

  void DropFront(qsizetype gone) {
    if (reset_) {
      whole_.remove(0, gone);
      return;
    }
    const qsizetype from_widget = std::min(gone, Shown() - dropped_);
    dropped_ += from_widget;
    added_.remove(0, gone - from_widget);
  }

  void Show() {
    scheduled_ = false;
    if (reset_) {
      edit_->setPlainText(whole_);
      whole_.clear();
      reset_ = false;
    } else {
      if (dropped_ > 0) {
        QTextCursor cursor(edit_->document());
        cursor.setPosition(static_cast<int>(dropped_), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        dropped_ = 0;
      }
      if (!added_.isEmpty()) {
        QTextCursor cursor(edit_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(added_);
        added_.clear();
      }
    }
    edit_->moveCursor(QTextCursor::End);
    edit_->ensureCursorVisible();
  }

  QPointer<QPlainTextEdit> edit_;
  bool scheduled_ = false;
  qsizetype dropped_ = 0;  // characters to take off the front of the widget
  QString added_;          // to add at its end, after that
  bool reset_ = false;     // the widget is to show whole_ instead
  QString whole_;
};

// ---- List box ----

// One visible column; entries that do not fit continue in further columns,
// reached by scrolling sideways.
class ListWidget : public QListWidget {
 public:
  ListWidget(ListBox& list, QWidget* parent) : QListWidget(parent), list_(list) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFlow(QListView::TopToBottom);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerItem);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(this, &QListWidget::currentRowChanged,
            [this](int row) { list_.SelectedByOperator(row); });
  }

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    QListWidget::mouseDoubleClickEvent(e);
    list_.RaiseDblClick();
  }
  void resizeEvent(QResizeEvent* e) override {
    QListWidget::resizeEvent(e);
    setGridSize(QSize(viewport()->width(), fontMetrics().height() + 2));
  }

 private:
  ListBox& list_;
};

class QtListBoxPeer : public ListBoxPeer {
 public:
  QtListBoxPeer(ListBox& list, QWidget* parent, const Bounds& bounds)
      : widget_(new ListWidget(list, parent)) {
    widget_->setGeometry(Pixels(bounds));
  }
  ~QtListBoxPeer() override { delete widget_; }

  void ItemAdded(int32_t index, const std::u16string& text) override {
    if (!widget_) return;
    const QSignalBlocker quiet(widget_);
    widget_->insertItem(index, ToQString(text));
  }
  void ItemRemoved(int32_t index) override {
    if (!widget_) return;
    const QSignalBlocker quiet(widget_);
    delete widget_->takeItem(index);
  }
  void SelectionChanged(int32_t index) override {
    if (!widget_) return;
    const QSignalBlocker quiet(widget_);
    if (index < 0) {
      widget_->clearSelection();
      widget_->setCurrentRow(-1);
    } else {
      widget_->setCurrentRow(index);
    }
  }

 private:
  QPointer<ListWidget> widget_;
};

// ---- Status bar ----

// Insert toggles the status bar's insert state; the lock keys refresh its
// key panels at once rather than at the next second.
class KeyWatch : public QObject {
 public:
  explicit KeyWatch(StatusBar& bar) : bar_(bar) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // A key event reaches the filter again for each widget it travels
    // through; only its arrival at the window counts.
    if ((e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) &&
        watched->isWindowType()) {
      const auto* key = static_cast<QKeyEvent*>(e);
      if (e->type() == QEvent::KeyPress && key->key() == Qt::Key_Insert && !key->isAutoRepeat())
        bar_.ToggleInsert();
      else if (e->type() == QEvent::KeyRelease &&
               (key->key() == Qt::Key_CapsLock || key->key() == Qt::Key_NumLock ||
                key->key() == Qt::Key_ScrollLock))
        bar_.Update();
    }
    return false;
  }

 private:
  StatusBar& bar_;
};

class QtStatusBarPeer : public StatusBarPeer {
 public:
  QtStatusBarPeer(StatusBar& bar, FormWidget* form, int32_t height)
      : bar_(bar), form_(form), frame_(new QFrame(form)), keys_(bar) {
    auto* row = new QHBoxLayout(frame_);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    const Panels& panels = bar_.GetPanels();
    for (int32_t i = 1; i <= panels.Count(); ++i) {
      const Panel& panel = panels.Item(i);
      auto* label = new QLabel(frame_);
      label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      label->setContentsMargins(3, 0, 3, 0);
      switch (panel.Design().autosize) {
        case PanelAutoSize::Spring:
          label->setMinimumWidth(Px(panel.Design().min_width));
          label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
          row->addWidget(label, 1);
          break;
        case PanelAutoSize::Contents:
          label->setMinimumWidth(Px(panel.Design().min_width));
          label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
          row->addWidget(label, 0);
          break;
        case PanelAutoSize::None:
          label->setFixedWidth(Px(panel.Design().width));
          row->addWidget(label, 0);
          break;
      }
      labels_.push_back(label);
      Show(i);
    }
    const int pixels = Px(height);
    auto place = [this, pixels] {
      if (frame_ && form_) frame_->setGeometry(0, form_->height() - pixels, form_->width(), pixels);
    };
    form->docked.push_back(place);
    place();
    qApp->installEventFilter(&keys_);
  }
  ~QtStatusBarPeer() override {
    qApp->removeEventFilter(&keys_);
    delete frame_;
  }

  void PanelChanged(int32_t index) override { Show(index); }
  KeyStates ReadKeyStates() override { return ReadWindowSystemKeyStates(); }

 private:
  void Show(int32_t index) {
    if (!frame_) return;
    const Panel& panel = bar_.GetPanels().Item(index);
    QLabel* label = labels_[static_cast<size_t>(index - 1)];
    label->setText(ToQString(panel.Text()));
    label->setEnabled(panel.Enabled());
  }

  StatusBar& bar_;
  QPointer<FormWidget> form_;
  QPointer<QFrame> frame_;
  std::vector<QLabel*> labels_;
  KeyWatch keys_;
};

// ---- Back end ----

class QtBackend : public Backend {
 public:
  QtBackend(int& argc, char** argv)
      : app_(argc, argv), notifier_(win::LoopFd(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Pump(); });
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Pump(); });
    // Whatever a handler did to the timers, the deadline is taken afresh
    // each time Qt is about to wait; and what the loop held back during a
    // dispatch (a modal box's loop runs inside one) is done first.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     [this] {
                       win::BeforeWait();
                       Arm();
                     });
  }

  std::unique_ptr<Form> CreateForm() override {
    auto form = std::make_unique<Form>();
    auto peer = std::make_unique<QtFormPeer>(*form);
    if (!first_form_) first_form_ = peer->Widget();
    form->AttachPeer(std::move(peer));
    return form;
  }

  std::unique_ptr<TextBox> CreateTextBox(Form& parent, const Bounds& bounds) override {
    auto box = std::make_unique<TextBox>();
    box->AttachPeer(std::make_unique<QtTextBoxPeer>(WidgetOf(parent), bounds));
    return box;
  }

  std::unique_ptr<ListBox> CreateListBox(Form& parent, const Bounds& bounds) override {
    auto list = std::make_unique<ListBox>();
    list->AttachPeer(std::make_unique<QtListBoxPeer>(*list, WidgetOf(parent), bounds));
    return list;
  }

  std::unique_ptr<StatusBar> CreateStatusBar(Form& parent, int32_t height,
                                             std::vector<PanelDesign> panels) override {
    auto bar = std::make_unique<StatusBar>(std::move(panels));
    bar->AttachPeer(std::make_unique<QtStatusBarPeer>(*bar, WidgetOf(parent), height));
    return bar;
  }

  int32_t MsgBox(const std::u16string& prompt, int32_t style,
                 const std::u16string& title) override {
    QWidget* owner = QApplication::activeWindow();
    if (!owner) owner = first_form_;
    QMessageBox box(QMessageBox::NoIcon, ToQString(title), ToQString(prompt), QMessageBox::NoButton,
                    owner);
    if (style == vbYesNo) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      return box.exec() == QMessageBox::Yes ? vbYes : vbNo;
    }
    if (style == vbOKOnly) {
      box.setStandardButtons(QMessageBox::Ok);
      box.exec();
      return vbOK;
    }
    throw std::invalid_argument("message-box style " + std::to_string(style) + " not offered");
  }

  int Run() override {
    if (quit_) return code_;
    Arm();
    return QApplication::exec();
  }

  void Quit(int exit_code) override {
    quit_ = true;
    code_ = exit_code;
    QCoreApplication::exit(exit_code);
  }

 private:
  void Pump() {
    if (!win::PumpMessages(0)) Quit(win::QuitCode());
    Arm();
  }

  void Arm() {
    const int ms = win::MillisecondsToNextTimer();
    if (ms < 0)
      timer_.stop();
    else
      timer_.start(ms);
  }

  QApplication app_;
  QSocketNotifier notifier_;
  QTimer timer_;
  QPointer<QWidget> first_form_;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace

bool QtCanStart(int argc, char** argv) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // Nothing of the parent's is torn down here: the child only tries, and
    // a failed try leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const QGuiApplication trial(argc, argv);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::unique_ptr<Backend> MakeQtBackend(int& argc, char** argv) {
  return std::make_unique<QtBackend>(argc, argv);
}

}  // namespace controls
