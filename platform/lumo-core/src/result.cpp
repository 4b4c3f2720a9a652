#include <lumo/core/v0/result.h>

#include <cstdio>
#include <string>

#include <lumo/core/v0/fatal.h>

namespace lumo::core::v0::result {

void category::show_invalid_value_message_and_exit(int code) const noexcept {
    std::string text = "BUG FOUND! Código " + std::to_string(code) + " não definido na categoria '" + name() + "'\n";
    show_message_and_exit(text.c_str(), 1);
}

stack::item& stack::item::set_argument(const std::string& name, const std::string& value) {
    for (auto& a : arguments_) {
        if (a.name_ == name) {
            a.value_ = value;
            return *this;
        }
    }
    arguments_.emplace_back(name, value);
    return *this;
}

const char* stack::item::get_argument_value(const std::string& name) const noexcept {
    for (const auto& a : arguments_)
        if (a.name_ == name) return a.value_.c_str();
    return nullptr;
}

stack::item& stack::push_item(const category& cat, int code) { return items_.emplace_back(cat, code); }

const stack::item& stack::top() const {
    if (items_.empty()) show_message_and_exit("BUG FOUND! Leitura do topo de uma pilha de resultado vazia\n", 1);
    return items_.back();
}

}  // namespace lumo::core::v0::result
