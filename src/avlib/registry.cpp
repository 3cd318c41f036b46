// The program's own URL schemes, input formats and output formats, consulted
// before the media library by every open and format lookup, and the set of
// in-process objects that URLs may name by address.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "avlib/registry_internal.h"

namespace avlib {
namespace {

// One mutex guards every container below and the enabled flag. Records are
// copied out under the lock and used outside it; their owners keep them alive
// for the life of the program.
std::mutex registryMutex;
bool registryEnabled = false;
std::vector<const URLSchemeRecord*> schemes;
std::vector<const AVInputFormat*> inputFormats;
std::vector<const AVOutputFormat*> outputFormats;
// The connections of inputs opened through schemes, keyed by their format
// context: a side map rather than AVFormatContext::opaque, which belongs to
// the context's user.
std::unordered_map<AVFormatContext*, AVIOContext*> schemeInputs;
// Registered objects and the kind each was registered as.
std::unordered_map<const void*, std::string> urlObjects;

template <typename T>
void AddOnce(std::vector<T*>& list, T* item) {
  if (!item) return;
  std::lock_guard lock(registryMutex);
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

template <typename T>
void RemoveItem(std::vector<T*>& list, T* item) {
  std::lock_guard lock(registryMutex);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Format names may be comma lists ("mov,mp4"): `name` matches any element,
// ignoring case as the media library does.
bool MatchesFormatName(const char* names, const char* name) {
  if (!names || !name) return false;
  std::string_view list(names);
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    if (EqualsNoCase(list.substr(start, comma == std::string_view::npos ? comma : comma - start), name)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

template <typename T>
T* FindByName(const std::vector<T*>& list, const char* name) {
  std::lock_guard lock(registryMutex);
  if (!registryEnabled) return nullptr;
  for (T* item : list)
    if (MatchesFormatName(item->name, name)) return item;
  return nullptr;
}

// Opens the input on a connection through its scheme.
int OpenSchemeInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  AVIOContext* pb = nullptr;
  int ret = OpenIO(&pb, url, AVIO_FLAG_READ, *ps ? &(*ps)->interrupt_callback : nullptr, options);
  if (ret < 0) return ret;
  if (!*ps && !(*ps = avformat.avformat_alloc_context())) {
    CloseIO(&pb);
    return AVERROR(ENOMEM);
  }
  (*ps)->pb = pb;
  (*ps)->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure this frees the context and clears *ps, but leaves a custom pb.
  ret = avformat.avformat_open_input(ps, url, fmt, options);
  if (ret < 0) {
    CloseIO(&pb);
    return ret;
  }
  std::lock_guard lock(registryMutex);
  schemeInputs[*ps] = pb;
  return ret;
}

}  // namespace

const URLSchemeRecord* FindScheme(const char* url) {
  if (!url) return nullptr;
  const char* colon = std::strchr(url, ':');
  if (!colon) return nullptr;
  std::string_view scheme(url, static_cast<size_t>(colon - url));
  std::lock_guard lock(registryMutex);
  if (!registryEnabled) return nullptr;
  for (const URLSchemeRecord* record : schemes)
    if (record->name && scheme == record->name) return record;
  return nullptr;
}

void AddURLScheme(const URLSchemeRecord* record) { AddOnce(schemes, record); }
void AddInputFormat(const AVInputFormat* format) { AddOnce(inputFormats, format); }
void AddOutputFormat(const AVOutputFormat* format) { AddOnce(outputFormats, format); }
void RemoveURLScheme(const URLSchemeRecord* record) { RemoveItem(schemes, record); }
void RemoveInputFormat(const AVInputFormat* format) { RemoveItem(inputFormats, format); }
void RemoveOutputFormat(const AVOutputFormat* format) { RemoveItem(outputFormats, format); }

void SetRegistryEnabled(bool enabled) {
  std::lock_guard lock(registryMutex);
  registryEnabled = enabled;
}

const AVInputFormat* FindInputFormat(const char* name) {
  if (!name) return nullptr;
  if (const AVInputFormat* format = FindByName(inputFormats, name)) return format;
  return avformat.av_find_input_format(name);
}

const AVOutputFormat* FindOutputFormat(const char* name) {
  if (const AVOutputFormat* format = FindByName(outputFormats, name)) return format;
  return avformat.av_guess_format(name, nullptr, nullptr);
}

int OpenInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  // A context that already carries the caller's own I/O is read through that instead.
  if (ps && !(*ps && (*ps)->pb))
    if (FindScheme(url)) return OpenSchemeInput(ps, url, fmt, options);
  return avformat.avformat_open_input(ps, url, fmt, options);
}

void CloseInput(AVFormatContext** ps) {
  if (!ps || !*ps) return;
  AVIOContext* pb = nullptr;
  {
    std::lock_guard lock(registryMutex);
    auto it = schemeInputs.find(*ps);
    if (it != schemeInputs.end()) {
      pb = it->second;
      schemeInputs.erase(it);
    }
  }
  // Leaves a custom pb alone; the scheme is closed after the demuxer is done with it.
  avformat.avformat_close_input(ps);
  CloseIO(&pb);
}

int AllocOutputContext(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* formatName,
                       const char* filename) {
  if (!oformat && formatName) oformat = FindByName(outputFormats, formatName);
  return avformat.avformat_alloc_output_context2(ctx, oformat, formatName, filename);
}

void RegisterUrlObject(const void* object, const char* kind) {
  if (!object) return;
  std::lock_guard lock(registryMutex);
  urlObjects[object] = kind ? kind : "";
}

void UnregisterUrlObject(const void* object) {
  std::lock_guard lock(registryMutex);
  urlObjects.erase(object);
}

void* ResolveUrlObject(int64_t key, const char* kind) {
  // Only compares addresses; the number is turned into a pointer but never followed.
  const void* candidate = reinterpret_cast<const void*>(static_cast<uintptr_t>(key));
  std::lock_guard lock(registryMutex);
  auto it = urlObjects.find(candidate);
  return it != urlObjects.end() && it->second == (kind ? kind : "") ? const_cast<void*>(candidate) : nullptr;
}

}  // namespace avlib
