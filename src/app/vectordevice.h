// An archive output device that collects the archive in a byte vector in
// memory (the XML download builds its archive this way). Reading is not
// supported. The vector belongs to the caller and must outlive the device
// and the writer; one device per archive, used by one thread.
#pragma once

#include <cstdint>
#include <vector>

#include <lumo/archive/v0/archive.h>

namespace tovra::app {

class vector_device_impl final : public lumo::archive::v0::io_device {
public:
    explicit vector_device_impl(std::vector<unsigned char>* destino) : destino_(destino) {}

    // Empties the vector (capacity kept).
    void open() override;
    // Replaces the stack with code 1 of tovra::app::status::geral_result_category
    // ("reason": "unsupported read operation (download xml)") and returns 0.
    std::int64_t read(void* buffer, std::size_t size, lumo::core::v0::result::stack& stack) override;
    // Appends the bytes; returns size.
    std::int64_t write(const void* data, std::size_t size) override;
    // Leaves the bytes in place.
    void close() override {}

private:
    std::vector<unsigned char>* destino_;  // not owned
};

}  // namespace tovra::app
