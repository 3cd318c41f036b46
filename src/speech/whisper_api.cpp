// Binding of the speech library.
#include "whisper_api.h"

#include <mutex>

#include "platform/platform.h"
#include "speech.h"

namespace speech {

// Read only when the library is actually loaded, so a change after a successful bind has no effect
// until UnbindWhisperLibrary.
std::string WhisperLibPath;

namespace {

// A function-local static: built on first use and destroyed at program end, when its destructor
// frees the library.
struct Binding {
  std::mutex mutex;  // guards everything below
  platform::LibHandle handle = nullptr;
  WhisperApi api;

  ~Binding() { Unbind(); }

  void Unbind() {
    platform::FreeLibrary(handle);
    handle = nullptr;
    // Clearing every slot leaves no pointer into a freed library behind.
    api = WhisperApi{};
  }
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

}  // namespace

const WhisperApi& BindWhisperLibrary() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> lock(b.mutex);
  // A handle that is not null means the last bind succeeded, so later calls return the same table
  // without reloading.
  if (b.handle) return b.api;
  b.handle = platform::LoadLibraryWithPrefix(WhisperLibPath, WhisperLibName);
  try {
#define PARLIVOX_WHISPER_BIND(name) \
  b.api.name = reinterpret_cast<decltype(b.api.name)>(platform::GetLibraryProc(b.handle, #name));
    // Expands to one lookup and assignment per entry point listed in
    // PARLIVOX_WHISPER_ENTRY_POINTS.
    PARLIVOX_WHISPER_ENTRY_POINTS(PARLIVOX_WHISPER_BIND)
#undef PARLIVOX_WHISPER_BIND
  } catch (...) {
    // Frees the library and clears any slots already filled, so the next call starts over from an
    // empty binding.
    b.Unbind();
    throw;
  }
  return b.api;
}

void UnbindWhisperLibrary() {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.Unbind();
}

}  // namespace speech
