// Rows per second of the data store: N documents saved (XML row, then the
// document row) and loaded again (document by key, then its XML pair)
// through DocumentoEletronico, beside the same statements prepared and run
// bare through MariaDB Connector/C on the same server in the same run.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/entidade/grupo.h"
#include "support/database.h"

using namespace TOVRA::App::Entidade;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void morrer(const std::string& why) {
    std::fprintf(stderr, "datastore_bench: %s\n", why.c_str());
    std::exit(1);
}

double segundos(Clock::time_point inicio) { return std::chrono::duration<double>(Clock::now() - inicio).count(); }

QString chave(const char* prefixo, int i) { return QString("%1%2").arg(prefixo).arg(i, 40, 10, QChar('0')); }

std::vector<std::uint8_t> xml(const char* raiz, int tamanho) {
    std::string s = std::string("<") + raiz + ">";
    s.append(static_cast<std::size_t>(tamanho), 'x');
    s += std::string("</") + raiz + ">";
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// ---- bare Connector/C ----

struct Bare {
    MYSQL* main = nullptr;
    MYSQL* xml = nullptr;

    static MYSQL* abrir(const QUrl& url) {
        MYSQL* m = mysql_init(nullptr);
        mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        const QByteArray user = url.userName().toUtf8(), pass = url.password(QUrl::FullyDecoded).toUtf8(),
                         host = url.host().toUtf8(), name = url.path().mid(1).toUtf8();
        if (!mysql_real_connect(m, host.constData(), user.constData(), pass.constData(), name.constData(),
                                static_cast<unsigned>(url.port()), nullptr, CLIENT_FOUND_ROWS))
            morrer(mysql_error(m));
        return m;
    }

    static MYSQL_STMT* preparar(MYSQL* m, const char* sql) {
        MYSQL_STMT* s = mysql_stmt_init(m);
        if (mysql_stmt_prepare(s, sql, static_cast<unsigned long>(std::strlen(sql)))) morrer(mysql_stmt_error(s));
        return s;
    }
};

MYSQL_BIND texto(const std::string& s) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(s.data());
    b.buffer_length = static_cast<unsigned long>(s.size());
    return b;
}
MYSQL_BIND blob(const std::vector<std::uint8_t>& v) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_BLOB;
    b.buffer = const_cast<std::uint8_t*>(v.data());
    b.buffer_length = static_cast<unsigned long>(v.size());
    return b;
}
template <typename T>
MYSQL_BIND numero(T& v, enum_field_types t) {
    MYSQL_BIND b{};
    b.buffer_type = t;
    b.buffer = &v;
    b.is_unsigned = true;
    return b;
}
MYSQL_BIND nulo() {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_NULL;
    return b;
}

void executar(MYSQL_STMT* s, std::vector<MYSQL_BIND>& binds) {
    if (mysql_stmt_bind_param(s, binds.data()) || mysql_stmt_execute(s)) morrer(mysql_stmt_error(s));
}

// Executes a SELECT and reads every column of every row as text.
void ler_tudo(MYSQL_STMT* s, std::vector<MYSQL_BIND>& binds) {
    executar(s, binds);
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    const unsigned n = mysql_num_fields(meta);
    my_bool max = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &max);
    mysql_stmt_store_result(s);
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> buffers(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
        buffers[i].resize(std::max<unsigned long>(f[i].max_length, 128));
        out[i] = MYSQL_BIND{};
        out[i].buffer_type = MYSQL_TYPE_STRING;
        out[i].buffer = buffers[i].data();
        out[i].buffer_length = static_cast<unsigned long>(buffers[i].size());
        out[i].length = &lens[i];
        out[i].is_null = &nulls[i];
    }
    mysql_stmt_bind_result(s, out.data());
    while (mysql_stmt_fetch(s) == 0) {
    }
    mysql_stmt_free_result(s);
    mysql_free_result(meta);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int tamanho = 6000;  // bytes of each XML, about an NF-e
    auto& pair = tovra::test::DatabasePair::instance();
    if (!pair.ready()) morrer(pair.why());

    TOVRA::Sql::Database db, xmldb;
    TOVRA::Sql::Error error;
    if (!db.connect(pair.main_url(), error) || !xmldb.connect(pair.xml_url(), error)) morrer("connect");
    Grupo grupo(1, "bench");
    Grupo::persistir(grupo, db, error);
    tovra::core::cnpj cnpj;
    cnpj.set_cnpj(std::uint64_t{11222333000181ull});
    Empresa empresa(grupo, cnpj);
    empresa.setUf("SP");
    empresa.setModoEmissao(tovra::app::modo_emissao::normal);
    empresa.setVersaoDocumento(tovra::app::versao_documento::v4_00);
    empresa.setAmbiente(tovra::app::ambiente::homologacao);
    if (!Empresa::persistir(empresa, db, error)) morrer("company");

    const auto envio = xml("NFe", tamanho), resposta = xml("protNFe", tamanho);
    const QDateTime emissao(QDate(2024, 3, 1), QTime(10, 0));

    // Repositories.
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        DocumentoEletronico d(empresa, chave("R", i), tovra::app::modelo_nota::nfe, 1, static_cast<unsigned>(i), 1);
        d.setSituacao(tovra::app::situacao_documento::autorizado);
        d.setDataEmissao(emissao);
        const ColunaXml colunas[] = {{"xml_envio_autorizacao", &envio, nullptr, false},
                                     {"xml_resposta_autorizacao", &resposta, nullptr, false},
                                     {nullptr, nullptr, nullptr, false}};
        if (!DocumentoEletronico::salvarXml(xmldb, d, colunas, error) || !d.persistir(db, error)) morrer("save");
    }
    const double repoSave = segundos(t0);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::vector<std::uint8_t> e, r;
        auto d = DocumentoEletronico::carregar(db, chave("R", i), error);
        if (!d || !DocumentoEletronico::carregarXmlAutorizacao(xmldb, d->chave(), e, r, error)) morrer("load");
    }
    const double repoLoad = segundos(t0);

    // The same statements, bare.
    Bare bare;
    bare.main = Bare::abrir(pair.main_url());
    bare.xml = Bare::abrir(pair.xml_url());
    MYSQL_STMT* sonda = Bare::preparar(
        bare.xml,
        "SELECT ISNULL(xml_envio_autorizacao) AS xml_envio_autorizacao, ISNULL(xml_resposta_autorizacao) AS "
        "xml_resposta_autorizacao FROM doce_xml WHERE chave = ?");
    MYSQL_STMT* insXml = Bare::preparar(
        bare.xml, "INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) VALUES (?, ?, ?)");
    MYSQL_STMT* insDoc = Bare::preparar(
        bare.main,
        "INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, codigo_numerico_interno, tipo_emissao, "
        "situacao, chave, data_emissao, data_autorizacao, protocolo_autorizacao, numero_recibo, motivo,data_cancelamento, "
        "protocolo_cancelamento, data_autorizacao_carta_correcao, protocolo_carta_correcao) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    MYSQL_STMT* selDoc = Bare::preparar(
        bare.main,
        "SELECT id, idempresa, modelo, serie, numero, codigo_numerico_interno, tipo_emissao, situacao, chave, "
        "data_emissao, data_autorizacao, protocolo_autorizacao, numero_recibo, motivo, data_cancelamento, "
        "protocolo_cancelamento, data_autorizacao_carta_correcao, protocolo_carta_correcao FROM documento_eletronico "
        "WHERE chave = ?");
    MYSQL_STMT* selXml = Bare::preparar(
        bare.xml, "SELECT xml_envio_autorizacao,xml_resposta_autorizacao FROM doce_xml WHERE chave = ?");

    std::uint64_t idempresa = empresa.id();
    std::uint32_t modelo = 55, serie = 1, um = 1;
    std::uint8_t tipo = 1;
    std::uint16_t situacao = 4;
    MYSQL_TIME quando{};
    quando.year = 2024;
    quando.month = 3;
    quando.day = 1;
    quando.hour = 10;
    quando.time_type = MYSQL_TIMESTAMP_DATETIME;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string k = chave("B", i).toStdString();
        std::uint32_t num = static_cast<std::uint32_t>(i);
        std::vector<MYSQL_BIND> p1 = {texto(k)};
        ler_tudo(sonda, p1);
        std::vector<MYSQL_BIND> p2 = {texto(k), blob(envio), blob(resposta)};
        executar(insXml, p2);
        MYSQL_BIND data{};
        data.buffer_type = MYSQL_TYPE_DATETIME;
        data.buffer = &quando;
        std::vector<MYSQL_BIND> p3 = {numero(idempresa, MYSQL_TYPE_LONGLONG), numero(modelo, MYSQL_TYPE_LONG),
                                      numero(serie, MYSQL_TYPE_LONG), numero(num, MYSQL_TYPE_LONG),
                                      numero(um, MYSQL_TYPE_LONG), numero(tipo, MYSQL_TYPE_TINY),
                                      numero(situacao, MYSQL_TYPE_SHORT), texto(k), data, nulo(), nulo(), nulo(),
                                      nulo(), nulo(), nulo(), nulo(), nulo()};
        executar(insDoc, p3);
    }
    const double bareSave = segundos(t0);
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string k = chave("B", i).toStdString();
        std::vector<MYSQL_BIND> p = {texto(k)};
        ler_tudo(selDoc, p);
        ler_tudo(selXml, p);
    }
    const double bareLoad = segundos(t0);
    for (MYSQL_STMT* s : {sonda, insXml, insDoc, selDoc, selXml}) mysql_stmt_close(s);
    mysql_close(bare.main);
    mysql_close(bare.xml);

    std::printf("datastore_bench: %d documents, XMLs of %d bytes each\n", n, tamanho);
    std::printf("%-28s %12s %12s %8s\n", "operation", "repository/s", "bare C/s", "ratio");
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "save (XML row, document)", n / repoSave, n / bareSave,
                bareSave / repoSave);
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "load (document, XML pair)", n / repoLoad, n / bareLoad,
                bareLoad / repoLoad);
    std::printf("(ratio = repository rate / bare rate; 1.00 = no overhead)\n");
    return 0;
}
