// Small helpers shared by the OpenSSL-backed sources of this library.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>

namespace lumo::cryptography::v0::detail {

// Drains OpenSSL's error queue of this thread into one text ("" when empty).
std::string take_openssl_errors();

// Pushes code of certificate_result_category with OpenSSL's reason, if any.
core::v0::result::stack::item& push_failure(core::v0::result::stack& stack, int code);

}  // namespace lumo::cryptography::v0::detail
