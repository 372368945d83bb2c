// What a program built on the library needs from the system, through the
// platform layer: the interrupt cleanup, the process's set-up, its arguments
// as UTF-8, terminals and locale-free numbers.

#include "bumpnorm/bumpnorm.h"
#include "platform/InterruptCleanup.h"
#include "platform/Platform.h"

namespace bumpnorm {

struct InterruptCleanup::Handlers {
    InterruptHandlers installed;
};

InterruptCleanup::InterruptCleanup() : handlers_(std::make_unique<Handlers>()) {}
InterruptCleanup::~InterruptCleanup() = default;

void prepareProcess() noexcept {
    platform::prepareProcess();
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return platform::commandLineArguments(argc, argv);
}

double parseNumber(const char* text, const char** end) noexcept {
    const char* stop = text;
    const double value = platform::parseDouble(text, &stop);
    if (end != nullptr) *end = stop;
    return value;
}

}  // namespace bumpnorm
