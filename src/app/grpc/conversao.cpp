#include "app/grpc/conversao.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>

#include "app/authenticator.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace TOVRA::App::Grpc {

namespace {

using lumo::core::v0::result::category;
using TOVRA::Grpc::Data::Erro;

enum class Membro { geral, autorizacao, inutilizacao, nenhum };

// One row of the mapping: a category's code and the Erro code it becomes.
struct Mapeamento {
    const category& (*categoria)();
    int codigo;
    Membro membro;
    int valor;
};

template <typename C>
const category& instancia() {
    return C::instance();
}

namespace app = tovra::app::status;
namespace servico = tovra::app::servico::status;
namespace nfe = lumo::erp::v0::erfb::nfe;

const Mapeamento mapeamentos[] = {
    {&instancia<servico::geral_result_category>, 1, Membro::geral, 1},
    {&instancia<servico::geral_result_category>, 2, Membro::geral, 2},
    {&instancia<servico::geral_result_category>, 3, Membro::geral, 3},
    {&instancia<servico::geral_result_category>, 4, Membro::geral, 6},
    {&instancia<servico::geral_result_category>, 6, Membro::geral, 11},
    {&instancia<servico::geral_result_category>, 7, Membro::geral, 12},
    {&instancia<servico::geral_result_category>, 8, Membro::geral, 13},
    {&instancia<servico::geral_result_category>, 9, Membro::geral, 16},
    {&instancia<servico::geral_result_category>, 13, Membro::geral, 4},
    {&instancia<servico::inutilizacao_result_category>, 1, Membro::inutilizacao, 0},
    {&instancia<servico::inutilizacao_result_category>, 2, Membro::inutilizacao, 2},
    {&instancia<servico::inutilizacao_result_category>, 3, Membro::nenhum, 0},
    {&instancia<servico::autorizacao_result_category>, 1, Membro::autorizacao, 0},
    {&instancia<servico::autorizacao_result_category>, 2, Membro::autorizacao, 1},
    {&instancia<servico::autorizacao_result_category>, 3, Membro::autorizacao, 4},
    {&instancia<servico::autorizacao_result_category>, 4, Membro::autorizacao, 3},
    {&instancia<servico::autorizacao_result_category>, 5, Membro::autorizacao, 2},
    {&instancia<app::geral_result_category>, 1, Membro::geral, 14},
    {&instancia<app::geral_result_category>, 2, Membro::geral, 14},
    {&instancia<app::authenticator_result_category>, 1, Membro::geral, 10},
    {&instancia<app::authenticator_result_category>, 2, Membro::geral, 9},
    {&instancia<app::authenticator_result_category>, 3, Membro::geral, 8},
    {&instancia<app::authenticator_result_category>, 4, Membro::geral, 15},
    {&instancia<nfe::servico_result_category>, 1, Membro::geral, 19},
    {&instancia<nfe::servico_result_category>, 2, Membro::geral, 20},
    {&instancia<nfe::servico_result_category>, 3, Membro::geral, 5},
    {&instancia<nfe::servico_result_category>, 5, Membro::geral, 18},
    {&instancia<nfe::processo_gerar_qrcode_result_category>, 2, Membro::autorizacao, 5},
    {&instancia<nfe::processo_gerar_qrcode_result_category>, 3, Membro::autorizacao, 6},
};

constexpr int kErroInterno = 14;
constexpr int kCnpjInvalido = 21;

// Sets the Erro's code from the table; false when the pair has no row, or
// its row names no member.
bool mapear(const category& categoria, int codigo, Erro& erro) {
    for (const auto& m : mapeamentos) {
        if (m.codigo != codigo || !(m.categoria() == categoria)) continue;
        switch (m.membro) {
            case Membro::geral: erro.set_codigo_geral(static_cast<TOVRA::Grpc::Data::CodigoGeral>(m.valor)); return true;
            case Membro::autorizacao:
                erro.set_codigo_autorizacao(static_cast<TOVRA::Grpc::Data::CodigoAutorizacao>(m.valor));
                return true;
            case Membro::inutilizacao:
                erro.set_codigo_inutilizacao(static_cast<TOVRA::Grpc::Data::CodigoInutilizacao>(m.valor));
                return true;
            case Membro::nenhum: return false;
        }
    }
    return false;
}

// Adds an argument unless its name is already there.
void adicionar(Erro& erro, const std::string& nome, const std::string& valor) {
    erro.mutable_argumentos()->insert({nome, valor});
}

int saturar(std::int32_t valor, std::uint32_t limite) {
    return static_cast<int>(std::min(static_cast<std::uint32_t>(valor), limite));
}

}  // namespace

std::unique_ptr<Erro> toGrpcErro(const lumo::core::v0::result::stack& stack) {
    auto erro = std::make_unique<Erro>();
    erro->set_codigo_geral(TOVRA::Grpc::Data::CODIGO_GERAL_ERRO_DESCONHECIDO);
    erro->set_mensagem("Erro desconhecido");

    const auto& item = *stack.begin();
    bool conhecido = mapear(stack.get_category(), stack.get_value(), *erro);
    if (conhecido) erro->set_mensagem(item.get_message());

    if (erro->codigo_case() == Erro::kCodigoGeral && erro->codigo_geral() == kErroInterno) {
        const char* codigo = item.get_argument_value(tovra::app::status::codigo_erro_interno);
        std::string texto = codigo != nullptr ? codigo : "";
        if (texto.empty()) {
            texto = "<codigo_nao_especificado>";
            tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::error,
                                   "(rs) o servidor gerou um erro interno sem código");
        }
        adicionar(*erro, tovra::app::status::codigo_erro_interno, texto);
        return erro;
    }

    for (const auto& argumento : item.get_argument_range()) adicionar(*erro, argumento.get_name(), argumento.get_value());

    if (!conhecido) {
        adicionar(*erro, "tovra_error_category", item.get_category().name());
        adicionar(*erro, "tovra_error_code", std::to_string(item.get_value()));
        adicionar(*erro, "tovra_error_message", item.get_message());
    }
    return erro;
}

std::unique_ptr<Erro> erroCnpjInvalido() {
    auto erro = std::make_unique<Erro>();
    erro->set_codigo_geral(static_cast<TOVRA::Grpc::Data::CodigoGeral>(kCnpjInvalido));
    erro->set_mensagem("CNPJ inválido.");
    return erro;
}

std::unique_ptr<TOVRA::Grpc::Data::Date> toGrpc(const QDate& value) {
    if (!value.isValid() || value.day() <= 0 || value.month() <= 0 || value.year() <= 0) return nullptr;
    auto date = std::make_unique<TOVRA::Grpc::Data::Date>();
    date->set_day(value.day());
    date->set_month(value.month());
    date->set_year(value.year());
    return date;
}

std::unique_ptr<TOVRA::Grpc::Data::Time> toGrpc(const QTime& value) {
    if (!value.isValid() || value.hour() < 0 || value.minute() < 0 || value.second() < 0 || value.msec() < 0)
        return nullptr;
    auto time = std::make_unique<TOVRA::Grpc::Data::Time>();
    time->set_hour(value.hour());
    time->set_minute(value.minute());
    time->set_second(value.second());
    time->set_millisecond(value.msec());
    return time;
}

std::unique_ptr<TOVRA::Grpc::Data::DateTime> toGrpc(const QDateTime& value) {
    if (!value.isValid()) return nullptr;
    auto date = toGrpc(value.date());
    auto time = toGrpc(value.time());
    if (!date || !time) return nullptr;
    auto datetime = std::make_unique<TOVRA::Grpc::Data::DateTime>();
    datetime->set_allocated_date(date.release());
    datetime->set_allocated_time(time.release());
    datetime->set_offset(value.offsetFromUtc());
    return datetime;
}

std::unique_ptr<TOVRA::Grpc::Data::Date> toGrpc(const lumo::core::v0::date& value) {
    auto date = std::make_unique<TOVRA::Grpc::Data::Date>();
    date->set_day(static_cast<std::int32_t>(value.get_day()));
    date->set_month(static_cast<std::int32_t>(value.get_month()));
    date->set_year(value.get_year());
    return date;
}

std::unique_ptr<TOVRA::Grpc::Data::Time> toGrpc(const lumo::core::v0::time& value) {
    auto time = std::make_unique<TOVRA::Grpc::Data::Time>();
    time->set_hour(value.get_hour());
    time->set_minute(static_cast<std::int32_t>(value.get_minute()));
    time->set_second(static_cast<std::int32_t>(value.get_second()));
    time->set_millisecond(static_cast<std::int32_t>(value.get_milliseconds()));
    return time;
}

std::unique_ptr<TOVRA::Grpc::Data::DateTime> toGrpc(const lumo::core::v0::datetime& value) {
    auto datetime = std::make_unique<TOVRA::Grpc::Data::DateTime>();
    datetime->set_allocated_date(toGrpc(value.get_date()).release());
    datetime->set_allocated_time(toGrpc(value.get_time()).release());
    datetime->set_offset(value.get_offset());
    return datetime;
}

lumo::core::v0::datetime fromGrpcDateTime(const TOVRA::Grpc::Data::DateTime* value) {
    if (value == nullptr || !value->has_date() || !value->has_time()) return {};
    const auto& d = value->date();
    const auto& t = value->time();
    lumo::core::v0::date date(saturar(d.day(), 255), saturar(d.month(), 255), saturar(d.year(), 65535));
    lumo::core::v0::time time(saturar(t.hour(), 255), saturar(t.minute(), 255), saturar(t.second(), 255),
                              saturar(t.millisecond(), 65535));
    return lumo::core::v0::datetime(date, time, value->offset());
}

}  // namespace TOVRA::App::Grpc
