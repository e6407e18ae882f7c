#pragma once

// What a test of orvik-desktop's QML pages needs around the documents: a temporary home with its
// XDG directories, private system and session buses (with a notification service), a members'
// server, a run time entered on the GUI thread, the program's resources and QML types, and a
// QQmlApplicationEngine that loads the real documents from the resource. Every Qt warning (QML
// errors and binding warnings among them) is collected; a test fails when there is one.
//
// One PageFixture per test function: make it in init(), check no_warnings() and drop it in
// cleanup(). A QApplication must exist (QTEST_MAIN makes one). The program's singletons are
// registered as instances, which Qt allows in one engine per process only: all fixtures of a
// process share one engine (made on first use, destroyed with the application object); each
// fixture destroys the documents it loaded.

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime_context.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/notifications_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/server_standin_process.hpp"

namespace orvik::testing {

// The deadline of every wait of the page tests.
inline constexpr std::chrono::milliseconds kPageWait{10'000};

// A small PNG, the icon of every code in the page tests.
std::string icon_png();

// The document the program loads at start.
inline constexpr const char* kMainAppDocument = "qrc:/cloud/kelvane/orvik/qml/ui/MainApp.qml";

class PageFixture {
public:
    struct Options {
        // The filter of the program's logger while the fixture lives ("" = errors only).
        std::string log_filter = "info";
        // Threads of the run time.
        std::size_t workers = 2;
        std::size_t blocking_threads = 8;
    };

    // Prepares everything but the engine: the directories and variables (HOME, XDG_CONFIG_HOME,
    // XDG_STATE_HOME, XDG_RUNTIME_DIR, DBUS_*_BUS_ADDRESS; restored when the fixture goes), the
    // buses with the notification stand-in, the (not yet started) members' server, the run time
    // (entered), and, once per process, the resources and the QML types. Throws when a bus cannot
    // be started.
    PageFixture();
    explicit PageFixture(Options options);
    // Destroys the engine (and with it the pages), then the run time, the buses and the server.
    ~PageFixture();

    PageFixture(const PageFixture&) = delete;
    PageFixture& operator=(const PageFixture&) = delete;

    // --- Environment ------------------------------------------------------------------------

    [[nodiscard]] std::filesystem::path home() const;
    [[nodiscard]] std::filesystem::path config_home() const;
    [[nodiscard]] std::filesystem::path state_home() const;
    Runtime& runtime() noexcept { return *runtime_; }
    PrivateBus& system_bus() noexcept { return *system_bus_; }
    PrivateBus& session_bus() noexcept { return *session_bus_; }
    NotificationsStandIn& notifications() noexcept { return *notifications_; }
    // The program's log lines so far ("LEVEL target] message"), with the filter of the options.
    [[nodiscard]] std::vector<std::string> log_lines() const { return log_->lines(); }

    // Writes the settings file: logged in at `host` with `token` (both empty: logged out).
    // False when it cannot be written.
    bool store_login(const std::string& host, const std::string& token);

    // --- Members' server ------------------------------------------------------------------------

    // The HttpServer playing the members' server: add routes with server().server().Get(...)
    // before start_server(). It records every request, also unrouted ones (answered 404).
    HttpServer& server() noexcept { return *server_; }
    // Starts the HttpServer; returns its base URL.
    std::string start_server();
    // Or runs the program orvik-server-standin (at `program`) with `args` (for example
    // {"--token", "t"}) on a free port; returns its base URL, "" when it did not report it.
    std::string start_server_standin(const std::string& program,
                                     const std::vector<std::string>& args = {});
    // The requests the HttpServer has seen, as "METHOD /path".
    [[nodiscard]] QStringList seen_requests() const;
    // How many requests "METHOD /path" the HttpServer has seen.
    [[nodiscard]] int count_requests(const QString& method_and_path) const;

    // --- Browser login ---------------------------------------------------------------------------

    // What the browser logins of the loaded document did: the pages "opened" (the URLs handed
    // to the browser) and the ports their callbacks listen on, in order.
    struct LoginRecord {
        Recorder<std::string> opened_pages;
        Recorder<int> ports;
    };
    // Makes every Login object of the loaded document log in without a browser and without the
    // fixed callback port: the login page is the members' server (start it first), nothing is
    // opened (the URL is recorded), the callback listens on a free port of 127.0.0.1, and a
    // failed inventory upload is retried after `upload_retry_delay`. Returns how many Login
    // objects were prepared.
    int prepare_logins(std::chrono::milliseconds upload_retry_delay = std::chrono::hours(1));
    [[nodiscard]] LoginRecord& logins() noexcept { return *logins_; }
    // The callback port of the `n`-th login (from 1) once it listens; -1 at the deadline.
    int wait_for_login_port(std::size_t n);
    // Posts a stored login to the callback on `port` as the server's login page does (with the
    // members' server as Origin): the answer's status, or -1 when nothing answered.
    int post_login(int port, const std::string& host, const std::string& token) const;

    // --- Documents ------------------------------------------------------------------------------

    // Loads `document` (the document this fixture loaded before is destroyed first). The root
    // object must be a window; it is shown at `size` when one is given. False (with the reason
    // among the warnings) when the document did not load.
    bool load(const QString& document = QString::fromUtf8(kMainAppDocument),
              std::optional<QSize> size = std::nullopt);
    // Writes `text` into the home directory as the document `file_name` and loads that, as
    // load() does. False when it cannot be written or did not load.
    bool load_text(const std::string& file_name, const QString& text);
    // The engine of the process.
    static QQmlApplicationEngine& engine();
    // The loaded root object (the window), or null.
    [[nodiscard]] QObject* root() const;
    [[nodiscard]] QQuickWindow* window() const;
    // Resizes the window and waits until its content has the new size.
    bool resize(QSize size);
    // Kirigami's grid unit in the engine of the process (it follows the default font), in pixels.
    static int grid_unit();

    // --- Finding and driving items
    // ----------------------------------------------------------------

    // The first object with `object_name` below `from` (the root when null), searching both the
    // QObject children and the visual children of items (breadth first), or null. Only shown
    // items (and objects whose "visible" is not false) when asked.
    [[nodiscard]] QObject* find(const QString& object_name, bool visible_only = false,
                                QObject* from = nullptr) const;
    template <class T>
    [[nodiscard]] T* find_as(const QString& object_name) const {
        return qobject_cast<T*>(find(object_name));
    }
    // Every object below `from` (the root when null) for which `match` holds, breadth first.
    [[nodiscard]] std::vector<QObject*> find_all(const std::function<bool(QObject*)>& match,
                                                 QObject* from = nullptr) const;
    // Every object of the QML type or C++ class named `type_name` (as
    // QObject::metaObject()->className() starts with it, e.g. "Login" or "QQuickItemDelegate").
    [[nodiscard]] std::vector<QObject*> find_by_class(const QString& type_name,
                                                      QObject* from = nullptr) const;
    // Items whose "text" (or "title") property equals `text`; visible ones only when asked.
    [[nodiscard]] std::vector<QQuickItem*> find_by_text(const QString& text, bool visible_only,
                                                        QObject* from = nullptr) const;

    // Whether the item is shown: visible itself and every ancestor, inside a window.
    [[nodiscard]] static bool shown(const QQuickItem* item);
    // Waits (running the event loop) until an item named `object_name` is shown; false at the
    // deadline.
    bool wait_shown(const QString& object_name, std::chrono::milliseconds deadline = kPageWait);
    // How many items named `object_name` are shown.
    [[nodiscard]] int shown_count(const QString& object_name) const;
    // Whether the item is shown and at least partly inside the window's area. Kirigami's page
    // stack keeps the pages of other columns visible in a narrow window, only moved out of view.
    [[nodiscard]] static bool in_view(const QQuickItem* item);
    // Clicks the middle of `item` with the left mouse button. False when the item is not shown.
    bool click(QQuickItem* item);
    // Triggers the action (a Kirigami.Action or any QQuickAction): calls its trigger().
    static bool trigger(QObject* action);
    // Triggers the first action below `from` (the root when null) whose objectName or text is
    // `name_or_text`. When `visible_only`, an action whose "visible" is false does not count.
    bool trigger_action(const QString& name_or_text, bool visible_only = true,
                        QObject* from = nullptr);
    // The action below `from` with that objectName or text, or null.
    [[nodiscard]] QObject* find_action(const QString& name_or_text, bool visible_only = false,
                                       QObject* from = nullptr) const;

    // Waits (running the event loop) until `object`'s `property` equals `value`; false at the
    // deadline or when the object is gone.
    static bool wait_for_property(QObject* object, const char* property, const QVariant& value,
                                  std::chrono::milliseconds deadline = kPageWait);
    // Waits (running the event loop) until `condition` holds; false at the deadline.
    static bool wait_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds deadline = kPageWait);

    // --- Warnings
    // ---------------------------------------------------------------------------------

    // Every Qt warning, critical and fatal message since the fixture was made.
    [[nodiscard]] QStringList warnings() const;
    // True when there was none; otherwise prints them and returns false. Use in cleanup():
    // QVERIFY(fixture->no_warnings()).
    [[nodiscard]] bool no_warnings() const;

private:
    class MessageCollector;

    Options options_;
    QTemporaryDir home_dir_;
    struct SavedVariable {
        std::string name;
        std::optional<std::string> previous;
    };
    std::vector<SavedVariable> saved_env_;
    std::unique_ptr<MessageCollector> messages_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<orvik::testing::ServerStandInProcess> server_standin_;
    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<PrivateBus> session_bus_;
    std::unique_ptr<NotificationsStandIn> notifications_;
    std::unique_ptr<Runtime> runtime_;
    std::optional<desktop::EnterRuntime> entered_;
    std::shared_ptr<LoginRecord> logins_ = std::make_shared<LoginRecord>();
    QPointer<QObject> root_;

    void unload();
    void set_variable(const std::string& name, const std::string& value);
};

}  // namespace orvik::testing
