#pragma once
// Helpers shared by the benchmark load generators: what a process costs,
// read from /proc.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// utime + stime of a process in milliseconds, or -1 when it cannot be read
// (the process is gone).
inline double processCpuMs(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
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
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

} // namespace bench
