// Loading libraries and resolving their entry points at run time.
#include "platform.h"

#include <QLoggingCategory>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
Q_LOGGING_CATEGORY(lcLibrary, "parlivox.library", QtWarningMsg)

LibHandle Open(const std::string& path) {
  LibHandle handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) qCDebug(lcLibrary, "%s", dlerror());
  return handle;
}
}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, n);
  return path.substr(0, path.rfind('/') + 1);
}

LibHandle LoadLibraryWithPrefix(const std::string& prefix, const std::string& name) {
  LibHandle handle = nullptr;
  // dlopen searches the current directory only for a name with a slash.
  if (FileExists(name)) handle = Open(name.find('/') == std::string::npos ? "./" + name : name);
  if (!handle) {
    std::string path = prefix + name;
    // A desktop program's working directory is arbitrary: a relative prefix
    // counts from the program's own directory.
    if (!prefix.empty() && prefix[0] != '/') path = ProgramDir() + path;
    handle = Open(path);
  }
  if (!handle) throw Exception("Can not load " + prefix + name);
  return handle;
}

void* GetLibraryProc(LibHandle handle, const std::string& name) {
  void* proc = dlsym(handle, name.c_str());
  if (!proc) throw Exception("Load " + name + " failed!");
  return proc;
}

void FreeLibrary(LibHandle handle) {
  if (handle) dlclose(handle);
}

}  // namespace platform
