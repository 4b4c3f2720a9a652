// Texts and bytes of a request as the service records hold them.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace TOVRA::App::Grpc::detail {

// The whole UTF-8 text, embedded NUL bytes included.
inline QString texto(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

inline std::vector<std::uint8_t> bytes(const std::string& data) { return {data.begin(), data.end()}; }

}  // namespace TOVRA::App::Grpc::detail
