/*
 * Builds the error values of normalization and turns them into text. Each factory starts from the
 * private constructor, which sets only the kind, then fills just the fields that kind uses; the
 * others keep their defaults, so two errors compare equal when kind and details agree. display()
 * switches on the kind and reads the same fields back, so a factory and its case have to change
 * together.
 */
#include <string>
#include <utility>

#include "normalize/normalize.h"

namespace vantorquill::normalize {

NormalizeError NormalizeError::unsupported_raw_schema_version(std::uint32_t version) {
  NormalizeError error(Kind::UnsupportedRawSchemaVersion);
  // number_ is shared by three kinds and is 64 bits wide, so the 32-bit version fits without loss.
  error.number_ = version;
  return error;
}

NormalizeError NormalizeError::incomplete_observation() {
  return NormalizeError(Kind::IncompleteObservation);
}

NormalizeError NormalizeError::invalid_semantic_root(std::string name, std::string reason) {
  NormalizeError error(Kind::InvalidSemanticRoot);
  error.subject_ = std::move(name);
  error.reason_ = std::move(reason);
  return error;
}

NormalizeError NormalizeError::duplicate_semantic_root(std::string root,
                                                       std::vector<std::string> names) {
  NormalizeError error(Kind::DuplicateSemanticRoot);
  error.subject_ = std::move(root);
  // The order of the names is kept, because display() prints them as stored.
  error.names_ = std::move(names);
  return error;
}

NormalizeError NormalizeError::duplicate_event_sequence(std::uint64_t sequence) {
  NormalizeError error(Kind::DuplicateEventSequence);
  error.number_ = sequence;
  return error;
}

NormalizeError NormalizeError::missing_open_flags() {
  return NormalizeError(Kind::MissingOpenFlags);
}

NormalizeError NormalizeError::invalid_fd_operation(model::FileOperation operation) {
  NormalizeError error(Kind::InvalidFdOperation);
  error.operation_ = operation;
  return error;
}

NormalizeError NormalizeError::execution_chain_limit_exceeded(std::int32_t tid,
                                                              std::uint32_t limit) {
  NormalizeError error(Kind::ExecutionChainLimitExceeded);
  error.tid_ = tid;
  // The limit goes into the shared number_, while the signed task id needs its own field.
  error.number_ = limit;
  return error;
}

NormalizeError NormalizeError::no_root_executable() {
  return NormalizeError(Kind::NoRootExecutable);
}

std::string NormalizeError::display() const {
  switch (kind_) {
    case Kind::UnsupportedRawSchemaVersion:
      return "unsupported raw observation schema version: " + std::to_string(number_);
    case Kind::IncompleteObservation:
      return "raw observation is incomplete and cannot form a trusted canonical surface";
    case Kind::InvalidSemanticRoot:
      return "invalid semantic root " + subject_ + ": " + reason_;
    case Kind::DuplicateSemanticRoot: {
      std::string text = "semantic root " + subject_ + " is assigned to multiple labels: ";
      for (std::size_t i = 0; i < names_.size(); ++i) {
        // The separator goes before every name but the first: {"home", "workspace"} gives "home,
        // workspace".
        if (i != 0) text += ", ";
        text += names_[i];
      }
      return text;
    }
    case Kind::DuplicateEventSequence:
      return "raw observation contains duplicate event sequence " + std::to_string(number_);
    case Kind::MissingOpenFlags:
      return "Linux file.open event is missing raw flags required to avoid collapsing access "
             "intent";
    case Kind::InvalidFdOperation:
      return "fd-attributed event has invalid operation: " +
             std::string(model::to_text_name(operation_));
    case Kind::ExecutionChainLimitExceeded:
      return "execution chain for tid " + std::to_string(tid_) + " exceeded fail-closed limit " +
             std::to_string(number_);
    case Kind::NoRootExecutable:
      return "observer produced no confirmed root executable event";
  }
  // Each case above returns, so this is reached only when kind_ holds no named enumerator.
  return {};
}

}  // namespace vantorquill::normalize
