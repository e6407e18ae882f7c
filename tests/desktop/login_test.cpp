// The login model with the real browser login (its callback on a free port, a stand-in for the
// web browser) against a local members' server: creation from the settings file, property
// writes, a login from the callback to the model's signals and the inventory upload with its
// one retry, logout, overlapping logins, failed logins and a model that is gone.

#include "models/login.hpp"

#include <httplib.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authentication/interactive_login.hpp"
#include "config/settings.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "model_test_support.hpp"
#include "qt_test_main.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvik::desktop::Login;
using orvik::testing::kWait;
using orvik::testing::kWaitMs;
using orvik::testing::own_member_signatures;
using orvik::testing::own_properties;
using Clock = std::chrono::steady_clock;

// Only POSTs to this path reach the handler below, so only inventory uploads are recorded and
// answered with the chosen status.
constexpr const char* kUploadPath = "/api/device/computer";
// The model's own report of a failed upload, compared with whole captured log lines so it can be
// told apart from the lines the sender writes for the same failure.
constexpr const char* kUploadFailure =
    "ERROR orvik_desktop::models::login] Error sending device data";

// The members' server: answers the inventory upload with the status the test sets and records
// when each upload arrived.
class MembersServer {
public:
    // The route is registered before the server starts, so even the first request finds the
    // handler.
    MembersServer() {
        http_.server().Post(kUploadPath, [this](const httplib::Request& request,
                                                httplib::Response& response) {
            // The arrival time comes from the steady clock, so the retry test can compare the gap
            // between two uploads without wall-clock jumps.
            uploads_.add({request.get_header_value("Authorization"), request.body, Clock::now()});
            std::lock_guard lock(mutex_);
            // The lock pairs with answer_uploads, which the test body calls while uploads are
            // being answered.
            response.status = status_;
        });
        http_.start();
    }

    // One received upload: the Authorization header as sent, the raw body, and the moment the
    // handler ran.
    struct Upload {
        std::string authorization;
        std::string body;
        Clock::time_point at;
    };

    // Takes effect for the next upload answered; tests set 500 before triggering a login so that
    // every attempt, including the retry, fails.
    void answer_uploads(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    [[nodiscard]] std::string base_url() const { return http_.base_url(); }
    orvik::testing::Recorder<Upload>& uploads() { return uploads_; }

private:
    std::mutex mutex_;
    // 204 by default, so uploads succeed unless a test asks otherwise.
    int status_ = 204;
    orvik::testing::Recorder<Upload> uploads_;
    // Declared last so it is destroyed first, before the recorder and mutex its handler uses.
    orvik::testing::HttpServer http_;
};

// Stands in for the web browser and for the callback's listening: records the pages opened and
// the ports bound.
struct Browser {
    // When false, the opener below records the page and then returns an error instead of success.
    bool opens = true;
    orvik::testing::Recorder<std::string> pages;
    // Filled by on_listening in listening order; port_of_login reads it by position.
    orvik::testing::Recorder<int> ports;
};

// Records the model's signals, each with the state it shows.
class SignalLog {
public:
    // Connections use the model as context, so they end with the model and the slots run in its
    // thread.
    explicit SignalLog(Login& model) {
        // Builds "[host|token|in-or-out|waiting-or-idle]"; an empty host or token leaves its field
        // empty, as in "[|t|out|idle]".
        const auto state = [&model] {
            return QStringLiteral("[%1|%2|%3|%4]")
                .arg(model.host(), model.token(), model.loggedIn() ? "in" : "out",
                     model.loginInProgress() ? "waiting" : "idle");
        };
        // Each entry is the signal's name followed by the state read at emission, so the order of
        // entries shows which values were already written when each signal fired.
        const auto record = [this, state, &model](auto signal, const char* name) {
            QObject::connect(&model, signal, &model,
                             [this, state, name] { events.push_back(name + state()); });
        };
        record(&Login::loggedInChanged, "loggedInChanged");
        record(&Login::loginInProgressChanged, "loginInProgressChanged");
        record(&Login::host_changed, "host_changed");
        record(&Login::token_changed, "token_changed");
        record(&Login::loginSuccessful, "loginSuccessful");
    }

    // Entries in emission order; tests compare or clear this list directly.
    QStringList events;
};

// Posts a login to the callback on `port` as the login page of `origin` does: the answer's
// status, or -1 when nothing answered.
int post_login(int port, const std::string& origin, const json& body) {
    // Only the loopback address is tried; the callback port comes from on_listening.
    httplib::Client client("127.0.0.1", port);
    // Ten-second connect and read limits keep a callback that never answers from hanging the test.
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    // The Origin header carries the origin the real login page would send.
    const httplib::Headers headers{{"Origin", origin}};
    auto answer = client.Post("/", headers, body.dump(), "application/json");
    // A missing answer (refused, timed out or dropped) becomes -1 so callers can compare against
    // 204.
    return answer ? answer->status : -1;
}

}  // namespace

// Each private slot is one test; init and cleanup run around every one of them, initTestCase once
// before all.
class LoginTest : public QObject {
    Q_OBJECT

private:
    // The home directory for the whole run; the settings file lives under its config directory.
    QTemporaryDir home_;
    std::unique_ptr<orvik::Runtime> runtime_;
    // Optional so cleanup can end it before runtime_ is destroyed.
    std::optional<orvik::desktop::EnterRuntime> entered_;
    std::unique_ptr<MembersServer> server_;
    std::unique_ptr<orvik::testing::LogCapture> sink_;
    // Shared because the opener and on_listening closures keep their own copies, so the Browser
    // outlives any login that calls them late.
    std::shared_ptr<Browser> browser_;

    // The file load_config and save_config use once use_home points at home_.
    [[nodiscard]] fs::path settings_file() const {
        return fs::path(home_.path().toStdString()) / "config" / "orvikrc";
    }

    // Logins of `model` listen on a free port, open the page with the stand-in browser and
    // retry a failed upload after `retry_delay`.
    void prepare(Login& model, std::chrono::milliseconds retry_delay = 1h) {
        orvik::authentication::LoginOptions options;
        options.base_url = server_->base_url();
        // Port 0, so each login listens on a port of its own.
        options.port = 0;
        // The page is recorded before the opens check, so a refused open still shows which page
        // was asked for.
        options.opener = [browser = browser_](const std::string& url,
                                              std::stop_token) -> orvik::Result<void> {
            browser->pages.add(url);
            if (!browser->opens) {
                return orvik::fail("browser", "no browser here");
            }
            return {};
        };
        // Reports each bound port; port_of_login waits on these.
        options.on_listening = [browser = browser_](int port) { browser->ports.add(port); };
        model.set_login_options(std::move(options));
        // The one-hour default keeps the retry out of every test that does not pass a shorter
        // delay.
        model.set_upload_retry_delay(retry_delay);
    }
    // Posts a login at the members' server with `token` to the callback on `port`, as the
    // server's login page does.
    int post_server_login(int port, const std::string& token) {
        // The body's host equals the Origin, as a login from the members' server itself would
        // send.
        return post_login(port, server_->base_url(),
                          {{"host", server_->base_url()}, {"token", token}});
    }
    // The port of the `n`-th login (from 1) once it listens.
    int port_of_login(std::size_t n) {
        // Returns -1 instead of letting at() throw, so the caller's QVERIFY(port > 0) reports the
        // timeout.
        if (!browser_->ports.wait_for(n, kWait)) {
            return -1;
        }
        // Counted in listening order; with two logins this need not match the order of
        // triggerLogin calls.
        return browser_->ports.all().at(n - 1);
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        // Set before any test creates a model or touches the settings file.
        orvik::testing::use_home(home_.path().toUtf8());
    }
    void init() {
        // A fresh capture at trace level per test, so counts and line lists start empty.
        sink_ = std::make_unique<orvik::testing::LogCapture>("trace");
        // A run time per test: logins still waiting at the end end with it.
        runtime_ = std::make_unique<orvik::Runtime>(
            orvik::Runtime::Options{.workers = 2, .blocking_threads = 8});
        // Held for the whole test; reset in cleanup before the runtime it was made from.
        entered_.emplace(*runtime_);
        server_ = std::make_unique<MembersServer>();
        browser_ = std::make_shared<Browser>();
        // Each test starts from an empty settings file, so a new model starts logged out.
        QVERIFY(orvik::save_config({}).has_value());
    }
    void cleanup() {
        // Results already posted are applied while the run time still exists.
        QCoreApplication::processEvents();
        // The order matters: leave the runtime, destroy it, then stop the server that in-flight
        // uploads may still be talking to.
        entered_.reset();
        runtime_.reset();
        server_.reset();
        // Results of logins that ended with the run time are dropped.
        QCoreApplication::processEvents();
    }

    // Meta-object, creation and property writes.

    void metaObjectListsSignalsThenInvokablesThenProperties() {
        // Login derives straight from QObject, so every member past the offsets is its own.
        const QMetaObject& meta = Login::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_member_signatures(meta),
                 (QStringList{"signal void loggedInChanged()",
                              "signal void loginInProgressChanged()", "signal void host_changed()",
                              "signal void token_changed()", "signal void loginSuccessful()",
                              "method void triggerLogin()", "method void logout()"}));
        // Starts at methodOffset so only Login's own signals and invokables are checked.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        }
        QCOMPARE(own_properties(meta),
                 (QStringList{"host QString rwn:host_changed", "token QString rwn:token_changed",
                              "loggedIn bool rwn:loggedInChanged",
                              "loginInProgress bool rwn:loginInProgressChanged"}));
    }

    void creationReadsTheSettingsFile_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("loggedIn");
        // Each row gives the settings file contents, or a marker for none or a directory, and the
        // values a new model must show.
        QTest::newRow("logged in") << "[server]\nhost = https://m.example.org\ntoken = t-1\n"
                                   << "https://m.example.org"
                                   << "t-1" << true;
        // A host alone is enough for loggedIn: the empty token still counts as logged in.
        QTest::newRow("host without token") << "[server]\nhost=https://m.example.org\ntoken=\n"
                                            << "https://m.example.org"
                                            << "" << true;
        // A token without a host is not logged in.
        QTest::newRow("token without host") << "[server]\ntoken=t-1\n"
                                            << ""
                                            << "t-1" << false;
        QTest::newRow("no file") << QString() << ""
                                 << "" << false;
        // "directory" is a marker: a directory stands where the file belongs, so it exists but
        // cannot be read as a file.
        QTest::newRow("unreadable") << "directory"
                                    << ""
                                    << "" << false;
    }
    void creationReadsTheSettingsFile() {
        QFETCH(QString, file);
        QFETCH(QString, host);
        QFETCH(QString, token);
        QFETCH(bool, loggedIn);
        // Clears a file left by an earlier row; a directory is removed at the end of its own row.
        fs::remove(settings_file());
        if (file == "directory") {
            fs::create_directories(settings_file());
        } else if (!file.isEmpty()) {
            std::ofstream(settings_file()) << file.toStdString();
        }
        // The model reads the file at construction, so it must be created after the file is
        // written.
        Login model;
        QCOMPARE(model.property("host").toString(), host);
        QCOMPARE(model.property("token").toString(), token);
        QCOMPARE(model.property("loggedIn").toBool(), loggedIn);
        QCOMPARE(model.property("loginInProgress").toBool(), false);
        // remove_all because the unreadable row left a directory.
        fs::remove_all(settings_file());
    }

    void everyWriteEmitsOnce() {
        Login model;
        SignalLog log(model);
        // The second identical write also emits: writes do not compare with the old value.
        QVERIFY(model.setProperty("host", QString("h")));
        QVERIFY(model.setProperty("host", QString("h")));
        QVERIFY(model.setProperty("token", QString("t")));
        // loggedIn is already false and still emits once.
        QVERIFY(model.setProperty("loggedIn", false));
        QVERIFY(model.setProperty("loginInProgress", true));
        QVERIFY(model.setProperty("loginInProgress", true));
        QCOMPARE(log.events,
                 (QStringList{"host_changed[h||out|idle]", "host_changed[h||out|idle]",
                              "token_changed[h|t|out|idle]", "loggedInChanged[h|t|out|idle]",
                              "loginInProgressChanged[h|t|out|waiting]",
                              "loginInProgressChanged[h|t|out|waiting]"}));
        // Writes store only: nothing reaches the settings file.
        QCOMPARE(QString::fromStdString(orvik::load_config().host), QString());
    }

    // A login from the callback to the model.

    void loginFromTheCallbackIsAppliedThenUploaded() {
        Login model;
        prepare(model);
        SignalLog log(model);
        // The first signal is emitted synchronously inside triggerLogin, before any port is bound.
        model.triggerLogin();
        QCOMPARE(log.events, QStringList{"loginInProgressChanged[||out|waiting]"});

        const int port = port_of_login(1);
        QVERIFY(port > 0);
        // The page is opened once the callback listens.
        QVERIFY(browser_->pages.wait_for(1, kWait));
        QCOMPARE(browser_->pages.all(),
                 std::vector<std::string>{server_->base_url() + "/desktop-login"});
        const std::string host = server_->base_url();
        // The callback answers 204 once it accepts the login.
        QCOMPARE(post_server_login(port, "tok-new"), 204);

        // Every one of the five signals must already show the final state, so all values are
        // written before the first emission.
        const QString after = QString::fromStdString("[" + host + "|tok-new|in|idle]");
        // Six is the waiting signal plus the five after the login is applied.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, kWaitMs);
        QCOMPARE(
            log.events.mid(1),
            (QStringList{"host_changed" + after, "token_changed" + after, "loggedInChanged" + after,
                         "loginInProgressChanged" + after, "loginSuccessful" + after}));
        // The token is written to the settings file, not only to the model.
        QCOMPARE(orvik::load_config().token, std::string("tok-new"));

        // The inventory goes to the server just stored, with its token.
        QVERIFY(server_->uploads().wait_for(1, kWait));
        const auto upload = server_->uploads().all().at(0);
        QCOMPARE(upload.authorization, std::string("Bearer tok-new"));
        // Only the body's shape is checked: a JSON object.
        QVERIFY(json::parse(upload.body).is_object());
        // Retried because the sender's log line may come after the upload is recorded.
        QTRY_VERIFY_WITH_TIMEOUT(
            sink_->count("INFO  liborvik::collector::sender] Device info sent") == 1, kWaitMs);
        QCOMPARE(sink_->count(kUploadFailure), 0);
    }

    void storedLoginIsReadFromTheFile() {
        // What the closure applies is what the file holds, not what any request carried.
        Login model;
        SignalLog log(model);
        // The file holds only a token, so the applied state has an empty host and counts as logged
        // out.
        QVERIFY(orvik::save_config({"", "tok-only"}).has_value());
        // The result argument is empty; what gets applied comes from the file saved just above.
        orvik::desktop::apply_login_result(&model, {}, *runtime_, 1h);
        QCOMPARE(log.events, (QStringList{"host_changed[|tok-only|out|idle]",
                                          "token_changed[|tok-only|out|idle]",
                                          "loggedInChanged[|tok-only|out|idle]",
                                          "loginInProgressChanged[|tok-only|out|idle]",
                                          "loginSuccessful[|tok-only|out|idle]"}));
    }

    void loginWithAnEmptyHostSucceedsLoggedOut() {
        Login model;
        prepare(model);
        SignalLog log(model);
        model.triggerLogin();
        const int port = port_of_login(1);
        QVERIFY(port > 0);
        // The body's host is empty while the Origin is still the server's.
        QCOMPARE(post_login(port, server_->base_url(), {{"host", ""}, {"token", "t"}}), 204);
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 6, kWaitMs);
        // loginSuccessful still fires, though the empty host leaves the model logged out.
        QCOMPARE(log.events.last(), QString("loginSuccessful[|t|out|idle]"));
        QVERIFY(!model.loggedIn());
    }

    void failedUploadIsLoggedOnceAndRetriedOnceAfterThePause() {
        // Every upload gets 500, so the first attempt and its one retry both fail.
        server_->answer_uploads(500);
        // Short enough to wait for, long enough to measure between two arrivals.
        const auto delay = 400ms;
        Login model;
        prepare(model, delay);
        model.triggerLogin();
        const int port = port_of_login(1);
        QVERIFY(port > 0);
        QCOMPARE(post_server_login(port, "tok"), 204);

        // The login is applied on the GUI thread: the event loop runs while waiting.
        QTRY_VERIFY_WITH_TIMEOUT(server_->uploads().all().size() == 2, kWaitMs + 400);
        const auto uploads = server_->uploads().all();
        // Measured at the server: the retry arrives no earlier than the delay after the first
        // attempt.
        QVERIFY(uploads[1].at - uploads[0].at >= delay);
        // Both failures are logged by the upload itself (status and body each); the model's own
        // line only once, between them.
        const std::string status_line =
            "ERROR liborvik::collector::sender] 500 Internal Server Error";
        // Two status lines, one per failed attempt.
        QTRY_VERIFY_WITH_TIMEOUT(sink_->count(status_line) == 2, kWaitMs);
        const auto lines = sink_->lines();
        QCOMPARE(sink_->count(kUploadFailure), 1);
        // Locates the first status line and the model's own line to check their order.
        const auto first_status = std::ranges::find(lines, status_line);
        const auto own = std::ranges::find(lines, std::string(kUploadFailure));
        QVERIFY(first_status < own);
        // Searches again after the first status line, so the model's line sits between the two
        // attempts.
        QVERIFY(own < std::find(first_status + 1, lines.end(), status_line));
    }

    void resultForADeletedModelStillUploads() {
        // QPointer so model.data() gives the raw pointer to delete.
        QPointer<Login> model = new Login;
        prepare(*model);
        model->triggerLogin();
        const int port = port_of_login(1);
        QVERIFY(port > 0);
        // The model is gone while its login still listens.
        delete model.data();
        // The callback still accepts the login with no model to apply it to.
        QCOMPARE(post_server_login(port, "tok-gone"), 204);
        QTRY_VERIFY_WITH_TIMEOUT(server_->uploads().all().size() == 1, kWaitMs);
        // The upload still happens, with the token from the callback.
        QCOMPARE(server_->uploads().all().at(0).authorization, std::string("Bearer tok-gone"));
    }

    // Logout.

    void logoutClearsEverythingWhileTheLoginGoesOn() {
        // Stored before the model exists, so it starts logged in.
        QVERIFY(orvik::save_config({server_->base_url(), "tok-old"}).has_value());
        Login model;
        prepare(model);
        QVERIFY(model.loggedIn());
        model.triggerLogin();
        const int port = port_of_login(1);
        QVERIFY(port > 0);

        SignalLog log(model);
        // Every signal fires synchronously inside logout, and loginInProgress reads idle though
        // the login's callback still listens.
        model.logout();
        QCOMPARE(log.events, (QStringList{"host_changed[||out|idle]", "token_changed[||out|idle]",
                                          "loggedInChanged[||out|idle]",
                                          "loginInProgressChanged[||out|idle]"}));
        // The file is kept but emptied, not deleted.
        QVERIFY(fs::is_regular_file(settings_file()));
        QCOMPARE(orvik::load_config().host, std::string());
        QCOMPARE(orvik::load_config().token, std::string());
        // A new model reads the emptied file.
        QCOMPARE(Login().host(), QString());

        // The waiting login still takes a login stored later.
        log.events.clear();
        QCOMPARE(post_server_login(port, "tok-again"), 204);
        // Five signals: the log was cleared, so no waiting signal precedes them.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 5, kWaitMs);
        QCOMPARE(log.events.last(),
                 QString::fromStdString("loginSuccessful[" + server_->base_url() +
                                        "|tok-again|in|idle]"));
    }

    void logoutIgnoresAnUnwritableFile() {
        QVERIFY(orvik::save_config({"https://m.example.org", "tok"}).has_value());
        Login model;
        QVERIFY(model.loggedIn());
        // A directory with content where the file belongs: nothing can replace it.
        fs::remove(settings_file());
        // The non-empty directory makes any save fail, as the next line confirms.
        fs::create_directories(settings_file() / "in-the-way");
        QVERIFY(!orvik::save_config({}).has_value());
        SignalLog log(model);
        model.logout();
        // Logout still clears the model and emits the same four signals as when the save succeeds.
        QCOMPARE(log.events, (QStringList{"host_changed[||out|idle]", "token_changed[||out|idle]",
                                          "loggedInChanged[||out|idle]",
                                          "loginInProgressChanged[||out|idle]"}));
        QVERIFY(fs::is_directory(settings_file() / "in-the-way"));
        // The failed save is not logged.
        QVERIFY(sink_->lines().empty());
        fs::remove_all(settings_file());
    }

    // Overlapping and failed logins.

    void twoLoginsBothApply() {
        Login model;
        prepare(model);
        SignalLog log(model);
        model.triggerLogin();
        // The second call emits again though a login is already waiting.
        model.triggerLogin();
        QCOMPARE(log.events, (QStringList{"loginInProgressChanged[||out|waiting]",
                                          "loginInProgressChanged[||out|waiting]"}));
        const int first = port_of_login(1);
        const int second = port_of_login(2);
        // Each login binds a port of its own.
        QVERIFY(first > 0 && second > 0 && first != second);

        // The login that listened second is answered first.
        QCOMPARE(post_server_login(second, "tok-2"), 204);
        QTRY_COMPARE_WITH_TIMEOUT(
            log.events.count(QString::fromStdString("loginSuccessful[" + server_->base_url() +
                                                    "|tok-2|in|idle]")),
            1, kWaitMs);
        QCOMPARE(post_server_login(first, "tok-1"), 204);
        // Twelve is two waiting signals plus five for each applied login; the later login's values
        // end up in the model.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 12, kWaitMs);
        QCOMPARE(
            log.events.last(),
            QString::fromStdString("loginSuccessful[" + server_->base_url() + "|tok-1|in|idle]"));
        // Each applied login uploads once.
        QVERIFY(server_->uploads().wait_for(2, kWait));
    }

    void failedLoginEndsTheWaitWithoutSuccess_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("line");
        // Each row names the failure to provoke and a text one captured log line must contain.
        QTest::newRow("browser not opened")
            << "browser"
            << "The login page could not be opened in a web browser: ";
        QTest::newRow("port taken") << "port"
                                    << "The login callback could not be bound: ";
    }
    void failedLoginEndsTheWaitWithoutSuccess() {
        QFETCH(QString, failure);
        QFETCH(QString, line);
        Login model;
        prepare(model);
        // Something else listens where the callback wants to.
        orvik::testing::HttpServer occupant;
        occupant.start();
        auto options = orvik::authentication::LoginOptions{};
        // In the browser row the options from prepare stay; only the opener fails.
        if (failure == "browser") {
            browser_->opens = false;
        } else {
            options.base_url = server_->base_url();
            // The callback is sent to the occupied port, so binding fails.
            options.port = static_cast<std::uint16_t>(occupant.port());
            // This opener always succeeds, so the bind is the only failure in this row.
            options.opener = [](const std::string&, std::stop_token) -> orvik::Result<void> {
                return {};
            };
            model.set_login_options(std::move(options));
        }
        SignalLog log(model);
        model.triggerLogin();
        // Waiting, then idle, with no login applied.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2, kWaitMs);
        QCOMPARE(log.events, (QStringList{"loginInProgressChanged[||out|waiting]",
                                          "loginInProgressChanged[||out|idle]"}));
        // Running pending events once more shows no late success or extra signal arrives.
        QCoreApplication::processEvents();
        QCOMPARE(log.events.size(), 2);
        QVERIFY(server_->uploads().all().empty());
        const auto lines = sink_->lines();
        // Matched by containment, since the captured line goes on after the row's text.
        QVERIFY(std::ranges::any_of(lines, [&](const std::string& logged) {
            return QString::fromStdString(logged).contains(line);
        }));
        QCOMPARE(sink_->count(kUploadFailure), 0);

        // The next login works. (A login whose browser was not opened has listened already.)
        browser_->opens = true;
        // Cleared so port_of_login(1) refers to the new login.
        browser_->ports.clear();
        // Restores free-port options, undoing the occupied port of the port row.
        prepare(model);
        model.triggerLogin();
        const int port = port_of_login(1);
        QVERIFY(port > 0);
        QCOMPARE(post_server_login(port, "tok"), 204);
        // Exactly one success with the new token.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.count(QString::fromStdString(
                                      "loginSuccessful[" + server_->base_url() + "|tok|in|idle]")),
                                  1, kWaitMs);
    }
};

int main(int argc, char** argv) {
    // Runs under QCoreApplication: the model needs an event loop but no GUI.
    return orvik::testing::run_qt_test<LoginTest, QCoreApplication>(argc, argv);
}
#include "login_test.moc"
