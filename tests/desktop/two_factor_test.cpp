// The two-factor codes model and the owners model against a local members' server: what they
// request, what they show (rows, roles, the shared groups), the order of their signals, their
// failures, results for objects that are gone, and their meta-objects. Also the clipboard
// singleton where no GUI application exists.

#include "models/two_factor.hpp"

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "model_test_support.hpp"
#include "models/clipboard.hpp"
#include "models/owners.hpp"
#include "qt_test_main.hpp"
#include "runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvik::desktop::Clipboard;
using orvik::desktop::OneTimePasswords;
using orvik::desktop::Owners;
using orvik::testing::Gate;
using orvik::testing::kWaitMs;
using orvik::testing::MembersServer;
using orvik::testing::MetaCallCounter;
using orvik::testing::own_member_signatures;
using orvik::testing::own_properties;
using orvik::testing::Reply;
using orvik::testing::row_of;

// Every load and every reload after a change uses this path; renames and deletes add "/<id>" and
// shares add "/<id>/share" to it, as the expected request lines show.
constexpr const char* kCodesPath = "/api/one-time-password";
// Owners::load fetches this list, and each share fetches it too before posting, because the share
// body holds owner ids rather than addresses.
constexpr const char* kOwnersPath = "/api/owner/other";
// store_login saves this token with the host, and every request in these tests must carry it back
// as "Bearer tok-2fa".
constexpr const char* kToken = "tok-2fa";

// Builds one member object the way the server sends it; the picture path comes from the id, so id
// 7 gives "/pictures/7.png", which the owners test reads back unchanged.
json owner(std::int64_t id, const std::string& name, const std::string& email,
           bool is_admin = false) {
    return {{"id", id},
            {"name", name},
            {"email", email},
            {"isAdmin", is_admin},
            {"profilePicture", "/pictures/" + std::to_string(id) + ".png"}};
}

// Fields common to own and shared codes, each derived from the id so tests can predict them: id 5
// gives canEdit true (odd), icons "brand-5" and "simple-5", and an id-suffixed secret key; id
// 9000000000 gives canEdit false. The two similarities decide which icon the model shows.
json code_fields(std::int64_t id, const std::string& account, const std::string& issuer,
                 double brand_similarity, double simple_similarity) {
    return {{"id", id},
            {"accountName", account},
            {"accountIssuer", issuer},
            {"secretKey", "JBFHX9CSUMMI2IFV" + std::to_string(id)},
            {"canEdit", id % 2 == 1},
            {"brandIcon", "brand-" + std::to_string(id)},
            {"simpleIcon", "simple-" + std::to_string(id)},
            {"brandIconSimilarity", brand_similarity},
            {"simpleIconSimilarity", simple_similarity}};
}

// Adds the sharedWith owner objects; the model shows only their addresses, in this order, as
// sharedWithEmails.
json own_code(std::int64_t id, const std::string& account, const std::string& issuer,
              double brand_similarity, double simple_similarity, json shared_with) {
    json code = code_fields(id, account, issuer, brand_similarity, simple_similarity);
    code["sharedWith"] = std::move(shared_with);
    return code;
}

// Every shared code gets issuer "Shared" with similarities 0.0 and 0.4, so the model picks its
// simple icon, e.g. "/api/icons/simple-11"; sharedBy is the one owner whose name decides its
// group.
json shared_code(std::int64_t id, const std::string& account, json shared_by) {
    json code = code_fields(id, account, "Shared", 0.0, 0.4);
    code["sharedBy"] = std::move(shared_by);
    return code;
}

// Wraps the two arrays under the two keys the codes model reads from one answer.
json codes_body(json own, json shared) {
    return {{"myOneTimePasswords", std::move(own)}, {"sharedOneTimePasswords", std::move(shared)}};
}

// Own codes 5 (shared with two members) and 9000000000 (64-bit id, shared with nobody); shared
// codes of two members named Anna, one named anna, Zoe and Ärger, in an order that needs sorting.
json full_codes() {
    // The id 9'000'000'000 is larger than 2147483647, so the row must keep it as a 64-bit value.
    // The two sharers named Anna have different ids and addresses but share a name, so the five
    // shared codes form four groups.
    return codes_body(
        json::array({own_code(5, "alice@example.org", "GitHub", 0.9, 0.4,
                              json::array({owner(2, "Bob", "bob@example.org"),
                                           owner(3, "Carol", "carol@example.org")})),
                     own_code(9'000'000'000, "root", "Server", 0.0, 0.0, json::array())}),
        json::array({shared_code(11, "first", owner(20, "Anna", "anna1@example.org")),
                     shared_code(12, "zoe", owner(22, "Zoe", "zoe@example.org")),
                     shared_code(13, "second", owner(21, "Anna", "anna2@example.org")),
                     shared_code(14, "aerger", owner(23, "\xc3\x84rger", "ae@example.org")),
                     shared_code(15, "lower", owner(24, "anna", "anna3@example.org"))}));
}

// After a change: code 5 renamed and shared differently, and the shared list changed too (which
// a reload after a change must not show).
json changed_codes() {
    // One own code and one shared code, which is why later event lists end in "reset:1" and, after
    // a full load, "shared:1".
    return codes_body(json::array({own_code(5, "renamed", "GitHub", 0.9, 0.4,
                                            json::array({owner(4, "Dora", "dora@example.org")}))}),
                      json::array({shared_code(30, "other", owner(25, "Xaver", "x@example.org"))}));
}

// Records the signals of a codes model and of its list model, each with the state it shows.
class SignalLog {
public:
    // Each entry joins a signal with the state read inside its handler, so "aboutToReset:2" then
    // "reset:1" means two rows were replaced by one, and "shared:4" counts groups, not codes.
    explicit SignalLog(OneTimePasswords& model) {
        // The list model pointer is read once; the connections use the model and the list as
        // context objects, so Qt drops them when those objects are destroyed.
        QAbstractListModel* own = model.myOneTimePasswords();
        QObject::connect(&model, &OneTimePasswords::loadingChanged, &model, [this, &model] {
            events.push_back(model.loading() ? "loading:true" : "loading:false");
        });
        QObject::connect(
            &model, &OneTimePasswords::sharedOneTimePasswordsChanged, &model, [this, &model] {
                events.push_back("shared:" +
                                 QString::number(model.sharedOneTimePasswords().size()));
            });
        QObject::connect(own, &QAbstractItemModel::modelAboutToBeReset, own, [this, own] {
            events.push_back("aboutToReset:" + QString::number(own->rowCount()));
        });
        QObject::connect(own, &QAbstractItemModel::modelReset, own, [this, own] {
            events.push_back("reset:" + QString::number(own->rowCount()));
        });
    }

    // Filled in emission order and compared whole, so an extra, missing or reordered signal fails
    // a test.
    QStringList events;
};

}  // namespace

// One runtime is created and entered for the whole case, while every test function gets a new
// members' server, a new log capture and a login saved for that server's address.
class TwoFactorTest : public QObject {
    Q_OBJECT

private:
    // Serves as the home directory, so the config written by store_login lands here rather than in
    // a real home.
    QTemporaryDir home_;
    std::unique_ptr<orvik::Runtime> runtime_;
    // Held in an optional so cleanupTestCase can leave the runtime before destroying it.
    std::optional<orvik::desktop::EnterRuntime> entered_;
    // Replaced for each test; the "no server" failure resets it early so that requests to its old
    // address fail.
    std::unique_ptr<MembersServer> server_;
    // Captures log lines from trace level up; tests assert on the exact lines, often that there
    // are none.
    std::unique_ptr<orvik::testing::LogCapture> sink_;

    // Writes host and token into the config that the models read; an empty host is how the tests
    // stand for being logged out.
    void store_login(const std::string& host) {
        QVERIFY(orvik::save_config({host, kToken}).has_value());
    }
    // Forgetting first makes this body the only answer registered for the codes path, so an answer
    // registered earlier cannot reply to the next GET.
    void serve_codes(const json& body) {
        server_->forget("GET", kCodesPath);
        server_->answer("GET", kCodesPath, Reply{.body = body.dump()});
    }
    // Loads and waits until the load is over.
    static void load(OneTimePasswords& model) {
        model.loadOneTimePasswords();
        QTRY_VERIFY_WITH_TIMEOUT(!model.loading(), kWaitMs);
    }
    // Turns the server's record into "METHOD path" strings in arrival order, so a whole request
    // sequence compares in one QCOMPARE.
    static QStringList methods_and_paths(const std::vector<orvik::testing::SeenRequest>& seen) {
        QStringList out;
        for (const auto& request : seen) {
            out.push_back(QString::fromStdString(request.method + " " + request.path));
        }
        return out;
    }

private slots:
    // The home directory is set before the runtime is built so nothing reads a config from another
    // place.
    void initTestCase() {
        QVERIFY(home_.isValid());
        orvik::testing::use_home(home_.path().toUtf8());
        runtime_ = std::make_unique<orvik::Runtime>(
            orvik::Runtime::Options{.workers = 2, .blocking_threads = 8});
        entered_.emplace(*runtime_);
    }
    // Teardown runs in reverse: leave the runtime, then destroy it.
    void cleanupTestCase() {
        entered_.reset();
        runtime_.reset();
    }
    // A new capture per test keeps earlier tests' log lines out of every assertion on
    // sink_->lines().
    void init() {
        sink_ = std::make_unique<orvik::testing::LogCapture>("trace");
        server_ = std::make_unique<MembersServer>();
        store_login(server_->base_url());
    }
    // Dropping the server here lets each test start with no registered answers and no recorded
    // requests.
    void cleanup() { server_.reset(); }

    // Meta-objects.

    void codesModelMetaObject() {
        const QMetaObject& meta = OneTimePasswords::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_member_signatures(meta),
                 (QStringList{
                     "signal void loadingChanged()", "signal void sharedOneTimePasswordsChanged()",
                     "signal void loadingFailedChanged()", "method void loadOneTimePasswords()",
                     "method void shareOtp(qlonglong,QStringList)",
                     "method void editOtp(qlonglong,QString)", "method void deleteOtp(qlonglong)",
                     "method void clear()"}));
        // In the declared member order, indices 0 to 2 are the signals, 3 is loadOneTimePasswords,
        // and 4, 5 and 6 are shareOtp, editOtp and deleteOtp, whose parameter names QML uses when
        // calling them by name.
        const int first = meta.methodOffset();
        QCOMPARE(meta.method(first + 4).parameterNames(),
                 (QList<QByteArray>{"otpId", "sharedWithEmails"}));
        QCOMPARE(meta.method(first + 5).parameterNames(),
                 (QList<QByteArray>{"otpId", "accountName"}));
        QCOMPARE(meta.method(first + 6).parameterNames(), QList<QByteArray>{"otpId"});
        // This loop starts at the method offset, so it covers the own signals as well as the
        // invokables, and each must be public.
        for (int i = first; i < meta.methodCount(); ++i) {
            QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
        }
        // The expected strings come from own_properties; only sharedOneTimePasswords, loading and
        // loadingFailed name a notify signal, while the list model property names none.
        QCOMPARE(
            own_properties(meta),
            (QStringList{"myOneTimePasswords QAbstractListModel* rc",
                         "sharedOneTimePasswords QVariantList rwn:sharedOneTimePasswordsChanged",
                         "loading bool rwn:loadingChanged",
                         "loadingFailed bool rwn:loadingFailedChanged"}));
    }

    // Owners declares only load and clear and no own signals; its one own property is the owners
    // list, found at propertyOffset.
    void ownersMetaObject() {
        const QMetaObject& meta = Owners::staticMetaObject;
        QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
        QCOMPARE(own_member_signatures(meta),
                 (QStringList{"method void load()", "method void clear()"}));
        QCOMPARE(own_properties(meta), QStringList{"owners QAbstractListModel* rc"});
        const QMetaProperty owners = meta.property(meta.propertyOffset());
        QVERIFY(owners.isDesignable());
        QVERIFY(owners.isScriptable());
        QVERIFY(owners.isStored());
    }

    // Property writes.

    void everyWriteEmitsOnce() {
        OneTimePasswords model;
        QSignalSpy loading(&model, &OneTimePasswords::loadingChanged);
        QSignalSpy shared(&model, &OneTimePasswords::sharedOneTimePasswordsChanged);

        QVERIFY(model.setProperty("loading", true));
        QCOMPARE(loading.count(), 1);
        QVERIFY(model.setProperty("loading", true));
        QCOMPARE(loading.count(), 2);
        QCOMPARE(model.property("loading").toBool(), true);

        const QVariantList groups{QVariantMap{{"name", "Anna"}, {"otpCodes", QVariantList{}}}};
        QVERIFY(model.setProperty("sharedOneTimePasswords", groups));
        QVERIFY(model.setProperty("sharedOneTimePasswords", groups));
        QCOMPARE(shared.count(), 2);
        QCOMPARE(model.property("sharedOneTimePasswords").toList(), groups);
        QCOMPARE(loading.count(), 2);
    }

    // Both list properties are read-only: writing null is refused, and the model keeps returning
    // the same list object.
    void listModelPropertiesCannotBeWritten() {
        OneTimePasswords codes;
        QObject* own = codes.property("myOneTimePasswords").value<QAbstractListModel*>();
        QVERIFY(own != nullptr);
        QVERIFY(!codes.setProperty("myOneTimePasswords", QVariant::fromValue<QObject*>(nullptr)));
        QCOMPARE(codes.property("myOneTimePasswords").value<QAbstractListModel*>(), own);

        Owners owners;
        QObject* list = owners.property("owners").value<QAbstractListModel*>();
        QVERIFY(list != nullptr);
        QVERIFY(!owners.setProperty("owners", QVariant::fromValue<QObject*>(nullptr)));
        QCOMPARE(owners.property("owners").value<QAbstractListModel*>(), list);
    }

    // Loading the codes.

    void loadShowsBothListsAfterItsSignalsInOrder() {
        serve_codes(full_codes());
        OneTimePasswords model;
        SignalLog log(model);

        // Nothing has reached the server yet, yet the busy flag's signal is already logged.
        model.loadOneTimePasswords();
        // The busy flag is set before the invokable returns.
        QCOMPARE(log.events, QStringList{"loading:true"});
        QVERIFY(model.loading());
        // Five events: loading ends before the shared groups change and before the own list
        // resets; the list goes from 0 rows to 2, and "shared:4" counts the four groups.
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 5, kWaitMs);
        QCOMPARE(log.events, (QStringList{"loading:true", "loading:false", "shared:4",
                                          "aboutToReset:0", "reset:2"}));

        // One load sends exactly one GET with the stored token.
        const auto requests = server_->requests();
        QCOMPARE(methods_and_paths(requests), QStringList{"GET /api/one-time-password"});
        QCOMPARE(requests[0].authorization, std::string("Bearer ") + kToken);

        // Own codes: every role, with the variant types QML gets.
        const QAbstractListModel& own = *model.myOneTimePasswords();
        QCOMPARE(own.rowCount(), 2);
        const QVariantMap first = row_of(own, 0);
        // Code 5 shows its brand icon because its brand similarity 0.9 is not below the simple
        // one, 0.4; the emails of Bob and Carol keep their server order.
        QCOMPARE(first, (QVariantMap{{"otpId", QVariant::fromValue(qint64{5})},
                                     {"accountName", "alice@example.org"},
                                     {"accountIssuer", "GitHub"},
                                     {"secretKey", "JBDYM8KHVHMA3IVO7"},
                                     {"canEdit", true},
                                     {"iconSource", "/api/icons/brand-5"},
                                     {"sharedWithEmails",
                                      QStringList{"bob@example.org", "carol@example.org"}}}));
        // QML reads these by type, so the id must stay a 64-bit integer, canEdit a bool and the
        // addresses a string list.
        QCOMPARE(first["otpId"].typeId(), QMetaType::LongLong);
        QCOMPARE(first["canEdit"].typeId(), QMetaType::Bool);
        QCOMPARE(first["sharedWithEmails"].typeId(), QMetaType::QStringList);
        const QVariantMap second = row_of(own, 1);
        QCOMPARE(second["otpId"].toLongLong(), qint64{9'000'000'000});
        QCOMPARE(second["canEdit"], QVariant(false));
        // Code 9000000000 has both similarities at zero, so it gets the default icon instead of an
        // /api/icons path.
        QCOMPARE(second["iconSource"], QVariant("/static/img/default.svg"));
        // An empty sharedWith is an empty list, not a missing value.
        QVERIFY(second["sharedWithEmails"].isValid());
        QCOMPARE(second["sharedWithEmails"].typeId(), QMetaType::QStringList);
        QCOMPARE(second["sharedWithEmails"].toStringList(), QStringList{});

        // Shared codes: grouped by name, groups in byte order, codes in server order.
        const auto code_map = [](qint64 id, const char* account, const char* sharer) {
            return QVariantMap{{"id", QVariant::fromValue(id)},
                               {"accountName", account},
                               {"accountIssuer", "Shared"},
                               {"secretKey", "JBFHX9CSUMMI2IFV" + QString::number(id)},
                               {"canEdit", id % 2 == 1},
                               {"iconSource", "/api/icons/simple-" + QString::number(id)},
                               {"sharedByName", QString::fromUtf8(sharer)}};
        };
        // Groups sort by the bytes of their names: 'A' (0x41) before 'Z' (0x5A) before 'a' (0x61)
        // before the first UTF-8 byte of Ä (0xC3), so case and accents do not fold. Both Annas
        // merge into one group, with 11 before 13 as the server sent them.
        const QVariantList expected{
            QVariantMap{{"name", "Anna"},
                        {"otpCodes", QVariantList{code_map(11, "first", "Anna"),
                                                  code_map(13, "second", "Anna")}}},
            QVariantMap{{"name", "Zoe"}, {"otpCodes", QVariantList{code_map(12, "zoe", "Zoe")}}},
            QVariantMap{{"name", "anna"},
                        {"otpCodes", QVariantList{code_map(15, "lower", "anna")}}},
            QVariantMap{{"name", QString::fromUtf8("\xc3\x84rger")},
                        {"otpCodes", QVariantList{code_map(14, "aerger", "\xc3\x84rger")}}},
        };
        const QVariantList shared = model.property("sharedOneTimePasswords").toList();
        QCOMPARE(shared, expected);
        const QVariantMap first_code = shared[0].toMap()["otpCodes"].toList()[0].toMap();
        QCOMPARE(first_code["id"].typeId(), QMetaType::LongLong);
        // QVariantMap keeps its keys sorted, so this list is alphabetical and shows no other key
        // is present.
        QCOMPARE(first_code.keys(), (QStringList{"accountIssuer", "accountName", "canEdit",
                                                 "iconSource", "id", "secretKey", "sharedByName"}));
        // A successful load writes nothing to the log.
        QVERIFY(sink_->lines().empty());
    }

    // Each row breaks the second load a different way: no login, an HTML 500 page, cut-off JSON,
    // and no server listening at the saved address.
    void failedLoadEndsTheLoadAndKeepsBothLists_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("logged out") << "logged out";
        QTest::newRow("error page") << "error page";
        QTest::newRow("malformed body") << "malformed body";
        QTest::newRow("no server") << "no server";
    }
    // A first good load fills both lists, so the test can show that the failing load changes
    // neither.
    void failedLoadEndsTheLoadAndKeepsBothLists() {
        QFETCH(QString, failure);
        serve_codes(full_codes());
        OneTimePasswords model;
        load(model);
        QCOMPARE(model.myOneTimePasswords()->rowCount(), 2);
        const QVariantList shared = model.sharedOneTimePasswords();

        server_->forget("GET", kCodesPath);
        if (failure == "logged out") {
            store_login("");
        } else if (failure == "error page") {
            server_->answer("GET", kCodesPath,
                            Reply{.status = 500,
                                  .body = "<html><body>Internal error</body></html>",
                                  .content_type = "text/html"});
        } else if (failure == "malformed body") {
            server_->answer("GET", kCodesPath, Reply{.body = R"({"myOneTimePasswords":[)"});
        } else {
            const std::string address = server_->base_url();
            server_.reset();
            store_login(address);
        }

        // The log is attached after the first load, so it holds only this load's signals.
        SignalLog log(model);
        model.loadOneTimePasswords();
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2, kWaitMs);
        // Only the busy flag's two signals: no shared signal and no reset, so the two rows and
        // four groups stay as before.
        QCOMPARE(log.events, (QStringList{"loading:true", "loading:false"}));
        QCOMPARE(model.myOneTimePasswords()->rowCount(), 2);
        QCOMPARE(model.sharedOneTimePasswords(), shared);
        // The failure is flagged for the page and logged once, with its reason.
        QVERIFY(model.loadingFailed());
        const auto lines = sink_->lines();
        QCOMPARE(lines.size(), std::size_t{1});
        // The prefix is 78 characters long, so a line longer than 80 must carry at least three
        // characters of reason after it.
        QVERIFY2(lines.front().starts_with("ERROR orvik_desktop::models::two_factor] Failed to "
                                           "load the two-factor codes: ") &&
                     lines.front().size() > 80,
                 lines.front().c_str());

        // The next load starts without the flag; a good answer keeps it off.
        if (!server_) {
            server_ = std::make_unique<MembersServer>();
        }
        serve_codes(full_codes());
        store_login(server_->base_url());
        // loadingFailed is already cleared when loadOneTimePasswords returns, before any answer
        // arrives.
        model.loadOneTimePasswords();
        QVERIFY(!model.loadingFailed());
        QTRY_VERIFY_WITH_TIMEOUT(!model.loading(), kWaitMs);
        QVERIFY(!model.loadingFailed());
    }

    // After a load, clear must empty both lists and drop the failure flag in one call.
    void clearForgetsEveryCode() {
        serve_codes(full_codes());
        OneTimePasswords model;
        load(model);
        QVERIFY(model.myOneTimePasswords()->rowCount() > 0);
        QVERIFY(!model.sharedOneTimePasswords().isEmpty());
        // Set by hand so the test can see clear reset the flag with exactly one signal.
        model.setLoadingFailed(true);

        SignalLog log(model);
        QSignalSpy failed(&model, &OneTimePasswords::loadingFailedChanged);
        model.clear();
        QCOMPARE(model.myOneTimePasswords()->rowCount(), 0);
        QVERIFY(model.sharedOneTimePasswords().isEmpty());
        QVERIFY(!model.loading());
        QVERIFY(!model.loadingFailed());
        // clear resets the own list from 2 rows to 0 first, then empties the groups, then emits
        // loadingChanged even though loading was already false.
        QCOMPARE(log.events,
                 (QStringList{"aboutToReset:2", "reset:0", "shared:0", "loading:false"}));
        QCOMPARE(failed.count(), 1);
    }

    // Changes: rename, delete and share, each followed by a reload of the own codes.

    void changeSendsItsRequestAndReloadsTheOwnCodes_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("events");
        const QStringList reset_only{"aboutToReset:2", "reset:1"};
        // The body escapes the quotes but keeps ü as raw UTF-8 bytes, so the model must not escape
        // non-ASCII characters.
        QTest::newRow("rename") << "rename"
                                << "PUT /api/one-time-password/5"
                                << QString::fromUtf8(R"({"accountName":"Privat \"neu\" )"
                                                     "\xc3\xbc\"}")
                                << reset_only;
        // The 64-bit id must reach the URL in full; a delete sends no body.
        QTest::newRow("delete") << "delete"
                                << "DELETE /api/one-time-password/9000000000"
                                << "" << reset_only;
        // Ids follow the owners list's order, not the order of the addresses: a@ matches owners 1
        // and 3, b@ matches 2, nobody@ matches none, and C@ differs in case from c@, so owner 4 is
        // left out and the result is [1,2,3].
        QTest::newRow("share") << "share"
                               << "POST /api/one-time-password/5/share"
                               << R"({"sharedWith":[1,2,3]})"
                               << QStringList{"loading:false", "aboutToReset:2", "reset:1"};
    }
    void changeSendsItsRequestAndReloadsTheOwnCodes() {
        QFETCH(QString, change);
        QFETCH(QString, request);
        QFETCH(QString, body);
        QFETCH(QStringList, events);
        serve_codes(full_codes());
        OneTimePasswords model;
        load(model);
        const QVariantList shared = model.sharedOneTimePasswords();
        serve_codes(changed_codes());
        // Answers 200, 204 and 201 are all treated as success, since each row goes on to its
        // reload.
        server_->answer("PUT", "/api/one-time-password/5", Reply{.status = 200});
        server_->answer("DELETE", "/api/one-time-password/9000000000", Reply{.status = 204});
        server_->answer("POST", "/api/one-time-password/5/share", Reply{.status = 201});
        server_->answer(
            "GET", kOwnersPath,
            Reply{.body = json::array(
                              {owner(1, "A", "a@example.org"), owner(2, "B", "b@example.org"),
                               owner(3, "A too", "a@example.org"), owner(4, "C", "c@example.org")})
                              .dump()});

        SignalLog log(model);
        if (change == "rename") {
            QVERIFY(QMetaObject::invokeMethod(
                &model, "editOtp", Q_ARG(qint64, 5),
                Q_ARG(QString, QString::fromUtf8("Privat \"neu\" \xc3\xbc"))));
        } else if (change == "delete") {
            QVERIFY(QMetaObject::invokeMethod(&model, "deleteOtp",
                                              Q_ARG(qint64, qint64{9'000'000'000})));
        } else {
            // Case matters, duplicates and unknown addresses change nothing, and an owner whose
            // address appears once is taken once.
            const QStringList emails{"b@example.org", "a@example.org", "b@example.org",
                                     "nobody@example.org", "C@example.org"};
            QVERIFY(QMetaObject::invokeMethod(&model, "shareOtp", Q_ARG(qint64, 5),
                                              Q_ARG(QStringList, emails)));
        }
        // The change itself leaves the busy flag alone.
        QCOMPARE(log.events, QStringList{});
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), events.size(), kWaitMs);
        QCOMPARE(log.events, events);

        auto seen = server_->requests();
        // Dropping the first recorded request, the initial load, leaves the change's own sequence.
        seen.erase(seen.begin());  // the first load
        QStringList expected{request, "GET /api/one-time-password"};
        if (change == "share") {
            // A share fetches the owners before posting, so it sends three requests where the
            // others send two.
            expected.prepend("GET /api/owner/other");
        }
        QCOMPARE(methods_and_paths(seen), expected);
        QCOMPARE(QString::fromStdString(server_->body_of(request.toStdString())), body);
        for (const auto& r : seen) {
            QCOMPARE(r.authorization, std::string("Bearer ") + kToken);
        }

        // Only the own codes follow the reload.
        QCOMPARE(row_of(*model.myOneTimePasswords(), 0)["accountName"], QVariant("renamed"));
        QCOMPARE(row_of(*model.myOneTimePasswords(), 0)["sharedWithEmails"],
                 QVariant(QStringList{"dora@example.org"}));
        QCOMPARE(model.sharedOneTimePasswords(), shared);
        QVERIFY(!model.loading());
        QVERIFY(sink_->lines().empty());
    }

    void shareWithNobodyStillSendsAnEmptyList_data() {
        QTest::addColumn<QStringList>("emails");
        QTest::newRow("empty list") << QStringList{};
        QTest::newRow("unknown addresses") << QStringList{"nobody@example.org", "A@EXAMPLE.ORG"};
    }
    void shareWithNobodyStillSendsAnEmptyList() {
        QFETCH(QStringList, emails);
        serve_codes(changed_codes());
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(1, "A", "a@example.org")}).dump()});
        server_->answer("POST", "/api/one-time-password/7/share", Reply{.status = 200});
        OneTimePasswords model;
        QSignalSpy loading(&model, &OneTimePasswords::loadingChanged);

        // The model has never loaded, so the share runs on a fresh model.
        model.shareOtp(7, emails);
        // A share result ends a load even when none was running.
        QTRY_COMPARE_WITH_TIMEOUT(loading.count(), 1, kWaitMs);
        QVERIFY(!model.loading());
        // The reload after the share fills the own list with changed_codes' single code.
        QCOMPARE(model.myOneTimePasswords()->rowCount(), 1);
        const auto seen = server_->requests();
        QCOMPARE(methods_and_paths(seen),
                 (QStringList{"GET /api/owner/other", "POST /api/one-time-password/7/share",
                              "GET /api/one-time-password"}));
        // With no matching owner the share is still posted, carrying an empty id list.
        QCOMPARE(server_->body_of("POST /api/one-time-password/7/share"),
                 std::string(R"({"sharedWith":[]})"));
    }

    // Each row names the change, how it fails, and the requests it sends after the first load; a
    // refused change or an unreadable owners list sends no reload, while "reload fails" gets an
    // answer with no shared list.
    void failedChangeChangesNothing_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("rename refused") << "rename"
                                        << "refused" << QStringList{"PUT /api/one-time-password/5"};
        QTest::newRow("delete refused")
            << "delete"
            << "refused" << QStringList{"DELETE /api/one-time-password/5"};
        QTest::newRow("share refused")
            << "share"
            << "refused"
            << QStringList{"GET /api/owner/other", "POST /api/one-time-password/5/share"};
        QTest::newRow("owners unreadable")
            << "share"
            << "owners unreadable" << QStringList{"GET /api/owner/other"};
        QTest::newRow("rename reload fails")
            << "rename"
            << "reload fails"
            << QStringList{"PUT /api/one-time-password/5", "GET /api/one-time-password"};
        QTest::newRow("delete reload fails")
            << "delete"
            << "reload fails"
            << QStringList{"DELETE /api/one-time-password/5", "GET /api/one-time-password"};
        QTest::newRow("share reload fails")
            << "share"
            << "reload fails"
            << QStringList{"GET /api/owner/other", "POST /api/one-time-password/5/share",
                           "GET /api/one-time-password"};
    }
    void failedChangeChangesNothing() {
        QFETCH(QString, change);
        QFETCH(QString, failure);
        QFETCH(QStringList, requests);
        serve_codes(full_codes());
        OneTimePasswords model;
        load(model);
        const QVariantList shared = model.sharedOneTimePasswords();

        // 404 stands for a refused change; otherwise every change endpoint succeeds.
        const int change_status = failure == "refused" ? 404 : 200;
        server_->answer("PUT", "/api/one-time-password/5", Reply{.status = change_status});
        server_->answer("DELETE", "/api/one-time-password/5", Reply{.status = change_status});
        server_->answer("POST", "/api/one-time-password/5/share", Reply{.status = change_status});
        server_->answer(
            "GET", kOwnersPath,
            failure == "owners unreadable"
                ? Reply{.status = 502, .body = "Bad gateway", .content_type = "text/plain"}
                : Reply{.body = json::array({owner(1, "A", "a@example.org")}).dump()});
        server_->forget("GET", kCodesPath);
        server_->answer("GET", kCodesPath,
                        failure == "reload fails" ? Reply{.body = R"({"myOneTimePasswords":[]})"}
                                                  : Reply{.body = changed_codes().dump()});

        SignalLog log(model);
        if (change == "rename") {
            model.editOtp(5, QStringLiteral("neu"));
        } else if (change == "delete") {
            model.deleteOtp(5);
        } else {
            model.shareOtp(5, QStringList{"a@example.org"});
        }
        // One request for the first load plus the row's own, e.g. 1 + 3 = 4 when a share's reload
        // fails, so the change has finished before the next load starts.
        QVERIFY(server_->wait_for_requests(1 + static_cast<std::size_t>(requests.size())));

        // A later load shows that the failed change was over without showing anything.
        model.loadOneTimePasswords();
        QTRY_VERIFY_WITH_TIMEOUT(!model.loading(), kWaitMs);
        // After a refused change, the later load still resets from 2 rows, so the change never
        // reloaded. When the reload fails, the later load fails too and shows only the busy flag.
        const QStringList after_load = failure == "reload fails"
                                           ? QStringList{"loading:true", "loading:false"}
                                           : QStringList{"loading:true", "loading:false",
                                                         "shared:1", "aboutToReset:2", "reset:1"};
        QCOMPARE(log.events, after_load);
        auto seen = server_->requests();
        seen.erase(seen.begin());
        requests.push_back("GET /api/one-time-password");
        QCOMPARE(methods_and_paths(seen), requests);
        if (failure == "reload fails") {
            // The answer without a shared list changes neither list, including the own codes it
            // does carry.
            QCOMPARE(model.myOneTimePasswords()->rowCount(), 2);
            QCOMPARE(model.sharedOneTimePasswords(), shared);
        }
        // The change logs nothing; only the load after it does, when it fails as well.
        const auto lines = sink_->lines();
        // Both the change's reload and the later load get the same bad answer, yet only one line
        // appears, so the failed reload after a change logs nothing.
        QCOMPARE(lines.size(), std::size_t{failure == "reload fails" ? 1U : 0U});
        for (const std::string& line : lines) {
            QVERIFY2(line.starts_with("ERROR orvik_desktop::models::two_factor] Failed to load"),
                     line.c_str());
        }
    }

    // Results for objects that are gone, and overlapping calls.

    void resultForADeletedModelIsDropped_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("load") << "load";
        QTest::newRow("rename") << "rename";
        QTest::newRow("owners") << "owners";
    }
    void resultForADeletedModelIsDropped() {
        QFETCH(QString, operation);
        auto gate = std::make_shared<Gate>();
        // The gate holds the codes answer and the owners answer until it is opened, while the PUT
        // answers at once.
        server_->answer("GET", kCodesPath, Reply{.body = full_codes().dump(), .gate = gate});
        server_->answer("PUT", "/api/one-time-password/5", Reply{.status = 200});
        server_->answer(
            "GET", kOwnersPath,
            Reply{.body = json::array({owner(1, "A", "a@example.org")}).dump(), .gate = gate});

        // Installed on the application, it counts events, so the test can see what reaches the
        // main thread after the object is gone.
        MetaCallCounter calls;
        QCoreApplication::instance()->installEventFilter(&calls);
        QPointer<QObject> object;
        if (operation == "owners") {
            auto* owners = new Owners;
            object = owners;
            owners->load();
        } else {
            auto* codes = new OneTimePasswords;
            object = codes;
            if (operation == "load") {
                codes->loadOneTimePasswords();
            } else {
                codes->editOtp(5, QStringLiteral("neu"));
            }
        }
        // The task waits for the server's answer while the page goes away.
        QVERIFY(server_->wait_for_requests(operation == "rename" ? 2 : 1));
        // The QPointer goes null once the object is destroyed, which shows the delete really
        // happened before the answer.
        delete object.data();
        QVERIFY(object.isNull());
        gate->open();
        // The answer still arrives as exactly one counted event; it must not reach the deleted
        // object, and nothing is logged.
        QTRY_VERIFY_WITH_TIMEOUT(calls.count >= 1, kWaitMs);
        QCoreApplication::processEvents();
        QCoreApplication::instance()->removeEventFilter(&calls);
        QCOMPARE(calls.count, 1);
        QVERIFY(sink_->lines().empty());
    }

    // Answers for one path are used in the order they were registered, so the first load gets the
    // gated "Early" answer and the second gets the other one.
    void overlappingOwnerLoadsShowTheLastArrival() {
        auto gate = std::make_shared<Gate>();
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(1, "Early", "early@example.org")}).dump(),
                              .gate = gate});
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(2, "Late", "late@example.org"),
                                                   owner(3, "Later", "later@example.org")})
                                          .dump()});
        Owners owners;
        QSignalSpy resets(owners.owners(), &QAbstractItemModel::modelReset);
        owners.load();
        QVERIFY(server_->wait_for_requests(1));
        // The second load starts while the first is still held, so the two overlap.
        owners.load();
        // The second load's answer arrives first ...
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 1, kWaitMs);
        QCOMPARE(owners.owners()->rowCount(), 2);
        // ... and the first one's, arriving last, is what stays.
        gate->open();
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 2, kWaitMs);
        QCOMPARE(owners.owners()->rowCount(), 1);
        QCOMPARE(row_of(*owners.owners(), 0)["name"], QVariant("Early"));
    }

    // Owners.

    void ownersLoadShowsEveryMemberInOrder() {
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(7, "Bob", "bob@example.org", true),
                                                   owner(-2, "\xc3\x84nne", "ae@example.org"),
                                                   owner(7, "Bob", "bob@example.org", true)})
                                          .dump()});
        Owners owners;
        QSignalSpy resets(owners.owners(), &QAbstractItemModel::modelReset);
        owners.load();
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 1, kWaitMs);
        QCOMPARE(methods_and_paths(server_->requests()), QStringList{"GET /api/owner/other"});
        QCOMPARE(server_->requests()[0].authorization, std::string("Bearer ") + kToken);

        const QAbstractListModel& list = *owners.owners();
        QCOMPARE(list.rowCount(), 3);
        const QVariantMap first = row_of(list, 0);
        QCOMPARE(first, (QVariantMap{{"id", QVariant::fromValue(qint64{7})},
                                     {"name", "Bob"},
                                     {"email", "bob@example.org"},
                                     {"isAdmin", true},
                                     {"profilePicture", "/pictures/7.png"}}));
        // As with the codes, the id keeps its 64-bit type and isAdmin its bool type.
        QCOMPARE(first["id"].typeId(), QMetaType::LongLong);
        QCOMPARE(first["isAdmin"].typeId(), QMetaType::Bool);
        QCOMPARE(row_of(list, 1)["name"], QVariant(QString::fromUtf8("\xc3\x84nne")));
        QCOMPARE(row_of(list, 1)["isAdmin"], QVariant(false));
        QCOMPARE(row_of(list, 2), first);
        QVERIFY(sink_->lines().empty());
    }

    // Unlike a failed codes load, every owners failure here empties the list and logs nothing; the
    // empty array is simply a valid empty result.
    void failedOwnersLoadEmptiesTheList_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("logged out") << "logged out";
        QTest::newRow("empty array") << "empty array";
        QTest::newRow("error page") << "error page";
    }
    void failedOwnersLoadEmptiesTheList() {
        QFETCH(QString, failure);
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(1, "A", "a@example.org")}).dump()});
        Owners owners;
        QSignalSpy resets(owners.owners(), &QAbstractItemModel::modelReset);
        owners.load();
        // The first load leaves one row, so the later reset to zero shows the failure cleared it.
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 1, kWaitMs);
        QCOMPARE(owners.owners()->rowCount(), 1);

        server_->forget("GET", kOwnersPath);
        if (failure == "logged out") {
            store_login("");
        } else if (failure == "empty array") {
            server_->answer("GET", kOwnersPath, Reply{.body = "[]"});
        } else {
            server_->answer(
                "GET", kOwnersPath,
                Reply{.status = 503, .body = "<html>Wartung</html>", .content_type = "text/html"});
        }
        owners.load();
        // Each failure still resets the list, which is why the second reset comes in.
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 2, kWaitMs);
        QCOMPARE(owners.owners()->rowCount(), 0);
        QVERIFY(sink_->lines().empty());
    }

    // The list models.

    void roleNamesAreTheFieldNamesFrom256() {
        OneTimePasswords codes;
        const QHash<int, QByteArray> code_roles{
            {256, "otpId"},   {257, "accountName"}, {258, "accountIssuer"},   {259, "secretKey"},
            {260, "canEdit"}, {261, "iconSource"},  {262, "sharedWithEmails"}};
        QCOMPARE(codes.myOneTimePasswords()->roleNames(), code_roles);
        Owners owners;
        const QHash<int, QByteArray> owner_roles{
            {256, "id"}, {257, "name"}, {258, "email"}, {259, "isAdmin"}, {260, "profilePicture"}};
        QCOMPARE(owners.owners()->roleNames(), owner_roles);
    }

    // Checks both lists at their edges after one load of each.
    void readsOutsideTheRowsOrRolesAreInvalid() {
        serve_codes(full_codes());
        server_->answer("GET", kOwnersPath,
                        Reply{.body = json::array({owner(1, "A", "a@example.org")}).dump()});
        OneTimePasswords codes;
        load(codes);
        Owners owners;
        QSignalSpy resets(owners.owners(), &QAbstractItemModel::modelReset);
        owners.load();
        QTRY_COMPARE_WITH_TIMEOUT(resets.count(), 1, kWaitMs);

        for (const QAbstractListModel* list : std::initializer_list<const QAbstractListModel*>{
                 codes.myOneTimePasswords(), owners.owners()}) {
            const int rows = list->rowCount();
            const int roles = static_cast<int>(list->roleNames().size());
            QVERIFY(rows > 0);
            QVERIFY(list->data(list->index(0, 0), Qt::UserRole).isValid());
            // The last row with the last role, e.g. row 1 with role 262 for the codes, is still
            // inside the data.
            QVERIFY(list->data(list->index(rows - 1, 0), Qt::UserRole + roles - 1).isValid());
            // Row -1 and row == count have no index; the list answers with an empty value.
            QVERIFY(!list->data(list->index(-1, 0), Qt::UserRole).isValid());
            QVERIFY(!list->data(list->index(rows, 0), Qt::UserRole).isValid());
            // Role 255 lies below the first role, DisplayRole (0) is not served, and UserRole +
            // roles, e.g. 263, lies past the last role.
            QVERIFY(!list->data(list->index(0, 0), Qt::UserRole - 1).isValid());
            QVERIFY(!list->data(list->index(0, 0), Qt::DisplayRole).isValid());
            QVERIFY(!list->data(list->index(0, 0), Qt::UserRole + roles).isValid());
        }
    }

    // Helpers of the codes model.

    void iconSourceChoosesByTheSimilarities_data() {
        QTest::addColumn<double>("brand");
        QTest::addColumn<double>("simple");
        QTest::addColumn<QString>("source");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("0 and 0") << 0.0 << 0.0 << "/static/img/default.svg";
        QTest::newRow("-0 and 0") << -0.0 << 0.0 << "/static/img/default.svg";
        QTest::newRow("0 and 0.4") << 0.0 << 0.4 << "/api/icons/simple a+b";
        QTest::newRow("0.9 and 0.4") << 0.9 << 0.4 << "/api/icons/brand/x?y";
        QTest::newRow("0.5 and 0.5") << 0.5 << 0.5 << "/api/icons/brand/x?y";
        QTest::newRow("NaN and 0.4") << nan << 0.4 << "/api/icons/brand/x?y";
        QTest::newRow("0 and NaN") << 0.0 << nan << "/api/icons/brand/x?y";
        // Simple wins here at 0.0 because it is greater than -0.2, even though it is zero.
        QTest::newRow("negative brand") << -0.2 << 0.0 << "/api/icons/simple a+b";
    }
    void iconSourceChoosesByTheSimilarities() {
        QFETCH(double, brand);
        QFETCH(double, simple);
        QFETCH(QString, source);
        // Names are appended as they are, without encoding.
        QCOMPARE(QString::fromStdString(
                     orvik::desktop::icon_source("brand/x?y", "simple a+b", brand, simple)),
                 source);
    }

    // The clipboard where there is no GUI application.

    void copyWithoutAClipboardWarnsAndReturns() {
        Clipboard clipboard;
        // A direct connection makes the call run before invokeMethod returns, so the warning is
        // already captured.
        QVERIFY(QMetaObject::invokeMethod(&clipboard, "copy", Qt::DirectConnection,
                                          Q_ARG(QString, QStringLiteral("123456"))));
        QCOMPARE(sink_->lines(),
                 std::vector<std::string>{"WARN  orvik_desktop::models::clipboard] Cannot copy "
                                          "to the clipboard: no clipboard available"});
    }
};

// The test runs under QCoreApplication, which the clipboard test depends on.
int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<TwoFactorTest, QCoreApplication>(argc, argv);
}
#include "two_factor_test.moc"
