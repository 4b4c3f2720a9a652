#pragma once

namespace lumo::erp::v0 {

// The run-time version text of the fiscal library.
const char* get_version_string() noexcept;

}  // namespace lumo::erp::v0
