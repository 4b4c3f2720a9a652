// The download of the rules from the technical-notes service, over the
// libcurl that the launcher binds at run time.
#include "app/canc/rules.h"

#include <cstring>
#include <string>

#include <lumo/core/v0/text_formatter.h>
#include <lumo/launcher/v0/launcher.h>

#include "app/canc/arquivo.h"

namespace tovra::app::canc {

namespace {

using lumo::core::v0::result::stack;

// libcurl's option numbers and result codes used here.
enum : int {
    kOptUrl = 10002,
    kOptHttpHeader = 10023,
    kOptSslVerifyPeer = 64,
    kOptSslVerifyHost = 81,
    kOptWriteData = 10001,
    kOptWriteFunction = 20011,
    kOptErrorBuffer = 10010,
    kOptFailOnError = 45,
    kOptFollowLocation = 52,
    kOptTimeoutMs = 155,
    kOptProxy = 10004,
    kOptProxyUsername = 10175,
    kOptProxyPassword = 10176,
};
constexpr int kCurlFailedInit = 2;
constexpr int kCurlTimedOut = 28;
constexpr long kTimeoutMs = 10000;
constexpr std::size_t kErrorBufferSize = 256;

using easy_init_t = void* (*)();
using easy_cleanup_t = void (*)(void*);
using slist_append_t = void* (*)(void*, const char*);
using slist_free_all_t = void (*)(void*);
using easy_setopt_t = int (*)(void*, int, ...);
using easy_perform_t = int (*)(void*);
using easy_strerror_t = const char* (*)(int);

// The functions of the bound library, looked up for one transfer.
struct curl_api {
    easy_init_t easy_init = nullptr;
    easy_cleanup_t easy_cleanup = nullptr;
    slist_append_t slist_append = nullptr;
    slist_free_all_t slist_free_all = nullptr;
    easy_setopt_t easy_setopt = nullptr;
    easy_perform_t easy_perform = nullptr;
    easy_strerror_t easy_strerror = nullptr;

    bool bind() {
        auto* spec = lumo::launcher::v0::curl::library_specification::get_static_instance();
        if (spec == nullptr) return false;
        const auto& f = spec->get_functions();
        easy_init = reinterpret_cast<easy_init_t>(f.get_function_pointer("curl_easy_init"));
        easy_cleanup = reinterpret_cast<easy_cleanup_t>(f.get_function_pointer("curl_easy_cleanup"));
        slist_append = reinterpret_cast<slist_append_t>(f.get_function_pointer("curl_slist_append"));
        slist_free_all = reinterpret_cast<slist_free_all_t>(f.get_function_pointer("curl_slist_free_all"));
        easy_setopt = reinterpret_cast<easy_setopt_t>(f.get_function_pointer("curl_easy_setopt"));
        easy_perform = reinterpret_cast<easy_perform_t>(f.get_function_pointer("curl_easy_perform"));
        easy_strerror = reinterpret_cast<easy_strerror_t>(f.get_function_pointer("curl_easy_strerror"));
        return easy_init && easy_cleanup && slist_append && slist_free_all && easy_setopt && easy_perform &&
               easy_strerror;
    }
};

}  // namespace

std::size_t write_response(char* data, std::size_t size, std::size_t count, void* user) {
    if (size == 0) return 0;
    try {
        static_cast<std::string*>(user)->append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

namespace {

void curl_setopt(const curl_api& api, void* handle, int option, long value) { api.easy_setopt(handle, option, value); }
void curl_setopt(const curl_api& api, void* handle, int option, const void* value) {
    api.easy_setopt(handle, option, value);
}

template <int N>
void falha_transferencia(stack& s, int curl_code, const std::string& curl_message) {
    s.clear();
    auto& it = s.push_item(rules_result_category::instance(), N);
    it.set_argument("curl_code", std::to_string(curl_code));
    it.set_argument("curl_message", curl_message);
}

// Runs the GET; the body lands in answer. Returns libcurl's result.
int transferir(const curl_api& api, const std::string& url, const lumo::core::v0::optional<lumo::network::v0::proxy>& proxy,
               std::string& answer, char (&error_buffer)[kErrorBufferSize]) {
    void* handle = api.easy_init();
    if (handle == nullptr) return kCurlFailedInit;
    void* headers = api.slist_append(nullptr, "Connection: close");
    std::string proxy_address, proxy_user, proxy_password;
    curl_setopt(api, handle, kOptUrl, url.c_str());
    curl_setopt(api, handle, kOptHttpHeader, headers);
    curl_setopt(api, handle, kOptSslVerifyPeer, 1L);
    curl_setopt(api, handle, kOptSslVerifyHost, 2L);
    curl_setopt(api, handle, kOptWriteData, static_cast<void*>(&answer));
    curl_setopt(api, handle, kOptWriteFunction, reinterpret_cast<const void*>(&write_response));
    curl_setopt(api, handle, kOptErrorBuffer, static_cast<void*>(error_buffer));
    curl_setopt(api, handle, kOptFailOnError, 1L);
    curl_setopt(api, handle, kOptFollowLocation, 1L);
    curl_setopt(api, handle, kOptTimeoutMs, kTimeoutMs);
    if (proxy) {
        proxy_address = lumo::core::v0::format_text("{0}:{1}", proxy->get_host(), proxy->get_port());
        proxy_user = proxy->get_user();
        proxy_password = proxy->get_password();
        curl_setopt(api, handle, kOptProxy, proxy_address.c_str());
        curl_setopt(api, handle, kOptProxyUsername, proxy_user.c_str());
        curl_setopt(api, handle, kOptProxyPassword, proxy_password.c_str());
    }
    const int result = api.easy_perform(handle);
    api.slist_free_all(headers);
    api.easy_cleanup(handle);
    return result;
}

}  // namespace

void rules::load_from_server(const lumo::core::v0::optional<lumo::network::v0::proxy>& proxy, stack& s) {
    curl_api api;
    if (!api.bind()) {
        falha_transferencia<1>(s, kCurlFailedInit, "libcurl não está disponível");
        return;
    }
    std::string answer;
    char error_buffer[kErrorBufferSize];
    std::memset(error_buffer, 0, sizeof error_buffer);
    const int result = transferir(api, get_server_url(), proxy, answer, error_buffer);
    if (result != 0) {
        const std::string message = error_buffer[0] ? std::string(error_buffer) : std::string(api.easy_strerror(result));
        if (result == kCurlTimedOut) {
            falha_transferencia<2>(s, result, message);
        } else {
            falha_transferencia<1>(s, result, message);
        }
        return;
    }

    const lumo::core::v0::byte_array bytes(answer.data(), answer.size());
    lumo::json::v0::document document;
    std::vector<rule> items;
    if (!read_document(bytes, document, items, s)) return;
    const auto copia = lumo::json::v0::document::save(document, s);
    if (s.has_failed()) return;

    // The file is written before the rules take effect, so that both change
    // together or neither does.
    if (!escrever_arquivo(copia, s)) return;
    replace(std::move(items));
}

}  // namespace tovra::app::canc
