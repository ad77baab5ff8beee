#pragma once

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zor {
namespace kestro {
namespace daemons {

// The one log facility of a daemon. Messages go, filtered by verbosity, to the
// console and to a log file in the working directory. Only the thread that
// owns the object writes; other threads post a LogEvent.
class Log : public QObject
{
    Q_OBJECT
public:
    class LogEvent : public QEvent
    {
    public:
        LogEvent(const QString& message, int level);
        ~LogEvent() override;

        QString message;
        int level;
    };

    Log(const QString& logFile, int verbosity, bool daemonMode);
    ~Log() override;

    // The current instance, or null before construction and after destruction.
    static Log* instance();

    int verbosity() const { return verbosity_.load(std::memory_order_relaxed); }

signals:
    void logChanged(QString message, int level);

public slots:
    void log(QString message, int level);
    void logError(QString message, int level);
    void logWithInfo(QString info, QString message, int level);
    void log(QStringList message, int level);
    void setVerbosity(int level);

protected:
    void customEvent(QEvent* event) override;

private:
    void write(std::FILE* stream, const QString& info, const QString& message, int level);

    QString logFile;
    std::atomic<int> verbosity_;
    bool daemonMode;
    QString lastPrefix;
    std::mutex mutex;
};

// Logs through the current instance; does nothing when there is none (unit
// tests of single classes run without a log facility).
void logMessage(const QString& message, int level);

// The verbosity of the current instance, or -1 when there is none.
int logVerbosity();

} // namespace daemons
} // namespace kestro
} // namespace zor
