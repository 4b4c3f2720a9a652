// The fiscal library's answer types work with obter_grupo_status_resposta:
// each has its kind declared and a status code to read.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>

namespace nfe = lumo::erp::v0::erfb::nfe;
namespace resposta = lumo::erp::v0::erfb::nfe::sefaz_data::resposta;

namespace {

template <typename R>
constexpr bool classificavel =
    std::is_same_v<decltype(nfe::obter_grupo_status_resposta(std::declval<const R&>())), int>;

template <typename R>
constexpr nfe::tipo_resposta tipo = nfe::tipo_resposta_de<R>::value;

}  // namespace

static_assert(classificavel<resposta::lote_autorizacao> && classificavel<resposta::protocolo_nfe> &&
              classificavel<resposta::lote_evento> && classificavel<resposta::cancelamento> &&
              classificavel<resposta::carta_correcao> && classificavel<resposta::epec_nfe> &&
              classificavel<resposta::inutilizacao> && classificavel<resposta::consulta>);

TEST(StatusResposta, EveryAnswerTypeHasItsKind) {
    EXPECT_EQ(tipo<resposta::lote_autorizacao>, nfe::tipo_resposta::lote_autorizacao);
    EXPECT_EQ(tipo<resposta::protocolo_nfe>, nfe::tipo_resposta::protocolo_nfe);
    EXPECT_EQ(tipo<resposta::lote_evento>, nfe::tipo_resposta::lote_evento);
    EXPECT_EQ(tipo<resposta::cancelamento>, nfe::tipo_resposta::evento);
    EXPECT_EQ(tipo<resposta::carta_correcao>, nfe::tipo_resposta::evento);
    EXPECT_EQ(tipo<resposta::epec_nfe>, nfe::tipo_resposta::evento);
    EXPECT_EQ(tipo<resposta::inutilizacao>, nfe::tipo_resposta::inutilizacao);
    EXPECT_EQ(tipo<resposta::consulta>, nfe::tipo_resposta::consulta);
}
