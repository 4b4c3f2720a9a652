// The cancellation deadline rules: how many minutes after its authorization
// an NFC-e may still be cancelled, per state, environment and start date.
//
// One process-wide store, loaded from "canc_timer.json" at start-up and
// reloaded by the cancellation check when it grows old. Every member of the
// store may be called from any thread: a reload replaces the whole list at
// once, so a reader sees either the old or the new list, never a mix.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/result.h>
#include <lumo/json/v0/json.h>
#include <lumo/core/v0/optional.h>
#include <lumo/network/v0/proxy.h>

#include "app/resultcategory.h"

namespace tovra::app::canc {

using lumo::core::v0::result::code;
using item = lumo::core::v0::result::stack::item;

// One deadline rule.
struct rule {
    std::string uf;                  // state code as read; "BR" applies to every state
    std::int32_t environment = 0;    // 1 "PRODUCAO", 0 "HOMOLOGACAO" (as Empresa::ambiente)
    std::int64_t time_limit = 0;     // milliseconds after the authorization
    lumo::core::v0::date start_date;  // from "dataInicial"
};

// Failures of the rules ("tovra-app-canc").
class rules_result_category final : public table_result_category {
public:
    static const rules_result_category& instance();

    // Codes 1 and 2 (download): no argument of their own.
    void create(item&, code<rules_result_category, 1>) const {}
    void create(item&, code<rules_result_category, 2>) const {}
    // Code 3, "Campo da regra com valor inválido": "campo", "valor".
    void create(item& it, code<rules_result_category, 3>, const std::string& campo, const std::string& valor) const;
    // Code 4, "Configurações com formado inválido": "message".
    void create(item& it, code<rules_result_category, 4>, const std::string& message) const;
    // Code 5, a member of an unexpected type: "tipo_esperado".
    void create(item& it, code<rules_result_category, 5>, const std::string& tipo_esperado) const;
    // Codes 6, 7, 8 (open, read, write of the file): "message" = errno.
    void create(item& it, code<rules_result_category, 6>, int error_number) const;
    void create(item& it, code<rules_result_category, 7>, int error_number) const;
    void create(item& it, code<rules_result_category, 8>, int error_number) const;

private:
    rules_result_category();
};

// The rule store.
class rules {
public:
    static rules& instance();

    rules(const rules&) = delete;
    rules& operator=(const rules&) = delete;

    // Loads "canc_timer.json" from the configuration location. A missing or
    // empty file becomes "[]" (no rules; the list in memory is kept). On
    // success the list is replaced and the load time stamped; on failure the
    // stack holds the reason and the store is unchanged.
    void load_from_file(lumo::core::v0::result::stack& stack);

    // Downloads the rules from the technical-notes service (through proxy
    // when given), stores them and keeps the document as "canc_timer.json".
    // On failure the stack holds the reason and the store and the file are
    // unchanged.
    void load_from_server(const lumo::core::v0::optional<lumo::network::v0::proxy>& proxy,
                          lumo::core::v0::result::stack& stack);

    // The limit in milliseconds of the rule in force for the state and
    // environment: a rule of the state beats a "BR" rule of the same start
    // date, the latest start date wins. 0 when no rule applies.
    std::int64_t get_time_limit(const std::string& uf, int ambiente) const;
    // When the rules were last loaded; empty before the first load.
    lumo::core::v0::datetime get_last_update() const;
    // A copy of the rules in force, in file order.
    std::vector<rule> get_rules() const;

    // Parses a JSON document (the file's or the service's form) and, when
    // it holds valid rules, makes them the rules in force.
    void load_from_bytes(const lumo::core::v0::byte_array& bytes, lumo::core::v0::result::stack& stack);

    // The address of the technical-notes service; tests point it elsewhere.
    void set_server_url(const std::string& url);
    std::string get_server_url() const;

private:
    rules();
    ~rules();

    // Replaces the list and stamps the load time.
    void replace(std::vector<rule>&& items);
    void stamp();

    struct state {
        std::vector<rule> items;               // in file order
        lumo::core::v0::datetime last_update;  // empty until the first load
        std::string server_url;
    };

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    std::unique_ptr<state> state_;
};

// Reads the rules of a JSON document (an array of objects with
// "notaTecnica", "uf", "dataInicial" and "descricao"). Elements of other
// technical notes are skipped. Any fault fails the stack and returns an
// empty list.
std::vector<rule> parse_rules(const lumo::json::v0::document& document, lumo::core::v0::result::stack& stack);

// Loads bytes as a JSON document and reads its rules; false with the stack
// failed when the text is no JSON (code 4 "Formato do json inválido" on top)
// or parse_rules fails.
bool read_document(const lumo::core::v0::byte_array& bytes, lumo::json::v0::document& document,
                   std::vector<rule>& items, lumo::core::v0::result::stack& stack);

// Reads one string member of an object; false (with the stack replaced by
// the reason) when element is no object or the member is missing or no string.
bool get_member_string(const std::string& key, std::string& out, const lumo::json::v0::value& element,
                       lumo::core::v0::result::stack& stack);

// libcurl's write callback of the download: appends size * count bytes to
// the std::string at user; 0 (ending the transfer) when size is 0 or the
// append fails.
std::size_t write_response(char* data, std::size_t size, std::size_t count, void* user);

// Replaces the stack with code 3 ("campo", "valor").
void set_invalid_field(lumo::core::v0::result::stack& stack, const std::string& campo, const std::string& valor);
// Pushes code 4 with "message" = text on top of the stack.
void add_error_message(lumo::core::v0::result::stack& stack, const std::string& text);

}  // namespace tovra::app::canc
