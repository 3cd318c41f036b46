// TFormMain: the program's window. Its button starts and stops live
// transcription of the address in edtUrl; recognised segments are appended to
// lstSegment with their times in the stream, and the list's context menu
// copies them or saves them as subtitles or text.
#pragma once

#include <QWidget>
#include <vector>

#include "convert/convert.h"
#include "player/player.h"
#include "speech/speech.h"
#include "transcript.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

inline constexpr const char* kDefaultStreamUrl =
    "http://a.files.bbci.co.uk/media/live/manifesto/audio/simulcast/hls/nonuk/sbr_low/ak/bbc_world_service.m3u8";
inline constexpr const char* kPlayCaption = "Play BBC World Service";
inline constexpr const char* kStopCaption = "Stop";
// More pending samples than this (7 s at 16 kHz) make a batch.
inline constexpr size_t kBatchSamples = 112000;
// Item data of lstSegment's lines: the segment's start and end in seconds of
// the stream since the press of the button.
inline constexpr int kSegmentStartRole = Qt::UserRole;
inline constexpr int kSegmentEndRole = Qt::UserRole + 1;

class TFormMain : public QWidget {
  Q_OBJECT

 public:
  explicit TFormMain(QWidget* parent = nullptr);
  ~TFormMain() override;

  // Controls.
  QPushButton* btnPlay;
  QLineEdit* edtUrl;
  QLabel* lbl1;
  QLineEdit* edtModel;
  QListWidget* lstSegment;

  // Components. The converter is declared last so it is destroyed first: its
  // buffers feed wis.
  speech::TFMXWhisper wis;
  player::TAVPlayer plyAudio;
  convert::TAVConverter converter;

  // Converted samples waiting to make a batch; UI thread only.
  std::vector<float> samples;
  // Samples handed to wis since the window was made, and their count at the
  // last start: segment times count from there. UI thread only.
  int64_t samplesToWhisper = 0;
  int64_t streamStartSample = 0;

  // The list's context menu, with its shortcuts.
  QAction* actCopy;
  QAction* actSelectAll;
  QAction* actSaveTranscript;

  // Handlers of the components' events; all run on the UI thread.
  void converterAudioBuffer(convert::TAVConverter* Sender, const void* AudioBuf, int DataSize);
  void converterLog(convert::TAVConverter* Sender, int level, const std::string& log);
  // A conversion that failed by itself: its message is shown and the window
  // returns to Idle through the stop sequence.
  void converterError(convert::TAVConverter* Sender, const std::string& errorMsg, const std::string& lastErrorLog);
  void wisSegment(speech::TFMXWhisper* Sender, speech::TTime fromTime, speech::TTime toTime,
                  const std::string& lang, const std::string& text);
  void btnPlayClick();

  // The lines of lstSegment with their times, all or only the selected ones.
  TTranscript Transcript(bool selectedOnly) const;
  void CopyClick();
  // Opens the save dialog ("saveDialog", not the desktop's own, so it can be
  // driven like the rest of the window); a chosen name goes to SaveTranscript.
  void SaveTranscriptClick();
  // Writes the transcript so far to `fileName`, in the format of its
  // extension; a failure is shown and changes nothing.
  void SaveTranscript(const QString& fileName);

 private:
  void ShowError(const std::exception& error);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
