// A print service as the real daemon's clients run one: it registers on a
// Brisel connection (request 17) and reads its pushes on a thread of its
// own, at a rate the test sets, each whole push recorded with the jobs it
// carried. Its socket's receive buffer is 4 KiB, so that what its system
// acknowledges of a push is about what it has read.
#pragma once

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tovra/core/cnpj.h>

namespace tovra::test {

class ServicoImpressao {
public:
    using Clock = std::chrono::steady_clock;
    // Reads as fast as the pushes come.
    static constexpr long kLivre = 0;
    // Reads nothing of its connection.
    static constexpr long kParado = -1;

    struct Push {
        Clock::time_point quando;  // when its last byte was read
        std::size_t bytes = 0;     // the frame's
        int conexao = 0;           // 1 for the first connection, and so on
        // "i:KEY:COPIES" for a print job of the authorization list,
        // "e:ADDRESS" for an e-mail of the authorization list; the other
        // lists' as "i-carta:", "i-fsda:", "e-cancelamento:", "e-carta:",
        // "e-fsda:", "e-nfce:".
        std::vector<std::string> trabalhos;
    };

    struct Registro {
        std::vector<tovra::core::cnpj> cnpjs;
        std::vector<QString> impressoras{"hp"};
        bool impressoes = true;
        bool emails = true;
    };

    // Registers at once on the daemon's Brisel port. `taxa`: bytes a
    // second, kLivre or kParado. `reconectar`: when its connection ends
    // under it (a push given up) it registers again on a new one, reading
    // as fast as the pushes come when it was kParado.
    ServicoImpressao(std::uint16_t porta, Registro registro, long taxa, bool reconectar = true);
    ~ServicoImpressao();
    ServicoImpressao(const ServicoImpressao&) = delete;
    ServicoImpressao& operator=(const ServicoImpressao&) = delete;

    void set_taxa(long taxa) { taxa_ = taxa; }
    std::vector<Push> pushes() const;
    // How many whole pushes carried the job.
    int vezes(const std::string& trabalho) const;
    // Connections it registered on, and those that ended under it.
    int conexoes() const { return conexoes_; }
    int cortadas() const { return cortadas_; }
    // Whether the connection under way holds bytes it has not read.
    bool chegando() const;
    // The port of the connection under way ("127.0.0.1:PORT" in the
    // daemon's records).
    int porta_local() const { return porta_local_; }

private:
    bool registrar();
    void ler();

    const std::uint16_t porta_;
    const Registro registro_;
    const bool reconectar_;
    std::atomic<long> taxa_;
    std::atomic<bool> parar_{false};
    std::atomic<int> conexoes_{0}, cortadas_{0}, porta_local_{0};
    std::atomic<int> fd_{-1};
    std::unique_ptr<TOVRA::Network::Brisel::Client> cliente_;  // the reading thread's
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;  // guarded by mutex_
    std::thread leitor_;
};

}  // namespace tovra::test
