// Keeps the screen saver and display sleep away while something plays, through
// the freedesktop screen-saver inhibit call on the session bus. Without a
// session bus it does nothing. UI thread only.
#pragma once

#include <cstdint>

namespace player {

class KeepAwake {
 public:
  ~KeepAwake() { Release(); }
  // Asks for the inhibition if it is not held yet.
  void Hold();
  // Gives it back if held.
  void Release();
  bool Held() const { return held_; }

 private:
  bool held_ = false;
  uint32_t cookie_ = 0;
};

}  // namespace player
