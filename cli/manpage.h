// Manual pages made from the same CLI11 definitions as --help, so the two never drift apart.
// `PROGRAM --help-man DIR VERSION DATE [EXTRA]` writes PROGRAM.1 and, for a program with
// commands, PROGRAM-COMMAND.1 for each (nested commands inside their parent's page). EXTRA
// is a file of roff sections appended to PROGRAM.1 before SEE ALSO.
#pragma once
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qzman {

// Text as roff shows it literally: backslashes and minus signs escaped, no line taken for a
// request.
inline std::string escape(std::string_view text) {
  std::string out;
  // lineStart is true at the start of the text and after each line feed, so only a period or
  // apostrophe opening a line gets the zero-width \& guard; one mid-line passes as is.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// ASCII only and locale-free: just a to z change, and every other byte, UTF-8 included, passes
// through.
inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Splits at line feeds, keeping inner empty lines and dropping trailing ones: "a\n\nb\n" gives
// "a", "", "b", and empty text gives an empty vector.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Prose lines are filled; indented lines (examples, tables) keep their layout.
inline void paragraphs(std::ostream& out, std::string_view text) {
  // verbatim is true inside an .RS 4/.nf block opened for indented lines; needBreak is set by a
  // blank line or a closed block, so the next output line starts a new .PP paragraph.
  bool verbatim = false, needBreak = false;
  for (const std::string& line : lines(text)) {
    // A blank line closes an open block, so two indented runs split by a blank become two blocks,
    // each preceded by .PP.
    if (line.empty()) {
      if (verbatim) out << ".fi\n.RE\n";
      verbatim = false;
      needBreak = true;
      continue;
    }
    // Only the first character decides: a space or tab puts the line in a no-fill block, where its
    // leading blanks are stripped but inner spacing is kept.
    const bool indented = line[0] == ' ' || line[0] == '\t';
    if (indented && !verbatim) {
      if (needBreak) out << ".PP\n";
      out << ".RS 4\n.nf\n";
      verbatim = true;
    } else if (!indented && verbatim) {
      out << ".fi\n.RE\n";
      verbatim = false;
      needBreak = true;
    }
    if (needBreak && !verbatim) out << ".PP\n";
    needBreak = false;
    out << escape(indented ? line.substr(line.find_first_not_of(" \t")) : line) << '\n';
  }
  if (verbatim) out << ".fi\n.RE\n";
}

// An option with an empty group is hidden in CLI11; the help and help-all flags are left out too,
// so none of them reaches OPTIONS or the synopsis.
inline bool hiddenOption(const CLI::App& app, const CLI::Option* o) {
  return o->get_group().empty() || o == app.get_help_ptr() || o == app.get_help_all_ptr();
}

inline std::string optionTerm(const CLI::Option* o) {
  std::string names;
  for (const auto& s : o->get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + escape(s) + "\\fR");
  for (const auto& l : o->get_lnames())
    names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + escape(l) + "\\fR");
  // A positional has no dashed names and shows instead as its name upper-cased in italics, e.g.
  // PORT.
  if (!o->nonpositional()) names = "\\fI" + escape(upper(o->get_name(true))) + "\\fR";
  const std::string type = o->get_type_name();
  // The type name follows only for a dashed option that takes a value; a flag, expecting at most 0
  // values, shows its names alone.
  if (o->nonpositional() && o->get_expected_max() > 0 && !type.empty()) names += " \\fI" + escape(type) + "\\fR";
  return names;
}

inline void optionList(std::ostream& out, const CLI::App& app) {
  for (const CLI::Option* o : app.get_options()) {
    if (hiddenOption(app, o)) continue;
    // Each visible option becomes a .TP tagged paragraph: the term, then its escaped description
    // indented below with any default appended.
    out << ".TP\n" << optionTerm(o) << '\n' << escape(o->get_description());
    if (!o->get_default_str().empty()) out << " (default: " << escape(o->get_default_str()) << ")";
    out << '\n';
  }
  // Option groups are nameless sub-apps: their options under the group's description.
  for (const CLI::App* g : app.get_subcommands({})) {
    if (!g->get_name().empty() || g->get_group().empty()) continue;
    if (!g->get_description().empty()) out << ".PP\n" << escape(g->get_description()) << ":\n";
    optionList(out, *g);
  }
}

inline std::vector<const CLI::App*> commands(const CLI::App& app) {
  // Commands are named sub-apps with a non-empty group; nameless option groups and commands in an
  // empty group stay off the pages.
  return app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty() && !s->get_group().empty(); });
}

inline std::string synopsis(const CLI::App& app, const std::string& words) {
  // Lists the bold command words, [options] if any dashed option shows, each visible positional
  // (bracketed unless required, with ... if it takes several values), then command ... if commands
  // exist.
  std::string s = ".B " + escape(words) + "\n";
  bool anyOption = false;
  for (const CLI::Option* o : app.get_options())
    if (!hiddenOption(app, o) && o->nonpositional()) anyOption = true;
  for (const CLI::App* g : app.get_subcommands({}))
    if (g->get_name().empty() && !g->get_options().empty()) anyOption = true;
  if (anyOption) s += "[\\fIoptions\\fR]\n";
  for (const CLI::Option* o : app.get_options()) {
    if (hiddenOption(app, o) || o->nonpositional()) continue;
    std::string word = "\\fI" + escape(upper(o->get_name(true))) + "\\fR";
    if (o->get_expected_max() > 1) word += "...";
    s += (o->get_required() ? word : "[" + word + "]") + "\n";
  }
  if (!commands(app).empty()) s += "\\fIcommand\\fR ...\n";
  return s;
}

// The description's first line names the page; a "program: " lead and a final period go.
inline std::string summary(const CLI::App& app, std::string* rest) {
  // For name prog and description "prog: does x.\nMore", the result is "does x" and *rest is
  // "More"; with no line feed the whole description is the first line and *rest is empty.
  std::string d = app.get_description();
  const size_t nl = d.find('\n');
  std::string first = d.substr(0, nl);
  *rest = nl == std::string::npos ? "" : d.substr(nl + 1);
  const std::string lead = app.get_name() + ": ";
  if (first.compare(0, lead.size(), lead) == 0) first.erase(0, lead.size());
  if (!first.empty() && first.back() == '.') first.pop_back();
  return first;
}

// A command's page body: at the top of its own page in sections, nested commands as
// subsections.
inline void commandBody(std::ostream& out, const CLI::App& cmd, const std::string& words, int depth) {
  // At depth 0 the command owns the page and gets .SH sections after the NAME that pages() wrote;
  // deeper commands become .SS subsections there, each with summary, synopsis, body and options.
  std::string rest;
  const std::string line = summary(cmd, &rest);
  std::ostringstream opts;
  optionList(opts, cmd);
  if (depth == 0) {
    out << ".SH SYNOPSIS\n" << synopsis(cmd, words);
    if (!rest.empty() || !cmd.get_footer().empty()) out << ".SH DESCRIPTION\n";
  } else {
    out << ".SS \"" << escape(words) << "\"\n" << escape(line) << "\n.PP\n" << synopsis(cmd, words) << ".PP\n";
  }
  paragraphs(out, rest);
  if (depth == 0) {
    if (!cmd.get_footer().empty()) out << ".PP\n";
    paragraphs(out, cmd.get_footer());
    if (!opts.str().empty()) out << ".SH OPTIONS\n" << opts.str();
    if (!commands(cmd).empty()) out << ".SH COMMANDS\n";
  } else {
    if (!opts.str().empty()) out << ".PP\nOptions:\n" << opts.str();
    if (!cmd.get_footer().empty()) out << ".PP\n";
    paragraphs(out, cmd.get_footer());
  }
  // words grows by one name per level, e.g. "prog cmd sub", and titles both the subsection and its
  // synopsis.
  for (const CLI::App* sub : commands(cmd)) commandBody(out, *sub, words + " " + sub->get_name(), depth + 1);
}

struct Page {
  std::string file, text;
};

inline std::string header(const std::string& title, const std::string& program, const std::string& version,
                          const std::string& date) {
  return ".TH \"" + upper(title) + "\" 1 \"" + date + "\" \"" + program + " " + version + "\" \"User Commands\"\n"
         // Ragged right: help texts hold long unbreakable items (JSON keys, paths).
         ".ad l\n";
}

inline std::vector<Page> pages(const CLI::App& app, const std::string& version, const std::string& date,
                               const std::string& extra) {
  const std::string program = app.get_name();
  std::vector<Page> out;
  std::ostringstream top;
  std::string rest;
  top << header(program, program, version, date) << ".SH NAME\n"
      << escape(program) << " \\- " << escape(summary(app, &rest)) << "\n.SH SYNOPSIS\n"
      << synopsis(app, program);
  if (!rest.empty() || !app.get_footer().empty()) {
    top << ".SH DESCRIPTION\n";
    paragraphs(top, rest);
    if (!app.get_footer().empty()) {
      top << ".PP\n";
      paragraphs(top, app.get_footer());
    }
  }
  std::ostringstream opts;
  optionList(opts, app);
  if (!opts.str().empty()) top << ".SH OPTIONS\n" << opts.str();
  std::string seeAlso;
  if (!commands(app).empty()) top << ".SH COMMANDS\n";
  // Each command gets an entry under COMMANDS on the main page, a SEE ALSO reference there, and
  // its own page PROGRAM-COMMAND.1 pointing back to PROGRAM(1).
  for (const CLI::App* cmd : commands(app)) {
    const std::string name = program + "-" + cmd->get_name();
    std::string cmdRest;
    const std::string line = summary(*cmd, &cmdRest);
    top << ".TP\n\\fB" << escape(name) << "\\fR(1)\n" << escape(line) << '\n';
    seeAlso += (seeAlso.empty() ? "" : ",\n") + ("\\fB" + escape(name) + "\\fR(1)");

    std::ostringstream page;
    page << header(name, program, version, date) << ".SH NAME\n"
         << escape(name) << " \\- " << escape(line) << "\n";
    commandBody(page, *cmd, program + " " + cmd->get_name(), 0);
    page << ".SH SEE ALSO\n\\fB" << escape(program) << "\\fR(1)\n";
    out.push_back({name + ".1", page.str()});
  }
  // EXTRA is raw roff, added unescaped after the commands and before SEE ALSO.
  top << extra;
  if (!seeAlso.empty()) top << ".SH SEE ALSO\n" << seeAlso << "\n";
  // The main page is finished last, as its SEE ALSO needs every command, but comes first in the
  // result.
  out.insert(out.begin(), Page{program + ".1", top.str()});
  return out;
}

// The --help-man entry point: 0, or 1 with the reason on stderr.
inline int writePages(const CLI::App& app, int argc, char** argv) {
  // argv is PROGRAM --help-man DIR VERSION DATE [EXTRA], 5 or 6 words; any other count prints the
  // usage and returns 2.
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: %s --help-man DIR VERSION DATE [EXTRA]\n", argv[0]);
    return 2;
  }
  std::string extra;
  if (argc == 6) {
    std::ifstream in(argv[5], std::ios::binary);
    if (!in) {
      fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[5], strerror(errno));
      return 1;
    }
    extra.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Pages are written in order and the first failure returns 1, leaving the pages before it in
  // DIR.
  for (const Page& p : pages(app, argv[3], argv[4], extra)) {
    const std::string path = std::string(argv[2]) + "/" + p.file;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
      fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], path.c_str(), strerror(errno));
      return 1;
    }
    // fclose runs even after a short fwrite, so the file is closed before either failure is
    // reported.
    const bool ok = fwrite(p.text.data(), 1, p.text.size(), f) == p.text.size();
    if (fclose(f) != 0 || !ok) {
      fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], path.c_str(), strerror(errno));
      return 1;
    }
  }
  return 0;
}

// True when the command line asks for the pages (hidden: not a user's option).
inline bool wanted(int argc, char** argv) { return argc > 1 && std::string_view(argv[1]) == "--help-man"; }

}  // namespace qzman
