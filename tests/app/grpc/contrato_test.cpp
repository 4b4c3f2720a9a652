// The wire contract of the gRPC services, read from the generated
// descriptors: the order of the methods (the generated method index that the
// call objects are armed with), the number and type of every field of every
// request and response, and the members and code values of Erro. A client
// built from an earlier .proto breaks when any of these moves.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <tovra/grpc/service.grpc.pb.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// The generated files register their descriptors when they are linked in;
// nothing else in this test would pull in the services' file.
const DescriptorPool& pool() {
    static const void* volatile vinculados[] = {&descriptor_table_tovra_2fgrpc_2fservice_2eproto,
                                                &descriptor_table_tovra_2fgrpc_2fmessage_2eproto,
                                                &descriptor_table_tovra_2fgrpc_2fdata_2eproto};
    (void)vinculados;
    return *DescriptorPool::generated_pool();
}

TEST(ContratoGrpc, MethodsInIndexOrder) {
    struct Servico {
        const char* nome;
        std::vector<std::string> metodos;
    };
    const Servico servicos[] = {
        {"TOVRA.Grpc.Service.NFe",
         {"Autorizar", "Inutilizar", "Cancelar", "Descartar", "Resolver", "RecuperarXml", "CartaCorrecao"}},
        {"TOVRA.Grpc.Service.Configuracao",
         {"Instalar", "AlterarInformacoesEmpresa", "MudarAmbiente", "AlterarModoEmissao", "AlterarConfiguracoesGerais",
          "AtualizarCertificado", "ConfigurarStandBy", "ConsultarVencimentoCertificado"}},
    };
    for (const auto& s : servicos) {
        SCOPED_TRACE(s.nome);
        const auto* servico = pool().FindServiceByName(s.nome);
        ASSERT_NE(servico, nullptr);
        ASSERT_EQ(servico->method_count(), static_cast<int>(s.metodos.size()));
        for (int i = 0; i < servico->method_count(); ++i) {
            const auto* m = servico->method(i);
            EXPECT_EQ(m->name(), s.metodos[i]) << i;
            EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
        }
    }
}

// Each message's fields as "type name", numbered from 1 in this order.
TEST(ContratoGrpc, FieldsNumberedInOrder) {
    struct Mensagem {
        const char* nome;
        std::vector<std::string> campos;
    };
    const Mensagem mensagens[] = {
        {"RequisicaoAutorizacao", {"string xml", "string csc", "string id_token", "uint64 cnpj"}},
        {"RespostaAutorizacao",
         {"string motivo", "uint32 codigo_status", "enum situacao",
          "string xml", "string qrcode", "message data", "uint64 protocolo", "message erro"}},
        {"RequisicaoInutilizacao",
         {"string justificativa", "uint64 cnpj", "uint32 modelo", "uint32 serie", "uint32 ano",
          "uint32 numero_inicial", "uint32 numero_final"}},
        {"RespostaInutilizacao",
         {"string motivo", "uint32 codigo_status", "string xml", "uint64 protocolo", "message erro"}},
        {"RequisicaoCancelamento", {"string chave", "string justificativa", "string chave_substituta", "uint64 cnpj"}},
        {"RespostaCancelamento",
         {"string motivo", "uint32 codigo_status", "string xml", "message data_evento", "uint64 protocolo",
          "message erro"}},
        {"RequisicaoDescartarDocumento", {"string chave"}},
        {"RespostaDescartarDocumento", {"message erro"}},
        {"RequisicaoResolverDocumento", {"string chave", "uint64 cnpj"}},
        {"RespostaResolverDocumento",
         {"string motivo", "uint32 codigo_status", "enum situacao", "message data", "uint64 protocolo",
          "message erro"}},
        {"RequisicaoRecuperarXml", {"string chave", "uint64 cnpj"}},
        {"RespostaRecuperarXml",
         {"enum situacao", "string xml_autorizacao", "string xml_cancelamento", "string xml_carta_correcao",
          "message erro"}},
        {"RequisicaoCartaCorrecao",
         {"string chave", "string correcao", "string email", "string impressora", "message data_evento", "uint64 cnpj",
          "uint32 sequencia", "bool imprimir"}},
        {"RespostaCartaCorrecao", {"string motivo", "uint32 codigo_status", "string protocolo", "message erro"}},
        {"RequisicaoInstalacao",
         {"string razao_social", "string uf", "string nome_grupo", "string token_grupo", "string senha",
          "string email", "bytes certificado", "uint64 cnpj", "uint32 codigo_grupo", "int32 fuso_horario"}},
        {"RespostaInstalacao", {"message erro"}},
        {"RequisicaoAlterarInformacoesEmpresa", {"uint64 cnpj", "string email", "string razao_social", "string uf"}},
        {"RespostaAlterarInformacoesEmpresa", {"message erro"}},
        {"RequisicaoMudarAmbiente", {"uint64 cnpj", "uint32 ambiente"}},
        {"RespostaMudarAmbiente", {"message erro"}},
        {"RequisicaoAlterarModoEmissao", {"uint64 cnpj", "uint32 modo_emissao"}},
        {"RespostaAlterarModoEmissao", {"message erro"}},
        {"RequisicaoAlterarConfiguracoesGerais", {"uint64 cnpj", "uint32 versao_layout", "int32 fuso_horario"}},
        {"RespostaAlterarConfiguracoesGerais", {"message erro"}},
        {"RequisicaoAtualizarCertificado", {"uint64 cnpj", "string senha", "bytes certificado"}},
        {"RespostaAtualizarCertificado", {"message erro"}},
        {"RequisicaoConfigurarStandBy", {"uint64 cnpj", "uint32 minutos"}},
        {"RespostaConfigurarStandBy", {"message erro"}},
        {"RequisicaoConsultarVencimentoCertificado", {"uint64 cnpj"}},
        {"RespostaConsultarVencimentoCertificado", {"message vencimento", "message erro"}},
        {"TOVRA.Grpc.Data.Date", {"int32 day", "int32 month", "int32 year"}},
        {"TOVRA.Grpc.Data.Time", {"int32 hour", "int32 minute", "int32 second", "int32 millisecond"}},
        {"TOVRA.Grpc.Data.DateTime", {"message date", "message time", "int32 offset"}},
        {"TOVRA.Grpc.Data.Erro",
         {"enum codigo_geral", "enum codigo_autorizacao", "enum codigo_inutilizacao", "string mensagem",
          "message argumentos"}},
    };
    for (const auto& m : mensagens) {
        std::string nome = m.nome;
        if (nome.find('.') == std::string::npos) nome = "TOVRA.Grpc.Message." + nome;
        SCOPED_TRACE(nome);
        const Descriptor* d = pool().FindMessageTypeByName(nome);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->field_count(), static_cast<int>(m.campos.size()));
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->FindFieldByNumber(i + 1);
            ASSERT_NE(f, nullptr) << "no field number " << i + 1;
            EXPECT_EQ(std::string(f->type_name()) + " " + f->name(), m.campos[i]) << "field number " << i + 1;
            EXPECT_FALSE(f->is_repeated() && !f->is_map()) << f->name();
        }
    }
}

// `codigo` is a oneof of the three enumerations; `argumentos` maps text to
// text; the responses' `erro`, dates and situations are of the Data types.
TEST(ContratoGrpc, ErroAndTheDataTypes) {
    const Descriptor* erro = pool().FindMessageTypeByName("TOVRA.Grpc.Data.Erro");
    ASSERT_NE(erro, nullptr);
    ASSERT_EQ(erro->oneof_decl_count(), 1);
    const auto* codigo = erro->oneof_decl(0);
    EXPECT_EQ(codigo->name(), "codigo");
    ASSERT_EQ(codigo->field_count(), 3);
    const char* enumeracoes[] = {"TOVRA.Grpc.Data.CodigoGeral", "TOVRA.Grpc.Data.CodigoAutorizacao",
                                 "TOVRA.Grpc.Data.CodigoInutilizacao"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(codigo->field(i)->number(), i + 1);
        EXPECT_EQ(codigo->field(i)->enum_type()->full_name(), enumeracoes[i]);
    }
    const auto* argumentos = erro->FindFieldByName("argumentos");
    ASSERT_TRUE(argumentos->is_map());
    EXPECT_EQ(argumentos->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(argumentos->message_type()->map_value()->type(), FieldDescriptor::TYPE_STRING);

    const struct {
        const char* campo;
        const char* tipo;
    } tipos[] = {{"erro", "TOVRA.Grpc.Data.Erro"},     {"data", "TOVRA.Grpc.Data.DateTime"},
                 {"data_evento", "TOVRA.Grpc.Data.DateTime"}, {"vencimento", "TOVRA.Grpc.Data.Date"},
                 {"situacao", "TOVRA.Grpc.Data.SituacaoDocumento"}};
    const auto* arquivo = pool().FindFileByName("tovra/grpc/message.proto");
    ASSERT_NE(arquivo, nullptr);
    for (int m = 0; m < arquivo->message_type_count(); ++m) {
        const Descriptor* d = arquivo->message_type(m);
        for (const auto& t : tipos) {
            const FieldDescriptor* f = d->FindFieldByName(t.campo);
            if (f == nullptr) continue;
            const std::string tipo = f->message_type() ? f->message_type()->full_name() : f->enum_type()->full_name();
            EXPECT_EQ(tipo, t.tipo) << d->name() << "." << t.campo;
        }
    }
}

// The code values in use (their numbers are the clients'; names may grow).
TEST(ContratoGrpc, EnumerationValues) {
    const struct {
        const char* nome;
        std::set<int> valores;
    } enumeracoes[] = {
        {"TOVRA.Grpc.Data.CodigoGeral", {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21}},
        {"TOVRA.Grpc.Data.CodigoAutorizacao", {0, 1, 2, 3, 4, 5, 6}},
        {"TOVRA.Grpc.Data.CodigoInutilizacao", {0, 2}},
        {"TOVRA.Grpc.Data.SituacaoDocumento", {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& e : enumeracoes) {
        SCOPED_TRACE(e.nome);
        const auto* d = pool().FindEnumTypeByName(e.nome);
        ASSERT_NE(d, nullptr);
        std::set<int> valores;
        for (int i = 0; i < d->value_count(); ++i) valores.insert(d->value(i)->number());
        EXPECT_EQ(valores, e.valores);
    }
}

}  // namespace
