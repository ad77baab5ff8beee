/*
 * Builds the JSON service tree from one state script run and one list script run per group.
 * createServiceListData starts them all and shares one ServiceListParts among their callbacks;
 * each callback stores its answer under the mutex and then calls answered. The last answer, in
 * whatever order they come, triggers build, which joins the listed names with the states and the
 * unit files on disk.
 */
#include "servicelist.h"

#include "serviceprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <iterator>
#include <memory>
#include <mutex>

namespace {

struct ServiceGroup
{
    const char* nodeName;
    const char* listArgument;
};

// The order matters: it is the order of the groups in the output, and build expands templates only
// for index 0. The array's size also sets the number of lists and of awaited answers.
const ServiceGroup serviceGroups[] = {
    {"kestro-daemons", "kestro-daemons"},
    {"smartsoft-master", "kestro-smartsoft-master"},
    {"smartsoft-slave", "kestro-smartsoft-slave"},
};

bool isTemplate(const QString& name)
{
    return name.endsWith(QLatin1Char('@'));
}

} // namespace

void ServiceList::listServices(const QString& script, const QString& groupArgument,
                               std::function<void(const QStringList&)> done)
{
    // A run that did not finish gives no names at all, even if it had already printed some.
    ServiceProcess::run(script, {groupArgument}, [done](const ServiceProcess::Result& result) {
        QStringList names;
        if (result.finished) {
            const QStringList lines = QString::fromUtf8(result.standardOutput).split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                if (!line.isEmpty()) {
                    names.append(line);
                }
            }
        }
        done(names);
    });
}

QJsonObject ServiceList::serviceEntry(const QString& name, const ServiceStateMap& states, const QString& unitPath,
                                      int& id)
{
    const ServiceState state = states.value(name);
    QJsonObject entry;
    entry.insert(QStringLiteral("name"), name);
    entry.insert(QStringLiteral("id"), id++);
    entry.insert(QStringLiteral("load"), state.load);
    entry.insert(QStringLiteral("active"), state.active);
    entry.insert(QStringLiteral("sub"), state.sub);
    // "foo" and the template "foo@" have a unit file of their own to look at; an instance such as
    // "foo@1" gets no "activation" key.
    if (!name.contains(QLatin1Char('@')) || isTemplate(name)) {
        const QDir unitDir(unitPath);
        const bool linked = QFileInfo(unitDir.filePath(name + QStringLiteral(".service"))).isSymLink();
        entry.insert(QStringLiteral("activation"),
                     linked ? QStringLiteral("false") : QStringLiteral("true"));
    }
    return entry;
}

namespace {

// What the scripts of one service list have answered so far. Their answers
// come on the child-process thread, or at once on the calling thread for a
// script that is not configured.
struct ServiceListParts
{
    std::mutex mutex;
    ServiceStateMap states;
    QStringList lists[std::size(serviceGroups)];
    // One answer per group plus one for the states, 3 + 1 = 4. It is set before any script starts,
    // so answers that come at once cannot complete the list early.
    int missing = int(std::size(serviceGroups)) + 1;
    QString unitPath;
    std::function<void(const QByteArray&)> done;

    // Counts one answer; the last one builds the list.
    void answered()
    {
        std::unique_lock<std::mutex> locker(mutex);
        if (--missing > 0) {
            return;
        }
        // Nobody writes to the parts after the last answer, so build needs no lock, and done runs
        // without the mutex held.
        locker.unlock();
        done(build());
    }

    // Reads the members without locking, so it may be called only once all answers are in.
    QByteArray build() const;
};

} // namespace

void ServiceList::createServiceListData(const VarnodOptions::Services& options,
                                        std::function<void(const QByteArray&)> done)
{
    // Every callback holds a reference, which keeps the parts alive after this function has
    // returned and until the last answer is handled.
    auto parts = std::make_shared<ServiceListParts>();
    parts->unitPath = options.unitPath;
    parts->done = std::move(done);
    ServiceStates::readServiceStates(options.serviceState, [parts](const ServiceStateMap& states) {
        {
            // The inner block releases the mutex before answered locks it again; a std::mutex is
            // not recursive, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> locker(parts->mutex);
            parts->states = states;
        }
        parts->answered();
    });
    for (std::size_t g = 0; g < std::size(serviceGroups); ++g) {
        listServices(options.listServices, QString::fromLatin1(serviceGroups[g].listArgument),
                     [parts, g](const QStringList& names) {
                         {
                             std::lock_guard<std::mutex> locker(parts->mutex);
                             parts->lists[g] = names;
                         }
                         parts->answered();
                     });
    }
}

namespace {

QByteArray ServiceListParts::build() const
{
    int id = 1;
    QJsonArray groups;
    for (std::size_t g = 0; g < std::size(serviceGroups); ++g) {
        // A group without names is left out and uses up no ids.
        if (lists[g].isEmpty()) {
            continue;
        }
        QJsonArray children;
        for (const QString& name : lists[g]) {
            children.append(ServiceList::serviceEntry(name, states, unitPath, id));
            if (g != 0 || !isTemplate(name)) {
                continue;
            }
            // The template's instances, in name order. A state record named
            // like the template itself is not an instance.
            for (auto it = states.lowerBound(name); it != states.end(); ++it) {
                // The map is sorted, so all keys beginning with the template's name lie together
                // and the first other key ends the search. With keys cam@, cam@1, cam@2 and dog,
                // cam@ takes id 1, its instances 2 and 3, and the loop stops at dog.
                if (!it.key().startsWith(name)) {
                    break;
                }
                if (it.key() != name) {
                    children.append(ServiceList::serviceEntry(it.key(), states, unitPath, id));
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

} // namespace
