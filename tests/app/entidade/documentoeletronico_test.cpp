// Electronic documents: save, load, codes, finders and their filters.
#include "entidades.h"

#include "app/entidade/documentoeletronico.h"

using namespace TOVRA::App::Entidade;
using tovra::app::modelo_nota;
using tovra::app::situacao_documento;
using TOVRA::Sql::Error;

namespace {

// Tests build documents of one company with two helpers: novo only creates the object, salvo also
// writes it to main_db. Both default to an authorized NF-e because a fresh document starts as
// nao_registrado, a situation that persistir does not accept. Keys are free text here, so short
// labels such as "n5" stand for full access keys and make the expected lists readable.
class DocumentoTest : public tovra::test::EntidadeTest {
protected:
    void SetUp() override {
        EntidadeTest::SetUp();
        // Leaves early when the base SetUp failed fatally, since gtest would otherwise go on and
        // create the company.
        if (HasFatalFailure()) return;
        empresa_.emplace(nova_empresa());
    }

    DocumentoEletronico novo(const QString& chave, unsigned numero, situacao_documento s = situacao_documento::autorizado,
                             modelo_nota modelo = modelo_nota::nfe, unsigned serie = 1,
                             QDateTime emissao = QDateTime(QDate(2024, 3, 1), QTime(10, 0))) {
        // The constructor takes series before number, while novo takes the number first. Both are
        // unsigned, so the compiler does not notice a swap.
        DocumentoEletronico d(empresa_.value(), chave, modelo, serie, numero, 12345678);
        d.setSituacao(s);
        d.setDataEmissao(emissao);
        return d;
    }
    DocumentoEletronico salvo(const QString& chave, unsigned numero, situacao_documento s = situacao_documento::autorizado,
                              modelo_nota modelo = modelo_nota::nfe, unsigned serie = 1,
                              QDateTime emissao = QDateTime(QDate(2024, 3, 1), QTime(10, 0))) {
        auto d = novo(chave, numero, s, modelo, serie, emissao);
        Error error;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failed save the unsaved document is still returned.
        EXPECT_TRUE(d.persistir(main_db(), error)) << describe(error);
        return d;
    }
    // Sorting makes the comparisons independent of the row order of the query. Expected lists must
    // therefore be in text order, for example "fim" before "inicio".
    static QStringList chaves(const std::vector<DocumentoEletronico>& docs) {
        QStringList out;
        for (const auto& d : docs) out << d.chave();
        out.sort();
        return out;
    }
    const Empresa& empresa() const { return empresa_.value(); }

private:
    lumo::core::v0::optional<Empresa> empresa_;
};

TEST_F(DocumentoTest, SalvaCarregaEAtualiza) {
    auto d = novo("35240311222333000181550010000000011123456780", 1);
    Error error;
    // An unknown key gives an empty result and leaves the error clear, so callers can tell "not
    // there" from a failed query.
    EXPECT_FALSE(DocumentoEletronico::carregar(main_db(), d.chave(), error));
    EXPECT_FALSE(error);

    d.setDataAutorizacao(QDateTime(QDate(2024, 3, 1), QTime(10, 1, 2)));
    d.setProtocoloAutorizacao(std::uint64_t{135240000012345ull});
    d.setMotivo(QString("Autorizado o uso da NF-e"));
    ASSERT_TRUE(d.persistir(main_db(), error)) << describe(error);
    const auto id = d.id();
    EXPECT_NE(id, 0u);
    // Shows the stored codes. The emission type is 0 in memory and 1 in the column, and the
    // authorized flag 8 (1 << 3) is stored as its bit position counted from 1, which is 4.
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(modelo, ',', tipo_emissao, ',', situacao, ',', protocolo_autorizacao) "
                                "FROM documento_eletronico"),
              "55,1,4,135240000012345");

    auto lido = DocumentoEletronico::carregar(main_db(), d.chave(), error);
    ASSERT_TRUE(lido);
    EXPECT_EQ(lido->id(), id);
    EXPECT_EQ(lido->situacao(), situacao_documento::autorizado);
    EXPECT_EQ(lido->dataEmissao(), QDateTime(QDate(2024, 3, 1), QTime(10, 0)));
    EXPECT_EQ(lido->protocoloAutorizacao().value(), 135240000012345ull);
    EXPECT_EQ(lido->motivo().value(), "Autorizado o uso da NF-e");
    // Fields that were never set come back as empty optionals, not as 0 or an invalid date.
    EXPECT_FALSE(lido->numeroRecibo());
    EXPECT_FALSE(lido->dataCancelamento());

    // Clearing an optional writes NULL; the second save updates the same row.
    lido->setMotivo({});
    lido->setSituacao(situacao_documento::cancelado);
    lido->setProtocoloCancelamento(std::uint64_t{7});
    ASSERT_TRUE(lido->persistir(main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT motivo FROM documento_eletronico"), "<NULL>");
    // The cancelled flag is 64 = 1 << 6, so the column holds 7.
    EXPECT_EQ(scalar(main_db(), "SELECT situacao FROM documento_eletronico"), "7");

    // A protocol text that is not a number reads as a present 0.
    exec(main_db(), "UPDATE documento_eletronico SET protocolo_carta_correcao = 'abc'");
    EXPECT_EQ(DocumentoEletronico::carregar(main_db(), d.chave(), error)->protocoloCartaCorrecao().value(), 0u);

    // The same key twice is refused by the unique key.
    auto dup = novo(d.chave(), 2);
    // The number differs, so only the key collides. The refused document keeps id 0 and still
    // counts as unsaved.
    EXPECT_FALSE(dup.persistir(main_db(), error));
    EXPECT_EQ(dup.id(), 0u);
}

TEST_F(DocumentoTest, CodigosDeSituacaoETipoDeEmissao) {
    Error error;
    for (unsigned code = 1; code <= 8; ++code) {
        // Walks through all eight situations: code 1 is flag 1, code 4 is flag 8, code 8 is flag
        // 128. Saving must turn the flag into the code, and loading must turn it back.
        const auto flag = static_cast<situacao_documento>(1u << (code - 1));
        auto d = salvo(QString("S%1").arg(code), code, flag, modelo_nota::nfce);
        EXPECT_EQ(scalar(main_db(), "SELECT situacao FROM documento_eletronico WHERE id = " + QString::number(d.id())),
                  QString::number(code));
        EXPECT_EQ(DocumentoEletronico::carregar(main_db(), d.chave(), error)->situacao(), flag);
    }
    for (unsigned tipo = 0; tipo <= 7; ++tipo) {
        // The last argument sets the emission type explicitly. Without it the type follows from
        // the emission mode of the company, as the second half of this test checks.
        DocumentoEletronico d(empresa(), QString("T%1").arg(tipo), modelo_nota::nfe, 1, 100 + tipo, 1, tipo);
        d.setSituacao(situacao_documento::autorizado);
        ASSERT_TRUE(d.persistir(main_db(), error));
        // The column is one higher than the value in memory, so 0..7 is stored as 1..8 and a
        // stored 0 is invalid.
        EXPECT_EQ(scalar(main_db(), "SELECT tipo_emissao FROM documento_eletronico WHERE id = " + QString::number(d.id())),
                  QString::number(tipo + 1));
        EXPECT_EQ(DocumentoEletronico::carregar(main_db(), d.chave(), error)->tipoEmissao(), tipo);
    }
    // Emission type from the company's emission mode.
    const unsigned esperado[] = {0, 2, 3, 4, 1, 5, 6};
    for (int modo = 0; modo <= 6; ++modo) {
        Empresa e = empresa();
        e.setModoEmissao(static_cast<tovra::app::modo_emissao>(modo));
        // These objects are never saved, so they can all share the key "M".
        DocumentoEletronico d(e, "M", modelo_nota::nfe, 1, 1, 1);
        EXPECT_EQ(d.tipoEmissao(), esperado[modo]) << modo;
    }
    EXPECT_EQ(DocumentoEletronico(empresa(), "N", modelo_nota::nfe, 1, 1, 1).situacao(), situacao_documento::nao_registrado);
}

TEST_F(DocumentoTest, CodigosArmazenadosInvalidosSaoErroDaLinha) {
    salvo("A", 1);
    salvo("B", 2);
    // The values lie just outside what is accepted: emission type and situation are stored as
    // 1..8, so both 0 and 9 are tried.
    const char* casos[] = {"modelo = 57", "tipo_emissao = 9", "tipo_emissao = 0", "situacao = 9", "situacao = 0"};
    for (const char* caso : casos) {
        SCOPED_TRACE(caso);
        // Puts both rows back to valid codes, so that each round has exactly one bad column, in
        // row A only.
        exec(main_db(), "UPDATE documento_eletronico SET modelo = 55, tipo_emissao = 1, situacao = 4");
        exec(main_db(), QString("UPDATE documento_eletronico SET %1 WHERE chave = 'A'").arg(caso));
        Error error;
        EXPECT_FALSE(DocumentoEletronico::carregar(main_db(), "A", error));
        EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::invalid_value);
        // A list finder skips the bad row and keeps the others.
        auto lista = DocumentoEletronico::carregarPorNumeracao(main_db(), empresa(), 1, 2, modelo_nota::nfe, 0, {}, error);
        // The same error object still held invalid_value from the load above, so this also checks
        // that the finder clears it on success.
        EXPECT_FALSE(error);
        EXPECT_EQ(chaves(lista), QStringList{"B"});
    }
}

// The exact text is compared, including the order of the terms, which follows neither code nor
// flag order: 4, 7, 6, 2, 8, 3, 1, 5. For example 8 | 1 = 9 has the bits of codes 4 and 1 and
// gives "situacao = 4 OR situacao = 1". Flags without a known bit, such as 256, give an empty text
// just like 0.
TEST_F(DocumentoTest, MontarFiltroSituacao) {
    const struct {
        unsigned flags;
        const char* texto;
    } casos[] = {
        {0, ""},
        {1 | 2, "situacao = 2 OR situacao = 1"},
        {8 | 1, "situacao = 4 OR situacao = 1"},
        {255, "situacao = 4 OR situacao = 7 OR situacao = 6 OR situacao = 2 OR situacao = 8 OR situacao = 3 OR "
              "situacao = 1 OR situacao = 5"},
        {256, ""},
    };
    for (const auto& c : casos) EXPECT_EQ(DocumentoEletronico::montarFiltroSituacao(c.flags).toStdString(), c.texto);
}

TEST_F(DocumentoTest, CarregarPorNumeracao) {
    salvo("n1", 1);
    salvo("n5", 5, situacao_documento::registrado);
    salvo("n9", 9);
    // Lies just outside the range 1..9 used below, and would slip in if numbers were compared as
    // text, where "10" sorts between "1" and "9".
    salvo("n10", 10);
    // This row and the next two reuse number 5 in another series, another model and another
    // company. Each shows whether that one condition is applied.
    salvo("s2", 5, situacao_documento::autorizado, modelo_nota::nfe, 2);
    salvo("c5", 5, situacao_documento::autorizado, modelo_nota::nfce);
    Empresa outra = nova_empresa(445556660001ull);
    DocumentoEletronico alheio(outra, "x5", modelo_nota::nfe, 1, 5, 1);
    alheio.setSituacao(situacao_documento::autorizado);
    Error error;
    ASSERT_TRUE(alheio.persistir(main_db(), error));

    // Both ends of a range are included, flags 0 means any situation, and an empty series means
    // any series. Flag 8 alone drops n5, which is only registered; 8 | 1 brings it back.
    const struct {
        unsigned de, ate, flags;
        lumo::core::v0::optional<unsigned> serie;
        QStringList esperado;
    } casos[] = {
        {1, 9, 0, {}, {"n1", "n5", "n9", "s2"}},
        {1, 9, 8, {}, {"n1", "n9", "s2"}},
        {1, 9, 8 | 1, {}, {"n1", "n5", "n9", "s2"}},
        {5, 5, 0, 1u, {"n5"}},
        {5, 5, 0, 2u, {"s2"}},
        {11, 20, 0, {}, {}},
    };
    for (const auto& c : casos) {
        auto r = DocumentoEletronico::carregarPorNumeracao(main_db(), empresa(), c.de, c.ate, modelo_nota::nfe, c.flags,
                                                           c.serie, error);
        EXPECT_FALSE(error);
        EXPECT_EQ(chaves(r), c.esperado) << c.de << ".." << c.ate << " flags " << c.flags;
    }
}

TEST_F(DocumentoTest, CarregarPorPeriodoIncluiODiaInteiro) {
    // The four documents sit one second on either side of the two midnights around 1 March. With
    // first and last day equal, 00:00:00 and 23:59:59 must be found, and the neighbours on 29
    // February and 2 March must not.
    salvo("antes", 1, situacao_documento::autorizado, modelo_nota::nfce, 1, QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59)));
    salvo("inicio", 2, situacao_documento::autorizado, modelo_nota::nfce, 1, QDateTime(QDate(2024, 3, 1), QTime(0, 0, 0)));
    salvo("fim", 3, situacao_documento::denegado, modelo_nota::nfce, 1, QDateTime(QDate(2024, 3, 1), QTime(23, 59, 59)));
    salvo("depois", 4, situacao_documento::autorizado, modelo_nota::nfce, 1, QDateTime(QDate(2024, 3, 2), QTime(0, 0, 0)));
    Error error;
    auto r = DocumentoEletronico::carregarPorPeriodo(main_db(), empresa(), QDate(2024, 3, 1), QDate(2024, 3, 1),
                                                     modelo_nota::nfce, 0, error);
    EXPECT_EQ(chaves(r), (QStringList{"fim", "inicio"}));
    // Flag 32 is the denied situation, so only "fim" is left of the two documents of that day.
    r = DocumentoEletronico::carregarPorPeriodo(main_db(), empresa(), QDate(2024, 3, 1), QDate(2024, 3, 1),
                                                modelo_nota::nfce, 32, error);
    EXPECT_EQ(chaves(r), QStringList{"fim"});
    r = DocumentoEletronico::carregarPorPeriodo(main_db(), empresa(), QDate(2024, 3, 1), QDate(2024, 3, 1),
                                                modelo_nota::nfe, 0, error);
    EXPECT_TRUE(r.empty());
}

TEST_F(DocumentoTest, UltimoPrimeiroPorTipoEExisteNaFaixa) {
    salvo("velho", 1, situacao_documento::autorizado, modelo_nota::nfe, 1, QDateTime(QDate(2024, 1, 1), QTime(8, 0)));
    salvo("novo", 2, situacao_documento::autorizado, modelo_nota::nfe, 1, QDateTime(QDate(2024, 5, 1), QTime(8, 0)));
    // The newest of all, but in series 3. It must not win when the last document of series 1 is
    // asked for.
    salvo("serie3", 3, situacao_documento::autorizado, modelo_nota::nfe, 3, QDateTime(QDate(2025, 1, 1), QTime(8, 0)));
    Error error;
    EXPECT_EQ(DocumentoEletronico::carregarUltimo(main_db(), empresa(), modelo_nota::nfe, 1, error)->chave(), "novo");
    EXPECT_FALSE(DocumentoEletronico::carregarUltimo(main_db(), empresa(), modelo_nota::nfce, 1, error));

    // The selection asks for situation column 8 (flag 128) of the given emission types.
    DocumentoEletronico contingencia(empresa(), "fsda", modelo_nota::nfe, 1, 50, 1, 4);
    contingencia.setSituacao(situacao_documento::autorizado);
    ASSERT_TRUE(contingencia.persistir(main_db(), error));
    // The type fits but the situation is authorized, so nothing is found until the document
    // becomes pending below.
    EXPECT_FALSE(DocumentoEletronico::carregarPrimeiroPorTiposEmissao(main_db(), {4}, error));
    contingencia.setSituacao(situacao_documento::pendente);
    ASSERT_TRUE(contingencia.persistir(main_db(), error));
    // The finder takes no company, so it looks through the documents of all of them. One matching
    // type in the list is enough.
    EXPECT_EQ(DocumentoEletronico::carregarPrimeiroPorTiposEmissao(main_db(), {2, 4}, error)->chave(), "fsda");
    EXPECT_FALSE(DocumentoEletronico::carregarPrimeiroPorTiposEmissao(main_db(), {0, 1}, error));
    // An empty list places no limit on the type; it does not mean "no types".
    EXPECT_TRUE(DocumentoEletronico::carregarPrimeiroPorTiposEmissao(main_db(), {}, error));

    EXPECT_TRUE(DocumentoEletronico::existeNaFaixa(main_db(), empresa(), 2, 10, modelo_nota::nfe, 1, error));
    EXPECT_TRUE(DocumentoEletronico::existeNaFaixa(main_db(), empresa(), 0, 1, modelo_nota::nfe, 1, error));
    // Number 3 exists, but only in series 3, and number 50 is past the end, so the range is free
    // for series 1.
    EXPECT_FALSE(DocumentoEletronico::existeNaFaixa(main_db(), empresa(), 3, 10, modelo_nota::nfe, 1, error));
    EXPECT_FALSE(DocumentoEletronico::existeNaFaixa(main_db(), empresa(), 1, 2, modelo_nota::nfce, 1, error));
    EXPECT_FALSE(error);
}

TEST_F(DocumentoTest, ChavesComAspasEBarras) {
    // Quotes and backslashes have to be stored and found again as they are. Where SQL uses
    // backslash escapes, a key that ends in one would swallow the closing quote if it were pasted
    // in unescaped. The array hides the fixture helper of the same name inside this test.
    const QString chaves[] = {"a'b", "a\\", "' OR '1'='1", "x\\' OR 1=1 -- "};
    Error error;
    for (const QString& chave : chaves) {
        SCOPED_TRACE(chave.toStdString());
        auto d = salvo(chave, 1);
        auto lido = DocumentoEletronico::carregar(main_db(), chave, error);
        ASSERT_TRUE(lido) << describe(error);
        EXPECT_EQ(lido->chave(), chave);
        // The removal has to find the row by the same odd key, and it empties the table for the
        // next round.
        EXPECT_TRUE(DocumentoEletronico::remover(main_db(), chave, xml_db(), error));
        EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");
    }
}

TEST_F(DocumentoTest, AtualizarDocumentoDescartadoFalha) {
    auto d = salvo("k", 1);
    Error error;
    ASSERT_TRUE(DocumentoEletronico::remover(main_db(), "k", xml_db(), error));
    d.setSituacao(situacao_documento::cancelado);
    // The object still has the id of its deleted row, so the save is an update. It must report the
    // missing row and not insert the document again.
    EXPECT_FALSE(d.persistir(main_db(), error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::row_not_found);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");
}

TEST_F(DocumentoTest, RemoverApagaAsDuasLinhas) {
    salvo("k", 1);
    // The second key has an XML row but no document row, for the last step of this test.
    exec(xml_db(), "INSERT INTO doce_xml (chave, xml_envio_autorizacao) VALUES ('k', 'x'), ('so-xml', 'y')");
    Error error;
    EXPECT_TRUE(DocumentoEletronico::remover(main_db(), "k", xml_db(), error));
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml WHERE chave = 'k'"), "0");
    // A key without a document row still loses its XML row.
    EXPECT_TRUE(DocumentoEletronico::remover(main_db(), "so-xml", xml_db(), error));
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
}

// Asked for given situations, remover deletes nothing when the row has
// another one, and says which.
TEST_F(DocumentoTest, RemoverSoNasSituacoesPedidas) {
    salvo("k", 1, situacao_documento::autorizado);
    exec(xml_db(), "INSERT INTO doce_xml (chave, xml_envio_autorizacao) VALUES ('k', 'x')");
    // The wanted situations are joined as flags, 1 | 16 = 17, while the column stores codes. Code
    // 5, set further down, is flag 16 and so falls within the mask.
    const unsigned pedidas = static_cast<unsigned>(situacao_documento::registrado) |
                             static_cast<unsigned>(situacao_documento::rejeitado);
    Error error;
    // Starts with a value other than the expected one, so the check below proves that remover
    // filled it in.
    situacao_documento atual = situacao_documento::nao_registrado;
    EXPECT_FALSE(DocumentoEletronico::remover(main_db(), "k", xml_db(), error, pedidas, &atual));
    // A refusal because of the situation is not an error: false with a clear error means that the
    // row exists in another situation, given in atual.
    EXPECT_FALSE(error) << describe(error);
    EXPECT_EQ(atual, situacao_documento::autorizado);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "1");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "1");

    exec(main_db(), "UPDATE documento_eletronico SET situacao = 5");
    EXPECT_TRUE(DocumentoEletronico::remover(main_db(), "k", xml_db(), error, pedidas, &atual)) << describe(error);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
}

using DocumentoMorte = DocumentoTest;

// The alias gives the death tests a suite name of their own on the same fixture. EXPECT_DEATH runs
// the statement in a child process, and the empty pattern accepts whatever it prints; only the
// abnormal end counts.
TEST_F(DocumentoMorte, SituacaoInvalidaAoSalvarEncerraOProcesso) {
    auto semSituacao = novo("z", 1, situacao_documento::nao_registrado);
    Error error;
    EXPECT_DEATH(semSituacao.persistir(main_db(), error), "");
    // 8 | 64 = 72 is authorized and cancelled at once. The column holds a single code, so a
    // combination of flags can be used to filter but not to save.
    auto duas = novo("z", 1, static_cast<situacao_documento>(8 | 64));
    EXPECT_DEATH(duas.persistir(main_db(), error), "");
}

}  // namespace
