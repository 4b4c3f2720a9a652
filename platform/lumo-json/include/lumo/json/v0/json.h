// JSON documents and values (over Qt's JSON). Failures are pushed onto the
// caller's result stack as items of json_result_category.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <string>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>

namespace lumo::json::v0 {

class json_result_category final : public core::v0::result::category {
public:
    static const json_result_category& instance();
    const char* name() const noexcept override { return "lumo-json"; }
    // 1 = malformed document, 2 = wrong value type, 3 = member not found.
    const char* message(int code) const noexcept override;
};

class value;

class array {
public:
    array() = default;
    explicit array(QJsonArray a) : array_(std::move(a)) {}
    std::size_t size() const { return static_cast<std::size_t>(array_.size()); }
    value at(std::size_t i) const;
    std::vector<value> elements() const;
    const QJsonArray& qt() const noexcept { return array_; }

private:
    QJsonArray array_;
};

class object {
public:
    object() = default;
    explicit object(QJsonObject o) : object_(std::move(o)) {}
    bool contains(const std::string& key) const { return object_.contains(QString::fromStdString(key)); }
    value get(const std::string& key) const;
    const QJsonObject& qt() const noexcept { return object_; }

private:
    QJsonObject object_;
};

class value {
public:
    value() = default;
    explicit value(QJsonValue v) : value_(std::move(v)) {}
    bool is_array() const { return value_.isArray(); }
    bool is_object() const { return value_.isObject(); }
    bool is_string() const { return value_.isString(); }
    bool is_number() const { return value_.isDouble(); }
    bool is_bool() const { return value_.isBool(); }
    bool is_null() const { return value_.isNull() || value_.isUndefined(); }

    // The value as that type; a value of another type pushes code 2.
    array get_array(core::v0::result::stack& stack) const;
    object get_object(core::v0::result::stack& stack) const;
    std::string get_string(core::v0::result::stack& stack) const;
    const QJsonValue& qt() const noexcept { return value_; }

private:
    QJsonValue value_;
};

class document {
public:
    document() = default;
    explicit document(QJsonDocument d) : doc_(std::move(d)) {}

    // Parses bytes; malformed text pushes code 1 with the parser's reason.
    static document load(const core::v0::byte_array& bytes, core::v0::result::stack& stack);
    // Serialises compactly.
    static core::v0::byte_array save(const document& doc, core::v0::result::stack& stack);

    // The top-level value (array or object).
    value get_value() const;
    const QJsonDocument& qt() const noexcept { return doc_; }

private:
    QJsonDocument doc_;
};

}  // namespace lumo::json::v0
