#include <csignal>

#include "cli/Driver.h"
#include "image/InterruptCleanup.h"

int main(int argc, char** argv) {
    // A write past a file size limit or into a closed pipe should fail with
    // an error we can report and clean up after, not kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // Ctrl-C or a build system's SIGTERM removes the output's temporary file.
    const bumpnorm::InterruptCleanup cleanup;
    return bumpnorm::runBumpnorm(argc, argv);
}
