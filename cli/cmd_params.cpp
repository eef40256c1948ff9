// qztool params show|save|load|defaults|diff: the controller's parameter lists. `load` is a
// guarded write: backup first, write, store, read back and compare, undone when it fails.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_checks.h"
#include "input_files.h"
#include "interrupt.h"
#include "ops/operations.h"
#include "output.h"
#include "qz/other.h"
#include "qztool.h"

namespace qztool {
namespace {

// Reads, prints, saves, compares and writes a controller's application and boot parameter lists.
// readLists fills a Lists that every subcommand starts from; parameterText turns one into the file
// format, and readParameterFile turns a file back into an image, refusing it when its text and the
// data files library disagree. runLoad chains the origin check, backup, write, store, read-back
// and comparison, and on failure writes the earlier image back; runDefaults makes a backup before
// a factory reload. The subcommands share option storage, and require_subcommand(1) lets only one
// of them run.
struct Lists {
  // The length of each list and the section bits saying which lists are present; GetParaList packs
  // the image by these bits.
  ParaListInfo info{};
  // Sized by readLists with room to spare; runLoad pads its image to the same size, so a read-back
  // can be checked by size.
  std::vector<uint8_t> image;
  // The slave count from the firmware version: 0 when that read fails or reports a negative count.
  int slaves = 0;
};

// Returns false when the controller cannot be read; if the info read fails, the image is left
// untouched.
bool readLists(const Controller& c, Lists* l) {
  if (!GetParaListInfo(c.handle, &l->info)) return false;
  // The files and comparisons read the application and boot lists at their place even when
  // a section bit is clear, so the image always has room for them (and one byte more, so
  // that an empty image still has an address).
  const size_t lists = size_t(l->info.apLength) + l->info.bootLength;
  // For apLength 100 and bootLength 50 the image is at least 151 bytes, whatever
  // parameterImageSize returns.
  l->image.assign(std::max(qz::ops::parameterImageSize(l->info), lists) + 1, 0);
  FWVersionInfo ver{};
  // A failed version read only leaves slaves at 0; it does not make readLists fail.
  if (GetFWVersion(c.handle, &ver)) l->slaves = ver.slaveCount < 0 ? 0 : ver.slaveCount;
  return GetParaList(c.handle, &l->info, l->image.data());
}

// Prints rows of 16 bytes, each row on a new line, and pads the last row with 0x00: n = 20 prints
// 16 bytes, then 4 bytes and twelve 0x00.
void printSection(const char* title, const uint8_t* b, int n) {
  printf("%s\n", title);
  for (int off = 0; off < n; off += 16) {
    printf("\n");
    for (int j = 0; j < 16; ++j) printf("0x%02X, ", off + j < n ? b[off + j] : 0);
  }
  printf("\n");
}

// The image holds the selected lists one after another, as GetParaList packs them.
void show(const Lists& l) {
  const ParaListInfo& i = l.info;
  const uint8_t* p = l.image.data();
  size_t off = 0;
  // A list whose bit is set is printed and moves off past its bytes; a clear bit moves nothing,
  // since that list is not in the image. A set bit with length 0 prints no heading.
  auto section = [&](uint8_t bit, int length, const char* title) {
    if (!(i.sections & bit)) return;
    if (length) printSection(title, p + off, length);
    off += size_t(length);
  };
  section(0x80, i.apLength, "AP Parameter :");
  section(0x40, i.bootLength, "\nBoot Parameter :");
  section(0x20, i.debugLength, "\nDebug Parameter :");
  // Slave k uses bit 0x10 >> k, so slave 1 is 0x08 and slave 4 is 0x01; counting stops at the
  // slave count or QZ_MAX_SLAVES, whichever is smaller.
  for (int k = 1; k <= l.slaves && k <= QZ_MAX_SLAVES; ++k) {
    char title[32];
    snprintf(title, sizeof title, "\nSlave%d Parameter :", k);
    section(uint8_t(0x10 >> k), i.slaveLength, title);
  }
}

// A parameter file is two lines of at most 4096 characters and a model line; anything much
// larger is not one, and is not read further.
constexpr size_t kMaxParameterFile = 16384;

// The controller as a parameter file names its origin.
ParameterOrigin originOf(const Controller& c) { return {c.model, c.family}; }

// The file qztool writes: the two lists exactly as the data files library writes them,
// then the line naming the controller they came from.
std::string parameterText(const ParaListInfo& i, const uint8_t* bytes, const ParameterOrigin& origin) {
  // Each byte becomes three decimal digits and a space (7 gives "007 "), and each line ends with
  // CR LF; the boot bytes are taken from offset apLength of the image.
  std::string out;
  auto line = [&out](const uint8_t* b, int n) {
    char item[8];
    for (int k = 0; k < n; ++k) {
      snprintf(item, sizeof item, "%03d ", b[k]);
      out += item;
    }
    out += "\r\n";
  };
  line(bytes, i.apLength);
  line(bytes + i.apLength, i.bootLength);
  return out + originLine(origin) + "\r\n";
}

// A model name as a part of a file name: letters, digits, '.', '-' and '_' only.
std::string fileSafe(const std::string& s) {
  std::string out;
  // Any other character becomes '_', so "A 1/b" gives "A_1_b"; a name that leaves nothing falls
  // back to "controller".
  for (unsigned char ch : s) out += (isalnum(ch) || ch == '.' || ch == '-' || ch == '_') ? char(ch) : '_';
  return out.empty() ? "controller" : out;
}

// Creates the backup: at `chosen` (never replacing a file there), else at a name of its own
// that names the model and the time, numbered when another backup took it first.
bool writeBackup(const std::string& chosen, const std::string& stem, const Controller& c, const std::string& text,
                 std::string* name, std::string* why) {
  bool exists = false;
  // A chosen path is tried only once, and a file already there makes it fail rather than be
  // replaced.
  if (!chosen.empty()) {
    *name = chosen;
    return createExclusive(chosen, text, &exists, why);
  }
  char stamp[32];
  time_t now = time(nullptr);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime(&now));
  // A stem of tuned.txt and a model of "X 1" give tuned.txt.backup-X_1-<stamp>, then
  // tuned.txt.backup-X_1-<stamp>-2 when that one exists, and so on.
  const std::string base = stem + ".backup-" + fileSafe(c.model) + "-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    *name = n == 1 ? base : base + "-" + std::to_string(n);
    if (createExclusive(*name, text, &exists, why)) return true;
    // Only a name that already exists moves on to the next number; any other failure ends the
    // search, with why set by createExclusive.
    if (!exists) return false;
  }
  // After 1000 taken names it gives up, and name holds the last one tried.
  return false;
}

// Lists the application and boot bytes that differ; returns their count.
int compare(const ParaListInfo& i, const uint8_t* want, const uint8_t* have, const char* wantName,
            const char* haveName, Json* list = nullptr) {
  int n = 0;
  // want and have both hold the application list, then the boot list. An index past apLength is
  // reported in boot numbering: with apLength 100, k = 103 is Boot[0x03].
  for (int k = 0; k < i.apLength + i.bootLength; ++k) {
    if (want[k] == have[k]) continue;
    const bool ap = k < i.apLength;
    const int index = ap ? k : k - i.apLength;
    // Given a JSON array, the differences are collected instead of printed; the returned count is
    // the same either way.
    if (list)
      list->push_back({{"list", ap ? "ap" : "boot"}, {"index", index}, {wantName, want[k]}, {haveName, have[k]}});
    else
      printf("%s[0x%02X]: %s 0x%02X, %s 0x%02X\n", ap ? "AP" : "Boot", index, wantName, want[k], haveName, have[k]);
    ++n;
  }
  return n;
}

// writes is true for a load that is not a dry run, which adds that the controller was left
// unchanged.
int badFile(const char* cmd, const std::string& path, const std::string& why, bool writes) {
  fprintf(stderr, "qztool %s: parameter file %s %s%s\n", cmd, terminalText(path).c_str(), why.c_str(),
          writes ? "; nothing was written" : "");
  return kBadFile;
}

// The file's lists, read once, checked, and read by the data files library from the same
// bytes: the values the check found are the values the library gives, or the file is refused.
int readParameterFile(const char* cmd, const std::string& path, const ParaListInfo& controller, bool writes,
                      ParameterFile* file, std::vector<uint8_t>* image) {
  std::string bytes, why;
  bool larger = false;
  if (!readInputOnce(path, kMaxParameterFile, &bytes, &larger, &why)) return badFile(cmd, path, why, writes);
  // The text is checked against this controller's list lengths and parsed into file, along with
  // any origin line.
  if (!checkParameterText(bytes, controller.apLength, controller.bootLength, file, &why))
    return badFile(cmd, path, why, writes);
  // readInputOnce stops at 16384 bytes and sets larger; such a file is refused even though its
  // first bytes passed the text check.
  if (larger)
    return badFile(cmd, path, "is larger than " + std::to_string(kMaxParameterFile) + " bytes, so it is none",
                   writes);
  ParaListInfo both = controller;
  // 0xC0 asks the library for both lists whatever sections the controller reports, matching the
  // file's two lines.
  both.sections = 0xC0;
  std::vector<uint8_t> read(size_t(both.apLength) + both.bootLength + 1, 0);
  PrivateCopy copy;
  // The library reads a private copy of the checked bytes, so a pipe read once, or a file changed
  // in the meantime, still gives the library the same bytes the check saw.
  if (!copy.create(bytes, "", &why)) return badFile(cmd, path, why, writes);
  if (!LoadParameterFile(copy.path().c_str(), &both, read.data()))
    return badFile(cmd, path, "is not taken by the data files library", writes);
  std::vector<uint8_t> checked = file->ap;
  checked.insert(checked.end(), file->boot.begin(), file->boot.end());
  // Only the first ap + boot bytes of read are compared; any value the two readers disagree on
  // refuses the file.
  if (!std::equal(checked.begin(), checked.end(), read.begin()))
    return badFile(cmd, path, "reads differently in the data files library than its text says", writes);
  *image = checked;
  return kOk;
}

// A file saved from another model or family is refused unless forced. Prints the note or
// the refusal; true when the file may be used.
bool originAccepted(const char* cmd, const std::string& path, const ParameterFile& f, const Controller& c, bool force) {
  const ParameterOrigin& o = f.origin;
  // A file with no origin line is accepted with a note, since there is nothing to compare.
  if (o.model.empty()) {
    fprintf(stderr, "qztool %s: note: %s does not name the controller it was saved from (a file not written by "
            "qztool); only its list lengths were checked\n", cmd, terminalText(path).c_str());
    return true;
  }
  const bool modelDiffers = o.model != c.model;
  // The family counts only when both sides name one, so an unnamed family never refuses a file.
  const bool familyDiffers = !o.family.empty() && !c.family.empty() && o.family != c.family;
  if (!modelDiffers && !familyDiffers) return true;
  const std::string what = modelDiffers && familyDiffers ? "the model and the family differ"
                           : modelDiffers                ? "the model differs"
                                                         : "the family differs";
  fprintf(stderr, "qztool %s: %s was saved from a %s (%s family), but the controller %s is a %s (%s family): %s; %s\n",
          cmd, terminalText(path).c_str(), terminalText(o.model).c_str(), terminalText(o.family).c_str(),
          terminalText(c.path).c_str(), terminalText(c.model).c_str(), terminalText(c.family).c_str(), what.c_str(),
          force ? "loading it anyway (--force)" : "nothing was written (give --force to load it anyway)");
  // A mismatch is refused unless forced, and the message is printed in both cases.
  return force;
}

// Writes the lists, stores them, reads them back and compares in memory. True only when
// the controller holds exactly `image`.
bool writeAndVerify(const Controller& c, const ParaListInfo& write, const std::vector<uint8_t>& image, Lists* after,
                    const char** failed) {
  Progress progress("writing parameters", 3);
  const bool wrote = SetParaList(c.handle, &write, image.data());
  progress.step();
  // Each list in the write is flushed to storage: FlushParameter 1 for the application list (bit
  // 0x80) and 0 for the boot list (bit 0x40). && skips every later step after the first failure.
  const bool stored = wrote && (!(write.sections & 0x80) || FlushParameter(c.handle, 1)) &&
                      (!(write.sections & 0x40) || FlushParameter(c.handle, 0));
  progress.step();
  // The read-back must give an image of the size written, so a change in the lengths the
  // controller reports counts as a failed read-back.
  const bool reread = stored && readLists(c, after) && after->image.size() == image.size();
  progress.step();
  *failed = !wrote ? "writing the lists" : !stored ? "storing the lists" : !reread ? "reading the lists back" : nullptr;
  // Only the first apLength + bootLength bytes count, and the zero padding after them is not
  // compared.
  return *failed == nullptr &&
         std::equal(image.begin(), image.begin() + write.apLength + write.bootLength, after->image.begin());
}

// Filled by CLI parsing for params load; an empty backup means a generated backup name.
struct LoadOptions {
  std::string file, backup;
  bool force = false, dryRun = false;
};

int runLoad(const Controller& c, const LoadOptions& o) {
  const char* cmd = "params load";
  Lists before;
  if (!readLists(c, &before)) return commandFailed(c, cmd, "reading the parameter lists");
  ParameterFile file;
  std::vector<uint8_t> want;
  // A file read cut short by an interrupt ends with the interrupt's exit code instead of the
  // bad-file code.
  if (int rc = readParameterFile(cmd, o.file, before.info, !o.dryRun, &file, &want))
    return interrupted() ? interruptExit() : rc;
  // Padding to the size readLists chose lets writeAndVerify's read-back size check compare like
  // with like.
  want.resize(before.image.size(), 0);
  ParaListInfo write = before.info;
  write.sections &= 0xC0;  // the file holds the application and boot lists only
  // A list of length 0 is dropped from the sections, so it is neither written nor flushed.
  if (write.apLength == 0) write.sections &= ~0x80;
  if (write.bootLength == 0) write.sections &= ~0x40;
  // The origin is judged before the dry run, so a dry run prints the same note or refusal that a
  // real load would.
  const bool accepted = originAccepted(cmd, o.file, file, c, o.force);
  if (o.dryRun) {
    const int differ = compare(write, want.data(), before.image.data(), "file", "controller");
    printf("dry run: %d of %d bytes would change on %s (%s); nothing was written, no backup made\n", differ,
           write.apLength + write.bootLength, terminalText(c.model).c_str(), terminalText(c.path).c_str());
    // A dry run still reports a refused origin through its exit code.
    return accepted ? kOk : kBadFile;
  }
  if (!accepted) return kBadFile;
  // Interrupts are checked between steps (before the backup, after it and after the write), and
  // each message says how far the load got.
  if (interrupted()) {
    fprintf(stderr, "qztool %s: %s before anything was written\n", cmd, interruptWord());
    return interruptExit();
  }
  // A file that is no regular one (a pipe) gets its backup in the current directory.
  struct stat st;
  // A pipe such as /dev/stdin gives no place for a backup beside it, so qz-params in the current
  // directory becomes the stem.
  const bool regular = stat(o.file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const std::string stem = regular ? o.file : std::string("qz-params");
  std::string backup, why;
  // The backup holds the lists as read before any change, in the format load accepts, so the
  // printed restore command can load it.
  if (!writeBackup(o.backup, stem, c, parameterText(before.info, before.image.data(), originOf(c)), &backup, &why)) {
    fprintf(stderr, "qztool %s: the backup file %s %s; nothing was written (choose another with --backup)\n", cmd,
            terminalText(backup).c_str(), why.c_str());
    return kFailure;
  }
  printf("backup of the present lists: %s\n", terminalText(backup).c_str());
  if (interrupted()) {
    fprintf(stderr, "qztool %s: %s before the write; nothing was written to the controller\n", cmd, interruptWord());
    return interruptExit();
  }
  const char* failed = nullptr;
  bool restored = false, verified = false;
  int differ = 0;
  {
    // Once the write has begun it is finished and checked, or undone: Ctrl+C and SIGTERM
    // wait, so the controller never stays with a mix of old and new lists.
    HoldInterrupts hold;
    Lists after;
    verified = writeAndVerify(c, write, want, &after, &failed);
    if (!verified) {
      // after's image is valid to compare only when every step ran; after a failed step, differ
      // stays 0 and failed names the step.
      if (!failed) differ = compare(write, want.data(), after.image.data(), "wrote", "reads");
      Lists again;
      const char* restoreFailed = nullptr;
      // The restore writes the image read before, with the same sections, and is itself stored,
      // read back and compared.
      restored = writeAndVerify(c, write, before.image, &again, &restoreFailed);
    }
  }
  if (!verified) {
    // A read-back with 2 differing bytes gives "2 bytes did not stick"; with 1 it gives "1 byte".
    const std::string what = failed ? std::string(failed) + " failed"
                                    : std::to_string(differ) + " byte" + (differ == 1 ? "" : "s") + " did not stick";
    if (restored)
      fprintf(stderr, "qztool %s: %s on %s (%s); the previous lists were written back and verified, so the controller "
              "holds what it held before (backup: %s)\n", cmd, what.c_str(), terminalText(c.model).c_str(),
              terminalText(c.path).c_str(), terminalText(backup).c_str());
    else
      fprintf(stderr, "qztool %s: %s on %s (%s), and writing the previous lists back failed too: the controller may "
              "hold a mix of old and new lists. Restore them with: qztool params load %s\n", cmd, what.c_str(),
              terminalText(c.model).c_str(), terminalText(c.path).c_str(), terminalText(backup).c_str());
    return kFailure;
  }
  printf("wrote, stored and verified %d application and %d boot bytes from %s\n", write.apLength, write.bootLength,
         terminalText(o.file).c_str());
  // An interrupt held off during the write ends the program here, after the success line.
  if (interrupted()) {
    fprintf(stderr, "qztool %s: %s; the write had begun, so it was finished and verified first\n", cmd,
            interruptWord());
    return interruptExit();
  }
  return kOk;
}

int runDiff(const Controller& c, const std::string& path, bool json) {
  const char* cmd = "params diff";
  Lists l;
  if (!readLists(c, &l)) return commandFailed(c, cmd, "reading the parameter lists");
  ParameterFile file;
  std::vector<uint8_t> want;
  // A bad file ends diff with kBadFile, before anything is compared.
  if (int rc = readParameterFile(cmd, path, l.info, false, &file, &want)) return rc;
  // All the reported lengths are used whatever the section bits say, since the file always holds
  // both lists.
  ParaListInfo both = l.info;
  if (!json) {
    // Text mode only notes a different origin; diff never refuses a file because of it.
    if (!file.origin.model.empty() && (file.origin.model != c.model || file.origin.family != c.family))
      printf("note: the file was saved from a %s (%s family); this is a %s (%s family)\n",
             terminalText(file.origin.model).c_str(), terminalText(file.origin.family).c_str(),
             terminalText(c.model).c_str(), terminalText(c.family).c_str());
    // Any differing byte gives kFailure, and identical lists give kOk.
    return compare(both, want.data(), l.image.data(), "file", "controller") ? kFailure : kOk;
  }
  Json differences = Json::array();
  const int n = compare(both, want.data(), l.image.data(), "file", "controller", &differences);
  Json origin = nullptr;
  if (!file.origin.model.empty())
    origin = {{"model", utf8Text(file.origin.model)}, {"family", utf8Text(file.origin.family)}};
  Json j = {{"schema", 1},
            {"file", utf8Text(path)},
            {"device", {{"path", utf8Text(c.path)}, {"model", utf8Text(c.model)}, {"family", c.family}}},
            {"fileOrigin", origin},
            {"apLength", both.apLength},
            {"bootLength", both.bootLength},
            {"same", n == 0},
            {"differences", differences}};
  // A failed JSON write counts as a failure even when nothing differs.
  if (!printJson(j)) return kFailure;
  return n ? kFailure : kOk;
}

int runDefaults(const Controller& c, const std::string& list, const std::string& chosen, bool dryRun) {
  const char* cmd = "params defaults";
  Lists l;
  if (!readLists(c, &l)) return commandFailed(c, cmd, "reading the parameter lists");
  // A dry run still reads the lists, so an unreadable controller fails as it would without
  // --dry-run; no backup is made.
  if (dryRun) {
    printf("dry run: the %s list of %s (%s) would be reloaded from its factory defaults after a backup of the "
           "present lists; nothing was changed\n", list.c_str(), terminalText(c.model).c_str(),
           terminalText(c.path).c_str());
    return kOk;
  }
  std::string name, why;
  // With no input file to sit beside, a generated backup name starts from qz-params in the current
  // directory.
  if (!writeBackup(chosen, "qz-params", c, parameterText(l.info, l.image.data(), originOf(c)),
                   &name, &why)) {
    fprintf(stderr, "qztool %s: the backup file %s %s; nothing was changed (choose another with --backup)\n", cmd,
            terminalText(name).c_str(), why.c_str());
    return kFailure;
  }
  printf("backup of the present lists: %s\n", terminalText(name).c_str());
  bool reloaded;
  {
    HoldInterrupts hold;
    // 1 selects the application list and 0 the boot list, the same mapping writeAndVerify uses for
    // FlushParameter.
    reloaded = ReloadDefaultParameter(c.handle, list == "ap" ? 1 : 0);
  }
  if (!reloaded) {
    const int rc = commandFailed(c, cmd, "reloading the defaults");
    // The backup made above is the file that the printed restore command loads.
    fprintf(stderr, "qztool %s: restore the lists with: qztool params load %s\n", cmd, terminalText(name).c_str());
    return rc;
  }
  printf("%s list reloaded from its defaults\n", list.c_str());
  // An interrupt held off during the reload ends the program after the success line.
  return interrupted() ? interruptExit() : kOk;
}

}  // namespace

// Each callback opens the controller itself; choice, file and list storage are shared between
// subcommands, since only one of them runs.
void addParamsCommand(CLI::App& app, int* exitCode) {
  auto* params = app.add_subcommand("params", "The controller's parameter lists");
  params->require_subcommand(1);
  auto* choice = optionStorage<DeviceChoice>();
  auto* file = optionStorage<std::string>();
  auto* backup = optionStorage<std::string>();
  auto* list = optionStorage<std::string>();

  auto* show = params->add_subcommand("show", "Print the lists as the firmware information log does");
  addDeviceOptions(show, choice);
  show->callback([choice, exitCode] {
    Controller c;
    if ((*exitCode = openController(*choice, "params show", &c))) return;
    Lists l;
    if (!readLists(c, &l)) {
      *exitCode = commandFailed(c, "params show", "reading the parameter lists");
      return;
    }
    ::qztool::show(l);
  });

  auto* save = params->add_subcommand("save", "Save the application and boot lists to a parameter file");
  addDeviceOptions(save, choice);
  save->add_option("FILE", *file, "parameter file to write (replaced; its directory must exist)")->required();
  save->footer("Two lines of \"%03d \" items, the application and boot lists, as the data files library writes\n"
               "them, then a line naming the model and family they came from (other readers stop before it).\n");
  save->callback([choice, file, exitCode] {
    Controller c;
    if ((*exitCode = openController(*choice, "params save", &c))) return;
    Lists l;
    if (!readLists(c, &l)) {
      *exitCode = commandFailed(c, "params save", "reading the parameter lists");
      return;
    }
    std::string why;
    // save replaces FILE, unlike the backups made by load and defaults, which never replace a
    // file.
    if (!replaceFile(*file, parameterText(l.info, l.image.data(), originOf(c)), &why)) {
      fprintf(stderr, "qztool params save: %s %s\n", terminalText(*file).c_str(), why.c_str());
      *exitCode = kFailure;
      return;
    }
    printf("saved %d application and %d boot bytes to %s\n", l.info.apLength, l.info.bootLength, file->c_str());
  });

  auto* lo = optionStorage<LoadOptions>();
  auto* load = params->add_subcommand(
      "load", "Write a parameter file into the controller: backup, write, store, read back, compare");
  addDeviceOptions(load, choice);
  load->add_option("FILE", lo->file, "parameter file to write (a pipe such as /dev/stdin is read once)")->required();
  load->add_option("--backup", lo->backup, "where to save the present lists first; never replaced, and its "
                   "directory must exist (default FILE.backup-<MODEL>-<time>)")->type_name("PATH");
  load->add_flag("--force", lo->force, "load a file saved from another model or family");
  load->add_flag("--dry-run", lo->dryRun, "show the bytes that would change and write nothing, not even a backup");
  load->footer("The file must hold exactly as many values as the controller's lists. A file qztool saved names\n"
               "the model and family it came from; another controller's file is refused without --force.\n"
               "Once the write begins, Ctrl+C waits until it is stored and verified. A write that fails or does\n"
               "not stick is undone: the previous lists are written back and verified. Every byte that reads\n"
               "back differently is listed as AP[index] or Boot[index], and the exit code is 1.\n\n"
               "Examples:\n"
               "  qztool params load tuned.txt --dry-run\n"
               "  cat tuned.txt | qztool params load /dev/stdin --backup before.txt\n");
  load->callback([choice, lo, exitCode] {
    // catchInterrupts runs before the controller is opened, so the interrupted() checks in runLoad
    // can see a Ctrl+C from this point on.
    catchInterrupts();
    Controller c;
    if ((*exitCode = openController(*choice, "params load", &c))) return;
    *exitCode = runLoad(c, *lo);
  });

  auto* dryRun = optionStorage<bool>(false);
  auto* defaults = params->add_subcommand("defaults", "Reload the factory defaults of the application or boot list");
  addDeviceOptions(defaults, choice);
  // CLI11's IsMember rejects any LIST other than ap or boot, so runDefaults only ever receives
  // these two.
  defaults->add_option("LIST", *list, "ap or boot")->required()->check(CLI::IsMember({"ap", "boot"}));
  defaults->add_option("--backup", *backup, "where to save the present lists first; never replaced, and its "
                       "directory must exist (default qz-params.backup-<MODEL>-<time>)")->type_name("PATH");
  defaults->add_flag("--dry-run", *dryRun, "say what would be done and change nothing");
  defaults->callback([choice, list, backup, dryRun, exitCode] {
    catchInterrupts();
    Controller c;
    if ((*exitCode = openController(*choice, "params defaults", &c))) return;
    *exitCode = runDefaults(c, *list, *backup, *dryRun);
  });

  auto* diff = params->add_subcommand("diff", "Compare a parameter file with the controller's lists");
  addDeviceOptions(diff, choice);
  diff->add_option("FILE", *file, "parameter file")->required();
  // The flag is stored in the shared DeviceChoice, and the callback passes it to runDiff as json.
  diff->add_flag("--json", choice->json, "print one JSON object (schema in cli/README.md)");
  diff->footer("Prints one line per differing byte. Exit code 0: the same; 1: they differ; 6: the file is not a\n"
               "sound parameter file for this controller.\n");
  diff->callback([choice, file, exitCode] {
    Controller c;
    if ((*exitCode = openController(*choice, "params diff", &c))) return;
    *exitCode = runDiff(c, *file, choice->json);
  });
}

}  // namespace qztool
