// Ordered UTF-8 lines with name=value access.
#include "platform.h"

#include <strings.h>

namespace platform {

std::string StringList::Text() const {
  std::string text;
  // Every line gets CR LF, the last one included. An empty list gives an empty text.
  for (const std::string& line : lines_) text += line + "\r\n";
  return text;
}

void StringList::SetText(const std::string& text) {
  lines_.clear();
  size_t start = 0;
  while (start < text.size()) {
    // CR LF counts as one break, and a lone CR or LF as one each: "a\r\n\nb" gives "a", "", "b". A
    // break at the very end adds no empty last line, so SetText(Text()) gives back the same lines.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines_.push_back(text.substr(start));
      break;
    }
    lines_.push_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

std::string StringList::Name(int i) const {
  const std::string& line = lines_.at(i);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string StringList::ValueFromIndex(int i) const {
  const std::string& line = lines_.at(i);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int StringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = lines_[i];
    const size_t eq = line.find('=');
    // A line matches only when its first '=' sits right after name.size() bytes, compared without
    // regard to letter case. The first such line wins, and a line with no '=' never matches.
    if (eq == name.size() && strncasecmp(line.c_str(), name.c_str(), eq) == 0) return i;
  }
  return -1;
}

std::string StringList::Value(const std::string& name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void StringList::SetValue(const std::string& name, const std::string& value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    // Keeps the line in its place, but writes the name as given here, so the old spelling of its
    // case is replaced.
    Put(i, name + "=" + value);
  } else {
    lines_.push_back(name + "=" + value);
  }
}

}  // namespace platform
