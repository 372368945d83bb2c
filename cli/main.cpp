#include <string>
#include <vector>

#include "bumpnorm/bumpnorm.h"
#include "cli/Driver.h"

int main(int argc, char** argv) {
    // Failed writes are reported rather than fatal; pictures pass through
    // standard input and output unchanged.
    bumpnorm::prepareProcess();
    // Ctrl-C or a build system's SIGTERM removes the output's temporary file.
    const bumpnorm::InterruptCleanup cleanup;
    // File names as UTF-8, whatever the system passed them as.
    const std::vector<std::string> arguments = bumpnorm::commandLineArguments(argc, argv);
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    return bumpnorm::runBumpnorm(static_cast<int>(arguments.size()), pointers.data());
}
