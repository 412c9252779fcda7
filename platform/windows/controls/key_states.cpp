// Lock-key states from the X server's named keyboard indicators. Qt's
// headers come first: X11's macros (None, Bool, KeyPress, ...) would break
// them.
#include "platform/windows/controls/key_states.h"

#include <QGuiApplication>

#ifdef SVCKIT_HAVE_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

namespace controls {

KeyStates ReadWindowSystemKeyStates() {
  KeyStates states;
#ifdef SVCKIT_HAVE_X11
  auto* app = qGuiApp;
  if (!app) return states;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return states;
  Display* display = x11->display();
  auto indicator = [display](const char* name) -> std::optional<bool> {
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None) return std::nullopt;
    Bool on = False;
    if (!XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr)) return std::nullopt;
    return on != False;
  };
  states.caps = indicator("Caps Lock");
  states.num = indicator("Num Lock");
  states.scroll = indicator("Scroll Lock");
#endif
  return states;
}

}  // namespace controls
