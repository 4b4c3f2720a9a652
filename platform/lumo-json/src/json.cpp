#include <lumo/json/v0/json.h>

namespace lumo::json::v0 {

const json_result_category& json_result_category::instance() {
    static const json_result_category c;
    return c;
}

const char* json_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "Documento JSON inválido";
        case 2: return "Tipo de valor JSON inesperado";
        case 3: return "Membro JSON não encontrado";
    }
    show_invalid_value_message_and_exit(code);
}

value array::at(std::size_t i) const { return value(array_.at(static_cast<int>(i))); }

std::vector<value> array::elements() const {
    std::vector<value> out;
    out.reserve(size());
    for (const auto& v : array_) out.emplace_back(v);
    return out;
}

value object::get(const std::string& key) const { return value(object_.value(QString::fromStdString(key))); }

namespace {
void wrong_type(core::v0::result::stack& stack, const char* expected) {
    stack.push_item(json_result_category::instance(), 2).set_argument("tipo_esperado", expected);
}
}  // namespace

array value::get_array(core::v0::result::stack& stack) const {
    if (!value_.isArray()) {
        wrong_type(stack, "array");
        return {};
    }
    return array(value_.toArray());
}

object value::get_object(core::v0::result::stack& stack) const {
    if (!value_.isObject()) {
        wrong_type(stack, "object");
        return {};
    }
    return object(value_.toObject());
}

std::string value::get_string(core::v0::result::stack& stack) const {
    if (!value_.isString()) {
        wrong_type(stack, "string");
        return {};
    }
    return value_.toString().toStdString();
}

document document::load(const core::v0::byte_array& bytes, core::v0::result::stack& stack) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(bytes.chars(), static_cast<int>(bytes.size())), &error);
    if (error.error != QJsonParseError::NoError || doc.isNull()) {
        stack.push_item(json_result_category::instance(), 1)
            .set_argument("reason", error.errorString().toStdString())
            .set_argument("offset", std::to_string(error.offset));
        return {};
    }
    return document(std::move(doc));
}

core::v0::byte_array document::save(const document& doc, core::v0::result::stack& stack) {
    if (doc.doc_.isNull()) {
        stack.push_item(json_result_category::instance(), 1).set_argument("reason", "empty document");
        return {};
    }
    QByteArray text = doc.doc_.toJson(QJsonDocument::Compact);
    return core::v0::byte_array(text.constData(), static_cast<std::size_t>(text.size()));
}

value document::get_value() const {
    if (doc_.isArray()) return value(QJsonValue(doc_.array()));
    if (doc_.isObject()) return value(QJsonValue(doc_.object()));
    return {};
}

}  // namespace lumo::json::v0
