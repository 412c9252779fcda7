// The chat end to end: the program as a child process, with the installed kit
// registered into a registry of the test's own, and TCP clients on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "chat-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process with these variables set in place of the test's own;
// its standard output and error come back through pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A registry with the installed kit in it, and a host configuration.
class Sandbox {
 public:
  explicit Sandbox(const std::string& host_config = "") {
    std::ofstream(config()) << host_config;
    Child regsvr = Spawn({REGSVR_PATH, KIT_PATH}, {{"AUTOMATION_REGISTRY", registry()}});
    const std::string said = ReadAll(regsvr.out) + ReadAll(regsvr.err);
    if (WaitExit(regsvr.pid) != 0) throw std::runtime_error("regsvr failed: " + said);
  }
  std::string registry() const { return (dir_.path() / "registry").string(); }
  std::string config() const { return (dir_.path() / "host.conf").string(); }

 private:
  TempDir dir_;
};

// The chat program, its log lines read from its standard output.
class ChatProgram {
 public:
  explicit ChatProgram(const Sandbox& sandbox, std::vector<std::string> args = {}) {
    args.insert(args.begin(), CHAT_PATH);
    child_ = Spawn(
        args, {{"AUTOMATION_REGISTRY", sandbox.registry()}, {"MXHOST_CONF", sandbox.config()}});
    fcntl(child_.out, F_SETFL, O_NONBLOCK);
  }
  ~ChatProgram() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
    close(child_.out);
    close(child_.err);
  }
  ChatProgram(const ChatProgram&) = delete;
  ChatProgram& operator=(const ChatProgram&) = delete;

  // Waits for a log line equal to `line`.
  bool WaitForLog(const std::string& line, int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = 0;; ++i) {
      while (i >= lines_.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return false;
      }
      if (lines_[i] == line) return true;
    }
  }

  // The port of "chat: listening on port N"; -1 when it did not come.
  int Port() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const std::string prefix = "chat: listening on port ";
    for (size_t i = 0; Clock::now() < deadline;) {
      for (; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return std::stoi(lines_[i].substr(prefix.size()));
      if (!Read(100) && ended_) return -1;
    }
    return -1;
  }

  // Stops it with `sig`; its exit status and everything it wrote to standard error.
  int Stop(int sig, std::string* errors = nullptr) {
    if (sig) kill(child_.pid, sig);
    const int status = WaitExit(child_.pid);
    child_.pid = -1;
    const std::string said = ReadAll(child_.err);
    child_.err = -1;
    if (errors) *errors = said;
    return status;
  }

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  // Takes in what arrives within timeout_ms; false when nothing did.
  bool Read(int timeout_ms) {
    pollfd p{child_.out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(child_.out, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  Child child_;
  std::string pending_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A chat user on a loopback connection.
class User {
 public:
  explicit User(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~User() { close(fd_); }
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  void Say(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send failed");
  }

  // The next line without its CR LF; nothing when none came in time or the
  // connection ended.
  std::optional<std::string> Hear(int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (const size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (closed_ || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        buffer_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // The next line that is not `skip`.
  std::optional<std::string> HearBesides(const std::string& skip) {
    std::optional<std::string> line;
    while ((line = Hear()) && *line == skip) {
    }
    return line;
  }

  // Nothing more arrives and the connection ends.
  bool HearsTheEnd(int timeout_ms = 5000) {
    const std::optional<std::string> more = Hear(timeout_ms);
    return !more && closed_;
  }

  // Nothing arrives for `ms`.
  bool QuietFor(int ms) { return !Hear(ms) && !closed_; }

 private:
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

constexpr const char* kWelcome =
    "* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /quit)";

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = chat_.Port();
    ASSERT_GT(port_, 0) << testing::PrintToString(chat_.Lines());
  }

  // A user who has chosen `name` and is in the lobby.
  std::unique_ptr<User> Join(const std::string& name) {
    auto user = std::make_unique<User>(port_);
    EXPECT_EQ(user->Hear(), kWelcome);
    user->Say("/nick " + name);
    EXPECT_EQ(user->Hear(), "* You are " + name + ", in lobby");
    return user;
  }

  Sandbox sandbox_;
  ChatProgram chat_{sandbox_};
  int port_ = -1;
};

TEST_F(ChatTest, NamesRoomsAndWho) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 is bob"));

  bob->Say("hello, alice");
  EXPECT_EQ(alice->Hear(), "bob: hello, alice");
  EXPECT_EQ(bob->Hear(), "bob: hello, alice");

  bob->Say("/join dev");
  EXPECT_EQ(bob->Hear(), "* You are in dev");
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  bob->Say("anyone here?");
  EXPECT_EQ(bob->Hear(), "bob: anyone here?");
  EXPECT_TRUE(alice->QuietFor(200));

  auto carol = Join("carol");
  carol->Say("/join dev");
  EXPECT_EQ(carol->Hear(), "* You are in dev");
  EXPECT_EQ(bob->Hear(), "* carol joined dev");
  EXPECT_EQ(alice->Hear(), "* carol joined lobby");
  EXPECT_EQ(alice->Hear(), "* carol left lobby");
  carol->Say("/who");
  EXPECT_EQ(carol->Hear(), "* In dev: bob, carol");
  alice->Say("/who");
  EXPECT_EQ(alice->Hear(), "* In lobby: alice");

  bob->Say("/nick robert");
  EXPECT_EQ(bob->Hear(), "* You are now robert");
  EXPECT_EQ(carol->Hear(), "* bob is now robert");
  carol->Say("/join dev");
  EXPECT_EQ(carol->Hear(), "* You are in dev already");
}

TEST_F(ChatTest, RefusalsSayWhatIsWrong) {
  auto alice = Join("alice");
  User newcomer(port_);
  EXPECT_EQ(newcomer.Hear(), kWelcome);
  struct Case {
    User* user;
    const char* line;
    const char* answer;
  } cases[] = {
      {&newcomer, "hello", "* Choose a name first: /nick NAME"},
      {&newcomer, "/join dev", "* Choose a name first: /nick NAME"},
      {&newcomer, "/who", "* Choose a name first: /nick NAME"},
      {&newcomer, "/nick ALICE", "* ALICE is taken"},
      {&newcomer, "/nick", "* A name is 1 to 16 letters, digits, - or _"},
      {&newcomer, "/nick two words", "* A name is 1 to 16 letters, digits, - or _"},
      {&newcomer, "/nick seventeen-letters", "* A name is 1 to 16 letters, digits, - or _"},
      {alice.get(), "/join no/slash", "* A room is 1 to 16 letters, digits, - or _"},
      {alice.get(), "/dance", "* Unknown command /dance (try /nick, /join, /who, /quit)"},
  };
  for (const Case& c : cases) {
    c.user->Say(c.line);
    EXPECT_EQ(c.user->Hear(), c.answer) << c.line;
  }
  alice->Say("");  // an empty line says nothing
  EXPECT_TRUE(alice->QuietFor(200));
  newcomer.Say("/nick sixteen-letters");
  EXPECT_EQ(newcomer.Hear(), "* You are sixteen-letters, in lobby");
}

// Text crosses as one byte per character of the code page, both ways.
TEST_F(ChatTest, EightBitTextPassesThrough) {
  auto alice = Join("alice");
  alice->Say("caf\xE9 \x80 \xFF");
  EXPECT_EQ(alice->Hear(), "alice: caf\xE9 \x80 \xFF");
}

TEST_F(ChatTest, QuitSaysByeClosesAndTellsTheRoom) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  bob->Say("/quit");
  EXPECT_EQ(bob->Hear(), "* Bye, bob");
  EXPECT_TRUE(bob->HearsTheEnd());
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 quit"));
  alice->Say("/who");
  EXPECT_EQ(alice->Hear(), "* In lobby: alice");

  User shy(port_);  // takes record 2 again: nothing of bob's is left in it
  EXPECT_EQ(shy.Hear(), kWelcome);
  shy.Say("/quit");
  EXPECT_EQ(shy.Hear(), "* Bye");
  EXPECT_TRUE(shy.HearsTheEnd());
  EXPECT_TRUE(alice->QuietFor(200));
}

TEST_F(ChatTest, APeerThatHangsUpLeavesTheRoom) {
  auto alice = Join("alice");
  {
    auto bob = Join("bob");
    EXPECT_EQ(alice->Hear(), "* bob joined lobby");
  }
  EXPECT_EQ(alice->Hear(), "* bob left lobby");
  EXPECT_TRUE(chat_.WaitForLog("chat: client 2 left"));
}

// A user who sends no line is warned, then disconnected; another who keeps
// talking is not, though both hear the same traffic.
TEST(ChatIdle, WarnedThenDisconnected) {
  Sandbox sandbox;
  ChatProgram chat{sandbox, {"--idle", "3", "--warn", "2"}};
  const int port = chat.Port();
  ASSERT_GT(port, 0) << testing::PrintToString(chat.Lines());
  User quiet(port), talker(port);
  EXPECT_EQ(quiet.Hear(), kWelcome);
  EXPECT_EQ(talker.Hear(), kWelcome);
  quiet.Say("/nick quiet");
  EXPECT_EQ(quiet.Hear(), "* You are quiet, in lobby");
  talker.Say("/nick talker");
  EXPECT_EQ(talker.Hear(), "* You are talker, in lobby");
  EXPECT_EQ(quiet.Hear(), "* talker joined lobby");

  // The talker, idle as long, may be warned as well; its line restarts its time.
  const std::string warning = "* Idle: send a line within 2 s or be disconnected";
  const auto start = Clock::now();
  EXPECT_EQ(quiet.Hear(), warning);
  talker.Say("still here");
  EXPECT_EQ(talker.HearBesides(warning), "talker: still here");
  EXPECT_EQ(quiet.Hear(), "talker: still here");
  EXPECT_EQ(quiet.Hear(), "* Disconnected: no line for 3 s");
  EXPECT_TRUE(quiet.HearsTheEnd());
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));  // not before its time
  EXPECT_EQ(talker.HearBesides(warning), "* quiet idled out of lobby");
  talker.Say("/who");
  EXPECT_EQ(talker.HearBesides(warning), "* In lobby: talker");
  EXPECT_TRUE(chat.WaitForLog("chat: client 1 idled out"));
  EXPECT_EQ(chat.Stop(SIGTERM), 0);
}

TEST(ChatProgramStart, BadArgumentsAreRefused) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--loud"}, "chat: unknown argument '--loud'\n"},
      {{"--idle"}, "chat: --idle needs a number of seconds, 1 to 86400\n"},
      {{"--idle", "0"}, "chat: --idle needs a number of seconds, 1 to 86400\n"},
      {{"--warn", "5s"}, "chat: --warn needs a number of seconds, 1 to 86400\n"},
      {{"--idle", "60", "--warn", "60"}, "chat: --warn (60) must be less than --idle (60)\n"},
  };
  for (const Case& c : cases) {
    ChatProgram chat{sandbox, c.args};
    std::string errors;
    EXPECT_EQ(chat.Stop(0, &errors), 2) << c.error;
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), c.error);
  }
}

// A start the host refuses ends the program, and the host's line says why.
TEST(ChatProgramStart, APortInUseIsNamed) {
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  Sandbox sandbox("[service SVCKIT32 Chat]\nport = " + port + "\n");
  ChatProgram chat{sandbox};
  std::string errors;
  EXPECT_EQ(chat.Stop(0, &errors), 1);
  EXPECT_EQ(errors, "mxhost: service \"SVCKIT32 Chat\" not started: cannot bind 127.0.0.1:" + port +
                        ": Address already in use (WSA error 10048)\n"
                        "chat: the host did not start the service (its reason is above)\n");
  close(held);
}

TEST(ChatProgramStart, AKitThatIsNotRegisteredIsNamed) {
  Sandbox sandbox;
  fs::remove(sandbox.registry());
  ChatProgram chat{sandbox};
  std::string errors;
  EXPECT_EQ(chat.Stop(0, &errors), 1);
  EXPECT_EQ(errors,
            "chat: cannot create SVCKIT32.Clients (0x80040154): class "
            "{6C0616F1-470E-43A2-8F84-3347748BE241} is not registered in " +
                sandbox.registry() + "\n");
}

}  // namespace
