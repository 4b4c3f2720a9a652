// The fatal exit of contract violations: a programming error, never a
// run-time condition. Works the same in every build type.
#pragma once

namespace lumo::core::v0 {

// Writes text to standard error unchanged (no line end is added) and ends
// the process with status.
[[noreturn]] void show_message_and_exit(const char* text, int status) noexcept;

}  // namespace lumo::core::v0

// Ends the process naming the source file and line; use in place of
// Q_UNREACHABLE(), which is undefined behaviour in a release build.
#define LUMO_UNREACHABLE() ::lumo::core::v0::detail::unreachable(__FILE__, __LINE__)

namespace lumo::core::v0::detail {
[[noreturn]] void unreachable(const char* file, int line) noexcept;
}
