// qztool view: a live heat map of the sensor in the terminal, for a technician at the panel
// or over SSH. Keys switch what is shown; the terminal and the controller are put back on
// every way out.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "colormap.h"
#include "frames.h"
#include "heatmap_png.h"
#include "interrupt.h"
#include "output.h"
#include "qztool.h"

namespace qztool {
namespace {

struct Options {
  DeviceChoice choice;
  std::string kind = "raw";
  int mode = 0;
  std::string colour = "auto";
  std::string range;
  std::string snapshotPrefix = "qztool-view";
};

// Starts at 1 so the first pass of the loop clears the screen before the first render; the
// SIGWINCH handler only sets it, which is why it is a volatile sig_atomic_t, and the loop clears
// it.
volatile sig_atomic_t g_resized = 1;
void onResize(int) { g_resized = 1; }

// The terminal in the state a full-screen program needs, put back by leave() or the
// destructor whatever way the view ends.
class Screen {
 public:
  // Fails unless both ends are terminals and the settings can be read; the saved settings are what
  // leave() puts back. Clearing ICANON and ECHO delivers keys one by one without echo, and VMIN =
  // VTIME = 0 makes read() return at once with whatever is buffered.
  bool enter() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl+C arrives as SIGINT
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
    active_ = true;
    // Switches to the alternate screen buffer, hides the cursor and clears it, so the shell's
    // screen comes back intact on leave().
    put("\x1b[?1049h\x1b[?25l\x1b[2J");
    return true;
  }
  // Guarded by active_, so the explicit call in run() and the later destructor call restore only
  // once; the attributes are reset and the cursor shown before leaving the alternate screen.
  void leave() {
    if (!active_) return;
    put("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    active_ = false;
  }
  ~Screen() { leave(); }
  // Loops over partial writes and retries when a signal such as SIGWINCH interrupts write(); any
  // other error or a zero-byte write drops the rest silently.
  static void put(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(STDOUT_FILENO, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // Falls back to 80 x 24 when the ioctl fails or reports zero columns.
  static void size(int* cols, int* rows) {
    winsize w{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) {
      *cols = w.ws_col;
      *rows = w.ws_row;
    } else {
      *cols = 80;
      *rows = 24;
    }
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// Builds an SGR background escape: 24-bit when trueColour, otherwise the nearest entry of the
// 256-colour palette's 6x6x6 cube at index 16. For (68, 1, 84): six gives (340+127)/255 = 1,
// (5+127)/255 = 0 and (420+127)/255 = 2, so the index is 16 + 36 + 0 + 2 = 54.
std::string background(Rgb c, bool trueColour) {
  char buf[32];
  if (trueColour) {
    snprintf(buf, sizeof buf, "\x1b[48;2;%d;%d;%dm", c.r, c.g, c.b);
  } else {
    auto six = [](uint8_t v) { return (v * 5 + 127) / 255; };
    snprintf(buf, sizeof buf, "\x1b[48;5;%dm", 16 + 36 * six(c.r) + 6 * six(c.g) + six(c.b));
  }
  return buf;
}

// Black text on light cells, white on dark ones.
const char* foreground(Rgb c) { return (c.r * 299 + c.g * 587 + c.b * 114) / 1000 > 128 ? "\x1b[30m" : "\x1b[97m"; }

// Display state of the session, changed by the keys; lo and hi count only while fixedRange is set,
// and message stays on the last line until it is replaced or the kind changes.
struct View {
  FrameKind kind;
  int mode;
  bool frozen = false, values = false, trueColour;
  bool fixedRange = false;
  double lo = 0, hi = 0;
  std::string message;
};

// Builds the whole screen as one string, written with one put, so a frame never appears half
// drawn. It homes the cursor instead of clearing; each line ends with a reset and
// erase-to-end-of-line, and the final erase-below removes what a taller previous frame left.
std::string render(const Grid& g, const FrameStats& st, const View& v, double fps, const Controller& c) {
  int cols, rows;
  Screen::size(&cols, &rows);
  std::string s = "\x1b[H\x1b[0m";
  auto line = [&](const std::string& text) { s += text + "\x1b[0m\x1b[K\r\n"; };
  std::string title = "qztool view: " + terminalText(c.model) + " (" + terminalText(c.path) + ")  " + kindName(v.kind);
  if (v.kind == FrameKind::ModeDiff) title += " " + std::to_string(v.mode);
  line(title.substr(0, size_t(cols)));
  line(std::string("[r]aw [b]aseline [d]elta [m]ode-diff  [space] freeze  [v]alues  [s]napshot  [q]uit").substr(
      0, size_t(cols)));
  char stats[200];
  snprintf(stats, sizeof stats, "min %d  max %d  mean %.1f  strongest s%d d%d = %d  %.1f frames/s%s", st.min, st.max,
           st.mean, st.strongRow, st.strongColumn, st.strongValue, fps, v.frozen ? "  FROZEN" : "");
  line(std::string(stats).substr(0, size_t(cols)));

  // One separator column for each block present after the drivers, matching the blanks the row
  // loop inserts.
  const int blocks = (g.sectors ? 1 : 0) + (g.totals ? 1 : 0);
  const int label = 4;
  // With values each cell is as wide as the longest number of the frame, plus a blank.
  const int digits = int(std::max(std::to_string(st.min).size(), std::to_string(st.max).size()));
  const int valueCell = std::max(4, digits + 1);
  // Without values, a node gets as many columns as fit, from 1 to 3: 80 columns, 2 blocks and 30
  // nodes wide give (80 - 4 - 2) / 30 = 2. max(1, ...) keeps an empty grid from dividing by zero.
  int cell = v.values ? valueCell : std::clamp((cols - label - blocks) / std::max(1, g.width()), 1, 3);
  // The 6 extra rows are the three header lines, the blank line, the legend and the message line.
  const bool fits = label + g.width() * cell + blocks <= cols && g.rows + 6 <= rows;
  // Too small: only the headers and the minimum size are shown, counted at one column per node, or
  // at the value width when values are on.
  if (!fits) {
    char need[160];
    snprintf(need, sizeof need, "the terminal is too small for %d x %d nodes%s: make it at least %d x %d", g.rows,
             g.width(), v.values ? " with values (press v)" : "", label + g.width() * (v.values ? valueCell : 1) + blocks,
             g.rows + 6);
    line(need);
    s += "\x1b[J";
    return s;
  }
  // Signed kinds are drawn around 0; the scale is the --range one, or else this frame's own
  // min..max.
  const bool diverging = isSigned(v.kind);
  double lo = v.lo, hi = v.hi;
  if (!v.fixedRange) {
    lo = st.min;
    hi = st.max;
  }
  line("");
  for (int r = 0; r < g.rows; ++r) {
    char lab[16];
    snprintf(lab, sizeof lab, "s%-3d", r);
    std::string row = lab;
    for (int j = 0; j < g.width(); ++j) {
      // The separator resets the colour so the gap shows the terminal's background.
      if (j == g.drivers || (g.totals && j == g.drivers + g.sectors && g.sectors)) row += "\x1b[0m ";
      const double t = scalePosition(g.at(r, j), lo, hi, diverging);
      const Rgb col = diverging ? divergingColour(t) : sequentialColour(t);
      row += background(col, v.trueColour);
      if (v.values) {
        char num[16];
        // Right-aligned in valueCell - 1 columns plus a blank, so every cell has the same width;
        // the text colour is picked for contrast with the cell.
        snprintf(num, sizeof num, "%*d ", valueCell - 1, g.at(r, j));
        row += foreground(col);
        row += num;
      } else {
        row += std::string(size_t(cell), ' ');
      }
    }
    line(row);
  }
  // The scale: 24 cells from the low end to the high end.
  std::string legend = "    ";
  char ends[64];
  // A diverging scale is symmetric, as in scalePosition: lo -40 and hi 100 label the ends -100 and
  // 100.
  snprintf(ends, sizeof ends, "%g ", diverging ? -std::max(std::fabs(lo), std::fabs(hi)) : lo);
  legend += ends;
  for (int i = 0; i < 24; ++i) {
    // i / 23 runs t from 0 to exactly 1 over the 24 cells; 2t - 1 maps it to -1..1 for the
    // diverging map.
    const double t = i / 23.0;
    legend += background(diverging ? divergingColour(2 * t - 1) : sequentialColour(t), v.trueColour) + " ";
  }
  snprintf(ends, sizeof ends, "\x1b[0m %g", diverging ? std::max(std::fabs(lo), std::fabs(hi)) : hi);
  legend += ends;
  line(legend);
  line(v.message.substr(0, size_t(cols)));
  s += "\x1b[J";
  return s;
}

// Splits at the first colon. Each side must be non-empty and fully consumed by strtod, both ends
// finite and hi above lo: "-100:100" passes, "5:5", "3:" and "a:b" fail. lo may already be written
// when the result is false.
bool parseRange(const std::string& text, double* lo, double* hi) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  std::string a = text.substr(0, colon), b = text.substr(colon + 1);
  *lo = strtod(a.c_str(), &end);
  if (a.empty() || *end) return false;
  *hi = strtod(b.c_str(), &end);
  if (b.empty() || *end) return false;
  return std::isfinite(*lo) && std::isfinite(*hi) && *hi > *lo;
}

// Files are named prefix-YYYYmmdd-HHMMSS-kind; the PNG uses the same diverging flag and fixed
// range as the screen. The CSV is written first, and a CSV failure skips the PNG. The returned
// text becomes the view's message line.
std::string snapshot(const Grid& g, const View& v, const std::string& prefix) {
  char stamp[32];
  const time_t now = time(nullptr);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime(&now));
  const std::string base = prefix + "-" + stamp + "-" + kindName(v.kind);
  std::string why;
  HeatmapOptions ho;
  ho.diverging = isSigned(v.kind);
  ho.fixedRange = v.fixedRange;
  ho.lo = v.lo;
  ho.hi = v.hi;
  if (!writeGridCsv(base + ".csv", g, &why)) return "snapshot: " + base + ".csv " + why;
  if (!writeHeatmapPng(base + ".png", g, ho, &why)) return "snapshot: " + base + ".png " + why;
  return "saved " + base + ".png and .csv";
}

// Order: options are checked and the terminal required before the controller is touched; then the
// controller, the frame reader and the offer check; then signal handlers and the screen; the loop;
// and the screen left and reader restored before the exit code is chosen.
int run(const Options& o) {
  View v{};
  if (!parseKind(o.kind, &v.kind)) return kUsage;
  v.mode = o.mode;
  if (!o.range.empty() && !parseRange(o.range, &v.lo, &v.hi)) {
    fprintf(stderr, "qztool view: --range takes MIN:MAX with MIN below MAX, e.g. 2800:3200 or -100:100\n");
    return kUsage;
  }
  v.fixedRange = !o.range.empty();
  // True colour when forced, or under auto when COLORTERM is truecolor or 24bit; otherwise,
  // including a missing COLORTERM, the 256-colour palette.
  const char* ct = getenv("COLORTERM");
  v.trueColour = o.colour == "truecolor" ||
                 (o.colour == "auto" && ct && (strcmp(ct, "truecolor") == 0 || strcmp(ct, "24bit") == 0));
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    fprintf(stderr, "qztool view: needs a terminal; use `qztool record` to keep frames in a file\n");
    return kUsage;
  }

  Controller c;
  if (int rc = openController(o.choice, "view", &c)) return rc;
  FrameReader reader;
  std::string step;
  if (!reader.open(c.handle, &step)) return commandFailed(c, "view", step);
  // Refused with kRefused before the screen is taken over, so the message lands on the normal
  // terminal.
  if (!reader.offers(v.kind)) {
    fprintf(stderr, "qztool view: %s (%s) offers no mode differences\n", terminalText(c.model).c_str(),
            terminalText(c.path).c_str());
    return kRefused;
  }

  catchInterrupts();
  struct sigaction sa {};
  sa.sa_handler = onResize;
  // sa_flags is 0 (no SA_RESTART), so a resize interrupts the 200 ms poll of a frozen view; poll
  // returns -1, and the next pass redraws at once.
  sigaction(SIGWINCH, &sa, nullptr);
  Screen screen;
  if (!screen.enter()) {
    fprintf(stderr, "qztool view: cannot set up the terminal: %s\n", strerror(errno));
    return kFailure;
  }

  using Clock = std::chrono::steady_clock;
  // The grid starts with the reader's shape; haveFrame keeps it from being drawn or saved until a
  // real frame arrives.
  Grid g = reader.shape();
  FrameStats st{};
  bool haveFrame = false, quit = false, failed = false;
  int windowFrames = 0;
  double fps = 0;
  auto windowStart = Clock::now();
  // Each pass reads a frame unless frozen, clears the screen after a resize, draws, then takes
  // keys. Live, the poll timeout is 0, so reading frames paces the loop; frozen, 200 ms keeps it
  // from spinning.
  while (!quit && !interrupted()) {
    if (!v.frozen) {
      if (!reader.read(v.kind, v.mode, &g)) {
        // A read cut short by Ctrl+C or SIGTERM is an interrupt exit, not a controller failure.
        if (interrupted()) break;
        failed = true;
        break;
      }
      haveFrame = true;
      st = statistics(g, v.kind);
      ++windowFrames;
      // Frames per second over windows of at least a second: 45 frames in 1.5 s show 30.0 until
      // the next window closes.
      const double span = std::chrono::duration<double>(Clock::now() - windowStart).count();
      if (span >= 1.0) {
        fps = windowFrames / span;
        windowFrames = 0;
        windowStart = Clock::now();
      }
    }
    if (g_resized) {
      g_resized = 0;
      Screen::put("\x1b[2J");
    }
    if (haveFrame) Screen::put(render(g, st, v, fps, c));
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Covers both a timeout with no key and a poll interrupted by a signal.
    if (poll(&p, 1, v.frozen ? 200 : 0) <= 0) continue;
    char keys[32];
    // Up to 32 buffered bytes are handled in order per pass; a failed read gives n < 0 and no
    // iterations.
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < n; ++i) {
      FrameKind next = v.kind;
      switch (keys[i]) {
        case 'q': case 'Q': quit = true; break;
        case 'r': next = FrameKind::Raw; break;
        case 'b': next = FrameKind::Baseline; break;
        case 'd': next = FrameKind::Delta; break;
        case 'm':
          if (!reader.offers(FrameKind::ModeDiff)) {
            v.message = "this controller offers no mode differences";
          } else {
            // Pressing m again on mode-diff steps the mode through 0..7 and wraps; a --mode of 200
            // goes to (200 + 1) % 8 = 1.
            if (v.kind == FrameKind::ModeDiff) v.mode = (v.mode + 1) % 8;
            next = FrameKind::ModeDiff;
          }
          break;
        case ' ': v.frozen = !v.frozen; break;
        case 'v': v.values = !v.values; break;
        // Saves the frame on screen, frozen or not.
        case 's': v.message = haveFrame ? snapshot(g, v, o.snapshotPrefix) : "no frame yet"; break;
        default: break;
      }
      // Pressing the key of the kind already shown changes nothing; a real switch unfreezes and
      // drops the fixed range and message.
      if (next != v.kind) {
        v.kind = next;
        v.frozen = false;
        v.fixedRange = false;  // a range fits one kind of value
        v.message.clear();
      }
    }
  }
  // Leaving the screen first makes commandFailed's message appear on the normal terminal.
  screen.leave();
  reader.restore();
  // A read failure outranks the interrupt check, so a controller that went away exits through
  // commandFailed.
  if (failed) return commandFailed(c, "view", "reading a frame");
  if (interrupted()) return interruptExit();
  return kOk;
}

}  // namespace

// The options live in optionStorage, since the callback runs after this function returns, once
// parsing is done; it stores run's exit code for the caller.
void addViewCommand(CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand("view", "Live heat map of the sensor in the terminal");
  auto* o = optionStorage<Options>();
  addDeviceOptions(cmd, &o->choice);
  cmd->add_option("--kind", o->kind, "what to show first: raw (default), baseline, delta or mode-diff")
      ->check(CLI::IsMember({"raw", "baseline", "delta", "mode-diff"}));
  cmd->add_option("--mode", o->mode, "frequency-hopping mode of mode-diff (default 0)")->check(CLI::Range(0, 255));
  cmd->add_option("--colour,--color", o->colour, "auto (default: true colour when $COLORTERM says so), truecolor or 256")
      ->check(CLI::IsMember({"auto", "truecolor", "256"}));
  cmd->add_option("--range", o->range, "fixed colour scale MIN:MAX instead of each frame's own");
  cmd->add_option("--snapshot-prefix", o->snapshotPrefix, "file name start of snapshots (default qztool-view)");
  cmd->footer(
      "Keys: r raw counts, b baseline, d delta (raw - baseline, signed), m mode differences (again: next\n"
      "mode), space freeze, v show the values, s snapshot (PNG and CSV of the frame shown), q quit.\n"
      "Per frame: minimum, maximum, mean, the strongest node (farthest from 0 for signed values, from the\n"
      "mean otherwise) and frames per second. Raw counts and baselines use a sequential colour map\n"
      "(viridis), signed values a blue-white-red map centred on 0.\n"
      "q, Ctrl+C (exit 130), SIGTERM (143) and a controller that goes away (1) all restore the terminal\n"
      "and leave the controller as `qztool raw` does (diagnostic mode off).");
  cmd->callback([o, exitCode] { *exitCode = run(*o); });
}

}  // namespace qztool
