// The device model and the end-of-support notices against a local members' server, a private
// session bus with a stand-in notification service and a temporary state directory: the rows,
// roles and flags of a load and the order of their signals, results for a model that is gone,
// the notices (texts, once per device id, markers, refused ids, failures and log lines) and the
// model's meta-object.

#include "models/orvik.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "eol/eol_notices.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "model_test_support.hpp"
#include "qt_test_main.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/notifications_standin.hpp"
#include "support/private_bus.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvik::desktop::Orvik;
using orvik::testing::Gate;
using orvik::testing::kWait;
using orvik::testing::kWaitMs;
using orvik::testing::MembersServer;
using orvik::testing::MetaCallCounter;
using orvik::testing::NotificationsStandIn;
using orvik::testing::own_member_signatures;
using orvik::testing::own_properties;
using orvik::testing::Reply;
using orvik::testing::row_of;
using Notification = NotificationsStandIn::Notification;

// Paths the members' server answers for the device list and for the end-of-support check. kToken
// is stored with every login, so each request must carry "Bearer tok-devices" as its
// authorization. kSentinel is both the summary and the body of the marker notice that
// shown_notices() sends and then drops by its summary.
constexpr const char* kDevicesPath = "/api/my-orvik";
constexpr const char* kEolPath = "/api/eol";
constexpr const char* kToken = "tok-devices";
constexpr const char* kSentinel = "sentinel";

// Builds one record as the device list serves it. The os object gets a "version" key only when
// os_version holds a value, so std::nullopt (no key) and "" (an empty version) reach the model as
// different inputs.
json device(const std::string& id, const std::string& type, const std::string& manufacturer,
            const std::string& model, double storage, double ram, const std::string& cpu,
            const std::string& os_name, std::optional<std::string> os_version) {
    json os = {{"name", os_name}};
    if (os_version) {
        os["version"] = *os_version;
    }
    return {{"id", id},
            {"type", type},
            {"model", model},
            {"manufacturer", manufacturer},
            {"storage", storage},
            {"ram", ram},
            {"cpu", {{"model", cpu}}},
            {"os", std::move(os)},
            {"eol", "2026-01-01"}};
}

// A laptop and a phone, in that order.
json two_devices() {
    // The first record's version "rolling" must be left out of its os text, while the second's
    // version is appended after a blank. The laptop row expects only the name; the phone row
    // expects name, blank and version.
    return json::array({device("d-1", "computer", "Lenovo", "X1 Carbon", 476.94, 15.5,
                               "Intel(R) Core(TM) i7-8565U", "Arch Linux", "rolling"),
                        device("d-2", "smartphone", "Google", "Pixel 7", 128.0, 8.0, "Tensor G2",
                               "Android", "14")});
}

// One record as it appears in an end-of-support answer, inside an array keyed by owner. It has a
// hostname and no cpu or os, unlike device(). Its id becomes the name of a marker file under
// markers(), so unsafe ids are passed through here unchanged.
json eol_device(const std::string& id, const std::string& manufacturer, const std::string& model) {
    return {{"id", id},       {"type", "computer"},           {"hostname", "host-" + id},
            {"model", model}, {"manufacturer", manufacturer}, {"storage", 256.0},
            {"ram", 8.0},     {"eol", "2025-10-14"}};
}

// Records the signals of a device model and of its list, each with the state it shows.
class SignalLog {
public:
    // Every entry carries the two flags as read inside the slot, so it shows whether a flag was
    // already set when a signal fired. For example, "isLoadingChanged[loading=true failed=false]"
    // means isLoading was true before its own signal.
    explicit SignalLog(Orvik& model) {
        const auto state = [&model] {
            return QStringLiteral("[loading=%1 failed=%2]")
                .arg(model.isLoading() ? "true" : "false",
                     model.loadingFailed() ? "true" : "false");
        };
        // The list slots record rowCount() at emit time, so "aboutToReset:2" followed by "reset:0"
        // means two rows were replaced by none.
        QAbstractListModel* list = model.devices();
        QObject::connect(&model, &Orvik::isLoadingChanged, &model,
                         [this, state] { events.push_back("isLoadingChanged" + state()); });
        QObject::connect(&model, &Orvik::loadingFailedChanged, &model,
                         [this, state] { events.push_back("loadingFailedChanged" + state()); });
        QObject::connect(list, &QAbstractItemModel::modelAboutToBeReset, list, [this, list] {
            events.push_back("aboutToReset:" + QString::number(list->rowCount()));
        });
        QObject::connect(list, &QAbstractItemModel::modelReset, list, [this, list] {
            events.push_back("reset:" + QString::number(list->rowCount()));
        });
        // Inserts and removals are logged too, so any row change other than a reset adds an entry
        // and breaks the exact comparisons of whole event lists.
        QObject::connect(list, &QAbstractItemModel::rowsInserted, list,
                         [this] { events.push_back("rowsInserted"); });
        QObject::connect(list, &QAbstractItemModel::rowsRemoved, list,
                         [this] { events.push_back("rowsRemoved"); });
    }

    // Entries appear in emission order. The tests compare the whole list or a tail taken with
    // mid().
    QStringList events;
};

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, because
// the failed stream yields no characters.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives 0 when stat fails. A file replaced by a new one gets a new inode, so equal numbers before
// and after a run show the marker was not replaced.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The error_code overload makes a missing directory give an empty list instead of throwing. Names
// are sorted so the result doesn't depend on directory order.
QStringList file_names_in(const fs::path& directory) {
    QStringList names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        names.push_back(QString::fromStdString(entry.path().filename().string()));
    }
    names.sort();
    return names;
}

// "summary | body", sorted: notices may be shown in any order.
QStringList texts_of(const std::vector<Notification>& notices) {
    QStringList texts;
    for (const auto& notice : notices) {
        // The summary and body are joined with " | " so one string compares both texts of a
        // notice.
        texts.push_back(QString::fromStdString(notice.summary + " | " + notice.body));
    }
    texts.sort();
    return texts;
}

}  // namespace

class OrvikTest : public QObject {
    Q_OBJECT

private:
    // The temporary root that serves as HOME and holds every state directory. It is removed when
    // the fixture goes away.
    QTemporaryDir home_;
    std::unique_ptr<orvik::Runtime> runtime_;
    // Kept in an optional so cleanupTestCase() can reset it before the runtime it refers to is
    // destroyed.
    std::optional<orvik::desktop::EnterRuntime> entered_;
    std::unique_ptr<orvik::testing::PrivateBus> session_bus_;
    std::unique_ptr<NotificationsStandIn> notifications_;
    std::unique_ptr<MembersServer> server_;
    std::unique_ptr<orvik::testing::LogCapture> sink_;
    // The XDG_STATE_HOME of the current test. The tests create, fill or check it as a path.
    fs::path state_;
    // Increments once per init(), so every test and data row gets a distinct "state-N".
    int test_number_ = 0;
    // Notices already returned by shown_notices().
    std::size_t consumed_ = 0;

    // Stores host and token as the login the model and the tasks read. An empty host stands for
    // being logged out. QVERIFY here only returns from this helper, not from the calling test.
    void store_login(const std::string& host) {
        QVERIFY(orvik::save_config({host, kToken}).has_value());
    }
    // Queues one GET reply. Since the last queued reply stays, every further GET of that path gets
    // the same answer.
    void serve(const char* path, const json& body, int status = 200) {
        server_->answer("GET", path, Reply{.status = status, .body = body.dump()});
    }
    // <state>/orvik-desktop/eol_notified holds one file per device id that was notified.
    [[nodiscard]] fs::path markers() const { return state_ / "orvik-desktop" / "eol_notified"; }

    // Runs the end-of-support check on the runtime and blocks until the task ends, so its request,
    // marker writes and log lines are done when the next line runs.
    void check_eol() { runtime_->block_on(orvik::desktop::check_eol_devices_task(*runtime_)); }

    // The notices shown since the last call, once `expected` new ones have arrived. A notice
    // sent and answered after them marks the point up to which the service has seen everything
    // sent before; it is not returned.
    std::vector<Notification> shown_notices(std::size_t expected) {
        // The result is ignored: with expected 0 this returns at once, and on a timeout the
        // sentinel still bounds what is collected.
        notifications_->wait_for_notifications(consumed_ + expected, kWait);
        // The sentinel goes out after the awaited notices. Once it has arrived, everything sent
        // before it has arrived too, so even shown_notices(0) catches an unexpected notice.
        runtime_->block_on(
            orvik::desktop::show_desktop_notification(*runtime_, kSentinel, kSentinel));
        notifications_->wait_for_notifications(consumed_ + expected + 1, kWait);
        auto all = notifications_->notifications();
        // Only the part after consumed_ is new. consumed_ then takes the full size, sentinel
        // included, so the next call skips this sentinel.
        std::vector<Notification> fresh(all.begin() + static_cast<std::ptrdiff_t>(consumed_),
                                        all.end());
        consumed_ = all.size();
        // Drops the sentinel by its summary before the fresh notices are returned.
        std::erase_if(fresh, [](const Notification& n) { return n.summary == kSentinel; });
        return fresh;
    }

    // Keeps the captured lines of the eol target, matched by the "orvik_desktop::eol]" substring,
    // in the order they were logged.
    [[nodiscard]] QStringList eol_lines() {
        QStringList lines;
        for (const auto& line : sink_->lines()) {
            if (line.find("orvik_desktop::eol]") != std::string::npos) {
                lines.push_back(QString::fromStdString(line));
            }
        }
        return lines;
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        orvik::testing::use_home(home_.path().toUtf8());
        session_bus_ =
            std::make_unique<orvik::testing::PrivateBus>(orvik::testing::PrivateBus::Kind::session);
        session_bus_->export_as_session_bus();
        runtime_ = std::make_unique<orvik::Runtime>(
            orvik::Runtime::Options{.workers = 2, .blocking_threads = 8});
        entered_.emplace(*runtime_);
    }
    // Tears down in reverse order: the entered runtime is left before the runtime is destroyed,
    // and the bus goes last.
    void cleanupTestCase() {
        entered_.reset();
        runtime_.reset();
        session_bus_.reset();
    }
    // HOME is set again because some tests unset it or point it elsewhere. XDG_STATE_HOME moves to
    // a state directory that doesn't exist yet, so tests can check that nothing was created.
    void init() {
        // A state directory of its own for every test (and every row).
        const fs::path home = home_.path().toStdString();
        // For example, the third init() gives <home>/state-3.
        state_ = home / ("state-" + std::to_string(++test_number_));
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
        // Captures log output at trace level for this test only. Tests that expect no lines check
        // it with lines().empty().
        sink_ = std::make_unique<orvik::testing::LogCapture>("trace");
        // A fresh server whose base URL becomes the stored login host, so every test starts logged
        // in with an empty request log and no replies.
        server_ = std::make_unique<MembersServer>();
        store_login(server_->base_url());
        notifications_ = std::make_unique<NotificationsStandIn>(session_bus_->address());
        consumed_ = 0;
    }
    // The server's destructor opens every gate it was given, so handlers still held release before
    // the server stops. The log sink stays until the next init() replaces it.
    void cleanup() {
        notifications_.reset();
        server_.reset();
    }

    // Meta-object and properties.

    void metaObjectListsSignalsThenInvokablesThenProperties() {
        // The own members in index order must be the two signals and then the four invokables,
        // with nothing else declared on the class.
        const QMetaObject& meta = Orvik::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(meta.className(), "orvik::desktop::Orvik");
        QCOMPARE(
            own_member_signatures(meta),
            (QStringList{"signal void isLoadingChanged()", "signal void loadingFailedChanged()",
                         "method void sendData()", "method void checkEolDevices()",
                         "method void loadDevices()", "method void clear()"}));
        // Every own method, signals included, has public access.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        }
        // isLoading and loadingFailed are readable, writable and notify. devices is read-only and
        // constant, so a QML binding to it never needs re-evaluation.
        QCOMPARE(own_properties(meta), (QStringList{"isLoading bool rwn:isLoadingChanged",
                                                    "loadingFailed bool rwn:loadingFailedChanged",
                                                    "devices QAbstractListModel* rc"}));
    }

    // Writes emit even when the value doesn't change: setting isLoading to true twice gives two
    // signals, and writing false to the already false loadingFailed still gives one.
    void newModelIsEmptyAndEveryWriteEmitsOnce() {
        Orvik model;
        QCOMPARE(model.property("isLoading"), QVariant(false));
        QCOMPARE(model.property("loadingFailed"), QVariant(false));
        auto* list = model.property("devices").value<QAbstractListModel*>();
        QVERIFY(list != nullptr);
        QCOMPARE(list->rowCount(), 0);
        // The list is a child of the model, so deleting the model also deletes the list.
        QCOMPARE(list->parent(), &model);

        QSignalSpy loading(&model, &Orvik::isLoadingChanged);
        QSignalSpy failed(&model, &Orvik::loadingFailedChanged);
        QVERIFY(model.setProperty("isLoading", true));
        QVERIFY(model.setProperty("isLoading", true));
        QCOMPARE(loading.count(), 2);
        QCOMPARE(failed.count(), 0);
        QVERIFY(model.setProperty("loadingFailed", false));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(model.property("isLoading"), QVariant(true));

        // devices has no setter, so setProperty() fails and the list pointer stays the same.
        QVERIFY(!model.setProperty("devices", QVariant::fromValue<QObject*>(nullptr)));
        QCOMPARE(model.property("devices").value<QAbstractListModel*>(), list);
    }

    // Loading the devices.

    void loadShowsEveryDeviceAfterItsSignalsInOrder() {
        // The single reply stays for every GET, so the one load here gets both devices.
        serve(kDevicesPath, two_devices());
        Orvik model;
        SignalLog log(model);

        // The first two events are recorded before loadDevices() returns. The rest come later
        // through the event loop.
        model.loadDevices();
        // Both flags are set before either signal, and before the invokable returns.
        QCOMPARE(log.events, (QStringList{"isLoadingChanged[loading=true failed=false]",
                                          "loadingFailedChanged[loading=true failed=false]"}));
        // Six events in all: two when the load starts, two when it ends, and the reset pair.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, kWaitMs);
        // At the end, loadingFailed is signalled before isLoading, and both already show
        // loading=false. The rows change by a reset after the flags, from 0 to 2 rows, not by
        // inserts.
        QCOMPARE(log.events.mid(2), (QStringList{"loadingFailedChanged[loading=false failed=false]",
                                                 "isLoadingChanged[loading=false failed=false]",
                                                 "aboutToReset:0", "reset:2"}));

        const auto requests = server_->requests();
        QCOMPARE(requests.size(), std::size_t{1});
        QCOMPARE(requests[0].method, std::string("GET"));
        QCOMPARE(requests[0].path, std::string(kDevicesPath));
        QCOMPARE(requests[0].authorization, std::string("Bearer ") + kToken);

        const QAbstractListModel& list = *model.devices();
        const auto roles = list.roleNames();
        // The seven roles start at Qt::UserRole (256) and run in this order, so deviceType is 256
        // and os is 262.
        QCOMPARE(roles.size(), 7);
        const QList<QByteArray> names{"deviceType", "model", "manufacturer", "storage", "ram",
                                      "cpu",        "os"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(roles.value(Qt::UserRole + i), names[i]);
        }
        QCOMPARE(list.rowCount(), 2);
        const QVariantMap laptop = row_of(list, 0);
        QCOMPARE(laptop, (QVariantMap{{"deviceType", "computer"},
                                      {"model", "X1 Carbon"},
                                      {"manufacturer", "Lenovo"},
                                      {"storage", 476.94},
                                      {"ram", 15.5},
                                      {"cpu", "Intel(R) Core(TM) i7-8565U"},
                                      {"os", "Arch Linux"}}));
        // Numbers stay doubles (476.94 is not rounded), and os is text built from name and
        // version.
        QCOMPARE(laptop["storage"].typeId(), QMetaType::Double);
        QCOMPARE(laptop["ram"].typeId(), QMetaType::Double);
        QCOMPARE(laptop["os"].typeId(), QMetaType::QString);
        QCOMPARE(row_of(list, 1), (QVariantMap{{"deviceType", "smartphone"},
                                               {"model", "Pixel 7"},
                                               {"manufacturer", "Google"},
                                               {"storage", 128.0},
                                               {"ram", 8.0},
                                               {"cpu", "Tensor G2"},
                                               {"os", "Android 14"}}));
        // Out of range: rows -1 and count, roles below 256 and past the last field.
        QVERIFY(!list.data(list.index(0, 0), Qt::UserRole - 1).isValid());
        // UserRole + 7 is 263, one past os at 262.
        QVERIFY(!list.data(list.index(0, 0), Qt::UserRole + 7).isValid());
        QVERIFY(!list.data(list.index(-1, 0), Qt::UserRole).isValid());
        // Row 2 equals rowCount(), the first row past the end.
        QVERIFY(!list.data(list.index(2, 0), Qt::UserRole).isValid());
        // A successful load logs nothing at all.
        QVERIFY(sink_->lines().empty());
    }

    // The version is a QVariant so an invalid one can stand for a missing key. The rows show that
    // "rolling" and "unknown" are dropped in any letter case only when they are the whole version:
    // "rolling " with a trailing blank, or a longer text, stays.
    void operatingSystemText_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("version");  // invalid: absent
        QTest::addColumn<QString>("text");
        QTest::newRow("plain version") << "Ubuntu" << QVariant("22.04 LTS") << "Ubuntu 22.04 LTS";
        QTest::newRow("rolling") << "Arch Linux" << QVariant("rolling") << "Arch Linux";
        QTest::newRow("ROLLING") << "Arch Linux" << QVariant("ROLLING") << "Arch Linux";
        QTest::newRow("Unknown") << "Linux" << QVariant("Unknown") << "Linux";
        QTest::newRow("uNkNoWn") << "Linux" << QVariant("uNkNoWn") << "Linux";
        QTest::newRow("more than rolling")
            << "Arch Linux" << QVariant("Rolling Release") << "Arch Linux Rolling Release";
        QTest::newRow("rolling with a blank") << "Arch" << QVariant("rolling ") << "Arch rolling ";
        QTest::newRow("case kept") << "macOS" << QVariant("Sonoma 14.1") << "macOS Sonoma 14.1";
        // An absent version counts as the empty text: name, blank, nothing.
        QTest::newRow("absent") << "Windows" << QVariant() << "Windows ";
        QTest::newRow("empty") << "Windows" << QVariant("") << "Windows ";
        QTest::newRow("not ASCII")
            << QString::fromUtf8("Ub\xc3\xbcntu") << QVariant(QString::fromUtf8("\xc3\x9c"))
            << QString::fromUtf8("Ub\xc3\xbcntu \xc3\x9c");
    }
    void operatingSystemText() {
        QFETCH(QString, name);
        QFETCH(QVariant, version);
        QFETCH(QString, text);
        // An invalid QVariant becomes std::nullopt, so device() leaves "version" out of the os
        // object.
        std::optional<std::string> os_version;
        if (version.isValid()) {
            os_version = version.toString().toStdString();
        }
        serve(kDevicesPath, json::array({device("d-9", "computer", "HP", "EliteBook", 1.0, 2.0,
                                                "cpu", name.toStdString(), os_version)}));
        Orvik model;
        model.loadDevices();
        // The end of the load is detected by isLoading turning false, not by counting signals.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), kWaitMs);
        QCOMPARE(model.devices()->rowCount(), 1);
        QCOMPARE(row_of(*model.devices(), 0)["os"], QVariant(text));
    }

    // The status doesn't decide the outcome: a 500 whose body is a valid device list still fills
    // both rows and sets no failure.
    void errorStatusWithADeviceListFillsTheList() {
        serve(kDevicesPath, two_devices(), 500);
        Orvik model;
        SignalLog log(model);
        model.loadDevices();
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, kWaitMs);
        QVERIFY(!model.loadingFailed());
        QCOMPARE(model.devices()->rowCount(), 2);
    }

    // An empty array is a successful load with zero rows.
    void emptyListIsNoFailure() {
        serve(kDevicesPath, json::array());
        Orvik model;
        model.loadDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), kWaitMs);
        QVERIFY(!model.loadingFailed());
        QCOMPARE(model.devices()->rowCount(), 0);
    }

    // Five ways the second load can fail: an error object, a record with a missing field, a
    // non-JSON body, no login and no server.
    void failedLoadEmptiesTheList_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("error object") << "error object";
        QTest::newRow("record without a field") << "record without a field";
        QTest::newRow("not JSON") << "not JSON";
        QTest::newRow("logged out") << "logged out";
        QTest::newRow("no server") << "no server";
    }
    void failedLoadEmptiesTheList() {
        QFETCH(QString, failure);
        serve(kDevicesPath, two_devices());
        Orvik model;
        model.loadDevices();
        // The first load fills two rows, so a failed second load must visibly empty the list.
        QTRY_COMPARE_WITH_TIMEOUT(model.devices()->rowCount(), 2, kWaitMs);

        // Without this, the first reply would stay at the front of the queue and answer the next
        // GET, pushing the failing reply back to the request after it.
        server_->forget("GET", kDevicesPath);
        if (failure == "error object") {
            serve(kDevicesPath, json{{"error", "Unauthorized"}}, 401);
        } else if (failure == "record without a field") {
            // One record without its manufacturer fails the whole load, not just that row.
            json devices = two_devices();
            devices[1].erase("manufacturer");
            serve(kDevicesPath, devices);
        } else if (failure == "not JSON") {
            server_->answer("GET", kDevicesPath,
                            Reply{.body = "<html>Bad gateway</html>", .content_type = "text/html"});
        } else if (failure == "logged out") {
            // An empty host is stored as the login, which counts as being logged out.
            store_login("");
        } else {
            // The address is read before the server is dropped. The stored login then points at a
            // port the test no longer serves.
            const std::string address = server_->base_url();
            server_.reset();
            store_login(address);
        }
        SignalLog log(model);
        model.loadDevices();
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, kWaitMs);
        // On failure, loadingFailed turns true before isLoading turns false, and the reset goes
        // from 2 rows to 0.
        QCOMPARE(log.events, (QStringList{"isLoadingChanged[loading=true failed=false]",
                                          "loadingFailedChanged[loading=true failed=false]",
                                          "loadingFailedChanged[loading=false failed=true]",
                                          "isLoadingChanged[loading=false failed=true]",
                                          "aboutToReset:2", "reset:0"}));
        // Failed loads of the device list log nothing.
        QVERIFY(sink_->lines().empty());

        // Trying again clears the failure before the first signal.
        log.events.clear();
        // The first event of a new load already shows failed=false, so the old failure is cleared
        // before isLoadingChanged is emitted.
        model.loadDevices();
        QCOMPARE(log.events.first(), QString("isLoadingChanged[loading=true failed=false]"));
    }

    // The server answers only after the model and its list are gone. The answer's queued call must
    // then do nothing and log nothing.
    void resultForADeletedModelIsDropped() {
        auto gate = std::make_shared<Gate>();
        // The gate keeps the answer held until it is opened.
        server_->answer("GET", kDevicesPath, Reply{.body = two_devices().dump(), .gate = gate});
        MetaCallCounter calls;
        // The filter on the application object counts MetaCall events, which is how the queued
        // result comes back.
        QCoreApplication::instance()->installEventFilter(&calls);
        QPointer<Orvik> model = new Orvik;
        QPointer<QAbstractListModel> list = model->devices();
        model->loadDevices();
        // The load waits for the server's answer while the page goes away.
        QVERIFY(server_->wait_for_requests(1));
        // Deleting the model also deletes its child list, as the two QPointers show.
        delete model.data();
        QVERIFY(model.isNull());
        QVERIFY(list.isNull());
        // Opening the gate releases the answer, and the task posts its result back.
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(calls.count >= 1, kWaitMs);
        // Delivers the queued calls the filter has counted, so the result runs against the deleted
        // model before the filter is removed.
        QCoreApplication::processEvents();
        QCoreApplication::instance()->removeEventFilter(&calls);
        // The answer's queued call ran and found no model. (A late queued call of an earlier
        // test's task may arrive in the same window on a loaded machine, so this is no exact
        // count.)
        QVERIFY(calls.count >= 1);
        // Nothing is logged when a result is dropped.
        QVERIFY(sink_->lines().empty());
    }

    // Two loads overlap: the second fails and ends first, then the first succeeds and ends last.
    void overlappingLoadsEndWithTheLastArrival() {
        auto gate = std::make_shared<Gate>();
        // The first GET gets the gated two-device reply. The second gets "{}", an object instead
        // of an array, which fails the load; being the last reply, it stays for any later GET.
        server_->answer("GET", kDevicesPath, Reply{.body = two_devices().dump(), .gate = gate});
        server_->answer("GET", kDevicesPath, Reply{.body = "{}"});
        Orvik model;
        SignalLog log(model);
        model.loadDevices();
        // The second load starts only after the first request has arrived, so the gated reply goes
        // to the first load.
        QVERIFY(server_->wait_for_requests(1));
        // Events 3 and 4 are the start signals of the second load, so the checks below skip the
        // first four.
        model.loadDevices();
        // The second load fails first and already ends the busy state ...
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 8, kWaitMs);
        // The second load's failure takes the events to eight and empties the list (0 to 0) while
        // the first load is still held.
        QCOMPARE(log.events.mid(4), (QStringList{"loadingFailedChanged[loading=false failed=true]",
                                                 "isLoadingChanged[loading=false failed=true]",
                                                 "aboutToReset:0", "reset:0"}));
        // ... and the first one, arriving last, decides the flag and the rows.
        gate->open();
        // The first load's result is still applied even though a later load ended before it: the
        // flag turns back to false and the rows go from 0 to 2.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 12, kWaitMs);
        QCOMPARE(log.events.mid(8), (QStringList{"loadingFailedChanged[loading=false failed=false]",
                                                 "isLoadingChanged[loading=false failed=false]",
                                                 "aboutToReset:0", "reset:2"}));
    }

    // The tasks that report through the log only.

    void sendDataUploadsTheInventoryAndChangesNothing() {
        // 204 has no body, and the Reply's empty body means no content is set.
        server_->answer("POST", "/api/device/computer", Reply{.status = 204});
        Orvik model;
        SignalLog log(model);
        model.sendData();
        QVERIFY(server_->wait_for_requests(1));
        const auto request = server_->requests().at(0);
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.path, std::string("/api/device/computer"));
        QCOMPARE(request.authorization, std::string("Bearer ") + kToken);
        QVERIFY(server_->bodies().wait_for(1, kWait));
        // The upload body must be a JSON object. Its fields aren't checked here.
        QVERIFY(json::parse(server_->bodies().all().at(0)).is_object());
        // Waits until exactly one line from the sender reports that the data was sent.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::count(
                sink_->lines(),
                std::string("INFO  liborvik::collector::sender] Device info sent")) == 1,
            kWaitMs);
        // Delivers any queued signal before the test asserts that the model emitted none.
        QCoreApplication::processEvents();
        QVERIFY(log.events.empty());
    }

    void checkEolDevicesShowsNoticesAndChangesNothing() {
        // An answer keyed by "me" lists one own device.
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1")})}});
        Orvik model;
        SignalLog log(model);
        model.checkEolDevices();
        QVERIFY(notifications_->wait_for_notifications(1, kWait));
        // The marker file of e-1 must end up holding the text "notified".
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(read_text(markers() / "e-1")),
                                  QString("notified"), kWaitMs);
        const auto request = server_->requests().at(0);
        QCOMPARE(request.path, std::string(kEolPath));
        QCOMPARE(request.authorization, std::string("Bearer ") + kToken);
        QCoreApplication::processEvents();
        QVERIFY(log.events.empty());
        // The check leaves the model's loading state and rows untouched.
        QVERIFY(!model.isLoading());
        QCOMPARE(model.devices()->rowCount(), 0);
    }

    // End-of-support notices.

    void noticeTexts_data() {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::newRow("own") << "me"
                             << "Du brauchst bald was neues"
                             << "Dein Lenovo X1 ist bald aus dem Support raus";
        QTest::newRow("member") << "Anna"
                                << "Anna braucht bald was neues"
                                << "Das Lenovo X1 von Anna ist bald aus dem Support raus";
        QTest::newRow("Me") << "Me"
                            << "Me braucht bald was neues"
                            << "Das Lenovo X1 von Me ist bald aus dem Support raus";
        QTest::newRow("blank before") << " me"
                                      << " me braucht bald was neues"
                                      << "Das Lenovo X1 von  me ist bald aus dem Support raus";
        QTest::newRow("blank after") << "me "
                                     << "me  braucht bald was neues"
                                     << "Das Lenovo X1 von me  ist bald aus dem Support raus";
        QTest::newRow("umlaut") << QString::fromUtf8("J\xc3\xbcrgen")
                                << QString::fromUtf8("J\xc3\xbcrgen braucht bald was neues")
                                << QString::fromUtf8(
                                       "Das Lenovo X1 von J\xc3\xbcrgen ist bald aus dem Support "
                                       "raus");
    }
    // Beyond the texts, every notice has app name and icon "orvik", replaces no earlier notice,
    // has no actions, carries a single urgency hint of 1 and uses the default timeout of -1.
    void noticeTexts() {
        QFETCH(QString, owner);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        serve(kEolPath,
              json{{owner.toStdString(), json::array({eol_device("e-1", "Lenovo", "X1")})}});
        check_eol();
        const auto notices = shown_notices(1);
        QCOMPARE(notices.size(), std::size_t{1});
        const Notification& notice = notices[0];
        QCOMPARE(QString::fromStdString(notice.summary), summary);
        QCOMPARE(QString::fromStdString(notice.body), body);
        QCOMPARE(notice.app_name, std::string("orvik"));
        QCOMPARE(notice.icon, std::string("orvik"));
        QCOMPARE(notice.replaces_id, 0u);
        QVERIFY(notice.actions.empty());
        QCOMPARE(notice.hint_names, std::vector<std::string>{"urgency"});
        QCOMPARE(notice.urgency, std::optional<std::uint8_t>{1});
        QCOMPARE(notice.expire_timeout, -1);
        // The check logs one line per owner with that owner's device count.
        QCOMPARE(eol_lines(), QStringList{"INFO  orvik_desktop::eol] " + owner +
                                          " has 1 devices that soon go eol"});
    }

    // A device id is notified only once, across owners and across runs, and removing its marker
    // makes it eligible again.
    void eachDeviceIdIsNotifiedOnceAcrossOwnersAndRuns() {
        // Own device e-1 is listed for Anna too; Anna's e-2 is new. Keys in this order.
        const std::string body =
            json{{"me", json::array({eol_device("e-1", "Lenovo", "X1")})}}.dump();
        // A json object sorts its keys, which would put the member key first. The answer is
        // therefore spliced from text: the own object's closing brace is dropped, and the member's
        // array and a new brace are appended, so the raw body keeps the own key first.
        const std::string anna =
            json::array({eol_device("e-1", "Lenovo", "X1"), eol_device("e-2", "Dell", "XPS 13")})
                .dump();
        server_->answer("GET", kEolPath,
                        Reply{.body = body.substr(0, body.size() - 1) + ",\"Anna\":" + anna + "}"});
        check_eol();
        // e-1, listed under both keys, gets only the own-device notice, and the member's e-2 gets
        // the member notice: two notices for three entries.
        QCOMPARE(texts_of(shown_notices(2)),
                 (QStringList{"Anna braucht bald was neues | Das Dell XPS 13 von Anna ist bald "
                              "aus dem Support raus",
                              "Du brauchst bald was neues | Dein Lenovo X1 ist bald aus dem "
                              "Support raus"}));
        QCOMPARE(file_names_in(markers()), (QStringList{"e-1", "e-2"}));
        QCOMPARE(read_text(markers() / "e-1"), std::string("notified"));
        QCOMPARE(read_text(markers() / "e-2"), std::string("notified"));
        // The count lines follow the keys' order and count every listed entry, so the member's
        // line says 2 even though one of its devices was already notified.
        QCOMPARE(eol_lines(), (QStringList{"INFO  orvik_desktop::eol] me has 1 devices that soon "
                                           "go eol",
                                           "INFO  orvik_desktop::eol] Anna has 2 devices that "
                                           "soon go eol"}));

        // The second run with the same answer shows nothing and rewrites no marker.
        const ino_t first = inode_of(markers() / "e-1");
        // The inodes of both markers are taken before the second run.
        const ino_t second = inode_of(markers() / "e-2");
        // The second run gets the same answer and finds both markers in place.
        check_eol();
        QCOMPARE(shown_notices(0).size(), std::size_t{0});
        QCOMPARE(inode_of(markers() / "e-1"), first);
        QCOMPARE(inode_of(markers() / "e-2"), second);

        // Removing a marker makes the next check notify again.
        fs::remove(markers() / "e-2");
        // Only e-2 lost its marker, so only its notice comes back.
        check_eol();
        QCOMPARE(texts_of(shown_notices(1)),
                 QStringList{"Anna braucht bald was neues | Das Dell XPS 13 von Anna ist bald aus "
                             "dem Support raus"});
    }

    // Empty marker content and other text both count as already notified, with no notice and the
    // file left as it is. The non-UTF-8 row expects a notice, after which the file reads
    // "notified".
    void markerContentDecides_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("notices");
        QTest::newRow("empty file") << QByteArray() << 0;
        QTest::newRow("other text") << QByteArray("gesehen\n") << 0;
        QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\x00n", 4) << 1;
    }
    void markerContentDecides() {
        QFETCH(QByteArray, content);
        QFETCH(int, notices);
        fs::create_directories(markers());
        std::ofstream(markers() / "e-1", std::ios::binary)
            .write(content.constData(), content.size());
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1")})}});
        check_eol();
        QCOMPARE(shown_notices(static_cast<std::size_t>(notices)).size(),
                 static_cast<std::size_t>(notices));
        // When no notice is expected, the file must still hold exactly what the test wrote.
        const std::string expected = notices == 0 ? content.toStdString() : "notified";
        QCOMPARE(read_text(markers() / "e-1"), expected);
    }

    // A missing service and a service that never answers both still lead to markers.
    void markerIsWrittenOnceTheServiceAnsweredOrCannot_data() {
        QTest::addColumn<QString>("service");
        QTest::newRow("no service") << "no service";
        QTest::newRow("service never answers") << "service never answers";
    }
    void markerIsWrittenOnceTheServiceAnsweredOrCannot() {
        QFETCH(QString, service);
        if (service == "no service") {
            notifications_.reset();
        } else {
            notifications_->set_hold(true);
        }
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1"),
                                                 eol_device("e-2", "HP", "ProBook")})}});
        // A service that does not answer within the time limit counts as one that refused.
        runtime_->block_on(orvik::desktop::check_eol_devices_task(*runtime_, 50'000));
        // Both markers are written even though no notice was answered.
        QCOMPARE(file_names_in(markers()), (QStringList{"e-1", "e-2"}));
        QCOMPARE(read_text(markers() / "e-2"), std::string("notified"));
        if (notifications_) {
            QVERIFY(notifications_->wait_for_notifications(2, kWait));
        }
        // Nothing is reported about the service.
        QCOMPARE(eol_lines(),
                 QStringList{"INFO  orvik_desktop::eol] me has 2 devices that soon go eol"});
    }

    // A check cut off before the service answers leaves no marker, so the next check shows the
    // notice again.
    void noticeCutOffByTheEndOfTheProgramIsShownAtTheNextStart() {
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1")})}});
        {
            // The program ends while the service has the notice but has not answered it.
            notifications_->set_hold(true);
            // A separate runtime is destroyed at the end of this block while its check task waits
            // for the held service's answer.
            orvik::Runtime ending(orvik::Runtime::Options{.workers = 1, .blocking_threads = 2});
            ending.spawn(orvik::desktop::check_eol_devices_task(ending));
            QVERIFY(notifications_->wait_for_notifications(1, kWait));
        }
        // No answer came before the runtime ended, so no marker was written.
        QVERIFY(!fs::exists(markers() / "e-1"));

        notifications_->set_hold(false);
        consumed_ = notifications_->notifications().size();
        check_eol();
        QCOMPARE(texts_of(shown_notices(1)),
                 QStringList{"Du brauchst bald was neues | Dein Lenovo X1 ist bald aus dem "
                             "Support raus"});
        // The completed second check writes the marker.
        QCOMPARE(read_text(markers() / "e-1"), std::string("notified"));
    }

    // The second column is the id as the ERROR line quotes it, with the NUL byte written as an
    // escape.
    void unsafeIdGetsNoMarkerAndNoNotice_data() {
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QString>("shown");  // as the ERROR line names it
        QTest::newRow("empty") << QByteArray() << R"("")";
        QTest::newRow("dot") << QByteArray(".") << R"(".")";
        QTest::newRow("dot dot") << QByteArray("..") << R"("..")";
        QTest::newRow("parent") << QByteArray("../escaped") << R"("../escaped")";
        QTest::newRow("absolute") << QByteArray("/escaped") << R"("/escaped")";
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << R"("a\x00b")";
    }
    void unsafeIdGetsNoMarkerAndNoNotice() {
        QFETCH(QByteArray, id);
        QFETCH(QString, shown);
        // Each unsafe id is served next to a safe one, so the check must go on past the refused
        // device.
        serve(kEolPath, json{{"me", json::array({eol_device(id.toStdString(), "Evil", "Box"),
                                                 eol_device("safe-1", "Lenovo", "X1")})}});
        check_eol();
        // Only the safe device gets a notice.
        QCOMPARE(texts_of(shown_notices(1)),
                 QStringList{"Du brauchst bald was neues | Dein Lenovo X1 ist bald aus dem "
                             "Support raus"});
        // Only the safe id's marker exists, and nothing was written into the parent directory by
        // an escaping id.
        QCOMPARE(file_names_in(markers()), QStringList{"safe-1"});
        QCOMPARE(file_names_in(state_ / "orvik-desktop"), QStringList{"eol_notified"});
        // The count line still counts both devices (2), followed by one ERROR line naming the
        // refused id.
        QCOMPARE(eol_lines(),
                 (QStringList{"INFO  orvik_desktop::eol] me has 2 devices that soon go eol",
                              "ERROR orvik_desktop::eol] Refusing device id " + shown +
                                  " as a marker file name; no end-of-support notice for it"}));
        // The path lookup itself returns no value for each of these ids.
        QVERIFY(!orvik::desktop::eol_notified_path(id.toStdString()).has_value());
    }

    // A directory sits where e-1's marker belongs, so it can't be read as a marker and can't be
    // replaced.
    void unwritableMarkerEndsTheCheck() {
        // A directory where the marker of e-1 belongs: it cannot be read or replaced.
        fs::create_directories(markers() / "e-1");
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1"),
                                                 eol_device("e-2", "HP", "ProBook")})}});
        // Each run notifies e-1, fails to write its marker and stops, so e-2, after it, is never
        // notified and gets no marker.
        for (int run = 0; run < 2; ++run) {
            check_eol();
            // e-1 is notified in every run; e-2, after it, in none.
            QCOMPARE(texts_of(shown_notices(1)),
                     QStringList{"Du brauchst bald was neues | Dein Lenovo X1 ist bald aus dem "
                                 "Support raus"});
            QVERIFY(!fs::exists(markers() / "e-2"));
        }
        const QStringList lines = eol_lines();
        // Two lines per run: the count line and the write error.
        QCOMPARE(lines.size(), 4);
        // The error text after the path depends on the system, so the line is matched by its
        // prefix.
        const QString failure = QString::fromStdString(
            "ERROR orvik_desktop::eol] Failed to write the eol marker of device \"e-1\": "
            "couldn't write " +
            (markers() / "e-1").string() + ": ");
        QVERIFY2(lines[1].startsWith(failure), qPrintable(lines[1]));
        // The second run logs the same failure as the first.
        QCOMPARE(lines[3], lines[1]);
    }

    // A state home that is a file, and no state home at all, both stop the check at the first
    // device.
    void noMarkerDirectoryEndsTheCheck_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("error");
        QTest::newRow("state home is a file") << "file"
                                              << "couldn't create ";
        QTest::newRow("no state home")
            << "unset"
            << "no state directory: neither XDG_STATE_HOME nor HOME is set";
    }
    void noMarkerDirectoryEndsTheCheck() {
        QFETCH(QString, state);
        QFETCH(QString, error);
        // A file at state_ makes creating the marker directories fail. Unsetting both variables
        // leaves no state directory to use.
        if (state == "file") {
            std::ofstream(state_) << "in the way\n";
        } else {
            ::unsetenv("XDG_STATE_HOME");
            ::unsetenv("HOME");
        }
        serve(kEolPath, json{{"me", json::array({eol_device("e-1", "Lenovo", "X1"),
                                                 eol_device("e-2", "HP", "ProBook")})}});
        check_eol();
        // The marker lookup of e-1 fails before any notice is shown, so not even e-1 is notified.
        QCOMPARE(shown_notices(0).size(), std::size_t{0});
        const QStringList lines = eol_lines();
        // The count line and one error for e-1; e-2 is never reached.
        QCOMPARE(lines.size(), 2);
        const QString prefix =
            "ERROR orvik_desktop::eol] Failed to find the eol marker of device \"e-1\": " + error;
        QVERIFY2(lines[1].startsWith(prefix), qPrintable(lines[1]));
    }

    // A relative XDG_STATE_HOME is ignored, and the path falls back to HOME/.local/state.
    void relativeStateHomeIsIgnored() {
        ::setenv("XDG_STATE_HOME", "relative/state", 1);
        const fs::path home = state_ / "home";
        ::setenv("HOME", home.c_str(), 1);
        // Lookup of a marker path for the id e-7.
        auto path = orvik::desktop::eol_notified_path("e-7");
        QVERIFY(path.has_value());
        QCOMPARE(*path, home / ".local/state/orvik-desktop/eol_notified/e-7");
        // The lookup also creates the marker directory.
        QVERIFY(fs::is_directory(path->parent_path()));
    }

    // A 502 HTML page and an array instead of an object both fail decoding. No server fails the
    // request itself, and that error names the URL.
    void failedRequestLogsOneLine_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("error");
        QTest::newRow("error page") << "error page"
                                    << "error decoding response body";
        QTest::newRow("list instead of object") << "list"
                                                << "error decoding response body";
        QTest::newRow("no server") << "no server"
                                   << "error sending request for url (";
    }
    void failedRequestLogsOneLine() {
        QFETCH(QString, failure);
        QFETCH(QString, error);
        if (failure == "error page") {
            server_->answer("GET", kEolPath,
                            Reply{.status = 502,
                                  .body = "<html>Bad gateway</html>",
                                  .content_type = "text/html"});
        } else if (failure == "list") {
            serve(kEolPath, json::array({eol_device("e-1", "Lenovo", "X1")}));
        } else {
            // The address is read before the server is dropped, so the login points at a port that
            // no longer answers.
            const std::string address = server_->base_url();
            server_.reset();
            store_login(address);
        }
        check_eol();
        // A failed request shows no notice and logs exactly one ERROR line.
        QCOMPARE(shown_notices(0).size(), std::size_t{0});
        const QStringList lines = eol_lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(
            lines[0].startsWith("ERROR orvik_desktop::eol] Failed to get eol devices: " + error),
            qPrintable(lines[0]));
        // The state directory is not even created when the request fails.
        QVERIFY(!fs::exists(state_));
    }

    // "{}" has no owners and logs nothing. An empty own list still logs a count of 0.
    void answersWithoutDevicesTouchNothing_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty object") << "{}" << QStringList{};
        QTest::newRow("empty own list")
            << R"({"me":[]})"
            << QStringList{"INFO  orvik_desktop::eol] me has 0 devices that soon go eol"};
    }
    void answersWithoutDevicesTouchNothing() {
        QFETCH(QString, body);
        QFETCH(QStringList, lines);
        server_->answer("GET", kEolPath, Reply{.body = body.toStdString()});
        check_eol();
        QCOMPARE(shown_notices(0).size(), std::size_t{0});
        QCOMPARE(eol_lines(), lines);
        // With no devices, no state directory is created.
        QVERIFY(!fs::exists(state_));
    }
};

// The test runs under a QCoreApplication, the application object whose queued calls
// MetaCallCounter watches.
int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<OrvikTest, QCoreApplication>(argc, argv);
}
#include "orvik_test.moc"
