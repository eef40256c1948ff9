// How messages name a controller, and the progress line's clean-up.
#include <unistd.h>

#include <cstdio>

#include "output.h"
#include "qztool.h"

namespace qztool {

std::string controllerName(const Controller& c) {
  // Model "X" with path "/dev/ttyS0" gives "X (/dev/ttyS0)"; the transport shows only when there
  // is no path.
  std::string name = c.model.empty() ? std::string("the controller") : terminalText(c.model);
  if (!c.path.empty()) name += " (" + terminalText(c.path) + ")";
  else if (!c.transport.empty()) name += " (on " + c.transport + ")";
  return name;
}

void Progress::clear() {
  // Erases the line only on a terminal after progress was drawn; the count resets either way.
  if (tty_ && done_ > 0) fprintf(stderr, "\r\033[K");
  done_ = 0;
}

}  // namespace qztool

namespace qztool {

Json resultDocument(const Controller& c) {
  Json j = jsonDocument();
  j["path"] = utf8Text(c.path);
  j["model"] = utf8Text(c.model);
  return j;
}

bool controllerAnswers(const Controller& c) {
  uint16_t a = 0;
  uint8_t b = 0, d = 0;
  // Only SendEE's nonzero result matters; the three values it fills are discarded.
  return SendEE(c.handle, &a, &b, &d) != 0;
}

}  // namespace qztool
