/*
 * Defines the process-wide log pointer, which stays null until other code sets it.
 */
#include "myloghandler.h"

MyLogHandler* myLogHandler = nullptr;
