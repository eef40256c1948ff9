// A main window that only remembers what it was asked to show; tests derive from it to
// answer questions and menus their way.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/toolkit_core.h"

namespace qztest {

class RecordingView : public qz::toolkit::View {
 public:
  using Rect = qz::toolkit::Rect;
  std::map<int, std::string> texts;
  std::map<int, bool> shown;
  std::string title, marker;
  int opacity = 0;
  Rect rect{0, 0, 294, 180};
  int width = 294, height = 180;
  std::vector<std::pair<std::string, std::string>> errors;

  void setOpacity(int alpha) override { opacity = alpha; }
  void setTitle(const std::string& t) override { title = t; }
  void setItemText(int item, const std::string& t) override { texts[item] = t; }
  void showItem(int item, bool s) override { shown[item] = s; }
  Rect windowRect() const override { return rect; }
  void resize(int w, int h) override { width = w, height = h; }
  void bringToFront() override {}
  bool askYesNo(const std::string&, const std::string&) override { return false; }
  void showError(const std::string& text, const std::string& caption) override { errors.emplace_back(text, caption); }
  void addTrayIcon(const qz::toolkit::TrayIcon&) override {}
  void modifyTrayIcon(const qz::toolkit::TrayIcon&) override {}
  void deleteTrayIcon() override {}
  int trackPopupMenu(const qz::toolkit::MenuState&) override { return 0; }
  void createMarker(const std::string& t) override { marker = t; }
  void setMarkerTitle(const std::string& t) override { marker = t; }
  void destroyMarker() override {}
  bool registerRawInput() override { return true; }
  void unregisterRawInput() override {}
  void endRun() override {}
};

}  // namespace qztest
