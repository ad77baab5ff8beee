/*
 * Defines the global robot objects and controls their lifetime: two create steps fill the
 * pointers, and two delete steps empty them again, the later group first. The connection object is
 * the first to be created and the last to be deleted, since the others may be attached to its id.
 * Each create step is meant to run once, as it assigns without looking at what a pointer held.
 * Between start and end, processRobotEvents keeps the library's events flowing.
 */
#include "robotobjects.h"

#include "mycamera.h"
#include "mycom.h"
#include "myinfotext.h"
#include "myinputs.h"
#include "mylaserrangefinder.h"
#include "myodometry.h"
#include "myomnidrive.h"
#include "myoutputs.h"
#include "mypowermanagement.h"

MyCom* myCom = nullptr;
MyCamera* myCamera = nullptr;
MyCamera* myStreamCamera = nullptr;
MyBumper* myBumper = nullptr;
MyToolCharger* myToolCharger = nullptr;
MyOmniDrive* myOmniDrive = nullptr;
MyPowerManagement* myPowerManagement = nullptr;
MyCharger* myCharger0 = nullptr;
MyCharger* myCharger1 = nullptr;
MyControllerInfo* myControllerInfo = nullptr;
MyAnalogInputArray* myAnalogInputArray = nullptr;
MyDigitalInputArray* myDigitalInputArray = nullptr;
MyDigitalOutputArray* myDigitalOutputArray = nullptr;
MyRelayArray* myRelayArray = nullptr;
MyLaserRangeFinder* myLaserRangeFinder = nullptr;
MyDistanceSensorArray* myDistanceSensorArray = nullptr;
MyOdometry* myOdometry = nullptr;

namespace {

// Takes the pointer by reference so that the global itself becomes null, which the null tests of
// its users depend on. Deleting null does nothing, so a delete step may also follow a create step
// that never ran.
template <typename T>
void deleteObject(T*& object)
{
    delete object;
    object = nullptr;
}

// The number is set before the pointer is stored in a global, so the charger is complete by the
// time others can reach it.
MyCharger* createCharger(int number)
{
    auto* charger = new MyCharger;
    charger->setChargerNumber(number);
    return charger;
}

} // namespace

void createRobotObjectsBeforeNetwork(const QString& kestroAddress)
{
    myCom = new MyCom;
    myCom->setAutoReconnectEnabled(true);
    myCom->setStateInterval(robotPumpIntervalMs);
    // constData() points into this array, so it is kept in a local that outlives both calls below.
    const QByteArray address = kestroAddress.toLatin1();
    myCom->setAddress(address.constData());
    // Comes after the settings, so that the first attempt already has the address, the state
    // interval and the reconnect flag.
    myCom->connectToServer(false);

    myCamera = new MyCamera;
    myBumper = new MyBumper;
    myToolCharger = new MyToolCharger;
}

void createRobotObjectsAfterNetwork(const DriveLimits& driveLimits)
{
    myOmniDrive = new MyOmniDrive(driveLimits);
    myPowerManagement = new MyPowerManagement;
    myCharger0 = createCharger(0);
    myCharger1 = createCharger(1);
    myControllerInfo = new MyControllerInfo;
    myAnalogInputArray = new MyAnalogInputArray;
    myDigitalInputArray = new MyDigitalInputArray;
    myDigitalOutputArray = new MyDigitalOutputArray;
    myRelayArray = new MyRelayArray;
    myLaserRangeFinder = new MyLaserRangeFinder;
    myDistanceSensorArray = new MyDistanceSensorArray;
    myOdometry = new MyOdometry;
    myStreamCamera = new MyCamera;
}

void deleteRobotObjectsBeforeNetwork()
{
    deleteObject(myStreamCamera);
    deleteObject(myOdometry);
    deleteObject(myDistanceSensorArray);
    deleteObject(myLaserRangeFinder);
    deleteObject(myAnalogInputArray);
    deleteObject(myDigitalInputArray);
    deleteObject(myDigitalOutputArray);
    deleteObject(myRelayArray);
    deleteObject(myControllerInfo);
    deleteObject(myCharger0);
    deleteObject(myCharger1);
    deleteObject(myPowerManagement);
    deleteObject(myOmniDrive);
}

void deleteRobotObjectsAfterNetwork()
{
    deleteObject(myToolCharger);
    deleteObject(myBumper);
    deleteObject(myCamera);
    // Goes last because the devices deleted before it can still be attached to this connection.
    deleteObject(myCom);
}

void processRobotEvents()
{
    // The pointer is null before the first create step and after the last delete step; a pump call
    // then does nothing.
    if (myCom) {
        myCom->processEvents();
    }
}

void shutdownRobotLibrary()
{
    zor::kestro::api2::shutdown();
}
