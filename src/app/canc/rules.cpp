#include "app/canc/rules.h"

#include "app/canc/arquivo.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <regex>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/datetime_converter.h>

namespace tovra::app::canc {

namespace {

using lumo::core::v0::result::stack;

constexpr const char* kNotaTecnica = "DFE.NFCE.CANC";
// Placeholder address until a deployment names its own.
constexpr const char* kServidorPadrao = "https://notas-tecnicas.tovra.com.br/api/v1/notas-tecnicas";
constexpr std::int64_t kMilissegundosPorMinuto = 60000;
// A minute count this long is refused before it is read.
constexpr std::size_t kMaxDigitos = 64;

template <int N, typename... Args>
void substituir(stack& s, Args&&... args) {
    s.clear();
    auto& it = s.push_item(rules_result_category::instance(), N);
    rules_result_category::instance().create(it, code<rules_result_category, N>{}, std::forward<Args>(args)...);
}

// Orders dates by calendar; an empty date comes before every other.
int comparar(const lumo::core::v0::date& a, const lumo::core::v0::date& b) {
    if (a.is_empty() || b.is_empty()) return int(!a.is_empty()) - int(!b.is_empty());
    if (a.get_year() != b.get_year()) return a.get_year() < b.get_year() ? -1 : 1;
    if (a.get_month() != b.get_month()) return a.get_month() < b.get_month() ? -1 : 1;
    if (a.get_day() != b.get_day()) return a.get_day() < b.get_day() ? -1 : 1;
    return 0;
}

// Reads one rule from an element of the technical note; false with the
// stack failed on any fault.
bool ler_regra(const lumo::json::v0::value& element, rule& out, stack& s) {
    if (!get_member_string("uf", out.uf, element, s) || s.has_failed()) {
        add_error_message(s, "Campo uf não existe");
        return false;
    }
    std::string data;
    if (!get_member_string("dataInicial", data, element, s) || s.has_failed()) {
        add_error_message(s, "Campo dataInicial não existe");
        return false;
    }
    if (lumo::core::v0::make_value(out.start_date, data) != lumo::core::v0::converter_done) {
        set_invalid_field(s, "dataInicial", data);
        return false;
    }
    std::string descricao;
    if (!get_member_string("descricao", descricao, element, s) || s.has_failed()) {
        add_error_message(s, "Campo descricao não existe");
        return false;
    }
    static const std::regex padrao(R"((PRODUCAO|HOMOLOGACAO)\.MINUTOS\.([0-9]+))", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_match(descricao, m, padrao)) {
        set_invalid_field(s, "descricao", descricao);
        return false;
    }
    // The count and the limit are held in 64 bits; a count whose limit would
    // not fit is refused like any other bad value.
    const std::string minutos = m[2].str();
    std::int64_t valor = 0;
    const auto [fim, erro] = std::from_chars(minutos.data(), minutos.data() + minutos.size(), valor);
    if (minutos.size() >= kMaxDigitos || erro != std::errc() || fim != minutos.data() + minutos.size() ||
        valor > std::numeric_limits<std::int64_t>::max() / kMilissegundosPorMinuto) {
        s.clear();
        s.push_item(lumo::core::v0::converter_result_category::instance(), 2);
        auto& it = s.push_item(rules_result_category::instance(), 3);
        rules_result_category::instance().create(it, code<rules_result_category, 3>{}, "descricao", descricao);
        return false;
    }
    out.time_limit = valor * kMilissegundosPorMinuto;
    out.environment = m[1].str() == "PRODUCAO" ? 1 : 0;
    return true;
}

}  // namespace

// ---- rules_result_category ----

rules_result_category::rules_result_category()
    : table_result_category("tovra-app-canc",
                            {
                                {1, "Falha na comunicação com o servidor de configuração"},
                                {2, "Não foi possivel obter resposta do servidor de configuração"},
                                {3, "Campo da regra com valor inválido"},
                                {4, "Configurações com formado inválido"},
                                {5, "Valor com tipo inesperado nas configurações"},
                                {6, "Erro ao abrir arquivo de configuração"},
                                {7, "Erro ao carregar arquivo de configuração"},
                                {8, "Erro ao escrever arquivo de configuração"},
                            }) {}

const rules_result_category& rules_result_category::instance() {
    static const rules_result_category category;
    return category;
}

void rules_result_category::create(item& it, code<rules_result_category, 3>, const std::string& campo,
                                   const std::string& valor) const {
    it.set_argument("campo", campo);
    it.set_argument("valor", valor);
}
void rules_result_category::create(item& it, code<rules_result_category, 4>, const std::string& message) const {
    it.set_argument("message", message);
}
void rules_result_category::create(item& it, code<rules_result_category, 5>,
                                   const std::string& tipo_esperado) const {
    it.set_argument("tipo_esperado", tipo_esperado);
}
void rules_result_category::create(item& it, code<rules_result_category, 6>, int error_number) const {
    it.set_argument("message", std::to_string(error_number));
}
void rules_result_category::create(item& it, code<rules_result_category, 7>, int error_number) const {
    it.set_argument("message", std::to_string(error_number));
}
void rules_result_category::create(item& it, code<rules_result_category, 8>, int error_number) const {
    it.set_argument("message", std::to_string(error_number));
}

// ---- readers ----

void set_invalid_field(stack& s, const std::string& campo, const std::string& valor) {
    substituir<3>(s, campo, valor);
}

void add_error_message(stack& s, const std::string& text) {
    auto& it = s.push_item(rules_result_category::instance(), 4);
    rules_result_category::instance().create(it, code<rules_result_category, 4>{}, text);
}

bool get_member_string(const std::string& key, std::string& out, const lumo::json::v0::value& element, stack& s) {
    if (!element.is_object()) {
        substituir<5>(s, std::string("object"));
        return false;
    }
    const QJsonObject& object = element.qt().toObject();
    const auto found = object.constFind(QString::fromStdString(key));
    if (found == object.constEnd()) {
        substituir<4>(s, "Membro \"" + key + "\" não existe no documento.");
        return false;
    }
    if (!found.value().isString()) {
        substituir<5>(s, std::string("string"));
        return false;
    }
    out = found.value().toString().toStdString();
    return true;
}

std::vector<rule> parse_rules(const lumo::json::v0::document& document, stack& s) {
    const lumo::json::v0::array elements = document.get_value().get_array(s);
    if (s.has_failed()) {
        add_error_message(s, "Estrutura do json é inválida");
        return {};
    }
    std::vector<rule> out;
    for (const auto& element : elements.elements()) {
        std::string nota;
        if (!get_member_string("notaTecnica", nota, element, s) || s.has_failed()) {
            add_error_message(s, "Campo notaTecnica não existe");
            return {};
        }
        if (nota != kNotaTecnica) continue;
        rule r;
        if (!ler_regra(element, r, s)) return {};
        out.push_back(std::move(r));
    }
    return out;
}

// ---- the store ----

rules::rules() : state_(std::make_unique<state>()) { state_->server_url = kServidorPadrao; }
rules::~rules() = default;

rules& rules::instance() {
    static rules store;
    return store;
}

void rules::replace(std::vector<rule>&& items) {
    const auto now = lumo::core::v0::datetime::now();
    std::lock_guard<std::mutex> lock(mutex_);
    state_->items = std::move(items);
    state_->last_update = now;
}

void rules::stamp() {
    const auto now = lumo::core::v0::datetime::now();
    std::lock_guard<std::mutex> lock(mutex_);
    state_->last_update = now;
}

bool read_document(const lumo::core::v0::byte_array& bytes, lumo::json::v0::document& document,
                   std::vector<rule>& items, stack& s) {
    document = lumo::json::v0::document::load(bytes, s);
    if (s.has_failed()) {
        add_error_message(s, "Formato do json inválido");
        return false;
    }
    items = parse_rules(document, s);
    return s.has_succedded();
}

void rules::load_from_bytes(const lumo::core::v0::byte_array& bytes, stack& s) {
    lumo::json::v0::document document;
    std::vector<rule> items;
    // A document that does not read whole leaves the rules in force as they are.
    if (read_document(bytes, document, items, s)) replace(std::move(items));
}

void rules::load_from_file(stack& s) {
    lumo::core::v0::byte_array bytes;
    if (!ler_arquivo(bytes, s)) return;
    if (bytes.empty()) {
        // A missing or empty file is a store without rules; the file is
        // created so that the next reader finds a valid document.
        if (escrever_arquivo(lumo::core::v0::byte_array(std::string_view("[]")), s)) stamp();
        return;
    }
    load_from_bytes(bytes, s);
}

std::int64_t rules::get_time_limit(const std::string& uf, int ambiente) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t best = 0;
    lumo::core::v0::date best_date;
    for (const rule& r : state_->items) {
        if (r.environment != ambiente) continue;
        bool take = false;
        if (r.uf == uf) {
            take = best == 0 || comparar(best_date, r.start_date) <= 0;
        } else if (r.uf == "BR") {
            take = best == 0 || comparar(best_date, r.start_date) < 0;
        }
        if (take) {
            best_date = r.start_date;
            best = r.time_limit;
        }
    }
    return best;
}

lumo::core::v0::datetime rules::get_last_update() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->last_update;
}

std::vector<rule> rules::get_rules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->items;
}

void rules::set_server_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_->server_url = url;
}

std::string rules::get_server_url() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->server_url;
}

}  // namespace tovra::app::canc
