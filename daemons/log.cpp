/*
 * Writes a daemon's messages to a log file and, outside daemon mode, to the console, with one
 * write() behind all the slots. write() first drops what is above the verbosity; a call from
 * another thread then becomes an event, which customEvent() hands back to write() on the thread
 * the object lives on. Code without a Log at hand uses logMessage() and logVerbosity(), which find
 * the object through an atomic pointer set by the constructor and cleared by the destructor.
 */
#include "log.h"
#include "tsanannotate.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTime>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zor {
namespace kestro {
namespace daemons {

namespace {
std::atomic<Log*> currentInstance{nullptr};

// Opens the log file for appending. The log shows what clients asked for, so
// a file it creates is readable by its owner only (mode 600), whatever the
// umask; a file that is already there keeps its mode.
bool openForAppending(QFile& file)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(file.fileName());
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // With AutoCloseHandle, file.close() closes the descriptor too. When this open fails, the
    // descriptor still belongs to this function and has to be closed here.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    return file.open(QIODevice::WriteOnly | QIODevice::Append);
#endif
}
}

Log::LogEvent::LogEvent(const QString& message, int level)
    : QEvent(QEvent::User)
    , message(message)
    , level(level)
{
}

Log::LogEvent::~LogEvent() = default;

Log::Log(const QString& logFile, int verbosity, bool daemonMode)
    : logFile(logFile)
    , verbosity_(verbosity)
    , daemonMode(daemonMode)
{
    currentInstance.store(this);
    // Each start begins with an empty log; the first message that passes the verbosity creates the
    // file again.
    QFile::remove(logFile);
    log(QCoreApplication::applicationName() + " started", 1);
}

Log::~Log()
{
    log(QCoreApplication::applicationName() + " stopped\n", 1);
    Log* self = this;
    // Clears the pointer only if it still names this object, so destroying an older Log does not
    // unhook a newer one.
    currentInstance.compare_exchange_strong(self, nullptr);
}

Log* Log::instance()
{
    return currentInstance.load();
}

void Log::log(QString message, int level)
{
    write(stdout, QString(), message, level);
}

void Log::logError(QString message, int level)
{
    write(stderr, QString(), message, level);
}

void Log::logWithInfo(QString info, QString message, int level)
{
    write(stdout, info, message, level);
}

void Log::log(QStringList message, int level)
{
    write(stdout, QString(), QString("( %1 )").arg(message.join(" , ")), level);
}

void Log::setVerbosity(int level)
{
    verbosity_.store(level);
    // The new verbosity already applies here, so this line shows only when it is at least 100.
    log(QString("new log level is %1").arg(level), 100);
}

void Log::customEvent(QEvent* event)
{
    if (event->type() != QEvent::User) {
        return;
    }
    tsanAcquire(event);
    auto* logEvent = static_cast<LogEvent*>(event);
    write(stdout, QString(), logEvent->message, logEvent->level);
}

void Log::write(std::FILE* stream, const QString& info, const QString& message, int level)
{
    if (level > verbosity()) {
        return;
    }
    if (QThread::currentThread() != thread()) {
        auto* event = new LogEvent(message, level);
        // The owner's thread reads the event once Qt's queue hands it over.
        tsanRelease(event);
        QCoreApplication::postEvent(this, event, Qt::NormalEventPriority);
        return;
    }

    std::lock_guard<std::mutex> locker(mutex);

    // A message that is just a dot is added to the current line, without time or line break.
    const bool dot = (message == QLatin1String("."));
    QString prefix;
    if (dot) {
        prefix = QStringLiteral(".");
    } else {
        prefix = QTime::currentTime().toString("hh:mm:ss.zzz") + " | " + info;
        // The line break goes before a line, not after it, so that dots can follow the last
        // message. The first line needs none.
        if (!lastPrefix.isEmpty()) {
            prefix.prepend('\n');
        }
    }
    lastPrefix = prefix;

    const QByteArray prefixBytes = prefix.toLatin1();
    const QByteArray messageBytes = dot ? QByteArray() : message.toLatin1();

    if (!daemonMode) {
        // The prefix goes to stderr and the message to stream, which may be stdout; flushing each
        // in turn keeps them in order when both lead to one terminal.
        std::fwrite(prefixBytes.constData(), 1, size_t(prefixBytes.size()), stderr);
        std::fflush(stderr);
        if (!dot) {
            std::fwrite(messageBytes.constData(), 1, size_t(messageBytes.size()), stream);
            std::fflush(stream);
        }
    }

    QFile file(logFile);
    if (openForAppending(file)) {
        file.write(prefixBytes);
        if (!dot) {
            file.write(messageBytes);
        }
        file.close();
    }
}

void logMessage(const QString& message, int level)
{
    if (Log* log = Log::instance()) {
        log->log(message, level);
    }
}

int logVerbosity()
{
    Log* log = Log::instance();
    return log ? log->verbosity() : -1;
}

} // namespace daemons
} // namespace kestro
} // namespace zor
