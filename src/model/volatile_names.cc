#include "model/volatile_names.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace vantorquill::model {
namespace {

// mkstemp and its relatives (gcc, ar, git) replace six trailing characters of a
// name.
constexpr std::size_t RANDOM_SUFFIX = 6;
// A decimal run this long that does not start with 0 is taken for a process id
// or an address; shorter ones are versions ("cpython-311", "x86_64").
constexpr std::size_t MIN_DECIMAL_ID = 4;

constexpr std::string_view SHM = "/dev/shm/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || is_lower(c); }

// Six characters drawn from [A-Za-z0-9] look unlike words when they mix all three kinds
// ("Rt5YbN"), put an upper-case letter before another one or a digit in a name that also has
// lower case ("FpUM5J", but not "eLists" of CMakeLists or "PYING3" of COPYING3), change case
// three times ("xKdLqZ", but not "oWorld"), or alternate letters and digits twice ("r4m37C",
// but not "md5sum").
bool looks_random(std::string_view six) {
  bool lower = false, upper = false, digit = false, upper_run = false;
  int alternations = 0, case_changes = 0;
  for (std::size_t i = 0; i < six.size(); ++i) {
    lower = lower || is_lower(six[i]);
    upper = upper || is_upper(six[i]);
    digit = digit || is_digit(six[i]);
    if (i + 1 < six.size() && is_upper(six[i]) && (is_upper(six[i + 1]) || is_digit(six[i + 1])))
      upper_run = true;
    if (i > 0 && !is_digit(six[i]) && !is_digit(six[i - 1]) &&
        is_upper(six[i]) != is_upper(six[i - 1]))
      ++case_changes;
    if (i > 0 && i + 1 < six.size() && is_digit(six[i]) != is_digit(six[i - 1]) &&
        is_digit(six[i]) != is_digit(six[i + 1]))
      ++alternations;
  }
  return (lower && upper && digit) || (lower && upper_run) || case_changes >= 3 ||
         alternations >= 2;
}

bool is_python_random(char c) { return is_digit(c) || is_lower(c) || c == '_'; }

/// A name a tool makes from a fixed lead and `length` random characters, the whole component:
/// too regular for the mkstemp test above, or with characters it does not count.
struct NameTemplate {
  std::string_view lead;
  std::size_t length;
  bool (*random_char)(char);
  bool in_shm_only;  // only directly under /dev/shm
};

constexpr NameTemplate NAME_TEMPLATES[] = {
    // coreutils mktemp's default, tmp.XXXXXXXXXX (mktemp -d for shell test suites).
    {"tmp.", 10, is_alnum, false},
    // Python multiprocessing semaphores: sem_open("/mp-" + 8 of [a-z0-9_]).
    {"sem.mp-", 8, is_python_random, true},
    // glibc's sem_open creates the semaphore under a mkstemp name, then links it.
    {"sem.", 6, is_alnum, true},
    // Python's tempfile names, 8 of [a-z0-9_] after a prefix: multiprocessing's directory
    // (pymp-), the listener socket in it, and mkstemp's and mkdtemp's default.
    {"pymp-", 8, is_python_random, false},
    {"listener-", 8, is_python_random, false},
    {"tmp", 8, is_python_random, false},
};

/// The random part of a component made from a NAME_TEMPLATES entry. A mktemp name of ten
/// lower-case letters is taken for a word ("tmp.workspaces"), and so is a Python name after
/// "tmp" ("tmpfilename"): both leads are common in names people choose.
std::optional<VolatileSpan> template_part(std::string_view component, std::size_t begin,
                                          bool in_shm) {
  for (const NameTemplate& t : NAME_TEMPLATES) {
    if ((t.in_shm_only && !in_shm) || component.size() != t.lead.size() + t.length ||
        !component.starts_with(t.lead))
      continue;
    const std::string_view random = component.substr(t.lead.size());
    if (!std::ranges::all_of(random, t.random_char)) continue;
    if ((t.random_char == is_alnum || t.lead == "tmp") && std::ranges::all_of(random, is_lower))
      continue;
    return VolatileSpan{begin + t.lead.size(), begin + component.size()};
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

// The volatile parts of the component path[begin, end), appended in ascending
// order, merged where they touch.
void component_parts(std::string_view path, std::size_t begin, std::size_t end, bool in_proc,
                     std::vector<VolatileSpan>& parts) {
  const std::string_view component = path.substr(begin, end - begin);
  if (in_proc && all_digits(component)) {
    parts.push_back({begin, end});
    return;
  }
  const bool in_shm = begin == SHM.size() && path.starts_with(SHM);
  if (auto part = template_part(component, begin, in_shm)) {
    parts.push_back(*part);
    return;
  }
  std::vector<VolatileSpan> found;
  for (std::size_t i = begin; i < end;) {
    if (!is_alnum(path[i])) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < end && is_alnum(path[run_end])) ++run_end;
    if (run_end - i >= RANDOM_SUFFIX &&
        looks_random(path.substr(run_end - RANDOM_SUFFIX, RANDOM_SUFFIX)))
      found.push_back({run_end - RANDOM_SUFFIX, run_end});
    for (std::size_t d = i; d < run_end;) {
      if (!is_digit(path[d])) {
        ++d;
        continue;
      }
      std::size_t digits_end = d;
      while (digits_end < run_end && is_digit(path[digits_end])) ++digits_end;
      if (digits_end - d >= MIN_DECIMAL_ID && path[d] != '0') found.push_back({d, digits_end});
      d = digits_end;
    }
    i = run_end;
  }
  std::ranges::sort(found, {}, &VolatileSpan::begin);
  for (const VolatileSpan& part : found) {
    if (!parts.empty() && parts.back().end >= part.begin && parts.back().begin >= begin)
      parts.back().end = std::max(parts.back().end, part.end);
    else
      parts.push_back(part);
  }
}

}  // namespace

std::vector<VolatileSpan> volatile_spans(std::string_view path) {
  const bool in_proc = path.starts_with("/proc/");
  std::vector<VolatileSpan> parts;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) component_parts(path, begin, end, in_proc, parts);
    begin = end + 1;
  }
  return parts;
}

std::string volatile_pattern(std::string_view path) {
  std::string pattern;
  std::size_t copied = 0;
  for (const VolatileSpan& part : volatile_spans(path)) {
    pattern.append(path.substr(copied, part.begin - copied));
    pattern.push_back('*');
    copied = part.end;
  }
  pattern.append(path.substr(copied));
  return pattern;
}

bool has_volatile_name(std::string_view path) { return !volatile_spans(path).empty(); }

std::string_view stable_prefix(std::string_view path) {
  const std::vector<VolatileSpan> parts = volatile_spans(path);
  if (parts.empty()) return path;
  const std::size_t slash = path.rfind('/', parts.front().begin);
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace vantorquill::model
