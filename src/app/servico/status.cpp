#include "app/servico/status.h"

#include "app/log.h"

namespace tovra::app::servico::status {

geral_result_category::geral_result_category()
    : table_result_category(
          "tovra-app-servico-geral",
          {
              {1, "A empresa não está cadastrada no servidor"},
              {2, "O modelo da nota informado não é valido"},
              {3, "O documento informado já está cadastrado no servidor"},
              {4, "Servidor em standby"},
              {6, "O documento eletrônico não foi encontrado"},
              {7, "A situação atual do documento não é permitida para a realização desta operação"},
              {8, "Algum(ns) dos argumentos informados não é valido"},
              {9, "O fuso horário da empresa não é válido"},
              {10, "Ocorreu um erro ao construir a requisição"},
              {11, "Campo possuí valor inválido"},
              {12, "Tipo de emissão não permitido"},
              {13, "A receita completou a operação mas o código status retornado indica que ocorreu um erro"},
              {14, "O código da UF é inválido."},
          }) {}

const geral_result_category& geral_result_category::instance() {
    static const geral_result_category c;
    return c;
}

void geral_result_category::create(item& it, code<geral_result_category, 1>, const tovra::core::cnpj& cnpj) const {
    it.set_argument("cnpj", cnpj.to_string());
}

void geral_result_category::create(item& it, code<geral_result_category, 3>, const std::string& chave) const {
    it.set_argument("chave", chave);
}

void geral_result_category::create(item& it, code<geral_result_category, 6>, const std::string& chave) const {
    it.set_argument("chave", chave);
}

void geral_result_category::create(item& it, code<geral_result_category, 7>, situacao_documento situacao,
                                   const std::string& descricao) const {
    it.set_argument("situação", tovra::app::format("{0}", situacao));
    if (!descricao.empty()) it.set_argument("descrição", descricao);
}

void geral_result_category::create(item& it, code<geral_result_category, 8>,
                                   const std::unordered_map<std::string, std::string>& args) const {
    for (const auto& [name, value] : args) it.set_argument(name, value);
}

void geral_result_category::create(item& it, code<geral_result_category, 9>, const tovra::core::cnpj& cnpj) const {
    it.set_argument("cnpj", cnpj.to_string());
}

void geral_result_category::create(item& it, code<geral_result_category, 11>, const std::string& local,
                                   const std::string& campo) const {
    it.set_argument("local", local);
    it.set_argument("campo", campo);
}

void geral_result_category::create(item& it, code<geral_result_category, 12>, const std::string& tipo_emissao) const {
    it.set_argument("tipo_emissao", tipo_emissao);
}

void geral_result_category::create(item& it, code<geral_result_category, 13>, std::uint32_t status,
                                   const std::string& motivo) const {
    it.set_argument(receita_codigo_status, std::to_string(status));
    it.set_argument(receita_motivo, motivo);
}

autorizacao_result_category::autorizacao_result_category()
    : table_result_category(
          "tovra-app-servico-autorizacao",
          {
              {1, "O tipo de emissão do documento não é compatível com o modo de emissão da empresa"},
              {2, "A identificação do ambiente do documento não é compatível com o ambiente configurado para a "
                  "empresa"},
              {3, "O XML informado não é valido"},
              {4, "O IdToken não foi informado"},
              {5, "O Csc não foi informado"},
              {6, "A resposta retornada pela receita possui chave diferente do esperado"},
          }) {}

const autorizacao_result_category& autorizacao_result_category::instance() {
    static const autorizacao_result_category c;
    return c;
}

void autorizacao_result_category::create(item& it, code<autorizacao_result_category, 3>,
                                         const std::string& description) const {
    it.set_argument("description", description);
}

cancelamento_result_category::cancelamento_result_category()
    : table_result_category("tovra-app-servico-cancelamento",
                            {
                                {1, "Prazo de cancelamento superior ao previsto na Legislação"},
                                {2, "NF-e Substituta inexistente"},
                            }) {}

const cancelamento_result_category& cancelamento_result_category::instance() {
    static const cancelamento_result_category c;
    return c;
}

impressao_result_category::impressao_result_category()
    : table_result_category("tovra-app-servico-impressao", {{1, "O documento não possui carta de correção"}}) {}

const impressao_result_category& impressao_result_category::instance() {
    static const impressao_result_category c;
    return c;
}

void impressao_result_category::create(item& it, code<impressao_result_category, 1>, const std::string& chave,
                                       const tovra::core::cnpj& cnpj) const {
    it.set_argument("chave", chave);
    it.set_argument("cnpj", cnpj.to_string());
}

instalacao_result_category::instalacao_result_category()
    : table_result_category("tovra-app-servico-instalação", {{1, "A empresa já está cadastrada"}}) {}

const instalacao_result_category& instalacao_result_category::instance() {
    static const instalacao_result_category c;
    return c;
}

void instalacao_result_category::create(item& it, code<instalacao_result_category, 1>,
                                        const tovra::core::cnpj& cnpj) const {
    it.set_argument("cnpj", cnpj.to_string());
}

inutilizacao_result_category::inutilizacao_result_category()
    : table_result_category(
          "tovra-app-servico-inutilizacao",
          {
              {1, "O ano informado não é válido"},
              {2, "Os documentos desta faixa já estão inutilizados"},
              {3, "O processo de inutilização foi interrompido porque algum erro ocorreu durante a análise do XML "
                  "de retorno da receita"},
          }) {}

const inutilizacao_result_category& inutilizacao_result_category::instance() {
    static const inutilizacao_result_category c;
    return c;
}

}  // namespace tovra::app::servico::status
