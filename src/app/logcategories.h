// Every logger category of the daemon, created once before main. Rules in
// "log.json" select their levels by name.
#pragma once

#include <lumo/log/v0/log.h>

namespace tovra::app::log::categories {

using lumo::log::v0::category;

// Start-up, both daemons, shared services.
inline const category root{"tovra"};
inline const category cancserverservice{"tovra.cancserverservice"};
inline const category database{"tovra.database"};
inline const category authenticationmanager{"tovra.authenticationmanager"};
inline const category backup{"tovra.backup"};
inline const category gerenciadorstandby{"tovra.gerenciadorstandby"};
inline const category printermanager{"tovra.printermanager"};
inline const category entidade_documentoeletronico{"tovra.entidade.documentoeletronico"};
inline const category entidade_inutilizacao{"tovra.entidade.inutilizacao"};
// One record per internal error, written where its code is made.
inline const category errointerno{"tovra.errointerno"};

// gRPC front-end.
inline const category grpc_error{"tovra.grpc.error"};
inline const category grpc_configuracao_alterarconfiguracoesgerais{
    "tovra.grpc.configuracao.alterarconfiguracoesgerais"};
inline const category grpc_configuracao_alterarinformacoesempresa{"tovra.grpc.configuracao.alterarinformacoesempresa"};
inline const category grpc_configuracao_alterarmodoemissao{"tovra.grpc.configuracao.alterarmodoemissao"};
inline const category grpc_configuracao_atualizarcertificado{"tovra.grpc.configuracao.atualizarcertificado"};
inline const category grpc_configuracao_configurarstandby{"tovra.grpc.configuracao.configurarstandby"};
inline const category grpc_configuracao_consultarvencimentocertificado{
    "tovra.grpc.configuracao.consultarvencimentocertificado"};
inline const category grpc_configuracao_instalacao{"tovra.grpc.configuracao.instalacao"};
inline const category grpc_configuracao_mudarambiente{"tovra.grpc.configuracao.mudarambiente"};
inline const category grpc_nfe_autorizacao{"tovra.grpc.nfe.autorizacao"};
inline const category grpc_cancelar{"tovra.grpc.cancelar"};
inline const category grpc_nfe_cartacorrecao{"tovra.grpc.nfe.cartacorrecao"};
inline const category grpc_nfe_inutilizacao{"tovra.grpc.nfe.inutilizacao"};
inline const category grpc_nfe_recuperarxml{"tovra.grpc.nfe.recuperarxml"};
inline const category grpc_nfe_resolver{"tovra.grpc.nfe.resolver"};

// Brisel transport and processes.
inline const category brisel_connection{"tovra.brisel.connection"};
inline const category brisel_server{"tovra.brisel.server"};
inline const category brisel_processo_autorizacaonfce{"tovra.brisel.processo.autorizacaonfce"};
inline const category brisel_processo_autorizacaoxml{"tovra.brisel.processo.autorizacaoxml"};
inline const category brisel_processo_backup{"tovra.brisel.processo.backup"};
inline const category brisel_processo_consultadocumentoporfiltros{"tovra.brisel.processo.consultadocumentoporfiltros"};
inline const category brisel_processo_consultanumeracaoinutilizadaporfiltros{
    "tovra.brisel.processo.consultanumeracaoinutilizadaporfiltros"};
inline const category brisel_processo_consultaultimodocumentoeletronico{
    "tovra.brisel.processo.consultaultimodocumentoeletronico"};
inline const category brisel_processo_downloadxml{"tovra.brisel.processo.downloadxml"};
inline const category brisel_processo_envioemail{"tovra.brisel.processo.envioemail"};
inline const category brisel_processo_envioemailcce{"tovra.brisel.processo.envioemailcce"};
inline const category brisel_processo_importaxml{"tovra.brisel.processo.importaxml"};
inline const category brisel_processo_impressao{"tovra.brisel.processo.impressao"};
inline const category brisel_processo_impressaocartacorrecao{"tovra.brisel.processo.impressaocartacorrecao"};
inline const category brisel_processo_pedidocancelamento{"tovra.brisel.processo.pedidocancelamento"};
inline const category brisel_processo_recuperaxml{"tovra.brisel.processo.recuperaxml"};

// Services.
inline const category servico_alterarconfiguracoesgerais{"tovra.servico.alterarconfiguracoesgerais"};
inline const category servico_alterarinformacoesempresa{"tovra.servico.alterarinformacoesempresa"};
inline const category servico_alterarmodoemissao{"tovra.servico.alterarmodoemissao"};
inline const category servico_atualizarcertificado{"tovra.servico.atualizarcertificado"};
inline const category servico_autorizacao{"tovra.servico.autorizacao"};
inline const category servico_cancelar{"tovra.servico.cancelar"};
inline const category servico_cartacorrecao{"tovra.servico.cartacorrecao"};
inline const category servico_configurarstandby{"tovra.servico.configurarstandby"};
inline const category servico_consultarvencimentocertificado{"tovra.servico.consultarvencimentocertificado"};
inline const category servico_descartardocumentoeletronico{"tovra.servico.descartardocumentoeletronico"};
inline const category servico_impressao{"tovra.servico.impressao"};
inline const category servico_instalacao{"tovra.servico.instalacao"};
inline const category servico_inutilizacao{"tovra.servico.inutilizacao"};
inline const category servico_mudarambiente{"tovra.servico.mudarambiente"};
inline const category servico_obterversaolayout{"tovra.servico.obterversaolayout"};
inline const category servico_pedidocancelamento{"tovra.servico.pedidocancelamento"};
inline const category servico_recuperarxml{"tovra.servico.recuperarxml"};
inline const category servico_resolverdocumentoeletronico{"tovra.servico.resolverdocumentoeletronico"};

}  // namespace tovra::app::log::categories
