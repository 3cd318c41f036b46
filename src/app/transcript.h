// A transcript: recognised segments with their times in the stream, written
// as SubRip or WebVTT subtitles or as plain text, all in UTF-8.
#pragma once

#include <string>
#include <vector>

struct TTranscriptSegment {
  double start = 0;  // seconds since the stream began
  double end = 0;
  std::string text;  // UTF-8
};

enum class TTranscriptFormat { Srt, WebVtt, Text };

// The format a file name asks for by its extension, in any case: ".srt"
// SubRip, ".vtt" WebVTT, anything else (or none) plain text.
TTranscriptFormat TranscriptFormatOf(const std::string& fileName);

// A segment's span as the window shows it: "00:12:31.4 – 00:12:35.0", to the
// nearest tenth of a second; hours grow past two digits when they must.
std::string FormatTimeSpan(double start, double end);

class TTranscript {
 public:
  void Add(double start, double end, const std::string& text);
  const std::vector<TTranscriptSegment>& Segments() const { return segments_; }

  // The whole file in `format`. Times are rounded to the millisecond, a
  // negative time counts as 0 and an end before its start as the start.
  // Texts lose their leading and trailing white space; a segment with no
  // text left is not written; a text's line breaks stay, without empty lines.
  std::string Write(TTranscriptFormat format) const;
  // Writes the file whose extension chooses the format. The file appears
  // whole or not at all: a failure leaves what was there under that name.
  // Raises platform::Exception naming the file and the reason.
  void Save(const std::string& fileName) const;

 private:
  std::vector<TTranscriptSegment> segments_;
};
