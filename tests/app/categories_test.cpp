/*
 * Checks the texts and arguments by which the service reports failures, with no daemon or
 * database. A failure is an item pushed on a result stack: a category and a code give its fixed
 * message, and the push functions add named arguments. The tests first pin down names, messages
 * and undefined codes, then the arguments of internal errors and of each service code, and last
 * the single line of reply text that `result_stack_message` makes from the newest item. Each test
 * builds its own stacks; the categories are shared instances.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace {

using lumo::core::v0::result::category;
using lumo::core::v0::result::stack;
namespace st = tovra::app::status;
namespace sv = tovra::app::servico::status;

// One expected message. The category is held by pointer to its shared instance, so rows copy
// nothing and one table can mix categories.
struct MessageRow {
    const category* cat;
    int code;
    const char* message;
};

// Two classes are named `geral_result_category`, one for the application and one for the service.
// These short forms keep them apart, which matters because code 1 means different things in each.
const category& geral() { return st::geral_result_category::instance(); }
const category& sgeral() { return sv::geral_result_category::instance(); }

// Pins the exact bytes of names and messages, so any change of wording has to be made here too.
// Accents count: "instalação" has them in its category name, "autorizacao" does not.
TEST(ResultCategories, NamesAndMessageTables) {
    const std::vector<std::pair<const category*, const char*>> names = {
        {&geral(), "tovra-app-geral"},
        {&sgeral(), "tovra-app-servico-geral"},
        {&sv::autorizacao_result_category::instance(), "tovra-app-servico-autorizacao"},
        {&sv::cancelamento_result_category::instance(), "tovra-app-servico-cancelamento"},
        {&sv::impressao_result_category::instance(), "tovra-app-servico-impressao"},
        {&sv::instalacao_result_category::instance(), "tovra-app-servico-instalação"},
        {&sv::inutilizacao_result_category::instance(), "tovra-app-servico-inutilizacao"},
    };
    for (const auto& [cat, name] : names) EXPECT_STREQ(cat->name(), name);

    // The service's general codes go from 4 to 6: 5 is undefined, and the death test below relies
    // on that gap. A new code needs a row here and perhaps a new upper bound there.
    const MessageRow rows[] = {
        {&geral(), 1, "Ocorreu um erro interno"},
        {&geral(), 2, "Não foi possível encontrar um arquivo"},
        {&sgeral(), 1, "A empresa não está cadastrada no servidor"},
        {&sgeral(), 2, "O modelo da nota informado não é valido"},
        {&sgeral(), 3, "O documento informado já está cadastrado no servidor"},
        {&sgeral(), 4, "Servidor em standby"},
        {&sgeral(), 6, "O documento eletrônico não foi encontrado"},
        {&sgeral(), 7, "A situação atual do documento não é permitida para a realização desta operação"},
        {&sgeral(), 8, "Algum(ns) dos argumentos informados não é valido"},
        {&sgeral(), 9, "O fuso horário da empresa não é válido"},
        {&sgeral(), 10, "Ocorreu um erro ao construir a requisição"},
        {&sgeral(), 11, "Campo possuí valor inválido"},
        {&sgeral(), 12, "Tipo de emissão não permitido"},
        {&sgeral(), 13, "A receita completou a operação mas o código status retornado indica que ocorreu um erro"},
        {&sgeral(), 14, "O código da UF é inválido."},
        {&sv::autorizacao_result_category::instance(), 1,
         "O tipo de emissão do documento não é compatível com o modo de emissão da empresa"},
        {&sv::autorizacao_result_category::instance(), 2,
         "A identificação do ambiente do documento não é compatível com o ambiente configurado para a empresa"},
        {&sv::autorizacao_result_category::instance(), 3, "O XML informado não é valido"},
        {&sv::autorizacao_result_category::instance(), 4, "O IdToken não foi informado"},
        {&sv::autorizacao_result_category::instance(), 5, "O Csc não foi informado"},
        {&sv::autorizacao_result_category::instance(), 6,
         "A resposta retornada pela receita possui chave diferente do esperado"},
        {&sv::cancelamento_result_category::instance(), 1, "Prazo de cancelamento superior ao previsto na Legislação"},
        {&sv::cancelamento_result_category::instance(), 2, "NF-e Substituta inexistente"},
        {&sv::impressao_result_category::instance(), 1, "O documento não possui carta de correção"},
        {&sv::instalacao_result_category::instance(), 1, "A empresa já está cadastrada"},
        {&sv::inutilizacao_result_category::instance(), 1, "O ano informado não é válido"},
        {&sv::inutilizacao_result_category::instance(), 2, "Os documentos desta faixa já estão inutilizados"},
        {&sv::inutilizacao_result_category::instance(), 3,
         "O processo de inutilização foi interrompido porque algum erro ocorreu durante a análise do XML de retorno "
         "da receita"},
    };
    // The category and code are added to a failure because many rows share this one line.
    for (const auto& row : rows) EXPECT_STREQ(row.cat->message(row.code), row.message) << row.cat->name() << " " << row.code;
}

// `message` ends the process on an undefined code instead of returning a fallback. `EXPECT_EXIT`
// runs each call in a child process, so the test program survives, and matches the text against
// what the child wrote to stderr. The suite's name ends in "DeathTest" so that GoogleTest runs it
// before the others.
TEST(ResultCategoriesDeathTest, UndefinedCodesEndTheProcess) {
    const category* all[] = {&geral(),
                             &sgeral(),
                             &sv::autorizacao_result_category::instance(),
                             &sv::cancelamento_result_category::instance(),
                             &sv::impressao_result_category::instance(),
                             &sv::instalacao_result_category::instance(),
                             &sv::inutilizacao_result_category::instance()};
    // Code 0 is undefined in every category of the list, so a zero left by mistake cannot pass for
    // a message.
    for (const category* cat : all) EXPECT_EXIT(cat->message(0), ::testing::ExitedWithCode(1), "BUG FOUND!") << cat->name();
    // Gaps and the code after the last one.
    EXPECT_EXIT(sgeral().message(5), ::testing::ExitedWithCode(1), "BUG FOUND!");
    // The tables end at 14 for the service's general category and at 1 for installation, so 15 and
    // 2 are the first codes past the end. Adding a code there moves these bounds.
    EXPECT_EXIT(sgeral().message(15), ::testing::ExitedWithCode(1), "BUG FOUND!");
    EXPECT_EXIT(sv::instalacao_result_category::instance().message(2), ::testing::ExitedWithCode(1), "BUG FOUND!");
}

// Keeps the order of the item's own range, so comparing with a vector checks the order too. The
// names are copied into strings and stay valid after the stack is gone.
std::vector<std::string> argument_names(const stack::item& item) {
    std::vector<std::string> names;
    for (const auto& a : item.get_argument_range()) names.emplace_back(a.get_name());
    return names;
}

// Two internal errors on one stack must carry different identifiers. Reference `a` is still read
// after `b` is pushed, so the test also relies on a push leaving older items where they are.
TEST(InternalError, EveryItemGetsAFreshIdentifier) {
    stack s;
    auto& a = st::push_erro_interno(s, std::unordered_map<std::string, std::string>{{"reason", "x"}});
    auto& b = st::push_erro_interno(s, std::string("op"), std::string("msg"));
    // The identifier is 38 characters: braces around lowercase hex groups of 8, 4, 4, 4 and 12.
    // `regex_match` demands that the whole string fits, so nothing may stand before or after it.
    const std::regex uuid("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
    // Stops the test on a null pointer, which `regex_match` below would otherwise read through.
    ASSERT_NE(a.get_argument_value("codigo_erro_interno"), nullptr);
    EXPECT_TRUE(std::regex_match(a.get_argument_value("codigo_erro_interno"), uuid));
    EXPECT_STRNE(a.get_argument_value("codigo_erro_interno"), b.get_argument_value("codigo_erro_interno"));
    EXPECT_STREQ(b.get_argument_value("debug_operation"), "op");
    EXPECT_STREQ(b.get_argument_value("debug_message"), "msg");
}

// A caller may pass a map that already has `codigo_erro_interno`. The generated value must win,
// and the size of 1 shows that it replaced the given entry and was not added beside it.
TEST(InternalError, GivenIdentifierIsReplaced) {
    stack s;
    auto& a = st::push_erro_interno(s, std::unordered_map<std::string, std::string>{{"codigo_erro_interno", "mine"}});
    EXPECT_STRNE(a.get_argument_value("codigo_erro_interno"), "mine");
    EXPECT_EQ(a.get_argument_range().size(), 1u);
}

// An SQL error gives three arguments of its own, and three more when the driver supplied details.
// The identifier is added in both cases.
TEST(InternalError, SqlErrorArguments) {
    stack s;
    TOVRA::Sql::Error plain(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed));
    auto names = argument_names(st::push_erro_interno(s, plain));
    // Compared as sets because the order of these arguments is not part of what is checked here.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"tovra_sql_category", "tovra_sql_value", "tovra_sql_message", "codigo_erro_interno"}));

    TOVRA::Sql::Error driver(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed),
                             TOVRA::Sql::DriverError("1146", "Table 'x' doesn't exist", "42S02"));
    auto& item = st::push_erro_interno(s, driver);
    // Three for the condition (category, value, message), three for the driver (code, message,
    // SQLSTATE) and the identifier: 3 + 3 + 1 = 7.
    EXPECT_EQ(item.get_argument_range().size(), 7u);
    EXPECT_STREQ(item.get_argument_value("tovra_sql_category"), "tovra-sql");
    // Numbers are stored as decimal text; 3 is the value of `query_failed`.
    EXPECT_STREQ(item.get_argument_value("tovra_sql_value"), "3");
    EXPECT_STREQ(item.get_argument_value("tovra_sql_driver_code"), "1146");
    EXPECT_STREQ(item.get_argument_value("tovra_sql_driver_sqlstate"), "42S02");
}

// Looks at single points of the argument lists, chiefly that an empty description is left out. The
// table in the next test covers the codes one by one.
TEST(ServiceCategories, CreateArguments) {
    stack s;
    tovra::core::cnpj cnpj;
    ASSERT_TRUE(cnpj.set_cnpj(std::string_view("11222333000181")));
    // Category and code are template arguments, so each code has its own parameter list, and a
    // call with wrong arguments fails to compile instead of failing at run time.
    auto& one = sv::push<sv::geral_result_category, 1>(s, cnpj);
    EXPECT_STREQ(one.get_argument_value("cnpj"), "11222333000181");
    // With an empty description the item has one argument, not a second one with an empty value.
    // The same code with "d" below gets both, in this order.
    auto& seven = sv::push<sv::geral_result_category, 7>(s, tovra::app::situacao_documento::autorizado, std::string());
    EXPECT_EQ(argument_names(seven), (std::vector<std::string>{"situação"}));
    EXPECT_STREQ(seven.get_argument_value("situação"), "Autorizado");
    auto& seven_d = sv::push<sv::geral_result_category, 7>(s, tovra::app::situacao_documento::nao_registrado,
                                                            std::string("d"));
    EXPECT_EQ(argument_names(seven_d), (std::vector<std::string>{"situação", "descrição"}));
    EXPECT_STREQ(seven_d.get_argument_value("situação"), "Não registrado");
    auto& thirteen = sv::push<sv::geral_result_category, 13>(s, 539u, std::string("Duplicidade"));
    EXPECT_EQ(argument_names(thirteen), (std::vector<std::string>{"receita_codigo_status", "receita_motivo"}));
    auto& eleven = sv::push<sv::geral_result_category, 11>(s, std::string("l"), std::string("c"));
    EXPECT_EQ(argument_names(eleven), (std::vector<std::string>{"local", "campo"}));
    // The order is the key first and then the company, the same as in the call.
    auto& imp = sv::push<sv::impressao_result_category, 1>(s, std::string("k"), cnpj);
    EXPECT_EQ(argument_names(imp), (std::vector<std::string>{"chave", "cnpj"}));
}

// Every create overload: the item's arguments, names and values, in order.
TEST(ServiceCategories, EveryCreateOverloadSetsItsArguments) {
    using Args = std::vector<std::pair<std::string, std::string>>;
    // `push` returns a reference to the item inside the stack it was given, so the result is valid
    // only while that stack lives.
    struct Case {
        const char* name;
        std::function<stack::item&(stack&)> push;
        Args expected;
    };
    tovra::core::cnpj cnpj;
    // A short number is accepted and filled with zeros on the left: "191" becomes the 14 digits
    // "00000000000191", the text expected in `c`.
    ASSERT_TRUE(cnpj.set_cnpj(std::string_view("191")));
    const std::string c = "00000000000191";
    // Has the 44 digits of a key, but the cases below use it as plain text and only expect it back
    // unchanged.
    const std::string k = "35191111222333000181550010000000011000000010";
    using tovra::app::situacao_documento;
    // The lambdas state their return type because a plain `return it;` would otherwise deduce a
    // copy of the item and not the reference `Case` needs. Those that need the key or the company
    // capture by reference, which is fine as both outlive the table's use.
    const std::vector<Case> cases = {
        {"geral 2", [](stack& s) -> stack::item& {
             // The only row from the application's own category. It pushes the item and calls
             // `create` by hand, with `st::code` choosing the overload, where the service rows use
             // `sv::push`.
             auto& it = s.push_item(st::geral_result_category::instance(), 2);
             st::geral_result_category::instance().create(it, st::code<st::geral_result_category, 2>{}, "/x/y.xml");
             return it;
         }, {{"file-path", "/x/y.xml"}}},
        {"servico 1", [&](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 1>(s, cnpj); },
         {{"cnpj", c}}},
        {"servico 2", [](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 2>(s); }, {}},
        {"servico 3", [&](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 3>(s, k); },
         {{"chave", k}}},
        {"servico 4", [](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 4>(s); }, {}},
        {"servico 6", [&](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 6>(s, k); },
         {{"chave", k}}},
        {"servico 7", [](stack& s) -> stack::item& {
             // The situation goes in as an enum and comes out as its display name, "Cancelado",
             // not as a number.
             return sv::push<sv::geral_result_category, 7>(s, situacao_documento::cancelado, std::string("já cancelado"));
         }, {{"situação", "Cancelado"}, {"descrição", "já cancelado"}}},
        {"servico 8", [](stack& s) -> stack::item& {
             // This code takes a free map instead of fixed fields. One entry is used because an
             // unordered map has no defined order, and the comparison below depends on order.
             return sv::push<sv::geral_result_category, 8>(s, std::unordered_map<std::string, std::string>{{"serie", "x"}});
         }, {{"serie", "x"}}},
        {"servico 9", [&](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 9>(s, cnpj); },
         {{"cnpj", c}}},
        {"servico 10", [](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 10>(s); }, {}},
        {"servico 11", [](stack& s) -> stack::item& {
             return sv::push<sv::geral_result_category, 11>(s, std::string("ide"), std::string("serie"));
         }, {{"local", "ide"}, {"campo", "serie"}}},
        {"servico 12", [](stack& s) -> stack::item& {
             return sv::push<sv::geral_result_category, 12>(s, std::string("EPEC"));
         }, {{"tipo_emissao", "EPEC"}}},
        {"servico 13", [](stack& s) -> stack::item& {
             // 4294967295 is the largest 32-bit unsigned value. A conversion through a signed
             // 32-bit integer would give "-1", so this row guards the unsigned path.
             return sv::push<sv::geral_result_category, 13>(s, 4294967295u, std::string("Rejeição"));
         }, {{"receita_codigo_status", "4294967295"}, {"receita_motivo", "Rejeição"}}},
        {"servico 14", [](stack& s) -> stack::item& { return sv::push<sv::geral_result_category, 14>(s); }, {}},
        {"autorizacao 1", [](stack& s) -> stack::item& { return sv::push<sv::autorizacao_result_category, 1>(s); }, {}},
        {"autorizacao 2", [](stack& s) -> stack::item& { return sv::push<sv::autorizacao_result_category, 2>(s); }, {}},
        {"autorizacao 3", [](stack& s) -> stack::item& {
             // The argument is named "description" here, while service code 7 uses "descrição".
             // Names are matched exactly, so the two must not be swapped.
             return sv::push<sv::autorizacao_result_category, 3>(s, std::string("sem ide"));
         }, {{"description", "sem ide"}}},
        {"autorizacao 4", [](stack& s) -> stack::item& { return sv::push<sv::autorizacao_result_category, 4>(s); }, {}},
        {"autorizacao 5", [](stack& s) -> stack::item& { return sv::push<sv::autorizacao_result_category, 5>(s); }, {}},
        {"autorizacao 6", [](stack& s) -> stack::item& { return sv::push<sv::autorizacao_result_category, 6>(s); }, {}},
        {"cancelamento 1", [](stack& s) -> stack::item& { return sv::push<sv::cancelamento_result_category, 1>(s); }, {}},
        {"cancelamento 2", [](stack& s) -> stack::item& { return sv::push<sv::cancelamento_result_category, 2>(s); }, {}},
        {"impressao 1", [&](stack& s) -> stack::item& { return sv::push<sv::impressao_result_category, 1>(s, k, cnpj); },
         {{"chave", k}, {"cnpj", c}}},
        {"instalacao 1", [&](stack& s) -> stack::item& { return sv::push<sv::instalacao_result_category, 1>(s, cnpj); },
         {{"cnpj", c}}},
        {"inutilizacao 1", [](stack& s) -> stack::item& { return sv::push<sv::inutilizacao_result_category, 1>(s); }, {}},
        {"inutilizacao 2", [](stack& s) -> stack::item& { return sv::push<sv::inutilizacao_result_category, 2>(s); }, {}},
        {"inutilizacao 3", [](stack& s) -> stack::item& { return sv::push<sv::inutilizacao_result_category, 3>(s); }, {}},
    };
    for (const auto& tc : cases) {
        // A new stack for each case, so no item is left from the one before. It is declared before
        // the item reference and must outlive it.
        stack s;
        const auto& it = tc.push(s);
        Args got;
        for (const auto& a : it.get_argument_range()) got.emplace_back(a.get_name(), a.get_value());
        // Compares number, order, names and values at once. Codes without arguments expect an
        // empty list, so an argument added to one of them by mistake fails as well.
        EXPECT_EQ(got, tc.expected) << tc.name;
    }
}

// Takes the expected values from the condition itself, where the earlier test uses literals:
// together they show that the arguments follow the condition and what its values are now. The
// driver's message is checked only here.
TEST(InternalError, SqlErrorArgumentValues) {
    stack s;
    const auto condition = TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed);
    TOVRA::Sql::Error driver(condition, TOVRA::Sql::DriverError("1146", "Table 'x' doesn't exist", "42S02"));
    const auto& it = st::push_erro_interno(s, driver);
    EXPECT_STREQ(it.get_argument_value("tovra_sql_category"), condition.category().name());
    EXPECT_STREQ(it.get_argument_value("tovra_sql_value"), std::to_string(condition.value()).c_str());
    EXPECT_EQ(it.get_argument_value("tovra_sql_message"), condition.message());
    EXPECT_STREQ(it.get_argument_value("tovra_sql_driver_message"), "Table 'x' doesn't exist");
}

// A category of another library that also has a code 13.
class other_category final : public category {
public:
    // One instance made on first use and kept to the end of the program, so an item that refers to
    // its category never outlives it.
    static const other_category& instance() {
        static const other_category c;
        return c;
    }
    const char* name() const noexcept override { return "outra"; }
    const char* message(int code) const noexcept override {
        // Nothing is returned after the other branch, so this function relies on the exit helper
        // not coming back.
        if (code == 13) return "outra";
        show_invalid_value_message_and_exit(code);
    }
};

// Checks each situation's name by two routes, direct formatting and the argument of service code
// 7, so the two cannot drift apart. A new situation needs a row here.
TEST(SituationNames, EveryDocumentSituation) {
    using tovra::app::situacao_documento;
    const std::pair<situacao_documento, const char*> names[] = {
        {situacao_documento::nao_registrado, "Não registrado"}, {situacao_documento::registrado, "Registrado"},
        {situacao_documento::enviado, "Enviado"},               {situacao_documento::recebido, "Recebido"},
        {situacao_documento::autorizado, "Autorizado"},         {situacao_documento::rejeitado, "Rejeitado"},
        {situacao_documento::denegado, "Denegado"},             {situacao_documento::cancelado, "Cancelado"},
        {situacao_documento::pendente, "Pendente"},
    };
    for (const auto& [value, name] : names) {
        EXPECT_EQ(tovra::app::format("{0}", value), name);
        stack s;
        // The empty description leaves the situation as the item's only argument.
        auto& it = sv::push<sv::geral_result_category, 7>(s, value, std::string());
        EXPECT_STREQ(it.get_argument_value("situação"), name);
    }
}

struct ReplyCase {
    const char* name;
    // Returns nothing, unlike `Case::push` above, because the reply text is made from the whole
    // stack and not from one item.
    std::function<void(stack&)> fill;
    std::string expected;  // "{id}" stands for the item's identifier
};

// The reply has three forms: status and reason for service code 13, the message with the
// identifier in parentheses for an internal error, and the bare message for the rest. The cases
// also show when the first form must not be used.
TEST(ReplyText, FromTheNewestItemOnly) {
    const std::vector<ReplyCase> cases = {
        {"status and reason", [](stack& s) { sv::push<sv::geral_result_category, 13>(s, 539u, std::string("Duplicidade")); },
         "539 - Duplicidade"},
        {"status missing",
         [](stack& s) {
             // Pushed by hand because `sv::push` for code 13 takes both the status and the reason.
             // With the status missing, the reply falls back to the category's message and does
             // not print half a pair.
             auto& it = s.push_item(sv::geral_result_category::instance(), 13);
             it.set_argument("receita_motivo", "x");
         },
         "A receita completou a operação mas o código status retornado indica que ocorreu um erro"},
        {"code 13 of another category",
         [](stack& s) {
             // Both arguments are present, so only the category differs from the first case. If
             // the choice were made by code number alone, the reply would be "1 - x" and not
             // "outra".
             auto& it = s.push_item(other_category::instance(), 13);
             it.set_argument("receita_codigo_status", "1").set_argument("receita_motivo", "x");
         },
         "outra"},
        {"status and reason below another item",
         [](stack& s) {
             // The order of the pushes is the point: code 13 lies under code 4, and the text must
             // come from the later one. Swapped, the reply would be "539 - Duplicidade".
             sv::push<sv::geral_result_category, 13>(s, 539u, std::string("Duplicidade"));
             sv::push<sv::geral_result_category, 4>(s);
         },
         "Servidor em standby"},
        {"internal error", [](stack& s) { st::push_erro_interno(s, std::string("op"), std::string("m")); },
         "Ocorreu um erro interno ({id})"},
        {"plain message", [](stack& s) { sv::push<sv::geral_result_category, 4>(s); }, "Servidor em standby"},
        {"older items ignored",
         [](stack& s) {
             // The same rule for an internal error: once another item is on top, neither its
             // message nor its identifier shows in the reply.
             st::push_erro_interno(s, std::string("op"), std::string("m"));
             sv::push<sv::geral_result_category, 6>(s, std::string("k"));
         },
         "O documento eletrônico não foi encontrado"},
    };
    for (const auto& c : cases) {
        stack s;
        c.fill(s);
        std::string expected = c.expected;
        // The identifier is made during the push, so the placeholder can be filled only after
        // `fill` has run. The one case with "{id}" pushes a single item, which is therefore what
        // `s.begin()` gives; 4 is the length of "{id}".
        if (auto pos = expected.find("{id}"); pos != std::string::npos)
            expected.replace(pos, 4, s.begin()->get_argument_value("codigo_erro_interno"));
        // The text is compared whole, so separators such as " - " and the parentheses around the
        // identifier are fixed here too.
        EXPECT_EQ(st::result_stack_message(s), expected) << c.name;
    }
}

}  // namespace
