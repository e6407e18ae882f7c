// The updates model, its download slots and its two tasks: the meta-objects against the QML
// interface, the rules by which installation events fill the slots, and listings and whole
// installations against a stand-in of the daemon on a private system bus, with the outcome notices
// recorded by a notification stand-in on a private session bus.

#include "models/updates.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dbus/bus/bus_connection.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/pacman_service.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "models/download_status.hpp"
#include "models/package_tasks.hpp"
#include "pacman_standin.hpp"
#include "qt_test_main.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/notifications_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::DownloadProgress;
using orvik::UpdatablePackage;
using orvik::UpdateProgress;
using orvik::desktop::DownloadStatus;
using orvik::desktop::InstallEvent;
using orvik::desktop::InstallFailure;
using orvik::desktop::InstallFinished;
using orvik::desktop::RefreshResult;
using orvik::desktop::Updates;
using orvik::testing::ChildProcess;
using orvik::testing::NotificationsStandIn;
using orvik::testing::PrivateBus;
using Notification = NotificationsStandIn::Notification;

constexpr int kDeadlineMs = 20'000;
constexpr auto kDeadline = std::chrono::milliseconds(kDeadlineMs);
using DaemonStandIn = orvik::testing::PacmanStandIn;

// One slot's four values.
struct SlotState {
    // The fields follow the order in which state_of reads them, and their defaults are an empty
    // name and zeros, so SlotState{} is the state of a fresh slot or one that was just reset.
    QString name;
    double percent = 0;
    double total = 0;
    double current = 0;

    // Compares all four fields exactly, the doubles included, so an expected percent has to be the
    // exact result: 50 of 200 bytes must give 25, not roughly 25.
    bool operator==(const SlotState&) const = default;
};

// Fills the fields in declaration order from the slot's four getters: name, percent, total,
// current.
SlotState state_of(const DownloadStatus& slot) {
    return {slot.name(), slot.percent(), slot.total(), slot.current()};
}

// Used only to build failure messages; QString::arg writes a double in its shortest form, so a
// slot holding 50 of 200 bytes prints as {core.db, 25, 200, 50}.
QString describe(const SlotState& s) {
    return QStringLiteral("{%1, %2, %3, %4}")
        .arg(s.name)
        .arg(s.percent)
        .arg(s.total)
        .arg(s.current);
}

// The model's outcome flags.
struct Flags {
    // Every flag starts false, so Flags{} describes a new model and each designated initializer
    // names only the flags expected to be set.
    bool updateInProgress = false;
    bool updateFinished = false;
    bool updateFailed = false;
    bool downloadFinished = false;

    // Compares all four flags, so every expectation also pins the flags it leaves out to false.
    bool operator==(const Flags&) const = default;
};

// Reads the getters in the same order as the fields.
Flags flags_of(const Updates& u) {
    return {u.updateInProgress(), u.updateFinished(), u.updateFailed(), u.downloadFinished()};
}

// The arguments go into DownloadProgress in brace order: file name, bytes received, total size.
// For example, download("core.db", 50, 200) fills a slot with current 50, total 200 and percent
// 25.
DownloadProgress download(const char* filename, std::int64_t status, std::int64_t total) {
    return {filename, status, total};
}

// Brace order of UpdatablePackage: name, the new version (read back as new_version), then the
// description.
UpdatablePackage package(const char* name, const char* version, const char* description) {
    return {name, version, description};
}

// Starts at methodOffset, so methods inherited from QObject are left out. Anything that is not a
// signal is labelled "invokable", so a slot would be listed under that label too.
QStringList own_methods(const QMetaObject& meta) {
    QStringList members;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const char* kind = method.methodType() == QMetaMethod::Signal ? "signal" : "invokable";
        members.push_back(QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ') +
                          QLatin1String(kind));
    }
    // Declaration order as moc records it, so the expected lists also check the order.
    return members;
}

// "name type access notify" per own property.
QStringList own_properties(const QMetaObject& meta) {
    // Like own_methods, only the class's own properties are listed, from propertyOffset on.
    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        // The constant check comes first, so a constant property reads "constant" even if it is
        // also readable; after that, writability decides between "rw" and "ro".
        QString access = p.isConstant()   ? QStringLiteral("constant")
                         : p.isWritable() ? QStringLiteral("rw")
                                          : QStringLiteral("ro");
        // notifySignal().name() gives the bare name without the parentheses; a property with no
        // notify signal gets "-".
        QString notify = p.hasNotifySignal() ? QString::fromLatin1(p.notifySignal().name())
                                             : QStringLiteral("-");
        properties.push_back(
            QStringLiteral("%1 %2 %3 %4")
                .arg(QLatin1String(p.name()), QLatin1String(p.typeName()), access, notify));
    }
    // One "name type access notify" string per property, in declaration order.
    return properties;
}

}  // namespace

// Records the signals of several objects in one list, in emission order: "label.signalName".
class SignalLog : public QObject {
    Q_OBJECT

public:
    // Connects each of the object's own signals to record() through QMetaMethod, so any signal can
    // be logged without knowing its type. Signals inherited from QObject are skipped because the
    // loop starts at methodOffset.
    void watch(QObject* object, const QString& label) {
        labels_.insert(object, label);
        // indexOfSlot needs the normalized signature, so the string has to match "record()"
        // exactly.
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("record()"));
        const QMetaObject* meta = object->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            // Only signals are connected; the object's invokables and slots are not.
            if (meta->method(i).methodType() == QMetaMethod::Signal) {
                // The connection is automatic. When the signal is emitted in the log's own thread,
                // record() runs inside the emission, so the entries keep the exact emission order.
                connect(object, meta->method(i), this, slot);
            }
        }
    }
    // Watches the model as "U" and its slots as "s1" to "s4".
    void watch_model(Updates& u) {
        // The model is labelled "U", so its entries read like "U.updateFinishedChanged".
        watch(&u, QStringLiteral("U"));
        // The slots are labelled by their position in downloadSlots(), counting from one: the
        // first entry becomes "s1".
        for (std::size_t i = 0; i < u.downloadSlots().size(); ++i) {
            watch(u.downloadSlots()[i], QStringLiteral("s%1").arg(i + 1));
        }
    }

    // Hands back everything recorded so far and empties the log, so each check sees only the
    // signals emitted since the previous take().
    QStringList take() { return std::exchange(entries_, {}); }

public slots:
    // sender() and senderSignalIndex() name the emitter and the signal. The method's name() is the
    // bare name, such as "nameChanged". A sender that was never watched would get an empty label.
    void record() {
        QObject* from = sender();
        entries_.push_back(
            labels_.value(from) + QLatin1Char('.') +
            QString::fromLatin1(from->metaObject()->method(senderSignalIndex()).name()));
    }

private:
    // Maps each watched object to its label. The log does not own these objects.
    QHash<QObject*, QString> labels_;
    // The "label.signal" entries in the order they were recorded.
    QStringList entries_;
};

namespace {

// The sixteen entries a reset of all four slots produces, slot by slot from s1 to s4. Within each
// slot the order is name, percent, total, current, the same order resetEmitsAllFourSignals checks
// for a single slot.
QStringList reset_signals_of_all_slots() {
    QStringList out;
    for (int i = 1; i <= 4; ++i) {
        for (const char* name :
             {"nameChanged", "percentChanged", "totalChanged", "currentChanged"}) {
            out.push_back(QStringLiteral("s%1.%2").arg(i).arg(QLatin1String(name)));
        }
    }
    return out;
}

}  // namespace

class UpdatesTest : public QObject {
    Q_OBJECT

private:
    // Its path becomes HOME and the XDG folders. The directory is removed when this pointer goes.
    std::unique_ptr<QTemporaryDir> home_;
    // The captured log; the error checks search its lines.
    std::unique_ptr<orvik::testing::LogCapture> sink_;
    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<PrivateBus> session_bus_;
    std::unique_ptr<NotificationsStandIn> notices_;
    // Destroyed in cleanupTestCase only after entered_ has been reset, so the runtime is left
    // before it goes away.
    std::unique_ptr<orvik::Runtime> runtime_;
    std::unique_ptr<orvik::desktop::EnterRuntime> entered_;
    // Replaced for every test. Some tests reset it on purpose to act as if the daemon were absent.
    std::unique_ptr<DaemonStandIn> daemon_;
    std::size_t notices_before_ = 0;

    // The notices shown since the current test began.
    std::vector<Notification> new_notices() const {
        // Takes a copy of every notice received so far and drops the first notices_before_ of
        // them. The count is cast because iterator arithmetic takes a signed difference.
        auto all = notices_->notifications();
        return {all.begin() + static_cast<std::ptrdiff_t>(notices_before_), all.end()};
    }
    // Waits for the total to reach the starting count plus n, so n counts only notices from this
    // test.
    bool wait_for_new_notices(std::size_t n) const {
        return notices_->wait_for_notifications(notices_before_ + n, kDeadline);
    }

    // Checks the notice sent after a successful installation. In the desktop notification spec,
    // replaces_id 0 asks for a new notice and expire_timeout -1 leaves the timeout to the server.
    // No actions and no hints are expected.
    static void check_success_notice(const Notification& n) {
        QCOMPARE(n.app_name, std::string("orvik"));
        QCOMPARE(n.icon, std::string("orvik"));
        QCOMPARE(n.replaces_id, 0u);
        QCOMPARE(n.summary, std::string("Dein Rechner ist aktuell"));
        QCOMPARE(n.body, std::string("Super, die Updates wurden erfolgreich installiert und dein "
                                     "Rechner ist jetzt auf dem neuesten Stand."));
        QVERIFY(n.actions.empty());
        QVERIFY(n.hint_names.empty());
        QCOMPARE(n.expire_timeout, -1);
    }

    // Checks the notice sent after a failed installation. In the notification spec, urgency 2 is
    // critical, the resident hint keeps the notice after it is used, and expire_timeout 0 means it
    // never expires.
    static void check_failure_notice(const Notification& n) {
        QCOMPARE(n.app_name, std::string("orvik"));
        QCOMPARE(n.icon, std::string("orvik"));
        QCOMPARE(n.replaces_id, 0u);
        QCOMPARE(n.summary, std::string("Fehler beim Updaten"));
        QCOMPARE(n.body,
                 std::string("Die Updates haben leider nicht geklappt. Du kannst es noch einmal "
                             "versuchen, wenn das auch nicht hilft, wende dich an den Support."));
        QVERIFY(n.actions.empty());
        QCOMPARE(n.urgency, std::optional<std::uint8_t>(2));
        QCOMPARE(n.resident, std::optional<bool>(true));
        QCOMPARE(n.hint_names, (std::vector<std::string>{"resident", "urgency"}));
        QCOMPARE(n.expire_timeout, 0);
    }

    // Starts an installation on `u` and waits until the daemon has been asked.
    void start_installation(Updates& u, std::size_t installs_so_far = 0) {
        u.updateSystem();
        QVERIFY(daemon_->wait_for_installs(installs_so_far + 1));
    }

    void list(Updates& u, std::vector<UpdatablePackage> packages) {
        daemon_->answer_listing(std::move(packages));
        u.refreshCache();
        QTRY_VERIFY_WITH_TIMEOUT(!u.refreshing(), kDeadlineMs);
    }

private slots:
    void initTestCase() {
        // Before anything reads them.
        home_ = std::make_unique<QTemporaryDir>();
        QVERIFY(home_->isValid());
        // One temporary path serves as home, config and state folder alike.
        const QByteArray home = home_->path().toUtf8();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            qputenv(name, home);
        }
        // Set up after the environment, so the capture holds everything logged from here on. The
        // tests later look in it for ERROR lines.
        sink_ = std::make_unique<orvik::testing::LogCapture>("debug");

        // export_as_system_bus makes this private bus the process's system bus.
        // setUpFailureReportsFailure saves DBUS_SYSTEM_BUS_ADDRESS, overwrites it for one test,
        // and puts the saved value back.
        system_bus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
        system_bus_->export_as_system_bus();
        session_bus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::session);
        session_bus_->export_as_session_bus();
        // Records every notice sent on the private session bus. set_hold can make it leave a
        // notice unanswered.
        notices_ = std::make_unique<NotificationsStandIn>(session_bus_->address());

        // One worker: a task that blocked it would hold up every other task.
        runtime_ = std::make_unique<orvik::Runtime>(orvik::Runtime::Options{.workers = 1});
        // Enters the runtime for the rest of the run, so the models' tasks find a runtime to run
        // on.
        entered_ = std::make_unique<orvik::desktop::EnterRuntime>(*runtime_);
    }

    void cleanupTestCase() {
        entered_.reset();
        runtime_.reset();
        notices_.reset();
        session_bus_.reset();
        system_bus_.reset();
    }

    void init() {
        daemon_ = std::make_unique<DaemonStandIn>(*system_bus_);
        // Taken before the test runs, so notices still coming in from an earlier test's task are
        // not counted as new.
        notices_before_ = notices_->notifications().size();
    }

    void cleanup() {
        notices_->set_hold(false);
        daemon_.reset();
    }

    // --- The objects as QML sees them -------------------------------------------------------

    void updatesMetaObject() {
        // The model derives directly from QObject. Its own signals and invokables must match this
        // list exactly, order included.
        const QMetaObject& meta = Updates::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_methods(meta), (QStringList{
                                        "refreshingChanged() signal",
                                        "refreshingFailedChanged() signal",
                                        "updateInProgressChanged() signal",
                                        "updateFinishedChanged() signal",
                                        "updateFailedChanged() signal",
                                        "updateCountChanged() signal",
                                        "downloadStatus1Changed() signal",
                                        "downloadStatus2Changed() signal",
                                        "downloadStatus3Changed() signal",
                                        "downloadStatus4Changed() signal",
                                        "downloadFinishedChanged() signal",
                                        "installPackageChanged() signal",
                                        "installPercentChanged() signal",
                                        "installHowManyChanged() signal",
                                        "installCurrentChanged() signal",
                                        "updateSystem() invokable",
                                        "refreshCache() invokable",
                                    }));
        // Every one of its own methods returns void, the invokables included.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            QCOMPARE(meta.method(i).returnType(), static_cast<int>(QMetaType::Void));
        }
        // The type name moc stores for the slot properties, fully qualified.
        const QString slot = QStringLiteral("orvik::desktop::DownloadStatus*");
        // updatablePackages is the only constant property and has no notify signal. Every other
        // property is read-write with its own Changed signal.
        QCOMPARE(own_properties(meta), (QStringList{
                                           "updatablePackages QObject* constant -",
                                           "refreshing bool rw refreshingChanged",
                                           "refreshingFailed bool rw refreshingFailedChanged",
                                           "updateInProgress bool rw updateInProgressChanged",
                                           "updateFinished bool rw updateFinishedChanged",
                                           "updateFailed bool rw updateFailedChanged",
                                           "downloadFinished bool rw downloadFinishedChanged",
                                           "updateCount int rw updateCountChanged",
                                           "downloadStatus1 " + slot + " rw downloadStatus1Changed",
                                           "downloadStatus2 " + slot + " rw downloadStatus2Changed",
                                           "downloadStatus3 " + slot + " rw downloadStatus3Changed",
                                           "downloadStatus4 " + slot + " rw downloadStatus4Changed",
                                           "installPackage QString rw installPackageChanged",
                                           "installPercent int rw installPercentChanged",
                                           "installHowMany qulonglong rw installHowManyChanged",
                                           "installCurrent qulonglong rw installCurrentChanged",
                                       }));
    }

    // The same two checks for a slot: four read-write properties, each with its own signal.
    void downloadStatusMetaObject() {
        const QMetaObject& meta = DownloadStatus::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_methods(meta),
                 (QStringList{"nameChanged() signal", "percentChanged() signal",
                              "totalChanged() signal", "currentChanged() signal"}));
        QCOMPARE(own_properties(meta),
                 (QStringList{"name QString rw nameChanged", "percent double rw percentChanged",
                              "total double rw totalChanged", "current double rw currentChanged"}));
    }

    // A new model has no rows, all flags down, empty install counters, and four slots that are
    // empty and free.
    void initialState() {
        Updates u;
        QCOMPARE(u.packages().rowCount(), 0);
        QCOMPARE(flags_of(u), Flags{});
        QVERIFY(!u.refreshing());
        QVERIFY(!u.refreshingFailed());
        QCOMPARE(u.updateCount(), 0);
        QCOMPARE(u.installPackage(), QString());
        QCOMPARE(u.installPercent(), 0);
        QCOMPARE(u.installHowMany(), 0u);
        QCOMPARE(u.installCurrent(), 0u);
        for (DownloadStatus* slot : u.downloadSlots()) {
            QCOMPARE(state_of(*slot), SlotState{});
            QVERIFY(slot->isFree());
        }
    }

    // Every value property: a write stores the value and emits the notify signal, also when the
    // value does not change.
    void valueWritesEmitEveryTime() {
        // Each sample has a different meta type: bool, int, QString, quint64 (which moc names
        // qulonglong) and double. Each property picks the sample whose type matches its own.
        Updates u;
        DownloadStatus& slot = *u.downloadStatus1();
        const std::vector<QVariant> samples{true, 7, QStringLiteral("linux"),
                                            QVariant::fromValue(quint64{5'000'000'000}), 12.5};
        for (QObject* object : {static_cast<QObject*>(&u), static_cast<QObject*>(&slot)}) {
            const QMetaObject* meta = object->metaObject();
            for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
                const QMetaProperty p = meta->property(i);
                // Skips updatablePackages, which is constant, and the four slot properties, which
                // hold QObject pointers.
                if (p.isConstant() || p.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
                    continue;
                }
                QVariant sample;
                for (const QVariant& value : samples) {
                    if (value.metaType() == p.metaType()) {
                        sample = value;
                    }
                }
                // A property whose type has no sample fails here, and the message names the
                // property.
                QVERIFY2(sample.isValid(), p.name());
                // Watches the property's own notify signal.
                QSignalSpy spy(object, p.notifySignal());
                QVERIFY2(p.write(object, sample), p.name());
                QCOMPARE(p.read(object), sample);
                QVERIFY2(p.write(object, sample), p.name());
                // Both writes store the same value, and each emits the signal: two emissions for
                // two writes.
                QCOMPARE(spy.count(), 2);
            }
        }
    }

    void slotObjectsStayInPlace() {
        Updates u;
        std::array<QObject*, 4> seen{};
        for (int i = 0; i < 4; ++i) {
            const QByteArray name = "downloadStatus" + QByteArray::number(i + 1);
            // Reading the property twice gives the same pointer, and the model is its parent.
            auto* first = u.property(name).value<DownloadStatus*>();
            QVERIFY(first != nullptr);
            QCOMPARE(first, u.property(name).value<DownloadStatus*>());
            QCOMPARE(first->parent(), &u);
            seen[static_cast<std::size_t>(i)] = first;
        }
        // Four different objects, because the set removes duplicates.
        QCOMPARE(std::set<QObject*>(seen.begin(), seen.end()).size(), 4u);

        // A write is not taken up: the slot stays and nothing is announced.
        DownloadStatus stranger;
        QSignalSpy changed(&u, &Updates::downloadStatus1Changed);
        // The property system accepts the write and returns true, but the model keeps its own slot
        // and emits nothing.
        QVERIFY(u.setProperty("downloadStatus1", QVariant::fromValue(&stranger)));
        QCOMPARE(u.property("downloadStatus1").value<DownloadStatus*>(), seen[0]);
        QCOMPARE(changed.count(), 0);

        // The same object from JavaScript, every time.
        QJSEngine engine;
        // CppOwnership keeps the engine from deleting a model that lives on the stack.
        QJSEngine::setObjectOwnership(&u, QJSEngine::CppOwnership);
        engine.globalObject().setProperty(QStringLiteral("u"), engine.newQObject(&u));
        // Strict equality holds because JavaScript gets the same wrapper object each time.
        QVERIFY(
            engine.evaluate(QStringLiteral("u.downloadStatus1 === u.downloadStatus1")).toBool());
        // A fresh slot's name reads as an empty string in JavaScript.
        QCOMPARE(engine.evaluate(QStringLiteral("u.downloadStatus2.name")).toString(), QString());
    }

    // Resetting an untouched slot still emits all four signals, in the order name, percent, total,
    // current.
    void resetEmitsAllFourSignals() {
        DownloadStatus slot;
        SignalLog log;
        log.watch(&slot, QStringLiteral("s"));
        orvik::desktop::reset_download_status(slot);
        QCOMPARE(log.take(), (QStringList{"s.nameChanged", "s.percentChanged", "s.totalChanged",
                                          "s.currentChanged"}));
        slot.showFile(QStringLiteral("core.db"), 50, 200, 100);
        // Throws away what showFile emitted, so the next check sees only the reset's signals.
        log.take();
        orvik::desktop::reset_download_status(slot);
        QCOMPARE(state_of(slot), SlotState{});
        // The second reset returns the values to SlotState{} and again emits four signals.
        QCOMPARE(log.take().size(), 4);
    }

    // A total of zero gives 0, never a division by zero. For example, 512 bytes of an unknown size
    // gives 0 percent.
    void downloadPercent_data() {
        QTest::addColumn<double>("received");
        QTest::addColumn<double>("total");
        QTest::addColumn<double>("percent");
        QTest::newRow("a quarter") << 50.0 << 200.0 << 25.0;
        QTest::newRow("complete") << 200.0 << 200.0 << 100.0;
        QTest::newRow("empty file") << 0.0 << 0.0 << 0.0;
        QTest::newRow("size unknown") << 512.0 << 0.0 << 0.0;
    }
    void downloadPercent() {
        QFETCH(double, received);
        QFETCH(double, total);
        QFETCH(double, percent);
        const double got = orvik::desktop::download_percent(received, total);
        // Checked before the value itself, so a NaN or an infinity fails here with a plain
        // message.
        QVERIFY(std::isfinite(got));
        QCOMPARE(got, percent);
    }

    // The roles start at Qt::UserRole in the order name, version, description.
    void packageRows() {
        Updates u;
        orvik::desktop::apply_refresh_result(
            &u, RefreshResult{{package("linux", "6.9.1-1", "The Linux kernel"),
                               package("nodesc", "2:1.0-3", "")}});
        const auto& model = u.packages();
        QCOMPARE(model.roleNames(), (QHash<int, QByteArray>{{Qt::UserRole, "name"},
                                                            {Qt::UserRole + 1, "version"},
                                                            {Qt::UserRole + 2, "description"}}));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.data(model.index(0), Qt::UserRole), QVariant(QStringLiteral("linux")));
        QCOMPARE(model.data(model.index(0), Qt::UserRole + 1), QVariant(QStringLiteral("6.9.1-1")));
        QCOMPARE(model.data(model.index(0), Qt::UserRole + 2),
                 QVariant(QStringLiteral("The Linux kernel")));
        // An empty description is returned as a valid, empty QString.
        QCOMPARE(model.data(model.index(1), Qt::UserRole + 2), QVariant(QString()));
        QVERIFY(model.data(model.index(1), Qt::UserRole + 2).isValid());
        // A row past the end, an unknown role and DisplayRole each give an invalid QVariant.
        QVERIFY(!model.data(model.index(2), Qt::UserRole).isValid());
        QVERIFY(!model.data(model.index(0), Qt::UserRole + 3).isValid());
        QVERIFY(!model.data(model.index(0), Qt::DisplayRole).isValid());
    }

    // --- Installation events, applied directly --------------------------------------------

    void applyInstallEvent() {
        // before holds the events applied without logging. signals_ is the exact, ordered list the
        // next event must emit. slots_ holds s1 to s4 afterwards, and flags holds the model's
        // flags afterwards.
        struct Case {
            const char* name;
            std::vector<InstallEvent> before;
            InstallEvent event;
            QStringList signals_;
            std::array<SlotState, 4> slots_;
            Flags flags;
        };
        const SlotState empty;
        const QStringList resets = reset_signals_of_all_slots();
        // A file that takes a slot writes total, current and percent before its name. Every
        // download event ends with downloadFinishedChanged.
        const QStringList new_file_in_1{"s1.totalChanged", "s1.currentChanged", "s1.percentChanged",
                                        "s1.nameChanged", "U.downloadFinishedChanged"};
        // A file already in slot one moves on without renaming it, so there is no nameChanged.
        const QStringList advance_1{"s1.totalChanged", "s1.currentChanged", "s1.percentChanged",
                                    "U.downloadFinishedChanged"};
        // What a download event emits when no slot changes: only the model's
        // downloadFinishedChanged.
        const QStringList only_model{"U.downloadFinishedChanged"};
        // Fields as installProgressSetsTheCounters shows them: package "linux" at 40 percent, item
        // 2 of 3.
        const UpdateProgress installing{"linux", 40, 3, 2};
        // Every case starts with an installation under way.
        const Flags downloading{.updateInProgress = true};
        // The flags after install progress, which sets downloadFinished.
        const Flags installing_flags{.updateInProgress = true, .downloadFinished = true};

        // For example, "a smaller count changes nothing": 20 is less than the 50 already shown, so
        // core.db stays at 50/200 and its total does not become 400. In "a fifth file", every slot
        // holds 1 of 10 bytes, so none is free and "e" is dropped. In "a completed file still
        // matches by name", core.db is at 100/100, so its slot s2 is free, yet 150/300 still lands
        // there at 50 percent.
        const std::vector<Case> cases{
            {"a new file takes the first free slot",
             {},
             download("core.db", 50, 200),
             new_file_in_1,
             {SlotState{"core.db", 25, 200, 50}, empty, empty, empty},
             downloading},
            {"a known file advances in its own slot",
             {download("core.db", 50, 200), download("linux.pkg", 10, 100)},
             download("linux.pkg", 40, 100),
             {"s2.totalChanged", "s2.currentChanged", "s2.percentChanged",
              "U.downloadFinishedChanged"},
             {SlotState{"core.db", 25, 200, 50}, SlotState{"linux.pkg", 40, 100, 40}, empty, empty},
             downloading},
            {"the same count again changes nothing",
             {download("core.db", 50, 200)},
             download("core.db", 50, 200),
             only_model,
             {SlotState{"core.db", 25, 200, 50}, empty, empty, empty},
             downloading},
            {"a smaller count changes nothing",
             {download("core.db", 50, 200)},
             download("core.db", 20, 400),
             only_model,
             {SlotState{"core.db", 25, 200, 50}, empty, empty, empty},
             downloading},
            {"a fifth file is not shown while four are under way",
             {download("a", 1, 10), download("b", 1, 10), download("c", 1, 10),
              download("d", 1, 10)},
             download("e", 5, 10),
             only_model,
             {SlotState{"a", 10, 10, 1}, SlotState{"b", 10, 10, 1}, SlotState{"c", 10, 10, 1},
              SlotState{"d", 10, 10, 1}},
             downloading},
            {"a completed file still matches by name, though its slot is free",
             {download("linux.pkg", 10, 100), download("core.db", 100, 100)},
             download("core.db", 150, 300),
             {"s2.totalChanged", "s2.currentChanged", "s2.percentChanged",
              "U.downloadFinishedChanged"},
             {SlotState{"linux.pkg", 10, 100, 10}, SlotState{"core.db", 50, 300, 150}, empty,
              empty},
             downloading},
            {"a new file takes over the first completed slot",
             {download("core.db", 10, 100), download("extra.db", 100, 100)},
             download("vim.pkg", 5, 50),
             {"s2.totalChanged", "s2.currentChanged", "s2.percentChanged", "s2.nameChanged",
              "U.downloadFinishedChanged"},
             {SlotState{"core.db", 10, 100, 10}, SlotState{"vim.pkg", 10, 50, 5}, empty, empty},
             downloading},
            {"an empty file shows 0 percent",
             {},
             download("empty.sig", 0, 0),
             new_file_in_1,
             {SlotState{"empty.sig", 0, 0, 0}, empty, empty, empty},
             downloading},
            {"an empty file's slot stays free",
             {download("empty.sig", 0, 0)},
             download("vim.pkg", 5, 10),
             new_file_in_1,
             {SlotState{"vim.pkg", 50, 10, 5}, empty, empty, empty},
             downloading},
            {"a file of unknown size shows 0 percent",
             {},
             download("mystery.pkg", 512, 0),
             new_file_in_1,
             {SlotState{"mystery.pkg", 0, 0, 512}, empty, empty, empty},
             downloading},
            {"an empty name without bytes matches an empty slot and changes nothing",
             {},
             download("", 0, 100),
             only_model,
             {empty, empty, empty, empty},
             downloading},
            {"an empty name with bytes advances an empty slot",
             {},
             download("", 5, 100),
             advance_1,
             {SlotState{"", 5, 100, 5}, empty, empty, empty},
             downloading},
            {"install progress empties every slot",
             {download("core.db", 10, 100), download("linux.pkg", 10, 100)},
             installing,
             resets + QStringList{"U.downloadFinishedChanged", "U.installPackageChanged",
                                  "U.installPercentChanged", "U.installHowManyChanged",
                                  "U.installCurrentChanged"},
             {empty, empty, empty, empty},
             installing_flags},
            {"a download after install progress",
             {installing},
             download("core.db", 10, 100),
             {"s1.totalChanged", "s1.currentChanged", "s1.percentChanged", "s1.nameChanged",
              "U.downloadFinishedChanged"},
             {SlotState{"core.db", 10, 100, 10}, empty, empty, empty},
             downloading},
            {"finished",
             {installing},
             InstallFinished{},
             resets + QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"},
             {empty, empty, empty, empty},
             {.updateFinished = true, .downloadFinished = true}},
            {"finished during downloads",
             {download("core.db", 10, 100)},
             InstallFinished{},
             resets + QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"},
             {empty, empty, empty, empty},
             {.updateFinished = true}},
            {"failure announces itself as finished",
             {installing},
             InstallFailure{},
             resets + QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"},
             {empty, empty, empty, empty},
             {.updateFailed = true, .downloadFinished = true}},
            {"a second failure",
             {InstallFailure{}},
             InstallFailure{},
             resets + QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"},
             {empty, empty, empty, empty},
             {.updateFailed = true}},
        };

        // Each case uses a fresh model whose installation is already under way.
        for (const Case& c : cases) {
            const QByteArray label(c.name);
            Updates u;
            u.setUpdateInProgress(true);
            for (const InstallEvent& e : c.before) {
                orvik::desktop::apply_install_event(&u, e);
                // A failure lowers updateInProgress, so the flag is raised again, as the next
                // installation would do.
                if (std::holds_alternative<InstallFailure>(e)) {
                    u.setUpdateInProgress(true);  // the next installation
                }
            }
            // The log is attached only after the prior events, so it records just the signals of
            // the event under test.
            SignalLog log;
            log.watch_model(u);
            orvik::desktop::apply_install_event(&u, c.event);
            const QStringList emitted = log.take();
            // Equality includes the order. On a mismatch the message names the case and lists what
            // was emitted.
            QVERIFY2(emitted == c.signals_,
                     (label + ": " + emitted.join(QLatin1Char(' ')).toUtf8()).constData());
            for (std::size_t i = 0; i < 4; ++i) {
                const SlotState got = state_of(*u.downloadSlots()[i]);
                QVERIFY2(got == c.slots_[i], (label + " slot " + QByteArray::number(i + 1) + ": " +
                                              describe(got).toUtf8())
                                                 .constData());
            }
            // For example, the failure cases expect updateFailed with updateFinished still false,
            // even though the event emitted updateFinishedChanged.
            QVERIFY2(flags_of(u) == c.flags, label);
        }
    }

    void installProgressSetsTheCounters() {
        Updates u;
        // The count of 5,000,000,000 does not fit in 32 bits, so the qulonglong property must keep
        // all of it.
        orvik::desktop::apply_install_event(&u, UpdateProgress{"linux", 40, 5'000'000'000, 2});
        QCOMPARE(u.installPackage(), QStringLiteral("linux"));
        QCOMPARE(u.installPercent(), 40);
        QCOMPARE(u.installHowMany(), quint64{5'000'000'000});
        QCOMPARE(u.installCurrent(), quint64{2});
        // The outcome leaves the counters as they are.
        orvik::desktop::apply_install_event(&u, InstallFinished{});
        QCOMPARE(u.installPackage(), QStringLiteral("linux"));
        QCOMPARE(u.installCurrent(), quint64{2});
        QVERIFY(u.downloadFinished());
    }

    void closuresOnADeletedModelDoNothing() {
        auto* gone = new Updates;
        auto* alive = new Updates;
        // A callback bound to one model for install events, and another for listing results.
        const auto event_for = [](Updates* u) {
            return orvik::desktop::gui_callback<InstallEvent>(u,
                                                              &orvik::desktop::apply_install_event);
        };
        const auto listing_for = [](Updates* u) {
            return orvik::desktop::gui_callback<RefreshResult>(
                u, &orvik::desktop::apply_refresh_result);
        };
        auto gone_event = event_for(gone);
        auto gone_listing = listing_for(gone);
        auto alive_event = event_for(alive);
        auto alive_listing = listing_for(alive);
        // Deleted before any callback runs, so every call aimed at it must come to nothing.
        delete gone;
        for (const InstallEvent& e :
             std::vector<InstallEvent>{download("core.db", 1, 2), UpdateProgress{"linux", 1, 2, 1},
                                       InstallFinished{}, InstallFailure{}}) {
            gone_event(e);
            alive_event(e);
        }
        gone_listing(RefreshResult{{package("linux", "1", "")}});
        // An empty optional as the listing result, which is also aimed only at the deleted model.
        gone_listing(std::nullopt);
        alive_listing(RefreshResult{{package("linux", "1", "")}});
        // Delivers any queued posted events so that work reaching the live model lands before the
        // checks.
        QCoreApplication::sendPostedEvents();
        // The live model got everything, in order.
        QVERIFY(alive->updateFinished());
        QVERIFY(alive->updateFailed());
        QCOMPARE(alive->updateCount(), 1);
        delete alive;
    }

    // --- Listings against the daemon stand-in ---------------------------------------------

    void refreshLists_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("two updates") << 2;
        QTest::newRow("nothing to do") << 0;
    }
    void refreshLists() {
        QFETCH(int, count);
        std::vector<UpdatablePackage> packages{package("linux", "6.9.1-1", "The Linux kernel"),
                                               package("nodesc", "2:1.0-3", "")};
        // Cuts the list down to the row's count: 2 keeps both packages, 0 leaves none.
        packages.resize(static_cast<std::size_t>(count));
        daemon_->answer_listing(packages);

        Updates u;
        // Raised beforehand so the test can show the flag stays up until the result arrives.
        u.setRefreshingFailed(true);
        SignalLog log;
        log.watch_model(u);
        QSignalSpy reset(&u.packages(), &QAbstractItemModel::modelReset);
        u.refreshCache();
        // The busy flag is up before the call returns; the failure flag waits for the result.
        QVERIFY(u.refreshing());
        QVERIFY(u.refreshingFailed());
        // Before the result, only the busy flag has changed.
        QCOMPARE(log.take(), QStringList{"U.refreshingChanged"});

        QTRY_VERIFY_WITH_TIMEOUT(!u.refreshing(), kDeadlineMs);
        // When the result arrives, the count changes first, then the failure flag clears, and the
        // busy flag drops last.
        QCOMPARE(log.take(), (QStringList{"U.updateCountChanged", "U.refreshingFailedChanged",
                                          "U.refreshingChanged"}));
        // One reset per listing, even when the list is empty.
        QCOMPARE(reset.count(), 1);
        QVERIFY(!u.refreshingFailed());
        QCOMPARE(u.updateCount(), count);
        QCOMPARE(u.packages().rowCount(), count);
        for (int row = 0; row < count; ++row) {
            // The rows keep the order of the daemon's answer.
            const auto& item = u.packages().items()[static_cast<std::size_t>(row)];
            const auto& record = packages[static_cast<std::size_t>(row)];
            QCOMPARE(item.name.toStdString(), record.name);
            QCOMPARE(item.version.toStdString(), record.new_version);
            QCOMPARE(item.description.toStdString(), record.description);
        }
    }

    void failedRefreshKeepsTheList() {
        Updates u;
        list(u, {package("linux", "6.9.1-1", "The Linux kernel")});
        QCOMPARE(u.updateCount(), 1);

        daemon_->fail_listing("org.freedesktop.DBus.Error.Failed", "unable to lock database");
        SignalLog log;
        log.watch_model(u);
        QSignalSpy reset(&u.packages(), &QAbstractItemModel::modelReset);
        u.refreshCache();
        QTRY_VERIFY_WITH_TIMEOUT(!u.refreshing(), kDeadlineMs);
        // A failed listing raises the failure flag but emits neither a count change nor a model
        // reset.
        QCOMPARE(log.take(), (QStringList{"U.refreshingChanged", "U.refreshingFailedChanged",
                                          "U.refreshingChanged"}));
        QVERIFY(u.refreshingFailed());
        QCOMPARE(u.updateCount(), 1);
        QCOMPARE(u.packages().rowCount(), 1);
        QCOMPARE(reset.count(), 0);

        // find returns the first captured line containing this text, or an empty string when there
        // is none.
        const std::string line =
            sink_->find("ERROR orvik_desktop::models::updates] Failed to refresh packages: ");
        QVERIFY2(!line.empty(), "no error line");
        // The debug form: several lines, naming the error and carrying its text.
        QVERIFY2(line.find('\n') != std::string::npos, line.c_str());
        QVERIFY2(line.find("dbus: org.freedesktop.DBus.Error.Failed: unable to lock database") !=
                     std::string::npos,
                 line.c_str());

        // The next good listing clears the failure.
        list(u, {});
        QVERIFY(!u.refreshingFailed());
        QCOMPARE(u.updateCount(), 0);
    }

    void refreshWithoutDaemonFails() {
        daemon_.reset();
        Updates u;
        u.refreshCache();
        QTRY_VERIFY_WITH_TIMEOUT(!u.refreshing(), kDeadlineMs);
        QVERIFY(u.refreshingFailed());
        const auto lines = sink_->lines();
        // The exact error line is not pinned down; any line with the prefix and the error name
        // will do.
        QVERIFY(std::ranges::any_of(lines, [](const std::string& line) {
            return line.starts_with(
                       "ERROR orvik_desktop::models::updates] Failed to refresh "
                       "packages: ") &&
                   line.find("org.freedesktop.DBus.Error.ServiceUnknown") != std::string::npos;
        }));
    }

    void refreshResultForAClosedPage() {
        daemon_->answer_listing({package("linux", "1", "")});
        // The answer is held back, so it is still pending when the model goes away.
        daemon_->hold_listing();
        // QPointer lets the model be deleted through data() while the pointer tracks the deletion.
        QPointer<Updates> u = new Updates;
        u->refreshCache();
        QVERIFY(daemon_->wait_for_listings(1));
        delete u.data();
        // The held answer now arrives for a model that no longer exists.
        daemon_->release_listing();
        // Another page's listing, after the first one's answer.
        Updates other;
        // A second listing on the one worker must still complete after the orphaned answer.
        list(other, {package("vim", "9", "")});
        QCOMPARE(other.updateCount(), 1);
    }

    // --- Installations against the daemon stand-in ----------------------------------------

    void wholeInstallation() {
        // Watches the bus for the task's subscriptions and its call.
        ChildProcess monitor("/bin/sh",
                             {"-c",
                              "exec dbus-monitor --address \"$MONITOR_ADDRESS\" "
                              "\"type='method_call',member='AddMatch'\" "
                              "\"type='method_call',member='InstallUpdates'\" 1>&2"},
                             {{"MONITOR_ADDRESS", system_bus_->address()}});
        // Once dbus-monitor has become a monitor it reports losing its own name. Waiting for that
        // means no later AddMatch or InstallUpdates call goes unseen.
        QVERIFY(monitor.wait_for_output("member=NameLost", kDeadline));

        Updates u;
        list(u, {package("linux", "6.9.1-1", ""), package("vim", "9.1-1", "")});
        QCOMPARE(u.updateCount(), 2);
        SignalLog log;
        log.watch_model(u);
        QSignalSpy reset(&u.packages(), &QAbstractItemModel::modelReset);
        start_installation(u);
        // Starting an installation raises only updateInProgress.
        QCOMPARE(log.take(), QStringList{"U.updateInProgressChanged"});
        // The start empties the package list with one reset, yet updateCount keeps the listed
        // number.
        QCOMPARE(reset.count(), 1);
        QVERIFY(u.updateInProgress());
        QCOMPARE(u.packages().rowCount(), 0);
        QCOMPARE(u.updateCount(), 2);

        // Subscribed in the order Download, Update, Failure, Finished, all before the call.
        QVERIFY(monitor.wait_for_output("member=InstallUpdates", kDeadline));
        const std::string& seen = monitor.stderr_text();
        const auto at = [&seen](const std::string& text) { return seen.find(text); };
        // A rule that is missing gives npos, the largest value, so the chain of comparisons below
        // fails on it.
        const auto download_rule = at("member='Download'");
        QVERIFY(download_rule != std::string::npos);
        QVERIFY(download_rule < at("member='Update'"));
        QVERIFY(at("member='Update'") < at("member='Failure'"));
        QVERIFY(at("member='Failure'") < at("member='Finished'"));
        QVERIFY(at("member='Finished'") < at("member=InstallUpdates"));
        QVERIFY(at("member='Finished'") != std::string::npos);

        DownloadStatus& s1 = *u.downloadStatus1();
        DownloadStatus& s2 = *u.downloadStatus2();
        // 100 of 1000 bytes takes s1 at 10 percent. No install progress has arrived yet, so
        // downloadFinished stays false.
        daemon_->emit_download(download("core.db", 100, 1000));
        QTRY_COMPARE_WITH_TIMEOUT(s1.name(), QStringLiteral("core.db"), kDeadlineMs);
        QCOMPARE(s1.percent(), 10.0);
        QVERIFY(!u.downloadFinished());
        daemon_->emit_download(download("linux.pkg", 500, 2000));
        QTRY_COMPARE_WITH_TIMEOUT(s2.name(), QStringLiteral("linux.pkg"), kDeadlineMs);
        // core.db reaches 1000 of 1000, which is 100 percent, so s1 becomes free while still
        // showing the name.
        daemon_->emit_download(download("core.db", 1000, 1000));
        QTRY_COMPARE_WITH_TIMEOUT(s1.current(), 1000.0, kDeadlineMs);
        QCOMPARE(s1.percent(), 100.0);
        // vim.pkg is a new file and takes over the completed s1; linux.pkg in s2 is not touched.
        daemon_->emit_download(download("vim.pkg", 10, 100));
        QTRY_COMPARE_WITH_TIMEOUT(s1.name(), QStringLiteral("vim.pkg"), kDeadlineMs);
        QCOMPARE(state_of(s2), (SlotState{"linux.pkg", 25, 2000, 500}));

        // The first install progress empties all four slots and fills the install counters.
        daemon_->emit_update(UpdateProgress{"linux", 50, 2, 1});
        QTRY_VERIFY_WITH_TIMEOUT(u.downloadFinished(), kDeadlineMs);
        QCOMPARE(u.installPackage(), QStringLiteral("linux"));
        QCOMPARE(u.installPercent(), 50);
        QCOMPARE(u.installHowMany(), quint64{2});
        QCOMPARE(u.installCurrent(), quint64{1});
        for (DownloadStatus* slot : u.downloadSlots()) {
            QCOMPARE(state_of(*slot), SlotState{});
        }

        // Discards the signals so far, so the outcome's signals are checked by themselves.
        log.take();
        daemon_->emit_finished();
        QTRY_VERIFY_WITH_TIMEOUT(!u.updateInProgress(), kDeadlineMs);
        QCOMPARE(flags_of(u), (Flags{.updateFinished = true, .downloadFinished = true}));
        // The outcome resets all slots once more, then drops the busy flag and announces the
        // finish.
        QCOMPARE(log.take(), (reset_signals_of_all_slots() +
                              QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"}));
        QVERIFY(wait_for_new_notices(1));
        const auto shown = new_notices();
        QCOMPARE(shown.size(), 1u);
        check_success_notice(shown[0]);
    }

    // Only a download has happened, so downloadFinished stays false. The failure emits
    // updateFinishedChanged and sets updateFailed, not updateFinished.
    void daemonFailureShowsTheFailureNotice() {
        Updates u;
        start_installation(u);
        daemon_->emit_download(download("core.db", 100, 1000));
        QTRY_COMPARE_WITH_TIMEOUT(u.downloadStatus1()->name(), QStringLiteral("core.db"),
                                  kDeadlineMs);
        SignalLog log;
        log.watch_model(u);
        daemon_->emit_failure();
        QTRY_VERIFY_WITH_TIMEOUT(!u.updateInProgress(), kDeadlineMs);
        QCOMPARE(flags_of(u), (Flags{.updateFailed = true}));
        QCOMPARE(log.take(), (reset_signals_of_all_slots() +
                              QStringList{"U.updateInProgressChanged", "U.updateFinishedChanged"}));
        QVERIFY(wait_for_new_notices(1));
        const auto shown = new_notices();
        QCOMPARE(shown.size(), 1u);
        check_failure_notice(shown[0]);
    }

    void unreadableProgressIsDropped() {
        Updates u;
        start_installation(u);
        daemon_->emit_malformed_download("bad.pkg");
        daemon_->emit_download(download("good.pkg", 1, 4));
        QTRY_COMPARE_WITH_TIMEOUT(u.downloadStatus1()->name(), QStringLiteral("good.pkg"),
                                  kDeadlineMs);
        // good.pkg sits in s1 and s2 is empty, which shows that bad.pkg never took a slot.
        QCOMPARE(state_of(*u.downloadStatus2()), SlotState{});
        daemon_->emit_malformed_update("bad");
        daemon_->emit_update(UpdateProgress{"good", 10, 1, 1});
        QTRY_COMPARE_WITH_TIMEOUT(u.installPackage(), QStringLiteral("good"), kDeadlineMs);
        QCOMPARE(u.installPercent(), 10);
        daemon_->emit_finished();
        // A malformed update event does not turn the installation into a failure.
        QTRY_VERIFY_WITH_TIMEOUT(u.updateFinished(), kDeadlineMs);
        QVERIFY(!u.updateFailed());
        // The task ends with its notice; wait for it so it is not counted by the next test.
        QVERIFY(wait_for_new_notices(1));
    }

    // Without the daemon the call fails: the model hears Failure at once, without a notice, and
    // the task keeps listening, so a daemon that finishes later still reaches it.
    void failedCallKeepsListening() {
        // Removed before the call, so the InstallUpdates call itself has no one to answer it.
        daemon_.reset();
        Updates u;
        u.updateSystem();
        QTRY_VERIFY_WITH_TIMEOUT(!u.updateInProgress(), kDeadlineMs);
        QCOMPARE(flags_of(u), (Flags{.updateFailed = true}));

        daemon_ = std::make_unique<DaemonStandIn>(*system_bus_);
        daemon_->emit_finished();
        QTRY_VERIFY_WITH_TIMEOUT(u.updateFinished(), kDeadlineMs);
        QVERIFY(wait_for_new_notices(1));
        const auto shown = new_notices();
        // Exactly one notice, the success notice, so the failed call itself sent none.
        QCOMPARE(shown.size(), 1u);  // the failed call showed none
        check_success_notice(shown[0]);
    }

    // An installation that cannot even subscribe must not leave the page busy for good.
    void setUpFailureReportsFailure_data() {
        QTest::addColumn<QByteArray>("address");
        // The first address is well formed but has no bus behind it. The second cannot be parsed
        // at all.
        QTest::newRow("no bus at the address") << QByteArray("unix:path=/nonexistent/orvik/bus");
        QTest::newRow("address cannot be read") << QByteArray("no address at all");
    }
    void setUpFailureReportsFailure() {
        QFETCH(QByteArray, address);
        // Saved so the private bus's address can be restored for the tests that follow.
        const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        Updates u;
        u.updateSystem();
        QTRY_VERIFY_WITH_TIMEOUT(!u.updateInProgress(), kDeadlineMs);
        // Restored before the checks, so a failing comparison below cannot leave the bad address
        // in place.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
        QCOMPARE(flags_of(u), (Flags{.updateFailed = true}));
        QVERIFY(!sink_
                     ->find("ERROR orvik_desktop::models::updates] Failed to start the system "
                            "upgrade: ")
                     .empty());
        // Failing to set up writes an error line and sends no notice.
        QVERIFY(new_notices().empty());
    }

    // The bus goes away in the middle of an installation: the model is told instead of waiting
    // for ever.
    void lostBusReportsFailure() {
        // A second private bus is exported as the system bus, so the task connects to it and it
        // can be torn down without touching the shared bus.
        auto bus = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
        bus->export_as_system_bus();
        auto daemon = std::make_unique<DaemonStandIn>(*bus);
        Updates u;
        u.updateSystem();
        QVERIFY(daemon->wait_for_installs(1));
        daemon->emit_download(download("linux.pkg", 1, 10));
        QTRY_COMPARE_WITH_TIMEOUT(u.downloadStatus1()->name(), QStringLiteral("linux.pkg"),
                                  kDeadlineMs);
        daemon.reset();
        bus.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!u.updateInProgress(), kDeadlineMs);
        QCOMPARE(flags_of(u), (Flags{.updateFailed = true}));
        QVERIFY(!sink_
                     ->find("ERROR orvik_desktop::models::updates] Failed to follow the system "
                            "upgrade")
                     .empty());
        // Losing the bus is logged as an error and sends no notice.
        QVERIFY(new_notices().empty());
    }

    // While the notification service keeps the notice unanswered, the task waits without holding
    // the run time's only worker: another listing still completes.
    void noticeWaitDoesNotBlockTheWorker() {
        notices_->set_hold(true);
        Updates u;
        start_installation(u);
        daemon_->emit_finished();
        QVERIFY(wait_for_new_notices(1));
        QTRY_VERIFY_WITH_TIMEOUT(u.updateFinished(), kDeadlineMs);

        Updates other;
        // This listing runs on the runtime's only worker, so it completes only if the notice wait
        // leaves that worker free.
        list(other, {package("linux", "1", "")});
        QCOMPARE(other.updateCount(), 1);
    }

    // Closing the page during an installation: the task goes on to its end, notice included.
    void installationForAClosedPage() {
        QPointer<Updates> u = new Updates;
        start_installation(*u);
        // Deleted after the daemon received the call, so every event that follows has no model to
        // update.
        delete u.data();
        daemon_->emit_download(download("core.db", 1, 10));
        daemon_->emit_update(UpdateProgress{"linux", 1, 1, 1});
        daemon_->emit_failure();
        QVERIFY(wait_for_new_notices(1));
        // The failure notice comes from the task alone, with no model left.
        check_failure_notice(new_notices()[0]);
    }
};

int main(int argc, char** argv) {
    // The model tests need no GUI, so a core application is enough.
    return orvik::testing::run_qt_test<UpdatesTest, QCoreApplication>(argc, argv);
}
#include "updates_test.moc"
