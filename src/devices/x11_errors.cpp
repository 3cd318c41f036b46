// XErrorTrap: X errors of one connection, caught on the thread that caused them.
#include "devices/x11_errors.h"

#include <atomic>
#include <mutex>

namespace devices {

namespace {

// Guarded by installLock: how many traps live, and putting in or taking out
// the handler. The handler itself takes no lock: it runs inside Xlib calls.
std::mutex installLock;
int liveTraps = 0;
// The handler ours replaced, read by ours on any thread.
std::atomic<XErrorHandler> previousHandler{nullptr};

// The trap of this thread: errors Xlib reports on this thread for this display.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedError = 0;

int TrapHandler(Display* display, XErrorEvent* event) {
  if (display == trappedDisplay) {
    if (trappedError == 0) trappedError = event->error_code;
    return 0;
  }
  const XErrorHandler previous = previousHandler.load();
  return previous ? previous(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display)
    : display_(display), outerDisplay_(trappedDisplay), outerError_(trappedError) {
  {
    std::lock_guard lock(installLock);
    if (liveTraps++ == 0) previousHandler.store(XSetErrorHandler(TrapHandler));
  }
  trappedDisplay = display;
  trappedError = 0;
}

XErrorTrap::~XErrorTrap() {
  trappedDisplay = outerDisplay_;
  trappedError = outerError_;
  std::lock_guard lock(installLock);
  if (--liveTraps == 0) {
    // Someone who put in a handler of their own since then keeps it (it may
    // pass errors on to ours, which passes them on in turn).
    const XErrorHandler current = XSetErrorHandler(previousHandler.load());
    if (current != TrapHandler) XSetErrorHandler(current);
  }
}

int XErrorTrap::Error() const { return trappedDisplay == display_ ? trappedError : 0; }

const char* XErrorTrap::ErrorText() {
  if (Error() == 0) return "the server sent no picture";
  XGetErrorText(display_, Error(), text_, sizeof text_);
  return text_;
}

}  // namespace devices
