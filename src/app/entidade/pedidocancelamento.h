// A stored cancellation request (table pedido_cancelamento). A request is
// pending while its data_resposta column is NULL.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>
#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade {

class PedidoCancelamento {
public:
    PedidoCancelamento() = default;

    std::uint64_t id() const { return id_; }
    tovra::core::cnpj cnpj() const { return cnpj_; }
    void setCnpj(const tovra::core::cnpj& cnpj) { cnpj_ = cnpj; }
    QString chave() const { return chave_; }
    void setChave(const QString& chave) { chave_ = chave; }
    QString justificativa() const { return justificativa_; }
    void setJustificativa(const QString& justificativa) { justificativa_ = justificativa; }
    QDateTime dataPedido() const { return data_pedido_; }
    void setDataPedido(const QDateTime& data) { data_pedido_ = data; }
    lumo::core::v0::optional<QDateTime> dataResposta() const { return data_resposta_; }
    // An empty optional clears the answer time.
    void setDataResposta(const lumo::core::v0::optional<QDateTime>& data) { data_resposta_ = data; }
    lumo::core::v0::optional<QString> chaveSubstituta() const { return chave_substituta_; }
    void setChaveSubstituta(const QString& chave) { chave_substituta_ = chave; }

    // A row of pedido_cancelamento. A stored CNPJ that the CNPJ type refuses
    // leaves cnpj empty; id and the other fields are read all the same.
    // data_resposta is always set: a null date-time for NULL.
    static PedidoCancelamento carregarDoRegistro(const TOVRA::Sql::Record& record);
    static lumo::core::v0::optional<PedidoCancelamento> carregarPorChave(TOVRA::Sql::Database& db, const QString& chave,
                                                                         TOVRA::Sql::Error& error);
    static lumo::core::v0::optional<PedidoCancelamento> carregarPorId(TOVRA::Sql::Database& db, std::uint64_t id,
                                                                      TOVRA::Sql::Error& error);
    // Rows read so far on a fetch failure, with the Error set.
    static QVector<PedidoCancelamento> carregarPendentes(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
    // Inserts; id takes the new row's id and data_pedido the time the
    // database gave it.
    static bool inserir(TOVRA::Sql::Database& db, PedidoCancelamento& pedido, TOVRA::Sql::Error& error);
    // Updates the row of the id; a null or absent answer time is written as
    // NULL, an empty CNPJ keeps the stored one. An id that matches no row fails.
    static bool atualizar(TOVRA::Sql::Database& db, const PedidoCancelamento& pedido, TOVRA::Sql::Error& error);
    static bool persistir(TOVRA::Sql::Database& db, PedidoCancelamento& pedido, TOVRA::Sql::Error& error);

private:
    std::uint64_t id_ = 0;
    tovra::core::cnpj cnpj_;
    QString chave_;
    QString justificativa_;
    QDateTime data_pedido_;
    lumo::core::v0::optional<QDateTime> data_resposta_;
    lumo::core::v0::optional<QString> chave_substituta_;
};

}  // namespace TOVRA::App::Entidade
