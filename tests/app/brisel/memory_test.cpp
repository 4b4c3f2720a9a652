// A request that the memory left cannot hold ends its own connection with a
// logged error; the I/O thread lives on and serves the next client. A reply
// that cannot be encoded fails like a send and lets the next one go. Runs
// in child processes: they cap the process's address space.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <lumo/log/v0/log.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostas.h"
#include "harness.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;

// The process's current address-space size, in bytes.
std::size_t addressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

bool logged(const std::string& prefix) {
    for (const auto& r : lumo::log::v0::memory_records())
        if (r.text.rfind(prefix, 0) == 0 && r.category == "tovra.brisel.connection") return true;
    return false;
}

void capAddressSpace() {
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = addressSpace() + 96u * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::exit(4);
}

void requestBeyondTheMemoryLeft() {
    lumo::log::v0::set_rules("tovra", {lumo::log::v0::level::debug});
    lumo::core::v0::result::stack s;
    if (!lumo::log::v0::initialize({"memory"}, s)) std::exit(2);
    BriselLoop loop;
    loop.startServer();

    // An XML import (the one request allowed 64 MiB) of 1.5 million empty
    // documents of 44 bytes each on the wire, several times that once
    // decoded. Built before the cap, and every thread warmed up by a first
    // request.
    constexpr std::size_t kDocumento = 44;
    const std::uint32_t count = (TOVRA::Network::Brisel::kMaxRequestPayload - 8) / kDocumento;
    const std::uint32_t length = 8 + count * kDocumento;
    std::vector<std::uint8_t> frame = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                       std::uint8_t(length >> 8), std::uint8_t(length), 0, 21, 0, 121};
    frame.resize(frame.size() + length, 0);
    for (int i = 0; i < 4; ++i) frame[8 + i] = std::uint8_t(count >> (24 - 8 * i));
    auto heavy = loop.connect();
    auto light = loop.connect();
    MessageStorage reply;
    for (auto* c : {heavy.get(), light.get()})
        if (c->call(msg::RequisicaoRecuperaEmpresas{}, reply)) std::exit(3);

    capAddressSpace();

    heavy->setTimeout(std::chrono::seconds(60));
    (void)heavy->sendBytes(frame);  // the server may close before taking it all
    if (!heavy->receive(reply)) std::exit(5);  // no reply: the connection ends
    if (!eventually([] { return logged("Receive message error("); })) std::exit(6);

    if (light->call(msg::RequisicaoRecuperaEmpresas{}, reply)) std::exit(7);
    if (!reply.holds<msg::RespostaRecuperaEmpresas>()) std::exit(8);
    std::exit(0);
}

void replyBeyondTheMemoryLeft() {
    lumo::log::v0::set_rules("tovra", {lumo::log::v0::level::debug});
    lumo::core::v0::result::stack s;
    if (!lumo::log::v0::initialize({"memory"}, s)) std::exit(2);
    BriselLoop loop;
    Client client;
    auto stream = loop.pair(client);
    msg::RespostaDownloadXMLConcluido big;  // its frame needs as much again
    big.arquivo.assign(128u * 1024 * 1024, 0x5A);
    capAddressSpace();

    TOVRA::App::Brisel::EndProcess(stream, std::move(big));
    TOVRA::App::Brisel::SendRespostaMudancaAmbiente(stream, 0, "");
    stream.reset();
    MessageStorage reply;
    if (client.receive(reply)) std::exit(5);
    if (!reply.holds<msg::RespostaMudancaAmbiente>()) std::exit(6);
    std::exit(0);
}

TEST(MemoryTest, AReplyBeyondTheMemoryLeftFailsAndTheNextOneGoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(replyBeyondTheMemoryLeft(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryTest, ARequestBeyondTheMemoryLeftEndsOnlyItsConnection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(requestBeyondTheMemoryLeft(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisel_test
