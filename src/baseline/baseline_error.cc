/*
 * Turns a BaselineError into its one-line message: the kind picks the wording and which stored
 * fields fill it, so text_ and version_ mean different things from branch to branch.
 */
#include "baseline/baseline.h"

namespace vantorquill::baseline {

std::string BaselineError::display() const {
  switch (kind_) {
    case Kind::UnsupportedLockSchemaVersion:
      return "unsupported lock schema version: " + std::to_string(version_);
    case Kind::UnsupportedDigestFormatVersion:
      return "unsupported digest format version: " + std::to_string(version_);
    case Kind::UnsupportedCanonicalSurfaceSchemaVersion:
      return "unsupported canonical surface schema version: " + std::to_string(version_);
    case Kind::DigestMismatch:
      return "baseline digest mismatch: expected " + text_ + ", calculated " + calculated_;
    case Kind::Serialization:
      return "baseline serialization error: " + text_;
    case Kind::Io:
      // An empty text_ selects the wording of the errno, so an invalid-input error shows its own
      // words only when they are not empty.
      return "baseline I/O error: " + (text_.empty() ? support::os_error_text(os_error_) : text_);
    case Kind::LockfileExists:
      // Bytes of the path that are not UTF-8 become U+FFFD.
      return "lockfile already exists: " + support::lossy_utf8(text_);
    case Kind::TemporaryReservationFailed:
      return "could not reserve a temporary lockfile beside " + support::lossy_utf8(text_);
    case Kind::IncompatibleRuns:
      return "run " + std::to_string(version_) + " differs from run 1 in its " + text_;
  }
  return {};  // unreachable: every Kind is handled above
}

}  // namespace vantorquill::baseline
