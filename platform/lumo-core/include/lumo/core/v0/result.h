// A result stack carries the failures of one operation as values: each item
// names a category, a code within it and a list of named text arguments.
// A stack has failed when it holds at least one item. Iteration (begin/end)
// yields the newest item first; the stack-level readers read that item.
// A stack and its items belong to one thread at a time; categories are
// immutable process-wide singletons and may be used from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace lumo::core::v0::result {

// Base of every result category: a name and a fixed code-to-message table.
class category {
public:
    virtual ~category() = default;
    virtual const char* name() const noexcept = 0;
    // The message of a code; an undefined code ends the process through
    // show_invalid_value_message_and_exit.
    virtual const char* message(int code) const noexcept = 0;

    // Fatal: reports the undefined code of this category and ends the process.
    [[noreturn]] void show_invalid_value_message_and_exit(int code) const noexcept;

    // Categories are singletons: equality is identity.
    bool operator==(const category& other) const noexcept { return this == &other; }
    bool operator!=(const category& other) const noexcept { return this != &other; }
};

// Tag type that selects the create() overload of code N of category C.
template <typename Category, int N>
struct code {
    static constexpr int value = N;
};

class stack {
public:
    // One named text argument of an item.
    class argument {
    public:
        argument(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
        const char* get_name() const noexcept { return name_.c_str(); }
        const char* get_value() const noexcept { return value_.c_str(); }

    private:
        friend class stack;
        std::string name_;
        std::string value_;
    };

    class item {
    public:
        item(const category& cat, int value) : category_(&cat), value_(value) {}

        const category& get_category() const noexcept { return *category_; }
        int get_value() const noexcept { return value_; }
        const char* get_message() const noexcept { return category_->message(value_); }

        // Sets an argument; a second value under the same name replaces the first.
        item& set_argument(const std::string& name, const std::string& value);
        const std::vector<argument>& get_argument_range() const noexcept { return arguments_; }
        // The value of the named argument, nullptr when absent.
        const char* get_argument_value(const std::string& name) const noexcept;

    private:
        const category* category_;  // never null; categories outlive items
        int value_;
        std::vector<argument> arguments_;  // in the order they were set
    };

    // Newest item first.
    using const_iterator = std::deque<item>::const_reverse_iterator;
    using iterator = std::deque<item>::reverse_iterator;

    // Appends an item; the reference stays valid while the stack is not cleared.
    item& push_item(const category& cat, int code);

    bool has_failed() const noexcept { return !items_.empty(); }
    bool has_succedded() const noexcept { return items_.empty(); }
    bool has_succeeded() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    void clear() noexcept { items_.clear(); }

    // Readers of the item at begin(); the stack must have failed.
    const item& top() const;
    const category& get_category() const { return top().get_category(); }
    int get_value() const { return top().get_value(); }
    const char* get_message() const { return top().get_message(); }

    const_iterator begin() const noexcept { return items_.rbegin(); }
    const_iterator end() const noexcept { return items_.rend(); }
    iterator begin() noexcept { return items_.rbegin(); }
    iterator end() noexcept { return items_.rend(); }

private:
    std::deque<item> items_;  // oldest at front; deque keeps references stable
};

}  // namespace lumo::core::v0::result
