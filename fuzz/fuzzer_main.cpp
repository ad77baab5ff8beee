// libFuzzer entry points for one fuzz target, chosen when the program is
// built (KESTRO_FUZZ_TARGET, the target's name).

#include "harness.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#ifndef KESTRO_FUZZ_TARGET
#error "KESTRO_FUZZ_TARGET names the fuzz target"
#endif

namespace {

const fuzz::Target* target = nullptr;
std::unique_ptr<fuzz::Environment> environment;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt keeps a reference to argc for the life of the application.
    static QCoreApplication application(*argc, *argv);
    target = fuzz::findTarget(QStringLiteral(KESTRO_FUZZ_TARGET));
    environment = std::make_unique<fuzz::Environment>();
    if (target == nullptr || !environment->isValid()) {
        std::fprintf(stderr, "fuzz target %s cannot be prepared\n", KESTRO_FUZZ_TARGET);
        std::exit(2);
    }
    // The network readers write every line they read to the debug output.
    fuzz::setDebugOutputQuiet(true);
    std::atexit([] { environment.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A view of libFuzzer's buffer, so that a read beyond the input is caught
    // at the input's end.
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QString failure = target->run(*environment, input);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "check failed: %s\n", qPrintable(failure));
        std::abort();
    }
    return 0;
}
