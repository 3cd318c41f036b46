// Movies with subtitles for the player's tests, made in a test's directory:
// text subtitles through the `ffmpeg` program, DVD (bitmap) subtitles through
// the media library's dvdsub encoder. A movie lasts 4 s: a plain 160x120
// picture at 25 frames a second, losslessly coded (so any two of its pictures
// are equal until a subtitle is blended into one), and a tone, whose clock
// is the master clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace subtitle_media {

constexpr int kWidth = 160, kHeight = 120;
constexpr double kFrameSeconds = 0.04;

struct Cue {
  double start, end;  // seconds
  std::string text;
};

// The cues of the text subtitle streams: the same times, different words.
std::vector<Cue> AlphaCues();  // the SRT stream
std::vector<Cue> BetaCues();   // the ASS stream

// The picture, the tone and one text subtitle stream: "srt" (AlphaCues) or "ass" (BetaCues).
std::string TextSubtitleMkv(const std::string& dir, const std::string& codec);
// The picture, the tone, then an SRT stream (AlphaCues), then an ASS stream (BetaCues).
std::string TwoSubtitleStreamsMkv(const std::string& dir);
// The tone and an SRT stream (AlphaCues): no picture.
std::string AudioAndSubtitlesMkv(const std::string& dir);

// The DVD subtitle of BitmapSubtitleMkv: a kBitmapWidth x kBitmapHeight
// rectangle at (kBitmapX, kBitmapY) with a transparent frame kBitmapBorder
// pixels wide around opaque red (the left half of the inside) and opaque blue
// (the right half), shown from kBitmapStart to kBitmapEnd seconds.
constexpr int kBitmapX = 40, kBitmapY = 30, kBitmapWidth = 32, kBitmapHeight = 16, kBitmapBorder = 2;
constexpr double kBitmapStart = 1.0, kBitmapEnd = 2.0;
// The colour (0xRRGGBB) the subtitle gives the picture at (x, y), or -1 where it leaves it alone.
int64_t BitmapColourAt(int x, int y);
// The picture, the tone and the DVD subtitle stream.
std::string BitmapSubtitleMkv(const std::string& dir);

}  // namespace subtitle_media
