/*
 * Makes the media fixtures by running the ffmpeg program with lavfi sources and filter graphs.
 * Made caches each fixture by name in a process-wide map under one mutex, and creates the shared
 * directory once. Each public function gives Made a lambda that writes its file at the path it is
 * handed. Sine and Testsrc return input arguments ending in a space, so they can be strung
 * together. Each one becomes the next input index that the -map options refer to.
 */
#include "media_fixtures.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "test_support.h"

namespace testing_support::fixtures {

// -nostdin keeps ffmpeg from reading the terminal, -y lets a file left from an earlier run be
// overwritten, and -v error limits its log to errors.
void Ffmpeg(const std::string& arguments) {
  CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y " + arguments);
}

namespace {

// The trailing space lets several inputs be concatenated directly. They are numbered in the order
// they appear.
std::string Sine(double frequency, double seconds, int rate = 44100) {
  return "-f lavfi -i sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds) +
         ":sample_rate=" + std::to_string(rate) + " ";
}

std::string Testsrc(double seconds) {
  return "-f lavfi -i testsrc=size=160x120:rate=25:duration=" + std::to_string(seconds) + " ";
}

// The fixture `name`, made by `make` into the fixtures' directory on first use.
std::string Made(const std::string& name, const std::function<void(const std::string& path)>& make) {
  // These are function-local statics, so the map, the mutex and the directory are set up once per
  // process, even when several threads call Made.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  static const std::string directory = [] {
    const std::string path = TempDir() + "-fixtures";
    std::filesystem::create_directories(path);
    return path;
  }();
  // The lock is held while make runs, so two threads asking for the same fixture make it only
  // once; it also means only one fixture is made at a time.
  std::lock_guard lock(mutex);
  if (const auto found = made.find(name); found != made.end()) return found->second;
  const std::string path = directory + "/" + name;
  make(path);
  // The path is recorded only after make returns, so if make throws, the next call tries again.
  return made[name] = path;
}

}  // namespace

std::string SpeechWav() {
  return Made("speech-22050.wav", [](const std::string& path) {
    Ffmpeg("-i " + ShellQuote(TestDataPath("speech.wav")) + " -ar 22050 -ac 1 -c:a pcm_s16le " + ShellQuote(path));
  });
}

std::string StereoAac() {
  return Made("tones.m4a", [](const std::string& path) {
    // Input 0 becomes the left channel and input 1 the right.
    Ffmpeg(Sine(kLeftTone, 6, 48000) + Sine(kRightTone, 6, 48000) +
           "-filter_complex [0:a][1:a]join=inputs=2:channel_layout=stereo -c:a aac -b:a 128k " + ShellQuote(path));
  });
}

std::string SpeechMp3() {
  return Made("speech.mp3", [](const std::string& path) {
    Ffmpeg("-i " + ShellQuote(TestDataPath("speech.wav")) + " -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k " +
           ShellQuote(path));
  });
}

std::string SpeechMp3Frames() {
  return Made("speech-frames.mp3", [](const std::string& path) {
    // Without a Xing or ID3 header the file holds nothing but frames, so IcyServer can loop it
    // byte for byte.
    Ffmpeg("-i " + ShellQuote(TestDataPath("speech.wav")) +
           " -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " + ShellQuote(path));
  });
}

std::string TwoLanguagesMkv() {
  return Made("languages.mkv", [](const std::string& path) {
    // The inputs are numbered 0 video, 1 English and 2 German, and the maps keep that order in the
    // output.
    Ffmpeg(Testsrc(3) + Sine(kEnglishTone, 3) + Sine(kGermanTone, 3) +
           "-map 0:v -map 1:a -map 2:a -c:v mpeg4 -c:a aac -metadata title=A -metadata:s:a:0 language=eng "
           "-metadata:s:a:1 language=deu " +
           ShellQuote(path));
  });
}

std::string TwoProgramsTs() {
  return Made("programs.ts", [](const std::string& path) {
    // st picks each program's stream by output index: stream 0 to program 1 and stream 1 to
    // program 2.
    Ffmpeg(Sine(kFirstProgramTone, 3) + Sine(kSecondProgramTone, 3) +
           "-map 0:a -map 1:a -c:a mp2 -program title=One:program_num=1:st=0 "
           "-program title=Two:program_num=2:st=1 " +
           ShellQuote(path));
  });
}

std::string DataOnlyMov() {
  return Made("data-only.mov", [](const std::string& path) {
    // The timecode track comes with a video; copying only it leaves the data stream.
    const std::string withVideo = path + ".timecode.mov";
    Ffmpeg(Testsrc(1) + "-c:v mpeg4 -timecode 01:00:00:00 " + ShellQuote(withVideo));
    // -map 0:d keeps only the data streams, and -c copy takes them over unchanged.
    Ffmpeg("-i " + ShellQuote(withVideo) + " -map 0:d -c copy " + ShellQuote(path));
  });
}

std::string NotMedia() {
  return Made("not-media.mp3", [](const std::string& path) {
    // No 0xFF byte, so nothing looks like an MPEG audio frame sync; short
    // enough that the MP3 demuxer's search runs into the end and gives up.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> byte(0, 254);
    std::vector<char> bytes(4096);
    for (char& b : bytes) b = static_cast<char>(byte(random));
    WriteFile(path, bytes);
  });
}

std::string VideoOnlyMp4() {
  return Made("video-only.mp4", [](const std::string& path) {
    Ffmpeg(Testsrc(2) + "-c:v mpeg4 " + ShellQuote(path));
  });
}

std::string RateChangeTs() {
  return Made("rate-change.ts", [](const std::string& path) {
    // Two parts starting at time zero, joined by the concat demuxer, which
    // moves the second part's timestamps to where the first ends.
    std::string list;
    for (const int rate : {44100, 48000}) {
      const std::string part = path + "." + std::to_string(rate) + ".ts";
      // -muxdelay 0 and -muxpreload 0 start the part's timestamps at zero.
      Ffmpeg(Sine(kRateChangeTone, 2, rate) + "-c:a mp2 -ac 2 -muxdelay 0 -muxpreload 0 " + ShellQuote(part));
      list += "file " + ShellQuote(part) + "\n";
    }
    WriteFile(path + ".txt", std::vector<char>(list.begin(), list.end()));
    // -safe 0 lets the list name the parts by their full paths.
    Ffmpeg("-f concat -safe 0 -i " + ShellQuote(path + ".txt") + " -c copy -muxdelay 0 -muxpreload 0 " +
           ShellQuote(path));
  });
}

std::string ColourSegmentsMp4() {
  return Made("colour-segments.mp4", [](const std::string& path) {
    // Per second: two solid halves side by side; then the seconds in a row.
    auto solid = [](unsigned rgb, const std::string& label) {
      char text[64];
      std::snprintf(text, sizeof text, "color=c=0x%06X:s=160x240:r=30:d=1[%s];", rgb, label.c_str());
      return std::string(text);
    };
    std::string graph, seconds;
    for (int k = 0; k < kColourSegments; ++k) {
      const std::string n = std::to_string(k);
      graph += solid(kSegmentLeft[k], "l" + n) + solid(kSegmentRight[k], "r" + n) + "[l" + n + "][r" + n +
               "]hstack[s" + n + "];";
      seconds += "[s" + n + "]";
    }
    const std::string count = std::to_string(kColourSegments);
    // The labels [s0] to [s7] are joined in order. The sine track runs for the same count of
    // seconds.
    graph += seconds + "concat=n=" + count + ":v=1:a=0[v];sine=frequency=440:sample_rate=48000:duration=" + count + "[a]";
    // -g 15 at 30 fps puts a key frame every half second.
    Ffmpeg("-filter_complex " + ShellQuote(graph) +
           " -map [v] -map [a] -c:v libx264 -g 15 -pix_fmt yuv420p -c:a aac -b:a 96k " + ShellQuote(path));
  });
}

}  // namespace testing_support::fixtures
