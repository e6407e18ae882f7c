// The window, the main page, the login page and the device page, loaded from the program's
// resource against a members' server: what runs at start logged in and logged out, the
// navigation list and the cards by window width, the logout from every page, the browser login
// from the login page to the device page, and the device cards.

#include <httplib.h>

#include <QApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlListReference>
#include <QQuickItem>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "model_test_support.hpp"
#include "models/login.hpp"
#include "models/owners.hpp"
#include "models/two_factor.hpp"
#include "page_fixture.hpp"
#include "qt_test_main.hpp"

namespace {

using nlohmann::json;
using orvik::testing::Gate;
using orvik::testing::icon_png;
using orvik::testing::PageFixture;

constexpr const char* kToken = "page-token";
constexpr const char* kOwners = "GET /api/owner/other";
constexpr const char* kUpload = "POST /api/device/computer";
constexpr const char* kEol = "GET /api/eol";
constexpr const char* kDevices = "GET /api/my-orvik";
constexpr const char* kCodes = "GET /api/one-time-password";

constexpr const char* kLoginText =
    "Zum Anmelden musst du einfach nur den Button unten klicken. Der Rest passiert automatisch.";
constexpr const char* kLoginStartedText =
    "Der Login wurde gestartet, bitte schau in deinem Browser nach.";

// The window sizes of the tests, in Kirigami's grid units: a narrow window shows one column, a
// wide one the main page and the page opened from it side by side.
QSize narrow_window() {
    const int unit = PageFixture::grid_unit();
    return {unit * 30, unit * 40};
}
QSize wide_window() {
    const int unit = PageFixture::grid_unit();
    return {unit * 65, unit * 40};
}

// What the members' server answers one account (by its token): its devices, its codes and the
// other members it sees, as JSON texts.
struct AccountAnswers {
    std::string devices;
    std::string codes;
    std::string owners;
};

// The members' server: owners, uploads, end-of-support list, codes, and the device list whose
// answer the test sets (and can hold back). An account set for a token gets its own devices,
// codes and owners.
class MembersAnswers {
public:
    void set_account(const std::string& token, AccountAnswers answers) {
        const std::lock_guard lock(mutex_);
        accounts_["Bearer " + token] = std::move(answers);
    }

    void set_devices(int status, std::string body) {
        const std::lock_guard lock(mutex_);
        devices_status_ = status;
        devices_body_ = std::move(body);
    }
    Gate& devices_gate() noexcept { return devices_gate_; }

    void install(httplib::Server& server) {
        const auto json_answer = [](std::string body) {
            return [body](const httplib::Request&, httplib::Response& response) {
                response.set_content(body, "application/json");
            };
        };
        // The account's own answer, else `fallback`.
        const auto account_answer = [this](std::string AccountAnswers::* member,
                                           std::string fallback) {
            return [this, member, fallback](const httplib::Request& request,
                                            httplib::Response& response) {
                const std::lock_guard lock(mutex_);
                const auto account = accounts_.find(request.get_header_value("Authorization"));
                response.set_content(
                    account != accounts_.end() ? account->second.*member : fallback,
                    "application/json");
            };
        };
        server.Get("/api/owner/other", account_answer(&AccountAnswers::owners, "[]"));
        server.Get("/api/eol", json_answer("{}"));
        server.Get("/api/one-time-password",
                   account_answer(&AccountAnswers::codes,
                                  R"({"myOneTimePasswords":[],"sharedOneTimePasswords":[]})"));
        server.Get(R"(/api/icons/.*)",
                   [png = icon_png()](const httplib::Request&, httplib::Response& response) {
                       response.set_content(png, "image/png");
                   });
        server.Post(
            "/api/device/computer",
            [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        server.Get(
            "/api/my-orvik", [this](const httplib::Request& request, httplib::Response& response) {
                devices_gate_.wait(orvik::testing::kPageWait);
                const std::lock_guard lock(mutex_);
                const auto account = accounts_.find(request.get_header_value("Authorization"));
                if (account != accounts_.end()) {
                    response.set_content(account->second.devices, "application/json");
                    return;
                }
                response.status = devices_status_;
                response.set_content(devices_body_, "application/json");
            });
    }

private:
    std::mutex mutex_;
    int devices_status_ = 200;
    std::string devices_body_ = "[]";
    std::map<std::string, AccountAnswers> accounts_;
    Gate devices_gate_{true};
};

json device(const std::string& type, const std::string& manufacturer, const std::string& model,
            double storage, double ram, const std::string& cpu, const std::string& os_name,
            const std::string& os_version) {
    return {{"id", manufacturer + model},
            {"type", type},
            {"model", model},
            {"manufacturer", manufacturer},
            {"storage", storage},
            {"ram", ram},
            {"cpu", {{"model", cpu}}},
            {"os", {{"name", os_name}, {"version", os_version}}},
            {"eol", "2027-01-01"}};
}

json owner(std::int64_t id, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"email", name + "@orvik.example"},
            {"isAdmin", false},
            {"profilePicture", ""}};
}

// A code whose icon the server has.
json code(std::int64_t id, const std::string& issuer, const std::string& secret) {
    return {{"id", id},
            {"accountName", "me"},
            {"accountIssuer", issuer},
            {"secretKey", secret},
            {"canEdit", true},
            {"brandIcon", issuer + ".png"},
            {"simpleIcon", ""},
            {"brandIconSimilarity", 0.9},
            {"simpleIconSimilarity", 0.0}};
}

// An account's codes: one own code and one a member shares.
std::string codes_of(const std::string& own_issuer, const std::string& own_secret,
                     const std::string& shared_issuer, const json& sharer) {
    json own = code(1, own_issuer, own_secret);
    own["sharedWith"] = json::array();
    json shared = code(2, shared_issuer, "MFRGGZDFMZTWQ2LK");
    shared["sharedBy"] = sharer;
    return json{{"myOneTimePasswords", json::array({own})},
                {"sharedOneTimePasswords", json::array({shared})}}
        .dump();
}

QString text_property(const QObject* object, const char* name = "text") {
    return object != nullptr ? object->property(name).toString() : QString("<missing>");
}

}  // namespace

class MainPagesTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PageFixture> fixture_;
    std::shared_ptr<MembersAnswers> answers_;
    std::string server_url_;

    // Starts the members' server, stores the login (or none) and loads the window at `size`.
    bool start(bool logged_in, QSize size) {
        answers_->install(fixture_->server().server());
        server_url_ = fixture_->start_server();
        if (!fixture_->store_login(logged_in ? server_url_ : "", logged_in ? kToken : "")) {
            return false;
        }
        return fixture_->load(QString::fromUtf8(orvik::testing::kMainAppDocument), size);
    }

    QObject* pageStack() const { return fixture_->root()->property("pageStack").value<QObject*>(); }
    int depth() const { return pageStack()->property("depth").toInt(); }
    QQuickItem* lastPage() const { return pageStack()->property("lastItem").value<QQuickItem*>(); }
    QString lastPageName() const {
        QQuickItem* page = lastPage();
        return page != nullptr ? page->objectName() : QString();
    }
    // The page in the stack's first column.
    QObject* firstPage() const {
        const QQmlListReference pages(pageStack(), "items");
        return pages.count() > 0 ? pages.at(0) : nullptr;
    }
    bool wideMode() const { return pageStack()->property("wideMode").toBool(); }
    orvik::desktop::Login* login() const {
        return fixture_->find_as<orvik::desktop::Login>("login");
    }

    // Whether the item with that object name is shown (itself and every ancestor visible) inside
    // the window: a page of another column of a narrow window is visible but out of view.
    bool shown(const QString& object_name) const {
        return PageFixture::in_view(qobject_cast<QQuickItem*>(fixture_->find(object_name)));
    }
    // The object names among `names` that are shown.
    QStringList shown_among(const QStringList& names) const {
        QStringList result;
        for (const QString& name : names) {
            if (shown(name)) {
                result.push_back(name);
            }
        }
        return result;
    }
    bool actionVisible(const QString& object_name) const {
        QObject* action = fixture_->find_action(object_name);
        return action != nullptr && action->property("visible").toBool();
    }

    // Goes back to the main page, as the back button of a narrow window does; the page stack
    // slides it into view.
    void showMainPage() const { pageStack()->setProperty("currentIndex", 0); }
    // The navigation entries and cards shown on the main page (in a narrow window, once it has
    // been brought back into view).
    QStringList shownNavigation() const {
        if (!wideMode()) {
            showMainPage();
        }
        return shown_among(navigation_ + cards_);
    }

    bool waitForRequests(const char* request, int count) const {
        return PageFixture::wait_until(
            [&] { return fixture_->count_requests(QString::fromUtf8(request)) >= count; });
    }

    // The cards of the device page, by their title.
    std::map<QString, QQuickItem*> deviceCards() const {
        std::map<QString, QQuickItem*> cards;
        for (QObject* card : fixture_->find_all(
                 [](QObject* object) { return object->objectName() == "deviceCard"; })) {
            auto* item = qobject_cast<QQuickItem*>(card);
            if (item == nullptr || !PageFixture::shown(item)) {
                continue;
            }
            const QObject* title = nullptr;
            for (QObject* found : fixture_->find_all(
                     [](QObject* object) { return object->objectName() == "deviceTitle"; }, card)) {
                title = found;
            }
            cards.emplace(text_property(title), item);
        }
        return cards;
    }
    // The texts of a card's labels that are shown, by object name ("deviceOs", ...).
    QStringList cardTexts(QQuickItem* card) const {
        QStringList texts;
        for (const char* name : {"deviceOs", "deviceCpu", "deviceRam", "deviceStorage"}) {
            for (QObject* label : fixture_->find_all(
                     [name](QObject* object) { return object->objectName() == name; }, card)) {
                if (PageFixture::shown(qobject_cast<QQuickItem*>(label))) {
                    texts.push_back(QString::fromUtf8(name) + "=" + text_property(label));
                }
            }
        }
        return texts;
    }
    // The headings shown in a card's content, in order.
    QStringList cardHeadings(QQuickItem* card) const {
        QStringList headings;
        for (const char* heading :
             {"Betriebssystem", "Prozessor", "Arbeitsspeicher", "Speicherplatz"}) {
            if (!fixture_->find_by_text(QString::fromUtf8(heading), true, card).empty()) {
                headings.push_back(QString::fromUtf8(heading));
            }
        }
        return headings;
    }

    // "manufacturer model" of each row of the device model of `page`.
    QStringList deviceModelTitles(QObject* page) const {
        QStringList titles;
        QObject* model = modelOf(page, "orvik::desktop::Orvik");
        auto* devices =
            model != nullptr ? model->property("devices").value<QAbstractListModel*>() : nullptr;
        if (devices == nullptr) {
            return titles;
        }
        const auto roles = devices->roleNames();
        const int manufacturer = roles.key("manufacturer", -1);
        const int name = roles.key("model", -1);
        for (int row = 0; row < devices->rowCount(); ++row) {
            const QModelIndex index = devices->index(row, 0);
            titles.push_back(devices->data(index, manufacturer).toString() + " " +
                             devices->data(index, name).toString());
        }
        return titles;
    }

    // The titles of the device cards of `page`.
    QStringList deviceTitles(QObject* page) const {
        QStringList titles;
        for (QObject* title : fixture_->find_all(
                 [](QObject* object) { return object->objectName() == "deviceTitle"; }, page)) {
            titles.push_back(text_property(title));
        }
        return titles;
    }
    // The issuers of the code cards of `page`.
    QStringList codeIssuers(QObject* page) const {
        QStringList issuers;
        for (QObject* card : fixture_->find_by_class("TotpCard", page)) {
            issuers.push_back(card->property("accountIssuer").toString());
        }
        issuers.sort();
        return issuers;
    }
    // The one object of class `class_name` on `page`, or null.
    QObject* modelOf(QObject* page, const QString& class_name) const {
        const auto found = fixture_->find_by_class(class_name, page);
        return found.size() == 1 ? found.front() : nullptr;
    }
    static orvik::desktop::Owners* owners() {
        const int type = qmlTypeId("cloud.kelvane.orvik", 1, 0, "Owners");
        return PageFixture::engine().singletonInstance<orvik::desktop::Owners*>(type);
    }

    const QStringList navigation_{"loginDelegate", "updateDelegate", "orvikDelegate",
                                  "twoFactorDelegate"};
    const QStringList cards_{"loginCard", "updateCard", "orvikCard", "twoFactorCard"};

private slots:
    void init() {
        answers_ = std::make_shared<MembersAnswers>();
        fixture_ = std::make_unique<PageFixture>();
    }
    void cleanup() {
        answers_->devices_gate().open();
        const bool clean = fixture_->no_warnings();
        fixture_.reset();
        QVERIFY2(clean, "Qt warnings while the pages ran (see above)");
    }

    void startLoggedInLoadsOwnersUploadsAndChecksEndOfSupport() {
        QVERIFY(start(true, narrow_window()));
        QVERIFY(waitForRequests(kOwners, 1));
        QVERIFY(waitForRequests(kUpload, 1));
        QVERIFY(waitForRequests(kEol, 1));
        for (const auto& request : fixture_->server().requests()) {
            QCOMPARE(QString::fromStdString(request.authorization),
                     QString("Bearer %1").arg(kToken));
        }

        // Nothing else ran: opening the device page adds its one load and nothing more.
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QVERIFY(waitForRequests(kDevices, 1));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("OrvikPage"), 10'000);
        const QStringList seen = fixture_->seen_requests();
        QCOMPARE(seen.count(kOwners), 1);
        QCOMPARE(seen.count(kUpload), 1);
        QCOMPARE(seen.count(kEol), 1);
        QCOMPARE(seen.count(kDevices), 1);
        QCOMPARE(seen.size(), 4);
    }

    void windowAndMainPageShowTheirTitlesAndSize() {
        QVERIFY(start(false, wide_window()));
        QCOMPARE(fixture_->window()->title(), QString("Orvik"));
        const int unit = PageFixture::grid_unit();
        QVERIFY(unit > 0);
        QCOMPARE(fixture_->window()->minimumSize(), QSize(unit * 20, unit * 20));
        QObject* main = fixture_->find("MainPage");
        QVERIFY(main != nullptr);
        QCOMPARE(text_property(main, "title"), QString("Orvik"));
        QCOMPARE(main->property("login").value<QObject*>(), static_cast<QObject*>(login()));
        QCOMPARE(depth(), 1);
        QCOMPARE(lastPage(), qobject_cast<QQuickItem*>(main));
        // Only one Login in the whole window.
        QCOMPARE(fixture_->find_by_class("orvik::desktop::Login").size(), std::size_t{1});
    }

    void cardsInfoTexts() {
        QVERIFY(start(false, narrow_window()));
        const std::map<QString, QString> infos{
            {"loginCard",
             "Hier kannst du dich bei Orvik anmelden um alle Features zu nutzen die den Server "
             "brauchen. Dazu zählt das automatische Inventar und auch der Zwei Faktor Dienst"},
            {"updateCard",
             "Hier kannst du deinen Laptop aktuell halten. Einfach aufmachen, schauen ob es "
             "Updates gibt, installieren und etwas warten. Danach ist dein Laptop auf dem "
             "neuesten Stand."},
            {"orvikCard",
             "Hier kannst du dir alle deine Geräte anschauen, sei es dein Laptop oder ein "
             "Smartphone. Du bekommst Informationen zum Gerät und kannst auch schauen ob du bald "
             "ein neues brauchst."},
            {"twoFactorCard",
             "Du brauchst einen Zwei Faktor Code? Dann bist du hier genau richtig. Such einfach "
             "die entsprechende Website raus, kopier dir den Code und los gehts."}};
        const std::map<QString, QString> titles{{"loginCard", "Anmelden"},
                                                {"updateCard", "Updates"},
                                                {"orvikCard", "Meine Geräte"},
                                                {"twoFactorCard", "Zwei Faktor Codes"}};
        for (const auto& [name, info] : infos) {
            QObject* card = fixture_->find(name);
            QVERIFY2(card != nullptr, qPrintable(name));
            QCOMPARE(card->property("info").toString(), info);
            QCOMPARE(card->property("title").toString(), titles.at(name));
            // The texts on the card itself.
            QCOMPARE(fixture_->find_by_text(info, false, card).size(), std::size_t{1});
            QCOMPARE(fixture_->find_by_text(titles.at(name), false, card).size(), std::size_t{1});
        }
        // The navigation list is built once the window shows two columns.
        QVERIFY(fixture_->resize(wide_window()));
        QVERIFY(fixture_->trigger_action("updateAction"));
        QTRY_VERIFY_WITH_TIMEOUT(wideMode(), 10'000);
        const std::map<QString, QString> delegates{{"loginDelegate", "Anmelden"},
                                                   {"updateDelegate", "Updates"},
                                                   {"orvikDelegate", "Meine Geräte"},
                                                   {"twoFactorDelegate", "Zwei Faktor Codes"}};
        for (const auto& [name, text] : delegates) {
            QCOMPARE(text_property(fixture_->find(name)), text);
        }
    }

    void navigationByWidthAndLogin_data() {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QStringList>("shownItems");

        // With the main page alone the stack is never in wide mode: the cards show.
        QTest::newRow("logged out, wide, main page alone")
            << false << true << "" << QStringList{"loginCard", "updateCard"};
        QTest::newRow("logged in, narrow, main page alone")
            << true << false << "" << QStringList{"updateCard", "orvikCard", "twoFactorCard"};
        QTest::newRow("logged out, narrow, main page alone")
            << false << false << "" << QStringList{"loginCard", "updateCard"};
        // A second page in a wide window: two columns, the list instead of the cards.
        QTest::newRow("logged out, wide, login page open")
            << false << true << "loginCard" << QStringList{"loginDelegate", "updateDelegate"};
        QTest::newRow("logged in, wide, device page open")
            << true << true << "orvikCard"
            << QStringList{"updateDelegate", "orvikDelegate", "twoFactorDelegate"};
        // In a narrow window only the opened page shows.
        QTest::newRow("logged in, narrow, device page open")
            << true << false << "orvikCard" << QStringList{};
    }

    void navigationByWidthAndLogin() {
        QFETCH(bool, loggedIn);
        QFETCH(bool, wide);
        QFETCH(QString, opened);
        QFETCH(QStringList, shownItems);

        QVERIFY(start(loggedIn, wide ? wide_window() : narrow_window()));
        QCOMPARE(actionVisible("logoutAction"), loggedIn);
        if (!opened.isEmpty()) {
            auto* card = qobject_cast<QQuickItem*>(fixture_->find(opened));
            QVERIFY(fixture_->click(card));
            QTRY_COMPARE_WITH_TIMEOUT(depth(), 2, 10'000);
            // The card's action is checked while its page is open.
            QTRY_VERIFY_WITH_TIMEOUT(card->property("highlighted").toBool(), 10'000);
        }
        QCOMPARE(wideMode(), wide && !opened.isEmpty());
        // In a narrow window the opened page slides over the main page.
        QTRY_COMPARE_WITH_TIMEOUT(shown_among(navigation_ + cards_), shownItems, 10'000);
        if (wideMode()) {
            // The main page and the opened page side by side.
            QVERIFY(shown("MainPage"));
            QVERIFY(PageFixture::shown(lastPage()));
            QCOMPARE(pageStack()
                         ->property("columnView")
                         .value<QObject*>()
                         ->property("columnResizeMode")
                         .toInt(),
                     1);  // Kirigami.ColumnView.DynamicColumns
        } else {
            QCOMPARE(pageStack()
                         ->property("columnView")
                         .value<QObject*>()
                         ->property("columnResizeMode")
                         .toInt(),
                     2);  // Kirigami.ColumnView.SingleColumn
        }
    }

    // The cards are built for one column, the navigation list the first time two columns show;
    // then each shows in its mode.
    void resizingSwitchesBetweenListAndCards() {
        const auto built = [this] {
            QStringList layouts;
            for (const char* layout : {"navigationList", "cardsLayout"}) {
                if (fixture_->find(QString::fromUtf8(layout)) != nullptr) {
                    layouts.push_back(QString::fromUtf8(layout));
                }
            }
            return layouts;
        };
        QVERIFY(start(true, wide_window()));
        QCOMPARE(built(), QStringList{"cardsLayout"});
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QTRY_VERIFY_WITH_TIMEOUT(wideMode(), 10'000);
        QCOMPARE(built(), (QStringList{"navigationList", "cardsLayout"}));
        QTRY_COMPARE_WITH_TIMEOUT(
            shown_among(navigation_ + cards_),
            (QStringList{"updateDelegate", "orvikDelegate", "twoFactorDelegate"}), 10'000);
        // The entry of the open page is highlighted.
        QVERIFY(fixture_->find("orvikDelegate")->property("highlighted").toBool());

        QVERIFY(fixture_->resize(narrow_window()));
        QTRY_VERIFY_WITH_TIMEOUT(!wideMode(), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(
            shownNavigation(), (QStringList{"updateCard", "orvikCard", "twoFactorCard"}), 10'000);
        QVERIFY(fixture_->find("orvikCard")->property("highlighted").toBool());

        QVERIFY(fixture_->resize(wide_window()));
        QTRY_VERIFY_WITH_TIMEOUT(wideMode(), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(
            shownNavigation(),
            (QStringList{"updateDelegate", "orvikDelegate", "twoFactorDelegate"}), 10'000);
        QCOMPARE(built(), (QStringList{"navigationList", "cardsLayout"}));
    }

    void pagePoolReusesItsPages() {
        QVERIFY(start(false, wide_window()));
        QVERIFY(fixture_->trigger_action("loginAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("LoginPage"), 10'000);
        QQuickItem* first = lastPage();
        QVERIFY(first->property("login").value<QObject*>() == login());
        // A navigation entry opens the same page again.
        auto* entry = qobject_cast<QQuickItem*>(fixture_->find("loginDelegate"));
        QTRY_VERIFY_WITH_TIMEOUT(PageFixture::shown(entry), 10'000);
        QVERIFY(fixture_->click(entry));
        QCOMPARE(lastPage(), first);
        QCOMPARE(depth(), 2);
    }

    void logoutFromEachPage_data() {
        QTest::addColumn<QString>("openAction");
        QTest::addColumn<QString>("openedPage");
        QTest::addColumn<QString>("pageAfter");
        QTest::addColumn<int>("depthAfter");

        QTest::newRow("main page alone") << ""
                                         << "MainPage"
                                         << "MainPage" << 1;
        QTest::newRow("device page") << "orvikAction"
                                     << "OrvikPage"
                                     << "LoginPage" << 2;
        QTest::newRow("two-factor page") << "twoFactorAction"
                                         << "TwoFactorPage"
                                         << "LoginPage" << 2;
        QTest::newRow("updates page") << "updateAction"
                                      << "UpdatesPage"
                                      << "UpdatesPage" << 2;
    }

    void logoutFromEachPage() {
        QFETCH(QString, openAction);
        QFETCH(QString, openedPage);
        QFETCH(QString, pageAfter);
        QFETCH(int, depthAfter);

        QVERIFY(start(true, wide_window()));
        if (!openAction.isEmpty()) {
            QVERIFY(fixture_->trigger_action(openAction));
        }
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), openedPage, 10'000);
        QQuickItem* before = lastPage();

        QVERIFY(actionVisible("logoutAction"));
        QVERIFY(fixture_->trigger_action("logoutAction"));

        QCOMPARE(login()->loggedIn(), false);
        QVERIFY(orvik::load_config() == orvik::OrvikConfiguration{});
        QCOMPARE(lastPageName(), pageAfter);
        QCOMPARE(depth(), depthAfter);
        QCOMPARE(lastPage() == before, pageAfter == openedPage);
        if (pageAfter == "LoginPage") {
            // A new login page with the window's Login and the first text.
            QCOMPARE(lastPage()->property("login").value<QObject*>(),
                     static_cast<QObject*>(login()));
            QCOMPARE(text_property(fixture_->find("loginMessage", true)), QString(kLoginText));
        }
        // The entries that need a login are gone at once, the login entry is back.
        QVERIFY(!actionVisible("logoutAction"));
        const QStringList loggedOutEntries = wideMode()
                                                 ? QStringList{"loginDelegate", "updateDelegate"}
                                                 : QStringList{"loginCard", "updateCard"};
        QTRY_COMPARE_WITH_TIMEOUT(shownNavigation(), loggedOutEntries, 10'000);
    }

    void loginFromTheLoginPageLeadsToTheDevicePage() {
        answers_->set_devices(200, json::array({device("computer", "Lenovo", "ThinkPad", 512, 16,
                                                       "Ryzen", "Arch Linux", "rolling")})
                                       .dump());
        QVERIFY(start(false, narrow_window()));
        QCOMPARE(fixture_->prepare_logins(), 1);

        QVERIFY(fixture_->click(qobject_cast<QQuickItem*>(fixture_->find("loginCard"))));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("LoginPage"), 10'000);
        QQuickItem* loginPage = lastPage();
        QCOMPARE(text_property(loginPage, "title"), QString("Anmelden"));
        QObject* message = fixture_->find("loginMessage", true);
        QCOMPARE(text_property(message), QString(kLoginText));
        QVERIFY(shown("loginMessage"));
        QVERIFY(!shown("loginBusyIndicator"));
        QVERIFY(actionVisible("startLoginAction"));
        QCOMPARE(text_property(fixture_->find_action("startLoginAction")),
                 QString("Login starten"));

        // Starting the login: the text changes, the action gives way to the busy indicator.
        QVERIFY(fixture_->trigger_action("Login starten"));
        QCOMPARE(text_property(message), QString(kLoginStartedText));
        QVERIFY(login()->loginInProgress());
        QVERIFY(!actionVisible("startLoginAction"));
        QVERIFY(shown("loginBusyIndicator"));
        const int port = fixture_->wait_for_login_port(1);
        QVERIFY(port > 0);
        // The callback listens first; the page is opened while it does.
        QVERIFY(fixture_->logins().opened_pages.wait_for(1, std::chrono::milliseconds(10'000)));
        QCOMPARE(fixture_->logins().opened_pages.all(),
                 std::vector<std::string>{server_url_ + "/desktop-login"});
        QVERIFY(fixture_->seen_requests().isEmpty());

        // The server's login page posts the login to the callback.
        QCOMPARE(fixture_->post_login(port, server_url_, kToken), 204);
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("OrvikPage"), 10'000);
        QVERIFY(login()->loggedIn());
        QVERIFY(!login()->loginInProgress());
        QCOMPARE(depth(), 2);
        QCOMPARE(lastPage()->property("login").value<QObject*>(), static_cast<QObject*>(login()));
        QVERIFY(lastPage() != loginPage);

        // The new device page loads its devices; the owners are loaded, and the login model and
        // the main page each upload the inventory; the main page checks end of support.
        QTRY_COMPARE_WITH_TIMEOUT(deviceCards().size(), std::size_t{1}, 10'000);
        QVERIFY(waitForRequests(kUpload, 2));
        QVERIFY(waitForRequests(kEol, 1));
        QVERIFY(waitForRequests(kOwners, 1));
        const QStringList seen = fixture_->seen_requests();
        QCOMPARE(seen.count(kDevices), 1);
        QCOMPARE(seen.count(kOwners), 1);
        QCOMPARE(seen.count(kUpload), 2);
        QCOMPARE(seen.count(kEol), 1);
        for (const auto& request : fixture_->server().requests()) {
            QCOMPARE(QString::fromStdString(request.authorization),
                     QString("Bearer %1").arg(kToken));
        }
        // The start itself, logged out, ran neither an upload nor an end-of-support check: the
        // two uploads above are the only ones collected.
        const auto lines = fixture_->log_lines();
        QCOMPARE(std::ranges::count_if(lines,
                                       [](const std::string& line) {
                                           return line.ends_with("Collecting device info");
                                       }),
                 2);
        QCOMPARE(std::ranges::count_if(lines,
                                       [](const std::string& line) {
                                           return line.find("orvik_desktop::eol]") !=
                                                      std::string::npos &&
                                                  line.find("Failed") != std::string::npos;
                                       }),
                 0);

        // The main page follows the login.
        QVERIFY(actionVisible("logoutAction"));
        QTRY_COMPARE_WITH_TIMEOUT(
            shownNavigation(), (QStringList{"updateCard", "orvikCard", "twoFactorCard"}), 10'000);
    }

    // Logins and logouts of two accounts, twice over, from the pool's login page and from the
    // ones the logouts put in its place: every login leads to the device page of the navigation,
    // highlighted there, laid out like the main page, with one device load and the account's
    // devices, and the owners loaded once.
    void everyLoginLeadsToTheNavigationsDevicePage_data() {
        QTest::addColumn<bool>("wide");
        QTest::newRow("wide window") << true;
        QTest::newRow("narrow window") << false;
    }

    void everyLoginLeadsToTheNavigationsDevicePage() {
        QFETCH(bool, wide);
        constexpr const char* kNoCodes = R"({"myOneTimePasswords":[],"sharedOneTimePasswords":[]})";
        const std::vector<std::pair<std::string, QString>> accounts{
            {"account-a", "Lenovo ThinkPad"},
            {"account-b", "Apple iPad"},
            {"account-a", "Lenovo ThinkPad"},
            {"account-b", "Apple iPad"}};
        answers_->set_account(
            "account-a", {.devices = json::array({device("computer", "Lenovo", "ThinkPad", 512, 16,
                                                         "Ryzen", "Arch Linux", "rolling")})
                                         .dump(),
                          .codes = kNoCodes,
                          .owners = "[]"});
        answers_->set_account(
            "account-b",
            {.devices =
                 json::array({device("tablet", "Apple", "iPad", 64, 4, "M1", "iPadOS", "unknown")})
                     .dump(),
             .codes = kNoCodes,
             .owners = "[]"});
        QVERIFY(start(false, wide ? wide_window() : narrow_window()));
        QCOMPARE(fixture_->prepare_logins(), 1);
        QObject* main = fixture_->find("MainPage");
        QObject* orvikAction = fixture_->find_action("orvikAction");
        QVERIFY(main != nullptr && orvikAction != nullptr);
        QVERIFY(fixture_->trigger_action("loginAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("LoginPage"), 10'000);

        int logins = 0;
        for (const auto& [token, title] : accounts) {
            const QString round = QString("login %1").arg(logins + 1);
            QCOMPARE(lastPageName(), QString("LoginPage"));
            QVERIFY2(fixture_->trigger_action("startLoginAction", true, lastPage()),
                     qPrintable(round));
            const int port = fixture_->wait_for_login_port(++logins);
            QVERIFY2(port > 0, qPrintable(round));
            QCOMPARE(fixture_->post_login(port, server_url_, token), 204);

            QTRY_COMPARE_WITH_TIMEOUT(deviceTitles(lastPage()), QStringList{title}, 10'000);
            QVERIFY2(PageFixture::in_view(lastPage()), qPrintable(round));
            QCOMPARE(depth(), 2);
            QCOMPARE(firstPage(), main);
            // The navigation's own page, so its entry is highlighted.
            QVERIFY2(orvikAction->property("checked").toBool(), qPrintable(round));
            QObject* entry = fixture_->find(wide ? "orvikDelegate" : "orvikCard");
            QVERIFY2(entry != nullptr && entry->property("highlighted").toBool(),
                     qPrintable(round));
            // Laid out below the window's header, as the main page is.
            QTRY_COMPARE_WITH_TIMEOUT(
                lastPage()->mapToScene(QPointF(0, 0)).y(),
                qobject_cast<QQuickItem*>(main)->mapToScene(QPointF(0, 0)).y(), 10'000);
            QObject* busy = fixture_->find("devicesBusyIndicator", false, lastPage());
            QVERIFY(busy != nullptr && !busy->property("running").toBool());
            // One device load and one owners load per login.
            QVERIFY(waitForRequests(kOwners, logins));
            QCOMPARE(fixture_->count_requests(kDevices), logins);
            QCOMPARE(fixture_->count_requests(kOwners), logins);

            QVERIFY(fixture_->trigger_action("logoutAction"));
            QTRY_VERIFY_WITH_TIMEOUT(PageFixture::in_view(lastPage()), 10'000);
        }
        // The device requests carried each login's own token, in order.
        QStringList tokens;
        for (const auto& request : fixture_->server().requests()) {
            if (request.path == "/api/my-orvik") {
                tokens.push_back(QString::fromStdString(request.authorization));
            }
        }
        QCOMPARE(tokens, (QStringList{"Bearer account-a", "Bearer account-b", "Bearer account-a",
                                      "Bearer account-b"}));
    }

    void theMainPageStaysWhileItIsTheCurrentPage() {
        // In a narrow window the user went back to the main page, the login page still after it.
        QVERIFY(start(false, narrow_window()));
        QCOMPARE(fixture_->prepare_logins(), 1);
        QVERIFY(fixture_->trigger_action("loginAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("LoginPage"), 10'000);
        QVERIFY(fixture_->trigger_action("startLoginAction"));
        const int port = fixture_->wait_for_login_port(1);
        QVERIFY(port > 0);
        showMainPage();
        QObject* main = fixture_->find("MainPage");

        // The login replaces the login page, not the main page.
        QCOMPARE(fixture_->post_login(port, server_url_, kToken), 204);
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("OrvikPage"), 10'000);
        QCOMPARE(depth(), 2);
        QCOMPARE(firstPage(), main);

        // So does the logout, from the main page with the device page after it.
        showMainPage();
        QVERIFY(fixture_->trigger_action("logoutAction"));
        QCOMPARE(lastPageName(), QString("LoginPage"));
        QCOMPARE(depth(), 2);
        QCOMPARE(firstPage(), main);
    }

    void deviceCardsShowTheirTexts() {
        answers_->set_devices(
            200, json::array(
                     {device("computer", "Lenovo", "ThinkPad", 0, 15.5, "AMD Ryzen 7", "Arch Linux",
                             "Rolling"),
                      device("Computer", "Dell", "XPS", 256.25, 8, "Intel i5", "Ubuntu", "22.04"),
                      device("smartphone", "", "Pixel 7", 128, 8, "Tensor G2", "Android", "14")})
                     .dump());
        QVERIFY(start(true, wide_window()));
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QTRY_COMPARE_WITH_TIMEOUT(deviceCards().size(), std::size_t{3}, 10'000);
        QCOMPARE(text_property(lastPage(), "title"), QString("Meine Geräte"));
        QVERIFY(!fixture_->find_by_text("Meine Geräte", true, lastPage()).empty());

        const auto cards = deviceCards();
        const std::map<QString, QStringList> texts{
            {"Lenovo ThinkPad",
             {"deviceOs=Arch Linux", "deviceCpu=AMD Ryzen 7", "deviceRam=15.50 GB",
              "deviceStorage=0.00 GB"}},
            {"Dell XPS", {"deviceOs=Ubuntu 22.04", "deviceStorage=256.25 GB"}},
            {" Pixel 7", {"deviceOs=Android 14", "deviceStorage=128.00 GB"}}};
        for (const auto& [title, expected] : texts) {
            QVERIFY2(cards.contains(title), qPrintable(title));
            QCOMPARE(cardTexts(cards.at(title)), expected);
        }
        QCOMPARE(cardHeadings(cards.at("Lenovo ThinkPad")),
                 (QStringList{"Betriebssystem", "Prozessor", "Arbeitsspeicher", "Speicherplatz"}));
        QCOMPARE(cardHeadings(cards.at("Dell XPS")),
                 (QStringList{"Betriebssystem", "Speicherplatz"}));
        QCOMPARE(cardHeadings(cards.at(" Pixel 7")),
                 (QStringList{"Betriebssystem", "Speicherplatz"}));
        QVERIFY(!shown("loadingFailedMessage"));
        QVERIFY(!shown("devicesBusyIndicator"));
    }

    // Once a page has loaded, none of its busy indicators runs: a hidden one that ran would keep
    // the window drawing frames.
    void busyIndicatorsStopOnceLoaded_data() {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("model");  // the class of the page's model, if it loads
        QTest::addColumn<QString>("busy");   // the model's busy flag

        QTest::newRow("login page") << false << "loginAction"
                                    << "LoginPage"
                                    << ""
                                    << "";
        QTest::newRow("device page") << true << "orvikAction"
                                     << "OrvikPage"
                                     << "orvik::desktop::Orvik"
                                     << "isLoading";
        QTest::newRow("two-factor page") << true << "twoFactorAction"
                                         << "TwoFactorPage"
                                         << "orvik::desktop::OneTimePasswords"
                                         << "loading";
        QTest::newRow("updates page") << true << "updateAction"
                                      << "UpdatesPage"
                                      << "orvik::desktop::Updates"
                                      << "refreshing";
    }

    void busyIndicatorsStopOnceLoaded() {
        QFETCH(bool, loggedIn);
        QFETCH(QString, action);
        QFETCH(QString, page);
        QFETCH(QString, model);
        QFETCH(QString, busy);

        QVERIFY(start(loggedIn, wide_window()));
        QVERIFY(fixture_->trigger_action(action));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), page, 10'000);
        QQuickItem* opened = lastPage();
        if (!model.isEmpty()) {
            QObject* loader = modelOf(opened, model);
            QVERIFY(loader != nullptr);
            QVERIFY(PageFixture::wait_for_property(loader, busy.toUtf8().constData(), false));
        }
        const auto indicators = fixture_->find_all(
            [](QObject* object) { return object->inherits("QQuickBusyIndicator"); }, opened);
        QVERIFY(!indicators.empty());
        for (QObject* indicator : indicators) {
            QVERIFY2(!indicator->property("running").toBool(), qPrintable(indicator->objectName()));
            QVERIFY(!indicator->property("visible").toBool());
        }
    }

    // A logout leaves nothing of the account in the pages' models, and the pages of the pool
    // go; the next login, here of another account, loads its own devices and codes.
    void logoutForgetsTheAccountAndTheNextLoginLoadsAfresh() {
        constexpr const char* kOtherToken = "other-token";
        answers_->set_account(
            kToken, {.devices = json::array({device("computer", "Lenovo", "ThinkPad", 512, 16,
                                                    "Ryzen", "Arch Linux", "rolling")})
                                    .dump(),
                     .codes = codes_of("GitHub", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "Mastodon",
                                       owner(4, "Marie")),
                     .owners = json::array({owner(4, "Marie")}).dump()});
        answers_->set_account(
            kOtherToken,
            {.devices =
                 json::array({device("tablet", "Apple", "iPad", 64, 4, "M1", "iPadOS", "unknown")})
                     .dump(),
             .codes = codes_of("Nextcloud", "JBSWY3DPEHPK3PXP", "Bank", owner(5, "Lukas")),
             .owners = json::array({owner(5, "Lukas"), owner(6, "Anna")}).dump()});
        // One request per connection: the engine outlives the fixture, and its idle connections
        // (the icons') would keep the server's threads waiting when the server stops.
        fixture_->server().server().set_keep_alive_max_count(1);
        QVERIFY(start(true, wide_window()));
        QCOMPARE(fixture_->prepare_logins(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(owners()->owners()->rowCount(), 1, 10'000);

        // Account A's devices and codes, each on its page of the pool.
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QTRY_COMPARE_WITH_TIMEOUT(deviceTitles(lastPage()), QStringList{"Lenovo ThinkPad"}, 10'000);
        const QPointer<QQuickItem> devicePage = lastPage();
        const QPointer<QObject> devices = modelOf(devicePage, "orvik::desktop::Orvik");
        QVERIFY(devices != nullptr);
        QVERIFY(fixture_->trigger_action("twoFactorAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("TwoFactorPage"), 10'000);
        const QPointer<QQuickItem> codesPage = lastPage();
        QTRY_COMPARE_WITH_TIMEOUT(codeIssuers(codesPage), (QStringList{"GitHub", "Mastodon"}),
                                  10'000);
        const QPointer<orvik::desktop::OneTimePasswords> codes =
            qobject_cast<orvik::desktop::OneTimePasswords*>(
                modelOf(codesPage, "orvik::desktop::OneTimePasswords"));
        QVERIFY(codes != nullptr);
        for (QObject* icon : fixture_->find_all(
                 [](QObject* object) { return object->objectName() == "icon"; }, codesPage)) {
            QTRY_COMPARE_WITH_TIMEOUT(icon->property("status").toInt(), 1 /* Image.Ready */,
                                      10'000);
        }

        // The logout empties every model at once, secrets included.
        QVERIFY(fixture_->trigger_action("logoutAction"));
        QCOMPARE(lastPageName(), QString("LoginPage"));
        QVERIFY(devices.isNull() ||
                devices->property("devices").value<QAbstractListModel*>()->rowCount() == 0);
        QVERIFY(codes.isNull() || (codes->myOneTimePasswords()->rowCount() == 0 &&
                                   codes->sharedOneTimePasswords().isEmpty()));
        QCOMPARE(owners()->owners()->rowCount(), 0);
        // The pool's pages go.
        QTRY_VERIFY_WITH_TIMEOUT(devicePage.isNull() && codesPage.isNull(), 10'000);
        for (const std::string& line : fixture_->log_lines()) {
            QVERIFY2(!line.starts_with("WARN"), line.c_str());
        }

        // Account B logs in: the pages show B's data, loaded with B's token.
        QVERIFY(fixture_->trigger_action("startLoginAction", true, lastPage()));
        const int port = fixture_->wait_for_login_port(1);
        QVERIFY(port > 0);
        QCOMPARE(fixture_->post_login(port, server_url_, kOtherToken), 204);
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("OrvikPage"), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(deviceModelTitles(lastPage()), QStringList{"Apple iPad"}, 10'000);
        QVERIFY(fixture_->trigger_action("twoFactorAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("TwoFactorPage"), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(codeIssuers(lastPage()), (QStringList{"Bank", "Nextcloud"}),
                                  10'000);
        QVERIFY(lastPage() != codesPage);
        for (QObject* icon : fixture_->find_all(
                 [](QObject* object) { return object->objectName() == "icon"; }, lastPage())) {
            QTRY_COMPARE_WITH_TIMEOUT(icon->property("status").toInt(), 1 /* Image.Ready */,
                                      10'000);
        }
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QTRY_COMPARE_WITH_TIMEOUT(lastPageName(), QString("OrvikPage"), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(deviceModelTitles(lastPage()), QStringList{"Apple iPad"}, 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(owners()->owners()->rowCount(), 2, 10'000);
        QCOMPARE(fixture_->count_requests(kCodes), 2);
    }

    void failedLoadShowsTheMessageAndRetries() {
        answers_->set_devices(500, R"({"error":"no"})");
        QVERIFY(start(true, wide_window()));
        QVERIFY(fixture_->trigger_action("orvikAction"));
        QTRY_VERIFY_WITH_TIMEOUT(shown("loadingFailedMessage"), 10'000);
        QObject* message = fixture_->find("loadingFailedMessage");
        QCOMPARE(text_property(message),
                 QString("Leider konnten deine Geräte nicht geladen werden."));
        QCOMPARE(message->property("type").toInt(), 3);  // Kirigami.MessageType.Error
        QVERIFY(!shown("devicesBusyIndicator"));
        QVERIFY(deviceCards().empty());

        // While the new load runs the message is hidden and the busy indicator shows.
        answers_->devices_gate().close();
        answers_->set_devices(
            200, json::array({device("tablet", "Apple", "iPad", 64, 4, "M1", "iPadOS", "unknown")})
                     .dump());
        QVERIFY(fixture_->trigger_action("Erneut versuchen"));
        QVERIFY(!shown("loadingFailedMessage"));
        QVERIFY(shown("devicesBusyIndicator"));
        QVERIFY(fixture_->find("devicesBusyIndicator")->property("running").toBool());
        QVERIFY(waitForRequests(kDevices, 2));
        answers_->devices_gate().open();

        QTRY_COMPARE_WITH_TIMEOUT(deviceCards().size(), std::size_t{1}, 10'000);
        QVERIFY(!shown("loadingFailedMessage"));
        QVERIFY(!shown("devicesBusyIndicator"));
        const auto cards = deviceCards();
        QVERIFY(cards.contains("Apple iPad"));
        QCOMPARE(cardTexts(cards.at("Apple iPad")),
                 (QStringList{"deviceOs=iPadOS", "deviceStorage=64.00 GB"}));
    }
};

int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<MainPagesTest, QApplication>(argc, argv);
}
#include "main_pages_test.moc"
