// The Brisel message variant: one value type for every message of the
// catalogue, chosen at run time by its alternative index.
//
// A MessageStorage holds the message in an inline payload area together with
// the two plain functions that destroy and move it, so code that carries
// messages (the operations, the driver, the posted completions) never names
// their types. Only code that builds or reads a message does, through get<T>().
// A storage has one owner at a time and takes no lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <tovra/network/brisel/message.h>

namespace TOVRA::Network::Brisel {

namespace detail {
// Index 41: an alternative of the variant that has no message type.
struct SemTipo {};

template <typename T, typename... Ts>
struct IndexIn;
template <typename T, typename... Rest>
struct IndexIn<T, T, Rest...> : std::integral_constant<std::size_t, 0> {};
template <typename T, typename U, typename... Rest>
struct IndexIn<T, U, Rest...> : std::integral_constant<std::size_t, 1 + IndexIn<T, Rest...>::value> {};
}  // namespace detail

namespace m = message;

// The alternatives in index order, 0 to 79.
using Alternatives = std::tuple<
    m::RequisicaoCancelamento, m::RequisicaoConsultaDocumentoEletronico,
    m::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao, m::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo,
    m::RequisicaoConsultaDocumentoEletronicoEmpresa, m::RequisicaoConsultaVencimentoCertificado,
    m::RequisicaoDescarteDocumentoEletronico, m::RequisicaoInutilizacaoNumeracao, m::RequisicaoAlteracaoModoEmissao,
    m::RequisicaoAlteraConfiguracaoGeral, m::RequisicaoAlteraInformacoesEmpresa, m::RequisicaoAtualizaCertificado,
    m::RequisicaoAutorizacaoNFCe, m::RequisicaoAutorizacaoNFCeXml, m::RequisicaoAutorizacaoNFe,
    m::RequisicaoAutorizacaoNFeXml, m::RequisicaoCartaCorrecao, m::RequisicaoConectarPrintService,
    m::RequisicaoConfiguracaoBackup, m::RequisicaoDownloadXML, m::RequisicaoEnvioEmail, m::RequisicaoImportaXml,
    m::RequisicaoImpressao, m::RequisicaoIniciarNovaInstalacao, m::RequisicaoMudancaAmbiente,
    m::RequisicaoObterVersaoLayout, m::RequisicaoRecuperaEmpresas, m::RequisicaoRecuperaXml,
    m::RequisicaoResolverDocumentoEletronico,
    // 29
    m::RespostaAlteracaoModoEmissao, m::RespostaAlteraConfiguracaoGeral, m::RespostaAlteraInformacoesEmpresa,
    m::RespostaAtualizaCertificado, m::RespostaAutorizacaoNFCe, m::RespostaAutorizacaoNFCeConcluido,
    m::RespostaAutorizacaoNFe, m::RespostaAutorizacaoNFeConcluido, m::RespostaCancelamento,
    m::RespostaCancelamentoConcluido, m::RespostaCartaCorrecao, m::RespostaCartaCorrecaoConcluido,
    detail::SemTipo, m::RespostaConectarPrintServiceConcluido, m::RespostaConfiguracaoBackup,
    m::RespostaConsultaDocumentoEletronico, m::RespostaConsultaDocumentoEletronicoConcluido,
    m::RespostaConsultaDocumentoEletronicoFiltros, m::RespostaConsultaDocumentoEletronicoFiltrosConcluido,
    m::RespostaConsultaVencimentoCertificado, m::RespostaConsultaVencimentoCertificadoConcluido,
    m::RespostaDescarteDocumentoEletronico, m::RespostaDownloadXML, m::RespostaDownloadXMLConcluido,
    m::RespostaEnvioEmail, m::RespostaImportaXml, m::RespostaImpressao, m::RespostaIniciarNovaInstalacao,
    m::RespostaInutilizacaoNumeracao, m::RespostaMudancaAmbiente, m::RespostaObterVersaoLayout,
    m::RespostaObterVersaoLayoutConcluido, m::RespostaRecuperaEmpresas, m::RespostaRecuperaXml,
    m::RespostaRecuperaXmlConcluido, m::RespostaResolverDocumentoEletronico,
    m::RespostaResolverDocumentoEletronicoConcluido, m::RespostaBackup,
    // 67
    m::RequisicaoBackup, m::RequisicaoImpressaoCartaCorrecao, m::RespostaImpressaoCartaCorrecao,
    m::RequisicaoConfiguracaoStandBy, m::RespostaConfiguracaoStandBy, m::RespostaEnvioEmailCCe,
    m::RequisicaoEnvioEmailCCe, m::RequisicaoPedidoCancelamento, m::RespostaPedidoCancelamento,
    m::RespostaPedidoCancelamentoConcluido, m::RequisicaoConsultaNumeracaoInutilizadaFiltros,
    m::RespostaConsultaNumeracaoInutilizadaFiltros, m::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido>;

inline constexpr std::size_t kAlternativeCount = std::tuple_size_v<Alternatives>;
static_assert(kAlternativeCount == 80);

template <std::size_t Index>
using AlternativeAt = std::tuple_element_t<Index, Alternatives>;

namespace detail {
template <typename T, typename Tuple>
struct IndexOfImpl;
template <typename T, typename... Ts>
struct IndexOfImpl<T, std::tuple<Ts...>> : IndexIn<T, Ts...> {};
}  // namespace detail

// The variant index of message type T.
template <typename T>
inline constexpr std::uint64_t indexOf = detail::IndexOfImpl<T, Alternatives>::value;

// The 16-bit message code of each alternative. Responses have the codes of
// the catalogue; requests have 100 plus their index.
inline constexpr std::uint16_t kMessageCodes[kAlternativeCount] = {
    100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119,  // 0-19
    120, 121, 122, 123, 124, 125, 126, 127, 128,                                                        // 20-28
    6,   8,   63,  51,  14,  21,  10,  24,  16,  23,  53,  54,  48,  49,  67,  28,  29,  31,  32,  45,  // 29-48
    46,  18,  38,  39,  41,  61,  43,  34,  26,  12,  83,  84,  65,  56,  57,  20,  22,  69,            // 49-66
    167, 168, 71,  170, 73,  75,  173, 174, 77,  78,  177, 80,  81};                                    // 67-79

constexpr std::uint16_t messageCode(std::uint64_t index) {
    return index < kAlternativeCount ? kMessageCodes[index] : 0;
}
constexpr bool isRequest(std::uint64_t index) {
    return index <= 28 || index == 67 || index == 68 || index == 70 || index == 73 || index == 74 || index == 77;
}
template <typename T>
inline constexpr std::uint16_t codeOf = kMessageCodes[indexOf<T>];

namespace detail {
template <typename Tuple>
struct LargestOf;
template <typename... Ts>
struct LargestOf<std::tuple<Ts...>> {
    static constexpr std::size_t size = std::max({sizeof(Ts)...});
    static constexpr std::size_t align = std::max({alignof(Ts)...});
};
}  // namespace detail

}  // namespace TOVRA::Network::Brisel

namespace TOVRA::Network::detail::__variant_impl {

using DestroyFunction = void (*)(void*);
using MoveFunction = void (*)(void* destination, void* source);

// The destroy and move functions of one message type.
template <typename T>
struct VTableGenerator {
    static std::pair<DestroyFunction, MoveFunction> execute() {
        DestroyFunction destroy = [](void* p) { static_cast<T*>(p)->~T(); };
        MoveFunction move = [](void* d, void* s) { new (d) T(std::move(*static_cast<T*>(s))); };
        return {destroy, move};
    }
};

}  // namespace TOVRA::Network::detail::__variant_impl

namespace TOVRA::Network::Brisel {

class MessageStorage {
public:
    // At least the 240 bytes that the print-service push needs.
    static constexpr std::size_t kPayloadSize = std::max<std::size_t>(240, detail::LargestOf<Alternatives>::size);
    static_assert(detail::LargestOf<Alternatives>::align <= 8, "no message may need an alignment above 8");
    static constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

    // An empty storage: not engaged, no index.
    MessageStorage() noexcept = default;

    // Holds msg, moved in, under the index of its type.
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, MessageStorage> &&
                                                      std::is_rvalue_reference_v<T&&>>>
    explicit MessageStorage(T&& msg) {
        using U = std::decay_t<T>;
        static_assert(sizeof(U) <= kPayloadSize && alignof(U) <= 8);
        index_ = indexOf<U>;
        auto functions = Network::detail::__variant_impl::VTableGenerator<U>::execute();
        destroy_ = functions.first;
        move_ = functions.second;
        new (payload_) U(std::move(msg));
        engaged_ = true;
    }

    // An index without a message: index 41 and indexes beyond the catalogue,
    // as the receive reports them.
    static MessageStorage withoutPayload(std::uint64_t index) noexcept {
        MessageStorage s;
        s.index_ = index;
        return s;
    }

    // Takes over other's message; other keeps a moved-from one.
    MessageStorage(MessageStorage&& other) noexcept { takeFrom(other); }
    MessageStorage& operator=(MessageStorage&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    MessageStorage(const MessageStorage&) = delete;
    MessageStorage& operator=(const MessageStorage&) = delete;
    ~MessageStorage() { reset(); }

    std::uint64_t index() const noexcept { return index_; }
    bool engaged() const noexcept { return engaged_; }
    template <typename T>
    bool holds() const noexcept {
        return engaged_ && index_ == indexOf<T>;
    }

    // The payload viewed as T; the caller has compared index() first.
    template <typename T>
    T& get() noexcept {
        return *std::launder(reinterpret_cast<T*>(payload_));
    }
    template <typename T>
    const T& get() const noexcept {
        return *std::launder(reinterpret_cast<const T*>(payload_));
    }
    void* payload() noexcept { return payload_; }
    const void* payload() const noexcept { return payload_; }

private:
    void takeFrom(MessageStorage& other) noexcept {
        index_ = other.index_;
        if (!other.engaged_) return;
        destroy_ = other.destroy_;
        move_ = other.move_;
        move_(payload_, other.payload_);
        engaged_ = true;
    }
    void reset() noexcept {
        if (engaged_) destroy_(payload_);
        engaged_ = false;
    }

    std::uint64_t index_ = kNoIndex;
    Network::detail::__variant_impl::DestroyFunction destroy_ = nullptr;
    Network::detail::__variant_impl::MoveFunction move_ = nullptr;
    alignas(8) unsigned char payload_[kPayloadSize];
    bool engaged_ = false;
};

}  // namespace TOVRA::Network::Brisel
