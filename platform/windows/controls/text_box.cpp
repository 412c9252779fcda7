// The text box: its text and selection, changed through the selection, and
// the scroll-back bound that drops its oldest whole lines.
#include <stdexcept>
#include <utility>

#include "platform/windows/controls/controls.h"

namespace controls {

// Keeps text and selection in step and reports every text change to the peer as a position, the
// old text and the new. Dropped lines may linger at the start of the storage, so front_ marks
// where the live text begins and selection offsets count from there. Both ways of writing finish
// by trimming to the scroll-back bound, which can send the peer a second replacement.
void TextBox::SetText(std::u16string text) {
  if (text.size() > kCapacity) throw std::length_error("text box full");
  const std::u16string old = std::exchange(text_, std::move(text));
  const size_t old_front = std::exchange(front_, 0);
  sel_start_ = 0;
  sel_length_ = 0;
  if (peer_) peer_->TextReplaced(0, std::u16string_view(old).substr(old_front), text_, text_);
  TrimToScrollBack();
}

void TextBox::SetSelStart(int32_t start) {
  if (start < 0) throw std::invalid_argument("SelStart below 0");
  sel_start_ = static_cast<size_t>(start) > Size() ? static_cast<int32_t>(Size()) : start;
  sel_length_ = 0;
}

void TextBox::SetSelLength(int32_t length) {
  if (length < 0) throw std::invalid_argument("SelLength below 0");
  // Measured from the current start, so the start must be set first: with 10 characters and start
  // 7, a length of 5 becomes 3.
  const size_t room = Size() - static_cast<size_t>(sel_start_);
  sel_length_ = static_cast<size_t>(length) > room ? static_cast<int32_t>(room) : length;
}

std::u16string TextBox::SelText() const {
  return std::u16string(
      Text().substr(static_cast<size_t>(sel_start_), static_cast<size_t>(sel_length_)));
}

void TextBox::SetSelText(std::u16string_view text) {
  const size_t start = static_cast<size_t>(sel_start_);
  const size_t removed = static_cast<size_t>(sel_length_);
  // Checked before anything changes, so a refused insertion leaves text and selection as they
  // were.
  if (Size() - removed + text.size() > kCapacity) throw std::length_error("text box full");
  // The peer is told what went, which the replacement overwrites.
  const std::u16string old = removed ? SelText() : std::u16string();
  text_.replace(front_ + start, removed, text);
  sel_start_ = static_cast<int32_t>(start + text.size());
  sel_length_ = 0;
  if (peer_) peer_->TextReplaced(start, old, text, Text());
  TrimToScrollBack();
}

void TextBox::SetScrollBack(size_t characters) {
  scroll_back_ = characters;
  TrimToScrollBack();
}

void TextBox::TrimToScrollBack() {
  const std::u16string_view text = Text();
  size_t cut = 0;
  // Cuts after whole line breaks only: with a bound of 5, "abc\r\ndef" loses 5 characters and
  // keeps "def". A last line without a break stays, however long.
  while (text.size() - cut > scroll_back_) {
    const size_t end = text.find(u"\r\n", cut);
    if (end == std::u16string_view::npos) break;
    cut = end + 2;
  }
  if (cut == 0) return;

  const size_t sel_begin = static_cast<size_t>(sel_start_);
  const size_t sel_end = sel_begin + static_cast<size_t>(sel_length_);
  // Selection ends inside the cut move to 0: after a cut of 5, a selection from 3 to 7 becomes 0
  // to 2.
  const size_t new_start = sel_begin > cut ? sel_begin - cut : 0;
  const size_t new_end = sel_end > cut ? sel_end - cut : 0;
  sel_start_ = static_cast<int32_t>(new_start);
  sel_length_ = static_cast<int32_t>(new_end - new_start);

  // The dropped lines stay in the storage, unmoved, until the peer has seen them.
  front_ += cut;
  if (peer_) peer_->TextReplaced(0, text.substr(0, cut), {}, Text());
  // Erasing only once the dropped part outgrows the live text means each erase moves fewer
  // characters than it frees.
  if (front_ > Size()) {
    text_.erase(0, front_);
    front_ = 0;
  }
}

}  // namespace controls
