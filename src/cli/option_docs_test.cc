// The option tables against what documents them: the fixed usage text, the man page's option
// lists and the bash completion. A row added without its documentation, or documentation left
// behind by a removed row, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"

namespace vantorquill::cli {
namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VQ_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// roff text with its escaped hyphens plain.
std::string unescaped(std::string text) {
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  return text;
}

/// Every "--name" (with "=value" when written so) in `text`.
std::set<std::string> options_in(const std::string& text) {
  static const std::regex OPTION("--[a-z][a-z-]*(=[a-z]+)?");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), OPTION);
       it != std::sregex_iterator(); ++it)
    found.insert(it->str());
  return found;
}

/// One section of the man page: every option it mentions, and the options its ".TP" items
/// define.
struct ManSection {
  std::set<std::string> mentioned;
  std::set<std::string> defined;
};

/// The sections of the man page by title: ".SS learn", ".SH ROOT OPTIONS".
std::map<std::string, ManSection> man_sections() {
  std::map<std::string, ManSection> sections;
  ManSection* current = nullptr;
  bool item = false;
  for (const std::string& raw : lines_of(read_source("docs/man/vantorquill.1"))) {
    const std::string line = unescaped(raw);
    if (line.starts_with(".SS ") || line.starts_with(".SH ")) {
      current = &sections[line.substr(4)];
      item = false;
      continue;
    }
    if (current == nullptr) continue;
    const std::set<std::string> options = options_in(line);
    current->mentioned.insert(options.begin(), options.end());
    // The first option of the line after ".TP" is the item's name.
    if (item && line.starts_with(".B") && !options.empty()) {
      const std::size_t at = line.find("--");
      const std::string first =
          *options_in(line.substr(at, line.find_first_of(" |", at) - at)).begin();
      current->defined.insert(first);
    }
    item = line == ".TP";
  }
  return sections;
}

/// The options the completion offers for each command, "$roots" expanded.
std::map<std::string, std::set<std::string>> completion_options() {
  const std::string text = read_source("completion/vantorquill");
  const std::size_t begin = text.find("_vantorquill_options() {");
  const std::string body = text.substr(begin, text.find("\n}\n", begin) - begin);
  static const std::regex ROOTS("local roots=\"([^\"]*)\"");
  std::smatch roots;
  EXPECT_TRUE(std::regex_search(body, roots, ROOTS));
  static const std::regex ENTRY(R"(([a-z-]+)\)((?:.|\n)*?);;)");
  std::map<std::string, std::set<std::string>> offered;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ENTRY);
       it != std::sregex_iterator(); ++it) {
    std::string words = (*it)[2].str();
    for (std::size_t at; (at = words.find("$roots")) != std::string::npos;)
      words.replace(at, 6, roots[1].str());
    std::istringstream in(std::regex_replace(words, std::regex(R"(echo|["\\])"), " "));
    for (std::string word; in >> word;) offered[(*it)[1].str()].insert(word);
  }
  return offered;
}

/// The names a row stands for: "--color=WHEN" is written out as each of its values.
std::vector<std::string> spellings(const OptionDoc& row) {
  if (row.name == "--color=WHEN") return {"--color=auto", "--color=always", "--color=never"};
  return {std::string(row.name)};
}

TEST(OptionTables, MatchTheManPage) {
  const auto sections = man_sections();
  const ManSection& roots = sections.at("ROOT OPTIONS");
  for (const CommandOptions& command : COMMAND_OPTIONS) {
    SCOPED_TRACE(command.command);
    ASSERT_TRUE(sections.contains(std::string(command.command)));
    const ManSection& section = sections.at(std::string(command.command));
    std::set<std::string> rows;
    for (const OptionDoc& row : command.docs()) {
      const std::vector<std::string> names = spellings(row);
      rows.insert(names.begin(), names.end());
      // A row of several spellings is documented once ("--color=auto | always | never").
      const bool documented = std::ranges::any_of(names, [&](const std::string& name) {
        return section.mentioned.contains(name) || roots.defined.contains(name);
      });
      EXPECT_TRUE(documented) << row.name << " is in the table but not in the man page";
    }
    for (const std::string& defined : section.defined)
      EXPECT_TRUE(rows.contains(defined)) << defined << " is in the man page but not in the table";
  }
}

TEST(OptionTables, MatchTheCompletion) {
  const auto offered = completion_options();
  for (const CommandOptions& command : COMMAND_OPTIONS) {
    SCOPED_TRACE(command.command);
    std::set<std::string> rows;
    for (const OptionDoc& row : command.docs())
      for (const std::string& name : spellings(row)) rows.insert(name);
    if (command.runs_target) rows.insert("--");
    ASSERT_TRUE(offered.contains(std::string(command.command)));
    EXPECT_EQ(offered.at(std::string(command.command)), rows);
  }
}

// The usage text is fixed; the rows of the options it lists say the same, line for line.
TEST(OptionTables, MatchTheFixedUsageText) {
  const std::string text = usage("") + "\n";  // the last line ends as every line does
  for (const CommandOptions& command : COMMAND_OPTIONS) {
    const std::string heading = "\n" + std::string(command.command) + " options:\n";
    const std::size_t begin = text.find(heading);
    if (begin == std::string::npos) continue;
    SCOPED_TRACE(command.command);
    const std::size_t end = text.find("\n\n", begin + heading.size());
    const std::string listed = text.substr(
        begin + heading.size(),
        end == std::string::npos ? std::string::npos : end + 1 - begin - heading.size());
    std::set<std::string> names;
    for (const OptionDoc& row : command.docs()) {
      const std::string line = option_help_line(row.name, row.value, row.help);
      if (listed.find("  " + std::string(row.name) + " ") == std::string::npos) continue;
      names.insert(std::string(row.name));
      EXPECT_NE(listed.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(options_in(listed), names);
  }
}

}  // namespace
}  // namespace vantorquill::cli
