#include <tovra/sql/error.h>

#include <string>

namespace TOVRA::Sql {

namespace {
class SqlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tovra-sql"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::not_connected: return "not connected";
            case Errc::connect_failed: return "connect failed";
            case Errc::query_failed: return "query failed";
            case Errc::prepare_failed: return "prepare failed";
            case Errc::bind_failed: return "bind failed";
            case Errc::execute_failed: return "execute failed";
            case Errc::fetch_failed: return "fetch failed";
            case Errc::invalid_url: return "invalid connection url";
            case Errc::unknown_parameter: return "unknown parameter";
            case Errc::invalid_value: return "invalid stored value";
            case Errc::row_not_found: return "no row matched";
        }
        return "unknown error";
    }
};
}  // namespace

const std::error_category& sql_category() noexcept {
    static const SqlCategory category;
    return category;
}

std::error_condition make_error_condition(Errc e) noexcept { return {static_cast<int>(e), sql_category()}; }

}  // namespace TOVRA::Sql
