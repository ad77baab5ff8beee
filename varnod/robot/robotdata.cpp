/*
 * Answers the HTTP core's data calls from the global robot objects; the functions test their
 * pointer first, so a null one leads to an empty body or false instead of a call. Reads return
 * either a copy of the text an object holds or what its toJson builds. Writes hand the request
 * body to the object's setData and pass its verdict back. The scanner is attached on demand, so
 * both scan reads go through keepAttached, which returns the object itself, before toJson.
 */
#include "robotdata.h"

#include "mycamera.h"
#include "mycom.h"
#include "myinfotext.h"
#include "myinputs.h"
#include "mylaserrangefinder.h"
#include "myodometry.h"
#include "myomnidrive.h"
#include "myoutputs.h"
#include "mypowermanagement.h"
#include "robotobjects.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray toolChargerData()
{
    return myToolCharger ? myToolCharger->infoText.copy() : QByteArray();
}

QByteArray powerManagementData()
{
    return myPowerManagement ? myPowerManagement->toJson() : QByteArray();
}

QByteArray chargerData(int number)
{
    // Numbers other than 0 and 1 select no charger, so chargerData(2) gives the same empty body as
    // a charger that has not been created.
    MyCharger* charger = number == 0 ? myCharger0 : number == 1 ? myCharger1 : nullptr;
    return charger ? charger->toJson() : QByteArray();
}

QByteArray controllerInfoData()
{
    return myControllerInfo ? myControllerInfo->infoText.copy() : QByteArray();
}

QByteArray analogInputData()
{
    return myAnalogInputArray ? myAnalogInputArray->toJson() : QByteArray();
}

QByteArray digitalInputData()
{
    return myDigitalInputArray ? myDigitalInputArray->toJson() : QByteArray();
}

QByteArray distanceSensorData()
{
    return myDistanceSensorArray ? myDistanceSensorArray->toJson() : QByteArray();
}

QByteArray scanData()
{
    return myLaserRangeFinder ? myLaserRangeFinder->keepAttached()->toJson() : QByteArray();
}

QByteArray scanEventData()
{
    return myLaserRangeFinder ? myLaserRangeFinder->keepAttached()->toJson(JsonLayout::Compact) : QByteArray();
}

QByteArray bumperData()
{
    return myBumper ? myBumper->toJson() : QByteArray();
}

QByteArray odometryData()
{
    return myOdometry ? myOdometry->toJson() : QByteArray();
}

bool omniDriveData(const QByteArray& body)
{
    // False means that nothing was accepted: the caller cannot tell a missing drive from a refused
    // command.
    if (!myOmniDrive) {
        return false;
    }
    myOmniDrive->restartWatchdog();
    return myOmniDrive->setData(body);
}

bool digitalOutputData(const QByteArray& body)
{
    return myDigitalOutputArray ? myDigitalOutputArray->setData(body) : false;
}

bool relayData(const QByteArray& body)
{
    return myRelayArray ? myRelayArray->setData(body) : false;
}

CameraImage cameraImageData()
{
    return CameraImage::fetch(myCamera);
}

QByteArray cameraStreamFrame()
{
    // A failed fetch carries its error text in the body, so the status decides: without the test,
    // that text would enter the stream as if it were a frame.
    const CameraImage image = CameraImage::fetch(myStreamCamera);
    return image.status == 200 ? image.body : QByteArray();
}

bool robotConnected()
{
    return myCom != nullptr && myCom->isConnected();
}

QByteArray connectionData()
{
    QJsonObject object;
    // Without a connection object robotConnected() gives false, so this body, unlike the sensor
    // reads, is never empty.
    object.insert(QStringLiteral("connected"), robotConnected());
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
