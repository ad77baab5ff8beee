#pragma once
// Daemons built with a sanitizer write their findings to standard error and,
// for leaks, only at exit, where a test that does not look at the exit code
// would miss them. The process fixtures pass each daemon's standard error
// here when it has ended.

#include <QString>

#include <gtest/gtest.h>

namespace e2e {

inline void expectNoSanitizerReport(const QString& program, const QString& standardError)
{
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ",
                               "WARNING: ThreadSanitizer"}) {
        const int at = standardError.indexOf(QLatin1String(marker));
        if (at >= 0) {
            ADD_FAILURE() << program.toStdString() << " reported a sanitizer finding:\n"
                          << standardError.mid(qMax(0, at - 200), 4000).toStdString();
            return;
        }
    }
}

} // namespace e2e
