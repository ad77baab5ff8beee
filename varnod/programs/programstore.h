#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The program folder and the requests that list, upload, rename and remove
// the programs in it. Holds no state but the folder's path, so requests on any
// thread may use one store.
class ProgramStore
{
public:
    // Answers whether the program at an absolute path is running; used for
    // the "action" of each listed program. May be empty (all "stopped").
    using RunningCheck = std::function<bool(const QString& programPath)>;

    explicit ProgramStore(const QString& folder, RunningCheck isRunning = RunningCheck());

    // JSON array of {"action", "id", "name", "old", "suffix"}, one per
    // program, ordered by file name without regard to case.
    QByteArray programList() const;

    // Body {"name", "size", "data"}; data is Base64, optionally behind a
    // data-URL prefix. Fills reply with {"message", "success"} and returns
    // true: the outcome is in "success".
    bool upload(const QByteArray& body, QByteArray& reply) const;

    // Body [{"name", "old", "suffix"}, ...]. False only for invalid JSON.
    bool rename(const QByteArray& body) const;

    // Body {"name", "suffix"}. True when the file was removed.
    bool remove(const QByteArray& body) const;

private:
    QString folder;
    RunningCheck isRunning;
};
