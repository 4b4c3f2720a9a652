#include "prescan.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace lumo::xml::v0::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

// Where the scan goes on after the terminator that follows from; the end of
// the text when there is none (the parser fails there too).
std::size_t past(std::string_view text, std::size_t from, std::string_view terminator) {
    const std::size_t at = text.find(terminator, from);
    return at == npos ? text.size() : at + terminator.size();
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && blank(text[at])) ++at;
    return at;
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

bool digits_between(std::string_view s, int low, int high) {
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int n = std::stoi(std::string(s));
    return n >= low && n <= high;
}

// Encodings whose bytes below 0x80 are always those ASCII characters, so the
// markup the parser reads is the markup the scan reads.
bool ascii_compatible(std::string_view name) {
    const std::string n = upper(name);
    if (n == "UTF-8" || n == "UTF8" || n == "US-ASCII" || n == "ASCII" || n == "LATIN1") return true;
    for (std::string_view prefix : {"ISO-8859-", "ISO_8859-", "ISO8859-"})
        if (starts(n, 0, prefix)) return digits_between(std::string_view(n).substr(prefix.size()), 1, 16);
    for (std::string_view prefix : {"WINDOWS-125", "CP125"})
        if (starts(n, 0, prefix)) return digits_between(std::string_view(n).substr(prefix.size()), 0, 8);
    return false;
}

// The value of the declaration's encoding, "" when it names none. Read
// leniently: a declaration the parser would refuse stops it before any
// element.
std::string_view declared_encoding(std::string_view text) {
    if (!starts(text, 0, "<?xml") || text.size() < 6 || !blank(text[5])) return {};
    const std::size_t end = std::min(text.find("?>"), text.size());
    std::size_t at = 5;
    while (true) {
        at = skip_blanks(text, at);
        const std::size_t name_start = at;
        while (at < end && !blank(text[at]) && text[at] != '=') ++at;
        const std::string_view name = text.substr(name_start, at - name_start);
        at = skip_blanks(text, at);
        if (at >= end || text[at] != '=') return {};
        at = skip_blanks(text, at + 1);
        if (at >= end || (text[at] != '"' && text[at] != '\'')) return {};
        const std::size_t close = text.find(text[at], at + 1);
        if (close == npos || close >= end) return {};
        if (name == "encoding") return text.substr(at + 1, close - at - 1);
        at = close + 1;
    }
}

// The reason a text is in an encoding the scan cannot read, "" when it can.
std::string unreadable_encoding(std::string_view text) {
    // The parser's detection from the first bytes: UTF-16, UCS-4, EBCDIC.
    static constexpr std::string_view wide[] = {
        {"\xFE\xFF", 2},         {"\xFF\xFE", 2},         {"\x00\x00\x00\x3C", 4}, {"\x3C\x00\x00\x00", 4},
        {"\x00\x00\x3C\x00", 4}, {"\x00\x3C\x00\x00", 4}, {"\x3C\x00\x3F\x00", 4}, {"\x00\x3C\x00\x3F", 4},
        {"\x4C\x6F\xA7\x94", 4},
    };
    for (std::string_view start : wide)
        if (starts(text, 0, start)) return "codificação não suportada";
    const std::string_view declared = declared_encoding(text);
    if (!declared.empty() && !ascii_compatible(declared))
        return "codificação não suportada: " + std::string(declared);
    return {};
}

// What the scan learns of one start tag.
struct start_tag_seen {
    std::size_t attributes = 0;    // up to one past the bound
    std::size_t declarations = 0;  // namespace declarations among them
    bool empty = false;            // ends in "/>": it opens no scope
};

bool declaration(std::string_view name) { return name == "xmlns" || starts(name, 0, "xmlns:"); }

// Reads the start tag whose name begins at `at`, counting its attributes up
// to one past the bound, and returns where the scan goes on. Anything a
// start tag cannot hold ends it: the parser fails there and reads no further.
std::size_t start_tag(std::string_view text, std::size_t at, start_tag_seen& seen) {
    const std::size_t n = text.size();
    while (at < n && !blank(text[at]) && text[at] != '>' && text[at] != '/' && text[at] != '<') ++at;
    while (true) {
        at = skip_blanks(text, at);
        if (at >= n) return n;
        const char c = text[at];
        if (c == '>' || c == '/') {
            seen.empty = c == '/';
            return at + 1;
        }
        if (c == '<') return at;
        const std::size_t name_start = at;
        while (at < n && !blank(text[at]) && text[at] != '=' && text[at] != '>' && text[at] != '/' &&
               text[at] != '<' && text[at] != '"' && text[at] != '\'')
            ++at;
        const std::string_view name = text.substr(name_start, at - name_start);
        at = skip_blanks(text, at);
        if (at >= n || text[at] != '=') return at;
        at = skip_blanks(text, at + 1);
        if (at >= n || (text[at] != '"' && text[at] != '\'')) return at;
        const std::size_t close = text.find(text[at], at + 1);
        if (close == npos) return n;
        if (++seen.attributes > max_attributes) return close + 1;
        if (declaration(name)) ++seen.declarations;
        at = close + 1;
    }
}

prescan_result refuse(std::string_view text, std::size_t at, std::string reason) {
    prescan_result result;
    result.refused = true;
    result.reason = std::move(reason);
    result.line = 1 + std::size_t(std::count(text.begin(), text.begin() + at, '\n'));
    return result;
}

// The open elements, each with the namespace declarations it made.
class scope {
public:
    explicit scope(bool wrapped)
        : max_depth_(max_depth + (wrapped ? wrapper_depth : 0)),
          max_declarations_(max_declarations_in_scope + (wrapped ? wrapper_declarations : 0)) {}

    // The reason the element of a start tag is refused, "" when it is not.
    std::string enter(const start_tag_seen& seen) {
        if (seen.attributes > max_attributes)
            return "elemento com mais de " + std::to_string(max_attributes) + " atributos";
        if (open_.size() + 1 > max_depth_) return "profundidade maior que " + std::to_string(max_depth_);
        if (declarations_ + seen.declarations > max_declarations_)
            return "mais de " + std::to_string(max_declarations_) + " declarações de namespace em escopo";
        if (!seen.empty) {
            open_.push_back(seen.declarations);
            declarations_ += seen.declarations;
        }
        return {};
    }

    // An end tag. One that closes nothing is the parser's error, where it
    // stops.
    void leave() {
        if (open_.empty()) return;
        declarations_ -= open_.back();
        open_.pop_back();
    }

private:
    const std::size_t max_depth_;
    const std::size_t max_declarations_;
    std::vector<std::size_t> open_;  // never deeper than max_depth_
    std::size_t declarations_ = 0;
};

}  // namespace

prescan_result prescan(const char* data, std::size_t size, bool wrapped) {
    std::string_view text(data, size);
    if (starts(text, 0, "\xEF\xBB\xBF")) text.remove_prefix(3);
    if (std::string reason = unreadable_encoding(text); !reason.empty()) return refuse(text, 0, std::move(reason));
    // The parser takes a NUL for the end of the text and accepts what stands
    // before it; XML allows none anywhere.
    if (const std::size_t nul = text.find('\0'); nul != npos) return refuse(text, nul, "caractere NUL");
    scope open(wrapped);
    std::size_t at = 0;
    while ((at = text.find('<', at)) != npos) {
        if (starts(text, at, "<!--")) {
            at = past(text, at + 4, "-->");
        } else if (starts(text, at, "<![CDATA[")) {
            at = past(text, at + 9, "]]>");
        } else if (starts(text, at, "<?")) {
            at = past(text, at + 2, "?>");
        } else if (starts(text, at, "<!")) {
            return {};  // a DOCTYPE, where the load stops the parser, or an error
        } else if (starts(text, at, "</")) {
            open.leave();
            at = past(text, at + 2, ">");
        } else {
            const std::size_t tag = at;
            start_tag_seen seen;
            at = start_tag(text, at + 1, seen);
            if (std::string reason = open.enter(seen); !reason.empty()) return refuse(text, tag, std::move(reason));
        }
    }
    return {};
}

}  // namespace lumo::xml::v0::detail
