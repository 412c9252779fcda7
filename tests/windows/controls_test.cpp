// The window controls with the headless back end: text box selection and
// console lines, list box entries and selection, status bar panels, the
// timer on the message loop, and the message hook in the handler chain and
// through late binding.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/controls/controls.h"
#include "platform/windows/controls/msghook.h"
#include "tests/support/pump.h"

namespace {

using controls::Bounds;
using controls::PanelAutoSize;
using controls::PanelDesign;
using controls::PanelStyle;

// Members are destroyed in reverse order, so the form goes before its back end, and the back end
// before the lines its callback writes to; keep this order. The callback holds this, so the object
// must stay where it was built.
struct Headless {
  std::vector<std::string> lines;
  std::unique_ptr<controls::Backend> backend =
      controls::MakeHeadlessBackend([this](const std::string& line) { lines.push_back(line); });
  std::unique_ptr<controls::Form> form = backend->CreateForm();
};

TEST(TextBoxControl, SelStartClampsToTheEndAndEmptiesTheSelection) {
  controls::TextBox box;
  box.SetText(u"abcdef");
  box.SetSelStart(2);
  box.SetSelLength(3);
  EXPECT_EQ(box.SelText(), u"cde");
  // 100 lies past the six characters, so the start becomes 6, and setting it drops the
  // three-character selection made above.
  box.SetSelStart(100);
  EXPECT_EQ(box.SelStart(), 6);
  EXPECT_EQ(box.SelLength(), 0);
  box.SetSelStart(1);
  // From position 1 five characters remain, so a length of 100 is cut to 5.
  box.SetSelLength(100);
  EXPECT_EQ(box.SelLength(), 5);
  EXPECT_THROW(box.SetSelStart(-1), std::invalid_argument);
}

TEST(TextBoxControl, SelTextReplacesTheSelectionAndMovesTheCaret) {
  controls::TextBox box;
  box.SetText(u"hello world");
  box.SetSelStart(6);
  box.SetSelLength(5);
  box.SetSelText(u"there");
  EXPECT_EQ(box.Text(), u"hello there");
  // The caret ends up behind the inserted text: 6 plus the five characters of "there" is 11.
  EXPECT_EQ(box.SelStart(), 11);
  EXPECT_EQ(box.SelLength(), 0);
  box.SetSelStart(0);
  // Setting the start left nothing selected, so this is a plain insertion in front of the text.
  box.SetSelText(u">");
  EXPECT_EQ(box.Text(), u">hello there");
  EXPECT_EQ(box.SelStart(), 1);
}

// Appends at the end of the box, as the console does.
void Append(controls::TextBox& box, std::u16string_view text) {
  // Setting the start also empties the selection, so the next call inserts and replaces nothing.
  // Without it the text would go in wherever the caret was left, or over what was selected.
  box.SetSelStart(static_cast<int32_t>(box.Text().size()));
  box.SetSelText(text);
}

TEST(TextBoxScrollBack, DropsTheOldestWholeLinesPastTheBound) {
  struct Case {
    const char* what;
    size_t bound;
    std::vector<std::u16string> appends;
    std::u16string kept;
  };
  // Sizes count UTF-16 units, the CR LF included. "ab\r\n" is 4 and "cdef\r\n" is 6, so a bound of
  // 10 holds both and a bound of 9 leaves 6. With bound 8 the third append makes 3 + 3 + 7 = 13;
  // losing one line leaves 10, still too many, so a second goes and 7 stay.
  const std::vector<Case> cases = {
      {"exactly the bound stays whole", 10, {u"ab\r\n", u"cdef\r\n"}, u"ab\r\ncdef\r\n"},
      {"one over drops the oldest line", 9, {u"ab\r\n", u"cdef\r\n"}, u"cdef\r\n"},
      {"as many lines go as it takes", 8, {u"a\r\n", u"b\r\n", u"cdefg\r\n"}, u"cdefg\r\n"},
      {"a line longer than the bound goes with the rest", 5, {u"ab\r\n", u"cdefgh\r\n"}, u""},
      {"a lone CR or LF ends no line", 6, {u"a\rb\r\n", u"c\nd\r\n"}, u"c\nd\r\n"},
      {"a CR LF in two parts is one line end", 4, {u"ab\r", u"\ncd\r\n"}, u"cd\r\n"},
      {"an unfinished line is never cut", 3, {u"ab\r\n", u"cdefgh"}, u"cdefgh"},
      {"bound 0 keeps only an unfinished line", 0, {u"ab\r\n", u"cd\r\n", u"e"}, u"e"},
  };
  for (const Case& c : cases) {
    controls::TextBox box;
    box.SetScrollBack(c.bound);
    for (const std::u16string& text : c.appends) Append(box, text);
    EXPECT_EQ(box.Text(), c.kept) << c.what;
    // The caret stood at the end of the appended text, and a trim in front of it pulls it back by
    // as much as was removed.
    EXPECT_EQ(box.SelStart(), static_cast<int32_t>(c.kept.size())) << c.what;
  }
}

// Many appends through the storage's compactions: the box always holds the
// newest lines that fit, and the peer's copy, kept from what it is told,
// stays the same text.
TEST(TextBoxScrollBack, KeepsTheNewestLinesThatFitAndTellsThePeerEachChange) {
  // Keeps its copy from the reports alone, so a change that the box does not report, or reports at
  // a wrong place, shows up as a difference. It writes through a pointer, so the string has to
  // outlive the box that holds the peer.
  struct Mirror : controls::TextBoxPeer {
    std::u16string* copy;
    explicit Mirror(std::u16string* c) : copy(c) {}
    void TextReplaced(size_t start, std::u16string_view removed, std::u16string_view inserted,
                      std::u16string_view text) override {
      // Checked before the copy changes: the removed text must be what the copy holds at that
      // position.
      EXPECT_EQ(std::u16string_view(*copy).substr(start, removed.size()), removed);
      copy->replace(start, removed.size(), inserted);
      EXPECT_EQ(*copy, text);
    }
  };
  std::u16string copy;
  controls::TextBox box;
  box.AttachPeer(std::make_unique<Mirror>(&copy));
  constexpr size_t kBound = 100;
  box.SetScrollBack(kBound);
  std::vector<std::u16string> lines;
  for (int i = 0; i < 2000; ++i) {
    // The lines are 7 to 23 units long (5, then 0 to 16, then 2), so the number that fits in 100
    // keeps changing and the cuts fall at varying places.
    std::u16string line = u"line " + std::u16string(static_cast<size_t>(i % 17), u'x') + u"\r\n";
    lines.push_back(line);
    Append(box, line);
    std::u16string newest;
    // Collects lines from the newest back and stops at the first that does not fit. Going on to an
    // older, shorter one would leave a gap in the expected text.
    for (auto it = lines.rbegin(); it != lines.rend() && newest.size() + it->size() <= kBound; ++it)
      newest.insert(0, *it);
    ASSERT_EQ(box.Text(), newest) << "after line " << i;
  }
  EXPECT_EQ(copy, box.Text());
}

TEST(TextBoxScrollBack, ALowerBoundTrimsAtOnceAndTheSelectionMovesWithItsText) {
  controls::TextBox box;
  box.SetText(u"aa\r\nbb\r\ncc");
  box.SetSelStart(4);
  box.SetSelLength(2);
  // The text is 10 units long, and dropping "aa\r\n" leaves exactly 6. The selection started at 4,
  // the length of the dropped line, so it moves to 0 and still covers "bb".
  box.SetScrollBack(6);
  EXPECT_EQ(box.Text(), u"bb\r\ncc");
  EXPECT_EQ(box.SelText(), u"bb");
  EXPECT_EQ(box.SelStart(), 0);
  box.SetSelStart(1);
  box.SetSelLength(4);  // "b\r\nc"
  // Dropping "bb\r\n" takes three of the four selected characters with it. The start stops at 0,
  // and what remains of the selection is the first "c".
  box.SetScrollBack(2);
  EXPECT_EQ(box.Text(), u"cc");
  EXPECT_EQ(box.SelStart(), 0);
  EXPECT_EQ(box.SelText(), u"c");
  box.SetText(u"x\r\nyz");  // a new text is held to the bound as well
  EXPECT_EQ(box.Text(), u"yz");
  EXPECT_EQ(box.SelStart(), 0);
}

TEST(HeadlessConsole, WritesEachLineOnceAsItIsCompletedAndKeepsNone) {
  Headless h;
  auto box = h.backend->CreateTextBox(*h.form, {});
  EXPECT_EQ(box->ScrollBack(), 0u);
  // With scroll-back 0 a line leaves the box as soon as it is complete, so the text is empty again
  // right after this call.
  box->SetSelText(u"first\r\n");
  EXPECT_EQ(box->Text(), u"");
  box->SetSelText(u"second, in ");
  EXPECT_EQ(h.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(box->Text(), u"second, in ");
  // The first CR LF completes the part that waited in the box; the second ends an empty line,
  // which is written as an empty string and not skipped.
  box->SetSelText(u"two parts\r\n\r\n");
  // The box holds UTF-16 and the written lines are UTF-8, so the accented letter becomes two bytes
  // and the euro sign three.
  box->SetSelText(u"caf\u00e9 \u20ac\r\n");
  EXPECT_EQ(h.lines, (std::vector<std::string>{"first", "second, in two parts", "",
                                               "caf\xc3\xa9 \xe2\x82\xac"}));
  EXPECT_EQ(box->Text(), u"");
}

// A program that gives the box a scroll-back of its own: each line is still
// written once, whatever the trims do to the text behind it.
TEST(HeadlessConsole, WritesEachLineOnceWhenTheBoxKeepsSome) {
  Headless h;
  auto box = h.backend->CreateTextBox(*h.form, {});
  // Eight units hold two lines such as "l0\r\n" (4 each) but just one from "l10\r\n" on (5 each),
  // so the box is trimmed again and again and "l49\r\n" alone remains.
  box->SetScrollBack(8);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "l" + std::to_string(i);
    expected.push_back(line);
    Append(*box, std::u16string(line.begin(), line.end()) + u"\r\n");
  }
  EXPECT_EQ(h.lines, expected);
  EXPECT_EQ(box->Text(), u"l49\r\n");
}

TEST(ListBoxControl, EntriesCarryItemValuesAndNewIndex) {
  controls::ListBox list;
  EXPECT_EQ(list.NewIndex(), -1);
  EXPECT_EQ(list.ListIndex(), -1);
  list.AddItem(u"a");
  // NewIndex is the place of the entry just added, which is how a value gets attached to it right
  // after AddItem.
  list.SetItemData(list.NewIndex(), 10);
  list.AddItem(u"b");
  EXPECT_EQ(list.NewIndex(), 1);
  list.SetItemData(list.NewIndex(), 20);
  EXPECT_EQ(list.ListCount(), 2);
  EXPECT_EQ(list.List(1), u"b");
  EXPECT_EQ(list.ItemData(0), 10);
  EXPECT_EQ(list.ItemData(1), 20);
  // The removal resets NewIndex to -1 and moves "b" down to index 0 together with its value 20.
  list.RemoveItem(0);
  EXPECT_EQ(list.NewIndex(), -1);
  EXPECT_EQ(list.List(0), u"b");
  EXPECT_EQ(list.ItemData(0), 20);
  EXPECT_THROW(list.ItemData(1), std::out_of_range);
  EXPECT_THROW(list.ItemData(-1), std::out_of_range);
  EXPECT_THROW(list.RemoveItem(1), std::out_of_range);
  EXPECT_THROW(list.SetListIndex(1), std::out_of_range);
}

TEST(ListBoxControl, RemovingEntriesKeepsTheSelectionOnItsEntry) {
  controls::ListBox list;
  for (auto text : {u"a", u"b", u"c", u"d"}) list.AddItem(text);
  list.SetListIndex(2);  // "c"
  list.RemoveItem(3);
  EXPECT_EQ(list.ListIndex(), 2);
  // An entry in front of the selection goes, so the index drops from 2 to 1 and still means "c".
  list.RemoveItem(0);
  EXPECT_EQ(list.ListIndex(), 1);
  EXPECT_EQ(list.List(list.ListIndex()), u"c");
  // This removes the selected entry itself: the selection is cleared and does not pass to the
  // remaining "b".
  list.RemoveItem(1);
  EXPECT_EQ(list.ListIndex(), -1);
}

// Two text panels, then six whose text the control supplies. The tests address them by position
// counted from 1 (3 is Caps, 5 Ins, 7 Time), so changing their order changes what the tests check.
std::vector<PanelDesign> SomePanels() {
  return {{PanelStyle::Text, PanelAutoSize::Spring, 3180, 1440, u""},
          {PanelStyle::Text, PanelAutoSize::Contents, 795, 800, u"Clients:"},
          {PanelStyle::Caps, PanelAutoSize::Contents, 510, 500, u""},
          {PanelStyle::Num, PanelAutoSize::Contents, 495, 500, u""},
          {PanelStyle::Ins, PanelAutoSize::Contents, 495, 500, u""},
          {PanelStyle::Scrl, PanelAutoSize::Contents, 510, 500, u""},
          {PanelStyle::Time, PanelAutoSize::Contents, 795, 800, u""},
          {PanelStyle::Date, PanelAutoSize::Contents, 795, 800, u""}};
}

TEST(StatusBarControl, PanelsShowTheirDesignTextsAndTheControlsOwn) {
  Headless h;
  auto bar = h.backend->CreateStatusBar(*h.form, 345, SomePanels());
  controls::Panels& panels = bar->GetPanels();
  ASSERT_EQ(panels.Count(), 8);
  EXPECT_EQ(panels.Item(1).Text(), u"");
  EXPECT_EQ(panels.Item(2).Text(), u"Clients:");
  EXPECT_EQ(panels.Item(3).Text(), u"CAPS");
  EXPECT_EQ(panels.Item(4).Text(), u"NUM");
  EXPECT_EQ(panels.Item(5).Text(), u"INS");
  EXPECT_EQ(panels.Item(6).Text(), u"SCRL");
  // Headless, the lock states are unknown and show dimmed.
  EXPECT_FALSE(panels.Item(3).Enabled());
  EXPECT_FALSE(panels.Item(5).Enabled());
  // Toggling turns insert mode on, and panel 5 follows without a call to Update.
  bar->ToggleInsert();
  EXPECT_TRUE(panels.Item(5).Enabled());
  EXPECT_TRUE(bar->InsertMode());

  const std::u16string time = panels.Item(7).Text();
  // The text comes from the running clock, so its form is checked and not its value: five
  // characters with a colon in the middle.
  ASSERT_EQ(time.size(), 5u);
  EXPECT_EQ(time[2], u':');
  EXPECT_FALSE(panels.Item(8).Text().empty());
  EXPECT_THROW(panels.Item(0), std::out_of_range);
  EXPECT_THROW(panels.Item(9), std::out_of_range);
}

TEST(StatusBarControl, CountsOnlyTheProgramsWrites) {
  Headless h;
  auto bar = h.backend->CreateStatusBar(*h.form, 345, SomePanels());
  controls::Panels& panels = bar->GetPanels();
  panels.Item(1).SetText(u"x");
  // Writing the same text again still counts, hence the 2 below.
  panels.Item(1).SetText(u"x");
  // Whatever this call and the next put into the control's own panels must not count as a write.
  bar->Update();
  bar->ToggleInsert();
  EXPECT_EQ(panels.Item(1).TextWrites(), 2);
  EXPECT_EQ(panels.Item(5).TextWrites(), 0);
  EXPECT_EQ(panels.Item(7).TextWrites(), 0);
}

TEST(StatusBarControl, FormatsTimeAndDate) {
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so 99 and 11 mean December 1999.
  t.tm_year = 99;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 7;
  t.tm_min = 5;
  EXPECT_EQ(controls::StatusBar::FormatTime(t), u"07:05");
  EXPECT_EQ(controls::StatusBar::FormatDate(t), u"12/31/99");  // the C locale's short date
}

TEST(TimerControl, RaisesEveryIntervalWhileEnabled) {
  Headless h;
  controls::Timer timer(h.form->hWnd());
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  // No call to SetEnabled is needed: with an interval set, the timer runs.
  timer.SetInterval(1000);
  win::AdvanceTickCountForTesting(1000);
  win::PumpMessages(0);
  // A second pump with the clock standing still shows that one elapsed interval gives one tick.
  win::PumpMessages(0);
  EXPECT_EQ(ticks, 1);
  win::AdvanceTickCountForTesting(1000);
  win::PumpMessages(0);
  win::PumpMessages(0);
  EXPECT_EQ(ticks, 2);
  timer.SetEnabled(false);
  win::AdvanceTickCountForTesting(5000);
  win::PumpMessages(0);
  win::PumpMessages(0);
  EXPECT_EQ(ticks, 2);
}

TEST(TimerControl, LeavesTheWindowsOtherTimersAlone) {
  Headless h;
  controls::Timer timer(h.form->hWnd());
  int ticks = 0, others = 0;
  timer.OnTimer = [&] { ++ticks; };
  // The handler returns false, so it counts the message without keeping it from the handlers
  // behind it.
  win::AddMessageHandler(h.form->hWnd(),
                         [&](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM) {
                           if (msg == win::WM_TIMER && wp == 1) ++others;
                           return false;
                         });
  // A timer the program sets itself on the same window. The control must not take its WM_TIMER,
  // which carries wp 1, for its own; 600 ms covers the 500 ms period once.
  win::SetTimer(h.form->hWnd(), 1, 500);
  win::AdvanceTickCountForTesting(600);
  win::PumpMessages(0);
  win::PumpMessages(0);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(ticks, 0);
}

struct Seen {
  int32_t msg, wp, lp;
  bool operator==(const Seen&) const = default;
};

TEST(MsghookControl, RaisesSwitchedMessagesBeforeOlderHandlersAndPassesThemOn) {
  Headless h;
  const win::HWND hwnd = h.form->hWnd();
  std::vector<std::string> order;
  // This handler is in the chain before the hook and consumes what it gets. Newer handlers run
  // first, so the hook sees a message ahead of it; placed behind it, the hook would see none.
  win::AddMessageHandler(hwnd, [&](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) {
    if (msg >= 1024) order.push_back("window " + std::to_string(msg));
    return true;
  });
  controls::Msghook hook;
  std::vector<Seen> seen;
  hook.Message = [&](int32_t msg, int32_t wp, int32_t lp, int32_t& result) {
    EXPECT_EQ(result, 0);
    seen.push_back({msg, wp, lp});
    order.push_back("hook " + std::to_string(msg));
  };
  hook.SetHookWindow(hwnd);
  hook.SetIntercept(1024, true);
  hook.SetIntercept(1025, true);
  // Switched on and off again, so 1025 must reach the window without raising the hook.
  hook.SetIntercept(1025, false);
  EXPECT_EQ(hook.HookWindow(), hwnd);
  EXPECT_TRUE(hook.Intercept(1024));
  EXPECT_FALSE(hook.Intercept(1025));

  // Two 16-bit halves in one lp, 8 low and 10053 high. Together they make 658833416, below 2 to
  // the power 31, so the hook's 32-bit lp holds the value unchanged.
  win::PostMessage(hwnd, 1024, 7, 8 | (10053 << 16));
  win::PostMessage(hwnd, 1025, 9, 1);
  // Three entries are due: hook and window for 1024, the window alone for 1025.
  testsupport::PumpUntil([&] { return order.size() == 3; }, 2000);
  EXPECT_EQ(seen, (std::vector<Seen>{{1024, 7, 8 | (10053 << 16)}}));
  EXPECT_EQ(order, (std::vector<std::string>{"hook 1024", "window 1024", "window 1025"}));
}

TEST(MsghookControl, MovesToAnotherWindow) {
  Headless h;
  auto other = h.backend->CreateForm();
  controls::Msghook hook;
  int raised = 0;
  hook.Message = [&](int32_t, int32_t, int32_t, int32_t&) { ++raised; };
  hook.SetIntercept(1024, true);
  hook.SetHookWindow(h.form->hWnd());
  // The second call lets go of the first window; were it still hooked, the count below would be 2.
  // The switch for 1024 was set before both calls and stays on.
  hook.SetHookWindow(other->hWnd());
  win::PostMessage(h.form->hWnd(), 1024, 0, 0);
  win::PostMessage(other->hWnd(), 1024, 0, 0);
  win::PumpMessages(0);  // both are dispatched in this one pump
  EXPECT_EQ(raised, 1);
}

// Late binding: member id 1 is the window, member id 3 the per-message switch.
TEST(MsghookControl, PropertiesThroughIDispatch) {
  controls::Msghook hook;
  IDispatch* disp = &hook;
  // COM passes the new value of a property put as the named argument with this id.
  DISPID put_id = DISPID_PROPERTYPUT;

  VARIANT value;
  VariantInit(&value);
  // A 16-bit value goes in and the get below returns VT_I4, so the put converts it to the
  // property's 32-bit type.
  value.vt = VT_I2;
  value.iVal = 1234;
  DISPPARAMS put_window{&value, &put_id, 1, 1};
  ASSERT_EQ(
      disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_window, nullptr, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(hook.HookWindow(), 1234);

  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 1234);

  VARIANT args[2];  // reverse order: the value, then the index
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BOOL;
  args[0].boolVal = VARIANT_TRUE;
  args[1].vt = VT_I4;
  args[1].lVal = 1025;
  DISPPARAMS put_switch{args, &put_id, 2, 1};
  ASSERT_EQ(
      disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_switch, nullptr, nullptr, nullptr),
      S_OK);
  EXPECT_TRUE(hook.Intercept(1025));

  // A get takes the index alone, so this points at the second element and leaves the value out.
  DISPPARAMS get_switch{&args[1], nullptr, 1, 0};
  ASSERT_EQ(
      disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &get_switch, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);

  EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Id 3 exists but cannot be read without its index, which is a different error from the unknown
  // member above.
  EXPECT_EQ(disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  BSTR text = SysAllocString(u"not a number");
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_BSTR;
  bad.bstrVal = text;
  DISPPARAMS put_bad{&bad, &put_id, 1, 1};
  // 99 is no position in the argument list, so the 0 checked below must have been written by
  // Invoke: it names the argument that did not convert.
  UINT arg_err = 99;
  EXPECT_EQ(
      disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_bad, nullptr, nullptr, &arg_err),
      DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
  EXPECT_EQ(hook.HookWindow(), 1234);
  // Frees the string, which belongs to the variant since bstrVal was set.
  VariantClear(&bad);

  // Names are matched without regard to case: the lower-case form finds id 1. The strings are
  // writable arrays because the interface takes non-const pointers.
  OLECHAR name1[] = u"hookwindow";
  OLECHAR name2[] = u"Intercept";
  OLECHAR name3[] = u"Other";
  LPOLESTR names[] = {name1, name2, name3};
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &names[0], 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &names[1], 1, 0, &id), S_OK);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &names[2], 1, 0, &id), DISP_E_UNKNOWNNAME);
  // The variable still held 3 from the lookup before, so a failed lookup overwrites it.
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST(HeadlessForm, LoadOnceThenActivate) {
  Headless h;
  std::vector<std::string> events;
  h.form->Load = [&] { events.push_back("Load"); };
  h.form->Activate = [&] { events.push_back("Activate"); };
  h.form->Show();
  // The form is loaded and active by now, so a second Show raises neither event.
  h.form->Show();
  EXPECT_EQ(events, (std::vector<std::string>{"Load", "Activate"}));
  EXPECT_TRUE(h.form->Loaded());
}

TEST(HeadlessMessageBox, AnswersNoWithoutAnAnswerer) {
  Headless h;
  // With nobody to ask, the answer depends on the buttons: No to a yes/no question, OK where that
  // is the one choice.
  EXPECT_EQ(h.backend->MsgBox(u"Remove?", controls::vbYesNo, u"t"), controls::vbNo);
  EXPECT_EQ(h.backend->MsgBox(u"Note", controls::vbOKOnly, u"t"), controls::vbOK);
  std::u16string asked;
  auto answering = controls::MakeHeadlessBackend(
      {}, [&](const std::u16string& prompt, int32_t style, const std::u16string& title) {
        // vbYesNo is 4, so the sum is the character 4; this works for styles from 0 to 9.
        asked = title + u"|" + prompt + u"|" + static_cast<char16_t>(u'0' + style);
        return controls::vbYes;
      });
  EXPECT_EQ(answering->MsgBox(u"Remove x?", controls::vbYesNo, u"Boot"), controls::vbYes);
  EXPECT_EQ(asked, u"Boot|Remove x?|4");
}

}  // namespace
