// Renders the picture of the kittest window that the README shows: the
// window with the Qt back end on Qt's offscreen platform, the real kit in a
// registry of its own, three loopback clients of which one has said hello to
// everyone and one has quit. Always offscreen, so the picture is the same
// with or without a display (and has no desktop's title bar). Run by the
// docs step (scripts/docs.sh, or the `docs` target), not by the tests:
//
//   kittest_window_picture docs/kittest-window.png
//
// Any step that does not come about is an error, and no picture is written.
#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/controls/qt_backend.h"
#include "service_harness.h"
#include "testsvc/frm_main.h"

namespace {

constexpr const char* kConfig = "[service SVCKIT32 Test]\nport = 0\n";
constexpr const char* kTitle = "QORN Service Kit for VB Test Service";

void RunQt(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Lets Qt's loop (and through it the message loop) run until done() holds;
// `what` names it when it does not come within 10 s.
void RunQtUntil(const std::function<bool()>& done, const std::string& what) {
  const auto deadline = harness::Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (harness::Clock::now() >= deadline) throw std::runtime_error("no " + what + " within 10 s");
    RunQt(10);
  }
}

void Expect(const std::optional<std::string>& line, const std::string& want) {
  if (line != want)
    throw std::runtime_error("expected \"" + want + "\", got " +
                             (line ? "\"" + *line + "\"" : std::string("nothing")));
}

int Render(const std::string& file) {
  const harness::Sandbox setup{kConfig};
  setenv("AUTOMATION_REGISTRY", setup.registry().c_str(), 1);
  setenv("MXHOST_CONF", setup.config().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (CoInitialize(nullptr) != S_OK) throw std::runtime_error("CoInitialize failed");
  int argc = 1;
  char name[] = "kittest_window_picture";
  char* argv[] = {name, nullptr};
  std::unique_ptr<controls::Backend> backend = controls::MakeQtBackend(argc, argv);
  auto frm = std::make_unique<testsvc::frmMain>(*backend);
  frm->Show();
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == kTitle) window = w;
  if (!window) throw std::runtime_error("no window titled \"" + std::string(kTitle) + "\"");

  // The port, from the console's second line.
  const std::string prefix = "Listening on port ";
  int port = -1;
  RunQtUntil(
      [&] {
        const std::u16string_view text = frm->txtConsole->Text();
        const size_t at = text.find(u"Listening on port ");
        if (at == std::u16string_view::npos) return false;
        port = 0;
        for (size_t i = at + prefix.size(); i < text.size() && text[i] >= u'0' && text[i] <= u'9';
             ++i)
          port = port * 10 + (text[i] - u'0');
        return port > 0;
      },
      "\"" + prefix + "N\" on the console");

  auto idle = [](int) { RunQt(10); };
  std::vector<std::unique_ptr<harness::Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<harness::Client>(port, idle));
    Expect(clients.back()->ReadLine(), "Welcome!");
  }
  clients[0]->Send("Hello everyone\r\n");
  for (auto& c : clients) Expect(c->ReadLine(), "ECHO:Hello everyone");
  clients[1]->Send("QUIT\r\n");
  if (!clients[1]->WaitClosed()) throw std::runtime_error("the client that quit was not closed");
  // The tick brings the port and the client count to the status bar.
  RunQtUntil([&] { return frm->StatusBar1->GetPanels().Item(2).Text() == u"Clients: 2"; },
             "\"Clients: 2\" in the status bar");
  RunQtUntil([&] { return frm->lstUsers->ListCount() == 2; }, "two entries in the client list");

  const QPixmap picture = window->grab();
  if (!picture.save(QString::fromStdString(file), "PNG"))
    throw std::runtime_error("cannot write " + file);
  std::printf("kittest_window_picture: %s (%dx%d)\n", file.c_str(), picture.width(),
              picture.height());
  clients.clear();
  frm.reset();
  backend.reset();
  CoUninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kittest_window_picture FILE.png\n");
    return 2;
  }
  try {
    return Render(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kittest_window_picture: %s\n", e.what());
    return 1;
  }
}
