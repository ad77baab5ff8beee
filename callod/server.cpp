#include "server.h"

#include "zor/rpc/customrequesthandler.h"
#include "zor/rpc/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSharedPointer>

namespace {

const char* const DefaultImageInfoScript = "/usr/local/bin/create-image-info.sh";
const int ImageInfoMessage = 37;

// The script's output when it is a JSON text, else that output as a JSON
// string: plain text, an error message or nothing reach the clients all the
// same, and they always get JSON.
QByteArray imageInfoJson(const QByteArray& output)
{
    if (zor::rpc::protocol::isJsonText(output)) {
        return output;
    }
    // Qt writes only objects and arrays; the string is the one item of [...].
    const QByteArray array =
        QJsonDocument(QJsonArray{QString::fromUtf8(output)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

Server::Server() : zor::kestro::rpc::Server(nullptr)
{
    registerCustomRequestHandler(QSharedPointer<zor::rpc::CustomRequestHandlerBase>(
        new zor::rpc::detail::CustomRequestHandler<Server>(this, &Server::customRequest)));

    connect(this, "2closed()", this, "1exit()");
    connect(this, "2clientConnected( const zor::rpc::ClientInfo& )", this,
            "1on_clientConnected( const zor::rpc::ClientInfo& )");
    connect(this, "2clientDisconnected( const zor::rpc::ClientInfo& )", this,
            "1on_clientDisconnected( const zor::rpc::ClientInfo& )");
    connect(this, "2listening()", this, "1on_listening()");

    set_zor_kestro_rpc_set_log_level_enabled(true);
}

Server::~Server()
{
    if (imageInfoProcess && imageInfoProcess->state() != QProcess::NotRunning) {
        // A script still running at shut-down is ended here rather than by
        // the process object's destructor, which would complain about it.
        imageInfoProcess->disconnect(this);
        imageInfoProcess->kill();
        imageInfoProcess->waitForFinished(1000);
    }
}

void Server::customRequest(const QByteArray&, QByteArray& reply)
{
    reply = QStringLiteral("RPC").toLatin1();
}

void Server::disconnectAllNonLocalClients()
{
    const QSet<zor::rpc::ClientInfo> snapshot = clients;
    for (const zor::rpc::ClientInfo& info : snapshot) {
        log(QStringLiteral("Disconnecting %1:%2 %3")
                .arg(info.address.toString())
                .arg(info.port)
                .arg(info.name),
            0);
        disconnectClient(info.address, quint16(info.port));
    }
}

void Server::on_clientConnected(const zor::rpc::ClientInfo& info)
{
    const bool local = info.port != -1 && info.address.isNull();
    if (!local) {
        clients.insert(info);
    }
}

void Server::on_clientDisconnected(const zor::rpc::ClientInfo& info)
{
    clients.remove(info);
}

void Server::on_listening()
{
    if (imageInfoProcess) {
        // Our slots must not see the end of the old run.
        imageInfoProcess->disconnect(this);
        delete imageInfoProcess;
        imageInfoProcess = nullptr;
    }
    imageInfoProcess = new QProcess(this);
    imageInfoOutput.clear();

    connect(imageInfoProcess, "2finished(int, QProcess::ExitStatus)", this,
            "1on_imageInfoProcess_finished(int, QProcess::ExitStatus)", Qt::DirectConnection);
    connect(imageInfoProcess, "2readyReadStandardOutput()", this,
            "1on_imageInfoProcess_readyReadStandardOutput()", Qt::DirectConnection);
    connect(imageInfoProcess, "2readyReadStandardError()", this,
            "1on_imageInfoProcess_readyReadStandardError()", Qt::DirectConnection);
    connect(imageInfoProcess, "2started()", this, "1on_imageInfoProcess_started()",
            Qt::DirectConnection);

    const QString script =
        getParameter(QStringLiteral("~/Callod/imageinfoscript"),
                     QString::fromLatin1(DefaultImageInfoScript))
            .toString();
    imageInfoProcess->start(script, QStringList(), QIODevice::ReadWrite);
}

void Server::on_imageInfoProcess_finished(int, QProcess::ExitStatus exitStatus)
{
    // Output still buffered when the process ended.
    on_imageInfoProcess_readyReadStandardOutput();
    if (exitStatus == QProcess::NormalExit) {
        set_json_message_with_data(ImageInfoMessage, imageInfoJson(imageInfoOutput), QByteArray());
    }
}

void Server::on_imageInfoProcess_errorOccurred(QProcess::ProcessError) {}

void Server::on_imageInfoProcess_readyReadStandardOutput()
{
    imageInfoOutput.append(imageInfoProcess->readAllStandardOutput());
}

void Server::on_imageInfoProcess_readyReadStandardError() {}

void Server::on_imageInfoProcess_started() {}
