#pragma once
// What the /data rows and the /cam0 route of the HTTP core call. Each works on
// the process-wide robot objects and answers like a device without values
// (empty body, false, "No camera connected") when its object does not exist.

#include "cameraimage.h"

#include <QByteArray>

// Reads: reply bodies.
QByteArray toolChargerData();
QByteArray powerManagementData();
QByteArray chargerData(int number); // 0 or 1
QByteArray controllerInfoData();
QByteArray analogInputData();
QByteArray digitalInputData();
QByteArray distanceSensorData();
QByteArray scanData(); // attaches the scanner first
QByteArray scanEventData(); // the same value as compact JSON, written as such
QByteArray bumperData();
QByteArray odometryData();

// Writes. The drive command restarts the watchdog countdown first, so a
// command that is then refused restarts it too.
bool omniDriveData(const QByteArray& body);
bool digitalOutputData(const QByteArray& body);
bool relayData(const QByteArray& body);

// /cam0 for a caller with the operator or admin role.
CameraImage cameraImageData();

// A new JPEG frame of the camera's second reader (the live streams), or an
// empty array when none arrived since the last call; keeps it attached.
QByteArray cameraStreamFrame();

// {"connected": whether the robot connection is up}.
QByteArray connectionData();
// Whether the robot connection is up.
bool robotConnected();
