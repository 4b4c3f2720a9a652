// Start-up values read once on the main thread before any worker exists:
// the proxy from "proxy.conf" and the tuning values of the environment.
// Both are read-only afterwards.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <lumo/core/v0/optional.h>
#include <lumo/network/v0/proxy.h>

namespace tovra::app {

inline constexpr const char* TOVRA_TIMEOUT_RECEITA = "TOVRA_TIMEOUT_RECEITA";
inline constexpr const char* TOVRA_DURACAO_STANDBY_POR_TIMEOUT = "TOVRA_DURACAO_STANDBY_POR_TIMEOUT";
inline constexpr const char* TOVRA_THREADS_COMUNICACAO_RECEITA = "TOVRA_THREADS_COMUNICACAO_RECEITA";

// Name -> value: std::uint64_t milliseconds for the two durations,
// std::uint16_t for the thread count. An unset or empty variable has no entry.
using variaveis_ambiente = std::unordered_map<std::string, std::any>;

bool load_proxy();
lumo::core::v0::optional<lumo::network::v0::proxy> get_proxy();

bool load_variaveis_ambiente();
const variaveis_ambiente& get_variaveis_ambiente();

// Typed readers of the map; empty when the variable had no entry.
std::optional<std::uint64_t> get_duracao_ms(const std::string& name);
std::optional<std::uint16_t> get_threads_comunicacao_receita();

}  // namespace tovra::app
