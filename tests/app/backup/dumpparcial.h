// A database of the test server whose dump the real mysqldump gives up
// part-way: its first table holds a row with the words of the dump's
// trailer, as any client's text may, and its view names a table that was
// dropped, which mysqldump cannot describe (it stops with status 2 after
// writing the tables before it). Made when the object is, dropped with it.
#pragma once

#include <QString>
#include <string>

#include <tovra/sql/database.h>

#include "support/database.h"

namespace tovra::test {

class BaseDumpParcial {
public:
    explicit BaseDumpParcial(TOVRA::Sql::Database& db)
        : db_(db), nome_(DatabasePair::instance().main_name() + "_parcial") {
        const QString n = "`" + nome_ + "`";
        for (const QString& s :
             {"DROP DATABASE IF EXISTS " + n, "CREATE DATABASE " + n, "CREATE TABLE " + n + ".a_nota (texto TEXT)",
              "INSERT INTO " + n + ".a_nota VALUES ('infCpl: -- Dump completed on 2026-12-12 10:00:00')",
              "CREATE TABLE " + n + ".b_item (id INT)",
              "CREATE VIEW " + n + ".c_vista AS SELECT id FROM " + n + ".b_item", "DROP TABLE " + n + ".b_item"}) {
            TOVRA::Sql::Error erro;
            db_.executeQuery(s, erro);
            if (erro) {
                erro_ = DatabaseTest::describe(erro) + " in: " + s.toStdString();
                return;
            }
        }
    }
    ~BaseDumpParcial() {
        TOVRA::Sql::Error erro;
        db_.executeQuery("DROP DATABASE IF EXISTS `" + nome_ + "`", erro);
    }
    BaseDumpParcial(const BaseDumpParcial&) = delete;
    BaseDumpParcial& operator=(const BaseDumpParcial&) = delete;

    const QString& nome() const { return nome_; }
    // Empty when the database is ready; else what failed.
    const std::string& erro() const { return erro_; }

private:
    TOVRA::Sql::Database& db_;
    QString nome_;
    std::string erro_;
};

}  // namespace tovra::test
