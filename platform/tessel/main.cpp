/*
 * Passes the arguments after the program name to runCommandLine and returns its status.
 */
#include "interpreter.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tessel::runCommandLine(arguments, std::cout, std::cerr);
}
