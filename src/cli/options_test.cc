/*
 * Checks the shared root options through take_option, using RootOptions itself as the fields type
 * so that no command is involved. The first test feeds whole argument lists through a small loop
 * and compares one rendered string, which holds either all the parsed roots or the first error.
 * The second calls take_option directly to pin down how it moves the index.
 */
#include "cli/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorquill::cli {
namespace {

constexpr std::span<const Option<RootOptions>> ROOTS = ROOT_OPTIONS<RootOptions>;

// usage("") yields just the part that follows a message, so the expected errors below need not
// repeat the usage text.
const std::string USAGE_TAIL = usage("");

std::string join(const std::vector<std::string>& items) {
  std::string text;
  // The first item is recognised by address, not by value, so a list with equal entries such as
  // /b, /a, /b still gets both commas.
  for (const std::string& item : items) text += (&item == &items.front() ? "" : ",") + item;
  return "[" + text + "]";
}

// Quotes keep a root set to the empty string ('') distinct from one never given (-), which the
// --run-tmp case depends on.
std::string show(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

std::string describe(const std::optional<std::string>& workspace,
                     const std::optional<std::string>& home, const std::vector<std::string>& tmp,
                     const std::optional<std::string>& run_tmp,
                     const std::map<std::string, std::string>& caches) {
  std::string text = "workspace=" + show(workspace) + " home=" + show(home) + " tmp=" + join(tmp) +
                     " run_tmp=" + show(run_tmp) + " caches=";
  std::vector<std::string> pairs;
  // The map iterates in byte order of the names, so B comes before a, and a before b, whatever the
  // order on the command line.
  for (const auto& [name, path] : caches) pairs.push_back(name + ":" + path);
  return text + join(pairs);
}

/// Offers every argument to the root rows, as the option loop does.
std::string parse_all(const std::vector<OsString>& args) {
  RootOptions options;
  // The loop has no increment of its own: take_option moves `index` by 2 for each root option, as
  // all of them take a value.
  for (std::size_t index = 0; index < args.size();) {
    auto consumed = take_option(args, index, ROOTS, options);
    if (!consumed) return "error: " + consumed.error();
    // An unmatched argument leaves `index` where it was, so returning here is also what keeps the
    // loop from running forever.
    if (*consumed == nullptr) return "not a root option: " + args[index];
  }
  return describe(options.workspace, options.home, options.tmp, options.run_tmp, options.caches);
}

// Each case starts from fresh options. "--cache a=b=c" shows the split at the first "=", giving
// name a and path b=c. In "--workspace -- --home --tmp" the "--" and "--tmp" are consumed as
// values and never matched against the table. With "--cache x --home" the bad cache value is
// reported, because the loop stops before it reaches the missing --home value.
TEST(RootOptions, ValuesRepetitionAndCaches) {
  struct Case {
    const char* name;
    std::vector<OsString> args;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, "workspace=- home=- tmp=[] run_tmp=- caches=[]"},
      {"each option once",
       {"--workspace", "/w", "--home", "/h", "--tmp", "/t", "--run-tmp", "/r", "--cache", "go=/c"},
       "workspace='/w' home='/h' tmp=[/t] run_tmp='/r' caches=[go:/c]"},
      {"the last home wins",
       {"--home", "/a", "--home", "/b"},
       "workspace=- home='/b' tmp=[] run_tmp=- caches=[]"},
      {"temp roots keep their order",
       {"--tmp", "/b", "--tmp", "/a", "--tmp", "/b"},
       "workspace=- home=- tmp=[/b,/a,/b] run_tmp=- caches=[]"},
      {"values are neither cleaned nor checked",
       {"--workspace", " rel//x/ ", "--run-tmp", ""},
       "workspace=' rel//x/ ' home=- tmp=[] run_tmp='' caches=[]"},
      {"a value may look like an option",
       {"--workspace", "--", "--home", "--tmp"},
       "workspace='--' home='--tmp' tmp=[] run_tmp=- caches=[]"},
      {"invalid UTF-8 becomes U+FFFD",
       {"--home", "/h\xff/x"},
       "workspace=- home='/h\xEF\xBF\xBD/x' tmp=[] run_tmp=- caches=[]"},
      {"caches ordered by name; the path may hold '='",
       {"--cache", "b=/x", "--cache", "a=b=c", "--cache", "B=/y"},
       "workspace=- home=- tmp=[] run_tmp=- caches=[B:/y,a:b=c,b:/x]"},
      {"empty cache name and path are kept for later checks",
       {"--cache", "=/x", "--cache", "y="},
       "workspace=- home=- tmp=[] run_tmp=- caches=[:/x,y:]"},
      {"cache without '='", {"--cache", "deps"}, "error: --cache expects NAME=PATH"},
      {"cache name twice",
       {"--cache", "deps=/c", "--cache", "deps=/d"},
       "error: duplicate cache name: deps"},
      {"empty cache name twice",
       {"--cache", "=/c", "--cache", "=/d"},
       "error: duplicate cache name: "},
      {"first error in argument order",
       {"--cache", "x", "--home"},
       "error: --cache expects NAME=PATH"},
      {"missing value",
       {"--home", "/a", "--workspace"},
       "error: --workspace requires a value" + USAGE_TAIL},
      {"missing cache value", {"--cache"}, "error: --cache requires a value" + USAGE_TAIL},
      {"names are case-sensitive", {"--Workspace", "/w"}, "not a root option: --Workspace"},
      {"whole-argument match only", {"--tmp=/t"}, "not a root option: --tmp=/t"},
      {"other options are left alone",
       {"--tmp", "/t", "--output", "x"},
       "not a root option: --output"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all the cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_all(c.args), c.want);
  }
}

// parse_command_line relies on this contract: after a nullptr it examines the same argument again,
// as a word or an unknown option.
TEST(RootOptions, LeavesIndexOnOtherArguments) {
  const std::vector<OsString> args = {"--overwrite", "--tmp", "/t", "--"};
  RootOptions options;
  std::size_t index = 0;
  EXPECT_EQ(*take_option(args, index, ROOTS, options), nullptr);
  EXPECT_EQ(index, 0u);
  // Skips "--overwrite" by hand, because take_option did not.
  index = 1;
  EXPECT_NE(*take_option(args, index, ROOTS, options), nullptr);
  // The name at 1 and its value at 2 are both consumed, so the index lands on "--".
  EXPECT_EQ(index, 3u);
  // "--" is no row of the table, so it is left alone like any other unmatched argument.
  EXPECT_EQ(*take_option(args, index, ROOTS, options), nullptr);
  EXPECT_EQ(index, 3u);
  // Comparing the whole struct also shows that the unmatched arguments set no other field.
  EXPECT_EQ(options, RootOptions{.tmp = {"/t"}});
}

}  // namespace
}  // namespace vantorquill::cli
