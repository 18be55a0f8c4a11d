/*
 * Constant string tables in which an entry's position carries its meaning, so reordering,
 * inserting or dropping one must be matched in the enumeration.
 */
#pragma once
// The JSON names of the model's enumerations, indexed by enumerator: one table serves both the
// writers and the readers.
#include <string_view>

namespace vantorquill::model {

// With this table, json::read_enum finds "delete" at index 2 and casts that to the enumerator;
// matching is exact, so "Delete" is an unknown variant.
inline constexpr std::string_view FILE_OPERATION_NAMES[] = {"open", "create", "delete", "read",
                                                            "write"};
inline constexpr std::string_view FILE_OPERATION_TEXT_NAMES[] = {"Open", "Create", "Delete", "Read",
                                                                 "Write"};
inline constexpr std::string_view SPAWN_MECHANISM_NAMES[] = {"fork", "vfork", "clone"};
// "unknown" is an ordinary entry at index 9, not a fallback: Value::variant returns an error for
// an unlisted string.
inline constexpr std::string_view PATH_CLASS_NAMES[] = {
    "workspace", "home",   "credential_sensitive",   "temp",   "run_temp", "cache",
    "system",    "device", "outside_declared_roots", "unknown"};
// Keeps the order of PATH_CLASS_NAMES: "run_temp" and "RunTemp" both sit at index 4.
inline constexpr std::string_view PATH_CLASS_TEXT_NAMES[] = {
    "Workspace", "Home",   "CredentialSensitive",  "Temp",   "RunTemp", "Cache",
    "System",    "Device", "OutsideDeclaredRoots", "Unknown"};
inline constexpr std::string_view PATH_RESOLUTION_NAMES[] = {
    "lexical", "relative_unresolved", "contains_parent_traversal", "kernel_fd_resolved"};
inline constexpr std::string_view PATH_RESOLUTION_TEXT_NAMES[] = {
    "Lexical", "RelativeUnresolved", "ContainsParentTraversal", "KernelFdResolved"};

}  // namespace vantorquill::model
