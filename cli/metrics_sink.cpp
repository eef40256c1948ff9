/*
 * Renders TouchMetrics as Prometheus text-format metrics and writes them to a file by replacing it
 * whole. formatMetrics gives each metric HELP and TYPE lines followed by its samples, escaping
 * label values with label and printing fractional values with number. replaceFile writes into a
 * hidden temporary beside the target and renames it over it, and MetricsSink::update joins the
 * two, using failed_ so that a run of failures is reported once.
 */
#include "metrics_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qztool {

namespace {

// Label values: backslash, double quote and line feed are escaped; nothing else is.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Whatever the locale: a decimal point, never a comma.
std::string number(double v) {
  // Non-finite or negative values become 0; the rest get three fixed decimals, 12.5 giving
  // "12.500".
  if (!std::isfinite(v) || v < 0) v = 0;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

void metric(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string formatMetrics(const TouchMetrics& m) {
  std::string out;
  metric(out, "qz_controller_present", "gauge", "1 while qztool monitor watches a controller, else 0.");
  out += std::string("qz_controller_present ") + (m.present ? "1" : "0") + "\n";
  metric(out, "qz_controller_info", "gauge", "The controller being watched.");
  if (m.present)
    out += "qz_controller_info{model=\"" + label(m.model) + "\",path=\"" + label(m.path) + "\",transport=\"" +
           label(m.transport) + "\"} 1\n";
  metric(out, "qz_touch_state", "gauge", "The touch state now: 1 for the current state, 0 for the others.");
  static const char* const kStates[] = {"unknown", "enabled", "disabled"};
  // s runs -1, 0, 1 over kStates[0..2]; the sample whose s equals m.state is 1, so state 1 gives
  // unknown 0, enabled 0, disabled 1.
  for (int s = -1; s <= 1; ++s)
    out += std::string("qz_touch_state{state=\"") + kStates[s + 1] + "\"} " + (m.state == s ? "1" : "0") + "\n";
  metric(out, "qz_touch_disabled_total", "counter", "Times touch was disabled (a palm or water on the panel).");
  out += "qz_touch_disabled_total " + std::to_string(m.disabledCount) + "\n";
  metric(out, "qz_touch_enabled_total", "counter", "Times touch was enabled again.");
  out += "qz_touch_enabled_total " + std::to_string(m.enabledCount) + "\n";
  metric(out, "qz_touch_disabled_seconds_total", "counter", "Time touch spent disabled, up to the last update.");
  out += "qz_touch_disabled_seconds_total " + number(m.disabledSeconds) + "\n";
  metric(out, "qz_touch_last_change_timestamp_seconds", "gauge",
         "Unix time of the last touch-state change; 0 before the first.");
  out += "qz_touch_last_change_timestamp_seconds " + number(m.lastChange) + "\n";
  return out;
}

bool replaceFile(const std::string& path, const std::string& text, std::string* error) {
  const size_t slash = path.rfind('/');
  // "a.prom" gives dir "." and base "a.prom", "/x.prom" gives "/" and "x.prom"; "d/" leaves an
  // empty base and is refused.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    *error = path + " names a directory, not a file";
    return false;
  }
  // The temporary sits in the target's directory so rename stays on one filesystem: "d/a.prom"
  // gives "d/.a.prom.XXXXXX", filled in by mkostemp.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a file in " + dir + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  int err = 0;
  // Partial writes continue from done; EINTR retries, and a write of 0 bytes counts as EIO.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  // err keeps the first failure: later steps are skipped, except close, which always runs, and the
  // temporary is then unlinked so the old file stays.
  if (!err && fchmod(fd, 0644) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    *error = "cannot replace " + path + ": " + strerror(err);
    return false;
  }
  return true;
}

bool MetricsSink::update(const TouchMetrics& m) {
  std::string error;
  if (replaceFile(path_, formatMetrics(m), &error)) {
    failed_ = false;
    return true;
  }
  if (!failed_) fprintf(stderr, "qztool monitor: metrics not written: %s\n", error.c_str());
  failed_ = true;
  return false;
}

}  // namespace qztool
