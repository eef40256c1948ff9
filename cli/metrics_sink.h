// The touch-state counts as a Prometheus text file, for node_exporter's textfile collector.
#pragma once
#include <string>

namespace qztool {

struct TouchMetrics {
  bool present = false;  // a controller is being watched
  std::string model, path, transport;
  int state = -1;  // -1 unknown (no report yet), 0 enabled, 1 disabled
  long long disabledCount = 0, enabledCount = 0;
  double disabledSeconds = 0;  // a disabled period still running counts up to the update
  double lastChange = 0;       // Unix time of the last change; 0: none yet
};

// The file's text (exposition format 0.0.4, LF line ends, C-locale numbers).
std::string formatMetrics(const TouchMetrics& m);

// Replaces path with text so that a reader sees the old file or the new one, never a part:
// a temporary file beside it (not named *.prom, so the collector skips it) renamed over it.
// Mode 0644: the collector runs as another user. False with the reason in *error.
bool replaceFile(const std::string& path, const std::string& text, std::string* error);

// The --metrics FILE output of qztool monitor. A failed update is said once on stderr; the
// monitor goes on and the next update tries again.
class MetricsSink {
 public:
  explicit MetricsSink(std::string path) : path_(std::move(path)) {}
  bool update(const TouchMetrics& m);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool failed_ = false;
};

}  // namespace qztool
