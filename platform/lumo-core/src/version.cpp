#include <lumo/core/v0/version.h>

namespace lumo::core::v0 {

const char* get_version_string() noexcept { return "0.3.1"; }

}  // namespace lumo::core::v0
