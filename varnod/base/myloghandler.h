#pragma once

#include "log.h"

// varnod's log facility: the shared Log, adding nothing.
class MyLogHandler : public zor::kestro::daemons::Log
{
public:
    using Log::Log;
};

// The process-wide log facility while it exists, else null.
extern MyLogHandler* myLogHandler;
