// What the open container holds: per kind a list of stream descriptions and
// stream numbers, the merged metadata lines, programs, and the ICY (shoutcast)
// metadata an internet radio sends.
#include "player/engine.h"

namespace player {

namespace {

// Adds one "key=value" line per entry of the dictionary. The empty key with AV_DICT_IGNORE_SUFFIX
// matches every entry, and passing back the last entry found moves the walk on to the next one. A
// null dictionary adds nothing.
void AddMetadata(platform::StringList& lines, const AVDictionary* dictionary) {
  if (!dictionary) return;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = avlib::avutil.av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
    lines.Add(platform::Format("%s=%s", entry->key, entry->value));
}

// Turns a position in a kind's list into the container's stream number. A position of -1 (no
// stream of that kind) or any position outside the list gives -1: with list {1, 3}, position 1
// gives 3 and position 2 gives -1.
int StreamNoAt(const std::vector<int>& list, int index) {
  return index >= 0 && index < static_cast<int>(list.size()) ? list[index] : -1;
}

// The reverse of StreamNoAt: the position of a stream number in the list, or -1. With list {1, 3},
// number 3 gives 1 and number 2 gives -1.
int IndexOfStream(const std::vector<int>& list, int number) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == number) return static_cast<int>(i);
  return -1;
}

}  // namespace

TAVStreamProperties::TAVStreamProperties(AVStream* AStream) : FStream(AStream) {
  const AVCodec* codec = avlib::avcodec.avcodec_find_decoder(AStream->codecpar->codec_id);
  // Without a decoder for the codec, both the codec name and the metadata lines stay empty.
  if (!codec) return;
  FCodecName = codec->name;
  AddMetadata(FMetas, AStream->metadata);
}

int PlayerEngine::GetAudioStreamNo() const {
  // The position is read under listsLock, the same lock the setters hold while they write it, so
  // it is never applied to a list that does not match it.
  std::lock_guard<std::mutex> lock(listsLock);
  return StreamNoAt(audioIdxList, audioStreamIndex.load());
}

int PlayerEngine::GetVideoStreamNo() const {
  std::lock_guard<std::mutex> lock(listsLock);
  return StreamNoAt(videoIdxList, videoStreamIndex.load());
}

int PlayerEngine::GetSubtitleStreamNo() const {
  std::lock_guard<std::mutex> lock(listsLock);
  return StreamNoAt(subtitleIdxList, subtitleStreamIndex.load());
}

// The arguments are stream numbers, not positions. Each stream goes, in container order, to its
// kind's parallel lists of properties and numbers. A stream whose number equals the requested one
// sets its kind's selected position. With streams video 0, audio 1 and audio 2 and audioNo 2,
// audioIdxList becomes {1, 2} and audioStreamIndex becomes 1. Disabled kinds and other media types
// are skipped, and the lists are appended to, not cleared.
void PlayerEngine::BuildStreamLists(int videoNo, int audioNo, int subtitleNo) {
  std::lock_guard<std::mutex> lock(listsLock);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    const int no = static_cast<int>(i);
    std::vector<int>* indexes = nullptr;
    TAVStreamPropertiesList* properties = nullptr;
    std::atomic<int>* selected = nullptr;
    int selectedNo = -1;
    switch (st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        if (disableVideo.load()) continue;
        indexes = &videoIdxList, properties = &videoPropList, selected = &videoStreamIndex, selectedNo = videoNo;
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (disableAudio.load()) continue;
        indexes = &audioIdxList, properties = &audioPropList, selected = &audioStreamIndex, selectedNo = audioNo;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        indexes = &subtitleIdxList, properties = &subtitlePropList, selected = &subtitleStreamIndex;
        selectedNo = subtitleNo;
        break;
      default: continue;
    }
    properties->push_back(std::make_unique<TAVStreamProperties>(st));
    indexes->push_back(no);
    // size() - 1 is the position of the number just pushed.
    if (no == selectedNo) *selected = static_cast<int>(indexes->size()) - 1;
  }
}

// The container's own lines come first, then those of the selected video, audio and subtitle
// streams, in that order.
void PlayerEngine::LoadMetadata() {
  platform::StringList lines;
  AddMetadata(lines, ic->metadata);
  // Each getter takes listsLock itself, so they run before the guard below. Locking a std::mutex
  // the thread already holds is undefined.
  for (const int no : {GetVideoStreamNo(), GetAudioStreamNo(), GetSubtitleStreamNo()})
    if (no >= 0 && no < static_cast<int>(ic->nb_streams)) AddMetadata(lines, ic->streams[no]->metadata);
  std::lock_guard<std::mutex> lock(listsLock);
  metadatas.Assign(lines);
}

// ---- The public face's stream getters and setters.

int32_t TAVPlayer::VideoStreamCount() const {
  std::lock_guard<std::mutex> lock(e_->listsLock);
  return static_cast<int32_t>(e_->videoIdxList.size());
}

int32_t TAVPlayer::AudioStreamCount() const {
  std::lock_guard<std::mutex> lock(e_->listsLock);
  return static_cast<int32_t>(e_->audioIdxList.size());
}

int32_t TAVPlayer::SubtitleStreamCount() const {
  std::lock_guard<std::mutex> lock(e_->listsLock);
  return static_cast<int32_t>(e_->subtitleIdxList.size());
}

const TAVStreamPropertiesList& TAVPlayer::VideoStreamProperties() const { return e_->videoPropList; }
const TAVStreamPropertiesList& TAVPlayer::AudioStreamProperties() const { return e_->audioPropList; }
const TAVStreamPropertiesList& TAVPlayer::SubtitleStreamProperties() const { return e_->subtitlePropList; }

const platform::StringList& TAVPlayer::Metadatas() const { return e_->metadatas; }

// The copy is made under listsLock, so it never interleaves with LoadMetadata's Assign. Metadatas
// returns a reference and takes no lock.
platform::StringList TAVPlayer::MetadatasSnapshot() const {
  std::lock_guard<std::mutex> lock(e_->listsLock);
  return e_->metadatas;
}

namespace {

// Stores a new selected position and raises the kind's changed flag for the
// read thread. The new value must be -1 (no stream of that kind) or a position
// in the list; anything else raises `message` and changes nothing.
void SetStreamIndex(std::mutex& lock, const std::vector<int>& list, std::atomic<int>& index,
                    std::atomic<bool>& changed, int32_t value, const char* message) {
  std::lock_guard<std::mutex> guard(lock);
  // Setting the current value again returns before the range check and raises no flag.
  if (value == index.load()) return;
  // With two streams in the list, only -1, 0 and 1 are accepted.
  if (value < -1 || value >= static_cast<int32_t>(list.size())) throw platform::Exception(message);
  index = value;
  changed = true;
}

}  // namespace

int32_t TAVPlayer::VideoStreamIndex() const { return e_->videoStreamIndex.load(); }
int32_t TAVPlayer::AudioStreamIndex() const { return e_->audioStreamIndex.load(); }
int32_t TAVPlayer::SubtitleStreamIndex() const { return e_->subtitleStreamIndex.load(); }

// Switching needs an open video stream (its position is where the new one
// resumes); the new value is -1 or a position in the list.
void TAVPlayer::SetVideoStreamIndex(int32_t value) {
  if (value == e_->videoStreamIndex.load()) return;
  // Position is read before listsLock is taken. It is stored as savedPosition, where the read
  // thread's change resumes.
  const double position = Position();
  std::lock_guard<std::mutex> guard(e_->listsLock);
  // The value is read again under the lock, because another thread may have changed it after the
  // quick test above.
  const int32_t current = e_->videoStreamIndex.load();
  if (value == current) return;
  const auto count = static_cast<int32_t>(e_->videoIdxList.size());
  if (current < 0 || current >= count || value < -1 || value >= count)
    throw platform::Exception("Invalid Video Stream Index");
  e_->videoStreamIndex = value;
  e_->savedPosition = position;
  e_->videoStreamChanged = true;
}

void TAVPlayer::SetAudioStreamIndex(int32_t value) {
  SetStreamIndex(e_->listsLock, e_->audioIdxList, e_->audioStreamIndex, e_->audioStreamChanged, value,
                 "Invalid Audio Stream Index");
}

void TAVPlayer::SetSubtitleStreamIndex(int32_t value) {
  SetStreamIndex(e_->listsLock, e_->subtitleIdxList, e_->subtitleStreamIndex, e_->subtitleStreamChanged, value,
                 "Invalid Subtitle Stream Index");
}

int32_t TAVPlayer::ProgramCount() const {
  // The programs are read only once containerReady is set. Before that the count is 0.
  return e_->containerReady.load() ? static_cast<int32_t>(e_->ic->nb_programs) : 0;
}

std::string TAVPlayer::GetProgramName(int32_t index) const {
  if (!e_->containerReady.load() || index < 0 || index >= static_cast<int32_t>(e_->ic->nb_programs)) return {};
  // The name is the value of the program's first metadata entry, whatever its key. It is empty
  // when the program has no entries.
  const AVDictionaryEntry* entry =
      avlib::avutil.av_dict_get(e_->ic->programs[index]->metadata, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  return entry ? entry->value : std::string();
}

// Each kind gets the position of the program's stream of that kind. When a kind appears more than
// once, the stream listed last wins. A kind the program lacks, or a stream missing from its list,
// gives -1 and deselects that kind.
void TAVPlayer::SetProgramIndex(int32_t Value) {
  if (!e_->containerReady.load() || Value < 0 || Value >= static_cast<int32_t>(e_->ic->nb_programs)) return;
  const AVProgram* program = e_->ic->programs[Value];
  int audio = -1, video = -1, subtitle = -1;
  {
    std::lock_guard<std::mutex> lock(e_->listsLock);
    for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
      const int no = static_cast<int>(program->stream_index[k]);
      // Stream numbers outside the container's range are skipped.
      if (no < 0 || no >= static_cast<int>(e_->ic->nb_streams)) continue;
      switch (e_->ic->streams[no]->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO: audio = IndexOfStream(e_->audioIdxList, no); break;
        case AVMEDIA_TYPE_VIDEO: video = IndexOfStream(e_->videoIdxList, no); break;
        case AVMEDIA_TYPE_SUBTITLE: subtitle = IndexOfStream(e_->subtitleIdxList, no); break;
        default: break;
      }
    }
  }
  // The setters run in this order and each takes listsLock itself, which is why the scope above
  // has already released it.
  SetAudioStreamIndex(audio);
  SetVideoStreamIndex(video);
  SetSubtitleStreamIndex(subtitle);
}

namespace {

// An option of the input's I/O context or the protocol below it, as text.
std::string IoOption(AVFormatContext* ic, const char* name) {
  if (!ic || !ic->pb) return {};
  uint8_t* value = nullptr;
  // av_opt_get hands back an allocated copy of the text. It is copied into a std::string and freed
  // with av_free. A missing I/O context, a failed lookup or a null value gives an empty string.
  if (avlib::avutil.av_opt_get(ic->pb, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return {};
  std::string text(reinterpret_cast<char*>(value));
  avlib::avutil.av_free(value);
  return text;
}

}  // namespace

void PlayerEngine::CopyIcyData() {
  // Both options are read before icyLock is taken, so the getters wait only for the two moves. The
  // read thread calls this at most once per kIcyPollUs.
  std::string metadata = IoOption(ic, "icy_metadata_packet");
  std::string headers = IoOption(ic, "icy_metadata_headers");
  std::lock_guard<std::mutex> lock(icyLock);
  icyMetadata = std::move(metadata);
  icyHeaders = std::move(headers);
}

std::string TAVPlayer::GetShoutcastMeta() const {
  std::lock_guard<std::mutex> lock(e_->icyLock);
  // Before containerReady is set, an empty string is returned even when text is stored.
  return e_->containerReady.load() ? e_->icyMetadata : std::string();
}

std::string TAVPlayer::GetShoutcastMetaHeader() const {
  std::lock_guard<std::mutex> lock(e_->icyLock);
  return e_->containerReady.load() ? e_->icyHeaders : std::string();
}

void* TAVPlayer::GetProtocol() const {
  // The I/O context's opaque pointer is handed out without being interpreted. It is null before
  // the container is ready or when there is no I/O context.
  return e_->containerReady.load() && e_->ic->pb ? e_->ic->pb->opaque : nullptr;
}

bool TAVPlayer::IsStreamed() const {
  // A container without an I/O context counts as not streamed. Only a context lacking normal
  // seeking counts as streamed.
  return e_->containerReady.load() && e_->ic->pb && !(e_->ic->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

}  // namespace player
