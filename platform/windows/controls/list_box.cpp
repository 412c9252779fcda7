// The list box: entries with their item values, and the selection.
#include <stdexcept>

#include "platform/windows/controls/controls.h"

namespace controls {

size_t ListBox::At(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size())
    throw std::out_of_range("list index " + std::to_string(index) + " outside the list");
  return static_cast<size_t>(index);
}

void ListBox::AddItem(std::u16string text) {
  // The cap keeps the count and every index within int32_t.
  if (items_.size() >= static_cast<size_t>(INT32_MAX)) throw std::length_error("list box full");
  items_.push_back({std::move(text), 0});
  new_index_ = static_cast<int32_t>(items_.size()) - 1;
  if (peer_) peer_->ItemAdded(new_index_, items_.back().text);
}

std::u16string ListBox::List(int32_t index) const {
  return items_[At(index)].text;
}

int32_t ListBox::ItemData(int32_t index) const {
  return items_[At(index)].data;
}

void ListBox::SetItemData(int32_t index, int32_t value) {
  items_[At(index)].data = value;
}

void ListBox::RemoveItem(int32_t index) {
  // Checked before anything changes, so a bad index throws with the list and the selection intact.
  const size_t at = At(index);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
  new_index_ = -1;
  // The peer drops its entry first; the selection index sent afterwards counts in the shortened
  // list.
  if (peer_) peer_->ItemRemoved(index);
  if (list_index_ == index) {
    list_index_ = -1;
    if (peer_) peer_->SelectionChanged(list_index_);
  } else if (list_index_ > index) {
    // With entry 5 selected, removing entry 2 makes the same entry number 4. Removing an entry
    // below the selected one needs no change.
    --list_index_;
    if (peer_) peer_->SelectionChanged(list_index_);
  }
}

void ListBox::SetListIndex(int32_t index) {
  // Called only for its range check; -1 is let through to clear the selection.
  if (index != -1) At(index);
  list_index_ = index;
  if (peer_) peer_->SelectionChanged(list_index_);
}

void ListBox::SelectedByOperator(int32_t index) {
  // The peer is not told, since the change came from it. A row outside the list counts as no
  // selection.
  list_index_ = (index >= 0 && static_cast<size_t>(index) < items_.size()) ? index : -1;
}

void ListBox::RaiseDblClick() {
  if (DblClick) DblClick();
}

}  // namespace controls
