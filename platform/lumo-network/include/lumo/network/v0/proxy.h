// An HTTP proxy: host, port and optional credentials.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::network::v0 {

class proxy {
public:
    proxy() = default;
    proxy(std::string host, std::uint32_t port, std::string user, std::string password)
        : host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {}

    const std::string& get_host() const noexcept { return host_; }
    std::uint32_t get_port() const noexcept { return port_; }
    const std::string& get_user() const noexcept { return user_; }
    const std::string& get_password() const noexcept { return password_; }
    bool has_credentials() const noexcept { return !user_.empty(); }
    // "host:port" as libcurl takes it (CURLOPT_PROXY); "host" when the port is 0.
    std::string to_url() const { return port_ ? host_ + ":" + std::to_string(port_) : host_; }

    friend bool operator==(const proxy& a, const proxy& b) {
        return a.host_ == b.host_ && a.port_ == b.port_ && a.user_ == b.user_ && a.password_ == b.password_;
    }

private:
    std::string host_;
    std::uint32_t port_ = 0;
    std::string user_;
    std::string password_;
};

}  // namespace lumo::network::v0
