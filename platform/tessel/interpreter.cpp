/*
 * Runs programs in a small line-based language with variables, counted or endless loops, waits and
 * printing. parse() turns the text into a flat list of statements and links each repeat with its
 * end by index, rejecting anything malformed; a Runner then walks the list with a program counter
 * and relies on those links and checks. Between statements and during waits it also prints the
 * variables at a fixed interval, if one is set. runCommandLine() ties this together: it reads the
 * options, parses the file, runs it and returns the exit status.
 */
#include "interpreter.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace tessel {

namespace {

using Clock = std::chrono::steady_clock;

const char* const programName = "tessel_interpreter";

bool isNameStart(char c)
{
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char can have for bytes above 127.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool isName(const std::string& text)
{
    if (text.empty() || !isNameStart(text[0])) {
        return false;
    }
    for (char c : text) {
        if (!isNameChar(c)) {
            return false;
        }
    }
    return true;
}

// Splits "word rest" at the first run of white space; rest keeps its inner
// and trailing characters.
void splitWord(const std::string& text, std::string& word, std::string& rest)
{
    std::size_t end = 0;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    word = text.substr(0, end);
    std::size_t start = end;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
        ++start;
    }
    // If nothing follows the word, start equals the size, and substr() gives an empty string
    // instead of throwing.
    rest = text.substr(start);
}

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Accepts digits only, so signs, spaces and the empty string fail and the value cannot be
// negative.
bool parseCount(const std::string& text, long long& value)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // strtoll() reports overflow through errno but does not clear it on success, so an old error
    // has to be reset first.
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool parseNumber(const std::string& text, double& value)
{
    // strtod() would skip leading white space by itself, so it is refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // The end pointer rejects trailing characters as in "3x", and isfinite() rejects "inf" and
    // "nan", which strtod() accepts.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

std::string formatNumber(double value)
{
    // Whole numbers are printed without a fraction or exponent, so counting from 0 gives "1", "2",
    // "3". The bound keeps the cast within the range of long long.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    std::ostringstream stream;
    // Fifteen digits hide binary rounding: 0.1 + 0.2 becomes "0.3".
    stream.precision(15);
    stream << value;
    return stream.str();
}

// Executes one program once. It holds references only, so the program, options and streams must
// outlive it. The loops stack has one entry for each repeat being run, innermost last.
class Runner
{
public:
    Runner(const Program& program, const RunOptions& options, std::ostream& out, std::ostream& err)
        : program(program), options(options), out(out), err(err)
    {
    }

    int run();

private:
    struct Loop
    {
        std::size_t start;   // index of the repeat statement
        long long remaining; // passes still to run after the current one
    };

    bool execute(std::size_t& pc);
    std::string substitute(const std::string& text) const;
    void reportIfDue();
    void report();
    void wait(long long milliseconds);

    const Program& program;
    const RunOptions& options;
    std::ostream& out;
    std::ostream& err;
    std::map<std::string, std::string> variables;
    std::vector<Loop> loops;
    Clock::time_point nextReport;
    int status = 0;
};

int Runner::run()
{
    nextReport = Clock::now() + std::chrono::milliseconds(options.reportIntervalMs);
    std::size_t pc = 0;
    while (pc < program.statements.size()) {
        reportIfDue();
        // execute() moves pc itself, since loops jump; a false result ends the program, with
        // status already set.
        if (!execute(pc)) {
            break;
        }
    }
    // The final report shows the variables as they ended, also after an exit or an error, and does
    // not wait for the interval.
    if (options.reportIntervalMs > 0) {
        report();
    }
    out.flush();
    return status;
}

// Runs the statement at pc and moves pc on. False ends the program.
bool Runner::execute(std::size_t& pc)
{
    const Statement& s = program.statements[pc];
    switch (s.op) {
    case Op::Print:
        out << substitute(s.text) << '\n';
        out.flush();
        break;
    case Op::ErrorPrint:
        err << substitute(s.text) << '\n';
        err.flush();
        break;
    case Op::Set:
        variables[s.name] = substitute(s.text);
        break;
    case Op::Add: {
        // A variable that was not set counts as 0. One that holds an empty text does not: it fails
        // to parse and ends the program with status 3.
        double current = 0;
        auto it = variables.find(s.name);
        if (it != variables.end() && !parseNumber(trimmed(it->second), current)) {
            err << programName << ": line " << s.line << ": variable " << s.name
                << " is not a number: " << it->second << '\n';
            status = 3;
            return false;
        }
        variables[s.name] = formatNumber(current + s.number);
        break;
    }
    case Op::Wait:
        wait(s.count);
        break;
    case Op::Repeat:
        // Zero passes skip past the matching end without pushing a loop; running that end would
        // otherwise pop a loop that does not belong to it.
        if (!s.forever && s.count == 0) {
            pc = s.match + 1;
            return true;
        }
        // The pass about to start is already deducted: for repeat 3, end sees 2, 1 and 0, which
        // makes three passes. The -1 for forever is not counted down, so it does not reach 0.
        loops.push_back({pc, s.forever ? -1 : s.count - 1});
        break;
    case Op::End: {
        // There is a loop to look at, because parse() refuses an end without its repeat and a
        // skipped repeat skips its end too.
        Loop& loop = loops.back();
        if (loop.remaining != 0) {
            if (loop.remaining > 0) {
                --loop.remaining;
            }
            // Continues after the repeat, not at it: running the repeat again would push a second
            // loop and restart the count.
            pc = loop.start + 1;
            return true;
        }
        loops.pop_back();
        break;
    }
    case Op::Exit:
        // parse() has limited the count to 255, so the cast loses nothing.
        status = static_cast<int>(s.count);
        return false;
    }
    ++pc;
    return true;
}

// Takes the longest possible name after a '$', so "$ab" looks for ab even if only a exists.
// Unknown names and a lone '$' stay as written: with a = 1, "$a-$b" becomes "1-$b". Inserted
// values are not searched again, so a value containing '$' cannot cause endless expansion.
std::string Runner::substitute(const std::string& text) const
{
    std::string result;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && isNameStart(text[i + 1])) {
            std::size_t end = i + 1;
            while (end < text.size() && isNameChar(text[end])) {
                ++end;
            }
            auto it = variables.find(text.substr(i + 1, end - i - 1));
            if (it != variables.end()) {
                result += it->second;
                i = end;
                continue;
            }
        }
        result += text[i];
        ++i;
    }
    return result;
}

void Runner::reportIfDue()
{
    if (options.reportIntervalMs <= 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now < nextReport) {
        return;
    }
    report();
    const auto interval = std::chrono::milliseconds(options.reportIntervalMs);
    // Skips the times already missed, so a late call prints one report, not several. With an
    // interval of 100 ms, a report due at 100 and checked at 350 is printed once and the next
    // falls due at 400.
    while (nextReport <= now) {
        nextReport += interval;
    }
}

void Runner::report()
{
    // The map keeps its names sorted, so the variables come out in the same order in each report.
    for (const auto& [name, value] : variables) {
        out << "## " << name << ";;" << value << " ##\n";
    }
    out.flush();
}

// Sleeps, waking for every report that falls due meanwhile.
void Runner::wait(long long milliseconds)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // This also moves nextReport beyond the present, so the wake time chosen next is not one
        // that was already served.
        reportIfDue();
        Clock::time_point wake = end;
        if (options.reportIntervalMs > 0 && nextReport < wake) {
            wake = nextReport;
        }
        // Checked after the report, so one that falls due just as the wait ends is still printed.
        // For an interval of 300 ms and a wait of 1000, the sleep is cut into pieces at each due
        // time.
        if (Clock::now() >= end) {
            return;
        }
        std::this_thread::sleep_until(wake);
    }
}

} // namespace

// Stops at the first error, returning false with its line and message; the statements read up to
// then remain in program, so it is only fit to run after a true result.
bool parse(std::istream& source, Program& program, ParseError& error)
{
    program.statements.clear();
    std::vector<std::size_t> open; // indices of repeats without their end yet
    std::string raw;
    int line = 0;
    // Captures line by reference, so it reports the line being read at the time of the call.
    auto fail = [&](const std::string& message) {
        error.line = line;
        error.message = message;
        return false;
    };
    while (std::getline(source, raw)) {
        ++line;
        // getline() removes only the newline, so files with CRLF line ends would otherwise leave a
        // '\r' in printed texts.
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        std::size_t first = 0;
        while (first < raw.size() && std::isspace(static_cast<unsigned char>(raw[first]))) {
            ++first;
        }
        // Blank lines and comments are still counted, so error lines match the file. A '#' after
        // other text is not a comment but part of the statement.
        if (first == raw.size() || raw[first] == '#') {
            continue;
        }
        std::string word;
        std::string rest;
        splitWord(raw.substr(first), word, rest);
        Statement s;
        s.line = line;
        if (word == "print" || word == "eprint") {
            s.op = word == "print" ? Op::Print : Op::ErrorPrint;
            s.text = rest;
        } else if (word == "set" || word == "add") {
            std::string value;
            splitWord(rest, s.name, value);
            if (!isName(s.name)) {
                return fail(word + " needs a variable name, not \"" + s.name + "\"");
            }
            if (word == "set") {
                s.op = Op::Set;
                s.text = value;
            } else {
                s.op = Op::Add;
                if (!parseNumber(trimmed(value), s.number)) {
                    return fail("add needs a number, not \"" + value + "\"");
                }
            }
        } else if (word == "wait") {
            s.op = Op::Wait;
            if (!parseCount(trimmed(rest), s.count)) {
                return fail("wait needs a whole number of milliseconds, not \"" + rest + "\"");
            }
        } else if (word == "repeat") {
            s.op = Op::Repeat;
            const std::string count = trimmed(rest);
            if (count == "forever") {
                s.forever = true;
            } else if (!parseCount(count, s.count)) {
                return fail("repeat needs a whole number or \"forever\", not \"" + rest + "\"");
            }
            // The statement is appended only at the end of the loop body, so the current size is
            // the index it will get.
            open.push_back(program.statements.size());
        } else if (word == "end") {
            s.op = Op::End;
            if (!trimmed(rest).empty()) {
                return fail("end takes no argument");
            }
            if (open.empty()) {
                return fail("end without repeat");
            }
            // Links both ways: with repeat at 0, print at 1 and end at 2, the end gets match 0 and
            // the repeat gets match 2. The innermost open repeat is the one closed, which makes
            // nesting work.
            s.match = open.back();
            program.statements[open.back()].match = program.statements.size();
            open.pop_back();
        } else if (word == "exit") {
            s.op = Op::Exit;
            if (!parseCount(trimmed(rest), s.count) || s.count > 255) {
                return fail("exit needs a status from 0 to 255, not \"" + rest + "\"");
            }
        } else {
            return fail("unknown statement \"" + word + "\"");
        }
        program.statements.push_back(s);
    }
    if (!open.empty()) {
        // At the end of the file line is the last one read, so it is set back to the innermost
        // repeat left open.
        line = program.statements[open.back()].line;
        return fail("repeat without end");
    }
    return true;
}

int run(const Program& program, const RunOptions& options, std::ostream& out, std::ostream& err)
{
    return Runner(program, options, out, err).run();
}

// Returns 2 for anything that keeps the program from starting; otherwise the program's own status,
// which an exit statement can also set to 2.
int runCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    const char* const usage =
        "usage: tessel_interpreter [--global-variable-output-interval MS] -f PROGRAM\n";
    RunOptions options;
    std::string path;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // An option given last, without its value, fails this test and the next and is reported as
        // unexpected.
        if (a == "--global-variable-output-interval" && i + 1 < arguments.size()) {
            // An interval of 0 is accepted and means no reports at all, not even the final one.
            if (!parseCount(arguments[++i], options.reportIntervalMs)) {
                err << programName << ": invalid interval \"" << arguments[i] << "\"\n" << usage;
                return 2;
            }
        } else if (a == "-f" && i + 1 < arguments.size()) {
            path = arguments[++i];
        } else {
            err << programName << ": unexpected argument \"" << a << "\"\n" << usage;
            return 2;
        }
    }
    if (path.empty()) {
        err << programName << ": no program given\n" << usage;
        return 2;
    }
    std::ifstream source(path);
    if (!source) {
        err << programName << ": cannot open " << path << ": " << std::strerror(errno) << '\n';
        return 2;
    }
    Program program;
    ParseError error;
    if (!parse(source, program, error)) {
        err << programName << ": " << path << ":" << error.line << ": syntax error: " << error.message
            << '\n';
        return 2;
    }
    return run(program, options, out, err);
}

} // namespace tessel
