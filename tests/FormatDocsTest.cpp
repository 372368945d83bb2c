// The table of formats in README.md and in the manual page against the
// format table (formats/FormatTable.h): each row of the documents is made
// from a row of the table, in its order, so that a format added, or a kind
// read or written, cannot be left out of either. On a difference the test
// prints the table the document must hold.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/FormatTable.h"

namespace bumpnorm::testing {
namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The extensions, each wrapped in `quote`.
std::string namesOf(const FormatRow& row, const std::string& quote) {
    std::string names;
    for (const char* extension : row.extensions) {
        if (extension == nullptr) continue;
        if (!names.empty()) names += ", ";
        names += quote + extension + quote;
    }
    return names;
}

std::string readOf(const FormatRow& row) {
    return row.read ? "yes" : "no";
}

std::string writtenOf(const FormatRow& row) {
    return row.written ? "yes" : row.outputNameRefused ? "no (name refused)" : "no";
}

std::string markdownTable() {
    std::string table =
        "| format | names | read | written | depths | compressions |\n"
        "|---|---|---|---|---|---|\n";
    for (const FormatRow& row : kFormatTable) {
        auto cell = [](const char* text) { return *text ? std::string(text) : std::string("—"); };
        table += std::string("| ") + row.name + " | " + namesOf(row, "`") + " | " + readOf(row) + " | " +
                 writtenOf(row) + " | " + cell(row.depths) + " | " + cell(row.compressions) + " |\n";
    }
    return table;
}

// Six columns do not fit a terminal: each format is one row of two, its
// name, and its names and kinds on lines of their own.
std::string manualTable() {
    std::string table =
        ".TS\n"
        "tab(|);\n"
        "lB lB\n"
        "l lx.\n"
        "FORMAT|NAMES AND KINDS\n";
    for (const FormatRow& row : kFormatTable) {
        table += std::string(row.name) + "|T{\nnames: " + namesOf(row, "") + "; read: " + readOf(row) +
                 "; written: " + writtenOf(row) + "\n";
        if (*row.depths) table += std::string(".br\ndepths: ") + row.depths + "\n";
        if (*row.compressions) table += std::string(".br\ncompressions: ") + row.compressions + "\n";
        table += "T}\n";
    }
    return table + ".TE\n";
}

TEST(FormatDocs, TheReadmesTableIsTheFormatTables) {
    const std::string readme = readText(std::string(BUMPNORM_SOURCE_DIR) + "/README.md");
    const std::string table = markdownTable();
    EXPECT_NE(readme.find("\n" + table + "\n"), std::string::npos) << "README.md must hold this table:\n" << table;
}

TEST(FormatDocs, TheManualPagesTableIsTheFormatTables) {
    const std::string manual = readText(std::string(BUMPNORM_SOURCE_DIR) + "/docs/bumpnorm.1");
    const std::string table = manualTable();
    EXPECT_NE(manual.find("\n" + table), std::string::npos) << "docs/bumpnorm.1 must hold this table:\n" << table;
    // Its tables are laid out by tbl, which man runs when the first line asks.
    EXPECT_EQ(manual.rfind("'\\\" t\n", 0), 0u) << "the manual page's first line must be '\\\" t";
}

}  // namespace
}  // namespace bumpnorm::testing
