// Declaration stripping, the XML error text, XML files, the comparison of
// digests and the in-memory archive device.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>

#include "app/status.h"
#include "app/vectordevice.h"
#include "app/xmldocumento.h"
#include "support/paths.h"

using namespace tovra::app;
using lumo::core::v0::byte_array;

namespace {

byte_array b(std::string_view s) { return byte_array(s); }

TEST(XmlDocumento, RemoverDeclaracao) {
    const struct {
        std::string_view entrada, saida;
    } casos[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<NFe/>", "<NFe/>"},
        {"<?xml version=\"1.0\"?> \t\n<a/>\n", "<a/>\n"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n", ""},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>"},
        {" <?xml version=\"1.0\"?><a/>", " <?xml version=\"1.0\"?><a/>"},
        {"<?xml version=\"1.0\"", "<?xml version=\"1.0\""},
    };
    for (const auto& c : casos) EXPECT_EQ(remover_declaracao_xml(b(c.entrada)).to_string(), c.saida) << c.entrada;
}

TEST(XmlDocumento, TextoErro) {
    lumo::core::v0::result::stack s;
    status::push_erro_interno(s, "op", "mensagem");
    const std::string texto = texto_erro_xml(s).to_string();
    EXPECT_EQ(texto.rfind("***ERRO AO TENTAR CONVERTER O DOCUMENTO DA RECEITA PARA UM XML***\nOcorreu um erro interno", 0), 0u)
        << texto;
    EXPECT_NE(texto.find("codigo_erro_interno: {"), std::string::npos);
    EXPECT_EQ(texto_erro_xml(lumo::core::v0::result::stack()).to_string(),
              "***ERRO AO TENTAR CONVERTER O DOCUMENTO DA RECEITA PARA UM XML***");
}

TEST(XmlDocumento, SalvarArquivo) {
    const std::string dados = tovra::test::make_temp_dir("tovra-xmldir");
    ::setenv("TOVRA_DATA_DIR", dados.c_str(), 1);
    std::string caminho;
    ASSERT_TRUE(salvar_arquivo_xml("nota", b("<a>1</a>"), caminho));
    EXPECT_EQ(caminho, dados + "/xml/nota.xml");
    ASSERT_TRUE(salvar_arquivo_xml("nota", b("<b/>"), caminho));
    QFile f(QString::fromStdString(caminho));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "<b/>");

    // A name that would leave the XML folder is refused.
    for (const char* nome : {"../fora", "a/b", "..", ""}) {
        std::string c = "intocado";
        EXPECT_FALSE(salvar_arquivo_xml(nome, b("<a/>"), c)) << nome;
        EXPECT_EQ(c, "intocado");
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dados + "/fora.xml")));

    // An element that cannot become a document leaves the error text in the file.
    lumo::xml::v0::element invalido("nome inválido");
    ASSERT_TRUE(salvar_arquivo_xml("erro", invalido, caminho));
    QFile e(QString::fromStdString(caminho));
    ASSERT_TRUE(e.open(QIODevice::ReadOnly));
    EXPECT_TRUE(e.readAll().startsWith("***ERRO AO TENTAR CONVERTER O DOCUMENTO DA RECEITA PARA UM XML***"));

    lumo::xml::v0::element ok("NFe");
    ASSERT_TRUE(salvar_arquivo_xml("ok", ok, caminho));
    QFile o(QString::fromStdString(caminho));
    ASSERT_TRUE(o.open(QIODevice::ReadOnly));
    EXPECT_EQ(o.readAll(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFe/>");
}

// DigestValue and digVal texts are base64: the blanks a file adds around or
// inside them are not part of the value, in every comparison.
TEST(XmlDocumento, DigestComparadoComoValor) {
    const std::string valor = "T3V0cmFOb3RhRGVPdXRyb0NOUEo=";
    EXPECT_EQ(valor_digest("\n  T3V0cmFOb3RhRGVP\r\n\tdXRyb0NOUEo= \n"), valor);
    EXPECT_EQ(valor_digest(" \t\r\n"), "");

    const struct {
        const char* caso;
        std::string a, b;
        bool mesmo, outra;  // mesmo_digest(a, b), digval_de_outra_nota(a, b)
    } casos[] = {
        {"iguais", valor, valor, true, false},
        {"quebra de linha e brancos em volta de um", "\n      " + valor + "\n    ", valor, true, false},
        {"brancos em volta de ambos", " " + valor + "\t", "\r\n" + valor + "\n", true, false},
        {"quebra de linha dentro de um", "T3V0cmFOb3Rh\nRGVPdXRyb0NOUEo=", valor, true, false},
        {"outro valor", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", valor, false, true},
        {"outro valor com brancos em volta", "\n AAAAAAAAAAAAAAAAAAAAAAAAAAA= \n", " " + valor, false, true},
        {"maiúsculas e minúsculas contam", "t3v0cmFOb3RhRGVPdXRyb0NOUEo=", valor, false, true},
        {"um vazio", "", valor, false, false},
        {"um só de brancos", " \n ", valor, false, false},
        {"ambos vazios", "", "", false, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        EXPECT_EQ(mesmo_digest(c.a, c.b), c.mesmo);
        EXPECT_EQ(mesmo_digest(c.b, c.a), c.mesmo);
        EXPECT_EQ(digval_de_outra_nota(c.a, c.b), c.outra);
        EXPECT_EQ(digval_de_outra_nota(c.b, c.a), c.outra);
    }
}

TEST(VectorDevice, AbreEscreveFechaELeituraFalha) {
    std::vector<unsigned char> destino = {'x'};
    vector_device_impl device(&destino);
    device.open();
    EXPECT_TRUE(destino.empty());
    EXPECT_EQ(device.write("abc", 3), 3);
    EXPECT_EQ(device.write("", 0), 0);
    device.close();
    EXPECT_EQ(std::string(destino.begin(), destino.end()), "abc");
    device.open();
    EXPECT_TRUE(destino.empty());

    lumo::core::v0::result::stack s;
    s.push_item(status::geral_result_category::instance(), 2);
    char buffer[4];
    EXPECT_EQ(device.read(buffer, sizeof buffer, s), 0);
    ASSERT_EQ(s.size(), 1u);  // replaced, not pushed on top
    EXPECT_EQ(s.get_value(), 1);
    EXPECT_STREQ(s.top().get_argument_value("reason"), "unsupported read operation (download xml)");
    EXPECT_NE(s.top().get_argument_value("codigo_erro_interno"), nullptr);
}

TEST(VectorDevice, ArquivoCompletoNoVetor) {
    std::vector<unsigned char> destino;
    vector_device_impl device(&destino);
    lumo::core::v0::result::stack s;
    {
        lumo::archive::v0::writer w(device);
        w.set_format(lumo::archive::v0::writer::format_tar, s);
        w.add_filter(lumo::archive::v0::writer::filter_gzip, s);
        lumo::archive::v0::entry e;
        e.set_name("chave-nfe.xml");
        e.set_size(4);
        auto ew = w.add_entry(e, s);
        ew.write_data("<a/>", 4, s);
        ew.finish(s);
        w.finish(s);
    }
    ASSERT_TRUE(s.has_succeeded());
    struct archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    ASSERT_EQ(archive_read_open_memory(a, destino.data(), destino.size()), ARCHIVE_OK);
    struct archive_entry* entry;
    ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    EXPECT_STREQ(archive_entry_pathname(entry), "chave-nfe.xml");
    archive_read_free(a);
}

}  // namespace
