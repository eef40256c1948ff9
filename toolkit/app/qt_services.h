// The core's services on a Qt desktop: window timers, run-time library loading, the
// user-interface thread's queue and the per-user setting.
#pragma once
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/dl_loader.h"
#include "core/toolkit_core.h"
#include "desktop/settings_store.h"

namespace qz::toolkit {

class QtTimers : public Timers {
 public:
  explicit QtTimers(std::function<void(int)> onTick) : onTick_(std::move(onTick)) {}
  void start(int id, int periodMs) override;
  void stop(int id) override;

 private:
  std::function<void(int)> onTick_;
  std::map<int, std::unique_ptr<QTimer>> timers_;
};

// The tray core's loader, telling why: a library that cannot be loaded is reported once per
// file on standard error and in the journal, with the loader's reason and the directories
// searched; the boxes keep their texts.
class DlLoader : public DlLibraryLoader {
 public:
  void* load(const char* file) override;

 private:
  std::set<std::string> reported_;
};

// The directories the dynamic loader searches for a library the program loads by name.
std::string librarySearchPath();

class QtDispatcher : public Dispatcher {
 public:
  explicit QtDispatcher(QObject* receiver) : receiver_(receiver) {}
  void post(std::function<void()> fn) override;

 private:
  QObject* receiver_;
};

class QtSetting : public SettingStore {
 public:
  uint32_t read() override { return store_.read(); }
  void write(uint32_t value) override { store_.write(value); }

 private:
  desktop::NotificationSetting store_;
};

}  // namespace qz::toolkit
