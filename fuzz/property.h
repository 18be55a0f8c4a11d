#pragma once
// What every fuzz target does when a property it checks does not hold: name the property, show
// the input or output that broke it, and abort so that libFuzzer records the finding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantorquill::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace vantorquill::fuzz
