// The daemon's gRPC server on a free loopback port over a fresh test
// database, for clients written in other languages (cliente_test.py).
// Prints "PORTA <port>" and one line per test-PKI company
// ("EMPRESA <name> <cnpj> <p12 path> <password> <state>"), then "PRONTO";
// stops when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include <lumo/log/v0/log.h>

#include "app/database.h"
#include "app/grpc/server.h"
#include "support/database.h"
#include "support/pki.h"

int main() {
    auto& pair = tovra::test::DatabasePair::instance();
    if (!pair.ready()) {
        std::fprintf(stderr, "sem banco de dados: %s\n", pair.why().c_str());
        return 1;
    }
    tovra::app::database::set_tovra_database_url(pair.main_url());
    tovra::app::database::set_xml_database_url(pair.xml_url());

    TOVRA::App::Grpc::Server server("127.0.0.1:0");
    if (!server.start()) {
        std::fprintf(stderr, "Erro ao iniciar o servidor GRPC\n");
        return 1;
    }
    // Fields separated by TAB: a path may hold spaces (a checkout's own).
    std::printf("PORTA\t%d\n", server.port());
    for (const auto& e : tovra::test::test_pki().companies)
        std::printf("EMPRESA\t%s\t%s\t%s\t%s\t%s\n", e.name.c_str(), e.cnpj.c_str(), e.p12.c_str(), e.password.c_str(),
                    e.state.c_str());
    std::printf("PRONTO\n");
    std::fflush(stdout);

    std::string linha;
    while (std::getline(std::cin, linha)) {
    }
    server.stop();
    return 0;
}
