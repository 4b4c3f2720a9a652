#include "app/brisel/processo/autorizacao.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include <lumo/core/v0/datetime_converter.h>

#include "app/log.h"

namespace TOVRA::App::Brisel::Autorizacao {

namespace {

// The warning of each outcome of to_utf8 that has one; {0} is the key.
const char* avisoUtf8(int resultado) {
    switch (resultado) {
    case 0:
        return "{0}: O XML não será verificado pois não foi possível obter o codec UTF-8";
    case 1:
        return "{0}: Não foi possível converter o XML para UTF-8, o XML original será utilizado";
    case 2:
        return "{0}: O XML da nota contém uma sequência UTF-8 inválida";
    default:
        return nullptr;
    }
}

// A field, its value and the values allowed, one bit each (bit v: v allowed).
struct Faixa {
    const char* campo;
    int valor;
    unsigned permitidos;
};

constexpr unsigned valores(std::initializer_list<int> lista) {
    unsigned bits = 0;
    for (int v : lista) bits |= 1u << v;
    return bits;
}

bool permitido(const Faixa& f) { return f.valor >= 0 && f.valor < 32 && (f.permitidos >> f.valor & 1u) != 0; }

std::string recusa(const Faixa& f) {
    return "Valor inválido para o campo " + std::string(f.campo) + ": " + std::to_string(f.valor);
}

// A date-time as the refusal shows it: its fields and its offset in
// seconds, "2026-12-12T09:30:15 UTC-29488s".
std::string descrever(const lumo::core::v0::datetime& v) {
    const auto& d = v.get_date();
    const auto& h = v.get_time();
    char texto[80];
    std::snprintf(texto, sizeof texto, "%04d-%02u-%02uT%02d:%02u:%02u UTC%+ds", d.get_year(), d.get_month(),
                  d.get_day(), h.get_hour(), h.get_minute(), h.get_second(), v.get_offset());
    return texto;
}

// The refusal of the first date-time the document would carry that its
// form cannot express (an offset that is not whole minutes, a year past
// 9999). Only those written are looked at: dhSaiEnt of an NF-e, dhCont of
// a contingency emission.
std::optional<std::string> dataHoraInvalida(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
    const auto& ide = nota.ide;
    const bool nfe = ide.modelo == lumo::erp::v0::erfb::modelo::nfe;
    const bool contingencia = ide.tipo_emissao != lumo::erp::v0::erfb::tipo_emissao::normal;
    const std::pair<const char*, const lumo::core::v0::datetime*> campos[] = {
        {"dhEmi", &ide.data_emissao},
        {"dhSaiEnt", nfe && ide.data_saida ? &*ide.data_saida : nullptr},
        {"dhCont", contingencia && ide.data_contingencia ? &*ide.data_contingencia : nullptr},
    };
    for (const auto& [campo, valor] : campos) {
        std::string texto;
        if (valor && lumo::core::v0::make_text(texto, *valor) != 0)
            return "Valor inválido para o campo " + std::string(campo) + ": " + descrever(*valor);
    }
    return std::nullopt;
}

}  // namespace

QByteArray normalizarUtf8(const std::vector<char>& xml, const lumo::log::v0::category& categoria,
                          const std::string& chave, const std::vector<ArgumentoLog>& argumentos) {
    QByteArray bytes;
    const int resultado = tovra::app::to_utf8(bytes, std::vector<unsigned char>(xml.begin(), xml.end()));
    if (const char* aviso = avisoUtf8(resultado)) {
        lumo::log::v0::logger record;
        tovra::app::log::warning(record, categoria, aviso, chave);
        for (const auto& a : argumentos) record << tovra::app::log::argument(a.nome, a.valor);
        record << lumo::log::v0::flush;
    }
    return bytes;
}

std::optional<std::string> campoForaDaFaixa(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
    // The values the NF-e layout (4.00) enumerates for each field.
    const Faixa campos[] = {
        {"tpNF", nota.ide.tipo_operacao, valores({0, 1})},
        {"idDest", nota.ide.destino_operacao, valores({1, 2, 3})},
        {"tpImp", nota.ide.formato_danfe, valores({0, 1, 2, 3, 4, 5})},
        {"finNFe", nota.ide.finalidade, valores({1, 2, 3, 4})},
        {"indPres", nota.ide.presenca, valores({0, 1, 2, 3, 4, 5, 9})},
        {"CRT", nota.emissor.crt, valores({1, 2, 3, 4})},
        {"modFrete", nota.transp.modalidade_frete, valores({0, 1, 2, 3, 4, 9})},
    };
    for (const auto& f : campos)
        if (!permitido(f)) return recusa(f);
    for (const auto& item : nota.itens) {
        const Faixa origem{"orig", item.imposto_icms.origem, valores({0, 1, 2, 3, 4, 5, 6, 7, 8})};
        if (!permitido(origem)) return recusa(origem);
    }
    return dataHoraInvalida(nota);
}

}  // namespace TOVRA::App::Brisel::Autorizacao
