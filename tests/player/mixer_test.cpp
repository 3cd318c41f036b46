// The shared mixer device and players' channels on real SDL2/SDL2_mixer,
// through SDL's disk driver, which writes every pass of the mixer (signed
// 16-bit stereo at the device rate) to a file: what the fills write is what
// the file holds, panning, channels sharing the device, the kept rate, and the
// failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/platform.h"
#include "player/mixer.h"
#include "player/sdl_api.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::MixerChannel;

namespace {

// SDL's default paces the disk driver in real time (23 ms per 1024-frame
// pass at 44100 Hz); 1 ms per pass plays about twenty times faster.
class DiskAudio : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    player::LoadSDL();
  }
  void TearDown() override { player::UnloadSDL(); }
};
const auto* const kDiskAudio = ::testing::AddGlobalTestEnvironment(new DiskAudio);

struct Frame {
  int16_t left, right;
  bool operator==(const Frame&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Frame& f) { return out << "(" << f.left << ", " << f.right << ")"; }

// One source's sound: never zero on either side, different for every seed, and
// small enough that nine sources add up without clipping.
Frame Pattern(int seed, int64_t n) {
  return {static_cast<int16_t>(1 + (n * 7 + seed * 1009) % 3600),
          static_cast<int16_t>(-1 - (n * 11 + seed * 331) % 3600)};
}

// A channel's owner: its fill writes the pattern and counts the frames, and
// counts the calls that come after its channel was closed.
struct Source {
  explicit Source(int seed) : seed(seed) {}
  const int seed;
  std::atomic<int64_t> frames{0};
  std::atomic<bool> closed{false};
  std::atomic<int> callsAfterClose{0};
  MixerChannel channel;

  void Open(const char* deviceName = nullptr) { channel.Open(deviceName, Fill, this); }
  void Close() {
    channel.Close();
    closed = true;
  }

  static void Fill(void* owner, uint8_t* stream, int len) {
    auto* self = static_cast<Source*>(owner);
    if (self->closed) ++self->callsAfterClose;
    const int64_t first = self->frames;
    for (int i = 0; i < len / 4; ++i) {
      const Frame f = Pattern(self->seed, first + i);
      std::memcpy(stream + 4 * i, &f, 4);
    }
    self->frames = first + len / 4;
  }
};

// Waits until the source has written `more` frames beyond what it has now.
bool Play(const Source& source, int64_t more) {
  const int64_t target = source.frames + more;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (source.frames < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<Frame> ReadRecording(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  std::vector<Frame> frames(bytes.size() / sizeof(Frame));
  std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(Frame));
  return frames;
}

struct Started {
  const Source* source;
  int64_t at;  // recording frame of its first frame
};

// The sum of the started sources' frames at recording frame r.
Frame Mixed(const std::vector<Started>& started, int64_t r) {
  int left = 0, right = 0;
  for (const Started& s : started) {
    if (r < s.at || r >= s.at + s.source->frames) continue;
    const Frame f = Pattern(s.source->seed, r - s.at);
    left += f.left;
    right += f.right;
  }
  return {static_cast<int16_t>(left), static_cast<int16_t>(right)};
}

// The recording is silence plus every frame each source wrote, consecutively
// from where it started, added together. Sources are given in the order they
// were opened, all closed. Where each starts is found as the first frame that
// the sources before it do not explain.
::testing::AssertionResult HoldsExactly(const std::vector<Frame>& recording, const std::vector<const Source*>& sources) {
  std::vector<Started> started;
  int64_t from = 0;
  for (const Source* source : sources) {
    while (from < static_cast<int64_t>(recording.size()) && recording[from] == Mixed(started, from)) ++from;
    if (from + source->frames > static_cast<int64_t>(recording.size())) {
      return ::testing::AssertionFailure() << "the " << source->frames << " frames of source " << source->seed
                                           << " are not all in the recording of " << recording.size() << " frames";
    }
    started.push_back({source, from});
  }
  for (int64_t r = 0; r < static_cast<int64_t>(recording.size()); ++r) {
    if (recording[r] != Mixed(started, r)) {
      return ::testing::AssertionFailure() << "frame " << r << " is " << recording[r] << ", expected "
                                           << Mixed(started, r);
    }
  }
  return ::testing::AssertionSuccess();
}

std::string OpenError(Source& source, const char* deviceName = nullptr) {
  try {
    source.Open(deviceName);
  } catch (const platform::Exception& e) {
    return e.what();
  }
  return "";
}

// How many devices SDL_mixer has open (0 or 1 here) and their format.
struct MixerSpec {
  int opened = 0, rate = 0, channels = 0;
  Uint16 format = 0;
};
MixerSpec QuerySpec() {
  MixerSpec spec;
  spec.opened = player::mix.Mix_QuerySpec(&spec.rate, &spec.format, &spec.channels);
  return spec;
}

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MixerChannel::OpenCount(), 0);
    NewRecording();
  }
  // SDL opens the file named here when the device opens, and truncates it.
  void NewRecording() {
    recording_ = TempDir() + ".raw";
    setenv("SDL_DISKAUDIOFILE", recording_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove(recording_); }
  // A channel opened now plays what its fill writes, and the device closes after it.
  void ExpectAChannelPlays(int64_t frames = 4096) {
    Source source(1);
    source.Open();
    EXPECT_EQ(MixerChannel::OpenCount(), 1);
    ASSERT_TRUE(Play(source, frames));
    source.Close();
    EXPECT_EQ(MixerChannel::OpenCount(), 0);
    EXPECT_EQ(MixerChannel::DeviceRate(), 0);
    EXPECT_EQ(QuerySpec().opened, 0);
    EXPECT_TRUE(HoldsExactly(ReadRecording(recording_), {&source}));
  }
  std::string recording_;
};

TEST_F(MixerTest, WhatTheFillWritesIsWhatTheDevicePlays) { ExpectAChannelPlays(20000); }

// Gains set while the channel plays; each applies from a frame written between
// just before the call and just after it returned.
struct PanningStep {
  uint8_t left, right;
};
struct PanningCase {
  const char* name;
  std::vector<PanningStep> steps;
};

Frame Panned(const Frame& f, const PanningStep& gains) {
  return {gains.left == 255 ? f.left : int16_t(0), gains.right == 255 ? f.right : int16_t(0)};
}

TEST_F(MixerTest, PanningSilencesOneSideAtOnceAndFullGainsPassSamplesUnchanged) {
  const PanningCase cases[] = {
      {"left only, then both", {{255, 0}, {255, 255}}},
      {"right only", {{0, 255}}},
      {"both", {{255, 255}}},
  };
  for (const PanningCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewRecording();
    Source source(2);
    source.Open();
    struct Window {
      int64_t from, to;
    };
    std::vector<Window> windows;
    for (const PanningStep& step : c.steps) {
      ASSERT_TRUE(Play(source, 8192));
      const int64_t before = source.frames;
      source.channel.SetPanning(step.left, step.right);
      windows.push_back({before, source.frames});
    }
    ASSERT_TRUE(Play(source, 8192));
    source.Close();

    const std::vector<Frame> recording = ReadRecording(recording_);
    int64_t start = 0;
    while (start < static_cast<int64_t>(recording.size()) && recording[start] == Frame{0, 0}) ++start;
    ASSERT_LE(start + source.frames, static_cast<int64_t>(recording.size()));
    // Frame k is under the gains of the last step that certainly began, or of
    // the next one if its window holds k.
    size_t step = 0;  // steps before this one have certainly begun
    for (int64_t k = 0; k < source.frames; ++k) {
      while (step < windows.size() && k >= windows[step].to) ++step;
      const Frame pattern = Pattern(source.seed, k);
      const Frame settled = step == 0 ? pattern : Panned(pattern, c.steps[step - 1]);
      const bool changing = step < windows.size() && k >= windows[step].from;
      const Frame& got = recording[start + k];
      if (got == settled || (changing && got == Panned(pattern, c.steps[step]))) continue;
      ADD_FAILURE() << "frame " << k << " is " << got << ", expected " << settled;
      break;
    }
    for (int64_t r = start + source.frames; r < static_cast<int64_t>(recording.size()); ++r) {
      ASSERT_EQ(recording[r], (Frame{0, 0})) << "after the channel closed, frame " << r;
    }
  }
}

TEST_F(MixerTest, ChannelsShareOneDeviceThatOutlivesTheFirstAndKeepsItsRate) {
  Source first(3), second(4);
  first.Open();
  const int rate = MixerChannel::DeviceRate();
  EXPECT_EQ(rate, MixerChannel::kRates[0]);
  ASSERT_TRUE(Play(first, 8192));
  second.Open();
  EXPECT_NE(second.channel.Channel(), first.channel.Channel());
  EXPECT_EQ(MixerChannel::OpenCount(), 2);
  const MixerSpec spec = QuerySpec();
  EXPECT_EQ(spec.opened, 1) << "one device, opened once";
  EXPECT_EQ(spec.rate, MixerChannel::DeviceRate());
  EXPECT_EQ(spec.format, AUDIO_S16SYS);
  EXPECT_EQ(spec.channels, 2);
  ASSERT_TRUE(Play(second, 8192));

  first.Close();
  EXPECT_EQ(MixerChannel::OpenCount(), 1);
  EXPECT_EQ(MixerChannel::DeviceRate(), rate);
  const int64_t firstFrames = first.frames;
  ASSERT_TRUE(Play(second, 16384));
  EXPECT_EQ(first.frames, firstFrames);
  EXPECT_EQ(first.callsAfterClose, 0);
  second.Close();
  EXPECT_EQ(MixerChannel::OpenCount(), 0);
  EXPECT_EQ(QuerySpec().opened, 0);
  // One recording from start to end: the device was not reopened in between
  // (that truncates the file), and the second's sound went on after the first's.
  EXPECT_TRUE(HoldsExactly(ReadRecording(recording_), {&first, &second}));

  NewRecording();
  Source later(5);
  later.Open();
  EXPECT_EQ(MixerChannel::DeviceRate(), rate);
  ASSERT_TRUE(Play(later, 4096));
  later.Close();
  EXPECT_TRUE(HoldsExactly(ReadRecording(recording_), {&later}));
}

TEST_F(MixerTest, AfterCloseTheFillIsNeverCalledAgain) {
  Source keeper(6);
  keeper.Open();
  for (int round = 0; round < 20; ++round) {
    Source closing(7);
    closing.Open();
    ASSERT_TRUE(Play(closing, 1 + round * 300));
    closing.Close();
    const int64_t frames = closing.frames;
    ASSERT_TRUE(Play(keeper, 2048));
    EXPECT_EQ(closing.frames, frames);
    EXPECT_EQ(closing.callsAfterClose, 0) << "round " << round;
  }
  keeper.Close();
}

TEST_F(MixerTest, EightChannelsPlayTogetherAndANinthFindsNone) {
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(std::make_unique<Source>(10 + i));
    sources.back()->Open();
  }
  EXPECT_EQ(MixerChannel::OpenCount(), 8);
  Source ninth(18);
  EXPECT_EQ(OpenError(ninth), "no free channel available");
  EXPECT_FALSE(ninth.channel.IsOpen());
  EXPECT_EQ(MixerChannel::OpenCount(), 8);

  ASSERT_TRUE(Play(*sources[0], 4096));
  sources[3]->Close();
  ninth.Open();
  ASSERT_TRUE(Play(ninth, 4096));
  for (auto& s : sources) s->Close();
  ninth.Close();
  EXPECT_EQ(MixerChannel::OpenCount(), 0);
  std::vector<const Source*> order;
  for (auto& s : sources) order.push_back(s.get());
  order.push_back(&ninth);
  EXPECT_TRUE(HoldsExactly(ReadRecording(recording_), order));
}

// The disk driver cannot create its file: every rate fails in turn.
TEST_F(MixerTest, AFailedOpenLeavesNothingOpen) {
  const std::string unwritable = TempDir() + "-missing/out.raw";
  setenv("SDL_DISKAUDIOFILE", unwritable.c_str(), 1);
  Source source(20);
  EXPECT_EQ(OpenError(source), "SDL_OpenAudio:Couldn't open " + unwritable);
  EXPECT_FALSE(source.channel.IsOpen());
  EXPECT_EQ(MixerChannel::OpenCount(), 0);
  EXPECT_EQ(MixerChannel::DeviceRate(), 0);
  EXPECT_EQ(QuerySpec().opened, 0);

  NewRecording();
  ExpectAChannelPlays();
}

// Something else halted the channel, which removed its effect: Close reports
// it, after releasing the channel and the device all the same.
TEST_F(MixerTest, AFailedUnregisterIsRaisedAfterEverythingIsReleased) {
  Source source(23);
  source.Open();
  ASSERT_TRUE(Play(source, 2048));
  player::mix.Mix_HaltChannel(source.channel.Channel());
  try {
    source.Close();
    ADD_FAILURE() << "Close did not raise";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Can not unregister audio mixer:No such effect registered");
  }
  EXPECT_FALSE(source.channel.IsOpen());
  EXPECT_EQ(MixerChannel::OpenCount(), 0);
  EXPECT_EQ(QuerySpec().opened, 0);
}

#define PARLIVOX_COUNT_UNBOUND(name) unbound += player::sdl.name == nullptr;
#define PARLIVOX_COUNT_UNBOUND_MIX(name) unbound += player::mix.name == nullptr;
int UnboundEntryPoints() {
  int unbound = 0;
  PARLIVOX_SDL_ENTRY_POINTS(PARLIVOX_COUNT_UNBOUND)
  PARLIVOX_SDL_OPTIONAL_ENTRY_POINTS(PARLIVOX_COUNT_UNBOUND)
  PARLIVOX_MIXER_ENTRY_POINTS(PARLIVOX_COUNT_UNBOUND_MIX)
  return unbound;
}
#undef PARLIVOX_COUNT_UNBOUND
#undef PARLIVOX_COUNT_UNBOUND_MIX

// SDL picks its audio driver when it starts, so a driver that does not exist
// fails LoadSDL, which leaves nothing bound; SDL can start again afterwards.
TEST_F(MixerTest, AnAudioDriverThatDoesNotExistFailsSdlStart) {
  player::LoadSDL();
  EXPECT_EQ(UnboundEntryPoints(), 0);
  player::UnloadSDL();
  EXPECT_FALSE(player::SDLLoaded());
  setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
  try {
    player::LoadSDL();
    ADD_FAILURE() << "LoadSDL did not raise";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Could not init SDL Audio target 'nosuchdriver' not available");
  }
  EXPECT_FALSE(player::SDLLoaded());
  EXPECT_EQ(player::sdl.SDL_Init, nullptr);
  EXPECT_EQ(player::mix.Mix_OpenAudioDevice, nullptr);

  setenv("SDL_AUDIODRIVER", "disk", 1);
  player::LoadSDL();
  EXPECT_TRUE(player::SDLLoaded());
  ExpectAChannelPlays();
}

TEST_F(MixerTest, PlayersStartingTogetherLoadSdlOnce) {
  player::UnloadSDL();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        player::LoadSDL();
      } catch (const platform::Exception&) {
        ++failures;
      }
      player::ReleaseSdlThreadData();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(UnboundEntryPoints(), 0);
  ExpectAChannelPlays();
}

}  // namespace
