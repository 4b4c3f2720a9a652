// Process and per-thread initialisation of the platform (OpenSSL's
// providers), and the run-time binding of libcurl ("libcurl.so.4", loaded
// with dlopen; nothing links it).
#pragma once

#include <mutex>
#include <string>

#include <lumo/core/v0/result.h>

namespace lumo::launcher::v0 {

class launcher_result_category final : public core::v0::result::category {
public:
    static const launcher_result_category& instance();
    const char* name() const noexcept override { return "lumo-launcher"; }
    // 1 = a library could not be loaded, 2 = a library failed to initialise.
    const char* message(int code) const noexcept override;
};

namespace curl {

// The functions of the loaded library, looked up by name.
class functions {
public:
    // The address of a libcurl function, nullptr when the library is not
    // loaded or has no such symbol.
    void* get_function_pointer(const char* name) const;

private:
    friend class library_specification;
    void* handle_ = nullptr;
};

// How libcurl is found and bound. One static instance per process.
class library_specification {
public:
    // Creates the process-wide instance on first call and returns it.
    static library_specification& create_static_instance(const std::string& soname = "libcurl.so.4");
    // The process-wide instance, nullptr before create_static_instance.
    static library_specification* get_static_instance();

    const std::string& get_soname() const noexcept { return soname_; }
    // Loads the library and runs curl_global_init once; failures go on the stack.
    bool load(core::v0::result::stack& stack);
    // Runs curl_global_cleanup and unloads.
    void unload();
    const functions& get_functions() const noexcept { return functions_; }

private:
    explicit library_specification(std::string soname) : soname_(std::move(soname)) {}
    std::string soname_;
    std::mutex mutex_;
    functions functions_;  // guarded by mutex_ while loading/unloading
};

}  // namespace curl

// Sets up the libraries of the process, before it starts a second thread:
// loads OpenSSL's providers (lumo::cryptography::v0::load_providers) and
// binds libcurl when a curl::library_specification was created. Failures
// are pushed onto the stack (code 2 for the default provider of OpenSSL).
void global_initialize(core::v0::result::stack& stack);
void global_finalize();
// Per-thread set-up and tear-down for threads that use the platform.
void thread_initialize(core::v0::result::stack& stack);
void thread_finalize();

}  // namespace lumo::launcher::v0
