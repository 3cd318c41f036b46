// Checking what a player made audible. Tests run SDL with its disk driver
// (SDL_AUDIODRIVER=disk, SDL_DISKAUDIOFILE=path), which writes what the mixer
// plays as signed 16-bit little-endian interleaved samples at the device rate,
// in real time. These helpers read such a recording, decode the reference the
// `ffmpeg` program makes of the same source, find where the two line up and
// measure how faithfully the recording follows the reference.
//
// Alignment relies on the signal not repeating itself: speech or noise lines
// up at one place, a pure tone at every period. Check tones with levels and
// DominantFrequency instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Interleaved signed 16-bit audio. Frames are counted per channel set.
struct Pcm {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;

  size_t Frames() const { return channels > 0 ? samples.size() / channels : 0; }
  double Seconds() const { return rate > 0 ? static_cast<double>(Frames()) / rate : 0; }
  size_t FrameAt(double seconds) const { return static_cast<size_t>(seconds * rate + 0.5); }
  int16_t At(size_t frame, int channel) const { return samples[frame * channels + channel]; }
  // Frames [first, first + frames), cut to what there is.
  Pcm Slice(size_t first, size_t frames) const;
  // One channel as mono.
  Pcm Channel(int channel) const;
};

// A raw recording of the disk driver (or any headerless s16le file).
Pcm ReadRecording(const std::string& path, int rate, int channels = 2);
// What the `ffmpeg` program decodes from `source` (a file or URL), converted to
// `channels` at `rate`. `arguments` go between the input and the output, e.g.
// "-map 0:a:1" or "-t 3" for an endless stream.
Pcm DecodeReference(const std::string& source, int rate, int channels, const std::string& arguments = {});

// Peak and RMS of one channel, relative to full scale (32768).
struct Level {
  double peak = 0;
  double rms = 0;
};
// One level per channel over frames [first, first + frames).
std::vector<Level> Levels(const Pcm& pcm, size_t first = 0, size_t frames = SIZE_MAX);
// True when no sample of the range exceeds `threshold` in magnitude.
bool IsSilent(const Pcm& pcm, size_t first = 0, size_t frames = SIZE_MAX, int threshold = 0);
// The first and one past the last frame holding a sample beyond `threshold`;
// nothing when the whole signal is that quiet.
std::optional<size_t> FirstSound(const Pcm& pcm, int threshold = 0);
std::optional<size_t> EndOfSound(const Pcm& pcm, int threshold = 0);
// Interleaved samples without the frames whose samples are all zero: what
// remains when the silence a device played between and around the decoded
// sound is taken out.
std::vector<int16_t> WithoutSilentFrames(const std::vector<int16_t>& samples, int channels);
// The strongest frequency (Hz) of one channel over the range.
double DominantFrequency(const Pcm& pcm, int channel, size_t first = 0, size_t frames = SIZE_MAX);

// Where an excerpt fits best in a signal: the signal's frame where the
// excerpt's first frame falls, and the normalised correlation there (of the
// channels' mix).
struct Match {
  int64_t position = 0;
  double correlation = 0;
};
// The excerpt must not be longer than the signal; both have the same rate.
Match FindExcerpt(const Pcm& signal, const Pcm& excerpt);

// How a recording lines up with its reference: reference frame = recording
// frame + offset.
struct Alignment {
  int64_t offset = 0;
  double correlation = 0;
};
// Takes up to `excerptSeconds` of the recording from its first sound beyond
// `quiet` and finds them in the reference. The recording may start with
// silence and anywhere in the reference (a live stream joined late).
Alignment Align(const Pcm& recording, const Pcm& reference, double excerptSeconds = 3, int quiet = 16);

struct CompareOptions {
  double windowSeconds = 0.1;  // the recording is checked window by window
  double searchSeconds = 0.1;  // how far a window's offset may be from the last one's
  // How far the playback speed may be from the reference's (a clock
  // correction resamples): a window's offset is sought near the last one's,
  // within this fraction of the time since, unless an offset further away
  // correlates clearly better. Speech and tones look alike a period away.
  double stretch = 0.02;
  // Offset changes between neighbouring windows up to this much are drift (a
  // clock correction stretching the audio); larger ones are a gap or a repetition.
  double jumpSeconds = 0.015;
  double minWindowCorrelation = 0.9;  // below this a window matched nowhere near
  int quiet = 16;                     // windows with no sample beyond this are skipped
  std::optional<Alignment> alignment; // found with Align when not given
  // The recording's frames to compare; by default from its first to its last
  // sound, cut to where the reference covers it.
  std::optional<size_t> first;
  std::optional<size_t> frames;
};

struct WindowMatch {
  size_t frame = 0;       // the window's first frame in the recording
  int64_t offset = 0;     // its own best offset into the reference
  double correlation = 0;
  bool matched = false;   // correlation reached minWindowCorrelation
};

struct Comparison {
  int64_t offset = 0;        // reference frame = recording frame + offset
  size_t first = 0;          // the recording's range compared
  size_t frames = 0;
  double seconds = 0;
  double correlation = 0;    // normalised, all channels over the range at `offset`
  // Seconds, from the windows' own offsets:
  double maxJump = 0;        // the largest offset change between neighbouring matched windows
  double inserted = 0;       // total of backward jumps beyond jumpSeconds: silence or repeated audio
  double removed = 0;        // total of forward jumps beyond jumpSeconds: reference audio missing
  double drift = 0;          // the largest distance of a window's offset from `offset`
  int matched = 0;           // windows with sound that matched near the tracked offset
  int unmatched = 0;         // windows with sound that did not
  std::vector<WindowMatch> windows;  // every window with sound, in order
};
// Both signals have the same rate and channel count.
Comparison Compare(const Pcm& recording, const Pcm& reference, const CompareOptions& options = {});

// Expects (as test assertions) the recording to be the reference's sound, all
// of it and once: it correlates, spans the reference's sound, and has nothing
// inserted, removed or unmatched. For signals that do not repeat themselves.
void ExpectSoundOf(const Pcm& recording, const Pcm& reference);

}  // namespace testing_support
