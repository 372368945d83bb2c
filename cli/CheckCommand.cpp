#include "cli/CheckCommand.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bumpnorm/bumpnorm.h"
#include "cli/ExitStatus.h"
#include "cli/Usage.h"

namespace bumpnorm {
namespace {

struct CheckArguments {
    std::vector<std::string> files;
    bool json = false;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "bumpnorm: %s (see bumpnorm --help)\n", message.c_str());
    return kExitUsage;
}

// The word in quotes, its control characters escaped.
std::string quoted(const std::string& word) {
    std::string json;
    if (!quoteJson(word, json)) return "'?'";
    return "'" + json.substr(1, json.size() - 2) + "'";
}

// Text from the library's writer, or its failure on standard error.
bool print(const Status& made, const std::string& text) {
    if (!made) {
        std::fprintf(stderr, "bumpnorm: %s\n", made.message.c_str());
        return false;
    }
    std::fputs(text.c_str(), stdout);
    return true;
}

}  // namespace

bool isCheckRun(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return false;
        if (word == "--check") return true;
    }
    return false;
}

int runCheck(int argc, const char* const* argv) {
    CheckArguments arguments;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (optionsEnded || word.rfind("--", 0) != 0) {
            if (!optionsEnded && word == "-h") {
                std::fputs((std::string(kUsageLine) + kHelpText).c_str(), stdout);
                return kExitSuccess;
            }
            arguments.files.push_back(word);
        } else if (word == "--check") {
        } else if (word == "--json") {
            arguments.json = true;
        } else if (word == "--help") {
            std::fputs((std::string(kUsageLine) + kHelpText).c_str(), stdout);
            return kExitSuccess;
        } else {
            const std::string name = word.substr(0, word.find('='));
            if (name == "--check" || name == "--json") return usageError("option " + quoted(name) + " takes no value");
            return usageError("option " + quoted(name) + " does not apply to --check");
        }
    }
    if (arguments.files.empty()) return usageError("--check needs at least one file");

    int status = kExitSuccess;
    for (const std::string& file : arguments.files) {
        CheckReport report;
        const Status checked = checkNormalMap(file, report);
        if (!checked) {
            // The message names the file, but for running out of memory.
            std::fprintf(stderr, "bumpnorm: %s\n", checked.message.c_str());
            if (arguments.json) {
                std::string json;
                print(formatCheckFailure(file, checked, json), json);
            }
            status = kExitFailure;
            continue;
        }
        if (!report.problems.empty()) status = kExitFailure;
        std::string text;
        if (!print(formatCheckReport(report, arguments.json ? CheckText::kJson : CheckText::kLines, text), text))
            status = kExitFailure;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "bumpnorm: cannot write the report to standard output\n");
        return kExitFailure;
    }
    return status;
}

}  // namespace bumpnorm
