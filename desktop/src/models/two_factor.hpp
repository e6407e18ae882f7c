#pragma once

// OneTimePasswords: the model behind the two-factor page. It holds the user's own codes (a list
// model of OneTimePasswordItem rows), the codes other members share with the user (grouped by
// the sharer's name, as a variant list for QML), the busy flag of a load and whether the last
// load failed. Loading, sharing,
// renaming and deleting run as tasks on the run time; their results come back through a
// gui_callback and are dropped when the object is gone by then.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "models/list_model.hpp"

namespace orvik::desktop {

// One row of `myOneTimePasswords`.
struct OneTimePasswordItem {
    static constexpr std::array<const char*, 7> kFieldNames{
        "otpId",   "accountName", "accountIssuer",   "secretKey",
        "canEdit", "iconSource",  "sharedWithEmails"};

    qint64 otp_id = 0;
    QString account_name;
    QString account_issuer;
    QString secret_key;
    bool can_edit = false;
    QString icon_source;
    QStringList shared_with_emails;

    [[nodiscard]] QVariant field(std::size_t index) const;
};

// The icon path of a code, relative to the server's base URL: the default icon when both
// similarities are zero, otherwise "/api/icons/" and the simple icon when its similarity is the
// greater one, else the brand icon. Names are appended as they are.
std::string icon_source(std::string_view brand_icon, std::string_view simple_icon,
                        double brand_icon_similarity, double simple_icon_similarity);

OneTimePasswordItem otp_item_from_record(const api::OneTimePassword& record);

// The shared codes as QML reads them: one map {"name", "otpCodes"} per sharer name, ordered by
// the name's UTF-8 bytes; each group's code maps in the server's order.
QVariantList shared_otps_to_variant_list(const std::vector<api::SharedOneTimePassword>& records);

// The ids of the owners whose e-mail equals (byte for byte) one of `emails`, in the owners'
// order, each owner at most once.
std::vector<std::int64_t> owner_ids_for_emails(const std::vector<api::Owner>& owners,
                                               const std::vector<std::string>& emails);

class OneTimePasswords : public QObject {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel* myOneTimePasswords READ myOneTimePasswords CONSTANT)
    Q_PROPERTY(QVariantList sharedOneTimePasswords READ sharedOneTimePasswords WRITE
                   setSharedOneTimePasswords NOTIFY sharedOneTimePasswordsChanged)
    Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
    Q_PROPERTY(
        bool loadingFailed READ loadingFailed WRITE setLoadingFailed NOTIFY loadingFailedChanged)

signals:
    void loadingChanged();
    void sharedOneTimePasswordsChanged();
    void loadingFailedChanged();

public:
    explicit OneTimePasswords(QObject* parent = nullptr);

    // Sets `loading` (and clears `loadingFailed`) and loads both lists of codes. A failed load
    // is logged, ends the load and sets `loadingFailed`; both lists stay as they were.
    Q_INVOKABLE void loadOneTimePasswords();
    // Shares an own code with the members that have the given e-mail addresses, then reloads
    // the own codes.
    Q_INVOKABLE void shareOtp(qint64 otpId, const QStringList& sharedWithEmails);
    // Renames an own code, then reloads the own codes.
    Q_INVOKABLE void editOtp(qint64 otpId, const QString& accountName);
    // Deletes an own code, then reloads the own codes.
    Q_INVOKABLE void deleteOtp(qint64 otpId);
    // Forgets every code (secrets included) and both flags, as after a logout. Results of
    // operations still under way that arrive later are applied as usual.
    Q_INVOKABLE void clear();

    [[nodiscard]] QAbstractListModel* myOneTimePasswords() const noexcept { return own_; }
    [[nodiscard]] const QVariantList& sharedOneTimePasswords() const noexcept { return shared_; }
    [[nodiscard]] bool loading() const noexcept { return loading_; }
    [[nodiscard]] bool loadingFailed() const noexcept { return loading_failed_; }

    // Each write stores the value and emits the change signal, also when it is unchanged.
    void setSharedOneTimePasswords(const QVariantList& value);
    void setLoading(bool value);
    void setLoadingFailed(bool value);

    // Ends a load: `loading` false and `loadingFailed` as given, then both signals (failure
    // first).
    void end_load(bool failed);

    // Replaces every row of the own codes with the given records, in order (one model reset).
    void replace_own(const std::vector<api::OneTimePassword>& records);

private:
    ListModel<OneTimePasswordItem>* own_;
    QVariantList shared_;
    bool loading_ = false;
    bool loading_failed_ = false;
};

}  // namespace orvik::desktop
