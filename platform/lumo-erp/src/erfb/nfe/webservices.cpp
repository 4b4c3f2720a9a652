#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <lumo/log/v0/log.h>

#include "erfb/nfe/servico/falhas.h"

namespace lumo::erp::v0::erfb::nfe {

namespace {

// One line of the table: empty filters match anything. "{servico}" in the
// address is replaced by the service name.
struct regra {
    std::vector<std::string> ufs;
    int tp_amb = 0;
    int modelo = 0;
    int servidor = -1;
    std::string servico;
    std::string url;
    // Why the address may not take a web-service call ("" when it may). A
    // refused rule still matches those calls and fails them: a later rule,
    // written for other requests, never takes them in its place.
    std::string recusa;
};

// Where the loader reports the rules it refuses.
const lumo::log::v0::category categoria_log{"tovra.webservices"};

// The NFC-e consultation addresses are texts written into the document, not
// addresses the clients call: most states publish them as http.
bool endereco_de_consulta(const std::string& servico) { return servico == "NFCeQRCode" || servico == "NFCeURLChave"; }

// An authorizer's addresses: base per environment and the path of each of
// the six services (in the order of servicos below).
struct autorizador {
    const char* producao;
    const char* homologacao;
    const char* caminhos[6];
};

const char* const servicos[6] = {servico_autorizacao, servico_retorno_autorizacao, servico_consulta_protocolo,
                                 servico_inutilizacao,  servico_recepcao_evento,     servico_status};

const char* const caminhos_asmx_svrs[6] = {
    "NfeAutorizacao/NFeAutorizacao4.asmx", "NfeRetAutorizacao/NFeRetAutorizacao4.asmx",
    "NfeConsulta/NfeConsulta4.asmx",       "nfeinutilizacao/nfeinutilizacao4.asmx",
    "recepcaoevento/recepcaoevento4.asmx", "NfeStatusServico/NfeStatusServico4.asmx"};
const char* const caminhos_asmx_an[6] = {
    "NFeAutorizacao4/NFeAutorizacao4.asmx",         "NFeRetAutorizacao4/NFeRetAutorizacao4.asmx",
    "NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx", "NFeInutilizacao4/NFeInutilizacao4.asmx",
    "NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx",   "NFeStatusServico4/NFeStatusServico4.asmx"};
const char* const caminhos_nomes[6] = {"NFeAutorizacao4",       "NFeRetAutorizacao4", "NFeConsultaProtocolo4",
                                       "NFeInutilizacao4",      "NFeRecepcaoEvento4", "NFeStatusServico4"};
const char* const caminhos_am_mt[6] = {"NfeAutorizacao4", "NfeRetAutorizacao4", "NfeConsulta4",
                                       "NfeInutilizacao4", "RecepcaoEvento4",   "NfeStatusServico4"};
const char* const caminhos_sp[6] = {"nfeautorizacao4.asmx",       "nferetautorizacao4.asmx",
                                    "nfeconsultaprotocolo4.asmx", "nfeinutilizacao4.asmx",
                                    "nferecepcaoevento4.asmx",    "nfestatusservico4.asmx"};

struct entrada_autorizador {
    const char* nome;
    const char* producao;
    const char* homologacao;
    const char* const* caminhos;
};

// NF-e (model 55) authorizers.
const entrada_autorizador autorizadores_nfe[] = {
    {"AM", "https://nfe.sefaz.am.gov.br/services2/services/", "https://homnfe.sefaz.am.gov.br/services2/services/",
     caminhos_am_mt},
    {"BA", "https://nfe.sefaz.ba.gov.br/webservices/", "https://hnfe.sefaz.ba.gov.br/webservices/", caminhos_asmx_an},
    {"GO", "https://nfe.sefaz.go.gov.br/nfe/services/", "https://homolog.sefaz.go.gov.br/nfe/services/",
     caminhos_nomes},
    {"MG", "https://nfe.fazenda.mg.gov.br/nfe2/services/", "https://hnfe.fazenda.mg.gov.br/nfe2/services/",
     caminhos_nomes},
    {"MS", "https://nfe.sefaz.ms.gov.br/ws/", "https://hom.nfe.sefaz.ms.gov.br/ws/", caminhos_nomes},
    {"MT", "https://nfe.sefaz.mt.gov.br/nfews/v2/services/", "https://homologacao.sefaz.mt.gov.br/nfews/v2/services/",
     caminhos_am_mt},
    {"PE", "https://nfe.sefaz.pe.gov.br/nfe-service/services/", "https://nfehomolog.sefaz.pe.gov.br/nfe-service/services/",
     caminhos_nomes},
    {"PR", "https://nfe.sefa.pr.gov.br/nfe/", "https://homologacao.nfe.sefa.pr.gov.br/nfe/", caminhos_nomes},
    {"RS", "https://nfe.sefazrs.rs.gov.br/ws/", "https://nfe-homologacao.sefazrs.rs.gov.br/ws/", caminhos_asmx_svrs},
    {"SP", "https://nfe.fazenda.sp.gov.br/ws/", "https://homologacao.nfe.fazenda.sp.gov.br/ws/", caminhos_sp},
    {"SVAN", "https://www.sefazvirtual.fazenda.gov.br/", "https://hom.sefazvirtual.fazenda.gov.br/", caminhos_asmx_an},
    {"SVRS", "https://nfe.svrs.rs.gov.br/ws/", "https://nfe-homologacao.svrs.rs.gov.br/ws/", caminhos_asmx_svrs},
    {"SVC-AN", "https://www.svc.fazenda.gov.br/", "https://hom.svc.fazenda.gov.br/", caminhos_asmx_an},
    {"SVC-RS", "https://nfe.svrs.rs.gov.br/ws/", "https://nfe-homologacao.svrs.rs.gov.br/ws/", caminhos_asmx_svrs},
    {"AN", "https://www.nfe.fazenda.gov.br/", "https://hom1.nfe.fazenda.gov.br/", caminhos_asmx_an},
};

// NFC-e (model 65) authorizers.
const entrada_autorizador autorizadores_nfce[] = {
    {"AM", "https://nfce.sefaz.am.gov.br/nfce-services/services/",
     "https://homnfce.sefaz.am.gov.br/nfce-services/services/", caminhos_am_mt},
    {"GO", "https://nfe.sefaz.go.gov.br/nfe/services/", "https://homolog.sefaz.go.gov.br/nfe/services/",
     caminhos_nomes},
    {"MG", "https://nfce.fazenda.mg.gov.br/nfce/services/", "https://hnfce.fazenda.mg.gov.br/nfce/services/",
     caminhos_nomes},
    {"MS", "https://nfce.sefaz.ms.gov.br/ws/", "https://hom.nfce.sefaz.ms.gov.br/ws/", caminhos_nomes},
    {"MT", "https://nfce.sefaz.mt.gov.br/nfcews/services/", "https://homologacao.sefaz.mt.gov.br/nfcews/services/",
     caminhos_am_mt},
    {"PR", "https://nfce.sefa.pr.gov.br/nfce/", "https://homologacao.nfce.sefa.pr.gov.br/nfce/", caminhos_nomes},
    {"SP", "https://nfce.fazenda.sp.gov.br/ws/", "https://homologacao.nfce.fazenda.sp.gov.br/ws/", caminhos_sp},
    {"SVRS", "https://nfce.svrs.rs.gov.br/ws/", "https://nfce-homologacao.svrs.rs.gov.br/ws/", caminhos_asmx_svrs},
};

const char* const ufs_svrs_nfe[] = {"AC", "AL", "AP", "CE", "DF", "ES", "PA", "PB",
                                    "PI", "RJ", "RN", "RO", "RR", "SC", "SE", "TO"};

// The authorizer that serves a state for a model and server.
std::string autorizador_de(const std::string& uf, int modelo, int servidor) {
    if (uf == "AN") return "AN";
    if (modelo == 65) {
        if (servidor != 0) return "";
        for (const auto& a : autorizadores_nfce)
            if (uf == a.nome) return uf;
        return "SVRS";
    }
    if (servidor == 1) return "SVC-RS";
    if (servidor == 2) return "SVC-AN";
    if (uf == "MA") return "SVAN";
    for (const char* s : ufs_svrs_nfe)
        if (uf == s) return "SVRS";
    for (const auto& a : autorizadores_nfe)
        if (uf == a.nome) return uf;
    return "";
}

// NFC-e consultation addresses per state, as the states publish them for
// the QR code (version 2) and for urlChave: production, then homologation.
// The authority refuses a QR code whose address is not its own, so every
// state is listed; none is derived from a pattern.
struct enderecos_nfce {
    const char* uf;
    const char* qrcode[2];
    const char* consulta[2];
};
const enderecos_nfce consulta_nfce[] = {
    {"AC", {"http://www.sefaznet.ac.gov.br/nfce/qrcode", "http://www.hml.sefaznet.ac.gov.br/nfce/qrcode"},
     {"www.sefaznet.ac.gov.br/nfce/consulta", "www.hml.sefaznet.ac.gov.br/nfce/consulta"}},
    {"AL", {"http://nfce.sefaz.al.gov.br/QRCode/consultarNFCe.jsp", "http://nfce.sefaz.al.gov.br/QRCode/consultarNFCe.jsp"},
     {"www.sefaz.al.gov.br/nfce/consulta", "www.sefaz.al.gov.br/nfce/consulta"}},
    {"AM", {"https://sistemas.sefaz.am.gov.br/nfceweb/consultarNFCe.jsp",
            "https://sistemas.sefaz.am.gov.br/nfceweb-hom/consultarNFCe.jsp"},
     {"www.sefaz.am.gov.br/nfce/consulta", "www.sefaz.am.gov.br/nfce/consulta"}},
    {"AP", {"https://www.sefaz.ap.gov.br/nfce/nfcep.php", "https://www.sefaz.ap.gov.br/nfcehml/nfce.php"},
     {"www.sefaz.ap.gov.br/nfce/consulta", "www.sefaz.ap.gov.br/nfce/consulta"}},
    {"BA", {"http://nfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx", "http://hnfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx"},
     {"http://www.sefaz.ba.gov.br/nfce/consulta", "http://hinternet.sefaz.ba.gov.br/nfce/consulta"}},
    {"CE", {"http://nfce.sefaz.ce.gov.br/pages/ShowNFCe.html", "http://nfceh.sefaz.ce.gov.br/pages/ShowNFCe.html"},
     {"www.sefaz.ce.gov.br/nfce/consulta", "www.sefaz.ce.gov.br/nfce/consulta"}},
    {"DF", {"http://www.fazenda.df.gov.br/nfce/qrcode", "http://www.fazenda.df.gov.br/nfce/qrcode"},
     {"www.fazenda.df.gov.br/nfce/consulta", "www.fazenda.df.gov.br/nfce/consulta"}},
    {"ES", {"http://app.sefaz.es.gov.br/ConsultaNFCe/qrcode.aspx", "http://homologacao.sefaz.es.gov.br/ConsultaNFCe/qrcode.aspx"},
     {"www.sefaz.es.gov.br/nfce/consulta", "www.sefaz.es.gov.br/nfce/consulta"}},
    {"GO", {"https://nfe.sefaz.go.gov.br/nfeweb/sites/nfce/danfeNFCe",
            "https://nfewebhomolog.sefaz.go.gov.br/nfeweb/sites/nfce/danfeNFCe"},
     {"www.sefaz.go.gov.br/nfce/consulta", "www.sefaz.go.gov.br/nfce/consulta"}},
    {"MA", {"http://www.nfce.sefaz.ma.gov.br/portal/consultarNFCe.jsp",
            "http://www.hom.nfce.sefaz.ma.gov.br/portal/consultarNFCe.jsp"},
     {"www.sefaz.ma.gov.br/nfce/consulta", "www.sefaz.ma.gov.br/nfce/consulta"}},
    {"MG", {"https://portalsped.fazenda.mg.gov.br/portalnfce/sistema/qrcode.xhtml",
            "https://hportalsped.fazenda.mg.gov.br/portalnfce/sistema/qrcode.xhtml"},
     {"https://portalsped.fazenda.mg.gov.br/portalnfce", "https://hportalsped.fazenda.mg.gov.br/portalnfce"}},
    {"MS", {"http://www.dfe.ms.gov.br/nfce/qrcode", "http://www.dfe.ms.gov.br/nfce/qrcode"},
     {"http://www.dfe.ms.gov.br/nfce/consulta", "http://www.dfe.ms.gov.br/nfce/consulta"}},
    {"MT", {"http://www.sefaz.mt.gov.br/nfce/consultanfce", "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce"},
     {"http://www.sefaz.mt.gov.br/nfce/consultanfce", "http://homologacao.sefaz.mt.gov.br/nfce/consultanfce"}},
    {"PA", {"https://appnfc.sefa.pa.gov.br/portal/view/consultas/nfce/nfceForm.seam",
            "https://appnfc.sefa.pa.gov.br/portal-homologacao/view/consultas/nfce/nfceForm.seam"},
     {"www.sefa.pa.gov.br/nfce/consulta", "www.sefa.pa.gov.br/nfce/consulta"}},
    {"PB", {"http://www.sefaz.pb.gov.br/nfce", "http://www.sefaz.pb.gov.br/nfcehom"},
     {"www.sefaz.pb.gov.br/nfce/consulta", "www.sefaz.pb.gov.br/nfcehom"}},
    {"PE", {"http://nfce.sefaz.pe.gov.br/nfce/consulta", "http://nfcehomolog.sefaz.pe.gov.br/nfce/consulta"},
     {"nfce.sefaz.pe.gov.br/nfce/consulta", "nfce.sefaz.pe.gov.br/nfce/consulta"}},
    {"PI", {"http://www.sefaz.pi.gov.br/nfce/qrcode", "http://www.sefaz.pi.gov.br/nfce/qrcode"},
     {"www.sefaz.pi.gov.br/nfce/consulta", "www.sefaz.pi.gov.br/nfce/consulta"}},
    {"PR", {"http://www.fazenda.pr.gov.br/nfce/qrcode", "http://www.fazenda.pr.gov.br/nfce/qrcode"},
     {"http://www.fazenda.pr.gov.br/nfce/consulta", "http://www.fazenda.pr.gov.br/nfce/consulta"}},
    {"RJ", {"https://consultadfe.fazenda.rj.gov.br/consultaNFCe/QRCode",
            "http://www4.fazenda.rj.gov.br/consultaNFCe/QRCode"},
     {"www.fazenda.rj.gov.br/nfce/consulta", "www.fazenda.rj.gov.br/nfce/consulta"}},
    {"RN", {"http://nfce.set.rn.gov.br/consultarNFCe.aspx", "http://hom.nfce.set.rn.gov.br/consultarNFCe.aspx"},
     {"www.set.rn.gov.br/nfce/consulta", "www.set.rn.gov.br/nfce/consulta"}},
    {"RO", {"http://www.nfce.sefin.ro.gov.br/consultanfce/consulta.jsp",
            "http://www.nfce.sefin.ro.gov.br/consultanfce/consulta.jsp"},
     {"www.sefin.ro.gov.br/nfce/consulta", "www.sefin.ro.gov.br/nfce/consulta"}},
    {"RR", {"https://www.sefaz.rr.gov.br/servlet/qrcode", "http://200.174.88.103:8080/nfce/servlet/qrcode"},
     {"www.sefaz.rr.gov.br/nfce/consulta", "www.sefaz.rr.gov.br/nfce/consulta"}},
    {"RS", {"https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx", "https://www.sefaz.rs.gov.br/NFCE/NFCE-COM.aspx"},
     {"www.sefaz.rs.gov.br/nfce/consulta", "www.sefaz.rs.gov.br/nfce/consulta"}},
    {"SC", {"https://sat.sef.sc.gov.br/nfce/consulta", "https://hom.sat.sef.sc.gov.br/nfce/consulta"},
     {"https://sat.sef.sc.gov.br/nfce/consulta", "https://hom.sat.sef.sc.gov.br/nfce/consulta"}},
    {"SE", {"http://www.nfce.se.gov.br/nfce/qrcode", "http://www.hom.nfe.se.gov.br/nfce/qrcode"},
     {"http://www.nfce.se.gov.br/nfce/consulta", "http://www.hom.nfe.se.gov.br/nfce/consulta"}},
    {"SP", {"https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx",
            "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx"},
     {"https://www.nfce.fazenda.sp.gov.br/NFCeConsultaPublica",
      "https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica"}},
    {"TO", {"http://www.sefaz.to.gov.br/nfce/qrcode", "http://homologacao.sefaz.to.gov.br/nfce/qrcode"},
     {"www.sefaz.to.gov.br/nfce/consulta", "www.sefaz.to.gov.br/nfce/consulta"}},
};

std::string url_consulta_nfce(const std::string& uf, int tp_amb, const std::string& servico) {
    bool qrcode = servico == "NFCeQRCode";
    int i = tp_amb == 1 ? 0 : 1;
    for (const auto& e : consulta_nfce)
        if (uf == e.uf) return qrcode ? e.qrcode[i] : e.consulta[i];
    return "";
}

std::string url_embutida(const std::string& uf, int tp_amb, int modelo, int servidor, const std::string& servico) {
    if (servico == "NFCeQRCode" || servico == "NFCeURLChave")
        return modelo == 65 && servidor == 0 && (tp_amb == 1 || tp_amb == 2) ? url_consulta_nfce(uf, tp_amb, servico)
                                                                             : "";
    std::string nome = autorizador_de(uf, modelo, servidor);
    if (nome.empty() || (tp_amb != 1 && tp_amb != 2)) return "";
    int indice = -1;
    for (int i = 0; i < 6; ++i)
        if (servico == servicos[i]) indice = i;
    if (indice < 0) return "";
    const auto* begin = modelo == 65 && nome != "AN" ? std::begin(autorizadores_nfce) : std::begin(autorizadores_nfe);
    const auto* end = modelo == 65 && nome != "AN" ? std::end(autorizadores_nfce) : std::end(autorizadores_nfe);
    for (const auto* a = begin; a != end; ++a)
        if (nome == a->nome) return std::string(tp_amb == 1 ? a->producao : a->homologacao) + a->caminhos[indice];
    return "";
}

struct tabela {
    std::mutex mutex;
    bool carregada = false;       // guarded by mutex
    bool do_arquivo = false;      // guarded by mutex
    std::string erro;             // guarded by mutex: why the file was refused
    std::vector<regra> regras;    // guarded by mutex
};

tabela& instancia() {
    static tabela t;
    return t;
}

std::string caminho_arquivo() {
    const char* dir = std::getenv("TOVRA_CONFIG_DIR");
    return std::string(dir && *dir ? dir : "/etc/tovra") + "/sefaz-webservices.json";
}

int ler_ambiente(const QJsonValue& v) {
    if (v.isDouble()) return v.toInt();
    QString s = v.toString().toLower();
    if (s == "producao" || s == "1") return 1;
    if (s == "homologacao" || s == "2") return 2;
    return -1;
}

int ler_servidor(const QJsonValue& v) {
    if (v.isDouble()) return v.toInt();
    QString s = v.toString().toLower();
    if (s == "normal") return 0;
    if (s == "svc-rs") return 1;
    if (s == "svc-an") return 2;
    return -2;
}

// Why a web-service address cannot carry a signed document with the
// client certificate; "" when it can. It must be https with a host, and
// hold no user or password (they would travel to the server in a header)
// and no blank, control character or backslash (which readers of URLs take
// apart differently).
std::string motivo_recusa(const std::string& url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return "o endereço contém espaço ou caractere de controle";
        if (c == '\\') return "o endereço contém uma barra invertida";
    }
    const std::string esquema = "https://";
    if (!QString::fromStdString(url).startsWith(QString::fromStdString(esquema), Qt::CaseInsensitive))
        return "o endereço não é https";
    std::string autoridade = url.substr(esquema.size(), url.find_first_of("/?#", esquema.size()) - esquema.size());
    if (autoridade.find('@') != std::string::npos) return "o endereço contém usuário ou senha";
    std::string::size_type fim_host = autoridade.find(':');
    if (!autoridade.empty() && autoridade.front() == '[') {
        fim_host = autoridade.find(']');
        if (fim_host == std::string::npos) return "o endereço não tem host válido";
        ++fim_host;
        if (fim_host < autoridade.size() && autoridade[fim_host] != ':') return "o endereço não tem host válido";
    }
    std::string host = autoridade.substr(0, fim_host);
    if (host.empty() || host == "[]") return "o endereço não tem host";
    if (fim_host != std::string::npos && fim_host < autoridade.size()) {
        std::string porta = autoridade.substr(fim_host + 1);
        if (porta.empty() || porta.size() > 5 || porta.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(porta) < 1 || std::stoi(porta) > 65535)
            return "o endereço tem porta inválida";
    }
    return "";
}

// The address as it may be logged: a user and password are left out.
std::string url_para_log(const std::string& url) {
    std::string::size_type inicio = url.find("://");
    inicio = inicio == std::string::npos ? 0 : inicio + 3;
    std::string::size_type arroba = url.find('@', inicio);
    if (arroba == std::string::npos || arroba > url.find_first_of("/?#", inicio)) return url;
    return url.substr(0, inicio) + "***" + url.substr(arroba);
}

std::string texto_json(const QJsonValue& v) {
    if (v.isUndefined()) return "*";
    if (v.isString()) return v.toString().toStdString();
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
}

// Marks a rule whose address cannot take a web-service call and logs it
// with what it matches, so that the operator finds the line in the file.
void conferir_endereco(regra& r, int numero, const QJsonObject& o) {
    if (endereco_de_consulta(r.servico) || r.url.empty()) return;
    std::string motivo = motivo_recusa(r.url);
    if (motivo.empty()) return;
    r.recusa = "regra " + std::to_string(numero) + " de " + caminho_arquivo() + " recusada: " + motivo;
    std::string aviso = r.servico.empty() ? "; para NFCeQRCode e NFCeURLChave a regra continua valendo" : "";
    lumo::log::v0::error(categoria_log, "Regra de sefaz-webservices.json recusada para os web services" + aviso)
            .add_argument("arquivo", caminho_arquivo())
            .add_argument("regra", std::to_string(numero))
            .add_argument("uf", texto_json(o.value("uf")))
            .add_argument("ambiente", texto_json(o.value("ambiente")))
            .add_argument("modelo", texto_json(o.value("modelo")))
            .add_argument("servidor", texto_json(o.value("servidor")))
            .add_argument("servico", texto_json(o.value("servico")))
            .add_argument("url", url_para_log(r.url))
            .add_argument("motivo", motivo)
        << lumo::log::v0::flush;
}

// Loads the file into t (mutex held). No file: the built-in table.
void carregar(tabela& t) {
    t.carregada = true;
    t.do_arquivo = false;
    t.erro.clear();
    t.regras.clear();
    QFile f(QString::fromStdString(caminho_arquivo()));
    if (!f.exists()) return;
    t.do_arquivo = true;
    if (!f.open(QIODevice::ReadOnly)) {
        t.erro = "não foi possível ler " + caminho_arquivo();
        return;
    }
    QJsonParseError e{};
    QJsonDocument doc = QJsonDocument::fromJson(f.read(1 << 20), &e);
    if (e.error != QJsonParseError::NoError || !doc.object().value("regras").isArray()) {
        t.erro = "formato inválido em " + caminho_arquivo();
        return;
    }
    int numero = 0;
    for (const QJsonValue& v : doc.object().value("regras").toArray()) {
        ++numero;
        QJsonObject o = v.toObject();
        regra r;
        QJsonValue uf = o.value("uf");
        if (uf.isArray())
            for (const QJsonValue& u : uf.toArray()) r.ufs.push_back(u.toString().toStdString());
        else if (uf.isString() && uf.toString() != "*")
            r.ufs.push_back(uf.toString().toStdString());
        if (o.contains("ambiente")) r.tp_amb = ler_ambiente(o.value("ambiente"));
        if (o.contains("modelo")) r.modelo = o.value("modelo").isDouble() ? o.value("modelo").toInt()
                                                                          : o.value("modelo").toString().toInt();
        if (o.contains("servidor")) r.servidor = ler_servidor(o.value("servidor"));
        if (o.value("servico").isString() && o.value("servico").toString() != "*")
            r.servico = o.value("servico").toString().toStdString();
        r.url = o.value("url").toString().toStdString();
        conferir_endereco(r, numero, o);
        t.regras.push_back(std::move(r));
    }
}

bool confere(const regra& r, const std::string& uf, int tp_amb, int modelo, int servidor, const std::string& servico) {
    if (!r.ufs.empty() && std::find(r.ufs.begin(), r.ufs.end(), uf) == r.ufs.end()) return false;
    if (r.tp_amb && r.tp_amb != tp_amb) return false;
    if (r.modelo && r.modelo != modelo) return false;
    if (r.servidor != -1 && r.servidor != servidor) return false;
    return r.servico.empty() || r.servico == servico;
}

}  // namespace

std::string obter_url_webservice(const std::string& uf, int tp_amb, int modelo, int servidor,
                                 const std::string& servico, core::v0::result::stack& stack) {
    tabela& t = instancia();
    std::string url;
    std::string erro;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.carregada) carregar(t);
        erro = t.erro;
        if (!t.do_arquivo) {
            url = url_embutida(uf, tp_amb, modelo, servidor, servico);
        } else {
            for (const regra& r : t.regras) {
                if (!confere(r, uf, tp_amb, modelo, servidor, servico)) continue;
                if (!r.recusa.empty() && !endereco_de_consulta(servico))
                    erro = r.recusa;
                else
                    url = r.url;
                break;
            }
        }
    }
    std::string::size_type pos = url.find("{servico}");
    if (pos != std::string::npos) url.replace(pos, 9, servico);
    if (url.empty()) detail::falha_sem_webservice(stack, uf, tp_amb, modelo, servidor, servico, erro);
    return url;
}

void carregar_tabela_webservices() {
    tabela& t = instancia();
    std::lock_guard<std::mutex> lock(t.mutex);
    carregar(t);
    if (!t.erro.empty())
        lumo::log::v0::error(categoria_log,
                             "Arquivo sefaz-webservices.json recusado: as chamadas à receita falharão até que "
                             "seja corrigido")
                .add_argument("motivo", t.erro)
            << lumo::log::v0::flush;
}

void recarregar_tabela_webservices() {
    tabela& t = instancia();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.carregada = false;
}

}  // namespace lumo::erp::v0::erfb::nfe
