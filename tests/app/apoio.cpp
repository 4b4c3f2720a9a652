/*
 * Prepares the database and log state that company tests rely on, and reads it back.
 * cadastrar_empresa does the storing and reports a failure through why without raising a test
 * failure itself, so the fixture's cadastrar and the benchmark's preparar_empresa_pki both build
 * on it; cadastrar turns why into a test failure. The fault helpers change shared state, the main
 * database URL or a trigger, and undo it when they end. The log readers filter records captured in
 * memory, and SetUp starts that capture only after the base fixture's own set-up.
 */
#include "support/memorylog.h"
#include "apoio.h"

#include <QUrl>
#include <thread>

#include "app/database.h"
#include "app/entidade/certificado.h"
#include "app/entidade/grupo.h"

namespace tovra::test::companies {

// A rejected text marks the test as failed but does not stop it: the caller still receives the
// object.
tovra::core::cnpj cnpj_de(const std::string& texto) {
    tovra::core::cnpj c;
    if (!c.set_cnpj(std::string_view(texto))) ADD_FAILURE() << "CNPJ inválido no teste: " << texto;
    return c;
}

std::vector<std::string> itens(const lumo::core::v0::result::stack& s) {
    std::vector<std::string> out;
    for (const auto& it : s) out.push_back(std::string(it.get_category().name()) + ":" + std::to_string(it.get_value()));
    return out;
}

// The top item is read only on a failed stack, and an argument that is absent comes back as a null
// pointer, which must not reach std::string.
std::string argumento(const lumo::core::v0::result::stack& s, const std::string& nome) {
    if (!s.has_failed()) return {};
    const char* v = s.top().get_argument_value(nome);
    return v ? v : "";
}

// Connections are kept per thread, so the caller's open one would hide the bad URL; a new thread
// has to open its own. The join comes before the URL is restored, so that fn runs entirely under
// the bad one.
void sem_banco(const std::function<void()>& fn) {
    QUrl ruim = DatabasePair::instance().main_url();
    ruim.setHost(QStringLiteral("127.0.0.1"));
    ruim.setPort(1);
    tovra::app::database::set_tovra_database_url(ruim);
    std::thread t(fn);
    t.join();
    tovra::app::database::set_tovra_database_url(DatabasePair::instance().main_url());
}

QString sql_email_enviado(const std::string& chave) {
    // The stored kind is the Email::TipoDocumento value plus one: model 65 gives 4 (NFCe = 3), any
    // other model 1 (NFe = 0). As the row is selected from documento_eletronico, a key without a
    // document inserts nothing.
    return QString(
               "INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, enviado, "
               "tipo_documento) SELECT idempresa, chave, 'comprador@example.com', '', '', 1, 9, 1, "
               "IF(modelo = 65, 4, 1) FROM documento_eletronico WHERE chave = '%1'")
        .arg(QString::fromStdString(chave));
}

QString sql_emails(const std::string& chave) {
    return QString("SELECT GROUP_CONCAT(enviado ORDER BY id) FROM email WHERE chave = '%1'")
        .arg(QString::fromStdString(chave));
}

// The trigger name is fixed, so the first DROP clears one left behind by an interrupted run, and a
// second live object would replace the first one's trigger. The condition is pasted into the
// trigger's IF, so it can test columns of the row through NEW or OLD. The database must outlive
// this object, whose destructor uses it.
FalhaNaTabela::FalhaNaTabela(TOVRA::Sql::Database& db, const QString& tabela, const QString& evento,
                             const QString& condicao)
    : db_(db) {
    TOVRA::Sql::Error error;
    db_.executeQuery(QStringLiteral("DROP TRIGGER IF EXISTS tovra_teste_falha"), error);
    db_.executeQuery(QStringLiteral("CREATE TRIGGER tovra_teste_falha BEFORE %1 ON %2 FOR EACH ROW "
                                    "IF %3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'falha de teste'; END IF")
                         .arg(evento, tabela, condicao),
                     error);
    EXPECT_FALSE(error) << DatabaseTest::describe(error);
}

FalhaNaTabela::~FalhaNaTabela() {
    TOVRA::Sql::Error error;
    db_.executeQuery(QStringLiteral("DROP TRIGGER IF EXISTS tovra_teste_falha"), error);
}

void CompaniesTest::SetUp() {
    DatabaseTest::SetUp();
    tovra::test::start_memory_log();
}

void CompaniesTest::TearDown() { tovra::test::stop_memory_log(); }

lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> cadastrar_empresa(TOVRA::Sql::Database& db,
                                                                         const std::string& cnpj, const QString& uf,
                                                                         const std::vector<unsigned char>& p12,
                                                                         const std::string& senha, std::string& why) {
    using namespace TOVRA::App::Entidade;
    TOVRA::Sql::Error error;
    auto grupo = Grupo::carregarPorCodigo(db, 1, error);
    // No group and no error means that code 1 is not stored yet. A failed read skips the creation,
    // and a failed write leaves grupo empty, so the single check below covers both.
    if (!grupo && !error) {
        Grupo novo(1, QStringLiteral("Grupo de teste"));
        if (Grupo::persistir(novo, db, error)) grupo = novo;
    }
    if (!grupo) {
        why = "grupo: " + DatabaseTest::describe(error);
        return {};
    }
    tovra::core::cnpj numero;
    if (!numero.set_cnpj(std::string_view(cnpj))) {
        why = "CNPJ inválido: " + cnpj;
        return {};
    }
    // The order is group, company, certificate, each built from the one before. Nothing here rolls
    // back: a failure at the certificate leaves the group and the company stored.
    Empresa empresa(grupo.value(), numero);
    empresa.setUf(uf);
    empresa.setRazaoSocial(QStringLiteral("EMPRESA DE TESTE"));
    empresa.setVersaoDocumento(tovra::app::versao_documento::v4_00);
    if (!Empresa::persistir(empresa, db, error)) {
        why = "empresa: " + DatabaseTest::describe(error);
        return {};
    }
    if (!p12.empty()) {
        Certificado certificado(empresa);
        certificado.setDadosPkcs12(lumo::core::v0::byte_array(p12.data(), p12.size()));
        certificado.setSenha(senha);
        if (!Certificado::persistir(certificado, db, error)) {
            why = "certificado: " + DatabaseTest::describe(error);
            return {};
        }
    }
    return empresa;
}

lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> preparar_empresa_pki(std::string& why) {
    auto& pair = DatabasePair::instance();
    if (!pair.ready()) {
        why = pair.why();
        return {};
    }
    if (!pair.empty_tables(why)) return {};
    // Both URLs are set before tovra_database is called, since the connection it opens for this
    // thread depends on them.
    tovra::app::database::set_tovra_database_url(pair.main_url());
    tovra::app::database::set_xml_database_url(pair.xml_url());
    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    if (error) {
        why = "sem conexão: " + DatabaseTest::describe(error);
        return {};
    }
    const auto& c = test_pki().empresa("empresa1");
    return cadastrar_empresa(db, c.cnpj, QStringLiteral("SP"), read_file_bytes(c.p12), c.password, why);
}

TOVRA::App::Entidade::Empresa CompaniesTest::cadastrar(const std::string& cnpj, const QString& uf,
                                                       const std::vector<unsigned char>& p12, const std::string& senha) {
    std::string why;
    auto empresa = cadastrar_empresa(main_db(), cnpj, uf, p12, senha, why);
    if (!empresa) {
        ADD_FAILURE() << why;
        // The test goes on after the failure, so the caller gets a company built in memory only,
        // with the same CNPJ.
        return TOVRA::App::Entidade::Empresa(TOVRA::App::Entidade::Grupo(1, QStringLiteral("Grupo de teste")),
                                             cnpj_de(cnpj));
    }
    return empresa.value();
}

TOVRA::App::Entidade::Empresa CompaniesTest::cadastrar_pki(const std::string& nome, const QString& uf) {
    const auto& c = test_pki().empresa(nome);
    return cadastrar(c.cnpj, uf, read_file_bytes(c.p12), c.password);
}

std::vector<lumo::log::v0::record> CompaniesTest::registros(const std::string& categoria) {
    std::vector<lumo::log::v0::record> out;
    for (auto& r : lumo::log::v0::memory_records())
        if (r.category == categoria) out.push_back(std::move(r));
    return out;
}

// The level must match exactly: asking for warnings does not return errors.
std::vector<std::string> CompaniesTest::textos(const std::string& categoria, lumo::log::v0::level nivel) {
    std::vector<std::string> out;
    for (const auto& r : registros(categoria))
        if (r.severity == nivel) out.push_back(r.text);
    return out;
}

// The first argument of that name wins; an absent one and an empty one both give "".
std::string CompaniesTest::valor(const lumo::log::v0::record& r, const std::string& nome) {
    for (const auto& [n, v] : r.arguments)
        if (n == nome) return v;
    return {};
}

}  // namespace tovra::test::companies
