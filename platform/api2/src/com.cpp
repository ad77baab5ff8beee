/*
 * Gives the application its handle on one connection and turns queued events into calls of virtual
 * handlers. Most Com methods forward to the shared Connection, which the Registry also knows so
 * that devices can reach it. Events pile up until the application calls processEvents(), which
 * runs the handlers on the calling thread: those of Com itself for connection events, those of the
 * bound devices for data. A handler may delete devices, so a device is looked up by its serial
 * again before it is called.
 */
#include "zor/kestro/api2/all.h"

#include "connection.h"
#include "dispatch.h"
#include "registry.h"

#include <fstream>

namespace zor {
namespace kestro {
namespace api2 {

using detail::ActorKind;
using detail::Connection;
using detail::Event;
using detail::Registry;

namespace {

// Takes the process name that Linux keeps in /proc/self/comm; getline() drops the newline at its
// end. If the file can't be read, name stays empty and the fixed text is used.
std::string programName()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? std::string("api2 client") : name;
}

} // namespace

Com::Com(const char* name)
{
    // The name is tested for null before it is dereferenced, and both null and "" select the
    // program's own name.
    connection_ = std::make_shared<Connection>(name && *name ? std::string(name) : programName());
    Registry::instance().addConnection(connection_);
}

Com::~Com()
{
    Registry::instance().removeConnection(connection_->id());
}

ComId Com::id() const
{
    return ComId(connection_->id());
}

void Com::setAddress(const char* address)
{
    // A std::string must not be built from a null pointer, so null is passed on as an empty
    // string.
    connection_->setAddress(address ? std::string(address) : std::string());
}

std::string Com::address() const
{
    return connection_->address();
}

void Com::setAutoReconnectEnabled(bool enabled)
{
    connection_->setAutoReconnect(enabled);
}

bool Com::isAutoReconnectEnabled() const
{
    return connection_->autoReconnect();
}

void Com::setStateInterval(int milliseconds)
{
    connection_->setStateInterval(milliseconds);
}

int Com::stateInterval() const
{
    return connection_->stateInterval();
}

void Com::connectToServer(bool isBlocking)
{
    connection_->connectToServer(isBlocking);
}

void Com::disconnectFromServer()
{
    connection_->disconnectFromServer();
}

bool Com::isConnected() const
{
    return connection_->isConnected();
}

bool Com::jsonMessage(int number, std::string* json, std::string* data) const
{
    return connection_->jsonMessage(number, json, data);
}

// The default handlers do nothing, so a subclass overrides just the ones it needs.
void Com::errorEvent(Error, const char*) {}
void Com::connectedEvent() {}
void Com::disconnectedEvent() {}
void Com::logEvent(const char*, int) {}

namespace {

// Passes one decoded state to the devices in targets. The pointers given to the handlers lead into
// s, which the caller holds only for this call, so handlers must copy what they keep.
void dispatchReadings(Connection& connection, const std::vector<Registry::Target>& targets,
                      const detail::Sensors& s)
{
    Registry& registry = Registry::instance();
    auto& state = connection.dispatch;
    // Decided once, before the loop and before the stored values are overwritten, so that several
    // bumpers on one connection get the same answer. After connecting, readings of false, false,
    // true raise the event for the first and the third: the first because haveBumper is still
    // false.
    const bool bumperChanged = !state.haveBumper || state.bumper != s.bumper;
    const bool inputsChanged = !state.haveInputs || state.din != s.din;
    state.haveBumper = true;
    state.bumper = s.bumper;
    state.haveInputs = true;
    state.din = s.din;

    for (const Registry::Target& target : targets) {
        // The list was made before any handler ran; a device deleted by an earlier handler is no
        // longer found here and is skipped.
        Actor* actor = registry.lookup(target.serial);
        if (!actor) {
            continue;
        }
        switch (target.kind) {
        case ActorKind::Odometry:
            static_cast<Odometry*>(actor)->readingsEvent(s.x, s.y, s.phi, s.vx, s.vy, s.omega,
                                                         int(s.seq));
            break;
        case ActorKind::Bumper:
            if (bumperChanged) {
                static_cast<Bumper*>(actor)->bumperEvent(s.bumper);
            }
            break;
        case ActorKind::AnalogInputArray:
            static_cast<AnalogInputArray*>(actor)->valuesChangedEvent(s.ain.data(),
                                                                      unsigned(s.ain.size()));
            break;
        case ActorKind::DigitalInputArray:
            if (inputsChanged) {
                static_cast<DigitalInputArray*>(actor)->valuesChangedEvent(
                    s.din.data(), unsigned(s.din.size()));
            }
            break;
        case ActorKind::DistanceSensorArray: {
            auto* array = static_cast<DistanceSensorArray*>(actor);
            array->voltagesChangedEvent(s.distv.data(), unsigned(s.distv.size()));
            // The first handler may have deleted this very device, so it is looked up again before
            // the second call.
            if (registry.lookup(target.serial)) {
                array->distancesChangedEvent(s.dist.data(), unsigned(s.dist.size()));
            }
            break;
        }
        case ActorKind::PowerManagement:
            static_cast<PowerManagement*>(actor)->readingsEvent(
                s.voltage, s.current, s.extPower, s.numChargers, s.batteryType.c_str(),
                s.batteryLow, s.batteryLowShutdownCounter);
            break;
        case ActorKind::Charger: {
            auto* charger = static_cast<Charger*>(actor);
            const int number = charger->chargerNumber();
            // The number is whatever setChargerNumber() was given. Outside the array there is
            // nothing to report, and the charger gets no event.
            if (number >= 0 && number < detail::NumChargers) {
                const auto& c = s.chargers[size_t(number)];
                charger->chargerInfoChanged(c.time, c.voltage, c.current, c.temp1, c.temp2,
                                            c.stateNumber, c.state.c_str());
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

void Com::processEvents()
{
    Registry& registry = Registry::instance();
    // The loop works on its own deque, so events that arrive while handlers run wait for a later
    // call and cannot keep this one going forever.
    std::deque<Event> events = connection_->takeEvents();
    for (Event& event : events) {
        // In the cases below, continue goes on with the next event of the loop, while break leaves
        // the switch for the part that serves devices.
        switch (event.type) {
        case Event::Connected:
            // Forgets what was reported on the previous connection before the handler runs, so the
            // first readings and the first picture of the new one count as changed.
            connection_->dispatch = Connection::DispatchState();
            connectedEvent();
            continue;
        case Event::Disconnected:
            disconnectedEvent();
            continue;
        case Event::Error:
            errorEvent(event.error, event.text.c_str());
            continue;
        case Event::Log:
            logEvent(event.text.c_str(), event.level);
            continue;
        default:
            break;
        }

        // Fetched anew for each data event, so a device that a handler has just created or bound
        // can receive the next event of the same call.
        const std::vector<Registry::Target> targets = registry.targets(connection_->id());
        if (event.type == Event::Readings) {
            // The newest state message is decoded here, once per call.
            dispatchReadings(*connection_, targets, connection_->sensors());
            continue;
        }
        for (const Registry::Target& target : targets) {
            Actor* actor = registry.lookup(target.serial);
            if (!actor) {
                continue;
            }
            if (event.type == Event::Scan && target.kind == ActorKind::LaserRangeFinder) {
                static_cast<LaserRangeFinder*>(actor)->scanEvent(*event.scan);
            } else if (event.type == Event::Info
                       && ((event.which == 0 && target.kind == ActorKind::ControllerInfo)
                           || (event.which == 1 && target.kind == ActorKind::ToolCharger))) {
                if (target.kind == ActorKind::ControllerInfo) {
                    static_cast<ControllerInfo*>(actor)->infoChangedEvent(
                        event.info.constData(), event.info.size());
                } else {
                    static_cast<ToolCharger*>(actor)->infoChangedEvent(event.info.constData(),
                                                                       event.info.size());
                }
            } else if (event.type == Event::LayoutChanged) {
                if (target.kind == ActorKind::OmniDrive) {
                    static_cast<OmniDrive*>(actor)->driveLayoutChangedEvent(
                        event.layout.rb, event.layout.rw, event.layout.gear);
                } else if (target.kind == ActorKind::Charger) {
                    auto* charger = static_cast<Charger*>(actor);
                    int major = 0, minor = 0, patch = 0;
                    // The version comes from the stored values, not from the event, because it
                    // depends on the charger number chosen. Connection::handleRobot() stores the
                    // versions before it queues this event, so they are already there. A number
                    // out of range gives 0, 0, 0.
                    charger->version(&major, &minor, &patch);
                    charger->chargerVersionChanged(major, minor, patch);
                }
            } else if (event.type == Event::ImageReceived && target.kind == ActorKind::Camera) {
                auto* camera = static_cast<Camera*>(actor);
                auto& state = connection_->dispatch;
                // The stored size starts at 0 x 0, so the first picture after connecting reports
                // its settings ahead of the picture itself. Later pictures do so when the width or
                // height differs.
                if (state.imageWidth != event.image.width
                    || state.imageHeight != event.image.height) {
                    state.imageWidth = event.image.width;
                    state.imageHeight = event.image.height;
                    camera->settingsChangedEvent(event.image.width, event.image.height,
                                                 event.image.fps);
                    // The settings handler may have deleted the camera, which must not be touched
                    // again in that case.
                    if (!registry.lookup(target.serial)) {
                        continue;
                    }
                }
                detail::deliverImageEvent(camera, event.image);
            }
        }
    }
}

void shutdown()
{
    Registry::instance().shutdown();
}

} // namespace api2
} // namespace kestro
} // namespace zor
