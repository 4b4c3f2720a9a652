// The simulated tax authority (tests/receita/receita) as a child process.
//
//   tovra::test::receita sefaz;              // starts it on free ports
//   sefaz.script("NFeAutorizacao4", R"({"cstat": 999})");
//   ... point the endpoint table at sefaz.url("NFeAutorizacao4") ...
//   std::string log = sefaz.requests();      // JSON list of what it received
//
// It serves HTTPS with the test PKI's server certificate and asks for a
// client certificate of the test CA; a plain-HTTP control port scripts it.
// The destructor stops it; it also ends when the thread that started it
// ends (so start it from the test's main thread). One object per test
// fixture; methods may be called from any thread.
#pragma once

#include <string>
#include <sys/types.h>

namespace tovra::test {

struct pki;

class receita {
public:
    // Starts the simulator and waits until it is ready (ends the test binary
    // when it does not start within ten seconds). state_dir empty: no state
    // kept on disk.
    explicit receita(const std::string& state_dir = "");
    // The same with the server certificate and the CA of another PKI
    // (outra_pki()), for a second installation beside the first.
    receita(const std::string& state_dir, const pki& p);
    ~receita();
    receita(const receita&) = delete;
    receita& operator=(const receita&) = delete;

    int port() const { return port_; }
    int control_port() const { return control_port_; }
    // "https://127.0.0.1:<port>/ws/<service>"
    std::string url(const std::string& service) const;
    // "http://127.0.0.1:<control>/notas-tecnicas"
    std::string notas_tecnicas_url() const;

    // Queues an action for the next `vezes` requests of the service ("*" for
    // any). action_json is a JSON object body without "servico"/"vezes",
    // e.g. R"({"cstat": 999, "xmotivo": "Rejeicao: teste"})".
    void script(const std::string& service, const std::string& action_json, int vezes = 1);
    // Registers the CSC that QR codes of this CNPJ are checked against.
    void set_csc(const std::string& cnpj, const std::string& id_token, const std::string& csc);
    // The offset (minutes from UTC) of the times it answers: dhRecbto,
    // dhRegEvento. -180 until set, and again after reset().
    void set_fuso(int minutos);
    // Forgets state, scripts and the record of received requests.
    void reset();
    // JSON array of the received requests (oldest first).
    std::string requests() const;
    // How many requests of the service it received.
    int contar(const std::string& service) const;
    // JSON object: authorized documents, events, voided ranges.
    std::string state() const;
    // Waits until the simulator holds an event of the type ("110111") for
    // the key, e.g. one it registers after a delay; false when it does not
    // within espera_ms.
    bool aguardar_evento(const std::string& chave, const std::string& tipo, int espera_ms = 10000) const;
    // The protocol number of a note it holds (authorized or denied), "" when
    // it holds none for the key.
    std::string protocolo(const std::string& chave) const;

    // Writes an endpoint-table file (see docs/configuration.md) that sends
    // every state, environment, model and server to this simulator; returns
    // its path.
    std::string write_endpoint_table(const std::string& dir) const;

    // Plain HTTP request to the control port; returns the body, "" on error.
    // status_http, when given, receives the answer's status (0 on error).
    std::string control(const std::string& method, const std::string& path, const std::string& body = "",
                        int* status_http = nullptr) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int control_port_ = 0;
};

}  // namespace tovra::test
