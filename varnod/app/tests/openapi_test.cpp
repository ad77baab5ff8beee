// docs/openapi.json, the description of varnod's HTTP interface, against the
// route table: every row that is an endpoint of its own (fallbacks are not)
// is described with its methods, path, role ("x-role") and secrets
// ("x-secret-body", "x-secret-reply"), and the file describes nothing the
// table lacks.

#include "handler.h"
#include "log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using zor::kestro::daemons::Log;

namespace {

const QStringList httpMethods = {"get", "put", "post", "delete", "patch", "head", "options", "trace"};

QString roleName(AccessManager::Role role)
{
    switch (role) {
    case AccessManager::Guest:
        return "guest";
    case AccessManager::Operator:
        return "operator";
    case AccessManager::Admin:
        return "admin";
    }
    return QString::number(int(role));
}

// PUT and POST are one route: both methods answer alike.
QStringList methodsOf(RouteMethod method)
{
    switch (method) {
    case RouteMethod::Read:
        return {"get"};
    case RouteMethod::Write:
        return {"put", "post"};
    case RouteMethod::Delete:
        return {"delete"};
    }
    return {};
}

// A path with its template names left out: "/download/program/{name}" ->
// "/download/program/{}".
QString withoutTemplateNames(QString path)
{
    static const QRegularExpression templateName(QStringLiteral("\\{[^{}/]*\\}"));
    return path.replace(templateName, QStringLiteral("{}"));
}

// The paths under which the file describes a row: an exact path as it is; a
// prefix that ends in "/" with one templated segment after it; the empty
// prefix (every path) as "/" and as a templated segment below it; any other
// prefix (such as /cam0) by the path that clients ask for.
QStringList describedPaths(const Route& route)
{
    if (!route.prefix) {
        return {route.path};
    }
    if (route.path.isEmpty()) {
        return {"/", "/{}"};
    }
    if (route.path.endsWith('/')) {
        return {route.path + "{}"};
    }
    return {route.path};
}

QString operationText(const QString& method, const QString& path, const QString& role, bool secretBody,
                      bool secretReply)
{
    return QString("%1 %2 as %3%4%5")
        .arg(method.toUpper(), path, role, secretBody ? QString(", secret body") : QString(),
             secretReply ? QString(", secret reply") : QString());
}

class OpenApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        log = std::make_unique<Log>(dir.path() + "/test_log.txt", 0, true);
        QFile file(QStringLiteral(OPENAPI_FILE));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << OPENAPI_FILE;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError)
            << OPENAPI_FILE << ": " << error.errorString().toStdString() << " at byte " << error.offset;
        ASSERT_TRUE(document.isObject());
        api = document.object();
    }

    // Every operation of the table as "METHOD path as role[, secret body][, secret reply]".
    QSet<QString> tableOperations()
    {
        VarnodOptions options;
        options.general.resourcePath = dir.path();
        options.tessel.programPath = dir.path();
        const handler h(options, CameraAccess());
        QSet<QString> operations;
        for (const Route& route : h.routes().routes()) {
            if (route.fallback) {
                continue;
            }
            for (const QString& path : describedPaths(route)) {
                for (const QString& method : methodsOf(route.method)) {
                    operations.insert(operationText(method, withoutTemplateNames(path), roleName(route.minRole),
                                                    route.secretBody, route.secretReply));
                }
            }
        }
        return operations;
    }

    // Every operation of the file in the same form.
    QSet<QString> fileOperations()
    {
        QSet<QString> operations;
        const QJsonObject paths = api.value("paths").toObject();
        for (auto path = paths.begin(); path != paths.end(); ++path) {
            const QJsonObject item = path.value().toObject();
            for (auto entry = item.begin(); entry != item.end(); ++entry) {
                if (!httpMethods.contains(entry.key())) {
                    continue; // "parameters", "summary", ...
                }
                const QJsonObject operation = entry.value().toObject();
                const QString role = operation.value("x-role").toString();
                EXPECT_TRUE(role == "guest" || role == "operator" || role == "admin")
                    << entry.key().toStdString() << " " << path.key().toStdString() << ": x-role \""
                    << role.toStdString() << "\"";
                EXPECT_FALSE(operation.value("responses").toObject().isEmpty())
                    << entry.key().toStdString() << " " << path.key().toStdString() << " has no responses";
                operations.insert(operationText(entry.key(), withoutTemplateNames(path.key()), role,
                                                operation.value("x-secret-body").toBool(),
                                                operation.value("x-secret-reply").toBool()));
            }
        }
        return operations;
    }

    QTemporaryDir dir;
    std::unique_ptr<Log> log;
    QJsonObject api;
};

TEST_F(OpenApiTest, IsAnOpenApi3Document)
{
    EXPECT_TRUE(api.value("openapi").toString().startsWith("3.")) << api.value("openapi").toString().toStdString();
    EXPECT_FALSE(api.value("info").toObject().value("title").toString().isEmpty());
    EXPECT_FALSE(api.value("info").toObject().value("version").toString().isEmpty());
    EXPECT_FALSE(api.value("paths").toObject().isEmpty());
}

TEST_F(OpenApiTest, DescribesEveryRouteOfTheTableAsItIsAndNothingElse)
{
    const QSet<QString> table = tableOperations();
    const QSet<QString> file = fileOperations();
    ASSERT_FALSE(table.isEmpty());
    QStringList undescribed = (table - file).values();
    QStringList unknown = (file - table).values();
    undescribed.sort();
    unknown.sort();
    EXPECT_TRUE(undescribed.isEmpty()) << "routes missing from docs/openapi.json (or described otherwise there):\n  "
                                       << undescribed.join("\n  ").toStdString();
    EXPECT_TRUE(unknown.isEmpty()) << "operations of docs/openapi.json that the route table does not have:\n  "
                                   << unknown.join("\n  ").toStdString();
}

// A client that tries each operation needs a value for every parameter and
// body: the file gives one as "example".
TEST_F(OpenApiTest, EveryParameterAndRequestBodyHasAnExample)
{
    const QJsonObject components = api.value("components").toObject();
    auto resolved = [&components](QJsonObject object) {
        const QString ref = object.value("$ref").toString();
        const QString prefix = QStringLiteral("#/components/");
        if (ref.startsWith(prefix)) {
            const QStringList parts = ref.mid(prefix.size()).split('/');
            object = components.value(parts.value(0)).toObject().value(parts.value(1)).toObject();
        }
        return object;
    };
    QStringList missing;
    const QJsonObject paths = api.value("paths").toObject();
    for (auto path = paths.begin(); path != paths.end(); ++path) {
        const QJsonObject item = path.value().toObject();
        for (auto entry = item.begin(); entry != item.end(); ++entry) {
            if (!httpMethods.contains(entry.key())) {
                continue;
            }
            const QJsonObject operation = entry.value().toObject();
            const QString name = entry.key().toUpper() + " " + path.key();
            QJsonArray parameters = item.value("parameters").toArray();
            for (const QJsonValue& parameter : operation.value("parameters").toArray()) {
                parameters.append(parameter);
            }
            for (const QJsonValue& parameter : parameters) {
                const QJsonObject described = resolved(parameter.toObject());
                if (!described.contains("example")) {
                    missing << name + " parameter " + described.value("name").toString();
                }
            }
            if (operation.contains("requestBody")) {
                const QJsonObject content = resolved(operation.value("requestBody").toObject()).value("content").toObject();
                for (auto media = content.begin(); media != content.end(); ++media) {
                    if (!media.value().toObject().contains("example")) {
                        missing << name + " body " + media.key();
                    }
                }
            }
        }
    }
    EXPECT_TRUE(missing.isEmpty()) << "without an example:\n  " << missing.join("\n  ").toStdString();
}

} // namespace
