#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// Information about the tool charger, as a JSON text.
class ToolCharger : public Actor
{
public:
    ToolCharger();
    explicit ToolCharger(ComId id);
    ~ToolCharger() override;

    // Event, called from within Com::processEvents() after connecting and
    // whenever the text changes; data is not null-terminated.
    virtual void infoChangedEvent(const char* data, int size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
