#pragma once

namespace lumo::core::v0 {

// The run-time version text of this library.
const char* get_version_string() noexcept;

}  // namespace lumo::core::v0
