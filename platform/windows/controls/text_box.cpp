// The text box: its text and selection, changed through the selection.
#include <stdexcept>

#include "controls.h"

namespace controls {

namespace {
// Positions are 32-bit, so this is all a text box can hold.
constexpr size_t kCapacity = INT32_MAX;
}  // namespace

void TextBox::SetText(std::u16string text) {
  if (text.size() > kCapacity) throw std::length_error("text box full");
  const size_t removed = text_.size();
  text_ = std::move(text);
  sel_start_ = 0;
  sel_length_ = 0;
  if (peer_) peer_->TextReplaced(0, removed, text_, text_);
}

void TextBox::SetSelStart(int32_t start) {
  if (start < 0) throw std::invalid_argument("SelStart below 0");
  sel_start_ =
      static_cast<size_t>(start) > text_.size() ? static_cast<int32_t>(text_.size()) : start;
  sel_length_ = 0;
}

void TextBox::SetSelLength(int32_t length) {
  if (length < 0) throw std::invalid_argument("SelLength below 0");
  const size_t room = text_.size() - static_cast<size_t>(sel_start_);
  sel_length_ = static_cast<size_t>(length) > room ? static_cast<int32_t>(room) : length;
}

std::u16string TextBox::SelText() const {
  return text_.substr(static_cast<size_t>(sel_start_), static_cast<size_t>(sel_length_));
}

void TextBox::SetSelText(std::u16string_view text) {
  const size_t start = static_cast<size_t>(sel_start_);
  const size_t removed = static_cast<size_t>(sel_length_);
  if (text_.size() - removed + text.size() > kCapacity) throw std::length_error("text box full");
  text_.replace(start, removed, text);
  sel_start_ = static_cast<int32_t>(start + text.size());
  sel_length_ = 0;
  if (peer_) peer_->TextReplaced(start, removed, text, text_);
}

}  // namespace controls
