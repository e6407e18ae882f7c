/*
 * Gives each page test its own environment: HOME and the XDG directories point into a temporary
 * directory, with old values saved, and a log capture, HTTP server, private system and session
 * buses, a notifications service and a runtime are started. load and load_text put a QML document
 * into one engine shared by the process and keep the window it adds as root_. The find functions
 * walk from there breadth-first through object children, item children and window content, while
 * click, trigger and the waits drive the page with Qt's event loop running. The destructor unloads
 * the page before the runtime and services go, then restores the environment.
 */
#include "page_fixture.hpp"

#include <QtQuickTest/quicktest.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "config/settings.hpp"
#include "models/login.hpp"
#include "models/registration.hpp"
#include "qt/app/resources.hpp"

namespace orvik::testing {

// Encodes an 8 by 8 image of one solid colour as PNG and returns the file's bytes in a
// std::string.
std::string icon_png() {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Collects Qt's warnings for one fixture. Qt's message handler is a plain function, so the
// collector that receives the messages can only be found through a pointer of this file; it is
// set while the collector lives and guarded by a mutex, since Qt calls the handler on whichever
// thread produced the message.
class PageFixture::MessageCollector {
public:
    MessageCollector() {
        const std::lock_guard lock(current_mutex());
        current() = this;
        // The handler installed before is kept, both to pass messages on and to restore it in the
        // destructor.
        previous_ = qInstallMessageHandler(&MessageCollector::handle);
    }
    ~MessageCollector() {
        const std::lock_guard lock(current_mutex());
        // Restoring under the same lock that handle takes means no message can find current()
        // pointing at a collector being destroyed.
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    MessageCollector(const MessageCollector&) = delete;
    MessageCollector& operator=(const MessageCollector&) = delete;

    [[nodiscard]] QStringList warnings() const {
        const std::lock_guard lock(mutex_);
        return warnings_;
    }

private:
    static std::mutex& current_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static MessageCollector*& current() {
        static MessageCollector* collector = nullptr;
        return collector;
    }

    // Records warnings, criticals and fatal messages, then hands every message on to the
    // handler that was there before (Qt Test's, which prints it).
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        // previous is copied under the lock and called after it is released, so the chained
        // handler, which may print or abort, never runs while the lock is held.
        QtMessageHandler previous = nullptr;
        {
            const std::lock_guard lock(current_mutex());
            if (MessageCollector* collector = current(); collector != nullptr) {
                previous = collector->previous_;
                if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
                    const std::lock_guard own(collector->mutex_);
                    collector->warnings_.push_back(message);
                }
            }
        }
        if (previous != nullptr) {
            previous(type, context, message);
        } else {
            // With no earlier handler, the message is formatted with Qt's message pattern and
            // written to standard error.
            const QString line = qFormatLogMessage(type, context, message);
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        }
    }

    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QStringList warnings_;
};

namespace {

// Registers the resources and the QML types once per process, as the start-up does.
void register_once() {
    static std::once_flag once;
    // call_once keeps registration to one time however many fixtures a test process creates, even
    // from several threads.
    std::call_once(once, [] {
        desktop::register_resources();
        desktop::register_qml_types();
    });
}

QString text_of(const QObject* object) {
    // text is tried before title, and only a QString value counts, so an object with neither gives
    // an empty string.
    for (const char* name : {"text", "title"}) {
        const int index = object->metaObject()->indexOfProperty(name);
        if (index >= 0) {
            const QVariant value = object->metaObject()->property(index).read(object);
            if (value.metaType().id() == QMetaType::QString) {
                return value.toString();
            }
        }
    }
    return {};
}

// The engine that every fixture of the process loads its documents into.
QQmlApplicationEngine*& shared_engine() {
    static QQmlApplicationEngine* engine = nullptr;
    return engine;
}

bool is_action(const QObject* object) {
    return object->inherits("QQuickAction");
}

bool visible_flag(const QObject* object) {
    const QVariant visible = object->property("visible");
    // An object without a visible property counts as visible.
    return !visible.isValid() || visible.toBool();
}

}  // namespace

PageFixture::PageFixture() : PageFixture(Options{}) {}

PageFixture::PageFixture(Options options) : options_(std::move(options)) {
    // Created first so warnings raised while the fixture is set up are collected too.
    messages_ = std::make_unique<MessageCollector>();
    if (!home_dir_.isValid()) {
        throw std::runtime_error("no temporary directory for the page test");
    }
    const std::string root = home_dir_.path().toStdString();
    // The variables are set before any service starts, so everything started below sees the
    // temporary home.
    set_variable("HOME", root);
    set_variable("XDG_CONFIG_HOME", root + "/config");
    set_variable("XDG_STATE_HOME", root + "/state");
    set_variable("XDG_RUNTIME_DIR", root);
    // The server base URL of the browser login, when a test does not set its own options.
    set_variable("ORVIK_SERVER", "http://127.0.0.1:9");

    log_ = std::make_unique<LogCapture>(options_.log_filter);
    server_ = std::make_unique<HttpServer>();
    system_bus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
    system_bus_->export_as_system_bus();
    session_bus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::session);
    session_bus_->export_as_session_bus();
    notifications_ = std::make_unique<NotificationsStandIn>(session_bus_->address());
    runtime_ = std::make_unique<Runtime>(Runtime::Options{
        .workers = options_.workers, .blocking_threads = options_.blocking_threads});
    entered_.emplace(*runtime_);
    // Registration comes last, after the environment and services are in place.
    register_once();
}

PageFixture::~PageFixture() {
    // The pages and their models first; results still posted for them are dropped.
    unload();
    // Then the runtime, before the buses and servers its tasks may use.
    entered_.reset();
    runtime_.reset();
    notifications_.reset();
    session_bus_.reset();
    system_bus_.reset();
    server_standin_.reset();
    server_.reset();
    // Restored in reverse, so a variable set twice ends with its value from before the first set:
    // if HOME held X and was set to A and then B, B's entry restores A, then A's entry restores X.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->previous) {
            ::setenv(it->name.c_str(), it->previous->c_str(), 1);
        } else {
            ::unsetenv(it->name.c_str());
        }
    }
    // The log capture and the message collector go last, so messages from the teardown are still
    // captured.
    log_.reset();
    messages_.reset();
}

void PageFixture::set_variable(const std::string& name, const std::string& value) {
    const char* previous = std::getenv(name.c_str());
    // An unset variable is recorded as nullopt, so the destructor unsets it instead of setting it
    // to an empty value.
    saved_env_.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::filesystem::path PageFixture::home() const {
    return home_dir_.path().toStdString();
}
std::filesystem::path PageFixture::config_home() const {
    return home() / "config";
}
std::filesystem::path PageFixture::state_home() const {
    return home() / "state";
}

bool PageFixture::store_login(const std::string& host, const std::string& token) {
    // True when save_config returns a value, that is when the host and token were saved.
    return save_config(OrvikConfiguration{host, token}).has_value();
}

std::string PageFixture::start_server() {
    server_->start();
    return server_->base_url();
}

std::string PageFixture::start_server_standin(const std::string& program,
                                              const std::vector<std::string>& args) {
    // The program is told port 0 and the port it reports is read back; when that is not above
    // zero, the empty string tells the caller it did not start.
    std::vector<std::string> all{"--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    server_standin_ = std::make_unique<ServerStandInProcess>(program, all, kPageWait);
    return server_standin_->port() > 0 ? server_standin_->base_url() : std::string();
}

QStringList PageFixture::seen_requests() const {
    QStringList seen;
    for (const auto& request : server_->requests()) {
        // Each request as "METHOD path", for example "GET /", which count_requests compares whole.
        seen.push_back(QString::fromStdString(request.method + " " + request.path));
    }
    return seen;
}

int PageFixture::count_requests(const QString& method_and_path) const {
    return static_cast<int>(seen_requests().count(method_and_path));
}

int PageFixture::prepare_logins(std::chrono::milliseconds upload_retry_delay) {
    int prepared = 0;
    // Every Login under the loaded page is sent to this fixture's HTTP server, listens on a
    // loopback port the system chooses, and records instead of opening the browser page; with no
    // page loaded none are found and zero is returned.
    for (QObject* object : find_all([](QObject* candidate) {
             return qobject_cast<desktop::Login*>(candidate) != nullptr;
         })) {
        auto* login = qobject_cast<desktop::Login*>(object);
        authentication::LoginOptions options;
        options.base_url = server_->base_url();
        options.address = "127.0.0.1";
        options.port = 0;
        // The callbacks capture logins_ by copy and record each opened URL and each listening port
        // for the tests to read.
        options.opener = [record = logins_](const std::string& url,
                                            std::stop_token) -> Result<void> {
            record->opened_pages.add(url);
            return {};
        };
        options.on_listening = [record = logins_](int port) { record->ports.add(port); };
        login->set_login_options(std::move(options));
        login->set_upload_retry_delay(upload_retry_delay);
        ++prepared;
    }
    return prepared;
}

int PageFixture::wait_for_login_port(std::size_t n) {
    // The callback binds on a worker while the GUI thread keeps its event loop running.
    if (!wait_until([&] { return logins_->ports.all().size() >= n; })) {
        return -1;
    }
    // n counts from one: n = 1 gives the first port any Login reported.
    return logins_->ports.all().at(n - 1);
}

int PageFixture::post_login(int port, const std::string& host, const std::string& token) const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    // The Origin header carries the fixture server's URL, sent with the host and token as a JSON
    // body.
    const httplib::Headers headers{{"Origin", server_->base_url()}};
    const std::string body = nlohmann::json{{"host", host}, {"token", token}}.dump();
    auto answer = client.Post("/", headers, body, "application/json");
    // The HTTP status, or -1 when no answer came within the ten-second timeouts.
    return answer ? answer->status : -1;
}

QQmlApplicationEngine& PageFixture::engine() {
    // One engine per process (see the header); the application object destroys it on its way
    // out, before Qt itself goes.
    QQmlApplicationEngine*& shared = shared_engine();
    if (shared == nullptr) {
        shared = new QQmlApplicationEngine;
        // The routine also clears the pointer, so an engine() call after it would build a new
        // engine.
        qAddPostRoutine([] {
            delete shared_engine();
            shared_engine() = nullptr;
        });
    }
    return *shared;
}

void PageFixture::unload() {
    // Kirigami builds parts of its pages (the tool bars' buttons) asynchronously; a window torn
    // down in the middle of that makes Qt warn, so it goes once they are done.
    if (root_ != nullptr) {
        if (const QQmlIncubationController* incubation = engine().incubationController();
            incubation != nullptr) {
            wait_until([incubation] { return incubation->incubatingObjectCount() == 0; });
        }
    }
    // With no page loaded, the delete and the clear do nothing.
    delete root_.data();
    root_.clear();
    // Pages and models released with destroy() go now, before the run time does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool PageFixture::load(const QString& document, std::optional<QSize> size) {
    unload();
    QQmlApplicationEngine& shared = engine();
    // The roots present before the load are remembered so the new one can be told apart; if the
    // document adds several, the last one found becomes root_.
    const auto before = shared.rootObjects();
    shared.load(QUrl(document));
    for (QObject* object : shared.rootObjects()) {
        if (!before.contains(object)) {
            root_ = object;
        }
    }
    QQuickWindow* shown_window = window();
    // A document that failed to load, or whose root is not a window, gives false.
    if (shown_window == nullptr) {
        return false;
    }
    if (size) {
        // Sizing before show sets the first size; resize afterwards waits until the content item
        // actually has it.
        shown_window->resize(*size);
    }
    shown_window->show();
    if (!QTest::qWaitForWindowExposed(shown_window, static_cast<int>(kPageWait.count()))) {
        return false;
    }
    return !size || resize(*size);
}

bool PageFixture::load_text(const std::string& file_name, const QString& text) {
    // The file is written under the temporary home and loaded as a local-file URL; a failed or
    // short write gives false.
    const QString path = QString::fromStdString((home() / file_name).string());
    const QByteArray bytes = text.toUtf8();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    file.close();
    return load(QUrl::fromLocalFile(path).toString());
}

QObject* PageFixture::root() const {
    return root_.data();
}

QQuickWindow* PageFixture::window() const {
    return qobject_cast<QQuickWindow*>(root());
}

bool PageFixture::resize(QSize size) {
    QQuickWindow* shown_window = window();
    if (shown_window == nullptr) {
        return false;
    }
    shown_window->resize(size);
    return wait_until(
        [shown_window, size] { return shown_window->contentItem()->size().toSize() == size; });
}

int PageFixture::grid_unit() {
    // A small component reads Kirigami's grid unit so tests can measure in it; 0 when the
    // component cannot be created.
    QQmlComponent component(&engine());
    component.setData(
        "import QtQml\n"
        "import org.kde.kirigami as Kirigami\n"
        "QtObject { readonly property int gridUnit: Kirigami.Units.gridUnit }\n",
        QUrl());
    const std::unique_ptr<QObject> units(component.create());
    return units != nullptr ? units->property("gridUnit").toInt() : 0;
}

std::vector<QObject*> PageFixture::find_all(const std::function<bool(QObject*)>& match,
                                            QObject* from) const {
    std::vector<QObject*> found;
    QObject* start = from != nullptr ? from : root();
    if (start == nullptr) {
        return found;
    }
    // seen stops an object being visited twice, since a visual child is often also an object child
    // and so is queued by both loops.
    QSet<QObject*> seen;
    std::deque<QObject*> queue{start};
    while (!queue.empty()) {
        QObject* object = queue.front();
        queue.pop_front();
        if (object == nullptr || seen.contains(object)) {
            continue;
        }
        seen.insert(object);
        // The start object itself is never a match; the order is breadth-first, so nearer objects
        // come first.
        if (object != start && match(object)) {
            found.push_back(object);
        }
        for (QObject* child : object->children()) {
            queue.push_back(child);
        }
        // Visual children need not be object children, so they are queued as well.
        if (auto* item = qobject_cast<QQuickItem*>(object)) {
            for (QQuickItem* child : item->childItems()) {
                queue.push_back(child);
            }
        }
        if (auto* quick_window = qobject_cast<QQuickWindow*>(object)) {
            // A window's content item is not among its object children, so without this a walk
            // from the window would never reach the page.
            queue.push_back(quick_window->contentItem());
        }
    }
    return found;
}

QObject* PageFixture::find(const QString& object_name, bool visible_only, QObject* from) const {
    const auto found = find_all(
        [&](QObject* object) {
            if (object->objectName() != object_name) {
                return false;
            }
            if (!visible_only) {
                return true;
            }
            auto* item = qobject_cast<QQuickItem*>(object);
            // Items must be shown; objects that are not items are judged by their visible property
            // alone.
            return item != nullptr ? shown(item) : visible_flag(object);
        },
        from);
    // The first match in breadth-first order, so the one nearest the start.
    return found.empty() ? nullptr : found.front();
}

std::vector<QObject*> PageFixture::find_by_class(const QString& type_name, QObject* from) const {
    const QByteArray name = type_name.toLatin1();
    return find_all(
        [&](QObject* object) {
            // Checked through the whole superclass chain, by prefix: "Page" also matches a class
            // named "PageRow".
            for (const QMetaObject* meta = object->metaObject(); meta != nullptr;
                 meta = meta->superClass()) {
                if (QByteArray(meta->className()).startsWith(name)) {
                    return true;
                }
            }
            return false;
        },
        from);
}

std::vector<QQuickItem*> PageFixture::find_by_text(const QString& text, bool visible_only,
                                                   QObject* from) const {
    std::vector<QQuickItem*> items;
    for (QObject* object : find_all(
             [&](QObject* candidate) {
                 auto* item = qobject_cast<QQuickItem*>(candidate);
                 return item != nullptr && text_of(item) == text && (!visible_only || shown(item));
             },
             from)) {
        items.push_back(qobject_cast<QQuickItem*>(object));
    }
    return items;
}

bool PageFixture::shown(const QQuickItem* item) {
    if (item == nullptr || item->window() == nullptr) {
        return false;
    }
    // Every ancestor must be visible as well, and the item must be in a window.
    for (const QQuickItem* up = item; up != nullptr; up = up->parentItem()) {
        if (!up->isVisible()) {
            return false;
        }
    }
    return true;
}

bool PageFixture::wait_shown(const QString& object_name, std::chrono::milliseconds deadline) {
    // Each check runs the search again, so an item created during the wait is still found.
    return wait_until([&] { return shown(qobject_cast<QQuickItem*>(find(object_name, true))); },
                      deadline);
}

int PageFixture::shown_count(const QString& object_name) const {
    // Counts every shown object of that name, not just the first.
    const auto named =
        find_all([&](QObject* object) { return object->objectName() == object_name; });
    return static_cast<int>(std::ranges::count_if(
        named, [](QObject* object) { return shown(qobject_cast<QQuickItem*>(object)); }));
}

bool PageFixture::in_view(const QQuickItem* item) {
    if (!shown(item)) {
        return false;
    }
    // The item's rectangle in scene coordinates; touching the window at all counts as in view,
    // even in part.
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return area.intersects(QRectF(QPointF(0, 0), item->window()->size()));
}

bool PageFixture::click(QQuickItem* item) {
    if (!shown(item)) {
        return false;
    }
    // Layouts place their items when the window polishes; an item that has just been shown may
    // not have its place yet.
    QQuickWindow* target = item->window();
    if (!QQuickTest::qWaitForPolish(target, static_cast<int>(kPageWait.count())) ||
        item->width() <= 0 || item->height() <= 0) {
        return false;
    }
    // The click goes to the item's centre in window coordinates; if that lies outside the window,
    // for example scrolled away, nothing is clicked and false is returned.
    const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    if (!QRectF(QPointF(0, 0), target->size()).contains(middle)) {
        return false;
    }
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    return true;
}

bool PageFixture::trigger(QObject* action) {
    if (action == nullptr) {
        return false;
    }
    // Also false when the object has no invokable trigger.
    return QMetaObject::invokeMethod(action, "trigger");
}

QObject* PageFixture::find_action(const QString& name_or_text, bool visible_only,
                                  QObject* from) const {
    const auto found = find_all(
        [&](QObject* object) {
            // Actions are not items, so visibility is their visible property; either the object
            // name or the displayed text may match.
            return is_action(object) &&
                   (object->objectName() == name_or_text || text_of(object) == name_or_text) &&
                   (!visible_only || visible_flag(object));
        },
        from);
    return found.empty() ? nullptr : found.front();
}

bool PageFixture::trigger_action(const QString& name_or_text, bool visible_only, QObject* from) {
    return trigger(find_action(name_or_text, visible_only, from));
}

bool PageFixture::wait_for_property(QObject* object, const char* property, const QVariant& value,
                                    std::chrono::milliseconds deadline) {
    // The QPointer turns a deleted object into a false condition rather than a dangling read, and
    // the wait goes on until the deadline.
    const QPointer<QObject> guarded(object);
    return wait_until([&] { return guarded && guarded->property(property) == value; }, deadline);
}

bool PageFixture::wait_until(const std::function<bool()>& condition,
                             std::chrono::milliseconds deadline) {
    // qWaitFor processes events between checks, so timers, posted results and rendering go on
    // while waiting; the deadline is truncated to int milliseconds.
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

QStringList PageFixture::warnings() const {
    return messages_->warnings();
}

bool PageFixture::no_warnings() const {
    const QStringList seen = warnings();
    for (const QString& warning : seen) {
        // Every warning is printed so a failing check shows what was said; true only when there
        // were none.
        std::fprintf(stderr, "unexpected warning: %s\n", warning.toLocal8Bit().constData());
    }
    return seen.isEmpty();
}

}  // namespace orvik::testing
