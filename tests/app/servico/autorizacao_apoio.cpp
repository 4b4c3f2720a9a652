/*
 * Builds the notes, service entries and database readers that the authorization tests share, and
 * redirects the service to private folders and a simulated tax authority. A note goes from nota()
 * through xml_de() into entrada(), which gives the service its input; autorizar() runs that whole
 * path and checks the stored row. The readers then look at the outcome from three sides: the
 * document row, the XML row and the simulator's request log, which is searched as text. SetUp()
 * has to run first, because it fills the simulator pointer that sefaz() dereferences.
 */
#include "autorizacao_apoio.h"

#include <QDir>
#include <cstdlib>
#include <regex>

#include <tovra/util/util.h>

#include "amostras.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/cartacorrecao.h"
#include "support/paths.h"

namespace tovra::test::servico {

using lumo::erp::v0::fiscal::nota_fiscal;

void AutorizacaoTest::SetUp() {
    companies::CompaniesTest::SetUp();
    // A function-local static runs its initializer once per process, so the tests of one binary
    // share these folders and the environment variables keep pointing at them from the first
    // SetUp() on.
    static const std::string dados = [] {
        std::string dir = make_temp_dir("tovra-servico-dados");
        ::setenv("TOVRA_DATA_DIR", dir.c_str(), 1);
        QDir().mkpath(QString::fromStdString(dir + "/xml"));
        // The companies' CA bundles live below the temporary folder, named
        // by CNPJ: other test binaries running at the same time write
        // bundles of the same test companies with other CAs.
        const std::string tmp = make_temp_dir("tovra-servico-tmp");
        ::setenv("TMPDIR", tmp.c_str(), 1);
        return dir;
    }();
    (void)dados;
    sefaz_ = &amostras::simulador();
    // Failure series left by an earlier test end here.
    for (const auto uf : {estado::SP, estado::BA}) {
        for (const auto servico : tovra::app::servicos_receita) {
            // The standby manager is a singleton that outlives a test. Without a recorded success,
            // failures that one test provokes would still count for the next one in the same
            // state; SP and BA are the states these tests issue in.
            tovra::app::gerenciador_standby::monitor_falhas m(uf, servico);
            m.set_gerenciador(&tovra::app::gerenciador_standby::instance());
            m.registrar_sucesso();
        }
    }
}

TOVRA::App::Entidade::Empresa AutorizacaoTest::instalar(const QString& uf) { return cadastrar_pki("empresa1", uf); }

nota_fiscal AutorizacaoTest::nota(erfb::modelo modelo, std::uint32_t numero, estado uf, erfb::tipo_emissao tipo) {
    nota_fiscal n = amostras::nota(modelo, numero);
    n.ide.uf = uf;
    n.ide.tipo_emissao = tipo;
    // The layout asks for the contingency start and its reason when the emission type is not
    // normal. The start is the issue date itself, so it cannot fall after the issue.
    if (tipo != erfb::tipo_emissao::normal) {
        n.ide.data_contingencia = n.ide.data_emissao;
        n.ide.justificativa_contingencia = "SISTEMA DA RECEITA FORA DO AR NO MOMENTO DA EMISSAO";
    }
    return n;
}

lumo::xml::v0::document AutorizacaoTest::xml_de(const nota_fiscal& n, bool so_inf) {
    lumo::core::v0::result::stack s;
    const auto d = lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        n, lumo::erp::v0::erfb::nfe::versao::v4_00, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    lumo::xml::v0::document xml;
    auto nfe = d.get_xml();
    // The bare infNFe is taken out of the NFe element, and value() relies on that child being
    // there.
    if (so_inf) {
        xml.append_node(nfe.find_child("infNFe").value(), s);
    } else {
        xml.append_node(nfe, s);
    }
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    return xml;
}

tovra::app::servico::autorizacao_entrada AutorizacaoTest::entrada(const nota_fiscal& n) {
    tovra::app::servico::autorizacao_entrada e;
    e.chave = n.get_chave_44_digitos();
    e.cnpj = companies::cnpj_de(cnpj_empresa);
    e.xml = xml_de(n);
    // Model 55 has no QR code, so its token and CSC stay unset.
    if (n.ide.modelo == erfb::modelo::nfce) {
        e.id_token = std::string(id_token);
        e.csc = std::string(csc);
    }
    return e;
}

std::string AutorizacaoTest::autorizar(erfb::modelo modelo, std::uint32_t numero) {
    const auto n = nota(modelo, numero);
    auto e = entrada(n);
    e.envio_email = 1;
    lumo::core::v0::result::stack s;
    tovra::app::servico::autorizacao(e, s);
    // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a value.
    // The key comes back even when the authorization failed.
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(situacao(n.get_chave_44_digitos()), 8u);
    return n.get_chave_44_digitos();
}

void AutorizacaoTest::corrigir(const std::string& chave) {
    tovra::app::servico::carta_correcao_entrada e;
    e.cnpj = companies::cnpj_de(cnpj_empresa);
    e.chave = chave;
    e.sequencia = 1;
    e.correcao = "Correcao do endereco do destinatario para a rua certa";
    lumo::core::v0::result::stack s;
    tovra::app::servico::carta_correcao(e, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
}

unsigned AutorizacaoTest::situacao(const std::string& chave) {
    TOVRA::Sql::Error error;
    // A missing row and a failed query are told apart: the first gives 0, the second also fails
    // the test.
    const auto d = TOVRA::App::Entidade::DocumentoEletronico::carregar(main_db(), QString::fromStdString(chave), error);
    EXPECT_FALSE(error) << describe(error);
    return d ? static_cast<unsigned>(d->situacao()) : 0;
}

void AutorizacaoTest::mudar_situacao(const std::string& chave, unsigned flag) {
    // Turns the flag into its bit number plus one: 8 is 1 << 3 and gives 4, 128 is 1 << 7 and
    // gives 8. The flag must be a single bit, since a value that matches none of the first eight
    // ends as 9.
    int codigo = 1;
    while (codigo < 9 && (1u << (codigo - 1)) != flag) ++codigo;
    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = %1 WHERE chave = '%2'")
                        .arg(codigo)
                        .arg(QString::fromStdString(chave)));
}

QString AutorizacaoTest::coluna(const std::string& chave, const char* nome) {
    // A column name cannot be a bound value, so it is written into the SQL text and has to be a
    // plain identifier.
    return scalar(main_db(), QString("SELECT %1 FROM documento_eletronico WHERE chave = '%2'")
                                 .arg(QLatin1String(nome), QString::fromStdString(chave)));
}

QString AutorizacaoTest::coluna_xml(const std::string& chave, const char* nome) {
    return scalar(xml_db(),
                  QString("SELECT %1 FROM doce_xml WHERE chave = '%2'").arg(QLatin1String(nome), QString::fromStdString(chave)));
}

int AutorizacaoTest::requisicoes(const std::string& servico) {
    const std::string todas = sefaz().requests();
    // Matches the whole quoted name, with the spacing the simulator writes in its JSON.
    const std::string marca = "\"servico\": \"" + servico + "\"";
    int n = 0;
    for (auto p = todas.find(marca); p != std::string::npos; p = todas.find(marca, p + 1)) ++n;
    return n;
}

std::vector<double> AutorizacaoTest::momentos(const std::string& servico) {
    // Each record holds its "momento" before its "servico".
    const std::string todas = sefaz().requests();
    std::vector<double> out;
    // Group 1 is the time. The two fields must be neighbours in the record, and the name enters
    // the pattern unescaped.
    const std::regex re("\"momento\": ([0-9.]+), \"servico\": \"" + servico + "\"");
    for (std::sregex_iterator it(todas.begin(), todas.end(), re), fim; it != fim; ++it)
        out.push_back(std::stod((*it)[1].str()));
    return out;
}

std::string AutorizacaoTest::arquivo_xml(const std::string& nome) {
    return TOVRA::Util::GetFilePath(TOVRA::Util::XmlLocation, QString::fromStdString(nome)).toStdString();
}

std::string descrever(const lumo::core::v0::result::stack& s) { return amostras::descrever(s); }

}  // namespace tovra::test::servico
