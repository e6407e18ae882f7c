#pragma once

// Owners: the QML singleton that lists the other members of the server, the people a two-factor
// code can be shared with. `load` fetches them in the background and replaces the whole list
// when the answer arrives; a failed fetch leaves the list empty.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariant>
#include <array>
#include <cstddef>
#include <vector>

#include "api/records.hpp"
#include "models/list_model.hpp"

namespace orvik::desktop {

// One row of `owners`.
struct OwnerItem {
    static constexpr std::array<const char*, 5> kFieldNames{"id", "name", "email", "isAdmin",
                                                            "profilePicture"};

    qint64 id = 0;
    QString name;
    QString email;
    bool is_admin = false;
    QString profile_picture;

    [[nodiscard]] QVariant field(std::size_t index) const;
};

OwnerItem owner_item_from_record(const api::Owner& owner);

class Owners : public QObject {
    Q_OBJECT
    Q_PROPERTY(QAbstractListModel* owners READ owners CONSTANT)

public:
    explicit Owners(QObject* parent = nullptr);

    // Starts fetching the other members; returns at once.
    Q_INVOKABLE void load();
    // Forgets every member, as after a logout; returns at once.
    Q_INVOKABLE void clear();

    [[nodiscard]] QAbstractListModel* owners() const noexcept { return owners_; }

    // Replaces every row with the given members, in their order (one model reset).
    void replace_owners(const std::vector<api::Owner>& owners);

private:
    ListModel<OwnerItem>* owners_;
};

}  // namespace orvik::desktop
