/*
 * Checks how normalization_config fills unset roots from the current directory, HOME and TMPDIR.
 * These belong to the whole process, so the fixture saves them before each test and puts them back
 * afterwards. The table test sets all three for each row, renders the resulting config as one line
 * of text, and then passes it to build_root_rules, which shows which configs are accepted at first
 * and refused only later. A second test removes the current directory to reach the one failure
 * expected from normalization_config itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"

namespace vantorquill::pipeline {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string text;
  // Comparing addresses rather than texts finds the first item even when items are equal or empty:
  // {"", "/tmp"} gives [,/tmp]. With an empty list the loop body, and so front(), is not reached.
  for (const std::string& item : items) text += (&item == &items.front() ? "" : ",") + item;
  return "[" + text + "]";
}

// Unset shows as - and an empty text as '', so the two cannot be mistaken for each other in the
// expected strings.
std::string show(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

std::string describe(const std::optional<std::string>& workspace,
                     const std::optional<std::string>& home, const std::vector<std::string>& tmp,
                     const std::optional<std::string>& run_tmp,
                     const std::map<std::string, std::string>& caches) {
  std::string text = "workspace=" + show(workspace) + " home=" + show(home) + " tmp=" + join(tmp) +
                     " run_tmp=" + show(run_tmp) + " caches=";
  std::vector<std::string> pairs;
  // The map iterates by key, so caches given as go, a are listed as a, go.
  for (const auto& [name, path] : caches) pairs.push_back(name + ":" + path);
  return text + join(pairs);
}

/// Runs each case in a scratch directory `{base}` (with `{base}/proj` inside) as the current
/// directory, with HOME and TMPDIR set as the case says; restores all three afterwards.
class NormalizationConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a null buffer getcwd allocates the result itself, which is why it is copied and then
    // freed.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    saved_directory_ = previous;
    free(previous);
    saved_home_ = read_env("HOME");
    saved_tmpdir_ = read_env("TMPDIR");
    // An array rather than a pointer to a literal, since mkdtemp writes the final name into it.
    char pattern[] = "/tmp/vq-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Symbolic links are resolved because the expected texts are compared with what the current
    // directory reports; if /tmp were a link, the unresolved name would differ.
    base_ = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directory(base_ + "/proj");
  }

  void TearDown() override {
    // Leave the scratch directory before it is deleted; otherwise the next SetUp would call getcwd
    // in a directory that no longer exists.
    EXPECT_EQ(::chdir(saved_directory_.c_str()), 0);
    write_env("HOME", saved_home_);
    write_env("TMPDIR", saved_tmpdir_);
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(base_, ignored);
  }

  static std::optional<std::string> read_env(const char* name) {
    const char* value = ::getenv(name);
    // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  // nullopt removes the variable while an empty text sets it to empty, a difference the HOME and
  // TMPDIR rows depend on.
  static void write_env(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  /// `text` with every "{base}" replaced by the scratch directory.
  std::string fill(std::string text) const {
    // Searches from the start after each replacement, which ends only because base_ does not
    // itself contain "{base}"; 6 is the length of that marker.
    for (std::size_t at; (at = text.find("{base}")) != std::string::npos;)
      text.replace(at, 6, base_);
    return text;
  }
  std::optional<std::string> fill(const std::optional<std::string>& text) const {
    return text ? std::optional<std::string>(fill(*text)) : std::nullopt;
  }

  // Has no trailing slash, so appending "/proj" or an empty directory gives exactly the path that
  // getcwd reports.
  std::string base_;

 private:
  std::string saved_directory_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(NormalizationConfigTest, DefaultsFromDirectoryAndEnvironment) {
  struct Case {
    const char* name;
    const char* directory;  // under {base}
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    normalize::NormalizationConfig options;
    std::string want;        // the config
    std::string want_rules;  // the outcome of building its rules: "ok" or the error
  };
  // Each row's want holds even when want_rules is an error, since filling the roots and judging
  // them are separate steps. With HOME "{base}/" in {base}, the texts differ and workspace is set,
  // but the rules then find both labels on the same root. TMPDIR=/tmp/ also yields two texts for
  // one place, yet there both carry the tmp label and the rules accept them.
  const Case cases[] = {
      {"run in a project under home",
       "/proj",
       "{base}",
       std::nullopt,
       {},
       "workspace='{base}/proj' home='{base}' tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"run from home itself: no workspace",
       "",
       "{base}",
       std::nullopt,
       {},
       "workspace=- home='{base}' tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"home with a trailing slash differs as text",
       "",
       "{base}/",
       std::nullopt,
       {},
       "workspace='{base}' home='{base}/' tmp=[/tmp] run_tmp=- caches=[]",
       "semantic root {base} is assigned to multiple labels: workspace, home"},
      {"no HOME: no home, workspace the directory",
       "",
       std::nullopt,
       std::nullopt,
       {},
       "workspace='{base}' home=- tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"empty HOME is a home",
       "/proj",
       "",
       std::nullopt,
       {},
       "workspace='{base}/proj' home='' tmp=[/tmp] run_tmp=- caches=[]",
       "invalid semantic root home: root must be absolute"},
      {"HOME is decoded lossily",
       "/proj",
       "/h\xfe",
       std::nullopt,
       {},
       "workspace='{base}/proj' home='/h\xEF\xBF\xBD' tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"--home replaces HOME",
       "/proj",
       "/elsewhere",
       std::nullopt,
       {.home = "{base}/proj"},
       "workspace=- home='{base}/proj' tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"--workspace is taken even when it is home",
       "",
       "{base}",
       std::nullopt,
       {.workspace = "{base}"},
       "workspace='{base}' home='{base}' tmp=[/tmp] run_tmp=- caches=[]",
       "semantic root {base} is assigned to multiple labels: workspace, home"},
      {"TMPDIR comes before /tmp",
       "/proj",
       std::nullopt,
       "/var/tmp",
       {},
       "workspace='{base}/proj' home=- tmp=[/var/tmp,/tmp] run_tmp=- caches=[]",
       "ok"},
      {"TMPDIR=/tmp gives /tmp once",
       "/proj",
       std::nullopt,
       "/tmp",
       {},
       "workspace='{base}/proj' home=- tmp=[/tmp] run_tmp=- caches=[]",
       "ok"},
      {"TMPDIR=/tmp/ gives both texts",
       "/proj",
       std::nullopt,
       "/tmp/",
       {},
       "workspace='{base}/proj' home=- tmp=[/tmp/,/tmp] run_tmp=- caches=[]",
       "ok"},
      {"empty TMPDIR",
       "/proj",
       std::nullopt,
       "",
       {},
       "workspace='{base}/proj' home=- tmp=[,/tmp] run_tmp=- caches=[]",
       "invalid semantic root tmp: root must be absolute"},
      {"any --tmp suppresses TMPDIR and /tmp",
       "/proj",
       std::nullopt,
       "/var/tmp",
       {.tmp = {"/scratch"}},
       "workspace='{base}/proj' home=- tmp=[/scratch] run_tmp=- caches=[]",
       "ok"},
      {"run temp and caches pass through",
       "/proj",
       std::nullopt,
       std::nullopt,
       {.run_tmp = "/r", .caches = {{"go", "/go"}, {"a", "b=c"}}},
       "workspace='{base}/proj' home=- tmp=[/tmp] run_tmp='/r' caches=[a:b=c,go:/go]",
       "invalid semantic root cache:a: root must be absolute"},
  };
  // SetUp runs once for the whole table, so every row sets the directory and both variables anew,
  // unsetting those it leaves out; nothing carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chdir((base_ + c.directory).c_str()), 0);
    write_env("HOME", fill(c.home));
    write_env("TMPDIR", c.tmpdir);
    // The row is const and shared, so its options are copied before the markers are filled in and
    // the copy is moved away.
    normalize::NormalizationConfig options = c.options;
    options.workspace = fill(options.workspace);
    options.home = fill(options.home);
    const auto config = normalization_config(std::move(options));
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(
        describe(config->workspace, config->home, config->tmp, config->run_tmp, config->caches),
        fill(c.want));
    const auto rules = normalize::build_root_rules(*config);
    EXPECT_EQ(rules ? "ok" : rules.error().display(), fill(c.want_rules));
  }
}

TEST_F(NormalizationConfigTest, VanishedDirectoryFailsWhateverTheOptions) {
  const std::string gone = base_ + "/proj";
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Linux lets a process remove the directory it stands in; asking for the current directory then
  // fails with ENOENT, the os error 2 expected below.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // Workspace, home and tmp are all given, so no default is needed from the directory, and the
  // call must fail all the same.
  const auto config = normalization_config(
      {.workspace = "/w", .home = "/h", .tmp = {"/t"}, .run_tmp = "/r", .caches = {}});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(),
            "cannot determine current directory: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantorquill::pipeline
