/*
 * Parses by recursive descent: one cursor moves through the text, and the first character of each
 * value picks the method that reads it. Each of these methods starts at the cursor, moves it past
 * what it accepts and returns false at the first error, which ends the whole read. The static
 * entry point turns that into an empty optional, so a half-filled tree does not reach the caller.
 * Numbers keep their spelling and are converted when asked for.
 */
#pragma once

// A strict reader of JSON text (RFC 8259) for tests that check the files the
// tool writes: a value tree, or nothing when the text is not JSON.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bumpnorm::testing {

// One struct serves all kinds of value; type tells which of the other fields count, and the rest
// keep their defaults.
struct Json {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    // Keeping the spelling lets a test tell 1.50 from 1.5.
    std::string text;  // a string's characters, or a number as written
    std::vector<Json> items;
    // Repeated keys are all kept; looking one up by name gives the first.
    std::vector<std::pair<std::string, Json>> members;  // in the order written

    bool isNull() const { return type == Type::kNull; }
    // The member named key; a null value when there is none.
    const Json& operator[](const std::string& key) const {
        // Being static, it outlives the call, so the reference stays valid. Lookups can therefore
        // be chained: a missing outer member gives a null value, whose own members are null in
        // turn.
        static const Json none;
        for (const auto& [name, value] : members)
            if (name == key) return value;
        return none;
    }
    // Tells a member that is written as null from one that is absent, which operator[] does not.
    bool has(const std::string& key) const {
        for (const auto& member : members)
            if (member.first == key) return true;
        return false;
    }
    // The type is not checked: a value without text gives 0, and the string "12" gives 12.
    double number() const { return std::strtod(text.c_str(), nullptr); }
};

class JsonReader {
public:
    static std::optional<Json> read(const std::string& text) {
        JsonReader reader(text);
        Json value;
        if (!reader.value(value, 0)) return std::nullopt;
        reader.space();
        // White space may follow the value, but nothing else: "{} x" is refused here.
        if (reader.at_ != text.size()) return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Moves the cursor on a full match alone. The comparison stops at the end of the text, so a
    // word cut short does not match.
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Expects a fresh v, since the fields are filled in without being cleared first.
    bool value(Json& v, int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 arrays may stand inside one
        // another, and a value inside the 65th is refused.
        if (depth > 64) return false;
        space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        // The type needs no setting, as a fresh value is already null.
        if (c == 'n') return literal("null");
        if (c == 't' || c == 'f') {
            v.type = Json::Type::kBool;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == '"') {
            v.type = Json::Type::kString;
            return string(v.text);
        }
        if (c == '[') {
            v.type = Json::Type::kArray;
            ++at_;
            space();
            // The empty array needs its own exit, because the loop below demands a value first.
            // For the same reason "[1,]" fails: after the comma, the bracket is not a value.
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                Json item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                // The cursor moves even when the character is wrong, which does no harm, since
                // false ends the read.
                return at_ < s_.size() && s_[at_++] == ']';
            }
        }
        if (c == '{') {
            v.type = Json::Type::kObject;
            ++at_;
            space();
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                space();
                std::string key;
                // string() steps over the opening quote without looking at it, so the quote is
                // checked here.
                if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
                space();
                if (at_ >= s_.size() || s_[at_++] != ':') return false;
                Json member;
                if (!value(member, depth + 1)) return false;
                v.members.emplace_back(std::move(key), std::move(member));
                space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return at_ < s_.size() && s_[at_++] == '}';
            }
        }
        // Whatever is left must be a number; a stray letter or bracket fails in there.
        return number(v);
    }
    bool digits() {
        const std::size_t start = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > start;
    }
    bool number(Json& v) {
        const std::size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        // A leading zero stands alone: of "01" just the 0 is taken, and the caller then refuses
        // the 1.
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        // The comma operator steps over the point first and then demands a digit, so "1." fails.
        if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        v.type = Json::Type::kNumber;
        v.text = s_.substr(start, at_ - start);
        return true;
    }
    // Writes the code in one to four bytes: the first holds the top bits and the length mark, each
    // further one six bits under 0x80. For 0x20AC that gives E2 82 AC.
    static void appendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Reads exactly four digits of either case, the highest first: "00e9" gives 0xE9.
    bool hex4(std::uint32_t& code) {
        if (at_ + 4 > s_.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // The cursor must be on the opening quote. Characters are appended to out, so callers pass an
    // empty string.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < s_.size()) {
            // As a signed char, a byte from 0x80 up would be negative and fail the control
            // character test below.
            const auto c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    // Codes beyond 0xFFFF are written as two escapes, so a high half must be
                    // followed at once by a low one.
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // A reference, not a copy: the text must outlive the reader, which holds because the reader
    // lives inside read().
    const std::string& s_;
    // Stays at or below the size of the text, which the compare() in literal() needs in order not
    // to throw.
    std::size_t at_ = 0;
};

}  // namespace bumpnorm::testing
