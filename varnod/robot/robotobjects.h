#pragma once
// The process-wide robot connection and robot objects. Each pointer is set
// when its object is created and cleared when it is deleted; all of them are
// created before the HTTP listener opens and deleted after it has closed, so
// request threads may use them without further checks of their lifetime.

#include "drivecommand.h"

#include <QString>

class MyAnalogInputArray;
class MyBumper;
class MyCamera;
class MyCharger;
class MyCom;
class MyControllerInfo;
class MyDigitalInputArray;
class MyDigitalOutputArray;
class MyDistanceSensorArray;
class MyLaserRangeFinder;
class MyOdometry;
class MyOmniDrive;
class MyPowerManagement;
class MyRelayArray;
class MyToolCharger;

extern MyCom* myCom;
extern MyCamera* myCamera;
extern MyBumper* myBumper;
extern MyToolCharger* myToolCharger;
extern MyOmniDrive* myOmniDrive;
extern MyPowerManagement* myPowerManagement;
extern MyCharger* myCharger0;
extern MyCharger* myCharger1;
extern MyControllerInfo* myControllerInfo;
extern MyAnalogInputArray* myAnalogInputArray;
extern MyDigitalInputArray* myDigitalInputArray;
extern MyDigitalOutputArray* myDigitalOutputArray;
extern MyRelayArray* myRelayArray;
extern MyLaserRangeFinder* myLaserRangeFinder;
extern MyDistanceSensorArray* myDistanceSensorArray;
extern MyOdometry* myOdometry;
// The camera's second reader: it feeds the live camera streams, so that
// they take no frame away from /cam0.
extern MyCamera* myStreamCamera;

// Start-up, on the main thread, after the log facility and the access manager
// exist. The network configuration objects are created between the two calls.
//   First:  MyCom (auto-reconnect, address from Network/kestro, connecting
//           without waiting), MyCamera, MyBumper, MyToolCharger.
//   Second: MyOmniDrive, MyPowerManagement, MyCharger 0 and 1,
//           MyControllerInfo, MyAnalogInputArray, MyDigitalInputArray,
//           MyDigitalOutputArray, MyRelayArray, MyLaserRangeFinder,
//           MyDistanceSensorArray, MyOdometry, then the streams' camera.
void createRobotObjectsBeforeNetwork(const QString& kestroAddress);
void createRobotObjectsAfterNetwork(const DriveLimits& driveLimits);

// Shut-down, after the HTTP listener has closed, in the reverse order. The
// network configuration objects are deleted between the two calls.
//   First:  the streams' camera, MyOdometry ... MyOmniDrive.
//   Second: MyToolCharger, MyBumper, MyCamera, MyCom.
void deleteRobotObjectsBeforeNetwork();
void deleteRobotObjectsAfterNetwork();

// How often the main thread pumps the robot library (processEventsTimer) and
// so takes the readings. The robot is asked to send its state as often: the
// states between two pumps would only be thrown away.
constexpr int robotPumpIntervalMs = 100;

// Delivers the library's pending events (every robotPumpIntervalMs).
void processRobotEvents();

// The library's shutdown(); called once, after every robot object, the
// access manager and the log facility are gone.
void shutdownRobotLibrary();
