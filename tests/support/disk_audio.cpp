/*
 * Reads recorded and reference audio into Pcm, measures levels, silence and pitch, and lines a
 * recording up with its reference. Matching works on the channels' mix scaled to full scale 1.
 * Locate correlates decimated signals through the FFT, keeps the three best coarse peaks, refines
 * each by direct correlation at the full rate, and can prefer a match near an expected position.
 * Align uses it once to find the overall offset. Compare then correlates all channels at that
 * offset and walks the recording window by window, locating each window in a slice of the
 * reference around the last matched offset to total jumps, drift and unmatched windows.
 */
#include "disk_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <stdexcept>

#include "test_support.h"

namespace testing_support {

namespace {

using Complex = std::complex<double>;
// The magnitude of the most negative 16-bit sample, so scaled samples lie in [-1, 1).
constexpr double kFullScale = 32768.0;
// Coarse searches run at about this rate; the match is then refined at the full rate.
constexpr int kCoarseRate = 4000;
// A window's offset stays near the last one unless an offset elsewhere
// correlates better by more than this: speech vowels and tones repeat every
// period, and a stretched signal matches nowhere exactly.
constexpr double kContinuity = 0.03;

// In-place radix-2 FFT; the size is a power of two.
void Fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  // Bit-reversal permutation: j is i's bit-reversed index, advanced by a carry that runs from the
  // top bit down. For n = 8, i = 1 swaps with 4 and i = 3 swaps with 6.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Twiddles are computed once for size n; a stage of length L uses every n/L-th one, so for n = 8
  // and L = 4 it uses indices 0 and 2.
  std::vector<Complex> twiddle(n / 2);
  for (size_t k = 0; k < n / 2; ++k)
    twiddle[k] = std::polar(1.0, (inverse ? 2 : -2) * std::numbers::pi * static_cast<double>(k) / n);
  for (size_t length = 2; length <= n; length <<= 1) {
    const size_t half = length / 2, stride = n / length;
    for (size_t i = 0; i < n; i += length)
      for (size_t k = 0; k < half; ++k) {
        const Complex u = a[i + k], v = a[i + k + half] * twiddle[k * stride];
        a[i + k] = u + v;
        a[i + k + half] = u - v;
      }
  }
  // Scaling by 1/n only on the inverse makes a forward transform followed by an inverse return the
  // input.
  if (inverse)
    for (Complex& x : a) x /= static_cast<double>(n);
}

size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The channels' mix, at full scale 1.
std::vector<float> Mix(const Pcm& pcm) {
  std::vector<float> mono(pcm.Frames());
  // Dividing by the channel count as well makes the mix an average, so a full-scale stereo signal
  // stays within [-1, 1).
  const float scale = static_cast<float>(1.0 / (kFullScale * pcm.channels));
  for (size_t f = 0; f < mono.size(); ++f) {
    float sum = 0;
    for (int c = 0; c < pcm.channels; ++c) sum += pcm.At(f, c);
    mono[f] = sum * scale;
  }
  return mono;
}

// Means of consecutive blocks of `factor` samples: a low-pass and decimation in one.
std::vector<float> Decimate(std::span<const float> x, size_t factor) {
  // Samples that do not fill a whole block are dropped: 10 samples at factor 4 give 2 outputs.
  std::vector<float> out(x.size() / factor);
  for (size_t j = 0; j < out.size(); ++j) {
    float sum = 0;
    for (size_t i = 0; i < factor; ++i) sum += x[j * factor + i];
    out[j] = sum / static_cast<float>(factor);
  }
  return out;
}

// Normalised correlation of `needle` with `hay` at every position
// 0..hay.size() - needle.size(), through the FFT.
std::vector<double> NormalisedCorrelations(std::span<const float> hay, std::span<const float> needle) {
  // Padding only to hay's length suffices, because for every position kept, k + i stays below
  // hay.size() and the circular correlation never wraps. For example, hay 1000 and needle 300 give
  // n = 1024 and positions 0..700.
  const size_t n = PowerOfTwoAtLeast(hay.size());
  std::vector<Complex> a(n), b(n);
  std::copy(hay.begin(), hay.end(), a.begin());
  std::copy(needle.begin(), needle.end(), b.begin());
  Fft(a, false);
  Fft(b, false);
  // Multiplying by the conjugate yields correlation rather than convolution: after the inverse,
  // a[k] holds the sum of hay[k + i] * needle[i].
  for (size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
  Fft(a, true);

  double needleEnergy = 0;
  for (float x : needle) needleEnergy += double(x) * x;
  // The difference of two prefix sums gives any window's energy in constant time. The max with 0
  // absorbs rounding that could make that difference slightly negative.
  std::vector<double> energy(hay.size() + 1, 0.0);  // prefix sums of squares
  for (size_t i = 0; i < hay.size(); ++i) energy[i + 1] = energy[i] + double(hay[i]) * hay[i];
  std::vector<double> result(hay.size() - needle.size() + 1, 0.0);
  for (size_t k = 0; k < result.size(); ++k) {
    const double denominator = std::sqrt(std::max(0.0, energy[k + needle.size()] - energy[k]) * needleEnergy);
    // A silent stretch of hay keeps correlation 0 instead of dividing by almost nothing.
    if (denominator > 1e-12) result[k] = a[k].real() / denominator;
  }
  return result;
}

// The same measure as one entry of NormalisedCorrelations, computed directly. It requires position
// + needle.size() <= hay.size().
double CorrelationAt(std::span<const float> hay, std::span<const float> needle, size_t position) {
  double product = 0, hayEnergy = 0, needleEnergy = 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    const double h = hay[position + i], n = needle[i];
    product += h * n;
    hayEnergy += h * h;
    needleEnergy += n * n;
  }
  const double denominator = std::sqrt(hayEnergy * needleEnergy);
  return denominator > 1e-12 ? product / denominator : 0;
}

// Where a match is expected: near `position`, unless a match elsewhere
// correlates better by more than `margin`.
struct Expectation {
  // Both are in frames of hay: the expected position and how far to either side of it to look.
  int64_t position = 0;
  int64_t reach = 0;
  double margin = 0;
};

// Where `needle` fits best in `hay`: the best few positions of a coarse search
// on decimated signals, and the best one near the expected position, each
// refined at the full rate around it.
Match Locate(std::span<const float> hay, std::span<const float> needle, size_t factor,
             std::optional<Expectation> expected = std::nullopt) {
  // An empty needle, or one longer than hay, gives the default Match: position 0, correlation 0.
  if (needle.empty() || needle.size() > hay.size()) return {};
  const int64_t last = static_cast<int64_t>(hay.size() - needle.size());
  // Short needles are searched at the full rate: 600 frames at factor 48 give only 12 blocks, so
  // the factor becomes 1.
  if (needle.size() / factor < 16) factor = 1;
  const std::vector<double> coarse = NormalisedCorrelations(Decimate(hay, factor), Decimate(needle, factor));
  const auto higher = [&](size_t x, size_t y) { return coarse[x] > coarse[y]; };

  std::vector<size_t> peaks;
  // Local maxima, with >= on the left and > on the right, so a flat top counts once, at its last
  // index.
  for (size_t k = 0; k < coarse.size(); ++k)
    if ((k == 0 || coarse[k] >= coarse[k - 1]) && (k + 1 == coarse.size() || coarse[k] > coarse[k + 1]))
      peaks.push_back(k);
  // Only the three highest peaks are kept, and partial_sort orders just those.
  const size_t kept = std::min<size_t>(peaks.size(), 3);
  std::partial_sort(peaks.begin(), peaks.begin() + kept, peaks.end(), higher);
  peaks.resize(kept);

  const auto refine = [&](size_t peak, int64_t reach) {
    // Coarse index peak maps back to frame peak * factor. Scanning reach = factor frames to either
    // side covers one block's uncertainty: with factor 12, peak 100 scans frames 1188..1212,
    // clamped to 0..last.
    const int64_t centre = static_cast<int64_t>(peak * factor);
    // -2 lies below any normalised correlation, so the first position scanned always replaces it.
    Match best{0, -2};
    for (int64_t p = std::max<int64_t>(0, centre - reach); p <= std::min(last, centre + reach); ++p)
      if (const double c = CorrelationAt(hay, needle, static_cast<size_t>(p)); c > best.correlation) best = {p, c};
    return best;
  };
  const int64_t reach = static_cast<int64_t>(factor);
  Match best{0, -2};
  for (size_t peak : peaks)
    if (const Match m = refine(peak, reach); m.correlation > best.correlation) best = m;
  if (!expected) return best;

  // Near the expected position: the best coarse position there, refined.
  const auto low = static_cast<size_t>(std::clamp<int64_t>(expected->position - expected->reach, 0, last));
  const auto high = static_cast<size_t>(std::clamp<int64_t>(expected->position + expected->reach, 0, last));
  size_t nearPeak = low / factor;
  // Takes the best coarse value in the range, which need not be a local peak. The size check keeps
  // k inside the coarse result.
  for (size_t k = nearPeak; k <= high / factor && k < coarse.size(); ++k)
    if (higher(k, nearPeak)) nearPeak = k;
  const Match near = refine(nearPeak, reach);
  // The near match wins unless it falls short by more than margin: with margin 0.03, near at 0.95
  // beats best at 0.97.
  return near.correlation >= best.correlation - expected->margin ? near : best;
}

// 48000 Hz gives factor 12, a coarse rate of 4000. Rates below 8000 give factor 1.
size_t CoarseFactor(int rate) { return static_cast<size_t>(std::max(1, rate / kCoarseRate)); }

void RequireSameFormat(const Pcm& a, const Pcm& b) {
  if (a.rate != b.rate || a.channels != b.channels)
    throw std::invalid_argument("the signals differ in rate or channel count");
}

Pcm FromBytes(const char* data, size_t size, int rate, int channels) {
  Pcm pcm{rate, channels, {}};
  // Rounds down to whole frames, dropping a trailing odd byte or partial frame: 10 bytes in stereo
  // give 4 samples.
  pcm.samples.resize(size / 2 / channels * channels);
  // Little-endian, low byte first. Casting through unsigned char keeps the low byte from being
  // sign-extended.
  for (size_t i = 0; i < pcm.samples.size(); ++i)
    pcm.samples[i] = static_cast<int16_t>(static_cast<unsigned char>(data[2 * i]) |
                                          (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  return pcm;
}

// Frames [first, first + frames) cut to what the signal has.
struct Range {
  size_t begin, end;
};
Range Clamped(const Pcm& pcm, size_t first, size_t frames) {
  const size_t begin = std::min(first, pcm.Frames());
  // A first frame past the end gives an empty range at the end. SIZE_MAX frames cannot overflow
  // because it is reduced to what remains.
  return {begin, begin + std::min(frames, pcm.Frames() - begin)};
}

}  // namespace

Pcm Pcm::Slice(size_t first, size_t frames) const {
  const auto [begin, end] = Clamped(*this, first, frames);
  return {rate, channels,
          std::vector<int16_t>(samples.begin() + begin * channels, samples.begin() + end * channels)};
}

Pcm Pcm::Channel(int channel) const {
  Pcm mono{rate, 1, std::vector<int16_t>(Frames())};
  for (size_t f = 0; f < mono.samples.size(); ++f) mono.samples[f] = At(f, channel);
  return mono;
}

Pcm ReadRecording(const std::string& path, int rate, int channels) {
  const std::vector<char> bytes = ReadFile(path);
  return FromBytes(bytes.data(), bytes.size(), rate, channels);
}

Pcm DecodeReference(const std::string& source, int rate, int channels, const std::string& arguments) {
  // The source is shell-quoted but `arguments` are inserted as written, so they may hold several
  // options. The output is the same headerless s16le layout as a recording, so both read through
  // FromBytes.
  const std::string bytes =
      CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i " + ShellQuote(source) + " " + arguments +
                    " -vn -f s16le -acodec pcm_s16le -ac " + std::to_string(channels) + " -ar " +
                    std::to_string(rate) + " pipe:1");
  return FromBytes(bytes.data(), bytes.size(), rate, channels);
}

std::vector<Level> Levels(const Pcm& pcm, size_t first, size_t frames) {
  std::vector<Level> levels(pcm.channels);
  const auto [begin, end] = Clamped(pcm, first, frames);
  for (int c = 0; c < pcm.channels; ++c) {
    double sum = 0, peak = 0;
    for (size_t f = begin; f < end; ++f) {
      const double x = pcm.At(f, c) / kFullScale;
      sum += x * x;
      peak = std::max(peak, std::abs(x));
    }
    // An empty range gives RMS 0 instead of dividing by zero.
    levels[c] = {peak, end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0};
  }
  return levels;
}

bool IsSilent(const Pcm& pcm, size_t first, size_t frames, int threshold) {
  const auto [begin, end] = Clamped(pcm, first, frames);
  return std::all_of(pcm.samples.begin() + begin * pcm.channels, pcm.samples.begin() + end * pcm.channels,
                     [threshold](int16_t s) { return std::abs(s) <= threshold; });
}

std::optional<size_t> FirstSound(const Pcm& pcm, int threshold) {
  const auto loud = [threshold](int16_t s) { return std::abs(s) > threshold; };
  const auto it = std::find_if(pcm.samples.begin(), pcm.samples.end(), loud);
  if (it == pcm.samples.end()) return std::nullopt;
  // The sample index divided by channels is its frame: in stereo, sample 5 lies in frame 2.
  return static_cast<size_t>(it - pcm.samples.begin()) / pcm.channels;
}

std::vector<int16_t> WithoutSilentFrames(const std::vector<int16_t>& samples, int channels) {
  std::vector<int16_t> sound;
  // A trailing partial frame is never copied.
  for (size_t first = 0; first + channels <= samples.size(); first += channels) {
    const auto frame = samples.begin() + static_cast<std::ptrdiff_t>(first);
    if (std::any_of(frame, frame + channels, [](int16_t sample) { return sample != 0; }))
      sound.insert(sound.end(), frame, frame + channels);
  }
  return sound;
}

std::optional<size_t> EndOfSound(const Pcm& pcm, int threshold) {
  const auto loud = [threshold](int16_t s) { return std::abs(s) > threshold; };
  const auto it = std::find_if(pcm.samples.rbegin(), pcm.samples.rend(), loud);
  if (it == pcm.samples.rend()) return std::nullopt;
  // rend() - it - 1 is the forward index of the last loud sample, and the end is one past its
  // frame: in stereo, sample 5 gives end 3.
  return static_cast<size_t>(pcm.samples.rend() - it - 1) / pcm.channels + 1;
}

double DominantFrequency(const Pcm& pcm, int channel, size_t first, size_t frames) {
  const auto [begin, end] = Clamped(pcm, first, frames);
  // At least three frames are needed. This also keeps length - 1, the Hann divisor, above zero.
  if (end <= begin + 2) return 0;
  const size_t length = end - begin, n = PowerOfTwoAtLeast(length);
  std::vector<Complex> spectrum(n);
  for (size_t i = 0; i < length; ++i) {
    // The Hann window tapers both ends of the range to zero, so the cut edges spread less energy
    // into other bins.
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (length - 1));
    spectrum[i] = hann * pcm.At(begin + i, channel);
  }
  Fft(spectrum, false);
  // Bin 0, the constant component, is never chosen. Only bins below n/2 are searched, since the
  // input is real.
  size_t peak = 1;
  for (size_t k = 1; k < n / 2; ++k)
    if (std::abs(spectrum[k]) > std::abs(spectrum[peak])) peak = k;
  // A parabola through the peak and its neighbours places it between bins.
  double shift = 0;
  if (peak + 1 < n / 2) {
    const double a = std::abs(spectrum[peak - 1]), b = std::abs(spectrum[peak]), c = std::abs(spectrum[peak + 1]);
    // With magnitudes a = 2, b = 4, c = 3 the shift is 0.5 * (-1) / (-3), about 0.17 bins towards
    // c.
    if (a - 2 * b + c != 0) shift = 0.5 * (a - c) / (a - 2 * b + c);
  }
  // Bin k of an n-point FFT lies at k * rate / n: bin 10.5 at 48000 Hz with n = 4096 is about 123
  // Hz.
  return (static_cast<double>(peak) + shift) * pcm.rate / static_cast<double>(n);
}

Match FindExcerpt(const Pcm& signal, const Pcm& excerpt) {
  if (signal.rate != excerpt.rate) throw std::invalid_argument("the signals differ in rate");
  return Locate(Mix(signal), Mix(excerpt), CoarseFactor(signal.rate));
}

Alignment Align(const Pcm& recording, const Pcm& reference, double excerptSeconds, int quiet) {
  const std::optional<size_t> first = FirstSound(recording, quiet);
  if (!first) return {};
  // EndOfSound always has a value once FirstSound has one. Capping at the reference's length keeps
  // the excerpt no longer than the signal it is sought in.
  const size_t length =
      std::min({recording.FrameAt(excerptSeconds), *EndOfSound(recording, quiet) - *first, reference.Frames()});
  const Match match = FindExcerpt(reference, recording.Slice(*first, length));
  // A recording excerpt starting at frame 4800 and found at reference frame 9600 gives offset
  // 4800.
  return {match.position - static_cast<int64_t>(*first), match.correlation};
}

Comparison Compare(const Pcm& recording, const Pcm& reference, const CompareOptions& options) {
  RequireSameFormat(recording, reference);
  const Alignment alignment = options.alignment ? *options.alignment : Align(recording, reference, 3, options.quiet);
  Comparison result;
  result.offset = alignment.offset;

  // The range: the requested one, or the recording's sound, where the reference covers it.
  int64_t first = static_cast<int64_t>(options.first.value_or(FirstSound(recording, options.quiet).value_or(0)));
  int64_t end = options.frames ? first + static_cast<int64_t>(*options.frames)
                               : static_cast<int64_t>(EndOfSound(recording, options.quiet).value_or(0));
  // These limits keep every compared frame's reference counterpart first + offset within the
  // reference: with offset -1000, comparison starts at recording frame 1000.
  first = std::max(first, -result.offset);
  end = std::min({end, static_cast<int64_t>(recording.Frames()),
                  static_cast<int64_t>(reference.Frames()) - result.offset});
  if (end <= first) return result;
  result.first = static_cast<size_t>(first);
  result.frames = static_cast<size_t>(end - first);
  result.seconds = static_cast<double>(result.frames) / recording.rate;

  const int channels = recording.channels;
  double product = 0, recordingEnergy = 0, referenceEnergy = 0;
  // Samples are interleaved, so the reference index is shifted by offset * channels.
  for (int64_t i = first * channels; i < end * channels; ++i) {
    const double r = recording.samples[i], s = reference.samples[i + result.offset * channels];
    product += r * s;
    recordingEnergy += r * r;
    referenceEnergy += s * s;
  }
  if (recordingEnergy > 0 && referenceEnergy > 0) result.correlation = product / std::sqrt(recordingEnergy * referenceEnergy);

  // Window by window: each window's own offset, searched near the last matched one.
  const std::vector<float> recordingMix = Mix(recording), referenceMix = Mix(reference);
  const auto window = static_cast<int64_t>(options.windowSeconds * recording.rate);
  const auto reach = static_cast<int64_t>(options.searchSeconds * recording.rate);
  const double jump = options.jumpSeconds * recording.rate, rate = recording.rate;
  const auto referenceFrames = static_cast<int64_t>(reference.Frames());
  int64_t tracked = result.offset, trackedFrame = first;
  std::optional<int64_t> previous;
  // Only whole windows that end by `end` are checked, and a window of zero frames checks none. At
  // 48000 Hz the default 0.1 s window is 4800 frames.
  for (int64_t w = first; window > 0 && w + window <= end; w += window) {
    if (IsSilent(recording, static_cast<size_t>(w), static_cast<size_t>(window), options.quiet)) continue;
    // The reference slice is the window at the tracked offset widened by reach on both sides,
    // clamped to the reference.
    const int64_t from = std::clamp<int64_t>(w + tracked - reach, 0, referenceFrames);
    const int64_t to = std::clamp<int64_t>(w + tracked + window + reach, 0, referenceFrames);
    Match match;
    // A slice shorter than the window leaves the default Match, correlation 0, so the window
    // counts as unmatched. The expected reach grows with the frames since the last matched window,
    // and the +1 keeps it above zero: stretch 0.02 over 24000 frames gives 481.
    if (to - from >= window)
      match = Locate(std::span(referenceMix).subspan(from, to - from), std::span(recordingMix).subspan(w, window),
                     CoarseFactor(recording.rate),
                     Expectation{w + tracked - from, static_cast<int64_t>(options.stretch * (w + window - trackedFrame)) + 1,
                                 kContinuity});
    // The offset is the reference frame where the window matched, minus the window's own frame.
    WindowMatch found{static_cast<size_t>(w), from + match.position - w, match.correlation,
                      match.correlation >= options.minWindowCorrelation};
    result.windows.push_back(found);
    if (!found.matched) {
      ++result.unmatched;
      continue;
    }
    ++result.matched;
    if (previous) {
      const double change = static_cast<double>(found.offset - *previous);
      result.maxJump = std::max(result.maxJump, std::abs(change) / rate);
      // With 0.015 s at 48000 Hz, a jump threshold of 720 frames, a forward change of 1000 frames
      // adds 1000 / 48000 s to removed.
      if (change > jump) result.removed += change / rate;
      if (change < -jump) result.inserted += -change / rate;
    }
    result.drift = std::max(result.drift, std::abs(static_cast<double>(found.offset - result.offset)) / rate);
    // Only matched windows move the tracked offset, so after an unmatched window the search stays
    // centred on the last matched one.
    previous = tracked = found.offset;
    trackedFrame = w;
  }
  return result;
}

void ExpectSoundOf(const Pcm& recording, const Pcm& reference) {
  const Comparison cmp = Compare(recording, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  // All of it, once: the compared range spans the reference's sound.
  const double span =
      static_cast<double>(*EndOfSound(reference, 16) - *FirstSound(reference, 16)) / reference.rate;
  EXPECT_NEAR(cmp.seconds, span, 0.05);
  EXPECT_LE(cmp.inserted, 0.0);
  EXPECT_LE(cmp.removed, 0.0);
  EXPECT_EQ(cmp.unmatched, 0);
}

}  // namespace testing_support
