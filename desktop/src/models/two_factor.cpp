#include "models/two_factor.hpp"

#include <QVariantMap>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "api/otp.hpp"
#include "api/owner.hpp"
#include "lib/runtime_context.hpp"
#include "log/log.hpp"
#include "qt/gui_callback.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {

namespace {

constexpr std::string_view kTarget = "orvik_desktop::models::two_factor";

// A load hands over both lists, or nothing when it failed.
using LoadCallback = GuiCallback<OneTimePasswords, std::optional<api::OneTimePasswords>>;
// A change hands over the reloaded own codes.
using OwnCodesCallback = GuiCallback<OneTimePasswords, std::vector<api::OneTimePassword>>;

template <class Record>
std::string icon_source_of(const Record& record) {
    return icon_source(record.brand_icon, record.simple_icon, record.brand_icon_similarity,
                       record.simple_icon_similarity);
}

QVariantMap shared_code_map(const api::SharedOneTimePassword& record) {
    return QVariantMap{
        {QStringLiteral("id"), QVariant::fromValue(static_cast<qint64>(record.id))},
        {QStringLiteral("accountName"), QString::fromStdString(record.account_name)},
        {QStringLiteral("accountIssuer"), QString::fromStdString(record.account_issuer)},
        {QStringLiteral("secretKey"), QString::fromStdString(record.secret_key)},
        {QStringLiteral("canEdit"), record.can_edit},
        {QStringLiteral("iconSource"), QString::fromStdString(icon_source_of(record))},
        {QStringLiteral("sharedByName"), QString::fromStdString(record.shared_by.name)},
    };
}

// Tasks. Every failure of a change ends the task silently; the model keeps what it shows. A failed
// load is logged and still ends the load (see apply_otps_result).

asio::awaitable<void> load_otps_task(Runtime& runtime, LoadCallback done) {
    auto codes = co_await api::fetch_one_time_passwords(runtime);
    if (!codes) {
        log::error(kTarget, "Failed to load the two-factor codes: {}", codes.error());
        done(std::nullopt);
        co_return;
    }
    done(std::move(*codes));
}

// The end of every change: the own codes are fetched again and handed to `done`.
asio::awaitable<void> reload_own_codes(Runtime& runtime, const OwnCodesCallback& done) {
    auto codes = co_await api::fetch_one_time_passwords(runtime);
    if (!codes) {
        co_return;
    }
    done(std::move(codes->my_one_time_passwords));
}

asio::awaitable<void> delete_otp_task(Runtime& runtime, OwnCodesCallback done, std::int64_t id) {
    auto deleted = co_await api::delete_one_time_password(runtime, id);
    if (!deleted) {
        co_return;
    }
    co_await reload_own_codes(runtime, done);
}

asio::awaitable<void> edit_otp_task(Runtime& runtime, OwnCodesCallback done, std::int64_t id,
                                    std::string account_name) {
    auto renamed = co_await api::rename_one_time_password(runtime, id, std::move(account_name));
    if (!renamed) {
        co_return;
    }
    co_await reload_own_codes(runtime, done);
}

asio::awaitable<void> share_otp_task(Runtime& runtime, OwnCodesCallback done, std::int64_t id,
                                     std::vector<std::string> emails) {
    auto owners = co_await api::fetch_other_owners(runtime);
    if (!owners) {
        co_return;
    }
    std::vector<std::int64_t> owner_ids = owner_ids_for_emails(*owners, emails);
    auto shared = co_await api::share_one_time_password(runtime, id, std::move(owner_ids));
    if (!shared) {
        co_return;
    }
    co_await reload_own_codes(runtime, done);
}

// Closures, run on the GUI thread; a model that is gone gets nothing.

void apply_otps_result(OneTimePasswords* model, std::optional<api::OneTimePasswords> codes) {
    if (model == nullptr) {
        return;
    }
    if (!codes) {
        // A failed load ends the load and keeps both lists as they were. Both flags change
        // before either signal, so the page never shows the failure together with the busy
        // indicator.
        model->end_load(true);
        return;
    }
    model->end_load(false);
    model->setSharedOneTimePasswords(shared_otps_to_variant_list(codes->shared_one_time_passwords));
    model->replace_own(codes->my_one_time_passwords);
}

void apply_reloaded_otps(OneTimePasswords* model, std::vector<api::OneTimePassword> own) {
    if (model == nullptr) {
        return;
    }
    model->replace_own(own);
}

void apply_shared_otps(OneTimePasswords* model, std::vector<api::OneTimePassword> own) {
    if (model == nullptr) {
        return;
    }
    model->setLoading(false);
    model->replace_own(own);
}

}  // namespace

QVariant OneTimePasswordItem::field(std::size_t index) const {
    switch (index) {
        case 0:
            return QVariant::fromValue(otp_id);
        case 1:
            return account_name;
        case 2:
            return account_issuer;
        case 3:
            return secret_key;
        case 4:
            return can_edit;
        case 5:
            return icon_source;
        case 6:
            return shared_with_emails;
        default:
            return {};
    }
}

std::string icon_source(std::string_view brand_icon, std::string_view simple_icon,
                        double brand_icon_similarity, double simple_icon_similarity) {
    if (brand_icon_similarity == 0.0 && simple_icon_similarity == 0.0) {
        return "/static/img/default.svg";
    }
    // A similarity that is not a number compares false: the brand icon wins then.
    std::string path = "/api/icons/";
    path.append(simple_icon_similarity > brand_icon_similarity ? simple_icon : brand_icon);
    return path;
}

OneTimePasswordItem otp_item_from_record(const api::OneTimePassword& record) {
    QStringList emails;
    emails.reserve(static_cast<qsizetype>(record.shared_with.size()));
    for (const auto& owner : record.shared_with) {
        emails.push_back(QString::fromStdString(owner.email));
    }
    return OneTimePasswordItem{
        .otp_id = record.id,
        .account_name = QString::fromStdString(record.account_name),
        .account_issuer = QString::fromStdString(record.account_issuer),
        .secret_key = QString::fromStdString(record.secret_key),
        .can_edit = record.can_edit,
        .icon_source = QString::fromStdString(icon_source_of(record)),
        .shared_with_emails = std::move(emails),
    };
}

QVariantList shared_otps_to_variant_list(const std::vector<api::SharedOneTimePassword>& records) {
    // std::string orders by its bytes taken as unsigned values, as the groups are to be ordered.
    std::map<std::string, QVariantList> groups;
    for (const auto& record : records) {
        groups[record.shared_by.name].push_back(shared_code_map(record));
    }
    QVariantList list;
    list.reserve(static_cast<qsizetype>(groups.size()));
    for (auto& [name, codes] : groups) {
        list.push_back(QVariantMap{
            {QStringLiteral("name"), QString::fromStdString(name)},
            {QStringLiteral("otpCodes"), std::move(codes)},
        });
    }
    return list;
}

std::vector<std::int64_t> owner_ids_for_emails(const std::vector<api::Owner>& owners,
                                               const std::vector<std::string>& emails) {
    std::vector<std::int64_t> ids;
    for (const auto& owner : owners) {
        for (const auto& email : emails) {
            if (owner.email == email) {
                ids.push_back(owner.id);
                break;
            }
        }
    }
    return ids;
}

OneTimePasswords::OneTimePasswords(QObject* parent)
    : QObject(parent), own_(new ListModel<OneTimePasswordItem>(this)) {}

void OneTimePasswords::loadOneTimePasswords() {
    loading_ = true;
    loading_failed_ = false;
    emit loadingChanged();
    emit loadingFailedChanged();
    auto done = gui_callback<std::optional<api::OneTimePasswords>>(this, &apply_otps_result);
    Runtime& runtime = current_runtime();
    runtime.spawn(load_otps_task(runtime, std::move(done)));
}

void OneTimePasswords::shareOtp(qint64 otpId, const QStringList& sharedWithEmails) {
    std::vector<std::string> emails;
    emails.reserve(static_cast<std::size_t>(sharedWithEmails.size()));
    for (const QString& email : sharedWithEmails) {
        emails.push_back(email.toStdString());
    }
    auto done = gui_callback<std::vector<api::OneTimePassword>>(this, &apply_shared_otps);
    Runtime& runtime = current_runtime();
    runtime.spawn(share_otp_task(runtime, std::move(done), otpId, std::move(emails)));
}

void OneTimePasswords::editOtp(qint64 otpId, const QString& accountName) {
    auto done = gui_callback<std::vector<api::OneTimePassword>>(this, &apply_reloaded_otps);
    Runtime& runtime = current_runtime();
    runtime.spawn(edit_otp_task(runtime, std::move(done), otpId, accountName.toStdString()));
}

void OneTimePasswords::deleteOtp(qint64 otpId) {
    auto done = gui_callback<std::vector<api::OneTimePassword>>(this, &apply_reloaded_otps);
    Runtime& runtime = current_runtime();
    runtime.spawn(delete_otp_task(runtime, std::move(done), otpId));
}

void OneTimePasswords::setSharedOneTimePasswords(const QVariantList& value) {
    shared_ = value;
    emit sharedOneTimePasswordsChanged();
}

void OneTimePasswords::clear() {
    shared_.clear();
    loading_ = false;
    loading_failed_ = false;
    own_->replace({});
    emit sharedOneTimePasswordsChanged();
    emit loadingChanged();
    emit loadingFailedChanged();
}

void OneTimePasswords::setLoading(bool value) {
    loading_ = value;
    emit loadingChanged();
}

void OneTimePasswords::setLoadingFailed(bool value) {
    loading_failed_ = value;
    emit loadingFailedChanged();
}

void OneTimePasswords::end_load(bool failed) {
    loading_ = false;
    loading_failed_ = failed;
    emit loadingFailedChanged();
    emit loadingChanged();
}

void OneTimePasswords::replace_own(const std::vector<api::OneTimePassword>& records) {
    std::vector<OneTimePasswordItem> items;
    items.reserve(records.size());
    for (const auto& record : records) {
        items.push_back(otp_item_from_record(record));
    }
    own_->replace(std::move(items));
}

}  // namespace orvik::desktop
