// An owned sequence of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::core::v0 {

class byte_array {
public:
    byte_array() = default;
    byte_array(const void* data, std::size_t size)
        : bytes_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size) {}
    explicit byte_array(std::string_view text) : byte_array(text.data(), text.size()) {}
    explicit byte_array(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const char* chars() const noexcept { return reinterpret_cast<const char*>(bytes_.data()); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    void clear() noexcept { bytes_.clear(); }
    void resize(std::size_t n) { bytes_.resize(n); }
    void append(const void* data, std::size_t size) {
        auto p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

    std::string to_string() const { return std::string(chars(), size()); }
    std::string_view view() const noexcept { return std::string_view(chars(), size()); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

    friend bool operator==(const byte_array& a, const byte_array& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const byte_array& a, const byte_array& b) { return !(a == b); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace lumo::core::v0
