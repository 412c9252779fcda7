// The window with the Qt back end on Qt's offscreen platform, the real kit
// and loopback clients: its layout, the operator's drop by double-click
// answered Yes or No, a double-click with nothing selected, and the status
// bar and list following the kit's clients. The README's picture of this
// window is made by the docs step (window_picture.cpp), not here.
#include <gtest/gtest.h>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/windows/controls/qt_backend.h"
#include "service_harness.h"
#include "testsvc/frm_main.h"
#include "testsvc/number_text.h"

namespace {

constexpr const char* kConfig = "[service SVCKIT32 Test]\nport = 0\n";

int qt_argc = 1;
char qt_name[] = "qt_window_test";
char* qt_argv[] = {qt_name, nullptr};

// One registry, host configuration and Qt application for the whole program.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setup_ = std::make_unique<harness::Sandbox>(kConfig);
    setenv("AUTOMATION_REGISTRY", setup_->registry().c_str(), 1);
    setenv("MXHOST_CONF", setup_->config().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    backend = controls::MakeQtBackend(qt_argc, qt_argv);
  }
  void TearDown() override {
    backend.reset();
    CoUninitialize();
    setup_.reset();
  }

  static inline std::unique_ptr<controls::Backend> backend;

 private:
  std::unique_ptr<harness::Sandbox> setup_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Lets Qt's loop (and through it the message loop) run for up to ms.
void RunQt(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool RunQtUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto deadline = harness::Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (harness::Clock::now() >= deadline) return false;
    RunQt(10);
  }
  return true;
}

void QtIdle(int) {
  RunQt(10);
}

class QtWindow : public ::testing::Test {
 protected:
  std::unique_ptr<testsvc::frmMain> frm;
  QWidget* window = nullptr;
  QListWidget* list = nullptr;
  int port = -1;

  // What the modal boxes asked, and the answer each gets.
  std::vector<QString> asked;
  QMessageBox::StandardButton reply = QMessageBox::No;
  std::function<void()> while_open;  // runs once while a box is open, before the answer
  QTimer answerer;

  void SetUp() override {
    frm = std::make_unique<testsvc::frmMain>(*QtEnvironment::backend);
    frm->Show();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == "QORN Service Kit for VB Test Service") window = w;
    ASSERT_NE(window, nullptr);
    list = window->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(RunQtUntil([&] { return Console().size() >= 2; }));
    const std::string prefix = "Listening on port ";
    ASSERT_EQ(Console()[1].rfind(prefix, 0), 0u) << Console()[1];
    port = std::stoi(Console()[1].substr(prefix.size()));

    QObject::connect(&answerer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || answering) return;
      if (while_open) {
        answering = true;
        std::exchange(while_open, nullptr)();
        answering = false;
      }
      asked.push_back(box->windowTitle() + "|" + box->text() + "|" +
                      (box->defaultButton() == box->button(QMessageBox::Yes) ? "Yes" : "?") + "|" +
                      (box->icon() == QMessageBox::NoIcon ? "NoIcon" : "icon"));
      box->button(reply)->click();
    });
    answerer.start(20);
  }
  void TearDown() override {
    answerer.stop();
    frm.reset();
    RunQt(20);
  }

  bool answering = false;

  std::vector<std::string> Console() {
    std::vector<std::string> lines;
    const std::u16string_view text = frm->txtConsole->Text();
    size_t start = 0;
    for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string_view::npos;
         start = end + 2)
      lines.push_back(QString::fromUtf16(text.data() + start, static_cast<qsizetype>(end - start))
                          .toStdString());
    return lines;
  }

  std::unique_ptr<harness::Client> Connect() {
    auto client = std::make_unique<harness::Client>(port, QtIdle);
    EXPECT_EQ(client->ReadLine(), "Welcome!");
    return client;
  }

  void DoubleClickRow(int row) {
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }
};

TEST_F(QtWindow, LayoutFollowsTheDesignInPixels) {
  EXPECT_EQ(window->pos(), QPoint(101, 98));  // 1515, 1470 twips
  EXPECT_EQ(window->geometry().size(), QSize(528, 263));
  auto* console = window->findChild<QPlainTextEdit*>();
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->geometry(), QRect(8, 8, 345, 225));
  EXPECT_TRUE(console->isReadOnly());
  EXPECT_EQ(list->geometry(), QRect(360, 8, 161, 225));
  const QList<QLabel*> panels = window->findChildren<QLabel*>();
  ASSERT_EQ(panels.size(), 8);
  const QWidget* bar = panels[0]->parentWidget();
  EXPECT_EQ(bar->geometry(), QRect(0, 240, 528, 23));
  EXPECT_EQ(panels[0]->text(), "Initializing...");
  EXPECT_EQ(panels[2]->text(), "CAPS");
  EXPECT_EQ(panels[5]->text(), "SCRL");
  EXPECT_GT(panels[0]->width(), panels[1]->width());  // panel 1 takes what the others leave
  const QList<QSize> sizes = window->windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)));

  // No resizing handling: the controls stay; the status bar keeps to the bottom edge.
  const auto bar_follows = [&] {
    return bar->geometry() == QRect(0, window->height() - 23, window->width(), 23);
  };
  window->resize(600, 300);
  EXPECT_TRUE(RunQtUntil([&] { return window->size() == QSize(600, 300) && bar_follows(); }));
  EXPECT_EQ(console->geometry(), QRect(8, 8, 345, 225));
  EXPECT_EQ(bar->geometry(), QRect(0, 277, 600, 23));

  // Narrower than the panels need: panel 1 still keeps its minimum width
  // (1440 twips), and the others theirs.
  window->resize(300, 263);
  EXPECT_TRUE(RunQtUntil([&] { return window->size() == QSize(300, 263) && bar_follows(); }));
  EXPECT_GE(panels[0]->width(), 96);
  EXPECT_GE(panels[1]->width(), 53);
  EXPECT_GE(panels[2]->width(), 33);
}

TEST_F(QtWindow, InsertKeyTogglesTheInsPanel) {
  const QList<QLabel*> panels = window->findChildren<QLabel*>();
  ASSERT_EQ(panels.size(), 8);
  QLabel* ins = panels[4];
  EXPECT_EQ(ins->text(), "INS");
  EXPECT_FALSE(ins->isEnabled());
  QTest::keyClick(window->windowHandle(), Qt::Key_Insert);
  EXPECT_TRUE(frm->StatusBar1->InsertMode());
  EXPECT_TRUE(ins->isEnabled());
  QTest::keyClick(window->windowHandle(), Qt::Key_Insert);
  EXPECT_FALSE(frm->StatusBar1->InsertMode());
  EXPECT_FALSE(ins->isEnabled());
}

TEST_F(QtWindow, DoubleClickAnsweredYesDropsTheClient) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(RunQtUntil([&] { return list->count() == 2; }));
  reply = QMessageBox::Yes;
  DoubleClickRow(1);
  EXPECT_EQ(asked, std::vector<QString>{"Boot the user?|Remove Unknown (2)?|Yes|NoIcon"});
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_EQ(Console().back(), "Client (2) closed");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), "Unknown (1)");
  EXPECT_EQ(frm->lstUsers->ListCount(), 1);
  EXPECT_FALSE(first->Closed());
}

TEST_F(QtWindow, DoubleClickAnsweredNoChangesNothing) {
  auto client = Connect();
  ASSERT_TRUE(RunQtUntil([&] { return list->count() == 1; }));
  const size_t lines = Console().size();
  reply = QMessageBox::No;
  DoubleClickRow(0);
  EXPECT_EQ(asked, std::vector<QString>{"Boot the user?|Remove Unknown (1)?|Yes|NoIcon"});
  EXPECT_TRUE(client->QuietFor(100));
  EXPECT_FALSE(client->Closed());
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(Console().size(), lines);
}

// The question is modal, yet its nested loop goes on serving the sockets
// and the tick: clients are echoed, and an idle client is dropped, while the
// operator thinks.
TEST_F(QtWindow, SocketsAndTickAreServedWhileTheQuestionIsOpen) {
  auto asked_about = Connect();
  auto talker = Connect();
  ASSERT_TRUE(RunQtUntil([&] { return list->count() == 2; }));
  while_open = [&] {
    talker->Send("still served\r\n");
    EXPECT_EQ(talker->ReadLine(), "ECHO:still served");
    EXPECT_EQ(asked_about->ReadLine(), "ECHO:still served");
    win::AdvanceTickCountForTesting(301000);
    EXPECT_TRUE(asked_about->WaitClosed());
    EXPECT_TRUE(talker->WaitClosed());
  };
  reply = QMessageBox::Yes;
  DoubleClickRow(0);
  ASSERT_EQ(asked.size(), 1u);
  const std::vector<std::string> console = Console();
  const std::vector<std::string> last(console.end() - 4, console.end());
  EXPECT_EQ(last, (std::vector<std::string>{"Client (1) idled out!", "Client (1) closed",
                                            "Client (2) idled out!", "Client (2) closed"}));
  // Answered Yes with the entry gone meanwhile: nothing more happens.
  EXPECT_EQ(list->count(), 0);
  EXPECT_EQ(frm->lstUsers->ListIndex(), -1);
}

TEST_F(QtWindow, DoubleClickWithNothingSelectedAsksNothing) {
  auto client = Connect();
  ASSERT_TRUE(RunQtUntil([&] { return list->count() == 1; }));
  ASSERT_EQ(frm->lstUsers->ListIndex(), -1);
  const size_t lines = Console().size();
  reply = QMessageBox::Yes;
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                     QPoint(5, list->viewport()->height() - 5));
  RunQt(100);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(client->Closed());
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(Console().size(), lines);
}

// The widget, as it stands once the loop has turned, shows exactly what the
// console keeps, each line end as one line break.
QString Shown(std::u16string_view text) {
  QString shown = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

// At the console's bound every line in takes the oldest out. The widget
// follows a flood of lines in one edit, and a single line by a change of the
// line's own size, never the whole text.
TEST_F(QtWindow, ConsoleAtItsBoundShowsWhatItKeeps) {
  auto* console = window->findChild<QPlainTextEdit*>();
  ASSERT_NE(console, nullptr);
  ASSERT_EQ(frm->txtConsole->ScrollBack(), testsvc::kConsoleScrollBack);
  int changes = 0;
  int most_removed = 0;
  int most_added = 0;
  QObject::connect(console->document(), &QTextDocument::contentsChange,
                   [&](int, int removed, int added) {
                     ++changes;
                     most_removed = std::max(most_removed, removed);
                     most_added = std::max(most_added, added);
                   });
  auto caught_up = [&] { return console->toPlainText() == Shown(frm->txtConsole->Text()); };

  // Lone CRs and LFs show as line breaks too; they must not upset the count
  // of what a trim takes from the widget. A CR LF may come in two appends.
  const std::u16string ends[] = {u"", u"\r", u"\n", u"\r\r", u""};
  const std::u16string filler(1000, u'.');
  for (int n = 0; n < 400; ++n)
    frm->AddText(*frm->txtConsole, u"line " + testsvc::DecimalText(n) + ends[n % 5] + filler);
  const std::u16string_view kept = frm->txtConsole->Text();
  EXPECT_LE(kept.size(), testsvc::kConsoleScrollBack);
  EXPECT_GT(kept.size(), testsvc::kConsoleScrollBack - 1020);
  EXPECT_EQ(kept.substr(0, 5), u"line ");
  ASSERT_TRUE(RunQtUntil(caught_up));
  EXPECT_LE(changes, 3) << "one edit for 400 lines, and the layout's";

  for (int n = 400; n < 410; ++n) {
    changes = most_removed = most_added = 0;
    frm->AddText(*frm->txtConsole, u"line " + testsvc::DecimalText(n) + ends[n % 5] + filler);
    ASSERT_TRUE(RunQtUntil(caught_up)) << "line " << n;
    EXPECT_LT(most_removed, 1020) << "line " << n;
    EXPECT_LT(most_added, 1020) << "line " << n;
  }

  // A CR at the end, then its LF in the next change.
  frm->txtConsole->SetSelStart(static_cast<int32_t>(frm->txtConsole->Text().size()));
  frm->txtConsole->SetSelText(u"cr then\r");
  frm->txtConsole->SetSelText(u"\nlf\r\n");
  EXPECT_TRUE(RunQtUntil(caught_up));

  // Everything up to that CR taken from the front, its LF left behind.
  const size_t cr = frm->txtConsole->Text().rfind(u"cr then\r") + 7;
  frm->txtConsole->SetSelStart(0);
  frm->txtConsole->SetSelLength(static_cast<int32_t>(cr + 1));
  frm->txtConsole->SetSelText(u"");
  EXPECT_EQ(frm->txtConsole->Text(), u"\nlf\r\n");
  EXPECT_TRUE(RunQtUntil(caught_up));

  // Any other change shows the whole text again.
  frm->txtConsole->SetSelStart(0);
  frm->txtConsole->SetSelLength(4);
  frm->txtConsole->SetSelText(u"LINE");
  EXPECT_TRUE(RunQtUntil(caught_up));
  EXPECT_EQ(console->toPlainText().left(4), "LINE");
}

// The kit's clients as the window shows them: an echo to everyone, a client
// that quits, and the count in the status bar's panel and the list.
TEST_F(QtWindow, StatusBarAndListFollowTheKitsClients) {
  std::vector<std::unique_ptr<harness::Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  clients[0]->Send("Hello everyone\r\n");
  for (auto& c : clients) EXPECT_EQ(c->ReadLine(), "ECHO:Hello everyone");
  clients[1]->Send("QUIT\r\n");
  EXPECT_TRUE(clients[1]->WaitClosed());
  // The tick brings the port and the client count to the status bar.
  ASSERT_TRUE(
      RunQtUntil([&] { return frm->StatusBar1->GetPanels().Item(2).Text() == u"Clients: 2"; }));
  const QList<QLabel*> panels = window->findChildren<QLabel*>();
  ASSERT_EQ(panels.size(), 8);
  EXPECT_TRUE(RunQtUntil([&] { return panels[1]->text() == "Clients: 2"; }))
      << panels[1]->text().toStdString();
  ASSERT_TRUE(RunQtUntil([&] { return list->count() == 2; }));
  EXPECT_EQ(list->item(0)->text(), "Unknown (1)");
  EXPECT_EQ(list->item(1)->text(), "Unknown (3)");
}

}  // namespace
