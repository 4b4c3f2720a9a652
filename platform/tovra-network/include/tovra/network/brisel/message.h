// The Brisel message catalogue: the 35 requests and 44 responses, each an
// alternative of the message variant (messagestorage.h) under a fixed index.
// Index 41 is an alternative without a type: nothing builds or sends it.
//
// Every type is a plain record of values whose members, in wire order, are
// listed by TOVRA_BRISEL_FIELDS. Types that share a layout are one template
// told apart by their variant index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <tovra/core/cnpj.h>
#include <tovra/network/brisel/data.h>
#include <tovra/network/brisel/notafiscal.h>
#include <tovra/network/brisel/wire.h>

namespace TOVRA::Network::Brisel::message {

namespace detail {

// Plain responses: a text and a status whose meaning is the request's.
template <int Index>
struct RespostaTexto {  // text as UTF-8 std::string, then status
    std::string mensagem;
    std::int32_t status = 0;
    TOVRA_BRISEL_FIELDS(mensagem, status)
};
template <int Index>
struct RespostaStatusTexto {  // status first
    std::int32_t status = 0;
    std::string mensagem;
    TOVRA_BRISEL_FIELDS(status, mensagem)
};
template <int Index>
struct RespostaQTexto {  // text as QString, then status
    QString mensagem;
    std::int32_t status = 0;
    TOVRA_BRISEL_FIELDS(mensagem, status)
};
template <int Index>
struct RespostaStatusQTexto {  // status first
    std::int32_t status = 0;
    QString mensagem;
    TOVRA_BRISEL_FIELDS(status, mensagem)
};

template <int Index>
struct RequisicaoCnpj {
    tovra::core::cnpj cnpj;
    TOVRA_BRISEL_FIELDS(cnpj)
};
template <int Index>
struct RequisicaoCnpjChave {
    tovra::core::cnpj cnpj;
    std::string chave;
    TOVRA_BRISEL_FIELDS(cnpj, chave)
};
template <int Index>
struct RequisicaoCancelamentoCampos {
    tovra::core::cnpj cnpj;
    QString chave;
    QString justificativa;
    std::optional<QString> chaveSubstituta;
    TOVRA_BRISEL_FIELDS(cnpj, chave, justificativa, chaveSubstituta)
};
template <int Index>
struct RequisicaoEnvioEmailCampos {
    tovra::core::cnpj cnpj;
    QString chave;
    QString destinatario;
    QString cc;
    QString cco;
    std::uint8_t anexoDanfe = 0;  // 2: without the DANFE; any other value: with it
    TOVRA_BRISEL_FIELDS(cnpj, chave, destinatario, cc, cco, anexoDanfe)
};

}  // namespace detail

// ---------------------------------------------------------------- requests

using RequisicaoCancelamento = detail::RequisicaoCancelamentoCampos<0>;

struct RequisicaoConsultaDocumentoEletronico {
    tovra::core::cnpj cnpj;  // carried, not used by the query
    QString chave;
    TOVRA_BRISEL_FIELDS(cnpj, chave)
};

struct RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao {
    tovra::core::cnpj cnpj;
    std::uint16_t situacoes = 0;  // bit n selects situation wire value n
    std::uint32_t numeroInicial = 0;
    std::uint32_t numeroFinal = 0;
    std::uint32_t modelo = 0;  // 0 NF-e, other NFC-e
    std::optional<std::uint32_t> serie;
    TOVRA_BRISEL_FIELDS(cnpj, situacoes, numeroInicial, numeroFinal, modelo, serie)
};

struct RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo {
    tovra::core::cnpj cnpj;
    QDate dataInicial;
    QDate dataFinal;
    std::uint16_t situacoes = 0;
    std::uint32_t modelo = 0;
    TOVRA_BRISEL_FIELDS(cnpj, dataInicial, dataFinal, situacoes, modelo)
};

struct RequisicaoConsultaDocumentoEletronicoEmpresa {
    tovra::core::cnpj cnpj;
    std::uint32_t modelo = 0;
    std::uint32_t serie = 0;
    TOVRA_BRISEL_FIELDS(cnpj, modelo, serie)
};

using RequisicaoConsultaVencimentoCertificado = detail::RequisicaoCnpj<5>;

struct RequisicaoDescarteDocumentoEletronico {
    tovra::core::cnpj cnpj;  // carried, not used by the discard
    QString chave;
    TOVRA_BRISEL_FIELDS(cnpj, chave)
};

struct RequisicaoInutilizacaoNumeracao {
    tovra::core::cnpj cnpj;
    std::uint32_t modelo = 0;  // 55 or 65
    std::uint32_t serie = 0;
    std::uint32_t ano = 0;
    std::uint32_t numeroInicial = 0;
    std::uint32_t numeroFinal = 0;
    QString justificativa;
    TOVRA_BRISEL_FIELDS(cnpj, modelo, serie, ano, numeroInicial, numeroFinal, justificativa)
};

struct RequisicaoAlteracaoModoEmissao {
    tovra::core::cnpj cnpj;
    std::uint32_t modoEmissao = 0;
    TOVRA_BRISEL_FIELDS(cnpj, modoEmissao)
};

struct RequisicaoAlteraConfiguracaoGeral {
    tovra::core::cnpj cnpj;
    std::uint32_t versaoLayout = 0;
    std::int16_t fusoHorario = 0;
    TOVRA_BRISEL_FIELDS(cnpj, versaoLayout, fusoHorario)
};

struct RequisicaoAlteraInformacoesEmpresa {
    data::InformacoesEmpresa informacoes;
    TOVRA_BRISEL_FIELDS(informacoes)
};

struct RequisicaoAtualizaCertificado {
    tovra::core::cnpj cnpj;
    std::uint32_t reservado = 0;  // carried, not used
    QString senha;
    std::vector<std::uint8_t> dadosPkcs12;
    TOVRA_BRISEL_FIELDS(cnpj, reservado, senha, dadosPkcs12)
};

struct RequisicaoAutorizacaoNFCe {
    tovra::core::cnpj cnpj;
    std::string csc;
    std::string idToken;
    lumo::erp::v0::fiscal::nota_fiscal notaFiscal;
    TOVRA_BRISEL_FIELDS(cnpj, csc, idToken, notaFiscal)
};

struct RequisicaoAutorizacaoNFCeXml {
    tovra::core::cnpj cnpj;
    std::vector<char> xml;
    std::string chave;
    std::string qrCode;
    TOVRA_BRISEL_FIELDS(cnpj, xml, chave, qrCode)
};

struct RequisicaoAutorizacaoNFe {
    tovra::core::cnpj cnpj;
    std::uint16_t opcoes = 0;  // 1 print job, 4 e-mail with DANFE, 2 e-mail without
    std::optional<std::string> textoAdicional;
    lumo::erp::v0::fiscal::nota_fiscal notaFiscal;
    TOVRA_BRISEL_FIELDS(cnpj, opcoes, textoAdicional, notaFiscal)
};

struct RequisicaoAutorizacaoNFeXml {
    tovra::core::cnpj cnpj;
    std::vector<char> xml;
    std::string chave;
    std::optional<std::uint16_t> serie;
    std::optional<std::uint32_t> numero;
    std::optional<std::uint32_t> codigoNumerico;
    std::optional<QDate> dataEmissao;
    std::optional<QTime> horaEmissao;
    TOVRA_BRISEL_FIELDS(cnpj, xml, chave, serie, numero, codigoNumerico, dataEmissao, horaEmissao)
};

struct RequisicaoCartaCorrecao {
    tovra::core::cnpj cnpj;
    QString chave;
    QDate data;
    QTime hora;
    std::int16_t deslocamentoUtc = 0;  // seconds from UTC
    std::uint8_t sequencia = 0;
    QString correcao;
    QString email;
    bool imprimir = false;
    std::optional<QString> impressora;
    TOVRA_BRISEL_FIELDS(cnpj, chave, data, hora, deslocamentoUtc, sequencia, correcao, email, imprimir, impressora)
};

struct RequisicaoConectarPrintService {
    std::vector<tovra::core::cnpj> cnpjs;
    std::vector<QString> impressoras;
    bool receberImpressoes = false;
    bool receberEmails = false;
    TOVRA_BRISEL_FIELDS(cnpjs, impressoras, receberImpressoes, receberEmails)
};

struct RequisicaoConfiguracaoBackup {
    std::vector<QTime> horarios;
    QString diretorio;
    TOVRA_BRISEL_FIELDS(horarios, diretorio)
};

struct RequisicaoDownloadXML {
    tovra::core::cnpj cnpj;
    std::optional<QDate> dataInicial;
    std::optional<QDate> dataFinal;
    std::uint16_t filtros = 0;
    std::uint32_t modelo = 0;
    std::uint32_t formato = 0;
    std::optional<std::uint32_t> numeroInicial;
    std::optional<std::uint32_t> numeroFinal;
    std::optional<std::uint32_t> serieInicial;
    std::optional<std::uint32_t> serieFinal;
    TOVRA_BRISEL_FIELDS(cnpj, dataInicial, dataFinal, filtros, modelo, formato, numeroInicial, numeroFinal,
                        serieInicial, serieFinal)
};

using RequisicaoEnvioEmail = detail::RequisicaoEnvioEmailCampos<20>;

struct RequisicaoImportaXml {
    std::vector<data::DocumentoEletronicoImportado> documentos;
    std::vector<data::InutilizacaoImportado> inutilizacoes;
    TOVRA_BRISEL_FIELDS(documentos, inutilizacoes)
};

struct RequisicaoImpressao {
    tovra::core::cnpj cnpj;
    QString chave;
    std::optional<QString> impressora;
    std::optional<std::uint8_t> copias;
    TOVRA_BRISEL_FIELDS(cnpj, chave, impressora, copias)
};

struct RequisicaoIniciarNovaInstalacao {
    tovra::core::cnpj cnpj;
    QString razaoSocial;
    QString uf;
    std::int16_t fusoHorario = 0;
    std::uint32_t reservado = 0;  // carried, not used
    QString senha;
    std::vector<std::uint8_t> dadosPkcs12;
    std::uint32_t codigoGrupo = 0;
    QString nomeGrupo;
    QString tokenGrupo;
    std::optional<QString> email;
    TOVRA_BRISEL_FIELDS(cnpj, razaoSocial, uf, fusoHorario, reservado, senha, dadosPkcs12, codigoGrupo, nomeGrupo,
                        tokenGrupo, email)
};

struct RequisicaoMudancaAmbiente {
    tovra::core::cnpj cnpj;
    std::uint32_t ambiente = 0;  // 0 homologação, 1 produção
    TOVRA_BRISEL_FIELDS(cnpj, ambiente)
};

using RequisicaoObterVersaoLayout = detail::RequisicaoCnpj<25>;

struct RequisicaoRecuperaEmpresas {
    std::vector<QString> cnpjs;
    TOVRA_BRISEL_FIELDS(cnpjs)
};

using RequisicaoRecuperaXml = detail::RequisicaoCnpjChave<27>;
using RequisicaoResolverDocumentoEletronico = detail::RequisicaoCnpjChave<28>;

struct RequisicaoBackup {
    TOVRA_BRISEL_FIELDS()
};

struct RequisicaoImpressaoCartaCorrecao {
    tovra::core::cnpj cnpj;
    QString chave;
    std::optional<QString> impressora;
    TOVRA_BRISEL_FIELDS(cnpj, chave, impressora)
};

struct RequisicaoConfiguracaoStandBy {
    tovra::core::cnpj cnpj;
    std::uint32_t minutos = 0;
    TOVRA_BRISEL_FIELDS(cnpj, minutos)
};

using RequisicaoEnvioEmailCCe = detail::RequisicaoEnvioEmailCampos<73>;
using RequisicaoPedidoCancelamento = detail::RequisicaoCancelamentoCampos<74>;

struct RequisicaoConsultaNumeracaoInutilizadaFiltros {
    tovra::core::cnpj cnpj;
    std::optional<QDateTime> dataInicial;
    std::optional<QDateTime> dataFinal;
    std::optional<std::uint32_t> modelo;
    std::optional<std::uint32_t> serie;
    std::optional<std::uint32_t> numeroInicial;
    std::optional<std::uint32_t> numeroFinal;
    TOVRA_BRISEL_FIELDS(cnpj, dataInicial, dataFinal, modelo, serie, numeroInicial, numeroFinal)
};

// --------------------------------------------------------------- responses

using RespostaAlteracaoModoEmissao = detail::RespostaTexto<29>;
using RespostaAlteraConfiguracaoGeral = detail::RespostaTexto<30>;
using RespostaAlteraInformacoesEmpresa = detail::RespostaTexto<31>;
using RespostaAtualizaCertificado = detail::RespostaTexto<32>;
using RespostaAutorizacaoNFCe = detail::RespostaTexto<33>;

// The tax authority's answer to an NFC-e authorization.
struct RespostaAutorizacaoNFCeConcluido {
    std::uint32_t codigoNumerico = 0;
    std::string chave;
    std::uint16_t codigoStatus = 0;
    std::string motivo;
    std::string protocolo;  // decimal digits, empty when absent
    QDate dataRecebimento;  // null when absent
    QTime horaRecebimento;
    std::uint32_t situacao = 0;
    std::string qrCode;
    TOVRA_BRISEL_FIELDS(codigoNumerico, chave, codigoStatus, motivo, protocolo, dataRecebimento, horaRecebimento,
                        situacao, qrCode)
};

using RespostaAutorizacaoNFe = detail::RespostaTexto<35>;

struct RespostaAutorizacaoNFeConcluido {
    std::uint32_t codigoNumerico = 0;
    std::string chave;
    std::uint16_t codigoStatus = 0;
    std::string motivo;
    std::string protocolo;
    QDate dataRecebimento;
    QTime horaRecebimento;
    std::uint32_t situacao = 0;
    TOVRA_BRISEL_FIELDS(codigoNumerico, chave, codigoStatus, motivo, protocolo, dataRecebimento, horaRecebimento,
                        situacao)
};

using RespostaCancelamento = detail::RespostaStatusTexto<37>;

struct RespostaCancelamentoConcluido {
    std::uint32_t codigoNumerico = 0;
    std::string chave;
    std::uint16_t codigoStatus = 0;
    std::string motivo;
    std::string protocolo;
    QDate dataRegistroEvento;
    QTime horaRegistroEvento;
    TOVRA_BRISEL_FIELDS(codigoNumerico, chave, codigoStatus, motivo, protocolo, dataRegistroEvento, horaRegistroEvento)
};

using RespostaCartaCorrecao = detail::RespostaTexto<39>;

struct RespostaCartaCorrecaoConcluido {
    std::string identificador;  // always empty
    std::uint16_t codigoStatus = 0;
    std::string motivo;
    std::string protocolo;
    TOVRA_BRISEL_FIELDS(identificador, codigoStatus, motivo, protocolo)
};

// The jobs pushed to a registered print service. The largest message: the
// variant's payload area is at least its size.
struct RespostaConectarPrintServiceConcluido {
    std::vector<data::EmailCancelamentoDocumentoEletronicoPrinter> emailsCancelamento;
    std::vector<data::EmailAutorizacaoDocumentoEletronicoPrinter> emailsAutorizacao;
    std::vector<data::ImpressaoAutorizacaoDocumentoEletronicoPrinter> impressoesAutorizacao;
    std::vector<data::DocumentoEletronicoPrinter> documentos;
    std::vector<data::EmailCartaCorrecaoPrinter> emailsCartaCorrecao;
    std::vector<data::ImpressaoCartaCorrecaoPrinter> impressoesCartaCorrecao;
    std::vector<data::EmpresaDataAlteracao> empresas;
    std::vector<data::EmailFsdaDocumentoEletronicoPrinter> emailsFsda;
    std::vector<data::ImpressaoFsdaDocumentoEletronicoPrinter> impressoesFsda;
    std::vector<data::EmaiNFCePrinter> emailsNFCe;

    RespostaConectarPrintServiceConcluido() = default;
    RespostaConectarPrintServiceConcluido(const RespostaConectarPrintServiceConcluido&) = default;
    RespostaConectarPrintServiceConcluido(RespostaConectarPrintServiceConcluido&&) noexcept = default;
    RespostaConectarPrintServiceConcluido& operator=(const RespostaConectarPrintServiceConcluido&) = default;
    RespostaConectarPrintServiceConcluido& operator=(RespostaConectarPrintServiceConcluido&&) noexcept = default;
    ~RespostaConectarPrintServiceConcluido() = default;

    TOVRA_BRISEL_FIELDS(emailsCancelamento, emailsAutorizacao, impressoesAutorizacao, documentos, emailsCartaCorrecao,
                        impressoesCartaCorrecao, empresas, emailsFsda, impressoesFsda, emailsNFCe)
};

using RespostaConfiguracaoBackup = detail::RespostaQTexto<43>;
using RespostaConsultaDocumentoEletronico = detail::RespostaQTexto<44>;

struct RespostaConsultaDocumentoEletronicoConcluido {
    data::DocumentoEletronico documento;
    TOVRA_BRISEL_FIELDS(documento)
};

using RespostaConsultaDocumentoEletronicoFiltros = detail::RespostaQTexto<46>;

struct RespostaConsultaDocumentoEletronicoFiltrosConcluido {
    std::vector<data::DocumentoEletronico> documentos;
    TOVRA_BRISEL_FIELDS(documentos)
};

using RespostaConsultaVencimentoCertificado = detail::RespostaQTexto<48>;

struct RespostaConsultaVencimentoCertificadoConcluido {
    QDate dataVencimento;
    TOVRA_BRISEL_FIELDS(dataVencimento)
};

using RespostaDescarteDocumentoEletronico = detail::RespostaTexto<50>;
using RespostaDownloadXML = detail::RespostaQTexto<51>;

struct RespostaDownloadXMLConcluido {
    std::vector<std::uint8_t> arquivo;
    TOVRA_BRISEL_FIELDS(arquivo)
};

using RespostaEnvioEmail = detail::RespostaQTexto<53>;
using RespostaImportaXml = detail::RespostaQTexto<54>;
using RespostaImpressao = detail::RespostaQTexto<55>;
using RespostaIniciarNovaInstalacao = detail::RespostaQTexto<56>;
using RespostaInutilizacaoNumeracao = detail::RespostaTexto<57>;
using RespostaMudancaAmbiente = detail::RespostaTexto<58>;
using RespostaObterVersaoLayout = detail::RespostaStatusTexto<59>;

struct RespostaObterVersaoLayoutConcluido {
    std::uint32_t versaoLayout = 0;
    TOVRA_BRISEL_FIELDS(versaoLayout)
};

struct RespostaRecuperaEmpresas {
    std::vector<data::InformacoesEmpresa> empresas;
    TOVRA_BRISEL_FIELDS(empresas)
};

using RespostaRecuperaXml = detail::RespostaTexto<62>;

struct RespostaRecuperaXmlConcluido {
    std::string chave;
    std::uint32_t situacao = 0;
    QString xml;
    TOVRA_BRISEL_FIELDS(chave, situacao, xml)
};

using RespostaResolverDocumentoEletronico = detail::RespostaTexto<64>;

struct RespostaResolverDocumentoEletronicoConcluido {
    std::uint32_t codigoNumerico = 0;
    std::string chave;
    std::uint16_t codigoStatus = 0;
    std::string motivo;
    std::string protocolo;
    QDate dataProtocolo;
    QTime horaProtocolo;
    std::uint32_t situacao = 0;
    TOVRA_BRISEL_FIELDS(codigoNumerico, chave, codigoStatus, motivo, protocolo, dataProtocolo, horaProtocolo, situacao)
};

using RespostaBackup = detail::RespostaQTexto<66>;
using RespostaImpressaoCartaCorrecao = detail::RespostaQTexto<69>;
using RespostaConfiguracaoStandBy = detail::RespostaTexto<71>;
using RespostaEnvioEmailCCe = detail::RespostaQTexto<72>;
using RespostaPedidoCancelamento = detail::RespostaStatusQTexto<75>;

struct RespostaPedidoCancelamentoConcluido {
    QDateTime dataPedido;
    std::optional<QDateTime> dataResposta;  // absent while the request is pending
    TOVRA_BRISEL_FIELDS(dataPedido, dataResposta)
};

using RespostaConsultaNumeracaoInutilizadaFiltros = detail::RespostaQTexto<78>;

struct RespostaConsultaNumeracaoInutilizadaFiltrosConcluido {
    std::vector<data::Inutilizacao> inutilizacoes;
    TOVRA_BRISEL_FIELDS(inutilizacoes)
};

}  // namespace TOVRA::Network::Brisel::message
