/*
 * Supplies the Qt side of the core's services: per-id timers that all report to one tick handler,
 * a library loader that explains a failed load, and a dispatcher that queues work onto a
 * receiver's thread. The loader's message lists the directories from librarySearchPath. That
 * function gathers them from LD_LIBRARY_PATH, then the directory beside the program, then the
 * loader's own search list, and ends with the loader's cache.
 */
#include "app/qt_services.h"

#include <dlfcn.h>
#include <link.h>
#ifdef QZ_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include <QMetaObject>

namespace qz::toolkit {

void QtTimers::start(int id, int periodMs) {
  // operator[] makes an empty slot the first time an id is started, so each id's QTimer is created
  // once and reused; a later start with another period restarts it with that period.
  auto& timer = timers_[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    // Coarse timers may fire 5 % early; the touch delays are short enough to need precision.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this, id] { onTick_(id); });
  }
  timer->start(periodMs);
}

void QtTimers::stop(int id) {
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second->stop();
}

std::string librarySearchPath() {
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    // Empty pieces and repeats are dropped, so a path of "a::a" adds a only once.
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  if (const char* env = getenv("LD_LIBRARY_PATH"))
    for (const char* at = env; *at;) {
      const char* end = strchrnul(at, ':');
      add(std::string(at, size_t(end - at)));
      // Steps past the colon, or stays on the terminating null after the last piece so the loop
      // ends.
      at = *end ? end + 1 : end;
    }
  void* self = dlopen(nullptr, RTLD_NOW);
  // The program's run path; the loader leaves directories that do not exist out of its list.
  char origin[PATH_MAX] = {};
  if (self && dlinfo(self, RTLD_DI_ORIGIN, origin) == 0 && origin[0]) add(std::string(origin) + "/../lib");
  Dl_serinfo size{};
  // This first query yields only the buffer size and entry count the full query needs, and both
  // must be written into the buffer before RTLD_DI_SERINFO is asked.
  if (self && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<unsigned char> buf(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i) add(info->dls_serpath[i].dls_name);
  }
  if (self) dlclose(self);
  std::string out;
  for (const std::string& d : dirs) out += d + ", ";
  return out + "the loader's cache (ldconfig)";
}

void* DlLoader::load(const char* file) {
  // Found through the program's run path ($ORIGIN/../lib) or the library search path.
  void* library = DlLibraryLoader::load(file);
  // insert's second member is false when this file was already reported, so a failing file is
  // described once and later failures return null quietly.
  if (library || !reported_.insert(file).second) return library;
  const char* error = dlerror();
  const std::string why = error ? error : "unknown reason";  // the next loader call frees it
  const std::string searched = librarySearchPath();
  char message[2048];
  snprintf(message, sizeof message,
           "QZToolKit: cannot load %s (%s). Searched: %s. Install the Tarvanel libraries into one of "
           "these directories or add theirs to LD_LIBRARY_PATH.",
           file, why.c_str(), searched.c_str());
  fprintf(stderr, "%s\n", message);
#ifdef QZ_HAVE_SYSTEMD
  sd_journal_send("MESSAGE=%s", message, "PRIORITY=3", "SYSLOG_IDENTIFIER=QZToolKit", "QZ_LIBRARY=%s", file,
                  "QZ_SEARCHED=%s", searched.c_str(), nullptr);
#endif
  return nullptr;
}

void QtDispatcher::post(std::function<void()> fn) {
  // The queued call runs fn on the receiver's thread at its event loop's next turn, never inside
  // post itself.
  QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace qz::toolkit
