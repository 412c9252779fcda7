// The window in-process with the real kit (created through the automation
// runtime from a test registry), the real host libraries and loopback
// clients, the message loop pumped by the test: the idle time-out, the
// status panels, and a start the host refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "service_harness.h"
#include "tests/support/pump.h"
#include "tests/support/temp_dir.h"
#include "testsvc/frm_main.h"
#include "testsvc/number_text.h"

namespace {

using Lines = std::vector<std::string>;

// Port 0 lets the system choose a free port, so test runs do not collide; Start reads the real
// number from the console. The section carries the name the window starts its service under.
constexpr const char* kConfig =
    "[service SVCKIT32 Test]\n"
    "port = 0\n";

// One registry and host configuration for the whole test program.
class KitEnvironment : public ::testing::Environment {
 public:
  // Both variables must be set before a window first needs the kit, which is found through this
  // registry. The final 1 overwrites values from the caller's environment.
  void SetUp() override {
    setup_ = std::make_unique<harness::Sandbox>(kConfig);
    setenv("AUTOMATION_REGISTRY", setup_->registry().c_str(), 1);
    setenv("MXHOST_CONF", setup_->config().c_str(), 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // The runtime is closed before the directory with its registry goes away.
    CoUninitialize();
    setup_.reset();
  }

 private:
  std::unique_ptr<harness::Sandbox> setup_;
};

// The initializer runs before main, which registers the environment in time for the tests.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

// Handed to the test's clients as their way to wait: window and client share one thread, so the
// window can only answer while the loop is pumped.
void Pump(int) {
  win::PumpMessages(10);
}

class RealKitWindow : public ::testing::Test {
 protected:
  Lines console;
  std::unique_ptr<controls::Backend> backend =
      controls::MakeHeadlessBackend([this](const std::string& line) { console.push_back(line); });
  std::unique_ptr<testsvc::frmMain> frm;
  int port = -1;

  // A failed ASSERT leaves only this function, not the test that called it, and port then stays
  // -1.
  void Start() {
    frm = std::make_unique<testsvc::frmMain>(*backend);
    frm->Show();
    ASSERT_EQ(console.size(), 2u);
    const std::string prefix = "Listening on port ";
    ASSERT_EQ(console[1].rfind(prefix, 0), 0u) << console[1];
    port = std::stoi(console[1].substr(prefix.size()));
  }
  void TearDown() override {
    frm.reset();
    testsupport::PumpFor(20);
  }

  void Tick() {
    win::AdvanceTickCountForTesting(1000);
    win::PumpMessages(0);
    win::PumpMessages(0);
  }
  controls::Panel& Panel(int32_t i) { return frm->StatusBar1->GetPanels().Item(i); }
  bool ConsoleHas(size_t n) {
    return testsupport::PumpUntil([&] { return console.size() >= n; });
  }
};

TEST_F(RealKitWindow, IdleClientIsDroppedWithTwoLinesInOrder) {
  Start();
  harness::Client client(port, Pump);
  EXPECT_EQ(client.ReadLine(), "Welcome!");
  ASSERT_TRUE(ConsoleHas(3));
  EXPECT_EQ(console[2], "New client (1)");

  // Moves the clock 301 seconds at once, one past five minutes, for a client that has sent
  // nothing.
  win::AdvanceTickCountForTesting(301000);
  ASSERT_TRUE(ConsoleHas(5));
  // Skips the two start-up lines.
  EXPECT_EQ(Lines(console.begin() + 2, console.end()),
            (Lines{"New client (1)", "Client (1) idled out!", "Client (1) closed"}));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.Unread(), "");  // nothing is sent to an idle client
  EXPECT_EQ(frm->lstUsers->ListCount(), 0);
  Tick();
  EXPECT_EQ(Panel(2).Text(), u"Clients: 0");
}

TEST_F(RealKitWindow, PanelsAreWrittenOnlyWhenTheirTextChanges) {
  Start();
  EXPECT_EQ(Panel(1).Text(), u"Initializing...");
  EXPECT_EQ(Panel(1).TextWrites(), 1);  // Load
  EXPECT_EQ(Panel(2).Text(), u"Clients:");
  // No write yet: "Clients:" is the panel's design text, and the first tick adds the number.
  EXPECT_EQ(Panel(2).TextWrites(), 0);

  Tick();
  EXPECT_EQ(Panel(1).Text(), u"Listening on port " + testsvc::DecimalText(port));
  EXPECT_EQ(Panel(1).TextWrites(), 2);
  EXPECT_EQ(Panel(2).Text(), u"Clients: 0");
  EXPECT_EQ(Panel(2).TextWrites(), 1);
  // Two ticks with nothing new must leave both counts alone; the client below then adds one write
  // to panel 2 and none to panel 1.
  Tick();
  Tick();
  EXPECT_EQ(Panel(1).TextWrites(), 2);
  EXPECT_EQ(Panel(2).TextWrites(), 1);

  harness::Client client(port, Pump);
  EXPECT_EQ(client.ReadLine(), "Welcome!");
  Tick();
  EXPECT_EQ(Panel(2).Text(), u"Clients: 1");
  EXPECT_EQ(Panel(2).TextWrites(), 2);
  Tick();
  EXPECT_EQ(Panel(2).TextWrites(), 2);
  EXPECT_EQ(Panel(1).TextWrites(), 2);
}

TEST_F(RealKitWindow, RefusedStartKeepsInitializing) {
  testsupport::TempDir dir;
  const auto bad = dir.path() / "bad.conf";
  harness::WriteFile(bad, "[service SVCKIT32 Test]\nport = many\n");
  const std::string good = std::getenv("MXHOST_CONF");
  setenv("MXHOST_CONF", bad.c_str(), 1);
  frm = std::make_unique<testsvc::frmMain>(*backend);
  testing::internal::CaptureStderr();
  frm->Show();
  testing::internal::GetCapturedStderr();
  setenv("MXHOST_CONF", good.c_str(), 1);

  EXPECT_EQ(console, (Lines{"Starting service...", "Could not start service!"}));
  Tick();
  Tick();
  EXPECT_EQ(Panel(1).Text(), u"Initializing...");
  EXPECT_EQ(Panel(1).TextWrites(), 1);
  EXPECT_EQ(Panel(2).Text(), u"Clients: 0");
}

}  // namespace
