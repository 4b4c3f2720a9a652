// A granted number void (table inutilizacao) and its XMLs (table
// doce_inutilizacao_xml of the XML database). A stored void never changes.
#pragma once

#include <QDateTime>
#include <cstdint>
#include <utility>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/sql/database.h>

#include "app/modelonota.h"

namespace TOVRA::App::Entidade {

class Empresa;

class Inutilizacao {
public:
    using Faixa = std::pair<std::uint32_t, std::uint32_t>;      // first and last number
    using Periodo = std::pair<QDateTime, QDateTime>;            // both ends included

    Inutilizacao(const Empresa& empresa, std::uint32_t ano, tovra::app::modelo_nota modelo, std::uint32_t serie,
                 std::uint32_t numero_nota_inicial, std::uint32_t numero_nota_final);

    std::uint64_t id() const { return id_; }
    std::uint64_t idEmpresa() const { return idempresa_; }
    std::uint32_t ano() const { return ano_; }
    std::uint32_t serie() const { return serie_; }
    tovra::app::modelo_nota modelo() const { return modelo_; }
    QDateTime dataEmissao() const { return data_emissao_; }
    std::uint32_t numeroNotaInicial() const { return numero_nota_inicial_; }
    std::uint32_t numeroNotaFinal() const { return numero_nota_final_; }

    // A stored model other than 55/65 ends the process; finders use the form with an Error.
    static Inutilizacao carregarDoRegistro(const TOVRA::Sql::Record& record);
    static lumo::core::v0::optional<Inutilizacao> carregarDoRegistro(const TOVRA::Sql::Record& record,
                                                                     TOVRA::Sql::Error& error);
    // Inserts a new void (id and data_emissao from the database). A stored
    // void is refused with an error log and false; the Error is untouched.
    static bool persistir(Inutilizacao& inutilizacao, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
    // The new id (0 on failure); data_emissao receives the stored time.
    // The row is committed once the INSERT succeeds: a failed read-back of
    // its time is logged and leaves data_emissao as it was, and the insert
    // still succeeds (a retry would find the range already voided).
    static std::uint64_t inserir(TOVRA::Sql::Database& db, const Inutilizacao& inutilizacao, QDateTime& data_emissao,
                                 TOVRA::Sql::Error& error);
    // Writes both XMLs of the void's row, inserting the row when missing.
    static bool salvarXml(TOVRA::Sql::Database& xml_db, const Inutilizacao& inutilizacao,
                          const tovra::core::cnpj& cnpj, const lumo::core::v0::byte_array& xml_envio,
                          const lumo::core::v0::byte_array& xml_resposta, TOVRA::Sql::Error& error);
    // The stored answer XML of the void's row; empty without a row or with
    // a NULL answer (error tells a failure apart).
    static lumo::core::v0::optional<lumo::core::v0::byte_array> carregarXmlResposta(TOVRA::Sql::Database& xml_db,
                                                                                   const Inutilizacao& inutilizacao,
                                                                                   const tovra::core::cnpj& cnpj,
                                                                                   TOVRA::Sql::Error& error);
    // The company's voids of exactly this year, model, series and range.
    static std::vector<Inutilizacao> carregar(TOVRA::Sql::Database& db, const Empresa& empresa, std::uint32_t ano,
                                              tovra::app::modelo_nota modelo, std::uint32_t serie, Faixa faixa,
                                              TOVRA::Sql::Error& error);
    // The company's voids, filtered by the filters given (model as its
    // number 55/65; voids inside the range).
    static std::vector<Inutilizacao> carregarPorFiltros(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                        const lumo::core::v0::optional<Periodo>& periodo,
                                                        const lumo::core::v0::optional<std::uint32_t>& modelo,
                                                        const lumo::core::v0::optional<std::uint32_t>& serie,
                                                        const lumo::core::v0::optional<Faixa>& faixa,
                                                        TOVRA::Sql::Error& error);

private:
    Inutilizacao() = default;

    QDateTime data_emissao_;
    std::uint64_t id_ = 0;
    std::uint64_t idempresa_ = 0;
    std::uint32_t ano_ = 0;
    std::uint32_t serie_ = 0;
    tovra::app::modelo_nota modelo_ = tovra::app::modelo_nota::nfe;
    std::uint32_t numero_nota_inicial_ = 0;
    std::uint32_t numero_nota_final_ = 0;
};

}  // namespace TOVRA::App::Entidade
