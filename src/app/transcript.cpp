// The transcript's text forms and its file.
#include "transcript.h"

#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>

#include "platform/platform.h"

namespace {

// A time rounded to whole units of 1/`perSecond` s; negative and
// non-finite times count as 0.
int64_t Units(double seconds, int perSecond) {
  // 1.25 s at 10 per second gives llround(12.5) = 13, because halves round away from zero.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return std::llround(seconds * perSecond);
}

// "HH:MM:SS" followed by `separator` and the fraction of `digits` digits.
std::string Clock(int64_t units, int perSecond, char separator, int digits) {
  // 45123 ms gives "00:00:45,123". Hours are not wrapped, so 100 h prints as "100".
  const int64_t seconds = units / perSecond;
  return platform::Format("%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%0*" PRId64, seconds / 3600,
                          seconds / 60 % 60, seconds % 60, separator, digits, units % perSecond);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text's lines without their surrounding white space, empty ones left out.
std::string CleanText(const std::string& text) {
  std::string clean;
  size_t pos = 0;
  // The condition is "<=" so the piece after a final line break is still visited. In "\r\n" the
  // empty piece between the two characters is dropped like any blank line.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    size_t first = pos, last = end;
    while (first < last && IsSpace(text[first])) ++first;
    while (last > first && IsSpace(text[last - 1])) --last;
    if (first < last) {
      if (!clean.empty()) clean += '\n';
      clean.append(text, first, last - first);
    }
    // When end is text.size(), pos passes the size and the loop ends.
    pos = end + 1;
  }
  return clean;
}

// WebVTT cue text: "&", "<" and ">" as character references, so the text
// reads as written and can never hold the "-->" of a timing line.
std::string EscapeCueText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string Extension(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.d/name" has no extension. "name." gives an
  // empty one and so plain text.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = fileName.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace

TTranscriptFormat TranscriptFormatOf(const std::string& fileName) {
  const std::string extension = Extension(fileName);
  if (extension == "srt") return TTranscriptFormat::Srt;
  if (extension == "vtt") return TTranscriptFormat::WebVtt;
  return TTranscriptFormat::Text;
}

std::string FormatTimeSpan(double start, double end) {
  const int64_t from = Units(start, 10);
  // The end is compared after rounding, so the shown span never runs backwards.
  return Clock(from, 10, '.', 1) + " \u2013 " + Clock(std::max(from, Units(end, 10)), 10, '.', 1);
}

void TTranscript::Add(double start, double end, const std::string& text) { segments_.push_back({start, end, text}); }

std::string TTranscript::Write(TTranscriptFormat format) const {
  std::string out = format == TTranscriptFormat::WebVtt ? "WEBVTT\n" : "";
  // Cue numbers count only written segments, so SubRip numbering stays consecutive when empty
  // segments are skipped.
  int cue = 0;
  for (const TTranscriptSegment& segment : segments_) {
    const std::string text = CleanText(segment.text);
    if (text.empty()) continue;
    const int64_t start = Units(segment.start, 1000);
    // The end is clamped to the start after rounding to milliseconds.
    const int64_t end = std::max(start, Units(segment.end, 1000));
    switch (format) {
      case TTranscriptFormat::Srt:
        out += platform::Format("%d\n", ++cue) + Clock(start, 1000, ',', 3) + " --> " + Clock(end, 1000, ',', 3) +
               "\n" + text + "\n\n";
        break;
      case TTranscriptFormat::WebVtt:
        // Each WebVTT cue is preceded by a blank line, which also separates the first cue from the
        // "WEBVTT" header.
        out += "\n" + Clock(start, 1000, '.', 3) + " --> " + Clock(end, 1000, '.', 3) + "\n" + EscapeCueText(text) +
               "\n";
        break;
      case TTranscriptFormat::Text:
        out += text + "\n";
        break;
    }
  }
  return out;
}

void TTranscript::Save(const std::string& fileName) const {
  // The whole text is built before the file is opened, so formatting never leaves a half-written
  // file.
  const std::string bytes = Write(TranscriptFormatOf(fileName));
  // QSaveFile writes beside the target and renames over it only once all is written.
  QSaveFile file(QString::fromStdString(fileName));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !file.commit()) {
    // The reason is read before cancelWriting, and is then put in the raised message.
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    throw platform::Exception("Cannot save the transcript to " + fileName + ": " + reason);
  }
}
