// The line protocol of the test service: the greeting, the commands QUIT and
// CONTEXT, the echo of every other line to every client, and the console
// lines and list entries that follow clients as they come and go.
#include <cstdio>

#include "frm_main.h"
#include "number_text.h"

namespace testsvc {

namespace {

constexpr size_t kContextTextLength = 200;  // the text of spaces GetContextInfo is given
constexpr int32_t kContextTextArgument = 100;

std::u16string_view TrimBlanks(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u' ');
  return text.substr(first, last - first + 1);
}

// The text upper-cased is the word (in capitals). Only a-z matter: the
// words are ASCII, and no other character of the code page upper-cases into
// ASCII. Compared in place, since every line that is no command is echoed
// and should cost nothing more.
bool IsWord(std::u16string_view text, std::u16string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != word[i]) return false;
  }
  return true;
}

std::u16string UpToFirstZero(const std::array<char16_t, 72>& field) {
  size_t n = 0;
  while (n < field.size() && field[n] != 0) ++n;
  return std::u16string(field.data(), n);
}

}  // namespace

void frmMain::ClientWelcome(int32_t ClientHandle) {
  AddText(*txtConsole, u"New client (" + DecimalText(ClientHandle) + u")");
  lstUsers->AddItem(u"Unknown (" + DecimalText(ClientHandle) + u")");
  lstUsers->SetItemData(lstUsers->NewIndex(), ClientHandle);
  Kit.SetFlag(ClientHandle, 1, 0);
  Kit.SendData(ClientHandle, u"Welcome!");
}

void frmMain::ClientHandler(const std::u16string& DataStr, int32_t ClientHandle) {
  const size_t colon = DataStr.find(u':');
  const std::u16string_view line(DataStr);
  const std::u16string_view command = TrimBlanks(line.substr(0, colon));
  const std::u16string_view argument =
      colon == std::u16string::npos ? std::u16string_view() : line.substr(colon + 1);

  if (IsWord(command, u"CONTEXT")) {
    hostapi::ContextInfo info{};
    // A number beyond 32 bits names no context the host could know: the
    // record stays as it was, all zero.
    if (const std::optional<int32_t> context = ReadInt32(argument)) {
      std::u16string spaces(kContextTextLength, u' ');
      try {
        host_.GetContextInfo(*context, spaces, kContextTextArgument, info);
      } catch (const hostapi::HostError& e) {
        std::fprintf(stderr, "kittest: GetContextInfo: %s\n", e.what());
      }
    }
    AddText(*txtConsole, u"User Name: " + UpToFirstZero(info.UserName));
    AddText(*txtConsole, u"");
  } else if (IsWord(command, u"QUIT")) {
    Kit.CloseWhenDoneSending(ClientHandle);
    Kit.SendData(ClientHandle, u"Bye!");
    ClientClosed(ClientHandle);
  } else {
    // Every client gets the same text: it is made once for the line.
    const ClientsRef::Text echo(u"ECHO:", DataStr);
    int32_t k = 0;
    for (;;) {
      k = Kit.IterateClients(k);
      if (k <= 0) break;
      Kit.SendData(k, echo);
    }
  }
}

void frmMain::ClientClosed(int32_t ClientHandle) {
  AddText(*txtConsole, u"Client (" + DecimalText(ClientHandle) + u") closed");
  const int32_t count = lstUsers->ListCount();
  for (int32_t i = 0; i < count; ++i) {
    if (lstUsers->ItemData(i) == ClientHandle) {
      lstUsers->RemoveItem(i);
      break;
    }
  }
}

void frmMain::ClientIdledOut(int32_t ClientHandle) {
  AddText(*txtConsole, u"Client (" + DecimalText(ClientHandle) + u") idled out!");
  ClientClosed(ClientHandle);
  Kit.CloseClient(ClientHandle);
}

}  // namespace testsvc
