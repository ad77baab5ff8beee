#include "processfigures.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QLocale>

#include <sys/resource.h>
#include <unistd.h>

namespace {

QByteArray readProcFile(const char* path)
{
    // /proc files report a size of 0: read until the end.
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

void gauge(QByteArray& out, const char* name, const char* type, const char* help, double value)
{
    out += QByteArray("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " "
           + QByteArray::number(value, 'g', QLocale::FloatingPointShortest) + "\n";
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses.
QList<QByteArray> statFields()
{
    const QByteArray stat = readProcFile("/proc/self/stat");
    const int end = stat.lastIndexOf(')');
    if (end < 0) {
        return {};
    }
    return stat.mid(end + 1).simplified().split(' ');
}

// The machine's boot time in seconds since the epoch (btime of /proc/stat).
qint64 bootTime()
{
    for (const QByteArray& line : readProcFile("/proc/stat").split('\n')) {
        if (line.startsWith("btime ")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

// When the process started, in seconds since the epoch; negative when the
// system does not tell. It never changes, so it is read once.
double startTime()
{
    static const double seconds = [] {
        const long ticks = sysconf(_SC_CLK_TCK);
        const QList<QByteArray> stat = statFields();
        const qint64 boot = bootTime();
        // After the name: state is field 3 of the whole line, here index 0,
        // so starttime (22) is at 19.
        if (ticks <= 0 || stat.size() <= 19 || boot < 0) {
            return -1.0;
        }
        return double(boot) + double(stat[19].toULongLong()) / double(ticks);
    }();
    return seconds;
}

double seconds(const timeval& time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

} // namespace

void writeProcessFigures(QByteArray& out)
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        gauge(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.",
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
    }
    const double started = startTime();
    if (started >= 0) {
        gauge(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.",
              started);
    }
    const QList<QByteArray> statm = readProcFile("/proc/self/statm").simplified().split(' ');
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (statm.size() > 1 && pageSize > 0) {
        gauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.",
              double(statm[1].toULongLong()) * double(pageSize));
    }
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    if (descriptors.exists()) {
        // Counts the listing's own descriptor too, as other exporters do.
        const int open = int(descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
        gauge(out, "process_open_fds", "gauge", "Open file descriptors.", double(open));
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        gauge(out, "process_max_fds", "gauge", "Most file descriptors the process may open.", double(limit.rlim_cur));
    }
}
