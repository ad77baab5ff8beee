#pragma once
// Daemons built with a sanitizer write their findings to standard error and,
// for leaks, only at exit, where a test that does not look at the exit code
// would miss them. Qt, too, only warns on standard error when a string-based
// signal-slot connection names a signature that does not exist, and the
// daemon runs on without it. The process fixtures pass each daemon's
// standard error here when it has ended.

#include <QProcess>
#include <QProcessEnvironment>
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

inline void expectNoFailedConnection(const QString& program, const QString& standardError)
{
    const int at = standardError.indexOf(QLatin1String("QObject::connect"));
    if (at >= 0) {
        const int lineStart = standardError.lastIndexOf(QLatin1Char('\n'), at) + 1;
        const int lineEnd = standardError.indexOf(QLatin1Char('\n'), at);
        ADD_FAILURE() << program.toStdString() << " could not make a signal-slot connection:\n"
                      << standardError.mid(lineStart, lineEnd < 0 ? -1 : lineEnd - lineStart).toStdString();
    }
}

// For ThreadSanitizer builds: a daemon gets the project's suppressions unless
// TSAN_OPTIONS already names a file, and skips the memory accesses made inside
// the uninstrumented Qt, glib and cpprestsdk unless TSAN_OPTIONS says
// otherwise, as scripts/test.sh sets them (the variable means nothing to
// other builds).
inline void useTsanSuppressions(QProcess& process)
{
#ifdef E2E_TSAN_SUPPRESSIONS
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString tsanOptions = environment.value("TSAN_OPTIONS");
    if (!tsanOptions.contains("suppressions=")) {
        tsanOptions += " suppressions=" + QStringLiteral(E2E_TSAN_SUPPRESSIONS);
    }
    if (!tsanOptions.contains("ignore_noninstrumented_modules=")) {
        tsanOptions += " ignore_noninstrumented_modules=1";
    }
    environment.insert("TSAN_OPTIONS", tsanOptions.trimmed());
    process.setProcessEnvironment(environment);
#else
    (void)process;
#endif
}

} // namespace e2e
