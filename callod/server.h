#pragma once

#include "zor/kestro/rpc/server.h"
#include "zor/rpc/clientinfo.h"

#include <QByteArray>
#include <QProcess>
#include <QSet>

// callod's RPC server: the robot's server plus a record of the clients that
// are not local, the "RPC" answer to custom requests, and the publication of
// the image-information script's output as JSON message 37 each time the
// server starts listening.
//
// The script is named by the parameter "~/Callod/imageinfoscript" (default
// /usr/local/bin/create-image-info.sh).
class Server : public zor::kestro::rpc::Server
{
    Q_OBJECT
public:
    Server();
    ~Server() override;

    // The recorded clients that are not local.
    const QSet<zor::rpc::ClientInfo>& clientSet() const { return clients; }
    QByteArray imageInfo() const { return imageInfoOutput; }

public slots:
    void disconnectAllNonLocalClients();

private slots:
    void on_clientConnected(const zor::rpc::ClientInfo& info);
    void on_clientDisconnected(const zor::rpc::ClientInfo& info);
    void on_listening();
    void on_imageInfoProcess_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_imageInfoProcess_errorOccurred(QProcess::ProcessError error);
    void on_imageInfoProcess_readyReadStandardOutput();
    void on_imageInfoProcess_readyReadStandardError();
    void on_imageInfoProcess_started();

private:
    void customRequest(const QByteArray& request, QByteArray& reply);

    QSet<zor::rpc::ClientInfo> clients;
    QProcess* imageInfoProcess = nullptr;
    QByteArray imageInfoOutput;
};
