// Request 27: the authorization XML of one document (the nfeProc, or the
// stored request of a document never authorized) with its situation, from
// the XML retrieval service; runs on a worker thread. Every failure is
// answered 62 with status 2.
#include "app/brisel/processos.h"

#include <QString>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/recuperarxml.h"
#include "app/status.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace servico = tovra::app::servico;

namespace {

void falhar(const StreamHandle& stream, const lumo::core::v0::result::stack& stack) {
    msg::RespostaRecuperaXml resposta;
    resposta.mensagem = tovra::app::status::result_stack_message(stack);
    resposta.status = 2;
    EndProcess(stream, std::move(resposta));
}

// The bytes as UTF-8 text up to the first NUL, if any.
QString textoAteNul(const std::vector<std::uint8_t>& xml) {
    std::size_t fim = 0;
    while (fim < xml.size() && xml[fim] != 0) ++fim;
    return QString::fromUtf8(reinterpret_cast<const char*>(xml.data()), static_cast<int>(fim));
}

}  // namespace

void ProcessRecuperaXml(const StreamHandle& stream, const msg::RequisicaoRecuperaXml& request) {
    lumo::core::v0::result::stack stack;
    servico::recuperar_xml_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.chave = request.chave;
    const auto resultado = servico::recuperar_xml(entrada, stack);
    if (stack.has_failed()) return falhar(stream, stack);

    const auto situacao = situacaoFlagNoFio(resultado.situacao);
    if (!situacao) {
        // A reply cannot carry it; the client gets an internal error instead.
        const std::string mensagem = tovra::app::format("Situação {0} do documento {1} sem valor no protocolo",
                                                        resultado.situacao, entrada.chave);
        tovra::app::status::push_erro_interno(stack, std::string("Recuperar XML"), mensagem);
        tovra::app::log::log_result_stack_with_context(tovra::app::log::categories::brisel_processo_recuperaxml,
                                                       mensagem, stack, entrada.chave, entrada.cnpj);
        return falhar(stream, stack);
    }
    msg::RespostaRecuperaXmlConcluido resposta;
    resposta.chave = request.chave;
    resposta.situacao = *situacao;
    resposta.xml = textoAteNul(resultado.xml_autorizacao);
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
