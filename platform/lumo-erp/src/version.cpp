#include <lumo/erp/v0/version.h>

namespace lumo::erp::v0 {

const char* get_version_string() noexcept { return "0.5.0"; }

}  // namespace lumo::erp::v0
