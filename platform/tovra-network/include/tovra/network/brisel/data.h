// The data records that Brisel messages carry: documents, voided ranges,
// company information, imported XMLs and the print-service jobs. Plain
// values; each lists its members in wire order for the codec.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/network/brisel/wire.h>

namespace TOVRA::Network::Brisel::data {

// One stored electronic document as the document queries report it.
struct DocumentoEletronico {
    std::uint32_t situacao = 0;  // bit position 0..7 of the situation flag
    QDate dataEmissao;
    std::uint32_t numero = 0;
    QDate dataAutorizacao;
    QString protocoloAutorizacao;
    QDate dataCancelamento;
    QString protocoloCancelamento;
    QString motivo;
    QString chave;
    std::uint32_t serie = 0;
    TOVRA_BRISEL_FIELDS(situacao, dataEmissao, numero, dataAutorizacao, protocoloAutorizacao, dataCancelamento,
                        protocoloCancelamento, motivo, chave, serie)
};

// One voided number range.
struct Inutilizacao {
    std::uint32_t numeroInicial = 0;
    std::uint32_t numeroFinal = 0;
    std::uint8_t modelo = 0;  // 55 or 65
    std::uint16_t serie = 0;
    QDateTime dataEmissao;
    TOVRA_BRISEL_FIELDS(numeroInicial, numeroFinal, modelo, serie, dataEmissao)
};

// A company's registered name and e-mail (and, in the change request, its state).
struct InformacoesEmpresa {
    tovra::core::cnpj cnpj;
    QString razaoSocial;
    QString email;                         // "" when the company has none
    lumo::core::v0::optional<QString> uf;  // never filled by the company list
    TOVRA_BRISEL_FIELDS(cnpj, razaoSocial, email, uf)
};

// A processed document brought in by the XML import.
struct DocumentoEletronicoImportado {
    tovra::core::cnpj cnpj;
    QString chave;
    std::uint8_t modelo = 0;
    std::uint16_t serie = 0;
    std::uint32_t numero = 0;
    QDate dataEmissao;
    QTime horaEmissao;
    std::uint32_t tipoEmissao = 0;
    std::uint32_t codigoNumerico = 0;
    bool denegada = false;
    std::vector<std::uint8_t> xml;
    std::vector<std::uint8_t> xmlCancelamento;
    TOVRA_BRISEL_FIELDS(cnpj, chave, modelo, serie, numero, dataEmissao, horaEmissao, tipoEmissao, codigoNumerico,
                        denegada, xml, xmlCancelamento)
};

// A processed number void brought in by the XML import.
struct InutilizacaoImportado {
    tovra::core::cnpj cnpj;
    std::vector<std::uint8_t> xml;
    TOVRA_BRISEL_FIELDS(cnpj, xml)
};

// ---- Print-service jobs (the push of index 42) ----

// The last change of a company the print service serves.
struct EmpresaDataAlteracao {
    tovra::core::cnpj cnpj;
    QDate data;
    QTime hora;
    TOVRA_BRISEL_FIELDS(cnpj, data, hora)
};

// A document that one or more jobs of the push refer to.
struct DocumentoEletronicoPrinter {
    tovra::core::cnpj cnpj;
    QString chave;
    QString protocoloAutorizacao;
    lumo::core::v0::optional<QDate> dataAutorizacao;
    lumo::core::v0::optional<QTime> horaAutorizacao;
    std::vector<unsigned char> xmlAutorizacao;
    std::vector<unsigned char> xmlCancelamento;
    std::uint32_t numero = 0;
    QDate dataEmissao;
    QTime horaEmissao;
    std::vector<unsigned char> xmlCartaCorrecao;
    lumo::core::v0::optional<QDate> dataAutorizacaoCartaCorrecao;
    lumo::core::v0::optional<QTime> horaAutorizacaoCartaCorrecao;
    lumo::core::v0::optional<QString> protocoloCartaCorrecao;
    TOVRA_BRISEL_FIELDS(cnpj, chave, protocoloAutorizacao, dataAutorizacao, horaAutorizacao, xmlAutorizacao,
                        xmlCancelamento, numero, dataEmissao, horaEmissao, xmlCartaCorrecao,
                        dataAutorizacaoCartaCorrecao, horaAutorizacaoCartaCorrecao, protocoloCartaCorrecao)
};

// Addressing of an e-mail job.
struct DadosEmailPrinter {
    QString destinatario;
    lumo::core::v0::optional<QString> cc;
    lumo::core::v0::optional<QString> cco;
    TOVRA_BRISEL_FIELDS(destinatario, cc, cco)
};

namespace detail {
// The job records share their layouts; the tag keeps each kind its own type.
template <int Tag>
struct EmailPrinter {
    QString chave;
    std::uint16_t prioridade = 0;
    DadosEmailPrinter dados;
    TOVRA_BRISEL_FIELDS(chave, prioridade, dados)
};
template <int Tag>
struct EmailAnexoPrinter {
    QString chave;
    std::uint16_t prioridade = 0;
    std::uint8_t anexo = 0;  // 1 attach the DANFE, 2 do not
    DadosEmailPrinter dados;
    TOVRA_BRISEL_FIELDS(chave, prioridade, anexo, dados)
};
template <int Tag>
struct ImpressaoPrinter {
    QString chave;
    std::uint16_t prioridade = 0;
    lumo::core::v0::optional<QString> impressora;  // empty: any printer
    std::uint16_t copias = 0;
    TOVRA_BRISEL_FIELDS(chave, prioridade, impressora, copias)
};
}  // namespace detail

using EmailCancelamentoDocumentoEletronicoPrinter = detail::EmailPrinter<0>;
using EmailCartaCorrecaoPrinter = detail::EmailPrinter<1>;
using EmaiNFCePrinter = detail::EmailPrinter<3>;
using EmailAutorizacaoDocumentoEletronicoPrinter = detail::EmailAnexoPrinter<0>;
using EmailFsdaDocumentoEletronicoPrinter = detail::EmailAnexoPrinter<2>;
using ImpressaoAutorizacaoDocumentoEletronicoPrinter = detail::ImpressaoPrinter<0>;
using ImpressaoCartaCorrecaoPrinter = detail::ImpressaoPrinter<1>;
using ImpressaoFsdaDocumentoEletronicoPrinter = detail::ImpressaoPrinter<2>;

}  // namespace TOVRA::Network::Brisel::data
