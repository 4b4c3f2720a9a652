#include <lumo/launcher/v0/launcher.h>

#include <dlfcn.h>

#include <lumo/cryptography/v0/pkcs12.h>

namespace lumo::launcher::v0 {

const launcher_result_category& launcher_result_category::instance() {
    static const launcher_result_category c;
    return c;
}

const char* launcher_result_category::message(int code) const noexcept {
    switch (code) {
    case 1: return "Não foi possível carregar uma biblioteca";
    case 2: return "Não foi possível inicializar uma biblioteca";
    }
    show_invalid_value_message_and_exit(code);
}

namespace curl {

namespace {
library_specification* g_instance = nullptr;
constexpr long kCurlGlobalDefault = 3;  // CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32
}  // namespace

void* functions::get_function_pointer(const char* name) const {
    if (!handle_) return nullptr;
    return ::dlsym(handle_, name);
}

library_specification& library_specification::create_static_instance(const std::string& soname) {
    static library_specification instance(soname);
    g_instance = &instance;
    return instance;
}

library_specification* library_specification::get_static_instance() { return g_instance; }

bool library_specification::load(core::v0::result::stack& stack) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (functions_.handle_) return true;
    void* handle = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        stack.push_item(launcher_result_category::instance(), 1)
            .set_argument("library", soname_)
            .set_argument("reason", reason ? reason : "");
        return false;
    }
    using global_init_t = int (*)(long);
    auto init = reinterpret_cast<global_init_t>(::dlsym(handle, "curl_global_init"));
    if (!init || init(kCurlGlobalDefault) != 0) {
        ::dlclose(handle);
        stack.push_item(launcher_result_category::instance(), 2).set_argument("library", soname_);
        return false;
    }
    functions_.handle_ = handle;
    return true;
}

void library_specification::unload() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!functions_.handle_) return;
    using cleanup_t = void (*)();
    if (auto cleanup = reinterpret_cast<cleanup_t>(::dlsym(functions_.handle_, "curl_global_cleanup"))) cleanup();
    // The library stays mapped: function pointers handed out may still be in
    // use. Forgetting the handle makes a later load() initialise it again
    // instead of handing out a library whose global state is gone.
    functions_.handle_ = nullptr;
}

}  // namespace curl

void global_initialize(core::v0::result::stack& stack) {
    // OpenSSL's providers go in while this is the only thread: loaded later,
    // beside a thread that is hashing, they make its digest fail. A missing
    // legacy provider fails only the old containers that need it.
    cryptography::v0::load_providers();
    if (!cryptography::v0::default_provider_loaded()) {
        stack.push_item(launcher_result_category::instance(), 2).set_argument("library", "OpenSSL: provedor default");
        return;
    }
    if (auto* spec = curl::library_specification::get_static_instance()) spec->load(stack);
}

void global_finalize() {
    if (auto* spec = curl::library_specification::get_static_instance()) spec->unload();
}

void thread_initialize(core::v0::result::stack&) {}

void thread_finalize() {}

}  // namespace lumo::launcher::v0
