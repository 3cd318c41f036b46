// Keeping X errors of the capture devices' own connections from ending the
// process: Xlib has one error handler per process, and its default exits.
#pragma once

#include <X11/Xlib.h>

namespace devices {

// For its lifetime, errors that Xlib reports for `display` on the calling
// thread are recorded here instead of reaching the process's handler. The
// trap's handler is installed only while at least one trap lives (on any
// thread); errors of other connections and threads are passed on to the
// handler it replaced. Use it around calls that wait for the server's reply
// (or end them with XSync), so the error arrives inside the trap.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // The first error's code since the trap was set, 0 for none.
  int Error() const;
  // The text of Error() as Xlib describes it.
  const char* ErrorText();

 private:
  Display* display_;
  Display* outerDisplay_;
  int outerError_;
  char text_[128] = {};
};

}  // namespace devices
