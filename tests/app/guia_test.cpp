// The walkthrough of docs/grpc.md ("Your first company, step by step") as a
// user pastes it in the client's terminal: each of its shell blocks that
// works in the client's folder runs with bash in the checkout, with the
// ports and the key filled in, against the real daemon and the simulated
// authority of the fixture. What the blocks print and write is checked, the
// XMLs against the official schemas; so is the example note they send.
#include "daemonfiscal.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <regex>
#include <sstream>

#include "amostras.h"
#include "support/pki.h"

namespace {

std::string ler(const std::string& caminho) {
    std::ifstream f(caminho);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The ```sh blocks of the walkthrough, in order.
std::vector<std::string> blocos_do_guia() {
    const std::string doc = ler(tovra::test::source_dir() + "/docs/grpc.md");
    const auto inicio = doc.find("## Your first company, step by step");
    if (inicio == std::string::npos) return {};
    const std::string secao = doc.substr(inicio, doc.find("\n## ", inicio + 1) - inicio);
    std::vector<std::string> blocos;
    std::istringstream linhas(secao);
    std::string linha, bloco;
    bool dentro = false;
    while (std::getline(linhas, linha)) {
        if (!dentro && linha == "```sh") {
            dentro = true;
            bloco.clear();
        } else if (dentro && linha == "```") {
            dentro = false;
            blocos.push_back(bloco);
        } else if (dentro) {
            bloco += linha + "\n";
        }
    }
    return blocos;
}

// The check digit of an access key's first 43 digits (mod 11, weights 2 to 9
// from the right).
int digito_verificador(const std::string& chave43) {
    int soma = 0;
    for (std::size_t i = 0; i < chave43.size(); ++i) soma += (chave43[chave43.size() - 1 - i] - '0') * int(2 + i % 8);
    return soma % 11 < 2 ? 0 : 11 - soma % 11;
}

std::string campo(const std::string& xml, const std::string& nome) {
    std::smatch m;
    return std::regex_search(xml, m, std::regex("<" + nome + ">([^<]*)<")) ? m[1].str() : std::string();
}

class GuiaTest : public tovra::test::DaemonFiscalTest {
protected:
    // Runs one block as pasted, G and KEY standing for the daemon's gRPC port
    // and the key; its output (standard output and error).
    std::string colar(std::string bloco, const std::string& chave = "") {
        if (bloco.find("<<'") == std::string::npos) {
            bloco = std::regex_replace(bloco, std::regex("\\bG\\b"), std::to_string(daemon_->grpc_port()));
            bloco = std::regex_replace(bloco, std::regex("\\bKEY\\b"), chave);
        }
        QProcess bash;
        QProcessEnvironment ambiente = QProcessEnvironment::systemEnvironment();
        ambiente.insert("TOVRA_LOCAL_DIR", QString::fromStdString(local_));
        bash.setProcessEnvironment(ambiente);
        bash.setWorkingDirectory(QString::fromStdString(tovra::test::source_dir()));
        bash.setProcessChannelMode(QProcess::MergedChannels);
        bash.start("bash", {"-e", "-c", QString::fromStdString(bloco)});
        EXPECT_TRUE(bash.waitForFinished(300000)) << bloco;
        const std::string saida = bash.readAll().toStdString();
        EXPECT_EQ(bash.exitStatus(), QProcess::NormalExit) << bloco << saida;
        EXPECT_EQ(bash.exitCode(), 0) << bloco << saida;
        return saida;
    }

    std::string local_ = tovra::test::make_temp_dir("tovra-guia");
};

// The client's blocks install the company (installed already by the
// fixture: the script says so), authorize the example NFC-e with the CSC the
// simulator checks its QR code against, cancel it and read it back, and
// authorize the example NF-e.
TEST_F(GuiaTest, TheClientBlocksAuthorizeCancelAndRetrieveTheExampleNotes) {
    std::vector<std::string> cliente;
    for (const auto& b : blocos_do_guia())
        if (b.find("$TOVRA_LOCAL_DIR/cliente") != std::string::npos) cliente.push_back(b);
    // Generate and write the two scripts; run the first; authorize; cancel and
    // retrieve; authorize the NF-e.
    ASSERT_EQ(cliente.size(), 6u);
    const std::string script = cliente[2];
    std::smatch csc, token;
    ASSERT_TRUE(std::regex_search(script, csc, std::regex("CSC = \"([^\"]*)\""))) << script;
    ASSERT_TRUE(std::regex_search(script, token, std::regex("ID_TOKEN = \"([^\"]*)\""))) << script;
    sefaz().set_csc(kCnpj, token[1].str(), csc[1].str());
    // The simulator's PKI, where the walkthrough's first script looks for the company's certificate.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(local_ + "/receita")));
    ASSERT_TRUE(QFile::link(QString::fromStdString(tovra::test::test_pki().dir),
                            QString::fromStdString(local_ + "/receita/pki")));

    colar(cliente[0]);
    std::string saida = colar(cliente[1]);
    EXPECT_NE(saida.find("A empresa já está cadastrada"), std::string::npos) << saida;
    EXPECT_NE(saida.find("vencimento: "), std::string::npos) << saida;

    colar(script);
    saida = colar(cliente[3]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(saida, m, std::regex("Autorizar ([0-9]{44}): 100 "))) << saida;
    const std::string chave = m[1].str();
    const std::string pasta = local_ + "/cliente/" + chave;
    const std::string proc = ler(pasta + "-nfeProc.xml");
    EXPECT_EQ(amostras::validar(proc, "procNFe_v4.00.xsd"), "") << proc;
    for (const char* acrescimo : {"<infNFeSupl><qrCode>", "</qrCode><urlChave>", "<Signature ", "<protNFe "})
        EXPECT_NE(proc.find(acrescimo), std::string::npos) << acrescimo << "\n" << proc;
    EXPECT_NE(saida.find("qrcode http"), std::string::npos) << saida;

    saida = colar(cliente[4], chave);
    EXPECT_NE(saida.find("Cancelar " + chave + ": 135 "), std::string::npos) << saida;
    EXPECT_NE(saida.find("RecuperarXml " + chave + ": SITUACAO_DOCUMENTO_CANCELADO"), std::string::npos) << saida;
    EXPECT_EQ(amostras::validar(ler(pasta + "-cancelamento.xml"), "procEventoNFe_v1.00.xsd"), "");
    EXPECT_EQ(amostras::validar(ler(pasta + "-cancelamento-recuperado.xml"), "procEventoNFe_v1.00.xsd"), "");
    EXPECT_EQ(ler(pasta + "-nfeProc-recuperado.xml"), proc);
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), 1);

    saida = colar(cliente[5]);
    ASSERT_TRUE(std::regex_search(saida, m,
                                  std::regex("Autorizar ([0-9]{44}): 100 Autorizado o uso da NF-e, "
                                             "SITUACAO_DOCUMENTO_AUTORIZADO")))
        << saida;
    const std::string chave_nfe = m[1].str();
    EXPECT_EQ(chave_nfe.substr(20, 2), "55");
    EXPECT_EQ(saida.find("qrcode"), std::string::npos) << saida;
    const std::string proc_nfe = ler(local_ + "/cliente/" + chave_nfe + "-nfeProc.xml");
    EXPECT_EQ(amostras::validar(proc_nfe, "procNFe_v4.00.xsd"), "") << proc_nfe;
    for (const char* parte : {"<mod>55</mod>", "</emit><dest><CNPJ>", "<Signature ", "<cStat>100</cStat>"})
        EXPECT_NE(proc_nfe.find(parte), std::string::npos) << parte << "\n" << proc_nfe;
    EXPECT_EQ(proc_nfe.find("infNFeSupl"), std::string::npos) << proc_nfe;
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 2);
}

// Checks that the note's Id is the key of its own fields, with the check
// digit that cDV carries too.
void verificar_chave(const std::string& xml) {
    std::smatch id;
    ASSERT_TRUE(std::regex_search(xml, id, std::regex("Id=\"NFe([0-9]{44})\""))) << xml;
    const std::string dh = campo(xml, "dhEmi");
    ASSERT_GE(dh.size(), 7u);
    char chave[64];
    std::snprintf(chave, sizeof chave, "%s%s%s%s%02d%03d%09d%s%s", campo(xml, "cUF").c_str(), dh.substr(2, 2).c_str(),
                  dh.substr(5, 2).c_str(), campo(xml, "CNPJ").c_str(), std::stoi(campo(xml, "mod")),
                  std::stoi(campo(xml, "serie")), std::stoi(campo(xml, "nNF")), campo(xml, "tpEmis").c_str(),
                  campo(xml, "cNF").c_str());
    const std::string chave43 = chave;
    ASSERT_EQ(chave43.size(), 43u) << chave43;
    EXPECT_EQ(id[1].str(), chave43 + std::to_string(digito_verificador(chave43)));
    EXPECT_EQ(campo(xml, "cDV"), id[1].str().substr(43));
}

// The check digits of a 14-digit CNPJ (mod 11, weights 2 to 9 from the right).
bool cnpj_valido(const std::string& cnpj) {
    if (!std::regex_match(cnpj, std::regex("[0-9]{14}"))) return false;
    for (std::size_t n : {12u, 13u}) {
        int soma = 0;
        for (std::size_t i = 0; i < n; ++i) soma += (cnpj[n - 1 - i] - '0') * int(2 + i % 8);
        if (cnpj[n] - '0' != (soma % 11 < 2 ? 0 : 11 - soma % 11)) return false;
    }
    return true;
}

// The example notes as the docs show them are consistent ones: the Id is
// the key of the note's own fields, with the right check digit, and the
// NF-e's recipient has a CNPJ with the right check digits.
TEST(GuiaExemplo, TheExampleNotesCarryTheirOwnKey) {
    for (const char* arquivo : {"nfce-homologacao.xml", "nfe-homologacao.xml"}) {
        SCOPED_TRACE(arquivo);
        const std::string xml = ler(tovra::test::source_dir() + "/docs/exemplos/" + arquivo);
        verificar_chave(xml);
        EXPECT_TRUE(cnpj_valido(campo(xml, "CNPJ")));
    }
    const std::string nfe = ler(tovra::test::source_dir() + "/docs/exemplos/nfe-homologacao.xml");
    std::smatch dest;
    ASSERT_TRUE(std::regex_search(nfe, dest, std::regex("<dest>\\s*<CNPJ>([0-9]*)<"))) << nfe;
    EXPECT_TRUE(cnpj_valido(dest[1].str())) << dest[1].str();
}

}  // namespace
