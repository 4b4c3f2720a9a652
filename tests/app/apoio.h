// What the company tests share: a fixture on a fresh database with the log
// kept in memory, companies stored with or without a certificate row, a
// thread that cannot reach the database, and triggers that make a write fail.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/entidade/empresa.h"
#include "support/database.h"
#include "support/pki.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tovra::test::companies {

tovra::core::cnpj cnpj_de(const std::string& texto);

// "category:code" of every item, newest first.
std::vector<std::string> itens(const lumo::core::v0::result::stack& s);
// The value of an argument of the newest item, "" when absent.
std::string argumento(const lumo::core::v0::result::stack& s, const std::string& nome);

// Runs fn on a new thread whose connection to the main database cannot be
// opened (the URL points at a closed port), then restores the URL.
void sem_banco(const std::function<void()>& fn);

// Makes every INSERT (or UPDATE) on a table fail while it lives.
class FalhaNaTabela {
public:
    FalhaNaTabela(TOVRA::Sql::Database& db, const QString& tabela, const QString& evento = QStringLiteral("INSERT"),
                  const QString& condicao = QStringLiteral("TRUE"));
    ~FalhaNaTabela();

private:
    TOVRA::Sql::Database& db_;
};

// Statements for DatabaseTest::exec and scalar. The buyer's e-mail job of a
// stored document (the row Brisel request 20 stores for its company) as
// the print services leave it once they sent it: enviado = 1.
QString sql_email_enviado(const std::string& chave);
// `enviado` of each e-mail job of the key, in id order ("0,1"; "<NULL>"
// without one).
QString sql_emails(const std::string& chave);

// Stores a group (code 1, unless it exists), a company of the state
// (homologação, mode 0, layout 4.00) and, when p12 is not empty, its
// certificate row. Empty, with why set, when a write fails. For fixtures
// and benchmarks alike.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> cadastrar_empresa(TOVRA::Sql::Database& db,
                                                                         const std::string& cnpj, const QString& uf,
                                                                         const std::vector<unsigned char>& p12,
                                                                         const std::string& senha, std::string& why);

// For a benchmark: the test binary's emptied database pair, its URLs stored
// for the daemon's per-thread connections, and empresa1 of the test PKI
// stored in SP with its certificate. Empty, with why set, on failure.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> preparar_empresa_pki(std::string& why);

class CompaniesTest : public DatabaseTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Stores a group, a company of the state (homologação, mode 0, version 1)
    // and, when p12 is not empty, its certificate row.
    TOVRA::App::Entidade::Empresa cadastrar(const std::string& cnpj, const QString& uf = QStringLiteral("SP"),
                                            const std::vector<unsigned char>& p12 = {},
                                            const std::string& senha = {});
    // The same with the test PKI company's container and password.
    TOVRA::App::Entidade::Empresa cadastrar_pki(const std::string& nome, const QString& uf = QStringLiteral("SP"));

    static std::vector<lumo::log::v0::record> registros(const std::string& categoria);
    // Texts of the records of a category at a level, in order.
    static std::vector<std::string> textos(const std::string& categoria, lumo::log::v0::level nivel);
    static std::string valor(const lumo::log::v0::record& r, const std::string& nome);

    QString linha(const QString& consulta) { return scalar(main_db(), consulta); }
};

}  // namespace tovra::test::companies
