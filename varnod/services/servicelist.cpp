#include "servicelist.h"

#include "serviceprocess.h"
#include "settings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <iterator>

namespace {

struct ServiceGroup
{
    const char* nodeName;
    const char* listArgument;
};

const ServiceGroup serviceGroups[] = {
    {"kestro-daemons", "kestro-daemons"},
    {"smartsoft-master", "kestro-smartsoft-master"},
    {"smartsoft-slave", "kestro-smartsoft-slave"},
};

const char* const defaultUnitPath = "/etc/systemd/system/";

bool isTemplate(const QString& name)
{
    return name.endsWith(QLatin1Char('@'));
}

} // namespace

QStringList ServiceList::listServices(const QString& groupArgument)
{
    QByteArray output;
    if (!ServiceProcess::runAndWait(settingValue(QStringLiteral("Scripts/listservices")),
                                    {groupArgument}, &output)) {
        return {};
    }
    QStringList names;
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!line.isEmpty()) {
            names.append(line);
        }
    }
    return names;
}

QJsonObject ServiceList::serviceEntry(const QString& name, const ServiceStateMap& states, int& id)
{
    const ServiceState state = states.value(name);
    QJsonObject entry;
    entry.insert(QStringLiteral("name"), name);
    entry.insert(QStringLiteral("id"), id++);
    entry.insert(QStringLiteral("load"), state.load);
    entry.insert(QStringLiteral("active"), state.active);
    entry.insert(QStringLiteral("sub"), state.sub);
    if (!name.contains(QLatin1Char('@')) || isTemplate(name)) {
        const QDir unitDir(settingValue(QStringLiteral("Services/unitpath"),
                                        QString::fromLatin1(defaultUnitPath)));
        const bool linked = QFileInfo(unitDir.filePath(name + QStringLiteral(".service"))).isSymLink();
        entry.insert(QStringLiteral("activation"),
                     linked ? QStringLiteral("false") : QStringLiteral("true"));
    }
    return entry;
}

QByteArray ServiceList::createServiceListData()
{
    const ServiceStateMap states = ServiceStates::readServiceStates();
    QStringList lists[std::size(serviceGroups)];
    for (std::size_t g = 0; g < std::size(serviceGroups); ++g) {
        lists[g] = listServices(QString::fromLatin1(serviceGroups[g].listArgument));
    }

    int id = 1;
    QJsonArray groups;
    for (std::size_t g = 0; g < std::size(serviceGroups); ++g) {
        if (lists[g].isEmpty()) {
            continue;
        }
        QJsonArray children;
        for (const QString& name : lists[g]) {
            children.append(serviceEntry(name, states, id));
            if (g != 0 || !isTemplate(name)) {
                continue;
            }
            // The template's instances, in name order. A state record named
            // like the template itself is not an instance.
            for (auto it = states.lowerBound(name); it != states.end(); ++it) {
                if (!it.key().startsWith(name)) {
                    break;
                }
                if (it.key() != name) {
                    children.append(serviceEntry(it.key(), states, id));
                }
            }
        }
        QJsonObject group;
        group.insert(QStringLiteral("name"), QString::fromLatin1(serviceGroups[g].nodeName));
        group.insert(QStringLiteral("_children"), children);
        groups.append(group);
    }
    return QJsonDocument(groups).toJson(QJsonDocument::Indented);
}
