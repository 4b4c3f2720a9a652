// What a request may cost the server, through real TCP clients: each index
// has a frame limit that fits what it carries, and the payloads being
// received and decoded share one budget, beyond which requests wait.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <tovra/network/brisel/budget.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "harness.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::RequestBudget;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t KiB = 1024, MiB = 1024 * KiB;

Bytes header(std::uint32_t length, std::uint16_t index, std::uint16_t code) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length),
            std::uint8_t(index >> 8),   std::uint8_t(index),         std::uint8_t(code >> 8),   std::uint8_t(code)};
}

// The frame of an XML authorization request (index 13) with an XML of n bytes.
Bytes xmlRequest(std::size_t n) {
    msg::RequisicaoAutorizacaoNFCeXml r;
    r.xml.assign(n, 'x');
    Bytes out;
    EXPECT_FALSE(TOVRA::Network::Brisel::encodeFrame(MessageStorage(std::move(r)), out));
    return out;
}

bool closedByServer(Client& client) {
    MessageStorage m;
    const auto ec = client.receive(m);
    return TOVRA::Network::Brisel::isEndOfStream(ec) || ec.value() == ECONNRESET;
}

class LimitesTest : public BriselTest {
protected:
    void TearDown() override {
        BriselTest::TearDown();
        RequestBudget::instance().setLimit(RequestBudget::kDefaultLimit);
    }
};

// A header over its index's limit closes the connection before any of the
// payload is read; one byte less is taken and waits for its payload.
TEST_F(LimitesTest, AFrameOverItsIndexLimitClosesItsConnection) {
    startServer();
    struct Caso {
        const char* nome;
        std::uint16_t index, code;
        std::uint32_t limite;
    };
    const Caso casos[] = {
        {"document query", 1, 101, 64 * KiB},
        {"certificate update", 11, 111, 1 * MiB},
        {"structured note", 12, 112, 4 * MiB},
        {"NF-e XML", 15, 115, 4 * MiB},
        {"print-service registration", 17, 117, 4 * MiB},
        {"XML import", 21, 121, 64 * MiB},
        {"a response index", 42, 49, 64 * KiB},
        {"beyond the catalogue", 99, 0, 64 * KiB},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(TOVRA::Network::Brisel::maxRequestPayload(c.index), c.limite) << c.nome;
        lumo::log::v0::clear_memory_records();
        auto grande = connect();
        ASSERT_FALSE(grande->sendBytes(header(c.limite + 1, c.index, c.code))) << c.nome;
        EXPECT_TRUE(closedByServer(*grande)) << c.nome;
        EXPECT_TRUE(eventually([] { return logged("Receive message error(3)"); })) << c.nome << "\n" << texts();

        auto cabe = connect();
        cabe->setTimeout(std::chrono::milliseconds(200));
        ASSERT_FALSE(cabe->sendBytes(header(c.limite, c.index, c.code))) << c.nome;
        MessageStorage m;
        const auto ec = cabe->receive(m);  // the server waits for the payload
        EXPECT_FALSE(TOVRA::Network::Brisel::isEndOfStream(ec) || ec.value() == ECONNRESET) << c.nome;
        EXPECT_TRUE(ec) << c.nome;
    }
}

// A request that does not fit the budget waits, unread, until the one
// before gives its room back; then both are answered. A request larger
// than the whole budget goes when it is alone.
TEST_F(LimitesTest, ARequestBeyondTheBudgetWaitsForRoom) {
    startServer();
    auto& budget = RequestBudget::instance();
    budget.setLimit(1 * MiB);

    const Bytes primeiro = xmlRequest(900 * KiB);
    auto lento = connect();
    // Its header and part of its payload: its room is taken while the rest
    // has not arrived.
    ASSERT_FALSE(lento->sendBytes(Bytes(primeiro.begin(), primeiro.begin() + 1000)));
    ASSERT_TRUE(eventually([&] { return budget.inUse() > 900 * KiB; }));

    auto depois = connect();
    ASSERT_FALSE(depois->sendBytes(xmlRequest(200 * KiB)));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_LT(budget.inUse(), 1 * MiB);

    ASSERT_FALSE(lento->sendBytes(Bytes(primeiro.begin() + 1000, primeiro.end())));
    MessageStorage m;
    ASSERT_FALSE(lento->receive(m));
    ASSERT_FALSE(depois->receive(m));
    EXPECT_TRUE(eventually([&] { return budget.inUse() == 0 && budget.waiting() == 0; }));

    auto grande = connect();
    ASSERT_FALSE(grande->call(MessageStorage(msg::RequisicaoAutorizacaoNFCeXml{{}, std::vector<char>(2 * MiB, 'x'), {}, {}}),
                              m));
    EXPECT_TRUE(eventually([&] { return budget.inUse() == 0; }));
}

}  // namespace
}  // namespace brisel_test
