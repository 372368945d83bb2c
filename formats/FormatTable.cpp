#include "formats/FormatTable.h"

#include <cstring>

namespace bumpnorm {
namespace {

// ASCII only, whatever the locale: every extension in the table is ASCII.
char lowercase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalInAnyCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lowercase(text[i]) != lower[i]) return false;
    return true;
}

}  // namespace

const FormatRow* formatOfSignature(const std::uint8_t* data, std::size_t size) {
    for (const FormatRow& row : kFormatTable)
        for (std::string_view signature : row.signatures)
            if (!signature.empty() && size >= signature.size() &&
                std::memcmp(data, signature.data(), signature.size()) == 0)
                return &row;
    return nullptr;
}

const char* extensionOfRow(const FormatRow& row, std::string_view extension) {
    for (const char* own : row.extensions)
        if (own != nullptr && equalInAnyCase(extension, own)) return own;
    return nullptr;
}

const FormatRow* formatOfExtension(std::string_view extension) {
    for (const FormatRow& row : kFormatTable)
        if (extensionOfRow(row, extension) != nullptr) return &row;
    return nullptr;
}

bool nameHasExtensionOf(std::string_view name, const FormatRow& row) {
    for (const char* own : row.extensions) {
        if (own == nullptr) continue;
        const std::size_t n = std::strlen(own);
        if (name.size() >= n && equalInAnyCase(name.substr(name.size() - n), own)) return true;
    }
    return false;
}

const FormatRow* formatWrittenAs(OutputFormat format) {
    for (const FormatRow& row : kFormatTable)
        if (row.written && row.output == format) return &row;
    return nullptr;
}

const FormatRow* refusedOutputFormatOfName(std::string_view name) {
    for (const FormatRow& row : kFormatTable)
        if (row.outputNameRefused && nameHasExtensionOf(name, row)) return &row;
    return nullptr;
}

}  // namespace bumpnorm
