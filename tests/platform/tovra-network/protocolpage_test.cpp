// docs/brisel-protocol.md is what client writers work from: its catalogue
// and its records must say what the codec really puts on the wire. Each
// row is rebuilt here from the message types (index, code, kind, every
// field's name and type in order) and compared with the page's text.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/messagestorage.h>

namespace {

using namespace TOVRA::Network::Brisel;

// The type of a field as the page spells it.
template <typename T, typename = void>
struct Spelling;

#define SPELLING(T, text) \
    template <>           \
    struct Spelling<T> {  \
        static std::string get() { return text; } \
    };
SPELLING(bool, "bool")
SPELLING(char, "char")
SPELLING(std::uint8_t, "uint8_t")
SPELLING(std::int16_t, "int16_t")
SPELLING(std::uint16_t, "uint16_t")
SPELLING(std::int32_t, "int32_t")
SPELLING(std::uint32_t, "uint32_t")
SPELLING(std::uint64_t, "uint64_t")
SPELLING(std::string, "string")
SPELLING(QString, "QString")
SPELLING(QDate, "QDate")
SPELLING(QTime, "QTime")
SPELLING(QDateTime, "QDateTime")
SPELLING(tovra::core::cnpj, "cnpj")
SPELLING(lumo::erp::v0::fiscal::nota_fiscal, "nota_fiscal")
SPELLING(data::DocumentoEletronico, "DocumentoEletronico")
SPELLING(data::Inutilizacao, "Inutilizacao")
SPELLING(data::InformacoesEmpresa, "InformacoesEmpresa")
SPELLING(data::DocumentoEletronicoImportado, "DocumentoEletronicoImportado")
SPELLING(data::InutilizacaoImportado, "InutilizacaoImportado")
SPELLING(data::EmpresaDataAlteracao, "EmpresaDataAlteracao")
SPELLING(data::DocumentoEletronicoPrinter, "DocumentoEletronicoPrinter")
SPELLING(data::DadosEmailPrinter, "DadosEmailPrinter")
SPELLING(data::EmailCancelamentoDocumentoEletronicoPrinter, "EmailCancelamentoDocumentoEletronicoPrinter")
SPELLING(data::EmailAutorizacaoDocumentoEletronicoPrinter, "EmailAutorizacaoDocumentoEletronicoPrinter")
SPELLING(data::ImpressaoAutorizacaoDocumentoEletronicoPrinter, "ImpressaoAutorizacaoDocumentoEletronicoPrinter")
SPELLING(data::EmailCartaCorrecaoPrinter, "EmailCartaCorrecaoPrinter")
SPELLING(data::ImpressaoCartaCorrecaoPrinter, "ImpressaoCartaCorrecaoPrinter")
SPELLING(data::EmailFsdaDocumentoEletronicoPrinter, "EmailFsdaDocumentoEletronicoPrinter")
SPELLING(data::ImpressaoFsdaDocumentoEletronicoPrinter, "ImpressaoFsdaDocumentoEletronicoPrinter")
SPELLING(data::EmaiNFCePrinter, "EmaiNFCePrinter")
#undef SPELLING

template <typename T>
struct Spelling<std::vector<T>> {
    static std::string get() { return "vector<" + Spelling<T>::get() + ">"; }
};
template <typename T>
struct Spelling<std::optional<T>> {
    static std::string get() { return "optional<" + Spelling<T>::get() + ">"; }
};
template <typename T>
struct Spelling<lumo::core::v0::optional<T>> {
    static std::string get() { return "optional<" + Spelling<T>::get() + ">"; }
};

// "`a` T; `b` U" for a record, "(none)" for one without fields.
template <typename T>
std::string fieldsOf() {
    std::vector<std::string> names;
    std::stringstream list(T::brisel_field_names);
    for (std::string name; std::getline(list, name, ',');) {
        const auto first = name.find_first_not_of(' ');
        if (first != std::string::npos) names.push_back(name.substr(first));
    }
    std::vector<std::string> types;
    T value{};
    value.fields([&types](const auto&... f) { (types.push_back(Spelling<std::decay_t<decltype(f)>>::get()), ...); });
    EXPECT_EQ(names.size(), types.size());
    if (names.empty()) return "(none)";
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < types.size(); ++i)
        out += (i ? "; `" : "`") + names[i] + "` " + types[i];
    return out;
}

std::string page() {
    const char* root = std::getenv("TOVRA_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/docs/brisel-protocol.md");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

struct Row {
    int code;
    std::string kind;
    std::string fields;
};

// The catalogue's rows: | index | code | `Name` (kind) | fields |
std::map<int, Row> catalogue(const std::string& text) {
    std::map<int, Row> rows;
    const std::regex row(R"(^\| (\d+) \| (\d+) \| [^|]*\((request|response)[^|]*\) \| (.*) \|$)");
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) rows[std::stoi(m[1])] = {std::stoi(m[2]), m[3], m[4]};
    }
    return rows;
}

template <std::size_t I>
void checkRow(const std::map<int, Row>& rows) {
    const auto found = rows.find(int(I));
    ASSERT_NE(found, rows.end()) << "no row for index " << I;
    const Row& row = found->second;
    EXPECT_EQ(row.code, messageCode(I)) << "index " << I;
    EXPECT_EQ(row.kind, isRequest(I) ? "request" : "response") << "index " << I;
    using T = AlternativeAt<I>;
    if constexpr (std::is_same_v<T, detail::SemTipo>) {
        EXPECT_EQ(row.fields, "-");
    } else {
        EXPECT_EQ(row.fields, fieldsOf<T>()) << "index " << I;
    }
}

template <std::size_t... I>
void checkRows(const std::map<int, Row>& rows, std::index_sequence<I...>) {
    (checkRow<I>(rows), ...);
}

TEST(ProtocolPage, CatalogueRowsAreTheMessagesOnTheWire) {
    const auto rows = catalogue(page());
    EXPECT_EQ(rows.size(), kAlternativeCount);
    checkRows(rows, std::make_index_sequence<kAlternativeCount>());
}

template <typename T>
void checkRecord(const std::string& text, const std::string& name) {
    const std::string line = "- `" + name + "`: " + fieldsOf<T>() + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << "expected on the page:\n" << line;
}

TEST(ProtocolPage, RecordsAreListedWithTheirFieldsInOrder) {
    const std::string text = page();
    checkRecord<data::DocumentoEletronico>(text, "DocumentoEletronico");
    checkRecord<data::Inutilizacao>(text, "Inutilizacao");
    checkRecord<data::InformacoesEmpresa>(text, "InformacoesEmpresa");
    checkRecord<data::DocumentoEletronicoImportado>(text, "DocumentoEletronicoImportado");
    checkRecord<data::InutilizacaoImportado>(text, "InutilizacaoImportado");
    checkRecord<data::EmpresaDataAlteracao>(text, "EmpresaDataAlteracao");
    checkRecord<data::DocumentoEletronicoPrinter>(text, "DocumentoEletronicoPrinter");
    checkRecord<data::DadosEmailPrinter>(text, "DadosEmailPrinter");
    checkRecord<data::EmailCancelamentoDocumentoEletronicoPrinter>(text, "EmailPrinter");
    checkRecord<data::EmailAutorizacaoDocumentoEletronicoPrinter>(text, "EmailAnexoPrinter");
    checkRecord<data::ImpressaoAutorizacaoDocumentoEletronicoPrinter>(text, "ImpressaoPrinter");
}

}  // namespace
