// The two-factor page and its code cards, loaded from the program's resource as the first page of a
// window, against a members' server of the test: the own and shared cards with their
// codes, icons and footers, the three dialogs (share with the member list, rename, delete) and
// what reaches the server, the confirmations, the copy on a click, and the card's 30-second
// window on the code generator's clock, which the test sets.

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model_test_support.hpp"
#include "models/otp.hpp"
#include "page_fixture.hpp"
#include "qt_test_main.hpp"

namespace {

using nlohmann::json;
using orvik::desktop::Otp;
using orvik::testing::icon_png;
using orvik::testing::PageFixture;

constexpr const char* kToken = "tok-page";
// The secret of RFC 6238's SHA-1 test vectors ("12345678901234567890").
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kPagesFolder = "qrc:/cloud/kelvane/orvik/qml/ui/pages";
constexpr std::int64_t kBigId = 9'000'000'000;  // beyond 32 bits

json owner(std::int64_t id, const std::string& name, const std::string& email) {
    return {
        {"id", id}, {"name", name}, {"email", email}, {"isAdmin", false}, {"profilePicture", ""}};
}

json anna() {
    return owner(2, "Anna Schäfer", "anna@orvik.example");
}
json lukas() {
    return owner(3, "Lukas Brandt", "lukas@orvik.example");
}
json marie() {
    return owner(4, "Marie Köhler", "marie@orvik.example");
}

json code(std::int64_t id, const std::string& account, const std::string& issuer,
          const std::string& secret, bool can_edit) {
    return {{"id", id},
            {"accountName", account},
            {"accountIssuer", issuer},
            {"secretKey", secret},
            {"canEdit", can_edit},
            {"brandIcon", issuer + ".png"},
            {"simpleIcon", "simple.png"},
            {"brandIconSimilarity", 0.9},
            {"simpleIconSimilarity", 0.1}};
}

// The members' server's data: the user's codes, the codes shared with the user and the other
// members. Renames, deletions and shares change it, so the page's reloads see them.
class MembersData {
public:
    MembersData() { reset(); }

    // Back to the sample data.
    void reset() {
        std::lock_guard lock(mutex_);
        changes_.clear();
        own_ = json::array({[] {
                                json c = code(7, "jonas@github", "GitHub", kRfcSecret, true);
                                c["sharedWith"] = json::array({anna()});
                                return c;
                            }(),
                            [] {
                                json c =
                                    code(kBigId, "jonas", "Nextcloud", "JBSWY3DPEHPK3PXP", true);
                                c["sharedWith"] = json::array();
                                return c;
                            }()});
        // Other members' codes; the server says one of them may be edited, which the page
        // must not offer.
        shared_ = json::array({[] {
                                   json c = code(30, "team", "Mastodon", "MFRGGZDFMZTWQ2LK", true);
                                   c["sharedBy"] = marie();
                                   return c;
                               }(),
                               [] {
                                   json c = code(31, "kasse", "Bank", "KRSXG5CTMVRXEZLU", false);
                                   c["sharedBy"] = lukas();
                                   return c;
                               }()});
        others_ = json::array({anna(), lukas(), marie()});
    }

    // Keeps only the own code with `id`, and no shared codes.
    void keep_only(std::int64_t id) {
        std::lock_guard lock(mutex_);
        json kept = json::array();
        for (const auto& c : own_) {
            if (c.at("id") == id) {
                kept.push_back(c);
            }
        }
        own_ = kept;
        shared_ = json::array();
    }

    // Answers GET "/api/one-time-password" with a server error page while `failing`.
    void fail_codes(bool failing) {
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }

    // Keeps the answers to GET "/api/one-time-password" back until release_codes().
    void hold_codes() { codes_gate_.close(); }
    void release_codes() { codes_gate_.open(); }

    // The changes asked so far, "METHOD /path body", in arrival order.
    [[nodiscard]] QStringList changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // Sets the secret of the own code with `id`.
    void set_secret(std::int64_t id, const std::string& secret) {
        std::lock_guard lock(mutex_);
        for (auto& c : own_) {
            if (c.at("id") == id) {
                c["secretKey"] = secret;
            }
        }
    }

    void install(httplib::Server& server) {
        const auto authorized = [](const httplib::Request& request) {
            return request.get_header_value("Authorization") == std::string("Bearer ") + kToken;
        };
        server.Get("/api/one-time-password", [this, authorized](const httplib::Request& request,
                                                                httplib::Response& response) {
            if (!authorized(request)) {
                response.status = 401;
                return;
            }
            codes_gate_.wait(orvik::testing::kPageWait);
            std::lock_guard lock(mutex_);
            if (failing_) {
                response.status = 500;
                response.set_content("<html><body>Internal error</body></html>", "text/html");
                return;
            }
            response.set_content(
                json{{"myOneTimePasswords", own_}, {"sharedOneTimePasswords", shared_}}.dump(),
                "application/json");
        });
        server.Get("/api/owner/other",
                   [this](const httplib::Request&, httplib::Response& response) {
                       std::lock_guard lock(mutex_);
                       response.set_content(others_.dump(), "application/json");
                   });
        server.Put(R"(/api/one-time-password/(\d+))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       std::lock_guard lock(mutex_);
                       note(request);
                       const auto id = std::stoll(request.matches[1]);
                       for (auto& c : own_) {
                           if (c.at("id") == id) {
                               c["accountName"] = json::parse(request.body).at("accountName");
                           }
                       }
                       response.status = 200;
                   });
        server.Delete(R"(/api/one-time-password/(\d+))",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          std::lock_guard lock(mutex_);
                          note(request);
                          const auto id = std::stoll(request.matches[1]);
                          json kept = json::array();
                          for (const auto& c : own_) {
                              if (c.at("id") != id) {
                                  kept.push_back(c);
                              }
                          }
                          own_ = kept;
                          response.status = 200;
                      });
        server.Post(R"(/api/one-time-password/(\d+)/share)",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard lock(mutex_);
                        note(request);
                        const auto id = std::stoll(request.matches[1]);
                        const json body = json::parse(request.body);
                        json members = json::array();
                        for (const auto& wanted : body.at("sharedWith")) {
                            for (const auto& other : others_) {
                                if (other.at("id") == wanted) {
                                    members.push_back(other);
                                }
                            }
                        }
                        for (auto& c : own_) {
                            if (c.at("id") == id) {
                                c["sharedWith"] = members;
                            }
                        }
                        response.status = 200;
                    });
        server.Get(R"(/api/icons/.*)",
                   [png = icon_png()](const httplib::Request&, httplib::Response& response) {
                       response.set_content(png, "image/png");
                   });
    }

private:
    // Needs `mutex_`.
    void note(const httplib::Request& request) {
        changes_.push_back(
            QString::fromStdString(request.method + " " + request.path + " " + request.body));
    }

    mutable std::mutex mutex_;
    QStringList changes_;
    orvik::testing::Gate codes_gate_{true};
    bool failing_ = false;
    json own_;
    json shared_;
    json others_;
};

// The window that shows the page, as the main window does: its own Login (reading the stored
// login) and the owners loaded when it is made.
constexpr const char* kWindowDocument = R"(import QtQuick
import org.kde.kirigami as Kirigami
import cloud.kelvane.orvik 1.0
import "%1"

Kirigami.ApplicationWindow {
    width: 1400
    height: 1000

    Login {
        id: login
        Component.onCompleted: Owners.load()
    }

    pageStack.initialPage: TwoFactorPage {
        login: login
    }

    // Another page in front of the codes, and back.
    function showAnotherPage() {
        pageStack.push(anotherPage);
    }
    function backToTheCodes() {
        pageStack.pop();
    }

    Kirigami.Page {
        id: anotherPage
        title: "Andere Seite"
        visible: false
    }
}
)";

// The process's Otp singleton.
Otp* otp_singleton() {
    const int type = qmlTypeId("cloud.kelvane.orvik", 1, 0, "Otp");
    return PageFixture::engine().singletonInstance<Otp*>(type);
}

// The code of `secret` at `milliseconds` past the epoch, as the cards should show it.
QString code_at(const char* secret, std::int64_t milliseconds) {
    const auto key = orvik::desktop::totp::decode_base32(secret);
    const auto text = orvik::desktop::totp::code_at(
        *key, orvik::desktop::totp::TimePoint(std::chrono::milliseconds(milliseconds)));
    return QString::fromStdString(*text);
}

// The time of the code generator (the cards' only clock), set by the test, in milliseconds since
// the epoch; how often it was read; and how far each reading moves it on.
struct TestClock {
    std::int64_t milliseconds = 59'000;
    std::int64_t step = 0;
    int reads = 0;
};

constexpr std::int64_t kWindow = 30'000;

}  // namespace

class TwoFactorPageTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PageFixture> fixture_;
    std::shared_ptr<MembersData> data_;
    std::shared_ptr<TestClock> clock_;
    std::string base_url_;

    QObject* page_ = nullptr;

    // Loads the window with the page.
    bool open_page() {
        if (!fixture_->load_text(
                "TwoFactorWindow.qml",
                QString::fromUtf8(kWindowDocument).arg(QLatin1String(kPagesFolder)))) {
            return false;
        }
        page_ = fixture_->find(QStringLiteral("TwoFactorPage"));
        // The members for the share dialog.
        return page_ != nullptr && fixture_->wait_until([this] {
            return fixture_->count_requests(QStringLiteral("GET /api/owner/other")) == 1;
        });
    }

    // Every code card, in the order of the page.
    [[nodiscard]] std::vector<QQuickItem*> cards() const {
        std::vector<QQuickItem*> found;
        for (QObject* object : fixture_->find_by_class(QStringLiteral("TotpCard"), page_)) {
            found.push_back(qobject_cast<QQuickItem*>(object));
        }
        return found;
    }

    [[nodiscard]] QQuickItem* card(const QString& issuer) const {
        for (QQuickItem* item : cards()) {
            if (item->property("accountIssuer").toString() == issuer) {
                return item;
            }
        }
        return nullptr;
    }

    [[nodiscard]] QObject* part_object(QObject* from, const QString& name) const {
        const auto found =
            fixture_->find_all([&](QObject* object) { return object->objectName() == name; }, from);
        return found.empty() ? nullptr : found.front();
    }
    [[nodiscard]] QQuickItem* part(QObject* from, const QString& name) const {
        return qobject_cast<QQuickItem*>(part_object(from, name));
    }

    [[nodiscard]] QString code_text(QQuickItem* card_item) const {
        QQuickItem* label = part(card_item, QStringLiteral("code"));
        return label ? label->property("text").toString() : QStringLiteral("<no code label>");
    }

    [[nodiscard]] QObject* dialog(const char* name) const {
        return fixture_->find(QString::fromLatin1(name));
    }

    // The confirmations the window shows, oldest first: the rows of Kirigami's list of passive
    // notifications (each stays for seconds, longer than a test needs).
    [[nodiscard]] QStringList notifications() const {
        QStringList texts;
        const auto managers =
            fixture_->find_by_class(QStringLiteral("PassiveNotificationsManager"));
        if (managers.empty()) {
            return {QStringLiteral("<no notification list>")};
        }
        const auto views =
            fixture_->find_by_class(QStringLiteral("QQuickListView"), managers.front());
        if (views.empty()) {
            return {QStringLiteral("<no notification list>")};
        }
        QObject* view = views.front();
        // The list makes the rows of new notifications when it next lays itself out.
        QMetaObject::invokeMethod(view, "forceLayout");
        for (int row = 0; row < view->property("count").toInt(); ++row) {
            QQuickItem* shown = nullptr;
            if (!QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, shown),
                                           Q_ARG(int, row)) ||
                shown == nullptr) {
                texts.push_back(QStringLiteral("<row %1 not shown>").arg(row));
                continue;
            }
            texts.push_back(shown->property("text").toString());
        }
        return texts;
    }

    // The rows of the share dialog: name -> switch.
    [[nodiscard]] std::vector<QQuickItem*> member_switches() const {
        std::vector<QQuickItem*> rows;
        for (QObject* object : fixture_->find_by_class(QStringLiteral("QQuickSwitchDelegate"))) {
            rows.push_back(qobject_cast<QQuickItem*>(object));
        }
        return rows;
    }

    [[nodiscard]] QQuickItem* member_switch(const QString& name) const {
        for (QQuickItem* row : member_switches()) {
            if (row->property("text").toString() == name) {
                return row;
            }
        }
        return nullptr;
    }

    // The changes asked of the server, "METHOD /path body".
    [[nodiscard]] QStringList changes() const { return data_->changes(); }

    bool wait_loaded() {
        return fixture_->wait_until([this] {
            return !oneTimePasswords()->property("loading").toBool() && cards().size() >= 1;
        });
    }

    // Takes the page out of sight (`away` true) or brings it back: "page" hides the page itself,
    // "window" the window, "page row" puts another page in front of it.
    bool set_away(const QString& how, bool away) {
        if (how == QStringLiteral("page")) {
            return page_->setProperty("visible", !away);
        }
        if (how == QStringLiteral("window")) {
            fixture_->window()->setVisible(!away);
            return true;
        }
        return QMetaObject::invokeMethod(fixture_->root(),
                                         away ? "showAnotherPage" : "backToTheCodes");
    }

    [[nodiscard]] QObject* oneTimePasswords() const {
        const auto found =
            fixture_->find_by_class(QStringLiteral("orvik::desktop::OneTimePasswords"), page_);
        return found.empty() ? nullptr : found.front();
    }

    bool click_footer_button(const QString& issuer, const char* button) {
        QQuickItem* item = card(issuer);
        return item != nullptr && fixture_->click(part(item, QString::fromLatin1(button)));
    }

private slots:
    void cleanupTestCase() {
        // A window's destruction purges the pixmap cache of what is no longer used, and the
        // scene graph frees the textures of the purged images at its next frame: two more
        // windows free those of the last page before the process ends.
        for (int round = 0; round < 2; ++round) {
            QQuickWindow window;
            window.resize(10, 10);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }
    }

    void init() {
        fixture_ = std::make_unique<PageFixture>();
        data_ = std::make_shared<MembersData>();
        data_->install(fixture_->server().server());
        // One request per connection: the engine outlives the fixture, and its idle connections
        // (the icons') would keep the server's threads waiting when the server stops.
        fixture_->server().server().set_keep_alive_max_count(1);
        base_url_ = fixture_->start_server();
        QVERIFY(fixture_->store_login(base_url_, kToken));
        // The code generator reads the test's clock.
        clock_ = std::make_shared<TestClock>();
        Otp* otp = otp_singleton();
        QVERIFY(otp != nullptr);
        otp->set_clock([clock = clock_] {
            ++clock->reads;
            const std::int64_t reading = clock->milliseconds;
            clock->milliseconds += clock->step;
            return orvik::desktop::totp::TimePoint(std::chrono::milliseconds(reading));
        });
    }

    void cleanup() {
        otp_singleton()->set_clock(&orvik::desktop::totp::now);
        page_ = nullptr;
        const bool quiet = fixture_->no_warnings();
        fixture_.reset();
        QVERIFY(quiet);
    }

    void cardsOfOwnAndSharedCodes() {
        QVERIFY(open_page());
        QCOMPARE(page_->property("title").toString(), QStringLiteral("Zwei-Faktor Codes"));
        QVERIFY(!fixture_->find_by_text(QStringLiteral("Meine Zwei-Faktor Codes"), true).empty());
        QVERIFY(wait_loaded());
        QVERIFY(!fixture_->find(QStringLiteral("loadingIndicator"), true));
        // One load per page.
        QCOMPARE(fixture_->count_requests(QStringLiteral("GET /api/one-time-password")), 1);

        // Own codes first, in server order; then the groups by the sharer's name.
        QStringList issuers;
        for (QQuickItem* item : cards()) {
            issuers.push_back(item->property("accountIssuer").toString());
        }
        QCOMPARE(issuers, (QStringList{"GitHub", "Nextcloud", "Bank", "Mastodon"}));
        QStringList headings;
        for (const char* name : {"Lukas Brandt", "Marie Köhler"}) {
            const QString heading = QStringLiteral("Geteilt von ") + QString::fromUtf8(name);
            if (!fixture_->find_by_text(heading, true).empty()) {
                headings.push_back(heading);
            }
        }
        QCOMPARE(headings.size(), 2);

        const QString host = QString::fromStdString(base_url_);
        QQuickItem* github = card(QStringLiteral("GitHub"));
        QCOMPARE(github->property("accountName").toString(), QStringLiteral("jonas@github"));
        QCOMPARE(github->property("host").toString(), host);
        QCOMPARE(github->property("otpId").toLongLong(), 7);
        QCOMPARE(github->property("sharedWithEmails").toStringList(),
                 QStringList{"anna@orvik.example"});
        QCOMPARE(card(QStringLiteral("Nextcloud"))->property("otpId").toLongLong(), kBigId);
        // The code of the secret at the generator's time (RFC 6238, 59 seconds).
        QCOMPARE(code_text(github), QStringLiteral("287082"));
        QCOMPARE(code_text(card(QStringLiteral("Bank"))), code_at("KRSXG5CTMVRXEZLU", 59'000));
        QCOMPARE(part(github, QStringLiteral("issuer"))->property("text").toString(),
                 QStringLiteral("GitHub"));
        QCOMPARE(part(github, QStringLiteral("accountName"))->property("text").toString(),
                 QStringLiteral("jonas@github"));

        for (QQuickItem* item : cards()) {
            const QString issuer = item->property("accountIssuer").toString();
            QCOMPARE(item->width(), 18.0 * PageFixture::grid_unit());  // 18 grid units
            // The icon: host and icon path, loaded from the server.
            QQuickItem* icon = part(item, QStringLiteral("icon"));
            QCOMPARE(icon->property("source").toUrl(),
                     QUrl(host + QStringLiteral("/api/icons/") + issuer + QStringLiteral(".png")));
            QTRY_COMPARE_WITH_TIMEOUT(icon->property("status").toInt(), 1 /* Image.Ready */,
                                      10'000);
            // Only own codes offer the footer, whatever the server says of shared ones.
            const bool own =
                issuer == QStringLiteral("GitHub") || issuer == QStringLiteral("Nextcloud");
            QCOMPARE(PageFixture::shown(part(item, QStringLiteral("cardFooter"))), own);
        }
    }

    void busyWhileLoading() {
        // The answer waits until the page has shown its busy indicator.
        data_->hold_codes();
        QVERIFY(open_page());
        QVERIFY(fixture_->find(QStringLiteral("loadingIndicator"), true) != nullptr);
        QVERIFY(cards().empty());
        data_->release_codes();
        QVERIFY(wait_loaded());
        QVERIFY(fixture_->find(QStringLiteral("loadingIndicator"), true) == nullptr);
    }

    void failedLoadShowsTheMessageAndRetries() {
        data_->fail_codes(true);
        QVERIFY(open_page());
        auto* message = fixture_->find_as<QQuickItem>(QStringLiteral("loadingFailedMessage"));
        QVERIFY(message != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(PageFixture::in_view(message), 10'000);
        QCOMPARE(message->property("text").toString(),
                 QStringLiteral("Leider konnten deine Zwei-Faktor Codes nicht geladen werden."));
        QCOMPARE(message->property("type").toInt(), 3);  // Kirigami.MessageType.Error
        QObject* retry = fixture_->find_action(QStringLiteral("Erneut versuchen"), true, message);
        QVERIFY(retry != nullptr);
        QVERIFY(fixture_->find(QStringLiteral("loadingIndicator"), true) == nullptr);
        QVERIFY(cards().empty());
        // The failure is logged once, by the codes model.
        const auto lines = fixture_->log_lines();
        QCOMPARE(std::ranges::count_if(lines,
                                       [](const std::string& line) {
                                           return line.starts_with(
                                               "ERROR orvik_desktop::models::two_factor] Failed "
                                               "to load the two-factor codes: ");
                                       }),
                 1);

        // The server works again: the action loads the codes, and the message goes.
        data_->fail_codes(false);
        QVERIFY(PageFixture::trigger(retry));
        QVERIFY(wait_loaded());
        QCOMPARE(cards().size(), std::size_t{4});
        QTRY_VERIFY_WITH_TIMEOUT(!PageFixture::in_view(message), 10'000);
        QCOMPARE(fixture_->count_requests(QStringLiteral("GET /api/one-time-password")), 2);
    }

    // A card's clock (its code and its strip) runs only while the card can be seen: hidden cards
    // would keep waking the program and redrawing the window. When the page is seen again, each
    // card catches up at once, before its next tick: the code of a window that began meanwhile
    // and the strip at the time elapsed, from one reading of the clock.
    void cardsTickOnlyWhileTheirPageIsSeen_data() {
        QTest::addColumn<QString>("away");
        QTest::newRow("page hidden") << QStringLiteral("page");
        QTest::newRow("window hidden") << QStringLiteral("window");
        QTest::newRow("another page in front") << QStringLiteral("page row");
    }

    void cardsTickOnlyWhileTheirPageIsSeen() {
        QFETCH(QString, away);
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        const std::vector<QQuickItem*> all = cards();
        QCOMPARE(all.size(), std::size_t{4});
        std::vector<QObject*> timers;
        for (QQuickItem* item : all) {
            QObject* timer = part_object(item, QStringLiteral("windowTimer"));
            QVERIFY(timer != nullptr);
            QVERIFY(timer->property("running").toBool());
            // From here on only catching up can change the card: its timer fires no more within
            // the test.
            timer->setProperty("interval", 3'600'000);
            timers.push_back(timer);
        }
        if (away == QStringLiteral("page row")) {
            // A narrow window shows one page at a time.
            QVERIFY(fixture_->resize(QSize(480, 1000)));
        }

        QVERIFY(set_away(away, true));
        for (QObject* timer : timers) {
            QTRY_VERIFY_WITH_TIMEOUT(!timer->property("running").toBool(), 5'000);
        }

        // Meanwhile a new window begins, 29.25 s ago.
        const std::int64_t now = 1'111'111'109'250;
        clock_->milliseconds = now;
        const int reads_before = clock_->reads;
        QVERIFY(set_away(away, false));
        for (QObject* timer : timers) {
            QTRY_VERIFY_WITH_TIMEOUT(timer->property("running").toBool(), 5'000);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            const QByteArray secret = all[i]->property("secretKey").toString().toLatin1();
            QCOMPARE(code_text(all[i]), code_at(secret.constData(), now));
            QCOMPARE(timers[i]->property("lastWindow").toLongLong(), now / kWindow);
            QCOMPARE(part(all[i], QStringLiteral("timeout"))->property("value").toDouble(), 29.25);
        }
        // One reading per card.
        QCOMPARE(clock_->reads, reads_before + static_cast<int>(all.size()));
    }

    void shareDialogSendsTheChosenMembers() {
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QObject* share = dialog("shareDialog");
        QVERIFY(share != nullptr);
        QVERIFY(!share->property("visible").toBool());
        QCOMPARE(share->property("title").toString(), QStringLiteral("Teilen mit…"));

        QVERIFY(click_footer_button(QStringLiteral("GitHub"), "shareButton"));
        QTRY_VERIFY(share->property("opened").toBool());
        QCOMPARE(share->property("otpId").toLongLong(), 7);
        QCOMPARE(share->property("accountIssuer").toString(), QStringLiteral("GitHub"));
        QCOMPARE(share->property("sharedWithEmails").toStringList(),
                 QStringList{"anna@orvik.example"});

        // One row per member, checked when the code is shared with that member.
        QTRY_COMPARE(member_switches().size(), std::size_t{3});
        QVERIFY(member_switch(QStringLiteral("Anna Schäfer"))->property("checked").toBool());
        QVERIFY(!member_switch(QStringLiteral("Lukas Brandt"))->property("checked").toBool());
        QVERIFY(!member_switch(QStringLiteral("Marie Köhler"))->property("checked").toBool());
        QQuickItem* list = fixture_->find_as<QQuickItem>(QStringLiteral("ownerList"));
        QVERIFY(list->height() > 0 && list->height() <= 400);

        // Toggling by click: Anna off, Marie on.
        QVERIFY(fixture_->click(member_switch(QStringLiteral("Anna Schäfer"))));
        QVERIFY(fixture_->click(member_switch(QStringLiteral("Marie Köhler"))));
        QCOMPARE(share->property("sharedWithEmails").toStringList(),
                 QStringList{"marie@orvik.example"});
        // Adding an address that is there keeps it once; removing takes out every copy.
        for (const char* email : {"lukas@orvik.example", "lukas@orvik.example"}) {
            QVERIFY(QMetaObject::invokeMethod(share, "addEmail",
                                              Q_ARG(QVariant, QString::fromLatin1(email))));
        }
        QCOMPARE(share->property("sharedWithEmails").toStringList(),
                 (QStringList{"marie@orvik.example", "lukas@orvik.example"}));
        QVERIFY(member_switch(QStringLiteral("Lukas Brandt"))->property("checked").toBool());

        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("shareAction"))));
        QTRY_VERIFY(!share->property("visible").toBool());
        QCOMPARE(notifications(), QStringList{"Der Account GitHub wurde geteilt!"});
        // The members' ids in the order of the member list.
        QTRY_COMPARE(changes(),
                     QStringList{R"(POST /api/one-time-password/7/share {"sharedWith":[3,4]})"});
        // The own cards come back with the new list.
        QTRY_COMPARE(card(QStringLiteral("GitHub"))->property("sharedWithEmails").toStringList(),
                     (QStringList{"lukas@orvik.example", "marie@orvik.example"}));
        QCOMPARE(cards().size(), std::size_t{4});
    }

    void shareWithNobodyAndDiscard() {
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QObject* share = dialog("shareDialog");

        // "Verwerfen" only closes.
        QVERIFY(click_footer_button(QStringLiteral("GitHub"), "shareButton"));
        QTRY_VERIFY(share->property("opened").toBool());
        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("discardShareAction"))));
        QTRY_VERIFY(!share->property("visible").toBool());

        // A code shared with nobody, shared with nobody again: an empty list goes out, under the
        // code's 64-bit id.
        QVERIFY(click_footer_button(QStringLiteral("Nextcloud"), "shareButton"));
        QTRY_VERIFY(share->property("opened").toBool());
        QCOMPARE(share->property("sharedWithEmails").toStringList(), QStringList{});
        QTRY_COMPARE(member_switches().size(), std::size_t{3});
        for (QQuickItem* row : member_switches()) {
            QVERIFY(!row->property("checked").toBool());
        }
        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("shareAction"))));
        QTRY_COMPARE(
            changes(),
            QStringList{R"(POST /api/one-time-password/9000000000/share {"sharedWith":[]})"});
        QCOMPARE(notifications(), QStringList{"Der Account Nextcloud wurde geteilt!"});
    }

    void renameDialog() {
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QObject* edit = dialog("editDialog");
        QVERIFY(edit != nullptr);
        QCOMPARE(edit->property("title").toString(), QStringLiteral("Namen bearbeiten"));

        QVERIFY(click_footer_button(QStringLiteral("GitHub"), "editButton"));
        QTRY_VERIFY(edit->property("opened").toBool());
        QCOMPARE(edit->property("otpId").toLongLong(), 7);
        QCOMPARE(edit->property("accountIssuer").toString(), QStringLiteral("GitHub"));
        auto* field = fixture_->find_as<QQuickItem>(QStringLiteral("nameField"));
        QVERIFY(PageFixture::shown(field));
        QCOMPARE(field->property("text").toString(), QStringLiteral("jonas@github"));
        QVERIFY(!fixture_->find_by_text(QStringLiteral("Name:"), true).empty());

        // Typing replaces the name.
        QVERIFY(fixture_->click(field));
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keyClick(fixture_->window(), Qt::Key_A, Qt::ControlModifier);
        for (const char c : std::string("Jonas Weber")) {
            QTest::keyClick(fixture_->window(), c);
        }
        QCOMPARE(edit->property("accountName").toString(), QStringLiteral("Jonas Weber"));

        // "Verwerfen" sends nothing and keeps the value.
        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("discardEditAction"))));
        QTRY_VERIFY(!edit->property("visible").toBool());
        QCOMPARE(edit->property("accountName").toString(), QStringLiteral("Jonas Weber"));
        QVERIFY(changes().isEmpty());
        QVERIFY(notifications().isEmpty());

        // Opening again from the card takes the card's name; "Speichern" renames.
        QVERIFY(click_footer_button(QStringLiteral("GitHub"), "editButton"));
        QTRY_VERIFY(edit->property("opened").toBool());
        QCOMPARE(field->property("text").toString(), QStringLiteral("jonas@github"));
        field->setProperty("text", QStringLiteral("Jonas Ärger"));
        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("saveAction"))));
        QTRY_VERIFY(!edit->property("visible").toBool());
        QCOMPARE(notifications(), QStringList{"Der Account GitHub wurde umbenannt!"});
        QTRY_COMPARE(changes(),
                     QStringList{"PUT /api/one-time-password/7 {\"accountName\":\"Jonas Ärger\"}"});
        QTRY_COMPARE(card(QStringLiteral("GitHub"))->property("accountName").toString(),
                     QStringLiteral("Jonas Ärger"));
    }

    void deleteDialog() {
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QObject* remove = dialog("deleteDialog");
        QVERIFY(remove != nullptr);

        // The texts name the issuer, not the account.
        QVERIFY(click_footer_button(QStringLiteral("Nextcloud"), "deleteButton"));
        QTRY_VERIFY(remove->property("opened").toBool());
        QCOMPARE(remove->property("title").toString(), QStringLiteral("Nextcloud löschen?"));
        QCOMPARE(
            remove->property("subtitle").toString(),
            QStringLiteral("Soll der Zwei-Faktor Account Nextcloud wirklich gelöscht werden?"));
        QCOMPARE(remove->property("otpId").toLongLong(), kBigId);
        QVERIFY(
            !fixture_
                 ->find_by_text(QStringLiteral("Soll der Zwei-Faktor Account Nextcloud wirklich "
                                               "gelöscht werden?"),
                                true)
                 .empty());

        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("keepAction"))));
        QTRY_VERIFY(!remove->property("visible").toBool());
        QVERIFY(changes().isEmpty());
        QVERIFY(card(QStringLiteral("Nextcloud")) != nullptr);

        QVERIFY(click_footer_button(QStringLiteral("Nextcloud"), "deleteButton"));
        QTRY_VERIFY(remove->property("opened").toBool());
        QVERIFY(PageFixture::trigger(fixture_->find_action(QStringLiteral("deleteAction"))));
        QTRY_VERIFY(!remove->property("visible").toBool());
        QCOMPARE(notifications(), QStringList{"Der Account Nextcloud wurde gelöscht!"});
        QTRY_COMPARE(changes(), QStringList{"DELETE /api/one-time-password/9000000000 "});
        QTRY_VERIFY(card(QStringLiteral("Nextcloud")) == nullptr);
        // Only the own list was reloaded: the shared groups stay.
        QCOMPARE(cards().size(), std::size_t{3});
    }

    void clickCopiesTheCode() {
        data_->set_secret(kBigId, "not base32!");
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        clock_->milliseconds = 1'111'111'109'000;
        QVERIFY(
            fixture_->click(part(card(QStringLiteral("GitHub")), QStringLiteral("accountName"))));
        // A freshly generated code.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("081804"));
        QCOMPARE(notifications(), QStringList{"Der Code für GitHub wurde kopiert!"});

        // A secret that gives no code shows and copies "Fehler".
        QQuickItem* broken = card(QStringLiteral("Nextcloud"));
        QCOMPARE(code_text(broken), QStringLiteral("Fehler"));
        QVERIFY(fixture_->click(part(broken, QStringLiteral("issuer"))));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Fehler"));
        QCOMPARE(notifications(), (QStringList{"Der Code für GitHub wurde kopiert!",
                                               "Der Code für Nextcloud wurde kopiert!"}));
    }

    // The card's clock: every 100 ms it moves the strip to the time elapsed in the 30-second
    // window, and it renews the code only when a new window has begun; the strip then starts
    // again from empty.
    void codeChangesAtTheWindowBoundary() {
        data_->keep_only(7);
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QCOMPARE(cards().size(), std::size_t{1});
        QQuickItem* github = cards().front();
        QObject* timer = part_object(github, QStringLiteral("windowTimer"));
        QVERIFY(timer != nullptr);
        QCOMPARE(timer->property("interval").toInt(), 100);
        QVERIFY(timer->property("repeat").toBool());
        QObject* timeout = part(github, QStringLiteral("timeout"));
        QQuickItem* strip = part(github, QStringLiteral("progressStrip"));
        QQuickItem* fill = part(github, QStringLiteral("progressFill"));
        QVERIFY(timeout != nullptr && strip != nullptr && fill != nullptr);
        QVERIFY(!timeout->property("visible").toBool());
        QCOMPARE(timeout->property("to").toDouble(), 30.0);
        QCOMPARE(strip->height(), 5.0);
        QCOMPARE(strip->width(), github->width());
        QCOMPARE(strip->y(), 0.0);

        // As the card appears: the code and the strip of the clock's time, 29 s into a window.
        QCOMPARE(code_text(github), QStringLiteral("287082"));
        QCOMPARE(timeout->property("value").toDouble(), 29.0);
        const auto fill_matches = [&] {
            return std::abs(fill->width() -
                            strip->width() * timeout->property("value").toDouble() / 30.0) < 1.0;
        };
        QTRY_VERIFY(fill_matches());

        QQuickItem* label = part(github, QStringLiteral("code"));
        QSignalSpy renewals(label, SIGNAL(textChanged(QString)));
        QVERIFY(renewals.isValid());

        // Later in the same window: the strip moves on, the code stays.
        clock_->milliseconds = 59'900;
        QTRY_COMPARE(timeout->property("value").toDouble(), 29.9);
        QTRY_VERIFY(fill_matches());
        QCOMPARE(code_text(github), QStringLiteral("287082"));
        QCOMPARE(renewals.count(), 0);

        // The next window: a new code, once, and the strip from empty.
        clock_->milliseconds = 60'050;
        QTRY_COMPARE(code_text(github), code_at(kRfcSecret, 60'050));
        QTRY_COMPARE(timeout->property("value").toDouble(), 0.05);
        QTRY_VERIFY(fill_matches());
        QCOMPARE(renewals.count(), 1);
        // The ticks after it, in the same window, renew nothing.
        const int reads = clock_->reads;
        QTRY_VERIFY(clock_->reads >= reads + 3);
        QCOMPARE(renewals.count(), 1);
    }

    // A tick reads the clock once and makes the code and the strip from that one reading: on a
    // clock that moves on with every reading, across a window's end, the code shown is always the
    // code of the window the strip stands in.
    void aTickMakesCodeAndStripFromOneReading() {
        data_->keep_only(7);
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QQuickItem* github = cards().front();
        QObject* timer = part_object(github, QStringLiteral("windowTimer"));
        QObject* timeout = part(github, QStringLiteral("timeout"));
        QVERIFY(timer != nullptr && timeout != nullptr);
        // Only the test's ticks from here on.
        timer->setProperty("interval", 3'600'000);

        // Readings 3 ms and 1 ms before a window ends, then 1 ms and 3 ms into the next one.
        const std::int64_t window_end = 1'111'111'110'000;
        clock_->milliseconds = window_end - 3;
        clock_->step = 2;
        for (int tick = 0; tick < 4; ++tick) {
            const std::int64_t reading = clock_->milliseconds;
            const int reads = clock_->reads;
            QVERIFY(QMetaObject::invokeMethod(github, "tick"));
            QCOMPARE(clock_->reads, reads + 1);
            QCOMPARE(timer->property("lastWindow").toLongLong(), reading / kWindow);
            QCOMPARE(timeout->property("value").toDouble(),
                     static_cast<double>(reading % kWindow) / 1000.0);
            QCOMPARE(code_text(github), code_at(kRfcSecret, reading));
        }
    }

    // The footer buttons' icons. No icon theme of the build root has an "edit" (Breeze has
    // none), so "Bearbeiten" falls back to "document-edit".
    void footerButtonsNameTheirIcons() {
        QVERIFY(open_page());
        QVERIFY(wait_loaded());
        QQuickItem* github = card(QStringLiteral("GitHub"));
        QVERIFY(github != nullptr);
        const std::vector<std::pair<const char*, QString>> buttons{
            {"shareButton", QStringLiteral("document-share")},
            {"editButton", QStringLiteral("document-edit")},
            {"deleteButton", QStringLiteral("delete")}};
        for (const auto& [button, name] : buttons) {
            QObject* item = part(github, QString::fromLatin1(button));
            QVERIFY2(item != nullptr, button);
            const auto icon_name = [item] {
                return QQmlProperty::read(item, QStringLiteral("icon.name"), qmlEngine(item))
                    .toString();
            };
            QTRY_COMPARE(icon_name(), name);
        }
    }
};

int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<TwoFactorPageTest, QApplication>(argc, argv);
}
#include "two_factor_page_test.moc"
