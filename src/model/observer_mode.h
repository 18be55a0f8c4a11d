#pragma once
// The observer modes: ways of observing that change what a record vouches for, so a baseline is
// compared only with runs made in the same modes. One table row per mode; the observer, the
// lockfile reader and the commands all read the table.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorquill::model {

enum class ObserverMode : std::uint8_t {
  CertifyThreads,  // threads sharing a descriptor table certified by overlap analysis
  Prefilter,       // the target ran under the observer's seccomp filter
  RecordDns,       // DNS queries and answers decoded as evidence (surface schema 3)
};

struct ObserverModeRow {
  ObserverMode mode;
  std::string_view name;    // lower_snake_case, for JSON: "certify_threads"
  std::string_view option;  // the command-line flag that selects it: "--certify-threads"
  /// The sentence a record made in this mode carries in its observer limitations, by which a
  /// lockfile of schema 2 says which modes made it; empty for a mode that adds none.
  std::string_view limitation;
};

/// Every mode, in enumerator order.
inline constexpr ObserverModeRow OBSERVER_MODES[] = {
    {ObserverMode::CertifyThreads, "certify_threads", "--certify-threads",
     "shared descriptor tables certified by overlap analysis of in-flight descriptor calls; path "
     "arguments are read while only the calling thread is stopped"},
    {ObserverMode::Prefilter, "prefilter", "--prefilter",
     "the target ran under the observer's seccomp filter, which let system calls the record has "
     "no use for run without a stop; without CAP_SYS_ADMIN the observer set no_new_privs, so "
     "set-user-ID and file-capability programs ran without gaining privileges"},
    // A record of this mode says so by its schema (observation and surface 3), not by a sentence.
    {ObserverMode::RecordDns, "record_dns", "--record-dns", ""},
};
static_assert(std::ranges::is_sorted(OBSERVER_MODES, {}, &ObserverModeRow::mode));
static_assert(std::size(OBSERVER_MODES) <= 32, "ObserverModes holds 32 modes");

/// The row of `mode`.
constexpr const ObserverModeRow& mode_row(ObserverMode mode) {
  return OBSERVER_MODES[static_cast<std::size_t>(mode)];
}

/// The JSON names of the modes, by enumerator.
inline constexpr auto OBSERVER_MODE_NAMES = [] {
  std::array<std::string_view, std::size(OBSERVER_MODES)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = OBSERVER_MODES[i].name;
  return names;
}();

/// A set of observer modes; empty is the default way of observing.
class ObserverModes {
 public:
  constexpr ObserverModes() = default;
  constexpr bool has(ObserverMode mode) const { return (bits_ & bit(mode)) != 0; }
  constexpr ObserverModes& add(ObserverMode mode) {
    bits_ |= bit(mode);
    return *this;
  }
  constexpr bool empty() const { return bits_ == 0; }
  /// The modes of the set, ascending.
  std::vector<ObserverMode> list() const {
    std::vector<ObserverMode> modes;
    for (const ObserverModeRow& row : OBSERVER_MODES)
      if (has(row.mode)) modes.push_back(row.mode);
    return modes;
  }
  constexpr bool operator==(const ObserverModes&) const = default;

 private:
  static constexpr std::uint32_t bit(ObserverMode mode) {
    return std::uint32_t{1} << static_cast<unsigned>(mode);
  }
  std::uint32_t bits_ = 0;
};

}  // namespace vantorquill::model
