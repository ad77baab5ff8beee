#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <mutex>

// One run of a configuration script: its arguments and what it reads on its
// standard input (which may hold a secret such as the WLAN key: never log it).
struct ConfigureCall
{
    QStringList arguments;
    QByteArray input;
};

// Keeps the network set-up to return to while a change waits for its
// confirmation, and says when the wait is over. The oldest set-up of changes
// that are not confirmed is kept; every change starts the wait anew. Without
// a confirmation within the wait, expired() hands the kept set-up back once.
//
// Every operation may be called from any thread; the timer runs in the
// thread that owns the keeper (the main thread).
class RollbackKeeper : public QObject
{
    Q_OBJECT
public:
    // waitMs: how long a change waits for its confirmation (above 0).
    explicit RollbackKeeper(int waitMs, QObject* parent = nullptr);
    ~RollbackKeeper() override;

    int waitMs() const { return wait; }

    // A change is about to be applied; before is the set-up it replaces. Kept
    // unless an earlier change still waits, whose set-up stays the one to
    // return to.
    void changing(const ConfigureCall& before);

    // The changes made so far stay. False when none was waiting.
    bool confirm();

    // Milliseconds until the kept set-up is handed back; -1 when nothing waits.
    qint64 remainingMs() const;

signals:
    // The wait ended without a confirmation: apply arguments and input again.
    void expired(const QStringList& arguments, const QByteArray& input);

private slots:
    void on_timer_timeout();
    void on_changing();

private:
    const int wait;
    QTimer timer;                 // owning thread only (started through on_changing)
    mutable std::mutex mutex;     // guards kept, waiting and deadline
    bool waiting = false;
    ConfigureCall kept;
    QDeadlineTimer deadline;
};
