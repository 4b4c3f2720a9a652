// Figures of the building of print pushes; prints, never fails a build.
//
// A print service that comes back after a day away finds its companies'
// queues full: each company with `jobs` e-mails and as many print jobs, of
// 100 documents of its own (a signed NF-e with its authorization, about
// 8 KB), the e-mails with a few hundred bytes of addresses. Its pushes are
// built as the print-service manager builds them, on this thread and its
// database connection: the first push of 128 KiB, the next ones of 900 KB
// (what a link of 30 KB/s takes in 30 s), each taken at once and marked
// sent. For each push: the time the building took, the rows it wrote with
// the marking (the server's Handler_update of the connection), the index
// and row reads it made (its Handler_read_*) and the jobs it carried; for a
// print service of one company, then of `empresas` (twenty unless told),
// the second beside the first. The print service names one printer, "hp",
// and its companies' print jobs are for any printer (NULL); then the same
// with a backlog no print service takes at the head of each company's
// print queue (`jobs` print jobs for a printer no print service names,
// more urgent than the others); then a print service that names no
// printer, whose companies' print jobs are for any printer, NULL and ""
// by turns, without and with that backlog; then one that names 1,000
// printers, its companies' print jobs spread over them. With `v8` the
// queues have the indexes of a version-8 database, which the daemon runs
// on when its update to version 9 was refused (and the 1,000 printers are
// left out).
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <tovra/core/cnpj.h>

#include "amostras.h"
#include "app/database.h"
#include "app/printermanager/lote.h"
#include "support/database.h"
#include "support/paths.h"

using Clock = std::chrono::steady_clock;
namespace erfb = lumo::erp::v0::erfb;
namespace impressao = tovra::app::impressao;

namespace {

constexpr int kDocumentos = 100;  // of each company
constexpr std::size_t kPrimeiro = 128 * 1024;
constexpr std::size_t kSeguintes = 900 * 1000;

[[noreturn]] void morrer(const std::string& why) {
    std::fprintf(stderr, "impressao_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string texto(const TOVRA::Sql::Error& erro) {
    std::string t = erro.condition().message();
    if (erro.driverError()) t += ": " + erro.driverError()->message().toStdString();
    return t;
}

TOVRA::Sql::Database& banco() {
    TOVRA::Sql::Error erro;
    auto& db = tovra::app::database::tovra_database(erro);
    if (erro) morrer("banco principal: " + texto(erro));
    return db;
}

void executar(TOVRA::Sql::Database& db, const QString& sql) {
    TOVRA::Sql::Error erro;
    db.executeQuery(sql, erro);
    if (erro) morrer(sql.left(120).toStdString() + ": " + texto(erro));
}

QString valor(TOVRA::Sql::Database& db, const QString& sql) {
    TOVRA::Sql::Error erro;
    auto r = db.executeQuery(sql, erro);
    if (erro || !r.fetch(erro)) morrer(sql.left(120).toStdString() + ": " + texto(erro));
    return r.record().value(std::uint64_t{0}).toString();
}

// The n-th company's CNPJ: its twelve first digits from n, then the check
// digits.
std::string cnpj_de(int n) {
    for (std::uint64_t c = (100000000ull + std::uint64_t(n)) * 100;; ++c) {
        tovra::core::cnpj cnpj;
        if (tovra::core::cnpj::is_valid(c) && cnpj.set_cnpj(c)) return cnpj.to_string();
    }
}

// One signed NF-e and its authorization, stored under the key; its copies
// are made with SQL.
QString documento_modelo(TOVRA::Sql::Database& db, TOVRA::Sql::Database& xml) {
    const auto doc = amostras::documento_assinado(erfb::modelo::nfe, 1);
    const QString k = QString::fromStdString(doc.get_chave_acesso().to_string());
    const std::string ns = "xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    const std::string resposta =
        "<protNFe " + ns + " versao=\"4.00\"><infProt><tpAmb>2</tpAmb><verAplic>SIM</verAplic><chNFe>" +
        k.toStdString() +
        "</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000123</nProt><digVal>abc=</digVal>"
        "<cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>";
    const std::string envio = amostras::texto(doc.get_xml());
    TOVRA::Sql::Error erro;
    auto st = xml.prepareStatement(
        "INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) VALUES (:c, :e, :r)", erro);
    if (!erro) st.bindValue("c", k, erro);
    if (!erro) st.bindValue("e", std::vector<unsigned char>(envio.begin(), envio.end()), erro);
    if (!erro) st.bindValue("r", std::vector<unsigned char>(resposta.begin(), resposta.end()), erro);
    if (!erro) st.execute(erro);
    if (erro) morrer("XML do modelo: " + texto(erro));
    executar(db, "INSERT INTO grupo (id, codigo, nome) VALUES (1, 1, 'g')");
    return k;
}

// The printers of a registration that names 1,000, and the SQL that
// spreads a company's print jobs (seq) over them.
constexpr int kImpressoras = 1000;
const char* const kUmaDasMil = "CONCAT('p', LPAD(1 + seq MOD 1000, 4, '0'))";

// The company number n (from 1) with its documents and its queues, its
// print jobs for the printer `impressora` (SQL, of seq), and `alheios`
// print jobs for a printer no print service names at the head of its print
// queue.
std::string empresa(TOVRA::Sql::Database& db, TOVRA::Sql::Database& xml, const QString& modelo, int n, int jobs,
                    const char* impressora, int alheios) {
    const std::string cnpj = cnpj_de(n);
    executar(db, QString("INSERT INTO empresa (idgrupo, cnpj, razao_social, uf, data_alteracao) VALUES (1, '%1', "
                         "'Empresa', 'SP', '2026-12-01 10:20:30')")
                     .arg(QString::fromStdString(cnpj)));
    const QString id = valor(db, "SELECT MAX(id) FROM empresa");
    executar(db, QString("INSERT INTO configuracao (idempresa, modo_emissao, versao_documento, ambiente) VALUES (%1, "
                         "1, 2, 2)")
                     .arg(id));
    // Keys of their own: the model's first 33 digits, the company and the document.
    const QString chave = QString("CONCAT('%1', LPAD(%2, 5, '0'), LPAD(seq, 6, '0'))").arg(modelo.left(33)).arg(n);
    executar(db, QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, codigo_numerico_interno, "
                         "tipo_emissao, situacao, chave, data_emissao, data_autorizacao, protocolo_autorizacao) "
                         "SELECT %1, 55, 1, seq, 7, 1, 4, %2, '2026-12-12 09:08:07', '2026-12-12 09:10:11', "
                         "'135260000000123' FROM seq_1_to_%3")
                     .arg(id, chave)
                     .arg(kDocumentos));
    executar(xml, QString("INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) SELECT %1, "
                          "xml_envio_autorizacao, xml_resposta_autorizacao FROM doce_xml, seq_1_to_%2 WHERE chave = "
                          "'%3'")
                      .arg(chave)
                      .arg(kDocumentos)
                      .arg(modelo));
    const QString da_vez = QString("CONCAT('%1', LPAD(%2, 5, '0'), LPAD(1 + seq MOD %3, 6, '0'))")
                               .arg(modelo.left(33))
                               .arg(n)
                               .arg(kDocumentos);
    executar(db, QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                         "tipo_documento) SELECT %1, %2, CONCAT('comprador', seq, '@exemplo.com.br'), "
                         "REPEAT('c', 200), '', 1, 10, 1 FROM seq_1_to_%3")
                     .arg(id, da_vez)
                     .arg(jobs));
    executar(db, QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) "
                         "SELECT %1, %2, 10, %3, 1, 1 FROM seq_1_to_%4")
                     .arg(id, da_vez, QLatin1String(impressora))
                     .arg(jobs));
    if (alheios > 0)
        executar(db, QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, copias) "
                             "SELECT %1, %2, 5, 'ninguem', 1, 1 FROM seq_1_to_%3")
                         .arg(id, da_vez)
                         .arg(alheios));
    return cnpj;
}

// The rows the connection has updated, and the index entries and rows it
// has read; each read of them may count some of its own, which `medir`
// takes off.
struct Contadores {
    long long escritas = 0;
    long long leituras = 0;
    Contadores operator-(const Contadores& o) const { return {escritas - o.escritas, leituras - o.leituras}; }
};
Contadores contadores(TOVRA::Sql::Database& db) {
    const QStringList v = valor(db,
                                "SELECT CONCAT_WS(' ', SUM(IF(VARIABLE_NAME = 'HANDLER_UPDATE', VARIABLE_VALUE, 0)), "
                                "SUM(IF(VARIABLE_NAME LIKE 'HANDLER\\_READ\\_%', VARIABLE_VALUE, 0))) "
                                "FROM information_schema.SESSION_STATUS")
                              .split(' ');
    if (v.size() != 2) morrer("contadores da sessão");
    return {v[0].toLongLong(), v[1].toLongLong()};
}

struct Figura {
    double ms = 0;
    long long linhas = 0;
    long long leituras = 0;
    std::size_t trabalhos = 0;
    std::size_t bytes = 0;
};

// `pushes` pushes to a print service of the companies and the printers,
// each taken at once.
std::vector<Figura> medir(const std::vector<std::string>& cnpjs, const std::vector<QString>& impressoras, int pushes) {
    auto& db = banco();
    tovra::app::printer_manager::conexao registro;
    for (const auto& t : cnpjs) {
        tovra::core::cnpj c;
        if (!c.set_cnpj(std::string_view(t))) morrer("CNPJ " + t);
        registro.cnpjs.push_back(c);
    }
    registro.impressoras = impressoras;
    registro.receberImpressoes = registro.receberEmails = true;
    std::unordered_set<std::uint64_t> emails, impressoes;
    const Contadores lida = contadores(db);
    const Contadores propria = contadores(db) - lida;
    std::vector<Figura> figuras;
    for (int i = 0; i < pushes; ++i) {
        Figura f;
        const Contadores antes = contadores(db);
        impressao::Reserva reserva;
        const auto inicio = Clock::now();
        const auto envio = impressao::montar(db, registro, true, i == 0 ? kPrimeiro : kSeguintes,
                                             64 * 1024 * 1024, 1000, impressao::EmEnvio{emails, impressoes}, reserva);
        f.ms = std::chrono::duration<double, std::milli>(Clock::now() - inicio).count();
        if (!impressao::marcar_enviados(db, reserva)) morrer("marcar enviados");
        impressao::EmEnvio{emails, impressoes}.tirar(reserva);
        const Contadores feitas = contadores(db) - antes - propria;
        f.linhas = feitas.escritas;
        f.leituras = feitas.leituras;
        f.trabalhos = reserva.size();
        f.bytes = envio.bytes;
        figuras.push_back(f);
    }
    return figuras;
}

// What one run of the two print services (one company, many) is made of.
struct Caso {
    const char* titulo;
    std::vector<QString> impressoras;  // of the registration
    const char* impressora;            // of each company's print jobs, SQL of seq
    bool alheios;                      // as many for a printer no print service names ahead of them
};

}  // namespace

int main(int argc, char** argv) {
    const int pushes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int jobs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3000;
    const int muitas = argc > 3 ? std::max(2, std::atoi(argv[3])) : 20;
    const bool v8 = argc > 4 && std::string(argv[4]) == "v8";
    qputenv("TOVRA_CONFIG_DIR", QByteArray::fromStdString(tovra::test::make_temp_dir("tovra-bench-config")));
    qputenv("TMPDIR", QByteArray::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    auto& par = tovra::test::DatabasePair::instance();
    if (!par.ready()) morrer(par.why());
    tovra::app::database::set_tovra_database_url(par.main_url());
    tovra::app::database::set_xml_database_url(par.xml_url());
    TOVRA::Sql::Error erro;
    auto& xml = tovra::app::database::xml_database(erro);
    if (erro) morrer("banco de XML: " + texto(erro));
    if (v8) {
        executar(banco(),
                 "ALTER TABLE email DROP KEY ix_email_pendentes, ADD KEY ix_email_pendentes (idempresa, "
                 "enviado, prioridade)");
        executar(banco(),
                 "ALTER TABLE impressao DROP KEY ix_impressao_pendentes, ADD KEY ix_impressao_pendentes "
                 "(idempresa, enviou, prioridade)");
    }

    std::vector<QString> mil;
    for (int i = 1; i <= kImpressoras; ++i) mil.push_back(QString("p%1").arg(i, 4, 10, QChar('0')));
    const Caso casos[] = {
        {"a print service naming \"hp\", print jobs for any printer (NULL)", {"hp"}, "NULL", false},
        {"the same, and ahead of each company's print jobs as many for a printer no print service names",
         {"hp"},
         "NULL",
         true},
        {"a print service naming no printer, print jobs for any printer (NULL and '' by turns)",
         {},
         "IF(seq MOD 2, NULL, '')",
         false},
        {"the same, and ahead of each company's print jobs as many for a printer no print service names",
         {},
         "IF(seq MOD 2, NULL, '')",
         true},
        {"a print service naming 1000 printers, print jobs spread over them", mil, kUmaDasMil, false},
    };
    std::printf(
        "print pushes, each company with %d e-mails and %d print jobs waiting; the first push %zu bytes, "
        "the next %zu%s\n",
        jobs, jobs, kPrimeiro, kSeguintes, v8 ? "; the queues' indexes of a version-8 database" : "");
    for (const Caso& caso : casos) {
        // On the indexes of a version 8, each look-up of a printer's groups
        // reads the company's whole queue: the 1,000 printers would take hours.
        if (v8 && caso.impressoras.size() > 1) continue;
        std::vector<std::vector<Figura>> medidas;
        for (const int empresas : {1, muitas}) {
            std::string why;
            if (!par.empty_tables(why)) morrer(why);
            auto& db = banco();
            const QString modelo = documento_modelo(db, xml);
            std::vector<std::string> cnpjs;
            for (int n = 1; n <= empresas; ++n)
                cnpjs.push_back(empresa(db, xml, modelo, n, jobs, caso.impressora, caso.alheios ? jobs : 0));
            executar(db, "ANALYZE TABLE email, impressao");
            medidas.push_back(medir(cnpjs, caso.impressoras, pushes));
        }
        std::printf("\n%s\n", caso.titulo);
        std::printf("%-5s | %-44s | %-44s\n", "push", "1 company", (std::to_string(muitas) + " companies").c_str());
        std::printf("%-5s | %9s %9s %9s %6s %7s | %9s %9s %9s %6s %7s\n", "", "build ms", "rows", "reads", "jobs", "KB",
                    "build ms", "rows", "reads", "jobs", "KB");
        for (int i = 0; i < pushes; ++i) {
            const Figura& um = medidas[0][std::size_t(i)];
            const Figura& muitos = medidas[1][std::size_t(i)];
            std::printf("%-5d | %9.1f %9lld %9lld %6zu %7zu | %9.1f %9lld %9lld %6zu %7zu\n", i + 1, um.ms, um.linhas,
                        um.leituras, um.trabalhos, um.bytes / 1000, muitos.ms, muitos.linhas, muitos.leituras,
                        muitos.trabalhos, muitos.bytes / 1000);
        }
        std::fflush(stdout);
    }
    return 0;
}
