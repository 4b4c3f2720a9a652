#include "support/receita.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/pki.h"

namespace tovra::test {

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "receita: %s\n", why.c_str());
    std::abort();
}

// Reads one line from fd within the deadline; false on timeout or EOF.
bool read_line(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

int port_after(const std::string& line, const std::string& key) {
    auto pos = line.find(key + "=");
    if (pos == std::string::npos) return 0;
    return std::atoi(line.c_str() + pos + key.size() + 1);
}

}  // namespace

receita::receita(const std::string& state_dir) : receita(state_dir, test_pki()) {}

receita::receita(const std::string& state_dir, const pki& p) {
    std::string script = source_dir() + "/tests/receita/receita";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0", "--control-port", "0",
                                     "--cert", p.server_pem, "--key", p.server_key, "--ca", p.ca_pem};
    if (!state_dir.empty()) {
        args.push_back("--state-dir");
        args.push_back(state_dir);
    }
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // The simulator dies with the test binary, even when that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ok = read_line(out[0], line, deadline);
    ::close(out[0]);
    if (!ok || line.rfind("RECEITA PRONTA", 0) != 0) fail("did not start: '" + line + "'");
    port_ = port_after(line, "porta");
    control_port_ = port_after(line, "controle");
    if (port_ <= 0 || control_port_ <= 0) fail("bad ready line: " + line);
}

receita::~receita() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string receita::url(const std::string& service) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/ws/" + service;
}

std::string receita::notas_tecnicas_url() const {
    return "http://127.0.0.1:" + std::to_string(control_port_) + "/notas-tecnicas";
}

void receita::script(const std::string& service, const std::string& action_json, int vezes) {
    // Splice "servico" and "vezes" into the caller's object.
    std::string body = "{\"servico\": \"" + service + "\", \"vezes\": " + std::to_string(vezes);
    auto open = action_json.find('{');
    std::string rest = open == std::string::npos ? "}" : action_json.substr(open + 1);
    if (rest.find_first_not_of(" \t\n}") != std::string::npos) body += ", ";
    body += rest;
    if (control("POST", "/script", body) != "ok") fail("script refused: " + body);
}

void receita::set_csc(const std::string& cnpj, const std::string& id_token, const std::string& csc) {
    control("POST", "/csc", "{\"cnpj\": \"" + cnpj + "\", \"id_token\": \"" + id_token + "\", \"csc\": \"" + csc + "\"}");
}

void receita::set_fuso(int minutos) { control("POST", "/fuso", "{\"minutos\": " + std::to_string(minutos) + "}"); }

void receita::reset() { control("POST", "/reset", "{}"); }

std::string receita::requests() const { return control("GET", "/requisicoes"); }

std::string receita::state() const { return control("GET", "/estado"); }

std::string receita::write_endpoint_table(const std::string& dir) const {
    std::string path = dir + "/sefaz-webservices.json";
    std::ofstream f(path, std::ios::trunc);
    f << "{\"regras\": [{\"url\": \"https://127.0.0.1:" << port_ << "/ws/{servico}\"}]}\n";
    f.close();
    return path;
}

std::string receita::control(const std::string& method, const std::string& path, const std::string& body,
                             int* status_http) const {
    if (status_http) *status_http = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return "";
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.x NNN ..."
    if (status_http && reply.rfind("HTTP/", 0) == 0 && reply.find(' ') != std::string::npos)
        *status_http = std::atoi(reply.c_str() + reply.find(' ') + 1);
    auto split = reply.find("\r\n\r\n");
    return split == std::string::npos ? "" : reply.substr(split + 4);
}

bool receita::aguardar_evento(const std::string& chave, const std::string& tipo, int espera_ms) const {
    const std::string marca = "[\"" + chave + "\", \"" + tipo + "\"";
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(espera_ms);
    for (;;) {
        if (state().find(marca) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= fim) return false;
        ::usleep(20000);
    }
}

std::string receita::protocolo(const std::string& chave) const {
    const std::string estado = state();
    const auto p = estado.find("\"" + chave + "\"");
    if (p == std::string::npos) return "";
    const auto n = estado.find("\"nProt\": \"", p);
    if (n == std::string::npos) return "";
    const auto inicio = n + 10;
    return estado.substr(inicio, estado.find('"', inicio) - inicio);
}

int receita::contar(const std::string& service) const {
    const std::string todas = requests();
    const std::string marca = "\"servico\": \"" + service + "\"";
    int n = 0;
    for (auto p = todas.find(marca); p != std::string::npos; p = todas.find(marca, p + 1)) ++n;
    return n;
}

}  // namespace tovra::test
