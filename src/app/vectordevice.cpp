#include "app/vectordevice.h"

#include "app/status.h"

namespace tovra::app {

void vector_device_impl::open() { destino_->clear(); }

std::int64_t vector_device_impl::read(void*, std::size_t, lumo::core::v0::result::stack& stack) {
    stack = lumo::core::v0::result::stack();
    status::push_erro_interno(
        stack, std::unordered_map<std::string, std::string>{{"reason", "unsupported read operation (download xml)"}});
    return 0;
}

std::int64_t vector_device_impl::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    destino_->insert(destino_->end(), bytes, bytes + size);
    return static_cast<std::int64_t>(size);
}

}  // namespace tovra::app
