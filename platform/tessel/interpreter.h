#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

// A small line-oriented program language that stands in for the robot's
// tessel interpreter. One statement per line; "#" starts a comment line.
//
//   print TEXT        write TEXT and a line end to standard output ($NAME is
//                     replaced by the value of the variable NAME)
//   eprint TEXT       the same on standard error
//   set NAME VALUE    set a variable to the text VALUE
//   add NAME NUMBER   add a number to a variable (a missing variable is 0)
//   wait MS           pause for MS milliseconds
//   repeat N | repeat forever  ...  end
//                     run the enclosed lines N times (or until killed)
//   exit CODE         stop with the exit status CODE
namespace tessel {

enum class Op { Print, ErrorPrint, Set, Add, Wait, Repeat, End, Exit };

struct Statement
{
    Op op = Op::Print;
    int line = 0;           // 1-based line in the source
    std::string name;       // variable of set and add
    std::string text;       // text of print, eprint and set
    double number = 0;      // addend of add
    long long count = 0;    // milliseconds of wait, count of repeat, status of exit
    bool forever = false;   // repeat without end
    std::size_t match = 0;  // index of the matching end (repeat) or repeat (end)
};

struct Program
{
    std::vector<Statement> statements;
};

struct ParseError
{
    int line = 0;
    std::string message;
};

// Reads a whole program. False with the first fault's line and text when the
// source is not a valid program.
bool parse(std::istream& source, Program& program, ParseError& error);

struct RunOptions
{
    // When above 0, every variable is reported as "## name;;value ##" on out
    // every reportIntervalMs milliseconds and once more when the program ends.
    long long reportIntervalMs = 0;
};

// Runs a parsed program and returns its exit status: 0, the status of an exit
// statement, or 3 after a runtime fault (reported on err).
int run(const Program& program, const RunOptions& options, std::ostream& out, std::ostream& err);

// The command line "[--global-variable-output-interval N] -f PATH" as used by
// main(); returns the process exit status. Faults of the command line, of
// reading and of parsing are written to err and give status 2.
int runCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

} // namespace tessel
