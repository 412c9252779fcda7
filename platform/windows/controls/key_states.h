// Reading the lock-key states from the window system the Qt back end runs on.
#pragma once

#include "platform/windows/controls/controls.h"

namespace controls {

// Caps, Num and Scroll Lock from the X server's keyboard indicators when Qt
// runs on X11 and the indicators are known; empty states otherwise.
KeyStates ReadWindowSystemKeyStates();

}  // namespace controls
