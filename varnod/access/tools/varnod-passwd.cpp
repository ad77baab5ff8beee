// varnod-passwd: reads a password from standard input and prints its salted
// hash (argon2id) for Login/administrator or Login/operator in varnod.conf.

#include "passwordhash.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage: varnod-passwd\n"
    "Reads one password from standard input (without echo on a terminal) and\n"
    "prints its salted hash. Put it into varnod.conf as, for example,\n"
    "  [Login]\n"
    "  administrator=<the printed line>\n";

// One line from standard input without its line end; false on end of input
// before any character.
bool readLine(std::string& line)
{
    line.clear();
    // An int and not a char, so that EOF stays distinct from every byte value.
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    // Input with Windows line ends leaves a '\r' behind, which would otherwise be hashed as part
    // of the password.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return any;
}

bool readPassword(std::string& password)
{
    if (!isatty(STDIN_FILENO)) {
        return readLine(password);
    }
    // The prompt goes to stderr, so redirected standard output holds the hash line alone.
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios saved{};
    const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the line end with ECHO off, so the cursor moves on after the hidden
        // password.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH discards input typed before the echo was switched off, so only what is typed
        // from here on is read.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = readLine(password);
    if (haveTerminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    return ok;
}

} // namespace

// Exits with 0 for a printed hash or requested help, 1 when no hash can be made and 2 for
// unexpected arguments. A password given as an argument is not accepted.
int main(int argc, char* argv[])
{
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    if (!initPasswordHashing()) {
        std::fputs("varnod-passwd: libsodium cannot be initialised\n", stderr);
        return 1;
    }
    std::string password;
    // The second test catches a bare line end, for which readPassword() returns true with an empty
    // text.
    if (!readPassword(password) || password.empty()) {
        std::fputs("varnod-passwd: no password given; an empty password cannot be used\n", stderr);
        return 1;
    }
    const QByteArray hash = hashPassword(QByteArray(password.data(), static_cast<int>(password.size())));
    std::fill(password.begin(), password.end(), '\0');
    if (hash.isEmpty()) {
        std::fputs("varnod-passwd: hashing failed (out of memory?)\n", stderr);
        return 1;
    }
    std::printf("%s\n", hash.constData());
    return 0;
}
