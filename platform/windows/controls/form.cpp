// The form: its window handle, placement, caption, icon and its Load and
// Activate events.
#include "platform/windows/controls/controls.h"

namespace controls {

Form::Form() : hwnd_(win::CreateMessageWindow()) {}

Form::~Form() {
  // The peer goes before the window handle, because it may still refer to this form while it is
  // torn down.
  peer_.reset();
  win::DestroyWindow(hwnd_);
}

void Form::Move(const Bounds& window) {
  placement_ = window;
  if (peer_) peer_->Place(placement_);
}

void Form::SetCaption(std::u16string caption) {
  caption_ = std::move(caption);
  if (peer_) peer_->SetCaption(caption_);
}

void Form::SetIcon(std::vector<std::string> png_pictures) {
  icon_ = std::move(png_pictures);
  if (peer_) peer_->SetIcon(icon_);
}

void Form::Show() {
  if (!loaded_) {
    // Set before Load runs, so a Load handler that calls Show itself does not raise Load again.
    loaded_ = true;
    if (Load) Load();
  }
  if (peer_) peer_->Show();
}

void Form::Refresh() {
  if (peer_) peer_->Refresh();
}

void Form::RaiseActivate() {
  if (Activate) Activate();
}

// A new peer is brought up to date with whatever was set before it came, but it is not shown until
// the next Show. A null peer just detaches the old one.
void Form::AttachPeer(std::unique_ptr<FormPeer> peer) {
  peer_ = std::move(peer);
  if (!peer_) return;
  peer_->Place(placement_);
  peer_->SetCaption(caption_);
  peer_->SetIcon(icon_);
}

}  // namespace controls
