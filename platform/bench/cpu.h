#pragma once
// CPU time of this process and of another one, in seconds: the one reader
// of /proc/<pid>/stat for the benchmarks of every folder (target bench_cpu).

#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {

inline double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process from /proc/<pid>/stat (clock-tick resolution),
// or -1 when it cannot be read (the process is gone).
inline double processCpuSeconds(long long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return -1.0;
    }
    // The command name in parentheses may hold blanks; the fields after it
    // start with the state (field 3). utime and stime are fields 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int number = 3; number <= 15 && (fields >> field); ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
        }
    }
    if (!fields) {
        return -1.0;
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

} // namespace bench
